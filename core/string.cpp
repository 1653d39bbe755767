#include "core/string.h"


// The memory routines are what the compiler itself calls for block copies
// and clears. Without `no_builtin` it could recognise their loops as a copy
// or a clear and turn them back into calls to themselves.
#define VESK_NO_BUILTIN __attribute__((no_builtin))

namespace vesk {
namespace {

// Word access at any address: x86 loads and stores unaligned words, and the
// types tell the compiler that the words may alias any other object.
struct __attribute__((packed, may_alias)) loose_u64 {
  u64 value;
};

inline u64 load_word(const u8* p) { return reinterpret_cast<const loose_u64*>(p)->value; }
inline void store_word(u8* p, u64 v) { reinterpret_cast<loose_u64*>(p)->value = v; }

// Forward copy, 32 bytes per step, then 8, then single bytes. Each step
// reads all its words before it writes any, so a destination below an
// overlapping source comes out right as well (memmove relies on it).
VESK_NO_BUILTIN void copy_forward(u8* dest, const u8* src, size_t len) {
  for (; len >= 32; len -= 32, dest += 32, src += 32) {
    u64 a = load_word(src), b = load_word(src + 8), c = load_word(src + 16), d = load_word(src + 24);
    store_word(dest, a);
    store_word(dest + 8, b);
    store_word(dest + 16, c);
    store_word(dest + 24, d);
  }
  for (; len >= 8; len -= 8, dest += 8, src += 8) store_word(dest, load_word(src));
  for (; len != 0; len--) *dest++ = *src++;
}

VESK_NO_BUILTIN void memcpy_backward(u8* dest, const u8* src, size_t len) {
  while (len != 0) {
    len--;
    dest[len] = src[len];
  }
}

}  // namespace

VESK_NO_BUILTIN void* memcpy(void* dest, const void* src, size_t len) {
  copy_forward(static_cast<u8*>(dest), static_cast<const u8*>(src), len);
  return dest;
}

VESK_NO_BUILTIN void* memmove(void* dest, const void* src, size_t len) {
  auto* d = static_cast<u8*>(dest);
  auto* s = static_cast<const u8*>(src);
  if (reinterpret_cast<uptr>(d) > reinterpret_cast<uptr>(s)) {
    memcpy_backward(d, s, len);
  } else {
    copy_forward(d, s, len);
  }
  return dest;
}

VESK_NO_BUILTIN void* memset(void* dest, int value, size_t len) {
  auto* d = static_cast<u8*>(dest);
  u8 byte = static_cast<u8>(value);
  u64 word = 0x0101010101010101ull * byte;
  for (; len >= 32; len -= 32, d += 32) {
    store_word(d, word);
    store_word(d + 8, word);
    store_word(d + 16, word);
    store_word(d + 24, word);
  }
  for (; len >= 8; len -= 8, d += 8) store_word(d, word);
  for (; len != 0; len--) *d++ = byte;
  return dest;
}

VESK_NO_BUILTIN int memcmp(const void* a, const void* b, size_t len) {
  auto* x = static_cast<const u8*>(a);
  auto* y = static_cast<const u8*>(b);
  // Equal words are skipped whole; the first unequal one is settled byte
  // by byte below.
  size_t i = 0;
  while (len - i >= 8 && load_word(x + i) == load_word(y + i)) i += 8;
  for (; i < len; i++) {
    if (x[i] != y[i]) return int{x[i]} - int{y[i]};
  }
  return 0;
}

VESK_NO_BUILTIN void* memchr(const void* block, int value, size_t len) {
  auto* p = static_cast<const u8*>(block);
  u8 byte = static_cast<u8>(value);
  for (size_t i = 0; i < len; i++) {
    if (p[i] == byte) return const_cast<u8*>(p + i);
  }
  return nullptr;
}

void mem_exchange(void* a, void* b, size_t len) {
  auto* x = static_cast<u8*>(a);
  auto* y = static_cast<u8*>(b);
  for (size_t i = 0; i < len; i++) {
    u8 t = x[i];
    x[i] = y[i];
    y[i] = t;
  }
}

VESK_NO_BUILTIN size_t strlen(const char* text) {
  size_t n = 0;
  while (text[n]) n++;
  return n;
}

VESK_NO_BUILTIN size_t strnlen(const char* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n]) n++;
  return n;
}

int strcmp(const char* a, const char* b) { return strncmp(a, b, ~size_t{0}); }

int strncmp(const char* a, const char* b, size_t max) {
  for (size_t i = 0; i < max; i++) {
    u8 x = static_cast<u8>(a[i]), y = static_cast<u8>(b[i]);
    if (x != y) return int{x} - int{y};
    if (x == 0) break;
  }
  return 0;
}

namespace {
int fold_upper(u8 c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
}  // namespace

int strcasecmp(const char* a, const char* b) {
  for (;; a++, b++) {
    int x = fold_upper(static_cast<u8>(*a)), y = fold_upper(static_cast<u8>(*b));
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
}

char* strchr(const char* text, int c) {
  char wanted = static_cast<char>(c);
  for (;; text++) {
    if (*text == wanted) return const_cast<char*>(text);
    if (*text == 0) return nullptr;
  }
}

char* strrchr(const char* text, int c) {
  char wanted = static_cast<char>(c);
  const char* found = nullptr;
  for (; *text; text++) {
    if (*text == wanted) found = text;
  }
  return const_cast<char*>(found);
}

char* strstr(const char* haystack, const char* needle) {
  for (; *haystack; haystack++) {
    size_t i = 0;
    while (needle[i] && haystack[i] == needle[i]) i++;
    if (needle[i] == 0) return const_cast<char*>(haystack);
  }
  return nullptr;
}

char* strcpy(char* dest, const char* src) {
  char* d = dest;
  while ((*d++ = *src++) != 0) {
  }
  return dest;
}

char* strncpy(char* dest, const char* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; i++) dest[i] = src[i];
  for (; i < n; i++) dest[i] = 0;
  return dest;
}

bool isspace(int c) { return (c >= 9 && c <= 13) || c == ' '; }

const char* strtoul_parse_prefix(const char* text, bool* negative, int* base) {
  while (isspace(*text)) text++;
  *negative = false;
  if (*text == '-') {
    *negative = true;
    text++;
  } else if (*text == '+') {
    text++;
  }
  if (*base == 0) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      *base = 16;
      text += 2;
    } else if (text[0] == '0') {
      *base = 8;
      text++;
    } else {
      *base = 10;
    }
  }
  return text;
}

u32 char_digit_value(int c) {
  // Callers pass plain chars, which are signed here: bytes of 0x80 and up
  // arrive negative and fall through to "no digit".
  if (c >= '0' && c <= '9') return static_cast<u32>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<u32>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<u32>(c - 'A' + 10);
  return 36;
}

u64 strtoul(const char* text, char** end, int base) {
  bool negative;
  const char* p = strtoul_parse_prefix(text, &negative, &base);
  u64 value = 0;
  // The digit value is at most 36, so a comparison in int keeps a negative
  // base from accepting anything.
  for (int digit; (digit = static_cast<int>(char_digit_value(*p))) < base; p++) {
    value = value * static_cast<u64>(base) + static_cast<u64>(digit);
  }
  if (negative) value = 0 - value;
  if (end) *end = const_cast<char*>(p);
  return value;
}

size_t wcslen(const char16_t* text) {
  size_t n = 0;
  while (text[n]) n++;
  return n;
}

const char* basename(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

char* dirname(char* path) {
  char* slash = strrchr(path, '/');
  if (slash == path) return const_cast<char*>("/");
  if (!slash) return const_cast<char*>(".");
  *slash = 0;
  return path;
}

}  // namespace vesk
