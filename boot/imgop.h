// Getting images: download a URI into a new registered image with its
// progress on the console, find an image by name or else download it,
// print one line about an image; and the image built into the program.
#pragma once

#include "boot/image.h"
#include "core.h"

namespace vesk {

// Downloads the URI (resolved against the working URI) into a new
// registered image. `*image` is the image on success and none otherwise:
// a failed download leaves nothing registered and nothing allocated. A
// time-out of 0 waits for ever.
[[nodiscard]] int imgop_download(uri_parts* uri, u64 timeout, boot_image** image);
[[nodiscard]] int imgop_download_text(const char* uri_text, u64 timeout, boot_image** image);
// The registered image of that name, else a download of the text.
[[nodiscard]] int imgop_acquire(const char* name_or_uri, u64 timeout, boot_image** image);
void imgop_print_info(boot_image* image);

// The URI written out for the console, its password shown as "***"; a new
// heap text, none when memory is short.
[[nodiscard]] char* imgop_display_text(const uri_parts* uri);

// The init entry that registers and selects the built-in image, when the
// build has one.
void preloaded_image_init();

}  // namespace vesk
