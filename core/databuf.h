// Growable buffers that deliveries are written into: over heap memory,
// over firmware page memory (downloaded images), or over whatever memory
// a caller brings with operations of its own.
#pragma once

#include "core/iochunk.h"
#include "core/types.h"

namespace vesk {

struct databuf;
struct transfer_meta;

struct databuf_ops {
  // Makes the memory hold `new_length` bytes, keeping what it holds.
  int (*resize)(databuf* buffer, u64 new_length);
  void (*write)(databuf* buffer, u64 offset, const void* data, u64 length);
  void (*read)(databuf* buffer, u64 offset, void* data, u64 length);
  // Makes the memory hold `new_length` bytes where it stands, without a
  // copy; false, nothing changed, when it cannot. None: never possible.
  bool (*resize_in_place)(databuf* buffer, u64 new_length);
};

struct databuf {
  // What the operations work on. For heap and page memory: the address of
  // the caller's variable that holds the memory's pointer, which a resize
  // updates.
  void* data;
  // The highest end written so far (or announced by a seek); what the
  // holder reports as the data's length.
  u64 allocated;
  // Where the next relative delivery goes.
  u64 position;
  const databuf_ops* ops;
  // What the memory holds, at least `allocated`. Deliveries of unknown
  // total length grow it ahead of need: in place by a quarter where the
  // memory allows, else moved by at most a half (less when memory is
  // short), so that appending n bytes costs O(n) copying in all and the
  // memory held stays within a bounded factor of the data.
  u64 capacity;
};

// Over page memory from efi_umem_realloc, grown in place with
// efi_umem_resize_in_place where the pages after it are free; a failing
// resize is a "No space left on device" class error.
extern const databuf_ops databuf_pages_ops;
// Over heap memory from realloc; a failing resize is a "Not enough space"
// class error.
extern const databuf_ops databuf_heap_ops;

// A buffer over the memory whose pointer is in `*memory` (none at first),
// empty and at position 0.
inline databuf databuf_over(void** memory, const databuf_ops* ops) {
  return databuf{memory, 0, 0, ops, 0};
}

// Writes the bytes at the offset, growing the memory when they end beyond
// it. EOVERFLOW class when offset + length wraps; a failing resize is
// returned unchanged.
[[nodiscard]] int databuf_write(databuf* buffer, u64 offset, const void* data, u64 length);
// Gives back memory held ahead of need, so that it holds just what was
// written (in place where the memory allows). Nothing changes when that
// fails.
void databuf_trim(databuf* buffer);
// A deliver implementation for owners that store into a databuf: writes
// the buffer's data at the meta's position (absolute, or relative to the
// current one) and moves the position past it. The I/O buffer is freed
// in every case.
[[nodiscard]] int databuf_deliver(databuf* buffer, iochunk_handle chunk, const transfer_meta* meta);

}  // namespace vesk
