#include "settings/smbios_settings.h"

#include "core.h"
#include "settings/setting_codec.h"
#include "settings/smbios_table.h"

namespace vesk {

namespace {

constexpr settings_block_ops smbset_ops = {
    .redirect = nullptr,
    .applies = smbset_applies,
    .store = nullptr,
    .fetch = smbset_fetch,
    .clear = nullptr,
};

int not_found() { return error_code(errnum::enoent, errfile_smbios_settings); }

// SMBIOS 2.6 and later store the first three UUID fields little-endian;
// the setting shows the UUID in network byte order.
void uuid_to_network_order(u8 uuid[16]) {
  mem_exchange(&uuid[0], &uuid[3], 1);
  mem_exchange(&uuid[1], &uuid[2], 1);
  mem_exchange(&uuid[4], &uuid[5], 1);
  mem_exchange(&uuid[6], &uuid[7], 1);
}

}  // namespace

constinit settings_block smbset_block = settings_block_static(smbset_block, &smbset_ops, &smbios_scope);

// Registering a static block cannot fail.
void smbset_init() { (void)cfg_register_block(&smbset_block, nullptr, "smbios"); }

int smbset_applies(settings_block*, const setting_descriptor* desc) { return desc->scope == &smbios_scope; }

int smbset_fetch(settings_block*, setting_descriptor* desc, void* buffer, size_t size) {
  u32 instance = desc->tag >> 24;
  u8 type = static_cast<u8>(desc->tag >> 16);
  u32 offset = (desc->tag >> 8) & 0xff;
  u32 length = desc->tag & 0xff;

  smbios_struct_ref ref;
  int rc = smbtab_find_struct(type, instance, &ref);
  if (rc != 0) return rc;

  u8 formatted[256];
  if (int rc = smbtab_read_struct(&ref, formatted, sizeof(formatted))) return rc;
  u32 formatted_len = ref.header.length;

  if (offset == 0 || length == 0) {
    u32 number;
    if (offset == 0) {
      number = length;
    } else {
      // The string number must itself lie in the formatted area.
      if (offset >= formatted_len) return not_found();
      number = formatted[offset];
    }
    if (!desc->codec) desc->codec = &codec_string;
    return smbtab_read_string(&ref, number, buffer, size);
  }

  // A field that reaches past the formatted area does not exist in this
  // structure (an older SMBIOS version has a shorter one).
  if (offset + length > formatted_len) return not_found();

  u8* field = formatted + offset;
  if (desc->codec == &codec_uuid && length == 16) {
    int version = smbtab_version();
    if (version < 0) return version;
    if (version > 0x0205) uuid_to_network_order(field);
  }
  memcpy(buffer, field, length < size ? length : size);
  if (!desc->codec) desc->codec = &codec_hex;
  return static_cast<int>(length);
}

}  // namespace vesk
