// Image downloads, lookups and the image line.
#include "boot/imgop.h"

#include "boot/image_registry.h"
#include "core.h"

namespace vesk {

namespace {

int no_memory() { return error_code(errnum::enomem, errfile_imgfetch); }

}  // namespace

char* imgop_display_text(const uri_parts* uri) {
  if (!uri->password) return uri_to_new_text(uri);
  // A copy that differs only in the password it shows; the URI itself
  // keeps its password for the protocol.
  uri_parts shown = *uri;
  shown.password = "***";
  char* text = uri_to_new_text(&shown);
  return text;
}

int imgop_download(uri_parts* uri, u64 timeout, boot_image** image) {
  *image = nullptr;
  refptr<uri_parts> resolved = adopt_ref(uri_relative_to(working_uri.get(), uri));
  if (!resolved) return no_memory();
  // The URI as it is fetched: a relative one written out alone would not
  // say from where.
  char* display = imgop_display_text(resolved.get());
  if (!display) return no_memory();
  boot_image* fetched = imgreg_alloc(resolved.get());
  if (!fetched) {
    free(display);
    return no_memory();
  }

  int rc = fetcher_start(&jobmon_iface, image_fetch_target(fetched));
  if (rc != 0) {
    printf("Could not start download: %s\n", strerror(rc));
  } else {
    rc = jobmon_wait(display, timeout);
    if (rc == 0) {
      rc = imgreg_add(fetched);
      if (rc != 0) printf("Could not register image: %s\n", strerror(rc));
    }
  }
  // A registered image lives on in the image list; anything else goes
  // with this last reference.
  if (rc == 0) *image = fetched;
  image_unref(fetched);
  free(display);
  return rc;
}

int imgop_download_text(const char* uri_text, u64 timeout, boot_image** image) {
  *image = nullptr;
  refptr<uri_parts> uri = adopt_ref(uri_from_text(uri_text));
  if (!uri) return no_memory();
  return imgop_download(uri.get(), timeout, image);
}

int imgop_acquire(const char* name_or_uri, u64 timeout, boot_image** image) {
  *image = imgreg_find(name_or_uri);
  if (*image) return 0;
  return imgop_download_text(name_or_uri, timeout, image);
}

void imgop_print_info(boot_image* image) {
  printf("%s : %zd bytes", image->name, static_cast<size_t>(image->length));
  if (image->kind) printf(" [%s]", image->kind->name);
  if (image->flags & image_flag_selected) printf(" [SELECTED]");
  if (image->flags & image_flag_auto_free) printf(" [AUTOFREE]");
  if (image->cmdline) printf(" \"%s\"", image->cmdline);
  printf("\n");
}

}  // namespace vesk
