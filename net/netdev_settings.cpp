/*
 * Answers reads and writes of a network device's settings. Each request is first matched against a
 * fixed table: a hit is served from the device record by its own routine, and anything else goes
 * to the memory block embedded in the device. The device is found from the address of that block,
 * so these operations suit only blocks prepared by nicset_block_init. A separate static block
 * holds no values and redirects to the block of the most recently opened device.
 */
#include "net/netdev_settings.h"

#include "core.h"
#include "settings.h"

namespace vesk {

namespace {

// Steps outwards from the block to the memory block around it and then to the device. No check is
// possible, so a block that is not part of a device yields a meaningless pointer.
network_device* device_of(settings_block* block) {
  memory_settings_block* mem = cfg_mem_block_of(block);
  return owner_at<network_device>(mem, offsetof(network_device, settings));
}

network_device* most_recent_open() { return ndev_most_recent_open(); }

int absent() { return error_code(errnum::enoent, errfile_netdev_settings); }

// Returns the full length even when the buffer is shorter, so the caller can detect truncation: a
// 6-byte address read into 4 bytes copies 4 and returns 6.
int copy_out(const void* value, size_t len, void* buffer, size_t size) {
  memcpy(buffer, value, len < size ? len : size);
  return static_cast<int>(len);
}

int mac_fetch(network_device* dev, void* buffer, size_t size) {
  return copy_out(dev->link_address, dev->ll->link_address_length, buffer, size);
}

// A value of the link-address length replaces the address; deleting the
// setting gives the adapter's own address back.
int mac_store(network_device* dev, const void* data, size_t len) {
  if (len == 0) {
    dev->ll->init_address(dev->hw_address, dev->link_address);
    return 0;
  }
  // Only an exact length is accepted; on error the current address stays in use.
  if (len != dev->ll->link_address_length) return error_code(errnum::einval, errfile_netdev_settings);
  memcpy(dev->link_address, data, len);
  return 0;
}

int bustype_fetch(network_device* dev, void* buffer, size_t size) {
  const char* name = dev->parent ? nicset_bus_type_name(dev->parent->desc.bus_type) : nullptr;
  if (!name) return absent();
  // Text is returned without its terminator, and the returned length marks the end.
  return copy_out(name, strlen(name), buffer, size);
}

int busloc_fetch(network_device* dev, void* buffer, size_t size) {
  if (!dev->parent) return absent();
  u32 loc = dev->parent->desc.location;
  u8 be[4];
  // Stored big-endian so that the bytes do not depend on the processor: 0x0102 reads as 00 00 01
  // 02.
  store_be32(be, loc);
  return copy_out(be, sizeof(be), buffer, size);
}

// Packs five bytes: the bus type, then vendor and device, both big-endian. Vendor 0x8086 and
// device 0x100e give 80 86 10 0e after the type byte. The casts keep the low 16 bits of each
// number.
int busid_fetch(network_device* dev, void* buffer, size_t size) {
  if (!dev->parent) return absent();
  const hw_device_desc& d = dev->parent->desc;
  u8 id[5];
  id[0] = static_cast<u8>(d.bus_type);
  store_be16(id + 1, static_cast<u16>(d.vendor));
  store_be16(id + 3, static_cast<u16>(d.device));
  return copy_out(id, sizeof(id), buffer, size);
}

int chip_fetch(network_device* dev, void* buffer, size_t size) {
  if (!dev->parent || !dev->parent->driver_name) return absent();
  const char* name = dev->parent->driver_name;
  return copy_out(name, strlen(name), buffer, size);
}

// Ties a descriptor to the routines that compute it. Each entry needs a fetch, as nicset_fetch
// calls it unchecked.
struct nicset_entry {
  const setting_descriptor* desc;
  int (*store)(network_device* dev, const void* data, size_t len);  // none: read-only
  int (*fetch)(network_device* dev, void* buffer, size_t size);
};

constexpr nicset_entry nicset_entries[] = {
    {&setting_mac, mac_store, mac_fetch},
    {&setting_bustype, nullptr, bustype_fetch},
    {&setting_busloc, nullptr, busloc_fetch},
    {&setting_busid, nullptr, busid_fetch},
    {&setting_chip, nullptr, chip_fetch},
};

// Null means an ordinary setting, which the callers pass on to the memory block.
const nicset_entry* computed_entry(const setting_descriptor* desc) {
  for (const nicset_entry& entry : nicset_entries) {
    if (cfg_descriptor_compare(desc, entry.desc) == 0) return &entry;
  }
  return nullptr;
}

constexpr settings_block_ops nicset_alias_ops = {
    .redirect = nicset_alias_redirect,
    .applies = nullptr,
    .store = nullptr,
    .fetch = nullptr,
    .clear = nullptr,
};

}  // namespace

const settings_block_ops nicset_ops = {
    .redirect = nullptr,
    .applies = nullptr,
    .store = nicset_store,
    .fetch = nicset_fetch,
    .clear = nicset_clear,
};

void nicset_block_init(network_device* dev) { cfg_mem_block_init(&dev->settings, &nicset_ops, &dev->refcnt); }

// A computed setting never falls back to memory: if its routine reports it absent, that is the
// answer.
int nicset_fetch(settings_block* block, setting_descriptor* desc, void* buffer, size_t size) {
  if (const nicset_entry* entry = computed_entry(desc)) return entry->fetch(device_of(block), buffer, size);
  return cfg_mem_fetch(block, desc, buffer, size);
}

int nicset_store(settings_block* block, const setting_descriptor* desc, const void* data, size_t len) {
  if (const nicset_entry* entry = computed_entry(desc)) {
    // Refused instead of kept in memory, where the stored value would never be read because the
    // fetch prefers the table.
    if (!entry->store) return error_code(errnum::enotsup, errfile_netdev_settings);
    return entry->store(device_of(block), data, len);
  }
  return cfg_mem_store(block, desc, data, len);
}

// Reaches only the values in memory. A link address set through mac_store lives in the device
// record and is not reset here.
void nicset_clear(settings_block* block) { cfg_mem_clear(block); }

// There is no default case, so a compiler can warn when a new bus type lacks a name. Numbers
// outside the list also end in null, which bustype_fetch reports as absent.
const char* nicset_bus_type_name(hw_bus_type type) {
  switch (type) {
    case hw_bus_type::pci: return "PCI";
    case hw_bus_type::isapnp: return "ISAPNP";
    case hw_bus_type::eisa: return "EISA";
    case hw_bus_type::mca: return "MCA";
    case hw_bus_type::isa: return "ISA";
    case hw_bus_type::tap: return "TAP";
    case hw_bus_type::efi: return "EFI";
    case hw_bus_type::xen: return "XEN";
    case hw_bus_type::hyperv: return "HV";
    case hw_bus_type::usb: return "USB";
    case hw_bus_type::none: break;
  }
  return nullptr;
}

constinit settings_block nicset_alias_block = settings_block_static(nicset_alias_block, &nicset_alias_ops, nullptr);

// Registering a static block cannot fail.
void nicset_alias_init() { (void)cfg_register_block(&nicset_alias_block, nullptr, "netX"); }

// Chosen afresh on each call, so the target follows devices as they open and close and should not
// be cached.
settings_block* nicset_alias_redirect(settings_block* block) {
  network_device* dev = most_recent_open();
  return dev ? &dev->settings.block : block;
}

}  // namespace vesk
