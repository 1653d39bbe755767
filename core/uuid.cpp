// UUID text.
#include "core/uuid.h"

#include "core/base16.h"

namespace vesk {

namespace {
constinit char uuid_buffer[37] = {};
}  // namespace

const char* uuid_text(const u8 bytes[16]) {
  // Groups of 4, 2, 2, 2 and 6 bytes, each read as a big-endian number.
  static constexpr u8 group_lengths[] = {4, 2, 2, 2, 6};
  char* at = uuid_buffer;
  const u8* from = bytes;
  for (u8 n : group_lengths) {
    if (at != uuid_buffer) *at++ = '-';
    at += base16_format(0, from, n, at, static_cast<u64>(uuid_buffer + sizeof(uuid_buffer) - at));
    from += n;
  }
  return uuid_buffer;
}

}  // namespace vesk
