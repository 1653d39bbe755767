// Settings as text and as numbers, through the value types.
#include "core.h"
#include "settings/setting_codec.h"

namespace vesk {

// The codec comes from the resolved descriptor, not from desc, so a request without a type can
// still be formatted.
int cfg_fetch_text(settings_block* block, const setting_descriptor* desc, settings_block** origin,
                   setting_descriptor* resolved, char* buffer, size_t size) {
  setting_descriptor found;
  void* raw;
  int len = cfg_fetch_copy(block, desc, origin, &found, &raw);
  if (resolved) *resolved = found;
  if (len < 0) {
    // Leaves an empty text behind, so a caller that ignores the error does not read an unset
    // buffer.
    if (size) buffer[0] = '\0';
    return len;
  }
  // A value fetched without a type is shown in the type the holding block
  // gave it.
  int rc = cfg_codec_format(found.codec, raw, static_cast<size_t>(len), buffer, size);
  free(raw);
  return rc;
}

// Fetches twice: once with size 0 for the length, then into a buffer one byte larger for the
// terminator. On success the caller owns the text and must free it; on failure *text stays null.
int cfg_fetch_text_copy(settings_block* block, const setting_descriptor* desc,
                        settings_block** origin, setting_descriptor* resolved, char** text) {
  settings_block* from;
  setting_descriptor found;
  *text = nullptr;

  int len = cfg_fetch_text(block, desc, &from, &found, nullptr, 0);
  if (origin) *origin = from;
  if (resolved) *resolved = found;
  if (len < 0) return len;

  char* copy = static_cast<char*>(malloc_zeroed(static_cast<size_t>(len) + 1));
  if (!copy) return error_code(errnum::enomem, errfile_settings_types);
  // Asks the block and descriptor found by the first pass, so the search does not start over from
  // the original block.
  int again = cfg_fetch_text(from, &found, nullptr, nullptr, copy, static_cast<size_t>(len) + 1);
  if (again < 0) {
    free(copy);
    return again;
  }
  *text = copy;
  // The value may differ between the two passes. If it grew, the formatter reports more than the
  // buffer holds, so the smaller length is returned.
  return again < len ? again : len;
}

int cfg_store_text(settings_block* block, const setting_descriptor* desc, const char* text) {
  if (!text || text[0] == '\0') return cfg_store(block, desc, nullptr, 0);

  // Sizing pass: nothing is written, and bad text is rejected before any allocation or change to
  // the setting.
  int len = cfg_codec_parse(desc->codec, text, nullptr, 0);
  if (len < 0) return len;
  void* raw = malloc(static_cast<size_t>(len));
  if (!raw) return error_code(errnum::enomem, errfile_settings_types);
  int rc = cfg_codec_parse(desc->codec, text, raw, static_cast<size_t>(len));
  // The parse result only gates the store; from here rc is the store's own result.
  if (rc >= 0) rc = cfg_store(block, desc, raw, static_cast<size_t>(len));
  free(raw);
  return rc;
}

int cfg_fetch_as_number(settings_block* block, const setting_descriptor* desc,
                        settings_block** origin, setting_descriptor* resolved, u64* number) {
  setting_descriptor found;
  void* raw;
  *number = 0;
  int len = cfg_fetch_copy(block, desc, origin, &found, &raw);
  if (resolved) *resolved = found;
  if (len < 0) return len;
  // Returns 0 or an error, never the raw length.
  int rc = cfg_codec_to_number(found.codec, raw, static_cast<size_t>(len), number);
  free(raw);
  return rc;
}

// The codec fixes the stored length: 0x1234 as uint16 is stored as two bytes, 0x12 0x34. A type
// without from_number fails here before anything is stored.
int cfg_store_number(settings_block* block, const setting_descriptor* desc, u64 number) {
  int len = cfg_codec_from_number(desc->codec, number, nullptr, 0);
  if (len < 0) return len;
  void* raw = malloc(static_cast<size_t>(len));
  if (!raw) return error_code(errnum::enomem, errfile_settings_types);
  int rc = cfg_codec_from_number(desc->codec, number, raw, static_cast<size_t>(len));
  if (rc >= 0) rc = cfg_store(block, desc, raw, static_cast<size_t>(len));
  free(raw);
  return rc;
}

}  // namespace vesk
