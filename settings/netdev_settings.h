// The settings of network devices: each device's own block, whose bus and
// link-address settings are computed from the device records while every
// other setting is kept in memory, and the "netX" block that stands for
// the most recently opened device.
#pragma once

#include "core/list.h"
#include "core/refcount.h"
#include "core/types.h"
#include "drivers/bus/device.h"
#include "settings/settings.h"

namespace vesk {

// ---- Interim records ----
// The network-device block needs only these fields of the link layer and
// the network device. Until the network stack's own records exist
// (net/netdevice.h), they are declared here; the network stack replaces
// them with its full `link_layer` and `network_device`, which keep these
// fields, and its open list replaces `nicset_open_devices`.

struct link_layer {
  const char* name;
  // Derives the link address from the adapter's hardware address.
  void (*init_address)(const u8* hw_address, u8* link_address);
  u8 hw_address_length;
  u8 link_address_length;
};

constexpr size_t ndev_name_size = 12;
constexpr size_t ndev_hw_address_size = 8;
constexpr size_t ndev_link_address_size = 20;

struct network_device {
  // The device's counter, also the counter of its settings block.
  refcounter refcnt;
  // Place in the open list, most recently opened first.
  list_node open_link;
  char name[ndev_name_size];
  // The bus device the driver was bound to.
  hw_device* parent;
  const link_layer* ll;
  // The adapter's permanent address.
  u8 hw_address[ndev_hw_address_size];
  // The address used on the wire.
  u8 link_address[ndev_link_address_size];
  memory_settings_block settings;
};

// The open devices through `open_link`, most recently opened first.
extern constinit list_node nicset_open_devices;

// ---- The blocks ----

// Prepares a device's block (not registered): the network-device
// operations, the device's counter.
void nicset_block_init(network_device* dev);
int nicset_fetch(settings_block* block, setting_descriptor* desc, void* buffer, size_t size);
int nicset_store(settings_block* block, const setting_descriptor* desc, const void* data, size_t len);
void nicset_clear(settings_block* block);
extern const settings_block_ops nicset_ops;

// Bus type names of the generic device record ("PCI", "ISAPNP", ...); none
// for a number without a name.
const char* nicset_bus_type_name(hw_bus_type type);

// The "netX" block: redirects to the block of the most recently opened
// device, or to itself (which answers nothing) when none is open.
extern constinit settings_block nicset_alias_block;
void nicset_alias_init();
settings_block* nicset_alias_redirect(settings_block* block);

}  // namespace vesk
