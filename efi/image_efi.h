// The EFI image kind: an EFI executable among the registered images,
// loaded and started only through the firmware's LoadImage and StartImage
// (so the firmware's own image verification applies). While the started
// image runs, the network device it came from offers it a file system over
// the registered images, a PXE Base Code protocol and the download
// protocol, and the system stops claiming its network devices.
#pragma once

#include "boot.h"
#include "core.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"
#include "net.h"

namespace vesk {

// Where a started image is offered the network: the provided handle of the
// most recently opened network device, that device and its device path.
struct efi_image_site {
  efi::handle handle;
  network_device* dev;
  const efi::device_path* path;
};

// What the image kind needs of the provided Simple Network: the site, and
// the claim on the network devices (+1 or -1). One row
// (tables/image_kinds.cpp).
struct efi_image_host {
  // No-such-device class when no network device has been opened.
  [[nodiscard]] int (*site)(efi_image_site* out);
  void (*claim)(int delta);
};
extern constinit table<efi_image_host> efi_image_hosts;

// The host row in use.
const efi_image_host& efiimg_host();

// 0 when the firmware's LoadImage accepts the image. A handle that the
// firmware loaded but may not start (EFI_SECURITY_VIOLATION) is unloaded
// at once and still counts as an EFI image, so that executing it reports
// the violation.
[[nodiscard]] int efiimg_probe(boot_image* image);
[[nodiscard]] int efiimg_exec(boot_image* image);
// Called just before StartImage.
void efiimg_pre_start_hook(efi::handle image);

// The image's device path: the provider's path without its end node, a
// file-path node with the image's name, an end node. Heap; none when
// memory is short.
[[nodiscard]] efi::device_path* efiimg_device_path(const efi::device_path* provider,
                                                   const boot_image* image);
// The load options: the image's name, then a blank and its command line
// when it has one. Heap, terminated; *chars is their length in
// characters. None when memory is short.
[[nodiscard]] efi::char16* efiimg_load_options(const boot_image* image, u64* chars);

}  // namespace vesk
