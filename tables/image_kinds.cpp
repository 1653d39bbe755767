// The image kinds, in probing order: the first whose probe accepts an
// image becomes its kind.
#include "boot/image_registry.h"
#include "boot/script.h"
#include "core/errfile.h"
#include "efi/image_efi.h"
#include "efi/snp_provider.h"

namespace vesk {

constexpr image_kind image_kind_records[] = {
    {"EFI", efiimg_probe, efiimg_exec},
    {"script", scriptimg_probe, scriptimg_exec},
};

constinit table<image_kind> image_kinds = image_kind_records;

// Where a started EFI image finds the network: the provided Simple
// Network of the most recently opened device.
static int provided_site(efi_image_site* out) {
  snp_provider* provider = snpprov_for_image();
  if (!provider) return error_code(errnum::enodev, errfile_efi_image);
  *out = {provider->handle, provider->dev, provider->path};
  return 0;
}

constexpr efi_image_host efi_image_host_records[] = {
    {provided_site, snpprov_claim},
};

constinit table<efi_image_host> efi_image_hosts = efi_image_host_records;

}  // namespace vesk
