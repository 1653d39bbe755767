#include "boot/image_registry.h"

#include "core.h"

namespace vesk {

constinit list_node image_list = list_self(image_list);
[[clang::no_destroy]] constinit refptr<boot_image> current_image;

namespace {

constinit u32 default_name_counter = 0;

int error(errnum generic) { return error_code(generic, errfile_image); }

boot_image* image_of(list_node* node) { return list_entry(node, boot_image, links); }

bool executable(const boot_image* image) { return image->kind && image->kind->exec; }

// Puts the working URI back exactly as it was. Setting it through
// working_uri_set would resolve it once more against the image's URI,
// which changes a URI that has no scheme of its own.
void working_uri_restore(refptr<uri_parts> kept) { working_uri = kept.take(); }

}  // namespace

boot_image* imgreg_alloc(uri_parts* uri) {
  auto* image = static_cast<boot_image*>(malloc_zeroed(sizeof(boot_image)));
  if (!image) return nullptr;
  image->refcnt.release = imgreg_free;
  list_init(&image->links);
  image->uri = refptr<uri_parts>(uri);
  // A URI without a path leaves the image unnamed, for a default name at
  // registration; a path ending in '/' gives the empty name.
  if (uri && uri->path) {
    if (imgreg_set_name(image, basename(uri->path)) != 0) {
      image_unref(image);
      return nullptr;
    }
  }
  return image;
}

int imgreg_set_name(boot_image* image, const char* name) {
  char* copy = strdup(name);
  if (!copy) return error(errnum::enomem);
  free(image->name);
  image->name = copy;
  return 0;
}

int imgreg_set_cmdline(boot_image* image, const char* text) {
  free(image->cmdline);
  image->cmdline = nullptr;
  if (!text) return 0;
  image->cmdline = strdup(text);
  return image->cmdline ? 0 : error(errnum::enomem);
}

int imgreg_add(boot_image* image) {
  if (!image->name) {
    // Room for "img" and every value of the counter, so that default
    // names never collide.
    char name[16];
    snprintf(name, sizeof(name), "img%ld", static_cast<i64>(default_name_counter));
    default_name_counter++;
    int rc = imgreg_set_name(image, name);
    if (rc != 0) return rc;
  }
  if (imgreg_selected()) image->flags &= ~u32{image_flag_selected};

  image_ref(image);
  image->flags |= image_flag_registered;
  list_insert_back(&image->links, &image_list);

  if (!image->kind) {
    for (const image_kind& kind : image_kinds) {
      if (kind.probe(image) == 0) {
        image->kind = &kind;
        break;
      }
    }
  }
  return 0;
}

void imgreg_remove(boot_image* image) {
  if (!(image->flags & image_flag_registered)) return;
  list_unlink(&image->links);
  image->flags &= ~u32{image_flag_registered};
  image_unref(image);
}

boot_image* imgreg_find(const char* name) {
  list_for_each(node, &image_list) {
    boot_image* image = image_of(node);
    if (strcmp(image->name, name) == 0) return image;
  }
  return nullptr;
}

int imgreg_select(boot_image* image) {
  list_for_each(node, &image_list) image_of(node)->flags &= ~u32{image_flag_selected};
  if (!executable(image)) return error(errnum::enoexec);
  image->flags |= image_flag_selected;
  return 0;
}

boot_image* imgreg_selected() {
  list_for_each(node, &image_list) {
    boot_image* image = image_of(node);
    if (image->flags & image_flag_selected) return image;
  }
  return nullptr;
}

int imgreg_replace_current(boot_image* image) {
  if (!current_image) return error(errnum::enotty);
  if (!executable(image)) return error(errnum::enoexec);
  current_image->replacement = refptr<boot_image>(image);
  return 0;
}

int imgreg_exec(boot_image* image) {
  int status = 0;
  // The image whose replacement runs next holds no reference of ours:
  // the first is the caller's, each later one is taken below.
  refptr<boot_image> held;
  while (image) {
    refptr<uri_parts> kept_uri = working_uri;
    working_uri_set(image->uri.get());
    refptr<boot_image> outer = current_image.take();
    current_image = refptr<boot_image>(image);

    refptr<boot_image> next;
    if (!executable(image)) {
      status = error(errnum::enoexec);
    } else {
      status = image->kind->exec(image);
      next = image->replacement;
    }
    if (image->flags & image_flag_auto_free) imgreg_remove(image);
    current_image = outer.take();
    working_uri_restore(kept_uri.take());

    held = next.take();
    image = held.get();
  }
  return status;
}

void imgreg_free(refcounter* counter) {
  boot_image* image = owner_at<boot_image>(counter, offsetof(boot_image, refcnt));
  free(image->name);
  free(image->cmdline);
  image->uri.reset();
  if (image->data) (void)efi_umem_realloc(image->data, 0);
  image->replacement.reset();
  free(image);
}

}  // namespace vesk
