// The settings of network devices: each device's own block, whose bus and
// link-address settings are computed from the device records while every
// other setting is kept in memory, and the "netX" block that stands for
// the most recently opened device.
#pragma once

#include "bus.h"
#include "core.h"
#include "net/link_layer.h"
#include "net/netdevice.h"
#include "settings.h"

namespace vesk {

// ---- The blocks ----

// Prepares a device's block (not registered): the network-device
// operations, the device's counter.
void nicset_block_init(network_device* dev);
[[nodiscard]] int nicset_fetch(settings_block* block, setting_descriptor* desc, void* buffer, size_t size);
[[nodiscard]] int nicset_store(settings_block* block, const setting_descriptor* desc, const void* data, size_t len);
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
