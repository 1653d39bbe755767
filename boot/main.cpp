// The main routine.
#include "boot/main.h"

#include "cli.h"
#include "core.h"

namespace vesk {

// stand-in until the boot flow lands
void bootflow_set_boot_device(const u8*, u32) {}

// stand-in until the boot flow lands
int firmware_main() {
  lifecycle_init_all();
  printf("%s %s (%s %s)\n", product_name, product_version, build_platform, build_arch);
  printf("%s initialising devices...", product_name);
  lifecycle_start_all();
  printf("ok\n");
  int rc = shell_run();
  lifecycle_stop_all(0);
  return rc;
}

}  // namespace vesk
