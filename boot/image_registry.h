// The image registry: every executable thing is a `boot_image`, registered
// in one list in registration order, at most one of them selected. The
// registry names images, asks each image kind in table order whether an
// image is one of its own, and executes images with the working URI set
// to the image's own URI, so that an image can fetch files relative to
// itself.
#pragma once

#include "boot/image.h"
#include "core.h"

namespace vesk {

struct image_kind {
  const char* name;
  // 0 when the image is one of this kind's.
  int (*probe)(boot_image* image);
  int (*exec)(boot_image* image);  // or none
};

// tables/image_kinds.cpp, in probing order.
extern constinit table<image_kind> image_kinds;

// The registered images, in registration order.
extern constinit list_node image_list;
// The image under execution, or none.
extern constinit refptr<boot_image> current_image;

// A zero-filled image with one reference for the caller; with a URI, holds
// a reference on it and is named after the last component of its path.
// None when memory is short.
[[nodiscard]] boot_image* imgreg_alloc(uri_parts* uri);
inline boot_image* image_ref(boot_image* image) {
  if (image) refcounter_take(&image->refcnt);
  return image;
}
inline void image_unref(boot_image* image) {
  if (image) refcounter_drop(&image->refcnt);
}
// The old name stays when the copy cannot be made.
[[nodiscard]] int imgreg_set_name(boot_image* image, const char* name);
// Text none clears the command line.
[[nodiscard]] int imgreg_set_cmdline(boot_image* image, const char* text);
// Names an unnamed image "img<n>", keeps the first selection, and types
// the image by probing.
[[nodiscard]] int imgreg_add(boot_image* image);
void imgreg_remove(boot_image* image);
[[nodiscard]] boot_image* imgreg_find(const char* name);
[[nodiscard]] int imgreg_select(boot_image* image);
[[nodiscard]] boot_image* imgreg_selected();
// Executes the image, then its replacement chain; the status of the last
// image executed.
[[nodiscard]] int imgreg_exec(boot_image* image);
// Names the image that runs once the executing one has returned.
[[nodiscard]] int imgreg_replace_current(boot_image* image);
void imgreg_free(refcounter* counter);

}  // namespace vesk
