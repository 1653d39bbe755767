// Non-volatile option blocks: a settings block ("nvo") over a region of an
// adapter's non-volatile storage that holds a checksum byte and then
// settings as DHCP options. Every store re-encodes the option, fixes the
// checksum and writes the whole region back, verified.
//
// The block lives with the option format it is written in; drivers and
// the EFI forms reach it through this face.
#pragma once

#include "bus.h"
#include "core.h"
#include "net/protocols/dhcp_options.h"
#include "settings.h"

namespace vesk {

struct nvopt_block;

// Asked before the region grows or shrinks, with its new length in bytes
// (0: no region at all); for regions of variable size such as VPD fields.
using nvopt_resize_op = int (*)(nvopt_block* block, size_t new_length);

struct nvopt_block {
  settings_block settings;
  nvstore* nvs;
  // Where the region starts, in the device's address units.
  u32 address;
  // Bytes, the checksum byte included.
  u64 len;
  // A copy of the region; none while the length is 0.
  u8* data;
  nvopt_resize_op resize;
  // The options, from byte 1 of the copy.
  option_block options;
};

// Fills the block; reads nothing.
void nvopt_init(nvopt_block* block, nvstore* nvs, u32 address, size_t len, nvopt_resize_op resize,
                refcounter* refcnt);
// Reads the region (a bad checksum or an empty first option: the block
// starts empty) and registers the block as "nvo" under the parent.
[[nodiscard]] int nvopt_register(nvopt_block* block, settings_block* parent);
void nvopt_unregister(nvopt_block* block);

// Whether the block may hold the setting: a DHCP option number, no scope,
// and not a secret (adapter memory keeps no clear password).
int nvopt_applies(settings_block* block, const setting_descriptor* desc);

// A block over the VPD field named by the key (its current length, 0 when
// missing), growing and shrinking the field as its options do.
void vpd_nvstore_options_attach(vpd_nvstore* store, u32 key, nvopt_block* block, refcounter* refcnt);
[[nodiscard]] int vpd_nvstore_resize(nvopt_block* block, size_t new_length);

}  // namespace vesk
