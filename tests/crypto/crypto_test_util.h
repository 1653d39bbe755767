// Hex text and message helpers shared by the crypto tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crypto_test {

using bytes = std::vector<uint8_t>;

// Two digits make one byte, high nibble first: "a5" gives 10 << 4 | 5 = 0xa5. The text must hold
// hex digits only, in either case, since nothing here reports other characters. A last digit
// without a partner is dropped, and empty text gives an empty vector.
inline bytes unhex(std::string_view text) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
  };
  bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  return out;
}

inline std::string hex(const void* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
inline std::string hex(const bytes& b) { return hex(b.data(), b.size()); }

inline bytes text_bytes(std::string_view text) { return bytes(text.begin(), text.end()); }
inline bytes repeated(uint8_t value, size_t count) { return bytes(count, value); }
// The cast wraps the value after 255, so counting(254, 4) gives 254, 255, 0, 1.
inline bytes counting(uint8_t first, size_t count) {
  bytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// The messages of the generated digest cases: splitmix64 output in
// little-endian order, the same stream as gen_vectors.py writes.
inline bytes splitmix_bytes(uint64_t seed, size_t length) {
  bytes out;
  uint64_t state = seed;
  while (out.size() < length) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Each word gives its low byte first, and the last word may be used in part: a length of 10
    // takes eight bytes of the first word and two of the second.
    for (int k = 0; k < 8 && out.size() < length; ++k)
      out.push_back(static_cast<uint8_t>(z >> (8 * k)));
  }
  return out;
}

}  // namespace crypto_test
