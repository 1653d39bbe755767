// The image kinds, in probing order: the first whose probe accepts an
// image becomes its kind.
#include "boot/image_registry.h"
#include "boot/script.h"
#include "core/errfile.h"

namespace vesk {

// Recognises EFI executables and starts them through the firmware.
// stand-in until the EFI image kind lands
static int efi_image_probe(boot_image*) { return error_code(errnum::enoexec, errfile_efi_image); }

constexpr image_kind image_kind_records[] = {
    {"EFI", efi_image_probe, nullptr},
    {"script", scriptimg_probe, scriptimg_exec},
};

constinit table<image_kind> image_kinds = image_kind_records;

}  // namespace vesk
