// Images: a block of page memory with a URI, a name, an optional command
// line and a type.
//
// The record is shared: the registry, the downloader filling it and the
// code executing it each hold a reference. The image registry adds the
// operations on it; the downloader only needs the record.
#pragma once

#include "core.h"

namespace vesk {

struct uri_parts;
struct image_kind;

// Bits of boot_image::flags.
enum : u32 {
  image_flag_registered = 1,
  image_flag_selected = 2,
  // Unregistered after it has been executed.
  image_flag_auto_free = 8,
};

// Allocated zero-filled and never constructed; its free routine resets
// the holders below before it frees the record.
struct boot_image {
  refcounter refcnt;
  // In the image list while registered.
  list_node links;
  refptr<uri_parts> uri;    // or none
  char* name;               // heap text, or none
  u32 flags;
  char* cmdline;            // heap text, or none
  void* data;               // page memory, or none
  u64 length;               // bytes of data
  const image_kind* kind;   // or none
  refptr<boot_image> replacement;  // or none
};

// A download into the image's own memory, the image holding it.
inline fetch_target image_fetch_target(boot_image* image) {
  return {image->uri.get(), &image->data, &image->length, &image->refcnt};
}

}  // namespace vesk
