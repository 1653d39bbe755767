// Images: a block of page memory with a URI, a name, an optional command
// line and a type.
//
// The record is shared: the registry, the downloader filling it and the
// code executing it each hold a reference. The image registry adds the
// operations on it; the downloader only needs the record.
#pragma once

#include "core/list.h"
#include "core/refcount.h"
#include "core/types.h"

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

struct boot_image {
  refcounter refcnt;
  // In the image list while registered.
  list_node links;
  uri_parts* uri;           // a reference, or none
  char* name;               // heap text, or none
  u32 flags;
  char* cmdline;            // heap text, or none
  void* data;               // page memory, or none
  u64 length;               // bytes of data
  const image_kind* kind;   // or none
  boot_image* replacement;  // a reference, or none
};

}  // namespace vesk
