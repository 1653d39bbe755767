#include "efi/image_efi.h"

#include "core.h"
#include "efi/device_path.h"
#include "efi/download_provider.h"
#include "efi/globals.h"
#include "efi/image_fs.h"
#include "efi/pxe_provider.h"
#include "efi/status.h"
#include "efi/wformat.h"

namespace vesk {

namespace {

// A device path of only an end node: what the probe loads from, since the
// image has no place of its own yet.
constexpr u8 end_only_path[] = {efi::device_path_type_end, efi::device_path_subtype_end_entire,
                                4, 0};

constexpr u8 device_path_type_media = 4;
constexpr u8 device_path_subtype_file = 4;

const char* image_name(const boot_image* image) { return image->name ? image->name : ""; }

efi::device_path* end_only() {
  return reinterpret_cast<efi::device_path*>(const_cast<u8*>(end_only_path));
}

}  // namespace

const efi_image_host& efiimg_host() { return efi_image_hosts[0]; }

int efiimg_probe(boot_image* image) {
  // Without a firmware nothing could load it: it is no image of ours.
  if (!efi::systab) return error_code(errnum::enoexec, errfile_efi_image);
  efi::boot_services* bs = efi::bs();
  efi::handle loaded = nullptr;
  efi::status s = bs->load_image(0, efi::image_handle, end_only(), image->data, image->length,
                                 &loaded);
  if (s == efi::security_violation && loaded) {
    // Loaded but refused: it is ours to report, never to start.
    (void)bs->unload_image(loaded);  // the handle is gone either way
    return 0;
  }
  if (s != efi::success) return rc_from_efi_status(s, errfile_efi_image);
  (void)bs->unload_image(loaded);  // only the verdict was wanted
  return 0;
}

efi::device_path* efiimg_device_path(const efi::device_path* provider, const boot_image* image) {
  size_t prefix = provider ? efidp_size(provider) : 0;
  u64 chars = efi_wsnprintf(nullptr, 0, "%s", image_name(image));
  u64 node = 4 + 2 * (chars + 1);
  if (node > 0xffff) return nullptr;
  size_t total = prefix + static_cast<size_t>(node) + 4;
  auto* bytes = static_cast<u8*>(malloc(total));
  if (!bytes) return nullptr;
  if (prefix) memcpy(bytes, provider, prefix);
  u8* file = bytes + prefix;
  file[0] = device_path_type_media;
  file[1] = device_path_subtype_file;
  store_le16(file + 2, static_cast<u16>(node));
  // The name goes in through an aligned copy: the node may sit at any byte.
  auto* text = static_cast<char16_t*>(malloc(2 * (chars + 1)));
  if (!text) {
    free(bytes);
    return nullptr;
  }
  (void)efi_wsnprintf(text, chars + 1, "%s", image_name(image));  // length known
  memcpy(file + 4, text, 2 * (chars + 1));
  free(text);
  memcpy(file + node, end_only_path, sizeof(end_only_path));
  return reinterpret_cast<efi::device_path*>(bytes);
}

efi::char16* efiimg_load_options(const boot_image* image, u64* chars) {
  const char* blank = image->cmdline ? " " : "";
  const char* cmdline = image->cmdline ? image->cmdline : "";
  u64 length = efi_wsnprintf(nullptr, 0, "%s%s%s", image_name(image), blank, cmdline);
  auto* options = static_cast<efi::char16*>(malloc(2 * (length + 1)));
  if (!options) return nullptr;
  (void)efi_wsnprintf(options, length + 1, "%s%s%s", image_name(image), blank, cmdline);
  *chars = length;
  return options;
}

void efiimg_pre_start_hook(efi::handle) {}

int efiimg_exec(boot_image* image) {
  const efi_image_host& host = efiimg_host();
  efi::boot_services* bs = efi::bs();
  efi_image_site site{};
  int rc = host.site(&site);
  if (rc != 0) return rc;

  rc = imgfs_install(site.handle);
  if (rc != 0) return rc;
  rc = pxebc_install(site.handle, site.dev);
  if (rc != 0) {
    imgfs_uninstall(site.handle);
    return rc;
  }
  rc = dlprot_install(site.handle);
  if (rc != 0) {
    pxebc_uninstall(site.handle);
    imgfs_uninstall(site.handle);
    return rc;
  }

  efi::device_path* path = efiimg_device_path(site.path, image);
  u64 option_chars = 0;
  efi::char16* options = path ? efiimg_load_options(image, &option_chars) : nullptr;
  if (!options) {
    rc = error_code(errnum::enomem, errfile_efi_image);
  } else {
    efi::handle started = nullptr;
    efi::status s = bs->load_image(0, efi::image_handle, path, image->data, image->length,
                                   &started);
    if (s != efi::success) {
      // A verification failure still leaves a handle behind; it is
      // unloaded, never started.
      if (s == efi::security_violation && started) (void)bs->unload_image(started);
      rc = rc_from_efi_status(s, errfile_efi_image_load);
    } else {
      void* interface = nullptr;
      s = bs->open_protocol(started, &efi::loaded_image_protocol_guid, &interface,
                            efi::image_handle, nullptr, efi::open_get_protocol);
      if (s != efi::success || !interface) {
        (void)bs->unload_image(started);  // the open's failure is what counts
        rc = rc_from_efi_status(s != efi::success ? s : efi::not_found, errfile_efi_image_open);
      } else {
        auto* loaded = static_cast<efi::loaded_image*>(interface);
        if (!loaded->device_handle) loaded->device_handle = site.handle;
        loaded->load_options = options;
        loaded->load_options_size = static_cast<u32>(2 * option_chars + 2);

        host.claim(-1);
        efiimg_pre_start_hook(started);
        // The image gets the consoles in their default state; a console
        // that cannot reset keeps what it has.
        (void)console_configure(nullptr);
        s = bs->start_image(started, nullptr, nullptr);
        rc = rc_from_efi_status(s, errfile_efi_image_start);
        host.claim(+1);
        // An application that returned may already be gone; a failed
        // unload of a stale handle changes nothing.
        if (rc != 0) (void)bs->unload_image(started);
      }
    }
  }
  free(options);
  free(path);
  dlprot_uninstall(site.handle);
  pxebc_uninstall(site.handle);
  imgfs_uninstall(site.handle);
  return rc;
}

}  // namespace vesk
