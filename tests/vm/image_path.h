// The device path of \vesk.efi on the drive a boot file was loaded from:
// the drive's path without its end node, a file-path node, the end node.
// Shared by the emulated machine's boot files.
#pragma once

#include "efi/firmware_protocols.h"

namespace vesk::vm {

// Writes the path into `out` (512 bytes) and returns it.
inline const efi::device_path* image_path_on_drive(const u8* drive_path, u8 (&out)[512]) {
  size_t used = 0;
  for (const u8* node = drive_path; node[0] != efi::device_path_type_end;) {
    size_t length = node[2] | node[3] << 8;
    // A node shorter than its header would never end the walk.
    if (length < 4 || used + length > sizeof(out) - 64) break;
    for (size_t i = 0; i < length; i++) out[used + i] = node[i];
    used += length;
    node += length;
  }
  const char16_t name[] = u"\\vesk.efi";
  size_t node_length = 4 + sizeof(name);
  out[used++] = 4;  // media
  out[used++] = 4;  // file path
  out[used++] = static_cast<u8>(node_length);
  out[used++] = static_cast<u8>(node_length >> 8);
  const u8* name_bytes = reinterpret_cast<const u8*>(name);
  for (size_t i = 0; i < sizeof(name); i++) out[used++] = name_bytes[i];
  out[used++] = efi::device_path_type_end;
  out[used++] = efi::device_path_subtype_end_entire;
  out[used++] = 4;
  out[used++] = 0;
  return reinterpret_cast<const efi::device_path*>(out);
}

}  // namespace vesk::vm
