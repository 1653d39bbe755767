// Link-time tables.
//
// Every extensible set of the system (init and start-up functions,
// permanent processes, heap reclaimers, error texts, consoles, and later
// commands, settings, drivers...) is a constant array of fixed records in
// the order that matters. Each set has one registry file under tables/
// that defines the array and a `table` that points at it. Code walks the
// `table`; a test may point it at an array of its own with
// `table_override` and gets the default back when the override ends.
#pragma once

#include "core/types.h"

namespace vesk {

template <typename T>
struct table {
  const T* items = nullptr;
  size_t count = 0;

  constexpr table() = default;
  constexpr table(const T* first, size_t n) : items(first), count(n) {}
  template <size_t N>
  constexpr table(const T (&array)[N]) : items(array), count(N) {}

  constexpr const T* begin() const { return items; }
  constexpr const T* end() const { return items + count; }
  constexpr size_t size() const { return count; }
  constexpr const T& operator[](size_t i) const { return items[i]; }
};

// Points a table at other records for the lifetime of this object.
template <typename T>
class table_override {
 public:
  template <size_t N>
  table_override(table<T>& which, const T (&array)[N]) : table_override(which, table<T>(array)) {}
  table_override(table<T>& which, table<T> replacement) : which_(which), saved_(which) {
    which_ = replacement;
  }
  ~table_override() { which_ = saved_; }
  table_override(const table_override&) = delete;
  table_override& operator=(const table_override&) = delete;

 private:
  table<T>& which_;
  table<T> saved_;
};

}  // namespace vesk
