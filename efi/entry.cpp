// The image's entry point.
#include "core/errfile.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/lifecycle.h"
#include "core/version.h"
#include "efi/firmware.h"

namespace vesk::efi {

constinit handle image_handle = nullptr;
constinit system_table* systab = nullptr;

}  // namespace vesk::efi

namespace vesk {
namespace {

// Stand-in main routine until the boot flow lands: brings the system up,
// shows that it runs, and takes it down again.
void firmware_main_standin() {
  lifecycle_init_all();
  printf("%s %s (%s %s) starting\n", product_name, product_version, build_platform, build_arch);
  lifecycle_start_all();
  printf("%s\n", strerror(error_code(errnum::enotsup, errfile_efi_entry)));
  lifecycle_stop_all(0);
}

}  // namespace

// The firmware calls this with our image handle and its system table.
efi::status EFIAPI efi_main(efi::handle image, efi::system_table* table) {
  efi::image_handle = image;
  efi::systab = table;
  if (!table->con_out) return efi::invalid_parameter;
  firmware_main_standin();
  return efi::success;
}

}  // namespace vesk
