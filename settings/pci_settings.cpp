#include "settings/pci_settings.h"

#include "bus.h"
#include "settings/setting_codec.h"

namespace vesk {

namespace {

constexpr settings_block_ops pcispace_ops = {
    .redirect = nullptr,
    .applies = pcispace_applies,
    .store = nullptr,
    .fetch = pcispace_fetch,
    .clear = nullptr,
};

}  // namespace

constinit settings_block pcispace_block = settings_block_static(pcispace_block, &pcispace_ops, &pci_scope);

// Registering a static block cannot fail.
void pcispace_init() { (void)cfg_register_block(&pcispace_block, nullptr, "pci"); }

int pcispace_applies(settings_block*, const setting_descriptor* desc) { return desc->scope == &pci_scope; }

int pcispace_fetch(settings_block*, setting_descriptor* desc, void* buffer, size_t size) {
  pci_function func{};
  func.location = static_cast<u16>(desc->tag >> 16);
  u32 offset = (desc->tag >> 8) & 0xff;
  u32 length = desc->tag & 0xff;

  // Configuration space is little-endian; reading it from the top down
  // gives the most significant byte first, as the integer types expect.
  u8* out = static_cast<u8*>(buffer);
  for (u32 i = 0; i < length && i < size; i++) {
    // A failed read leaves all ones, as an absent function reads.
    (void)pci_read_config_byte(&func, offset + length - 1 - i, &out[i]);
  }
  if (!desc->codec) desc->codec = &codec_hexraw;
  return static_cast<int>(length);
}

}  // namespace vesk
