// The value types of settings other than the encoded ones (hex, Base64,
// UUID: settings/encoded_types.cpp) and the network ones ("ipv4",
// "dnssl"): integers, bus addresses, URI strings, plain strings.
#include "core.h"
#include "settings/setting_codec.h"

namespace vesk {

namespace {

// One error serves a null codec, an empty slot and the ipv6 stubs, so a caller cannot tell these
// cases apart.
int not_supported() { return error_code(errnum::enotsup, errfile_settings_types); }

// ---- Integers ----

int int_from_number(const setting_codec* codec, u64 number, void* buffer, size_t size) {
  u8* out = static_cast<u8*>(buffer);
  u32 low = static_cast<u32>(number);
  // Most significant byte first, the order cfg_raw_to_number reads back. With width 2 and 0x1234,
  // the shifts 8 and 0 give 0x12, 0x34. With size 0 nothing is written, so a sizing call may pass
  // a null buffer.
  for (size_t i = 0; i < codec->width && i < size; i++) {
    out[i] = static_cast<u8>(low >> (8 * (codec->width - 1 - i)));
  }
  return codec->width;
}

// cfg_raw_to_number returns the length on success, but the to_number slot promises 0, so lengths
// are folded to 0 here.
int int_to_number(const setting_codec* codec, const void* raw, size_t raw_len, u64* number) {
  int rc = cfg_raw_to_number(codec->is_signed, raw, raw_len, number);
  return rc < 0 ? rc : 0;
}

int int_parse(const setting_codec* codec, const char* text, void* buffer, size_t size) {
  char* end;
  // Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is ten.
  u64 number = strtoul(text, &end, 0);
  // Rejects trailing characters, as in "12ab". Empty text would pass as 0, but cfg_store_text
  // turns it into a deletion before any codec sees it.
  if (*end != '\0') return error_code(errnum::einval, errfile_settings_types);
  return int_from_number(codec, number, buffer, size);
}

// The number of bytes read comes from raw_len, not from the codec's width; the codec decides only
// the sign and the notation. The single byte 0xff reads "-1" as int8 and "0xff" as uint8.
int int_format(const setting_codec* codec, const void* raw, size_t raw_len, char* buffer, size_t size) {
  u64 number;
  int rc = int_to_number(codec, raw, raw_len, &number);
  if (rc < 0) return rc;
  if (codec->is_signed) return static_cast<int>(snprintf(buffer, size, "%ld", static_cast<i64>(number)));
  return static_cast<int>(snprintf(buffer, size, "%#lx", number));
}

// ---- Bus addresses ----

int busdevfn_format(const setting_codec*, const void* raw, size_t raw_len, char* buffer, size_t size) {
  u64 number;
  int rc = cfg_raw_to_number(false, raw, raw_len, &number);
  if (rc < 0) return rc;
  // The low 16 bits are bus (8), device (5) and function (3). For 0x00fb the device is 0xfb >> 3 =
  // 0x1f and the function 0xfb & 7 = 3, which gives "00:1f.3".
  return static_cast<int>(snprintf(buffer, size, "%02lx:%02lx.%lx", (number >> 8) & 0xff,
                                   (number >> 3) & 0x1f, number & 0x7));
}

// ---- IPv6: this system has no IPv6 text ----

int ipv6_parse(const setting_codec*, const char*, void*, size_t) { return not_supported(); }
int ipv6_format(const setting_codec*, const void*, size_t, char*, size_t) { return not_supported(); }

// ---- URI strings ----

int uristring_parse(const setting_codec*, const char* text, void* buffer, size_t size) {
  // The result has to be the full unescaped length even for size 0, because cfg_store_text
  // allocates its buffer from that first answer.
  return static_cast<int>(uri_unescape(text, static_cast<char*>(buffer), size));
}

// Escaped as a URI scheme is: every byte outside 0x20..0x7e, '%', the
// space and the characters of "/#:@?=&".
int uristring_format(const setting_codec*, const void* raw, size_t raw_len, char* buffer, size_t size) {
  return static_cast<int>(uri_escape_field(uri_field::scheme, raw, raw_len, buffer, size));
}

// ---- Plain strings ----

int string_parse(const setting_codec*, const char* text, void* buffer, size_t size) {
  size_t len = strlen(text);
  // The terminator is not part of the raw value. "abc" with size 2 copies "ab" and still returns
  // 3.
  memcpy(buffer, text, len < size ? len : size);
  return static_cast<int>(len);
}

// The text is cut to the buffer and always terminated when the buffer is
// not empty, so a caller with a fixed buffer never reads past it; the
// result is still the full length, as snprintf's is.
int string_format(const setting_codec*, const void* raw, size_t raw_len, char* buffer, size_t size) {
  // Must come first: with size 0, size - 1 below would wrap to the largest size_t and the copy
  // would write raw_len bytes into no space. cfg_fetch_text_copy makes this sizing call with a
  // null buffer.
  if (size == 0) return static_cast<int>(raw_len);
  memset(buffer, 0, size);
  // The byte kept back stays zero from the memset and ends the text: six raw bytes with size 4
  // leave three characters and a terminator, and 6 is returned.
  memcpy(buffer, raw, raw_len < size - 1 ? raw_len : size - 1);
  return static_cast<int>(raw_len);
}

// The "ipv4" value type: parse copies at most 4 bytes and returns 4;
// format needs at least 4 raw bytes and writes the first four dotted.
int ipv4_setting_parse(const setting_codec*, const char* text, void* buffer, size_t size) {
  in_addr address;
  if (!inet_aton(text, &address)) return error_code(errnum::einval, errfile_ipv4);
  // in_addr already holds the address in network byte order, so its bytes are stored unchanged.
  memcpy(buffer, &address, size < 4 ? size : 4);
  return 4;
}

int ipv4_setting_format(const setting_codec*, const void* raw, size_t raw_len, char* buffer,
                        size_t size) {
  if (raw_len < 4) return error_code(errnum::einval, errfile_ipv4);
  in_addr address;
  // Copied rather than cast, since raw carries no alignment guarantee.
  memcpy(&address, raw, 4);
  return static_cast<int>(snprintf(buffer, size, "%s", inet_ntoa(address)));
}

}  // namespace

// Slots not named in the initializer are null, so this type can only be shown; parsing or
// converting through the cfg_codec wrappers gives the not-supported error.
const setting_codec codec_busdevfn = {.name = "busdevfn", .format = busdevfn_format};

// The type's text name and its variable name come from the same macro argument, so they cannot
// drift apart. Width and signedness are all that tells the integer codecs apart, and the shared
// functions read both from the codec passed to them.
#define VESK_INTEGER_CODEC(type, w, s)                                                      \
  const setting_codec codec_##type = {.name = #type,                                       \
                                      .parse = int_parse,                                  \
                                      .format = int_format,                                \
                                      .from_number = int_from_number,                      \
                                      .to_number = int_to_number,                          \
                                      .width = w,                                          \
                                      .is_signed = s};
VESK_INTEGER_CODEC(uint32, 4, false)
VESK_INTEGER_CODEC(uint16, 2, false)
VESK_INTEGER_CODEC(uint8, 1, false)
VESK_INTEGER_CODEC(int32, 4, true)
VESK_INTEGER_CODEC(int16, 2, true)
VESK_INTEGER_CODEC(int8, 1, true)
#undef VESK_INTEGER_CODEC

const setting_codec codec_ipv6 = {.name = "ipv6", .parse = ipv6_parse, .format = ipv6_format};
const setting_codec codec_ipv4 = {.name = "ipv4", .parse = ipv4_setting_parse, .format = ipv4_setting_format};
const setting_codec codec_uristring = {.name = "uristring", .parse = uristring_parse, .format = uristring_format};
// The number slots are empty, so cfg_fetch_as_number fails on a string even when it holds digits.
const setting_codec codec_string = {.name = "string", .parse = string_parse, .format = string_format};

// Compares case-sensitively in table order; name must not be null.
const setting_codec* cfg_find_codec(const char* name) {
  for (const setting_codec* codec : setting_codecs) {
    if (strcmp(codec->name, name) == 0) return codec;
  }
  return nullptr;
}

// The four wrappers are the place where null codecs and empty slots are caught. Calling a slot
// directly skips that check, and the codec itself is passed on because the integer functions need
// its width and sign.
int cfg_codec_parse(const setting_codec* codec, const char* text, void* buffer, size_t size) {
  if (!codec || !codec->parse) return not_supported();
  return codec->parse(codec, text, buffer, size);
}

int cfg_codec_format(const setting_codec* codec, const void* raw, size_t raw_len, char* buffer,
                     size_t size) {
  if (!codec || !codec->format) return not_supported();
  return codec->format(codec, raw, raw_len, buffer, size);
}

int cfg_codec_from_number(const setting_codec* codec, u64 number, void* buffer, size_t size) {
  if (!codec || !codec->from_number) return not_supported();
  return codec->from_number(codec, number, buffer, size);
}

int cfg_codec_to_number(const setting_codec* codec, const void* raw, size_t raw_len, u64* number) {
  if (!codec || !codec->to_number) return not_supported();
  return codec->to_number(codec, raw, raw_len, number);
}

int cfg_raw_to_number(bool is_signed, const void* raw, size_t len, u64* number) {
  const u8* bytes = static_cast<const u8*>(raw);
  // The length is tested before the first byte is read, so an empty value touches no memory and
  // yields 0.
  u8 fill = (is_signed && len != 0 && (bytes[0] & 0x80)) ? 0xff : 0x00;
  // Starting from all ones sign-extends a negative value as bytes are shifted in: signed 0xff 0xfe
  // ends as 0xfffffffffffffffe, which is -2.
  u64 value = fill ? ~u64{0} : 0;
  for (size_t i = 0; i < len; i++) {
    // Only bytes that will be shifted out of the 64 bits are checked. In a 9-byte value that is
    // the first one alone, since len - i is 9 there and 8 at the next.
    if (len - i > 8 && bytes[i] != fill) return error_code(errnum::erange, errfile_settings_types);
    value = value << 8 | bytes[i];
  }
  *number = value;
  // The length is returned as an int, so a longer one could not be represented.
  if (len > INT32_MAX) return error_code(errnum::erange, errfile_settings_types);
  return static_cast<int>(len);
}

}  // namespace vesk
