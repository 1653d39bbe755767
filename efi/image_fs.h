// A read-only file system over the registered images: one root directory
// holding every image as a file, with a block I/O and a disk I/O protocol
// that report no media, offered on the provided handle while a downloaded
// image runs, so that a boot loader that looks for files on its own device
// (a kernel's initrd=) finds the images already fetched.
#pragma once

#include "core.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"

namespace vesk {

// The media id: the product word "Vesk" read as a big-endian number.
constexpr u32 imgfs_media_id = 0x5665736b;
// The label of the volume.
inline constexpr char imgfs_volume_label[] = "Vesk";

// The fixed head of EFI_FILE_INFO and EFI_FILE_SYSTEM_INFO, before the
// name.
constexpr u64 imgfs_file_info_head = 80;
constexpr u64 imgfs_fs_info_head = 36;

constexpr efi::status imgfs_warn_delete_failure = 2;

[[nodiscard]] int imgfs_install(efi::handle h);
void imgfs_uninstall(efi::handle h);

// The simple file system interface installed (for tests and the probe).
efi::simple_file_system* imgfs_volume();

}  // namespace vesk
