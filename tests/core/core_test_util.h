// Helpers shared by the core tests of data transfer, timers, URIs and the
// downloader (the heap census is in support/heap_census.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/heap.h"
#include "support/heap_census.h"

namespace core_test {

inline std::string text_of(const void* data, size_t length) {
  return std::string(static_cast<const char*>(data), length);
}

}  // namespace core_test
