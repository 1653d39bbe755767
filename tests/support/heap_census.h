// One census of the system heap for every test: its free regions, the
// bytes in use, whether it is wholly free, and a scope that expects the
// heap to be back where it began when the scope ends.
//
// Leaks raise the bytes in use and double frees lower them, so comparing
// the count before and after a piece of work shows both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::test {

// One region on the heap's free list.
struct heap_region {
  const uint8_t* start;
  size_t size;
};

// The free list, in list order.
std::vector<heap_region> heap_free_regions();
// Bytes on the free list.
size_t heap_free_bytes();
// Bytes of the heap area handed out and not yet freed.
size_t heap_in_use();
// Every block has been given back: the free list is one region covering
// the whole area again.
bool heap_all_free();

// Notes the bytes in use when made; `back` tells whether they are the same
// now.
class heap_census {
 public:
  heap_census();
  size_t start() const { return start_; }
  bool back() const;
  // Resets the start to the bytes in use now.
  void restart();

 private:
  size_t start_;
};

// A census that, when its scope ends, expects the heap to hold exactly
// what it held when the scope began.
class heap_scope {
 public:
  heap_scope() = default;
  ~heap_scope();
  heap_scope(const heap_scope&) = delete;
  heap_scope& operator=(const heap_scope&) = delete;

  size_t start() const { return census_.start(); }

 private:
  heap_census census_;
};

}  // namespace vesk::test
