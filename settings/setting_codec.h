// Setting value types: how the raw bytes of a setting read as text and as
// numbers, and the operations that fetch and store settings that way.
#pragma once

#include "core.h"
#include "settings/tree.h"

namespace vesk {

struct setting_codec {
  const char* name;
  // Converts a terminated text into raw bytes, writing at most `size`, and
  // returns the full raw length or an error.
  int (*parse)(const setting_codec* codec, const char* text, void* buffer, size_t size);
  // Converts raw bytes into text, writing at most `size`, and returns the
  // full text length (terminator not counted) or an error. Callers that
  // want the whole text ask with size 0, then with length + 1 bytes.
  int (*format)(const setting_codec* codec, const void* raw, size_t raw_len, char* buffer,
                size_t size);
  // Converts a number into raw bytes (at most `size` written); returns the
  // raw length.
  int (*from_number)(const setting_codec* codec, u64 number, void* buffer, size_t size);
  // Converts raw bytes into a 64-bit number; 0 or an error.
  int (*to_number)(const setting_codec* codec, const void* raw, size_t raw_len, u64* number);
  // Of the integer types: width in bytes (1, 2 or 4) and signedness.
  u8 width;
  bool is_signed;
};

// The value types (settings/setting_types.cpp; "dnssl" lives with the DNS
// name decoder), and the table searched by name (tables/setting_types.cpp).
extern const setting_codec codec_busdevfn;
extern const setting_codec codec_uuid;
extern const setting_codec codec_base64;
extern const setting_codec codec_hexraw;
extern const setting_codec codec_hexhyp;
extern const setting_codec codec_hex;
extern const setting_codec codec_uint32;
extern const setting_codec codec_uint16;
extern const setting_codec codec_uint8;
extern const setting_codec codec_int32;
extern const setting_codec codec_int16;
extern const setting_codec codec_int8;
extern const setting_codec codec_ipv6;
extern const setting_codec codec_ipv4;
extern const setting_codec codec_uristring;
extern const setting_codec codec_string;

extern constinit table<const setting_codec*> setting_codecs;

// The codec of that exact name, or none.
[[nodiscard]] const setting_codec* cfg_find_codec(const char* name);

// Each gives "Operation not supported" when the slot (or the codec) is empty.
[[nodiscard]] int cfg_codec_parse(const setting_codec* codec, const char* text, void* buffer, size_t size);
[[nodiscard]] int cfg_codec_format(const setting_codec* codec, const void* raw, size_t raw_len, char* buffer,
                     size_t size);
[[nodiscard]] int cfg_codec_from_number(const setting_codec* codec, u64 number, void* buffer, size_t size);
[[nodiscard]] int cfg_codec_to_number(const setting_codec* codec, const void* raw, size_t raw_len, u64* number);

// Reads a big-endian value as a number: sign-extended when `is_signed` and
// the first byte has its top bit set. A value longer than 8 bytes is
// accepted only when every extra leading byte is a sign byte; otherwise
// "Result too large". Returns the length.
[[nodiscard]] int cfg_raw_to_number(bool is_signed, const void* raw, size_t len, u64* number);

// ---- Settings as text and as numbers ----

// Formats the value with the codec of the resolved descriptor.
[[nodiscard]] int cfg_fetch_text(settings_block* block, const setting_descriptor* desc, settings_block** origin,
                   setting_descriptor* resolved, char* buffer, size_t size);
// A terminated heap copy of the text; returns the text length.
[[nodiscard]] int cfg_fetch_text_copy(settings_block* block, const setting_descriptor* desc,
                        settings_block** origin, setting_descriptor* resolved, char** text);
// No text or the empty text deletes. The descriptor must carry a codec.
[[nodiscard]] int cfg_store_text(settings_block* block, const setting_descriptor* desc, const char* text);
[[nodiscard]] int cfg_fetch_as_number(settings_block* block, const setting_descriptor* desc,
                        settings_block** origin, setting_descriptor* resolved, u64* number);
[[nodiscard]] int cfg_store_number(settings_block* block, const setting_descriptor* desc, u64 number);

// ---- Setting names: [path/]name-or-tag[:type] ----

// The first predefined descriptor of that exact name, or none.
[[nodiscard]] const setting_descriptor* cfg_find_descriptor(const char* name);
// Whether the setting's value is a secret: the descriptor says so, or it
// names a predefined secret setting (by tag or name, whatever its type).
[[nodiscard]] bool cfg_is_secret(const setting_descriptor* desc);
// What is shown in place of a secret value.
inline constexpr char cfg_secret_mask[] = "***";
// Parses a name in place. On success the text stays cut (the descriptor's
// name points into it); on failure it is restored. "No such device" for a
// path that names no block, "Operation not supported" for an unknown type.
[[nodiscard]] int cfg_parse_name(char* text, cfg_child_lookup lookup, settings_block** block,
                   setting_descriptor* desc);
// "path/name:type" of the resolved block (no "path/" for the root).
[[nodiscard]] int cfg_format_name(settings_block* block, const setting_descriptor* desc, char* buffer,
                    size_t size);

}  // namespace vesk
