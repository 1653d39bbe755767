/*
 * Publishes a setup form for a network device and moves its settings between the firmware's
 * browser and the device's "nvo" block. Installation builds the package list, registers it and
 * then exposes the config access protocol embedded in the provider. The browser reads through
 * snphii_extract_config and writes through snphii_route_config; both split their text with
 * walk_elements and carry setting values as hex digits. The provider keeps the package list and
 * its handle until snphii_uninstall, and the list pointer also records whether a form is
 * installed.
 */
#include "efi/hii_form.h"

#include "efi/globals.h"
#include "efi/hii_builder.h"
#include "efi/snp_provider.h"
#include "efi/status.h"
#include "protocols.h"
#include "settings.h"

namespace vesk {
namespace {

constexpr int no_database = error_code(errnum::enotsup, errfile_efi_hii, 1);
constexpr int no_memory = error_code(errnum::enomem, errfile_efi_hii, 2);
constexpr int no_nvo = error_code(errnum::enotsup, errfile_efi_hii, 3);
constexpr int unknown_setting = error_code(errnum::enodev, errfile_efi_hii, 4);
constexpr int not_hex = error_code(errnum::einval, errfile_efi_hii, 5);

// The system's own form-set class.
constexpr efi::guid vesk_formset_class = {0x5c8e9746, 0xa5f7, 0x4593, {0xaf, 0x1f, 0x66, 0xa8, 0x2a, 0xa1, 0x9c, 0xb1}};
constexpr u16 class_network_device = 4;
constexpr u16 subclass_single_use = 3;
constexpr u8 setting_max_size = 255;
constexpr char form_language[] = "en-us";

// The firmware passes back only the address of the embedded config_access member, so the provider
// is recovered by its offset.
snp_provider* from_access(efi::hii_config_access* self) {
  return owner_at<snp_provider>(self, offsetof(snp_provider, config_access));
}

// Every build draws new ids, so forms of several devices do not share one fixed id.
void random_guid(efi::guid* g) {
  auto* bytes = reinterpret_cast<u8*>(g);
  for (size_t i = 0; i < sizeof(efi::guid); i++) bytes[i] = static_cast<u8>(random());
}

// Settings the form offers: those an "nvo" block keeps, each once.
template <typename Visit>
void for_each_form_setting(Visit visit) {
  const setting_descriptor* previous = nullptr;
  for (const setting_descriptor* desc : predefined_settings) {
    if (!nvopt_applies(nullptr, desc)) continue;
    // Only neighbours are compared, so dropping duplicates depends on equal descriptors standing
    // side by side in the table.
    if (previous && cfg_descriptor_compare(desc, previous) == 0) continue;
    previous = desc;
    visit(desc);
  }
}

// Returns a heap block the caller owns, or null. The steps in between go unchecked because a
// failed builder makes ifrb_build_package return null.
efi::hii_package_list_header* build_form(snp_provider* p) {
  network_device* dev = p->dev;
  const char* product = product_name[0] ? product_name : "Vesk";
  // A device may lack a parent or a driver name; the empty string keeps the "%s" arguments below
  // valid.
  const char* driver = dev->parent && dev->parent->driver_name ? dev->parent->driver_name : "";
  const char* device = dev->parent ? dev->parent->name : "";
  efi::guid list_id, formset_id, store_id;
  random_guid(&list_id);
  random_guid(&formset_id);
  random_guid(&store_id);

  ifr_builder b{};
  u16 title = ifrb_string(&b, "%s (%s)", product, dev->ll->address_text(dev->link_address));
  u16 help = ifrb_string(&b, "Configure %s", "Vesk");
  const efi::guid classes[] = {efi::hii_platform_setup_formset_guid, vesk_formset_class};
  ifrb_form_set(&b, &formset_id, title, help, classes, 2);
  ifrb_guid_class(&b, class_network_device);
  ifrb_guid_subclass(&b, subclass_single_use);
  u16 store = ifrb_varstore_name_value(&b, &store_id);
  (void)ifrb_form(&b, title);
  struct text_item {
    const char* value;
    const char* help;
    const char* prompt;
  };
  const text_item items[] = {
      {product, "Firmware product name", "Name"},
      {builtin_version_text(), "Firmware version", "Version"},
      {driver, "Firmware driver", "Driver"},
      {device, "Hardware device", "Device"},
  };
  for (const text_item& item : items) {
    u16 value = ifrb_string(&b, "%s", item.value);
    u16 item_help = ifrb_string(&b, "%s", item.help);
    u16 prompt = ifrb_string(&b, "%s", item.prompt);
    ifrb_text(&b, prompt, item_help, value);
  }
  // The setting's name string serves as the question's key in the name/value store. The same name
  // therefore comes back as the element name in the config strings, where cfg_find_descriptor
  // looks it up.
  for_each_form_setting([&](const setting_descriptor* desc) {
    u16 name = ifrb_string(&b, "%s", desc->name);
    u16 description = ifrb_string(&b, "%s", desc->description);
    u16 setting_help = ifrb_string(&b, "%s%s", snphii_setting_help, desc->name);
    ifrb_string_question(&b, description, setting_help, static_cast<u16>(desc->tag), store, name,
                         setting_max_size);
  });
  // The first end closes the form, the second the form set.
  ifrb_end(&b);
  ifrb_end(&b);
  u16 language_name = ifrb_string(&b, "English");
  efi::hii_package_list_header* list = ifrb_build_package(&b, &list_id, form_language, language_name);
  // The list holds its own copies, so the buffers can go whether or not the build succeeded.
  ifrb_free(&b);
  return list;
}

// Looked up again at each use, and null when the device has no such block; callers must check.
settings_block* nvo_of(snp_provider* p) { return cfg_find_child(&p->dev->settings.block, "nvo"); }

// These elements say which form and device a string is meant for and hold no setting.
bool is_routing_element(const char* name) {
  return strcasecmp(name, "GUID") == 0 || strcasecmp(name, "NAME") == 0 || strcasecmp(name, "PATH") == 0;
}

// One element of a configuration string, narrowed to bytes. The value is
// none for a bare name.
struct config_element {
  char* name;
  char* value;
};

// Takes the half-open range from start to end and keeps the low byte of each character. The caller
// frees the copy.
char* narrow(const efi::char16* from, const efi::char16* to) {
  size_t n = static_cast<size_t>(to - from);
  auto* text = static_cast<char*>(malloc(n + 1));
  if (!text) return nullptr;
  for (size_t i = 0; i < n; i++) text[i] = static_cast<char>(from[i]);
  text[n] = '\0';
  return text;
}

// Walks the elements of a configuration string: each goes to the handler,
// and the progress pointer moves to the separator after it. The first
// error stops the walk.
template <typename Handle>
int walk_elements(const efi::char16* text, const efi::char16** progress, Handle handle) {
  // A null string counts as having no elements, which lets snphii_extract_config treat it as a
  // request for everything.
  if (!text) return 0;
  const efi::char16* at = text;
  for (;;) {
    const efi::char16* end = at;
    const efi::char16* equals = nullptr;
    while (*end && *end != u'&') {
      // Only the first equals sign splits the element: "a=b=c" gives the name "a" and the value
      // "b=c".
      if (*end == u'=' && !equals) equals = end;
      end++;
    }
    // Empty elements, such as those from a leading or doubled "&", are skipped without calling the
    // handler.
    if (end != at) {
      config_element e{};
      e.name = narrow(at, equals ? equals : end);
      if (equals) e.value = narrow(equals + 1, end);
      // Both strings are freed right after the handler returns, so it must not keep pointers to
      // them.
      int rc = (!e.name || (equals && !e.value)) ? no_memory : handle(e);
      free(e.name);
      free(e.value);
      // Returning before progress moves leaves it at the separator before the failed element. If
      // "bad" fails in "NAME=0041&bad=1", progress points at the "&"; if the first element fails,
      // it keeps the caller's initial value.
      if (rc != 0) return rc;
    }
    if (progress) *progress = end;
    if (!*end) return 0;
    at = end + 1;
  }
}

size_t wlen(const efi::char16* s) {
  size_t n = 0;
  while (s && s[n]) n++;
  return n;
}

// Appends "&name=value" (no "&" first) into a new pool buffer, freeing the
// old one.
int append_result(efi::char16** results, const char* name, const char* value) {
  size_t old = wlen(*results);
  size_t name_len = strlen(name), value_len = strlen(value);
  // Counts characters, terminator included: adding "b" with an empty value to "a=1" gives
  // "a=1&b=", so 3 + 1 + 1 + 1 + 0 + 1 = 7.
  size_t total = old + (old ? 1 : 0) + name_len + 1 + value_len + 1;
  void* buffer = nullptr;
  // Pool memory, because the firmware's caller releases the results with FreePool. If this fails,
  // the old string is untouched and still belongs to the caller.
  if (efi::bs()->allocate_pool(efi::memory_type::boot_services_data, total * sizeof(efi::char16), &buffer) !=
      efi::success)
    return no_memory;
  auto* out = static_cast<efi::char16*>(buffer);
  size_t at = 0;
  for (size_t i = 0; i < old; i++) out[at++] = (*results)[i];
  if (old) out[at++] = u'&';
  for (size_t i = 0; i < name_len; i++) out[at++] = static_cast<u8>(name[i]);
  out[at++] = u'=';
  for (size_t i = 0; i < value_len; i++) out[at++] = static_cast<u8>(value[i]);
  out[at] = 0;
  // The old string is the source of the copy above, so it can be freed only now.
  if (*results) efi::bs()->free_pool(*results);
  *results = out;
  return 0;
}

// name=value with the value's text as four hex digits per character;
// an empty value when the block holds none.
int append_setting(efi::char16** results, settings_block* nvo, const setting_descriptor* desc) {
  char* text = nullptr;
  int len = cfg_fetch_text_copy(nvo, desc, nullptr, nullptr, &text);
  if (len < 0) return append_result(results, desc->name, "");
  // "Hi" becomes "00480069": four digits per character and one terminator at the end.
  auto* hex = static_cast<char*>(malloc(4 * static_cast<size_t>(len) + 1));
  if (!hex) {
    free(text);
    return no_memory;
  }
  // The size of 5 leaves room for a terminator that the next round overwrites.
  for (int i = 0; i < len; i++) (void)snprintf(hex + 4 * i, 5, "%04x", static_cast<u8>(text[i]));
  // Needed for an empty text, where the loop writes nothing.
  hex[4 * len] = '\0';
  int rc = append_result(results, desc->name, hex);
  free(hex);
  free(text);
  return rc;
}

// Returns -1 for a character that is not a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits per character; a trailing short group is dropped.
int decode_value(const char* hex, char** text) {
  size_t groups = strlen(hex) / 4;
  auto* out = static_cast<char*>(malloc(groups + 1));
  if (!out) return no_memory;
  for (size_t g = 0; g < groups; g++) {
    u32 value = 0;
    for (size_t i = 0; i < 4; i++) {
      int d = hex_digit(hex[4 * g + i]);
      if (d < 0) {
        free(out);
        return not_hex;
      }
      value = value << 4 | static_cast<u32>(d);
    }
    // Only the low byte of the 16-bit group is kept.
    out[g] = static_cast<char>(value);
  }
  out[groups] = '\0';
  *text = out;
  return 0;
}

}  // namespace

// Answers a request with one "name=value" string. Routing elements are echoed so that the reply
// carries the same addressing, and named settings are appended in the order asked. A null request,
// or one with routing elements only, gets every setting the form offers.
efi::status EFIAPI snphii_extract_config(efi::hii_config_access* self, const efi::char16* request,
                                         const efi::char16** progress, efi::char16** results) {
  if (!results) return efi::invalid_parameter;
  snp_provider* p = from_access(self);
  *results = nullptr;
  // Set before the walk so that a failure in the first element reports the start of the request.
  if (progress) *progress = request;
  bool asked_for_setting = false;
  int rc = walk_elements(request, progress, [&](const config_element& e) {
    if (is_routing_element(e.name)) return append_result(results, e.name, e.value ? e.value : "");
    // Set before the lookups, although a failed lookup ends the walk with an error and so never
    // reaches the full listing.
    asked_for_setting = true;
    settings_block* nvo = nvo_of(p);
    if (!nvo) return no_nvo;
    const setting_descriptor* desc = cfg_find_descriptor(e.name);
    if (!desc) return unknown_setting;
    return append_setting(results, nvo, desc);
  });
  if (rc == 0 && !asked_for_setting) {
    settings_block* nvo = nvo_of(p);
    if (!nvo) rc = no_nvo;
    if (rc == 0)
      for_each_form_setting([&](const setting_descriptor* desc) {
        // The visitor cannot stop the loop, so after the first failure the remaining visits do
        // nothing.
        if (rc == 0) rc = append_setting(results, nvo, desc);
      });
  }
  if (rc != 0) {
    // Nothing partial goes back to the browser.
    if (*results) efi::bs()->free_pool(*results);
    *results = nullptr;
    return efi_status_from_rc(rc);
  }
  return efi::success;
}

// Stores elements one by one as they are parsed. When one fails, those before it stay stored, and
// progress shows how far the walk got.
efi::status EFIAPI snphii_route_config(efi::hii_config_access* self, const efi::char16* configuration,
                                       const efi::char16** progress) {
  snp_provider* p = from_access(self);
  if (progress) *progress = configuration;
  int rc = walk_elements(configuration, progress, [&](const config_element& e) {
    // Routing elements only address the form, so they are passed over without being stored.
    if (is_routing_element(e.name)) return 0;
    settings_block* nvo = nvo_of(p);
    if (!nvo) return no_nvo;
    const setting_descriptor* desc = cfg_find_descriptor(e.name);
    if (!desc) return unknown_setting;
    char* text = nullptr;
    // A bare name decodes like an empty value. On failure the text is still null, so there is
    // nothing to free.
    if (int decoded = decode_value(e.value ? e.value : "", &text)) return decoded;
    int stored = cfg_store_text(nvo, desc, text);
    free(text);
    return stored;
  });
  return rc == 0 ? efi::success : efi_status_from_rc(rc);
}

// The form needs no callback: ifrb_string_question writes zero question flags, so no question
// requests one.
efi::status EFIAPI snphii_callback(efi::hii_config_access*, u64, u16, u8, void*, u64*) {
  return efi::unsupported;
}

// Each failure undoes the earlier steps, and the provider's list and handle are set only when
// everything succeeded.
int snphii_install(snp_provider* p) {
  efi::hii_database* db = efi::hii_db();
  if (!db) return no_database;
  // Filled in before the protocol is installed, since the firmware may call these functions as
  // soon as it is visible.
  p->config_access = {snphii_extract_config, snphii_route_config, snphii_callback};
  efi::hii_package_list_header* list = build_form(p);
  if (!list) return no_memory;
  efi::hii_handle handle = nullptr;
  efi::status s = db->new_package_list(db, list, p->handle, &handle);
  if (s != efi::success) {
    free(list);
    return rc_from_efi_status(s, errfile_efi_hii);
  }
  // The null ends the variable argument list of GUID and interface pairs.
  s = efi::bs()->install_multiple_protocol_interfaces(&p->handle, &efi::hii_config_access_protocol_guid,
                                                      &p->config_access, nullptr);
  if (s != efi::success) {
    (void)db->remove_package_list(db, handle);
    free(list);
    return rc_from_efi_status(s, errfile_efi_hii);
  }
  // From here the provider owns the list, and a non-null pointer tells snphii_uninstall there is
  // work to do.
  p->package_list = list;
  p->hii_handle = handle;
  return 0;
}

// Takes things down in reverse order: the protocol first, so the browser loses access before the
// form and its memory go.
void snphii_uninstall(snp_provider* p) {
  efi::hii_database* db = efi::hii_db();
  if (!db || !p->package_list) return;
  (void)efi::bs()->uninstall_multiple_protocol_interfaces(p->handle, &efi::hii_config_access_protocol_guid,
                                                          &p->config_access, nullptr);
  (void)db->remove_package_list(db, p->hii_handle);
  free(p->package_list);
  // Clearing the pointer makes a second call return early instead of freeing the list twice.
  p->package_list = nullptr;
  p->hii_handle = nullptr;
}

}  // namespace vesk
