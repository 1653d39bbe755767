// The "smbios" settings block: fields and strings of the SMBIOS
// structures, named by tag: instance << 24 | type << 16 | offset << 8 |
// length. Offset and length both set: the raw bytes of the formatted area;
// length 0: the string whose number is the byte at the offset; offset 0:
// the string whose number is the length field itself.
#pragma once

#include "settings/tree.h"

namespace vesk {

extern constinit settings_block smbset_block;

// Init-table entry: registers the block under the root as "smbios".
void smbset_init();
int smbset_applies(settings_block* block, const setting_descriptor* desc);
[[nodiscard]] int smbset_fetch(settings_block* block, setting_descriptor* desc, void* buffer, size_t size);

constexpr u32 smbset_tag(u8 instance, u8 type, u8 offset, u8 length) {
  return u32{instance} << 24 | u32{type} << 16 | u32{offset} << 8 | length;
}

}  // namespace vesk
