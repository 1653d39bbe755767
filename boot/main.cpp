// The main routine and the automatic boot flow.
#include "boot/main.h"

#include "boot/ifctl.h"
#include "boot/image_registry.h"
#include "boot/imgop.h"
#include "boot/key_prompt.h"
#include "cli.h"
#include "core.h"
#include "net.h"
#include "settings.h"

#ifndef VESK_TAGLINE
#define VESK_TAGLINE "Network boot, plainly"
#endif
#ifndef VESK_WEBSITE
#define VESK_WEBSITE "https://vesk.dev"
#endif

namespace vesk {

// While this is null every device is tried; bootflow_set_boot_device installs the address filter
// here.
constinit bool (*bootflow_device_filter_hook)(network_device* dev) = nullptr;

namespace {

constexpr char tagline[] = VESK_TAGLINE;
constexpr char website[] = VESK_WEBSITE;

// Ctrl with a letter arrives as the letter's place in the alphabet, and B is the second.
constexpr int ctrl_b = 2;
constinit u8 boot_device_address[ndev_link_address_size] = {};

// Descriptors that carry only a DHCP tag.
constexpr u32 tag_vendor_class = 60;
constexpr u32 tag_pxe_discovery_control = setting_tag_encap(43, 6);
constexpr u32 tag_pxe_boot_menu = setting_tag_encap(43, 9);
// PXE discovery control: boot the file named, without the menu.
constexpr u64 pxe_use_boot_file = 8;

setting_descriptor tag_only(u32 tag) { return {"", nullptr, nullptr, tag, nullptr}; }

int error(errnum generic) { return error_code(generic, errfile_main); }

// The version shown is the "version" setting's own text, so that the
// banner and what a script reads never disagree.
void print_banner() {
  printf("\x1b[0m\n\n\n\x1b[1m%s %s\x1b[0m -- %s -- \x1b[36m%s\x1b[0m\nFeatures:", product_name,
         builtin_version_text(), tagline, website);
  for (const char* name : feature_names) printf(" %s", name);
  printf("\n");
}

// A name handed to us by a server, for the console: a URI with a
// password shows "***" in its place, and control characters (which could
// drive the terminal) show as '?'.
void print_named(const char* label, const char* text) {
  refptr<uri_parts> parsed = adopt_ref(uri_from_text(text));
  char* masked = parsed && parsed->password ? imgop_display_text(parsed.get()) : nullptr;
  // When memory is too short for the masked copy, the whole text is hidden rather than the
  // password shown.
  if (parsed && parsed->password && !masked) text = "***";
  printf("%s: ", label);
  for (const char* p = masked ? masked : text; *p; p++) {
    // Unsigned, because a byte such as 0xc3 would be negative in a signed char and wrongly count
    // as below 0x20.
    u8 c = static_cast<u8>(*p);
    printf("%c", c < 0x20 || c == 0x7f ? '?' : c);
  }
  printf("\n");
  free(masked);
}

// The vendor class is "PXEClient" (or begins with it), a boot menu was
// offered, and the server did not ask for the boot file instead.
bool pxe_menu_wanted() {
  // Nine characters and the terminator: a longer class is cut to its first nine, which turns the
  // strcmp below into a prefix test.
  char vendor_class[10];
  setting_descriptor vendor = tag_only(tag_vendor_class);
  if (cfg_fetch_string(nullptr, &vendor, vendor_class, sizeof(vendor_class)) < 0) return false;
  if (strcmp(vendor_class, "PXEClient") != 0) return false;
  setting_descriptor menu = tag_only(tag_pxe_boot_menu);
  if (cfg_fetch_raw(nullptr, &menu, nullptr, 0) < 0) return false;
  setting_descriptor control = tag_only(tag_pxe_discovery_control);
  bool use_boot_file = cfg_fetch_unsigned(nullptr, &control) & pxe_use_boot_file;
  bool has_filename = cfg_fetch_raw(nullptr, &setting_filename, nullptr, 0) >= 0;
  // The menu is passed over only when the server asked for the boot file and also named one; the
  // request without a filename still leads to the menu.
  return !use_boot_file || !has_filename;
}

// The root path as a URI, or none.
refptr<uri_parts> root_path_uri() {
  char* text = nullptr;
  if (cfg_fetch_string_copy(nullptr, &setting_root_path, &text) < 0) return nullptr;
  refptr<uri_parts> uri;
  if (char* expanded = cfg_expand(text)) {
    if (expanded[0]) print_named("Root path", expanded);
    uri = adopt_ref(uri_from_text(expanded));
    free(expanded);
  }
  free(text);
  return uri;
}

}  // namespace

int firmware_main() {
  lifecycle_init_all();
  printf("%s initialising devices...", product_name);
  lifecycle_start_all();
  printf("ok\n");
  // No device means every registered one. The status is kept across the shutdown, which runs
  // whether or not the boot worked.
  int rc = bootflow_run(nullptr);
  lifecycle_stop_all(0);
  return rc;
}

int bootflow_run(network_device* dev) {
  print_banner();

  // The built-in image (or one that was registered before us) is all
  // there is to do.
  if (!list_empty(&image_list)) {
    boot_image* first = list_entry(image_list.next, boot_image, links);
    // The first in registration order runs, selected or not, and its status ends the flow without
    // a prompt or a device boot.
    return imgreg_exec(first);
  }

  if (bootflow_shell_prompt()) return shell_run();

  char* scriptlet = nullptr;
  // A scriptlet takes the place of the device boot altogether, and its status is returned without
  // the second prompt.
  if (cfg_fetch_string_copy(nullptr, &setting_scriptlet, &scriptlet) >= 0) {
    int rc = cmdline_run(scriptlet);
    free(scriptlet);
    return rc;
  }

  int rc;
  if (dev) {
    rc = bootflow_boot_device(dev);
  } else {
    // This status stands when no device is registered or the filter turns every one down.
    // Otherwise each attempt overwrites it, so the last device tried decides the result.
    rc = error(errnum::enodev);
    list_for_each(node, &ndev_devices) {
      network_device* each = list_entry(node, network_device, link);
      if (bootflow_device_filter_hook && !bootflow_device_filter_hook(each)) continue;
      rc = bootflow_boot_device(each);
    }
    printf("No more network devices\n");
  }

  if (!bootflow_shell_prompt()) return rc;
  return shell_run();
}

bool bootflow_shell_prompt() {
  printf("\n");
  // Multiplied before dividing to stay in whole ticks: at 32 ticks a second, 32 * 20 / 10 gives
  // 64, two seconds. Another key ends the wait early and counts as a no.
  return wait_key_prompt("Press Ctrl-B for the Vesk command line...", efi_tick_rate() * 20 / 10, ctrl_b) ==
         0;
}

int bootflow_boot_device(network_device* dev) {
  // Every device is closed first, this one included, so that devices tried earlier do not stay
  // open during this attempt.
  list_for_each(node, &ndev_devices) ifctl_close(list_entry(node, network_device, link));
  int rc = ifctl_open(dev);
  if (rc != 0) return rc;
  ifctl_print_status(dev);
  rc = ifctl_configure(dev, nullptr);
  if (rc != 0) return rc;
  route_print_all();

  if (pxe_menu_wanted()) {
    printf("Booting from PXE menu\n");
    return bootflow_pxe_menu(dev);
  }

  refptr<uri_parts> filename = adopt_ref(bootflow_filename_uri(nullptr));
  refptr<uri_parts> root_path = root_path_uri();
  // An unusable root path is dropped only when there is a boot file to fall back on. Alone it is
  // kept, so that the SAN step reports the failure.
  if (filename && root_path &&
      (!root_path->scheme || !opener_find_scheme(root_path->scheme))) {
    printf("Ignoring unsupported root path\n");
    root_path.reset();
  }
  if (!filename && !root_path) {
    rc = error_code(errnum::enoent, errfile_main, 1);
    printf("Nothing to boot: %s\n", strerror(rc));
    return rc;
  }
  // Drive 0 is passed even without a root path, and 0 counts as a drive below. All three flags (1
  // | 2 | 4 = 7) are therefore needed to keep the SAN steps from running on a drive that was never
  // hooked.
  u32 flags = root_path ? 0 : bootflow_san_no_describe | bootflow_san_no_boot | bootflow_san_no_unhook;
  return bootflow_boot_uris(filename.get(), root_path.get(), 0, flags);
}

int bootflow_autoboot_payload(network_device* dev, void*) { return bootflow_boot_device(dev); }

uri_parts* bootflow_filename_uri(settings_block* block) {
  settings_block* origin = nullptr;
  // This fetch only finds the block that holds the name. Both values are then read from that
  // block, so one server's file name is never paired with another server's address.
  if (cfg_fetch(block, &setting_filename, &origin, nullptr, nullptr, 0) < 0 || !origin) return nullptr;
  char* name = nullptr;
  if (cfg_fetch_string_copy(origin, &setting_filename, &name) < 0) return nullptr;
  in_addr next_server{};
  // A missing next server is no failure: the address stays zero and the name still becomes a URI.
  if (cfg_fetch_ipv4(origin, &setting_next_server, &next_server) < 0) next_server = in_addr{};

  socket_address server{};
  server.family = socket_family::ipv4;
  memcpy(server.address, &next_server, sizeof(next_server));
  if (next_server.s_addr != be32{}) printf("Next server: %s\n", inet_ntoa(next_server));

  // The name is outside input: it only ever becomes the URI it names.
  uri_parts* uri = nullptr;
  if (char* expanded = cfg_expand(name)) {
    if (expanded[0]) print_named("Filename", expanded);
    uri = uri_for_tftp(&server, expanded);
    free(expanded);
  }
  free(name);
  return uri;
}

// Steps run in the order hook, describe, boot file, SAN boot, unhook. A negative drive means there
// is no SAN drive, and the function then returns after the boot file.
int bootflow_boot_uris(uri_parts* filename, uri_parts* root_path, int drive, u32 flags) {
  int rc = 0;
  if (root_path) {
    rc = nullsan_hook(root_path, drive);
    if (rc != 0) {
      printf("Could not open SAN device: %s\n", strerror(rc));
      // Nothing was hooked, so there is nothing to undo, and the boot file is not tried.
      return rc;
    }
    printf("Registered SAN device %#02x\n", drive);
  }

  bool skip_to_unhook = false;
  if (drive >= 0 && !(flags & bootflow_san_no_describe)) {
    rc = nullsan_describe(drive);
    if (rc != 0) {
      printf("Could not describe SAN device %#02x: %s\n", drive, strerror(rc));
      // The drive may be hooked by now, so a failure skips the boot steps but still reaches the
      // unhook step with its status kept.
      skip_to_unhook = true;
    }
  }

  if (!skip_to_unhook && filename) {
    boot_image* image = nullptr;
    rc = imgop_download(filename, 0, &image);
    if (rc != 0) {
      if (drive < 0) return rc;
      skip_to_unhook = true;
    } else {
      imgop_print_info(image);
      // Whatever the image does, it leaves the list once it has run.
      image->flags |= image_flag_auto_free;
      // The image list holds the reference that keeps the image alive, and the flag above makes
      // imgreg_exec drop it. The pointer must not be used after this call.
      rc = imgreg_exec(image);
      // Neither outcome ends the function: unless the flags forbid it, the SAN boot comes next and
      // replaces this status.
      if (rc != 0) {
        printf("Could not boot image: %s\n", strerror(rc));
      } else {
        printf("\n");
      }
    }
  }

  if (drive < 0) return rc;
  if (!skip_to_unhook && !(flags & bootflow_san_no_boot)) {
    if (cfg_fetch_signed(nullptr, &setting_skip_san_boot) == 0) {
      printf("Booting from SAN device %#02x\n", drive);
      rc = nullsan_boot(drive);
      printf("Boot from SAN device %#02x failed: %s\n", drive, strerror(rc));
    } else {
      printf("Skipping boot from SAN device %#02x\n", drive);
    }
  }

  if (!(flags & bootflow_san_no_unhook)) {
    // The unhook step leaves rc alone, so the caller sees the status of the last boot step that
    // ran.
    if (cfg_fetch_signed(nullptr, &setting_keep_san) == 0) {
      nullsan_unhook(drive);
      printf("Unregistered SAN device %#02x\n", drive);
    } else {
      printf("Preserving SAN device %#02x\n", drive);
    }
  }
  return rc;
}

int bootflow_pxe_menu(network_device*) { return error(errnum::enotsup); }

void bootflow_set_boot_device(const u8* link_address, u32 length) {
  // A longer address is cut to the buffer's size.
  if (length > sizeof(boot_device_address)) length = sizeof(boot_device_address);
  memcpy(boot_device_address, link_address, length);
  bootflow_device_filter_hook = bootflow_device_filter;
}

bool bootflow_device_filter(network_device* dev) {
  // The device's own link layer sets how many bytes count, for example six on Ethernet, so the
  // unused rest of the buffer plays no part.
  return memcmp(dev->link_address, boot_device_address, dev->ll->link_address_length) == 0;
}

}  // namespace vesk
