// The image kinds, in probing order: the first whose probe accepts an
// image becomes its kind.
#include "boot/image_registry.h"
#include "boot/script.h"
#include "core/errfile.h"
#include "efi/image_efi.h"

namespace vesk {

constexpr image_kind image_kind_records[] = {
    {"EFI", efiimg_probe, efiimg_exec},
    {"script", scriptimg_probe, scriptimg_exec},
};

constinit table<image_kind> image_kinds = image_kind_records;

// Where a started EFI image finds the network.
// stand-in until the provided Simple Network lands: no provider yet, and
// nothing to claim.
static int no_image_site(efi_image_site*) { return error_code(errnum::enodev, errfile_efi_image); }
static void no_claim(int) {}

constexpr efi_image_host efi_image_host_records[] = {
    {no_image_site, no_claim},
};

constinit table<efi_image_host> efi_image_hosts = efi_image_host_records;

}  // namespace vesk
