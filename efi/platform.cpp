#include "efi/firmware_platform.h"

#include "core/errfile.h"
#include "core/errors.h"
#include "core/string.h"
#include "efi/firmware.h"

namespace vesk {
namespace {

constexpr u64 page_size = 4096;

u64 read_tsc() {
  u32 lo, hi;
  __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  return u64{hi} << 32 | lo;
}

void stall(u64 us) { efi::systab->boot->stall(us); }

// The time-stamp counter in units of 4096 counts.
u64 ticks() { return read_tsc() >> 12; }

constinit u64 cached_tick_rate = 0;

u64 tick_rate() {
  if (cached_tick_rate) return cached_tick_rate;
  u64 first = ticks();
  stall(1000);
  cached_tick_rate = (ticks() - first) * 1000;
  return cached_tick_rate;
}

void halt() { __asm__ __volatile__("hlt"); }

u64 pages_for(size_t size) { return (size + page_size - 1) / page_size + 1; }

// Each block is preceded by one page whose first 8 bytes hold its size.
void* umem_realloc(void* old_block, size_t new_size) {
  efi::boot_services* bs = efi::systab->boot;
  void* fresh = umem_empty;
  if (new_size) {
    efi::physical_address where = 0;
    if (bs->allocate_pages(efi::allocate_any_pages, efi::boot_services_data, pages_for(new_size),
                           &where) != efi::success)
      return nullptr;
    auto* header = reinterpret_cast<u32*>(where);
    header[0] = static_cast<u32>(new_size);
    header[1] = static_cast<u32>(u64{new_size} >> 32);
    fresh = reinterpret_cast<void*>(where + page_size);
  }
  if (old_block && old_block != umem_empty) {
    u8* old_header = static_cast<u8*>(old_block) - page_size;
    auto* halves = reinterpret_cast<u32*>(old_header);
    u64 old_size = u64{halves[1]} << 32 | halves[0];
    if (fresh != umem_empty) memcpy(fresh, old_block, old_size < new_size ? old_size : new_size);
    bs->free_pages(reinterpret_cast<uptr>(old_header), pages_for(old_size));
  }
  return fresh;
}

void system_reset(bool warm) {
  efi::systab->runtime->reset_system(warm ? efi::reset_warm : efi::reset_cold, efi::success, 0,
                                     nullptr);
}

int pci_unavailable(u16, u32, u32* value) {
  *value = ~0u;
  return error_code(errnum::enotsup, errfile_efi_pci);
}
int pci_write_unavailable(u16, u32, u32) { return error_code(errnum::enotsup, errfile_efi_pci); }

constexpr efi::guid smbios_table_guid = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

int smbios_locate(smbios_location* out) {
  const efi::system_table* st = efi::systab;
  for (u64 i = 0; i < st->number_of_table_entries; i++) {
    const efi::configuration_table& entry = st->configuration[i];
    if (memcmp(&entry.vendor_guid, &smbios_table_guid, sizeof(efi::guid)) != 0) continue;
    const u8* anchor = static_cast<const u8*>(entry.vendor_table);
    if (memcmp(anchor, "_SM_", 4) != 0) break;
    u32 address, length = 0, count = 0;
    memcpy(&address, anchor + 0x18, 4);
    memcpy(&length, anchor + 0x16, 2);
    memcpy(&count, anchor + 0x1c, 2);
    out->address = address;
    out->length = length;
    out->count = count;
    out->version = static_cast<u16>(anchor[6] << 8 | anchor[7]);
    return 0;
  }
  return error_code(errnum::enodev, errfile_efi_smbios);
}

int noise_start() { return error_code(errnum::enotsup, errfile_efi_noise); }
void noise_stop() {}
int noise_get_sample(u8*) { return error_code(errnum::enotsup, errfile_efi_noise); }

bool cpuid_present() {
  u64 before, after;
  __asm__ __volatile__(
      "pushfq\n\t"
      "pushfq\n\t"
      "popq %0\n\t"
      "movq %0, %1\n\t"
      "xorq $0x200000, %1\n\t"
      "pushq %1\n\t"
      "popfq\n\t"
      "pushfq\n\t"
      "popq %1\n\t"
      "popfq"
      : "=&r"(before), "=&r"(after)
      :
      : "cc");
  return ((before ^ after) & 0x200000) != 0;
}

void cpuid(u32 leaf, u32 sub, u32 regs[4]) {
  __asm__ __volatile__("cpuid"
                       : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3])
                       : "a"(leaf), "c"(sub));
}

u32 port_in(u16 port, u32 width) {
  if (width == port_width_byte) {
    u8 v;
    __asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
  }
  if (width == port_width_word) {
    u16 v;
    __asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
  }
  u32 v;
  __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void port_out(u16 port, u32 value, u32 width) {
  if (width == port_width_byte)
    __asm__ __volatile__("outb %0, %1" : : "a"(static_cast<u8>(value)), "Nd"(port));
  else if (width == port_width_word)
    __asm__ __volatile__("outw %0, %1" : : "a"(static_cast<u16>(value)), "Nd"(port));
  else
    __asm__ __volatile__("outl %0, %1" : : "a"(value), "Nd"(port));
}

u64 read_msr(u32 msr) {
  u32 lo, hi;
  __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return u64{hi} << 32 | lo;
}

void write_msr(u32 msr, u64 value) {
  __asm__ __volatile__("wrmsr"
                       :
                       : "c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)));
}

}  // namespace

constinit const platform_ops efi_platform_ops = {
    .ticks = ticks,
    .tick_rate = tick_rate,
    .delay_us = stall,
    .halt = halt,
    .umem_realloc = umem_realloc,
    .system_reset = system_reset,
    .pci_read_config = pci_unavailable,
    .pci_write_config = pci_write_unavailable,
    .smbios_locate = smbios_locate,
    .noise_start = noise_start,
    .noise_stop = noise_stop,
    .noise_get_sample = noise_get_sample,
    .cpuid_present = cpuid_present,
    .cpuid = cpuid,
    .port_in = port_in,
    .port_out = port_out,
    .read_msr = read_msr,
    .write_msr = write_msr,
};

}  // namespace vesk
