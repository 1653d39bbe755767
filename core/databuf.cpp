// Growable delivery buffers.
#include "core/databuf.h"

#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/xfer.h"
#include "platform.h"

namespace vesk {

namespace {

void*& memory_of(databuf* buffer) { return *static_cast<void**>(buffer->data); }

int pages_resize(databuf* buffer, u64 new_length) {
  void* fresh = efi_umem_realloc(memory_of(buffer), new_length);
  if (!fresh) return error_code(errnum::enospc, errfile_databuf);
  memory_of(buffer) = fresh;
  return 0;
}

int heap_resize(databuf* buffer, u64 new_length) {
  void* fresh = realloc(memory_of(buffer), new_length);
  if (!fresh) return error_code(errnum::enomem, errfile_databuf);
  memory_of(buffer) = fresh;
  return 0;
}

void memory_write(databuf* buffer, u64 offset, const void* data, u64 length) {
  if (length) memcpy(static_cast<u8*>(memory_of(buffer)) + offset, data, length);
}

void memory_read(databuf* buffer, u64 offset, void* data, u64 length) {
  if (length) memcpy(data, static_cast<const u8*>(memory_of(buffer)) + offset, length);
}

// Room for `needed` bytes. A jump to a new end (a size announced by a
// seek, or the first write) gets exactly that; growth by appending gets
// at least double, so that n bytes delivered in small pieces take
// O(log n) reallocations and O(n) copying instead of one of each per
// piece.
u64 grown_capacity(u64 capacity, u64 needed) {
  u64 doubled = capacity > ~u64{0} / 2 ? ~u64{0} : capacity * 2;
  return needed > doubled ? needed : doubled;
}

}  // namespace

constinit const databuf_ops databuf_pages_ops = {pages_resize, memory_write, memory_read};
constinit const databuf_ops databuf_heap_ops = {heap_resize, memory_write, memory_read};

int databuf_write(databuf* buffer, u64 offset, const void* data, u64 length) {
  u64 end = offset + length;
  if (end < offset) return error_code(errnum::eoverflow, errfile_databuf);
  if (end > buffer->allocated) {
    u64 capacity = buffer->capacity > buffer->allocated ? buffer->capacity : buffer->allocated;
    if (end > capacity) {
      u64 wanted = grown_capacity(capacity, end);
      int rc = buffer->ops->resize(buffer, wanted);
      // Memory may be too short for the margin but not for the data.
      if (rc != 0 && wanted > end) {
        wanted = end;
        rc = buffer->ops->resize(buffer, wanted);
      }
      if (rc != 0) return rc;
      buffer->capacity = wanted;
    }
    buffer->allocated = end;
  }
  buffer->ops->write(buffer, offset, data, length);
  return 0;
}

void databuf_trim(databuf* buffer) {
  if (buffer->capacity <= buffer->allocated) return;
  if (buffer->ops->resize(buffer, buffer->allocated) == 0) buffer->capacity = buffer->allocated;
}

int databuf_deliver(databuf* buffer, iochunk_handle chunk, const transfer_meta* meta) {
  u64 position = (meta->flags & transfer_flag_absolute ? 0 : buffer->position) +
                 static_cast<u64>(meta->offset);
  size_t length = iochunk_len(chunk.get());
  int rc = databuf_write(buffer, position, chunk->data, length);
  if (rc == 0) buffer->position = position + length;
  return rc;
}

}  // namespace vesk
