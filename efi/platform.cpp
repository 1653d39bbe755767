/*
 * Implements the platform operations on top of UEFI boot services and a few processor
 * instructions, and gathers them in efi_platform_ops, through which the rest of the system calls
 * them. Time comes from the firmware's CPU timer and is scaled by a rate measured once and cached.
 * Memory blocks are whole pages with a leading page that records their size, so the resize
 * functions depend on that layout and accept only blocks made here.
 */
#include "core.h"
#include "efi/firmware_platform.h"
#include "efi/globals.h"

namespace vesk {

u64 efi_cpu_read_tsc() {
  u32 lo, hi;
  // The instruction returns its count in two 32-bit halves, even in 64-bit mode.
  __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  return u64{hi} << 32 | lo;
}

constinit u64 (*efi_read_tsc)() = efi_cpu_read_tsc;

// Zero means not measured yet.
constinit u64 efi_tick_rate_cache = 0;

// Splits the packed address into bus (high byte), device (5 bits) and function (3 bits): 0x0312 is
// bus 3, device 2, function 2.
u64 efi_pci_config_address(u16 busdevfn, u32 reg) {
  return efi::pci_root_bridge_address(busdevfn >> 8, (busdevfn >> 3) & 0x1f, busdevfn & 7, reg);
}

namespace {

// Both sides count in microseconds, so the value passes unscaled.
void stall(u64 us) { efi::bs()->stall(us); }

// The CPU timer in units of 4096 counts; time stands still at all ones
// when the firmware cannot read it.
u64 ticks() {
  efi::cpu_arch* cpu = efi::cpu();
  u64 value = 0;
  if (!cpu || cpu->get_timer_value(cpu, 0, &value, nullptr) != efi::success) return ~u64{0};
  return value >> 12;
}

// A millisecond's wait can only last longer than asked (the processor was
// taken away meanwhile), never shorter, so the smallest of a few samples is
// the rate; one stretched sample would otherwise skew every time-out.
constexpr int tick_rate_samples = 4;

u64 tick_rate() {
  if (efi_tick_rate_cache) return efi_tick_rate_cache;
  u64 rate = 0;
  for (int i = 0; i < tick_rate_samples; i++) {
    u64 first = ticks();
    delay_ms(1);
    // Counts in one millisecond times 1000 give ticks per second: at 3 GHz, about 732 ticks become
    // 732000.
    u64 sample = (ticks() - first) * 1000;
    // The first sample is taken as it is, because the starting 0 would otherwise beat every real
    // one.
    if (i == 0 || sample < rate) rate = sample;
  }
  // When the timer cannot be read the samples are 0, so the cache stays empty and the next call
  // measures again.
  efi_tick_rate_cache = rate;
  return efi_tick_rate_cache;
}

// Sleeps until the next interrupt, so it relies on interrupts being enabled.
void halt() { __asm__ __volatile__("hlt"); }

// Each block is preceded by one page whose first 8 bytes hold its size.
u64 block_pages(u64 size) { return (size + efi::page_size - 1) / efi::page_size + 1; }

// Valid only for a block from umem_realloc; umem_empty has no header page and must be sorted out
// by the caller.
u64 header_size_of(const void* block) {
  auto* header = reinterpret_cast<const u8*>(block) - efi::page_size;
  return load_le64(header);
}

// Allocates, moves or frees: size 0 releases the old block and returns umem_empty, and a null or
// empty old block makes it a plain allocation. On failure it returns null and the old block stays
// valid. A 5000-byte block takes 3 pages, 2 for data and 1 for the header.
void* umem_realloc(void* old_block, size_t new_size) {
  efi::boot_services* bs = efi::bs();
  void* fresh = umem_empty;
  if (new_size) {
    // Sizes come from servers through downloads: one whose page count
    // would wrap round must not become a tiny block.
    if (new_size > ~u64{0} - 2 * efi::page_size) return nullptr;
    efi::physical_address where = 0;
    if (bs->allocate_pages(efi::allocate_type::any_pages, efi::memory_type::boot_services_data, block_pages(new_size),
                           &where) != efi::success)
      return nullptr;
    store_le64(reinterpret_cast<void*>(where), new_size);
    // The caller gets the page after the header, so blocks are page-aligned.
    fresh = reinterpret_cast<void*>(where + efi::page_size);
    bench_page_memory(0, block_pages(new_size) * efi::page_size);
  }
  if (old_block && old_block != umem_empty) {
    u64 old_size = header_size_of(old_block);
    bench_page_memory(block_pages(old_size) * efi::page_size, 0);
    // Copies the smaller of the two sizes, and does so before the old pages go back to the
    // firmware.
    if (fresh != umem_empty) memcpy(fresh, old_block, old_size < new_size ? old_size : new_size);
    bs->free_pages(reinterpret_cast<uptr>(old_block) - efi::page_size, block_pages(old_size));
  }
  return fresh;
}

// Grows or shrinks a block without moving it; false leaves the block and its recorded size as they
// were. Going from 5000 to 9000 bytes means 3 to 4 pages, so the one page right behind the block
// must be free. With an equal page count only the recorded size changes.
bool umem_resize_in_place(void* block, size_t new_size) {
  if (new_size > ~u64{0} - 2 * efi::page_size) return false;
  u64 old_size = header_size_of(block);
  u64 old_pages = block_pages(old_size);
  u64 new_pages = block_pages(new_size);
  uptr start = reinterpret_cast<uptr>(block) - efi::page_size;
  efi::boot_services* bs = efi::bs();
  if (new_pages > old_pages) {
    // Only the pages right after the block will do.
    efi::physical_address where = start + old_pages * efi::page_size;
    if (bs->allocate_pages(efi::allocate_type::address, efi::memory_type::boot_services_data, new_pages - old_pages,
                           &where) != efi::success)
      return false;
  } else if (new_pages < old_pages) {
    // Firmware that will not free part of an allocation keeps it whole.
    if (bs->free_pages(start + new_pages * efi::page_size, old_pages - new_pages) != efi::success)
      return false;
  }
  // Written only once the firmware has agreed, because the recorded size later decides how many
  // pages are freed.
  store_le64(reinterpret_cast<void*>(start), new_size);
  bench_page_memory(old_pages * efi::page_size, new_pages * efi::page_size);
  return true;
}

// Uses the boot services code type, meant for memory that is executed, and hands it out zeroed. No
// size is recorded, so code_pages_free must be given the same page count.
void* code_pages_alloc(size_t pages) {
  efi::physical_address where = 0;
  if (efi::bs()->allocate_pages(efi::allocate_type::any_pages, efi::memory_type::boot_services_code, pages, &where) !=
      efi::success)
    return nullptr;
  memset(reinterpret_cast<void*>(where), 0, pages * efi::page_size);
  return reinterpret_cast<void*>(where);
}

void code_pages_free(void* block, size_t pages) { efi::bs()->free_pages(reinterpret_cast<uptr>(block), pages); }

void system_reset(bool warm) {
  efi::systab->runtime->reset_system(warm ? efi::reset_type::warm : efi::reset_type::cold, efi::success, 0,
                                     nullptr);
}

// The root bridge located at start-up reaches every function: this
// platform has one.
int pci_read(u16 busdevfn, u32 location, u32* value) {
  *value = ~0u;
  efi::pci_root_bridge_io* rb = efi::root_bridge();
  // The value was already set to all ones, which is also what an absent PCI function reads as.
  if (!rb) return error_code(errnum::enotsup, errfile_efi_pci);
  // Starts at zero so that an 8- or 16-bit read leaves the upper bits clear.
  u64 buffer = 0;
  // The location packs the access width above bit 16 and the register below it: 0x20010 is a
  // 32-bit access (UEFI width 2) to register 0x10.
  efi::status s = rb->pci.read(rb, static_cast<efi::pci_width>(location >> 16),
                               efi_pci_config_address(busdevfn, location & 0xffff), 1, &buffer);
  if (s != efi::success) return error_code(errnum::eio, errfile_efi_pci);
  *value = static_cast<u32>(buffer);
  return 0;
}

int pci_write(u16 busdevfn, u32 location, u32 value) {
  efi::pci_root_bridge_io* rb = efi::root_bridge();
  if (!rb) return error_code(errnum::enotsup, errfile_efi_pci);
  u64 buffer = value;
  efi::status s = rb->pci.write(rb, static_cast<efi::pci_width>(location >> 16),
                                efi_pci_config_address(busdevfn, location & 0xffff), 1, &buffer);
  if (s != efi::success) return error_code(errnum::eio, errfile_efi_pci);
  return 0;
}

// Only the 32-bit entry point is read; a firmware with just the 64-bit
// one has no SMBIOS as far as the system is concerned.
int smbios_locate(smbios_location* out) {
  const u8* anchor = static_cast<const u8*>(efi::smbios_entry);
  // Null when the firmware gave no such table; the signature is checked before any field is read.
  if (!anchor || memcmp(anchor, "_SM_", 4) != 0)
    return error_code(errnum::enodev, errfile_efi_smbios);
  out->address = load_le32(anchor + 0x18);
  out->length = load_le16(anchor + 0x16);
  out->count = load_le16(anchor + 0x1c);
  // The major version byte, then the minor.
  out->version = load_be16(anchor + 6);
  return 0;
}

// Flips the ID flag, bit 21 of RFLAGS, and reads it back: the processor has CPUID if the change
// sticks. The first push keeps the original flags on the stack for the final popfq to restore.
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

// The sub-leaf goes into ECX, which some leaves read as an index; others ignore it.
void cpuid(u32 leaf, u32 sub, u32 regs[4]) {
  __asm__ __volatile__("cpuid"
                       : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3])
                       : "a"(leaf), "c"(sub));
}

u32 port_in(u16 port, u32 width) {
  bench_count(bench_counter::port_reads);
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
  // Any width other than byte or word is taken as 32 bits.
  u32 v;
  __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void port_out(u16 port, u32 value, u32 width) {
  bench_count(bench_counter::port_writes);
  if (width == port_width_byte)
    __asm__ __volatile__("outb %0, %1" : : "a"(static_cast<u8>(value)), "Nd"(port));
  else if (width == port_width_word)
    __asm__ __volatile__("outw %0, %1" : : "a"(static_cast<u16>(value)), "Nd"(port));
  else
    __asm__ __volatile__("outl %0, %1" : : "a"(value), "Nd"(port));
}

// A register the processor does not implement raises a general protection fault, so callers must
// know that it exists.
u64 read_msr(u32 msr) {
  u32 lo, hi;
  __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return u64{hi} << 32 | lo;
}

void write_msr(u32 msr, u64 value) {
  __asm__ __volatile__("wrmsr"
                       :
                       : "c"(msr), "a"(static_cast<u32>(value)),
                         "d"(static_cast<u32>(value >> 32)));
}

}  // namespace

// Initialised at compile time, so it can be used before any constructors have run.
constinit const platform_ops efi_platform_ops = {
    .ticks = ticks,
    .tick_rate = tick_rate,
    .delay_us = stall,
    .halt = halt,
    .umem_realloc = umem_realloc,
    .umem_resize_in_place = umem_resize_in_place,
    .system_reset = system_reset,
    .pci_read_config = pci_read,
    .pci_write_config = pci_write,
    .smbios_locate = smbios_locate,
    .noise_start = efi_noise_start,
    .noise_stop = efi_noise_stop,
    .noise_get_sample = efi_noise_get_sample,
    .noise_poll_sample = efi_noise_poll_sample,
    .cpuid_present = cpuid_present,
    .cpuid = cpuid,
    .port_in = port_in,
    .port_out = port_out,
    .read_msr = read_msr,
    .write_msr = write_msr,
    .code_pages_alloc = code_pages_alloc,
    .code_pages_free = code_pages_free,
};

}  // namespace vesk
