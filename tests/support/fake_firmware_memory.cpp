// The fake firmware: page and pool allocations with their ledgers and failure
// countdowns.
#include "support/fake_firmware_parts.h"

#include <cstdlib>
#include <cstring>

namespace vesk::test::fw {

using namespace detail;

namespace {

// A negative countdown is off. From 2, two calls pass and lower it to 0, the third fails and sets
// it to -1, and later calls pass again.
bool countdown_fails(int& countdown) {
  if (countdown < 0) return false;
  if (countdown == 0) {
    countdown = -1;
    return true;
  }
  countdown--;
  return false;
}

efi::status EFIAPI allocate_pages(efi::allocate_type type, efi::memory_type, uint64_t count,
                                  efi::physical_address* memory) {
  note("AllocatePages");
  firmware& f = fw();
  if (!memory || count == 0) return efi::invalid_parameter;
  if (type != efi::allocate_type::any_pages) return efi::unsupported;
  // Arguments are checked first, so an invalid request does not use up a countdown step, while an
  // oversized one does.
  if (countdown_fails(f.page_fail_countdown)) return efi::out_of_resources;
  // The limit of 1048576 pages, 4 GiB at UEFI's page size, turns absurd requests into a plain
  // failure before the size is multiplied out.
  if (count > (uint64_t(1) << 20)) return efi::out_of_resources;
  void* block = std::aligned_alloc(efi::page_size, count * efi::page_size);
  if (!block) return efi::out_of_resources;
  // A non-zero fill exposes callers that expect fresh pages to be zeroed.
  std::memset(block, 0xcc, count * efi::page_size);
  *memory = reinterpret_cast<uintptr_t>(block);
  f.pages[*memory] = count;
  f.page_allocations++;
  return efi::success;
}

efi::status EFIAPI free_pages(efi::physical_address memory, uint64_t count) {
  note("FreePages");
  firmware& f = fw();
  auto it = f.pages.find(memory);
  // A free must name the exact start and the full count. Freeing 2 pages of a 4-page block adds a
  // bad free and leaves the block allocated and in the ledger.
  if (it == f.pages.end() || it->second != count) {
    f.bad_frees++;
    return efi::not_found;
  }
  std::free(reinterpret_cast<void*>(memory));
  f.pages.erase(it);
  return efi::success;
}

}  // namespace

namespace detail {

efi::status EFIAPI allocate_pool(efi::memory_type, uint64_t size, void** buffer) {
  note("AllocatePool");
  firmware& f = fw();
  if (!buffer) return efi::invalid_parameter;
  if (countdown_fails(f.pool_fail_countdown)) return efi::out_of_resources;
  // A zero-byte request still takes one byte, so success gives a real pointer to key the ledger
  // with. The ledger records the requested size, 0.
  void* block = std::malloc(size ? size : 1);
  if (!block) return efi::out_of_resources;
  f.pool[block] = size;
  *buffer = block;
  return efi::success;
}

}  // namespace detail

namespace {

efi::status EFIAPI free_pool(void* buffer) {
  note("FreePool");
  firmware& f = fw();
  auto it = f.pool.find(buffer);
  // A pointer missing from the ledger, null included, is counted and never reaches the C library's
  // free.
  if (it == f.pool.end()) {
    f.bad_frees++;
    return efi::invalid_parameter;
  }
  std::free(buffer);
  f.pool.erase(it);
  return efi::success;
}

}  // namespace

// Puts the four allocators into the boot services table, through which the code under test reaches
// them.
void detail::wire_memory_services(firmware& f) {
  f.bs.allocate_pages = allocate_pages;
  f.bs.free_pages = free_pages;
  f.bs.allocate_pool = allocate_pool;
  f.bs.free_pool = free_pool;
}

}  // namespace vesk::test::fw
