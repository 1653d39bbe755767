// The configuration form of a provided device: product, version, driver
// and device, and one text question per setting the device's "nvo" block
// can keep, registered with the firmware's HII database, with the config
// access that carries those settings to and from the setup browser.
#pragma once

#include "core.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"

namespace vesk {

struct snp_provider;

// The address before a setting's name in its help text.
inline constexpr char snphii_setting_help[] = "https://vesk.dev/cfg/";

// Not supported without the firmware's HII database.
[[nodiscard]] int snphii_install(snp_provider* provider);
// Nothing to do when no form was installed.
void snphii_uninstall(snp_provider* provider);

efi::status EFIAPI snphii_extract_config(efi::hii_config_access* self, const efi::char16* request,
                                         const efi::char16** progress, efi::char16** results);
efi::status EFIAPI snphii_route_config(efi::hii_config_access* self, const efi::char16* configuration,
                                       const efi::char16** progress);
efi::status EFIAPI snphii_callback(efi::hii_config_access* self, u64 action, u16 question, u8 type,
                                   void* value, u64* action_request);

}  // namespace vesk
