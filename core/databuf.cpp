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

bool pages_resize_in_place(databuf* buffer, u64 new_length) {
  return efi_umem_resize_in_place(memory_of(buffer), new_length);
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

// Growth steps ahead of need: in place a quarter more, moved half more,
// and never less than this many bytes when the data is appended to.
constexpr u64 least_step = 64 * 1024;

u64 with_margin(u64 capacity, u64 needed, u32 shift) {
  u64 step = capacity >> shift;
  if (step < least_step) step = least_step;
  u64 wanted = capacity + step < capacity ? ~u64{0} : capacity + step;
  return needed > wanted ? needed : wanted;
}

bool in_place(databuf* buffer, u64 length) {
  return buffer->ops->resize_in_place && buffer->ops->resize_in_place(buffer, length);
}

// Makes room for `needed` bytes and returns 0 with the new capacity set,
// or the resize's error. A jump to a new end (a size announced by a seek,
// or the first write) gets exactly that. Appending grows in place where
// the memory allows; otherwise the memory moves, by a bounded factor, a
// smaller one when memory is short, and only as a last resort to just
// the size needed.
int grow(databuf* buffer, u64 capacity, u64 needed) {
  bool jump = capacity == 0 || needed / 2 > capacity;
  if (!jump) {
    u64 wanted = with_margin(capacity, needed, 2);
    if (in_place(buffer, wanted)) {
      buffer->capacity = wanted;
      return 0;
    }
    if (in_place(buffer, needed)) {
      buffer->capacity = needed;
      return 0;
    }
  }
  const u32 shifts[] = {1, 3};
  int rc = 0;
  for (u32 shift : shifts) {
    if (jump) break;
    u64 wanted = with_margin(capacity, needed, shift);
    rc = buffer->ops->resize(buffer, wanted);
    if (rc == 0) {
      buffer->capacity = wanted;
      return 0;
    }
  }
  rc = buffer->ops->resize(buffer, needed);
  if (rc == 0) buffer->capacity = needed;
  return rc;
}

}  // namespace

constinit const databuf_ops databuf_pages_ops = {pages_resize, memory_write, memory_read,
                                                  pages_resize_in_place};
constinit const databuf_ops databuf_heap_ops = {heap_resize, memory_write, memory_read, nullptr};

int databuf_write(databuf* buffer, u64 offset, const void* data, u64 length) {
  u64 end = offset + length;
  if (end < offset) return error_code(errnum::eoverflow, errfile_databuf);
  if (end > buffer->allocated) {
    u64 capacity = buffer->capacity > buffer->allocated ? buffer->capacity : buffer->allocated;
    if (end > capacity) {
      int rc = grow(buffer, capacity, end);
      if (rc != 0) return rc;
    }
    buffer->allocated = end;
  }
  buffer->ops->write(buffer, offset, data, length);
  return 0;
}

void databuf_trim(databuf* buffer) {
  if (buffer->capacity <= buffer->allocated) return;
  // Emptied memory is handed back by the resize itself.
  if ((buffer->allocated && in_place(buffer, buffer->allocated)) ||
      buffer->ops->resize(buffer, buffer->allocated) == 0)
    buffer->capacity = buffer->allocated;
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
