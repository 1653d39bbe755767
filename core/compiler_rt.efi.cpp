// The block operations that the compiler emits calls to for copies and
// clears of objects. Nothing else of the image has C linkage.
#include "core/string.h"

extern "C" {

__attribute__((no_builtin)) void* memcpy(void* dest, const void* src, size_t len) {
  return vesk::memcpy(dest, src, len);
}

__attribute__((no_builtin)) void* memmove(void* dest, const void* src, size_t len) {
  return vesk::memmove(dest, src, len);
}

__attribute__((no_builtin)) void* memset(void* dest, int value, size_t len) {
  return vesk::memset(dest, value, len);
}

__attribute__((no_builtin)) int memcmp(const void* a, const void* b, size_t len) {
  return vesk::memcmp(a, b, len);
}

}  // extern "C"
