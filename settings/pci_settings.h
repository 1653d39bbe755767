// The "pci" settings block: bytes of any PCI function's configuration
// space, named by tag: bus << 24 | devfn << 16 | offset << 8 | length.
#pragma once

#include "settings/tree.h"

namespace vesk {

extern constinit settings_block pcispace_block;

// Init-table entry: registers the block under the root as "pci".
void pcispace_init();
int pcispace_applies(settings_block* block, const setting_descriptor* desc);
[[nodiscard]] int pcispace_fetch(settings_block* block, setting_descriptor* desc, void* buffer, size_t size);

constexpr u32 pcispace_tag(u16 busdevfn, u8 offset, u8 length) {
  return u32{busdevfn} << 16 | u32{offset} << 8 | length;
}

}  // namespace vesk
