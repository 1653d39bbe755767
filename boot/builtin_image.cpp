// The image built into the program: a three-line script that configures
// the network and chains a script from a fixed boot server. The server's
// URL is a build-time value; a build without one has no built-in image
// and boots from the network devices instead.
#include "boot/image_registry.h"
#include "boot/imgop.h"
#include "core.h"

#ifndef VESK_BUILTIN_SCRIPT_URL
#define VESK_BUILTIN_SCRIPT_URL "http://10.0.2.100/demo.vesk"
#endif

namespace vesk {

namespace {

constexpr char builtin_url[] = VESK_BUILTIN_SCRIPT_URL;
constexpr bool has_builtin_image = sizeof(builtin_url) > 1;

// Writable, as an image's data is; nothing writes it.
constinit char builtin_script[] = "#!vesk\ndhcp\nchain " VESK_BUILTIN_SCRIPT_URL "\n";

constexpr char builtin_name[] = "varnoth-chain.pxe";

}  // namespace

void preloaded_image_init() {
  if (!has_builtin_image) return;
  boot_image* image = imgreg_alloc(nullptr);
  if (!image) return;
  // Never freed, whatever drops it: its data is the program's own.
  image->refcnt.release = refcounter_free_nothing;
  image->data = builtin_script;
  image->length = sizeof(builtin_script) - 1;
  if (imgreg_set_name(image, builtin_name) != 0) return;
  if (imgreg_add(image) == 0) (void)imgreg_select(image);
  image_unref(image);
}

}  // namespace vesk
