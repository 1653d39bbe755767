// The one piece of host memory a modelled controller is given: the
// driver's DMA area. An address the driver hands it must lie inside, with
// the bytes the controller will touch there.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace vesk::test {

// The bytes at `address` when [address, address + length) lies in the
// area of `size` bytes at `start`; otherwise the test fails and there is
// nothing there.
inline uint8_t* dma_area_at(uint64_t start, size_t size, uint64_t address, size_t length,
                            const char* who = "controller") {
  if (address >= start && address + length <= start + size) return reinterpret_cast<uint8_t*>(address);
  ADD_FAILURE() << "the " << who << " was given address 0x" << std::hex << address;
  return nullptr;
}

}  // namespace vesk::test
