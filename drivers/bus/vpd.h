// PCI Vital Product Data: dword access through the VPD capability, the
// field search over the resource list, the resize of read-write fields,
// and the `nvstore` whose addresses are field keys.
#pragma once

#include "core.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci.h"

namespace vesk {

constexpr u8 pci_cap_id_vpd = 3;
// Registers inside the capability.
enum : u32 {
  vpd_reg_address = 2,  // 16 bits: address in bits 0..14, flag in bit 15
  vpd_reg_data = 4,     // 32 bits
};
constexpr u16 vpd_address_flag = 0x8000;
constexpr u32 vpd_address_mask = 0x7fff;
// The address space a VPD capability reaches.
constexpr u32 vpd_space_size = 0x8000;

// Resource tags as they are stored (large resources) or as item numbers
// (small resources).
enum : u8 {
  vpd_tag_identifier = 0x82,
  vpd_tag_read_only = 0x90,
  vpd_tag_read_write = 0x91,
  vpd_small_item_end = 0x0f,
};

// A field key: the resource tag above the keyword, whose two ASCII bytes
// read as a little-endian number. Keyword 0 names the whole resource.
constexpr u32 vpd_key(u8 tag, char first, char second) {
  return u32{tag} << 16 | u32{static_cast<u8>(second)} << 8 | static_cast<u8>(first);
}
constexpr u32 vpd_key_tag(u32 key) { return key >> 16 & 0xff; }
constexpr u16 vpd_key_keyword(u32 key) { return static_cast<u16>(key); }
// The free space at the end of the read-write resource.
constexpr u32 vpd_key_rw_free = vpd_key(vpd_tag_read_write, 'R', 'W');
static_assert(vpd_key_rw_free == 0x915752);

struct vpd_access {
  pci_function* func;
  // Configuration offset of the capability; 0 for none.
  u32 cap;
  // The dword last fetched; -1 when nothing is cached.
  i32 cached_address;
  u32 cached_value;
};

// Finds the capability and clears the cache; ENOTTY without one.
[[nodiscard]] int vpd_attach(vpd_access* vpd, pci_function* func);
[[nodiscard]] int vpd_fetch_dword(vpd_access* vpd, u32 address, u32* value);
[[nodiscard]] int vpd_read_bytes(vpd_access* vpd, u32 address, void* data, size_t len);
[[nodiscard]] int vpd_write_bytes(vpd_access* vpd, u32 address, const void* data, size_t len);

// The data address and length of a field (or, for keyword 0, of a
// resource). "No such file or directory" when it is missing, or when the
// resource list is garbled or runs past the end of the VPD space.
[[nodiscard]] int vpd_field_locate(vpd_access* vpd, u32 key, u32* address, size_t* len);
// Gives a read-write field a new length (0 deletes it, a missing field is
// created), moving the later fields and keeping the free-space field "RW"
// ending where it ended. ENXIO for any field that is not a read-write
// field before "RW"; "No space left on device" when it does not fit. The
// new data address is stored unless the field was deleted.
[[nodiscard]] int vpd_field_resize(vpd_access* vpd, u32 key, size_t len, u32* address);

// An `nvstore` over VPD fields: its addresses are field keys, and an
// access reaches from the start of the field.
struct vpd_nvstore {
  nvstore nvs;
  vpd_access vpd;
};

[[nodiscard]] int vpd_nvstore_attach(vpd_nvstore* store, pci_function* func);

}  // namespace vesk
