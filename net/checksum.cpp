// The Internet checksum, summed 64 bits at a time in two sums: it runs over every
// segment sent and received.
#include "net/checksum.h"

#include "core.h"

namespace vesk {

namespace {

inline u64 load64(const u8* p) { return load_le64(p); }
inline u64 load16(const u8* p) { return load_le16(p); }

// Ones-complement addition: the carry out of the top wraps to bit 0.
inline u64 add_carry(u64 sum, u64 value) {
  sum += value;
  return sum + (sum < value);
}

}  // namespace

u16 ip_checksum_continue(u16 partial, const void* data, size_t length) {
  const u8* p = static_cast<const u8*>(data);
  // A zero partial starts afresh from +0 rather than from its complement
  // (-0): both are the same sum except over a span of zeros alone, whose
  // checksum must come out as 0xffff for receivers to accept it.
  u64 sum = partial ? static_cast<u16>(~partial) : 0;

  // A few 16-bit words first, to reach an 8-byte boundary (an odd start
  // never gets there, and the unaligned loads below serve it as well).
  if (length > 7 && !(reinterpret_cast<uptr>(p) & 1)) {
    while ((reinterpret_cast<uptr>(p) & 7) && length >= 2) {
      sum = add_carry(sum, load16(p));
      p += 2;
      length -= 2;
    }
  }
  // Two sums over alternate words, so that neither waits for the other's
  // carry; they are joined before the tail.
  u64 other = 0;
  while (length >= 128) {
    for (size_t i = 0; i < 128; i += 16) {
      sum = add_carry(sum, load64(p + i));
      other = add_carry(other, load64(p + i + 8));
    }
    p += 128;
    length -= 128;
  }
  while (length >= 16) {
    sum = add_carry(sum, load64(p));
    other = add_carry(other, load64(p + 8));
    p += 16;
    length -= 16;
  }
  sum = add_carry(sum, other);
  while (length >= 8) {
    sum = add_carry(sum, load64(p));
    p += 8;
    length -= 8;
  }
  while (length >= 2) {
    sum = add_carry(sum, load16(p));
    p += 2;
    length -= 2;
  }
  if (length) sum = add_carry(sum, p[0]);

  // Fold to 16 bits; each step may carry once more.
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(~sum);
}

}  // namespace vesk
