// The PCI core: how a PCI function is described, how a PCI driver says
// what it supports, how a function is matched, bound and removed, and the
// configuration-space helpers every PCI driver uses.
//
// Functions reach the drivers through the firmware's PCI I/O handles (the
// EFI layer's "PCI" driver creates, matches and probes them); the "PCI"
// root's own scan runs over locations below `pci_scan_limit`, which is 0
// on this platform.
#pragma once

#include "core.h"
#include "drivers/bus/device.h"

namespace vesk {

struct pci_function;

// One supported adapter of a driver; 0xffff in vendor or device matches
// any value.
struct pci_id_entry {
  const char* name;
  u16 vendor;
  u16 device;
  u64 driver_data;
};

constexpr u16 pci_any_id = 0xffff;

struct pci_driver_desc {
  table<pci_id_entry> ids;
  // A function is considered only when (class XOR function class) AND
  // mask is 0.
  u32 class_code;
  u32 class_mask;
  // 0 when the driver took the function.
  int (*probe)(pci_function* func);
  // Undoes probe.
  void (*remove)(pci_function* func);
  // While an operating system is being booted: stops the adapter's DMA and
  // resets it, freeing nothing and calling no firmware memory or event
  // service. None when clearing bus mastering is enough.
  void (*quiesce)(pci_function* func);
};

struct pci_function {
  // Name "PCI%02x:%02x.%x"; the matched id entry's name as driver name.
  hw_device dev;
  // The first memory BAR with a non-zero address, flag bits cleared.
  u64 membase;
  // The first I/O BAR with a non-zero address, low 2 bits cleared.
  u64 ioaddr;
  u16 vendor;
  u16 device;
  // Base class << 16 | subclass << 8 | programming interface.
  u32 class_code;
  u8 irq;
  // bus << 8 | device << 3 | function.
  u16 location;
  const pci_driver_desc* driver;
  void* priv;
  const pci_id_entry* id;
};

constexpr u16 pci_location(u32 bus, u32 device, u32 function) {
  return static_cast<u16>((bus & 0xff) << 8 | (device & 0x1f) << 3 | (function & 7));
}
constexpr u32 pci_location_bus(u16 location) { return location >> 8; }
constexpr u32 pci_location_device(u16 location) { return (location >> 3) & 0x1f; }
constexpr u32 pci_location_function(u16 location) { return location & 7; }

// Configuration registers of the standard header.
enum : u32 {
  pci_reg_vendor_id = 0x00,
  pci_reg_command = 0x04,
  pci_reg_status = 0x06,
  pci_reg_revision_class = 0x08,
  pci_reg_latency_timer = 0x0d,
  pci_reg_header_type = 0x0e,
  pci_reg_bar0 = 0x10,
  pci_reg_bar5 = 0x24,
  pci_reg_cardbus_cap_ptr = 0x14,
  pci_reg_cap_ptr = 0x34,
  pci_reg_interrupt_line = 0x3c,
};
enum : u16 {
  pci_command_io = 0x0001,
  pci_command_memory = 0x0002,
  pci_command_master = 0x0004,
};
enum : u16 { pci_status_cap_list = 0x0010 };
enum : u8 {
  pci_header_type_mask = 0x7f,
  pci_header_type_cardbus = 0x02,
  pci_header_multifunction = 0x80,
};
enum : u32 {
  pci_bar_space_io = 0x1,
  pci_bar_mem_type_mask = 0x7,
  pci_bar_mem_type_64 = 0x4,
};
constexpr u8 pci_min_latency = 32;
// Dwords of configuration space that a save holds.
constexpr size_t pci_config_save_dwords = 64;
// Ends an exclusion list of pci_config_save and pci_config_restore.
constexpr u8 pci_config_exclude_end = 0xff;

// The drivers, in match order (tables/pci_drivers.cpp).
extern constinit table<pci_driver_desc> pci_driver_table;

// The number of locations the "PCI" root scans.
extern constinit u32 pci_scan_limit;

// The "PCI" root (drivers/bus/pci.cpp).
extern constinit bus_root pci_root;

// Configuration access. Every read first sets its destination to all
// ones, so a failed read yields all ones.
[[nodiscard]] int pci_read_config_byte(const pci_function* func, u32 reg, u8* value);
[[nodiscard]] int pci_read_config_word(const pci_function* func, u32 reg, u16* value);
[[nodiscard]] int pci_read_config_dword(const pci_function* func, u32 reg, u32* value);
[[nodiscard]] int pci_write_config_byte(const pci_function* func, u32 reg, u8 value);
[[nodiscard]] int pci_write_config_word(const pci_function* func, u32 reg, u16 value);
[[nodiscard]] int pci_write_config_dword(const pci_function* func, u32 reg, u32 value);

// Fills a zeroed record whose location is set: ids, class, interrupt
// line, BAR bases, name and description. "No such device" when absent.
[[nodiscard]] int pci_function_read_ids(pci_function* func);
// The first location >= start below the scan limit that reads; the record
// is left filled for it. "No such device" when none.
[[nodiscard]] int pci_function_scan_next(u32 start, pci_function* func);
// Binds the first matching driver and id entry; "No such file or
// directory" when none matches.
[[nodiscard]] int pci_driver_match(pci_function* func);
[[nodiscard]] int pci_function_probe(pci_function* func);
void pci_function_remove(pci_function* func);
// Silences a bound function for an operating system's boot: the driver's
// quiesce, then bus mastering off.
void pci_function_quiesce(pci_function* func);

// Enables I/O, memory and bus mastering and sets a minimum latency timer.
void pci_enable_function(pci_function* func);

u64 pci_bar_read(const pci_function* func, u32 reg);
u64 pci_bar_base(const pci_function* func, u32 reg);
u32 pci_bar_length(const pci_function* func, u32 reg);

// Configuration offset of the capability, 0 when absent.
u32 pci_capability_find(const pci_function* func, u8 id);

// Saves and writes back the first 256 bytes of configuration space except
// the dwords listed (offsets, multiples of 4, ended by 0xff; none for no
// exclusions).
void pci_config_save(const pci_function* func, u32 buffer[pci_config_save_dwords],
                     const u8* exclude);
void pci_config_restore(const pci_function* func, const u32 buffer[pci_config_save_dwords],
                        const u8* exclude);

[[nodiscard]] int pci_root_probe(bus_root* root);
void pci_root_remove(bus_root* root);

inline pci_function* pci_function_from_dev(hw_device* dev) {
  return owner_at<pci_function>(dev, offsetof(pci_function, dev));
}

}  // namespace vesk
