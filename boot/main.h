// The main routine and the automatic boot flow.
#pragma once

#include "core.h"
#include "net.h"
#include "settings.h"

namespace vesk {

// The names of the features of this build (tables/features.cpp), listed
// in the banner in this order.
extern constinit table<const char*> feature_names;

// Flags of bootflow_boot_uris.
enum : u32 {
  bootflow_san_no_describe = 1,
  bootflow_san_no_boot = 2,
  bootflow_san_no_unhook = 4,
};

// Brings the system up, runs the boot flow, takes the system down again;
// the result becomes the image's EFI status.
[[nodiscard]] int firmware_main();
// The boot flow: the banner, then the registered image, or the command
// line, the "scriptlet", or a boot from the device (every device when
// none).
[[nodiscard]] int bootflow_run(network_device* dev);
// True when the user pressed Ctrl-B within two seconds.
[[nodiscard]] bool bootflow_shell_prompt();
// Opens and configures the device, then boots its boot file or root path.
[[nodiscard]] int bootflow_boot_device(network_device* dev);
// The payload of "autoboot".
[[nodiscard]] int bootflow_autoboot_payload(network_device* dev, void* options);
// The boot file's URI from "filename" and "next-server" of one block (the
// first that holds "filename", searched from `block`; none = everywhere).
// The name is used only as the URI it names. None when there is no name.
[[nodiscard]] uri_parts* bootflow_filename_uri(settings_block* block);
// The SAN and boot-file steps; `flags` of bootflow_san_*.
[[nodiscard]] int bootflow_boot_uris(uri_parts* filename, uri_parts* root_path, int drive, u32 flags);
// The PXE boot menu, which this system lacks: "Operation not supported".
[[nodiscard]] int bootflow_pxe_menu(network_device* dev);
// Limits the automatic boot to the device with this link-layer address.
void bootflow_set_boot_device(const u8* link_address, u32 length);
// True for the device that the program was loaded from.
[[nodiscard]] bool bootflow_device_filter(network_device* dev);
// When set, the automatic boot tries only the devices it accepts.
extern constinit bool (*bootflow_device_filter_hook)(network_device* dev);

}  // namespace vesk
