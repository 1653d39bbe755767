// The value types whose text is an encoding: hex pairs, Base64, UUID.
#include "core.h"
#include "settings/setting_codec.h"

namespace vesk {

namespace {

// The separator of each hex type; the codec record tells them apart.
char hex_separator(const setting_codec* codec) {
  // The comparison is by address, not by name, so a copy of one of these records would fall
  // through to 0, as codec_hexraw does.
  if (codec == &codec_hexhyp) return '-';
  if (codec == &codec_hex) return ':';
  return 0;
}

int hex_parse(const setting_codec* codec, const char* text, void* buffer, size_t size) {
  return base16_parse(hex_separator(codec), text, buffer, size);
}

int hex_format(const setting_codec* codec, const void* raw, size_t raw_len, char* buffer, size_t size) {
  // With the bytes 0x12 0x34, codec_hex gives "12:34" and codec_hexhyp "12-34".
  return static_cast<int>(base16_format(hex_separator(codec), raw, raw_len, buffer, size));
}

int base64_type_parse(const setting_codec*, const char* text, void* buffer, size_t size) {
  return base64_parse(text, buffer, size);
}

int base64_type_format(const setting_codec*, const void* raw, size_t raw_len, char* buffer, size_t size) {
  return static_cast<int>(base64_format(raw, raw_len, buffer, size));
}

int uuid_format(const setting_codec*, const void* raw, size_t raw_len, char* buffer, size_t size) {
  // uuid_text gets only a pointer, so the length has to be checked before the call.
  if (raw_len != 16) return error_code(errnum::erange, errfile_settings_types);
  // snprintf returns the length of the whole text, even when the buffer was too small and the text
  // was cut.
  return static_cast<int>(snprintf(buffer, size, "%s", uuid_text(static_cast<const u8*>(raw))));
}

}  // namespace

// No parser is named, so .parse keeps its default, unlike in the records below.
const setting_codec codec_uuid = {.name = "uuid", .format = uuid_format};
const setting_codec codec_base64 = {.name = "base64", .parse = base64_type_parse, .format = base64_type_format};
// The three hex records share both functions; only the record passed in selects the separator.
const setting_codec codec_hexraw = {.name = "hexraw", .parse = hex_parse, .format = hex_format};
const setting_codec codec_hexhyp = {.name = "hexhyp", .parse = hex_parse, .format = hex_format};
const setting_codec codec_hex = {.name = "hex", .parse = hex_parse, .format = hex_format};

}  // namespace vesk
