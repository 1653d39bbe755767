/*
 * Collects IFR opcodes and string blocks in two separately growing buffers, then joins them into
 * one package list. Strings are added first, because each returns the id that later opcodes refer
 * to. Opcodes added with a scope stay open until a matching ifrb_end. Since a failure sticks in
 * the builder, callers can chain steps unchecked and test only the final package; the buffers
 * still need ifrb_free afterwards.
 */
#include "efi/hii_builder.h"

namespace vesk {
namespace {

constexpr size_t package_header = 4;
// The string package's fixed part: package header, HdrSize,
// StringInfoOffset, LanguageWindow, LanguageName.
constexpr size_t string_header_fixed = 46;

// Extends the buffer by exactly the requested bytes. realloc may move it, so pointers into the old
// contents must not be used afterwards. On failure the old buffer stays in place for ifrb_free.
bool grow(ifr_builder* b, u8** buffer, size_t* len, size_t more) {
  if (b->failed) return false;
  auto* bigger = static_cast<u8*>(realloc(*buffer, *len + more));
  if (!bigger) {
    b->failed = true;
    return false;
  }
  // Callers rely on these zeros for string terminators and for opcode fields they leave unset.
  memset(bigger + *len, 0, more);
  *buffer = bigger;
  *len += more;
  return true;
}

void store_guid(u8* at, const efi::guid* g) { memcpy(at, g, sizeof(efi::guid)); }

void store_package_header(u8* at, size_t len, u8 type) {
  // The length takes the low 24 bits and the type the top byte: a forms package of 0x30 bytes
  // becomes 0x02000030.
  store_le32(at, static_cast<u32>(len & 0xffffff) | u32{type} << 24);
}

}  // namespace

u8* ifrb_append(ifr_builder* b, u8 opcode, size_t len, bool scope) {
  // An offset, not a pointer, because growing may move the buffer.
  size_t at = b->ops_len;
  if (!grow(b, &b->ops, &b->ops_len, len)) return nullptr;
  u8* op = b->ops + at;
  op[0] = opcode;
  // Length and scope bit share this byte, so the length must stay below 0x80. A form set with two
  // classes has 23 + 32 = 55 bytes and stores 0x37 | 0x80 = 0xb7.
  op[1] = static_cast<u8>(len | (scope ? ifr_scope : 0));
  return op;
}

u16 ifrb_string(ifr_builder* b, const char* format, ...) {
  if (b->failed) return 0;
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  int len = vasprintf(&text, format, args);
  va_end(args);
  if (len < 0) {
    b->failed = true;
    return 0;
  }
  size_t at = b->strings_len;
  // One type byte, then two bytes per character and for the terminator: "Name" takes 1 + 2 * 5 =
  // 11 bytes.
  bool ok = grow(b, &b->strings, &b->strings_len, 1 + 2 * (static_cast<size_t>(len) + 1));
  if (ok) {
    u8* block = b->strings + at;
    block[0] = hii_string_block_ucs2;
    // Going through u8 keeps bytes above 0x7f from being sign-extended into the upper half of the
    // character.
    for (int i = 0; i < len; i++) store_le16(block + 1 + 2 * i, static_cast<u8>(text[i]));
  }
  free(text);
  // The id is not stored in the block; it is the block's position in the sequence, so it advances
  // only once a block was added.
  return ok ? static_cast<u16>(++b->string_count) : 0;
}

void ifrb_form_set(ifr_builder* b, const efi::guid* id, u16 title, u16 help, const efi::guid* classes,
                   u32 class_count) {
  u8* op = ifrb_append(b, ifr_op_form_set, 23 + 16 * class_count, true);
  if (!op) return;
  store_guid(op + 2, id);
  store_le16(op + 18, title);
  store_le16(op + 20, help);
  op[22] = static_cast<u8>(class_count);
  for (u32 i = 0; i < class_count; i++) store_guid(op + 23 + 16 * i, &classes[i]);
}

namespace {
void guid_extension(ifr_builder* b, u8 extend_op, u16 value) {
  // Opcode header 2, GUID 16, extension opcode 1 and value 2 make 21 bytes.
  u8* op = ifrb_append(b, ifr_op_guid, 21, false);
  if (!op) return;
  store_guid(op + 2, &ifr_tiano_guid);
  op[18] = extend_op;
  store_le16(op + 19, value);
}
}  // namespace

void ifrb_guid_class(ifr_builder* b, u16 class_code) { guid_extension(b, 3, class_code); }
void ifrb_guid_subclass(ifr_builder* b, u16 subclass) { guid_extension(b, 4, subclass); }

u16 ifrb_varstore_name_value(ifr_builder* b, const efi::guid* id) {
  u8* op = ifrb_append(b, ifr_op_varstore_name_value, 20, false);
  if (!op) return 0;
  u16 store = static_cast<u16>(++b->varstore_count);
  store_le16(op + 2, store);
  store_guid(op + 4, id);
  return store;
}

u16 ifrb_form(ifr_builder* b, u16 title) {
  u8* op = ifrb_append(b, ifr_op_form, 6, true);
  if (!op) return 0;
  u16 form = static_cast<u16>(++b->form_count);
  store_le16(op + 2, form);
  store_le16(op + 4, title);
  return form;
}

void ifrb_text(ifr_builder* b, u16 prompt, u16 help, u16 text_two) {
  u8* op = ifrb_append(b, ifr_op_text, 8, false);
  if (!op) return;
  store_le16(op + 2, prompt);
  store_le16(op + 4, help);
  store_le16(op + 6, text_two);
}

void ifrb_string_question(ifr_builder* b, u16 prompt, u16 help, u16 question, u16 varstore,
                          u16 varstore_info, u8 max_size) {
  u8* op = ifrb_append(b, ifr_op_string, 16, false);
  if (!op) return;
  store_le16(op + 2, prompt);
  store_le16(op + 4, help);
  store_le16(op + 6, question);
  store_le16(op + 8, varstore);
  store_le16(op + 10, varstore_info);
  op[12] = 0;  // question flags
  op[13] = 0;  // MinSize
  op[14] = max_size;
  op[15] = 0;
}

// Closes the innermost open scope, so each form set and each form needs one.
void ifrb_end(ifr_builder* b) { (void)ifrb_append(b, ifr_op_end, 2, false); }

// Copies both buffers, so the result does not depend on the builder and the caller frees it
// separately. The language name is a string id and must be added before this call.
efi::hii_package_list_header* ifrb_build_package(ifr_builder* b, const efi::guid* id, const char* language,
                                                 u16 language_name) {
  if (b->failed) return nullptr;
  size_t language_len = strlen(language) + 1;
  // The language code is stored with its terminator: "en-us" takes 6 bytes, which puts the first
  // string block at 46 + 6 = 52.
  size_t string_header = string_header_fixed + language_len;
  size_t forms_len = package_header + b->ops_len;
  // The extra byte holds the end block that closes the strings.
  size_t strings_len = string_header + b->strings_len + 1;
  size_t total = sizeof(efi::hii_package_list_header) + forms_len + strings_len + package_header;
  auto* bytes = static_cast<u8*>(malloc_zeroed(total));
  if (!bytes) return nullptr;
  store_guid(bytes, id);
  store_le32(bytes + 16, static_cast<u32>(total));
  u8* at = bytes + sizeof(efi::hii_package_list_header);
  store_package_header(at, forms_len, hii_package_forms);
  memcpy(at + package_header, b->ops, b->ops_len);
  at += forms_len;
  store_package_header(at, strings_len, hii_package_strings);
  // Header size and string offset are equal because the string blocks follow the header directly.
  store_le32(at + 4, static_cast<u32>(string_header));
  store_le32(at + 8, static_cast<u32>(string_header));
  store_le16(at + 44, language_name);
  memcpy(at + 46, language, language_len);
  memcpy(at + string_header, b->strings, b->strings_len);
  at[string_header + b->strings_len] = hii_string_block_end;
  at += strings_len;
  store_package_header(at, package_header, hii_package_end);
  return reinterpret_cast<efi::hii_package_list_header*>(bytes);
}

void ifrb_free(ifr_builder* b) {
  free(b->ops);
  free(b->strings);
  *b = {};
}

}  // namespace vesk
