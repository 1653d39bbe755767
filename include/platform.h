// The platform seam: everything the system asks of the machine and its
// firmware while it runs, in one place.
//
// The EFI build answers through the firmware (efi/platform.cpp); the host
// test build installs a fake with a settable virtual clock
// (tests/support/fake_platform.h). Code calls the free functions below,
// never the table directly.
#pragma once

#include "core/types.h"

namespace vesk {

// Where the SMBIOS structure table lies.
struct smbios_location {
  u64 address;  // physical address of the structure table
  u64 length;   // table length in bytes
  u32 count;    // number of structures
  u16 version;  // major << 8 | minor
};

// PCI configuration location words: the access width code sits in bits 16
// and up, the register number in bits 0 to 15.
enum : u32 {
  pci_width_byte = 0,
  pci_width_word = 1,
  pci_width_dword = 2,
};
constexpr u32 pci_config_location(u32 width, u32 reg) { return width << 16 | (reg & 0xffff); }

// Port I/O access widths in bytes.
enum : u32 { port_width_byte = 1, port_width_word = 2, port_width_dword = 4 };

struct platform_ops {
  u64 (*ticks)();
  u64 (*tick_rate)();
  void (*delay_us)(u64 microseconds);
  // Halts the processor until the next interrupt.
  void (*halt)();
  // Page memory for large buffers: 0 on failure, all ones for size 0.
  void* (*umem_realloc)(void* old_block, size_t new_size);
  // Makes a page-memory block hold `new_size` bytes where it stands (the
  // pages right after it taken, or the ones past the new end given back);
  // false, with the block unchanged, when that cannot be. May be none.
  bool (*umem_resize_in_place)(void* block, size_t new_size);
  void (*system_reset)(bool warm);
  int (*pci_read_config)(u16 busdevfn, u32 location, u32* value);
  int (*pci_write_config)(u16 busdevfn, u32 location, u32 value);
  int (*smbios_locate)(smbios_location* out);
  int (*noise_start)();
  void (*noise_stop)();
  int (*noise_get_sample)(u8* out);
  // The same sample without waiting: 1 with the byte stored, 0 when it is
  // not ready yet (call again later), or a negative error code. May be
  // none: then the waiting form serves.
  int (*noise_poll_sample)(u8* out);
  // True when the processor has the CPUID instruction.
  bool (*cpuid_present)();
  void (*cpuid)(u32 leaf, u32 subleaf, u32 regs[4]);
  u32 (*port_in)(u16 port, u32 width);
  void (*port_out)(u16 port, u32 value, u32 width);
  u64 (*read_msr)(u32 msr);
  void (*write_msr)(u32 msr, u64 value);
  // Whole pages the processor may run code from: the firmware's code type,
  // which memory protection leaves executable where it maps data pages
  // no-execute. Zeroed, 4 KiB aligned; 0 on failure. May be none: then
  // there are none to be had.
  void* (*code_pages_alloc)(size_t pages);
  void (*code_pages_free)(void* block, size_t pages);
};

// The platform in use. The EFI build starts with the firmware's; the host
// test build starts with the fake.
extern constinit const platform_ops* platform;

// The empty page-memory block handed out for size 0; never dereferenced.
inline void* const umem_empty = reinterpret_cast<void*>(~uptr{0});

inline u64 efi_ticks() { return platform->ticks(); }
inline u64 efi_tick_rate() { return platform->tick_rate(); }
inline void efi_delay_us(u64 microseconds) { platform->delay_us(microseconds); }
inline void* efi_umem_realloc(void* old_block, size_t new_size) {
  return platform->umem_realloc(old_block, new_size);
}
inline bool efi_umem_resize_in_place(void* block, size_t new_size) {
  if (!platform->umem_resize_in_place || !block || block == umem_empty || new_size == 0) return false;
  return platform->umem_resize_in_place(block, new_size);
}
inline void efi_system_reset(bool warm) { platform->system_reset(warm); }
inline int efi_smbios_locate(smbios_location* out) { return platform->smbios_locate(out); }
inline int efinoise_start() { return platform->noise_start(); }
inline void efinoise_stop() { platform->noise_stop(); }
inline int efinoise_get_sample(u8* out) { return platform->noise_get_sample(out); }
inline int efinoise_poll_sample(u8* out) {
  if (platform->noise_poll_sample) return platform->noise_poll_sample(out);
  int rc = platform->noise_get_sample(out);
  return rc < 0 ? rc : 1;
}
inline void cpu_halt() { platform->halt(); }
inline void* efi_code_pages_alloc(size_t pages) {
  return platform->code_pages_alloc && pages ? platform->code_pages_alloc(pages) : nullptr;
}
inline void efi_code_pages_free(void* block, size_t pages) {
  if (block && platform->code_pages_free) platform->code_pages_free(block, pages);
}

inline u8 inb(u16 port) { return static_cast<u8>(platform->port_in(port, port_width_byte)); }
inline u16 inw(u16 port) { return static_cast<u16>(platform->port_in(port, port_width_word)); }
inline u32 inl(u16 port) { return platform->port_in(port, port_width_dword); }
inline void outb(u8 value, u16 port) { platform->port_out(port, value, port_width_byte); }
inline void outw(u16 value, u16 port) { platform->port_out(port, value, port_width_word); }
inline void outl(u32 value, u16 port) { platform->port_out(port, value, port_width_dword); }

// Device registers and barriers: drivers/bus/regs.h (face bus.h).

}  // namespace vesk
