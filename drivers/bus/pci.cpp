/*
 * Wraps the platform's PCI configuration access and builds on it the discovery, binding and
 * removal of functions. The root's scan fills a record for a present location, matches it against
 * the driver table, links it under the root and probes it; the record stays linked only if the
 * driver takes the function. Quiesce and remove later walk those children. Many helpers drop a
 * read's error code and rely on a failed read giving all ones. pci_driver_match must have bound a
 * driver before probe or remove is called through the record.
 */
#include "drivers/bus/pci.h"

#include "core.h"

namespace vesk {
namespace {

// The one place that reaches the platform's configuration access. A
// failed read leaves all ones, whatever the platform left.
[[nodiscard]] int config_read(u16 location, u32 width, u32 reg, u32* value) {
  u32 raw = ~0u;
  int rc = platform->pci_read_config(location, pci_config_location(width, reg), &raw);
  *value = rc == 0 ? raw : ~0u;
  return rc;
}

[[nodiscard]] int config_write(u16 location, u32 width, u32 reg, u32 value) {
  return platform->pci_write_config(location, pci_config_location(width, reg), value);
}

u8 read_byte_at(u16 location, u32 reg) {
  u32 v;
  // A failed read leaves all ones, which reads as an absent function.
  (void)config_read(location, pci_width_byte, reg, &v);
  return static_cast<u8>(v);
}

void pci_root_quiesce(bus_root* root) {
  list_for_each(node, &root->dev.children) {
    pci_function_quiesce(pci_function_from_dev(hwdev_from_siblings(node)));
  }
}

constexpr bus_root_ops pci_root_ops = {
    .probe = pci_root_probe,
    .remove = pci_root_remove,
    .quiesce = pci_root_quiesce,
};

}  // namespace

constinit u32 pci_scan_limit = 0;

constinit bus_root pci_root = bus_root_static(pci_root, "PCI", &pci_root_ops);

int pci_read_config_byte(const pci_function* func, u32 reg, u8* value) {
  u32 v;
  int rc = config_read(func->location, pci_width_byte, reg, &v);
  *value = static_cast<u8>(v);
  return rc;
}

int pci_read_config_word(const pci_function* func, u32 reg, u16* value) {
  u32 v;
  int rc = config_read(func->location, pci_width_word, reg, &v);
  *value = static_cast<u16>(v);
  return rc;
}

int pci_read_config_dword(const pci_function* func, u32 reg, u32* value) {
  return config_read(func->location, pci_width_dword, reg, value);
}

int pci_write_config_byte(const pci_function* func, u32 reg, u8 value) {
  return config_write(func->location, pci_width_byte, reg, value);
}

int pci_write_config_word(const pci_function* func, u32 reg, u16 value) {
  return config_write(func->location, pci_width_word, reg, value);
}

int pci_write_config_dword(const pci_function* func, u32 reg, u32 value) {
  return config_write(func->location, pci_width_dword, reg, value);
}

u64 pci_bar_read(const pci_function* func, u32 reg) {
  u32 low;
  (void)pci_read_config_dword(func, reg, &low);
  // A 64-bit memory BAR spans two registers. Low 0xe000000c with high 0x1 gives 0x1e000000c, flag
  // bits still included; pci_bar_base strips them to 0x1e0000000.
  if ((low & pci_bar_mem_type_mask) == pci_bar_mem_type_64) {
    u32 high;
    (void)pci_read_config_dword(func, reg + 4, &high);
    if (high) return u64{high} << 32 | low;
  }
  return low;
}

u64 pci_bar_base(const pci_function* func, u32 reg) {
  u64 value = pci_bar_read(func, reg);
  return (value & pci_bar_space_io) ? value & ~u64{0x3} : value & ~u64{0xf};
}

// Writes all ones to the BAR and reads back which address bits stick, then puts the old value
// back. The BAR does not hold its real address in between, so the device must not be in use. Only
// the low register is sized, even for a 64-bit BAR.
u32 pci_bar_length(const pci_function* func, u32 reg) {
  u16 command;
  u32 saved, sized;
  (void)pci_read_config_word(func, pci_reg_command, &command);
  (void)pci_read_config_dword(func, reg, &saved);
  (void)pci_write_config_dword(func, reg, 0xffffffffu);
  (void)pci_read_config_dword(func, reg, &sized);
  (void)pci_write_config_dword(func, reg, saved);
  (void)pci_write_config_word(func, pci_reg_command, command);
  sized &= (saved & pci_bar_space_io) ? ~0x3u : ~0xfu;
  // Isolates the lowest set bit, which is the size: 0xfffff000 gives 0x1000. An unimplemented BAR
  // reads 0 and gives 0. Upper bits that an I/O BAR leaves at zero do not matter.
  return sized & (~sized + 1);
}

int pci_function_read_ids(pci_function* func) {
  // A function other than 0 exists only on a multi-function device.
  if (pci_location_function(func->location) != 0) {
    // Clearing the low three bits gives function 0 of the same device: 0x001b becomes 0x0018.
    u16 function0 = static_cast<u16>(func->location & ~7u);
    if (!(read_byte_at(function0, pci_reg_header_type) & pci_header_multifunction))
      return error_code(errnum::enodev, errfile_pci);
  }

  u32 ids;
  (void)pci_read_config_dword(func, pci_reg_vendor_id, &ids);
  // All ones covers both an empty location and a failed read.
  if (ids == 0 || ids == 0xffffffffu) return error_code(errnum::enodev, errfile_pci);
  func->vendor = static_cast<u16>(ids);
  func->device = static_cast<u16>(ids >> 16);

  u32 revision_class;
  (void)pci_read_config_dword(func, pci_reg_revision_class, &revision_class);
  // The low byte is the revision, so 0x02000001 yields class 0x020000.
  func->class_code = revision_class >> 8;
  (void)pci_read_config_byte(func, pci_reg_interrupt_line, &func->irq);

  for (u32 reg = pci_reg_bar0; reg <= pci_reg_bar5; reg += 4) {
    u64 value = pci_bar_read(func, reg);
    if (value & pci_bar_space_io) {
      // The first non-zero base wins. A BAR that is still unassigned leaves the field 0, so a
      // later one can fill it.
      if (!func->ioaddr) func->ioaddr = value & ~u64{0x3};
      continue;
    }
    if (!func->membase) func->membase = value & ~u64{0xf};
    // With bit 2 of the type set the next register is the BAR's upper
    // half, whatever bit 1 holds: it is never a BAR of its own.
    if (value & pci_bar_mem_type_64) reg += 4;
  }

  snprintf(func->dev.name, sizeof(func->dev.name), "PCI%02x:%02x.%x",
           pci_location_bus(func->location), pci_location_device(func->location),
           pci_location_function(func->location));
  func->dev.desc.bus_type = hw_bus_type::pci;
  func->dev.desc.location = func->location;
  func->dev.desc.vendor = func->vendor;
  func->dev.desc.device = func->device;
  func->dev.desc.class_code = func->class_code;
  func->dev.desc.io_address = func->ioaddr;
  func->dev.desc.irq = func->irq;
  list_init(&func->dev.siblings);
  list_init(&func->dev.children);
  return 0;
}

int pci_function_scan_next(u32 start, pci_function* func) {
  // The counter is wider than a location, so stepping past 0xffff ends the loop instead of
  // wrapping to 0.
  for (u32 location = start; location < pci_scan_limit && location <= 0xffff; location++) {
    // Clearing matters for each location: pci_function_read_ids fills the BAR bases only while
    // they are 0, so values from an earlier attempt would survive.
    memset(func, 0, sizeof(*func));
    func->location = static_cast<u16>(location);
    if (pci_function_read_ids(func) == 0) return 0;
  }
  return error_code(errnum::enodev, errfile_pci);
}

int pci_driver_match(pci_function* func) {
  for (const pci_driver_desc& driver : pci_driver_table) {
    // XOR leaves the differing class bits and the mask picks those that count. A mask of 0 accepts
    // every class; 0xffff00 ignores the programming interface.
    if ((driver.class_code ^ func->class_code) & driver.class_mask) continue;
    for (const pci_id_entry& id : driver.ids) {
      if (id.vendor != pci_any_id && id.vendor != func->vendor) continue;
      if (id.device != pci_any_id && id.device != func->device) continue;
      // The record keeps pointers into the driver table and its id list, which probe, remove and
      // quiesce then use.
      func->driver = &driver;
      func->id = &id;
      func->dev.driver_name = id.name;
      return 0;
    }
  }
  return error_code(errnum::enoent, errfile_pci);
}

int pci_function_probe(pci_function* func) { return func->driver->probe(func); }

void pci_function_remove(pci_function* func) { func->driver->remove(func); }

void pci_function_quiesce(pci_function* func) {
  // The driver goes first, while its adapter can still master the bus. A function with no driver,
  // or whose driver has no quiesce, just loses bus mastering.
  if (func->driver && func->driver->quiesce) func->driver->quiesce(func);
  // Whatever the driver left running, a function that may not master the
  // bus cannot write into the memory the operating system now owns.
  u16 command;
  // The read must succeed, or the write would send back a command word made of all ones.
  if (pci_read_config_word(func, pci_reg_command, &command) == 0 && (command & pci_command_master))
    (void)pci_write_config_word(func, pci_reg_command, static_cast<u16>(command & ~pci_command_master));
}

void pci_enable_function(pci_function* func) {
  u16 command;
  (void)pci_read_config_word(func, pci_reg_command, &command);
  u16 wanted = command | pci_command_io | pci_command_memory | pci_command_master;
  if (wanted != command) (void)pci_write_config_word(func, pci_reg_command, wanted);
  u8 latency;
  (void)pci_read_config_byte(func, pci_reg_latency_timer, &latency);
  if (latency < pci_min_latency)
    (void)pci_write_config_byte(func, pci_reg_latency_timer, pci_min_latency);
}

u32 pci_capability_find(const pci_function* func, u8 id) {
  u16 status;
  (void)pci_read_config_word(func, pci_reg_status, &status);
  if (!(status & pci_status_cap_list)) return 0;
  u8 header;
  (void)pci_read_config_byte(func, pci_reg_header_type, &header);
  u32 pointer_reg = (header & pci_header_type_mask) == pci_header_type_cardbus
                        ? pci_reg_cardbus_cap_ptr
                        : pci_reg_cap_ptr;
  u8 pos;
  (void)pci_read_config_byte(func, pointer_reg, &pos);
  // A broken list may loop; 48 capabilities fill the space after the
  // header.
  for (int step = 0; step < 48; step++) {
    // Capabilities lie above the 64-byte header, so a lower pointer, usually 0, ends the list.
    if (pos < 0x40) return 0;
    // The low two bits of a capability pointer are reserved; entries are dword-aligned.
    pos &= ~u8{3};
    u8 cap_id;
    (void)pci_read_config_byte(func, pos, &cap_id);
    if (cap_id == 0xff) return 0;
    if (cap_id == id) return pos;
    (void)pci_read_config_byte(func, pos + 1u, &pos);
  }
  return 0;
}

namespace {

bool excluded(const u8* exclude, u32 offset) {
  if (!exclude) return false;
  // The 0xff terminator cannot hide a real entry, since dword offsets are multiples of 4 and end
  // at 252.
  for (; *exclude != pci_config_exclude_end; exclude++)
    if (*exclude == offset) return true;
  return false;
}

}  // namespace

void pci_config_save(const pci_function* func, u32 buffer[pci_config_save_dwords],
                     const u8* exclude) {
  for (u32 i = 0; i < pci_config_save_dwords; i++) {
    // An excluded dword leaves its buffer slot untouched, so a restore needs to exclude at least
    // the same offsets unless the caller filled them.
    if (excluded(exclude, i * 4)) continue;
    (void)pci_read_config_dword(func, i * 4, &buffer[i]);
  }
}

void pci_config_restore(const pci_function* func, const u32 buffer[pci_config_save_dwords],
                        const u8* exclude) {
  for (u32 i = 0; i < pci_config_save_dwords; i++) {
    if (excluded(exclude, i * 4)) continue;
    (void)pci_write_config_dword(func, i * 4, buffer[i]);
  }
}

int pci_root_probe(bus_root* root) {
  pci_function* func = nullptr;
  u32 location = 0;
  for (;;) {
    // A new record is needed only after a driver kept the last one; unmatched or refused functions
    // reuse it.
    if (!func) {
      func = static_cast<pci_function*>(malloc(sizeof(*func)));
      if (!func) {
        // Functions attached so far are removed again, so a failed probe leaves no children
        // behind.
        pci_root_remove(root);
        return error_code(errnum::enomem, errfile_pci);
      }
    }
    if (pci_function_scan_next(location, func) != 0) break;
    // Advancing before the match keeps the scan moving whatever happens to this function.
    location = func->location + 1u;
    if (pci_driver_match(func) != 0) continue;
    hwdev_link_child(&func->dev, &root->dev);
    if (pci_function_probe(func) == 0) {
      func = nullptr;
      continue;
    }
    hwdev_unlink(&func->dev);
  }
  free(func);
  return 0;
}

void pci_root_remove(bus_root* root) {
  while (!list_empty(&root->dev.children)) {
    pci_function* func = pci_function_from_dev(hwdev_from_siblings(root->dev.children.next));
    // The driver's remove comes first because it still needs the record, which is then unlinked
    // and freed.
    pci_function_remove(func);
    hwdev_unlink(&func->dev);
    free(func);
  }
}

}  // namespace vesk
