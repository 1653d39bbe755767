// I/O buffers: one storage area with a movable window of valid data, so
// that layers strip headers from the front of a received packet and put
// headers in front of a packet to send without copying.
//
//   head <= data <= tail <= end
//   headroom = data - head, length = tail - data, tailroom = end - tail
//
// The record sits right after its storage in the same allocation when the
// alignment slack has room for it (then `end` is the record's own
// address); otherwise it is a separate heap block.
//
// A buffer belongs to whoever it was last handed to. Code that hands one
// over moves an `iochunk_handle`, which frees the buffer if it is dropped,
// so a buffer can neither leak on an early return nor be freed twice.
#pragma once

#include "core/list.h"
#include "core/types.h"

namespace vesk {

struct iochunk {
  // For queues of buffers; not initialised by allocation.
  list_node links;
  u8* head;
  u8* data;
  u8* tail;
  u8* end;
  // Where the storage came from: 0 the heap, else one of the receive
  // origins below (iochunk_alloc_rx).
  u8 origin;
};

// The steps below trust their callers, as the protocol code sizes its
// buffers before it moves the window; the host build traps a step that
// would leave the storage, which the record right after the storage would
// otherwise hide from the sanitizers.
#ifdef VESK_BUILD_HOST
#define VESK_IOCHUNK_CHECK(ok) \
  do {                         \
    if (!(ok)) __builtin_trap(); \
  } while (0)
#else
#define VESK_IOCHUNK_CHECK(ok) \
  do {                         \
  } while (0)
#endif

inline size_t iochunk_len(const iochunk* c) { return static_cast<size_t>(c->tail - c->data); }
inline size_t iochunk_headroom(const iochunk* c) { return static_cast<size_t>(c->data - c->head); }
inline size_t iochunk_tailroom(const iochunk* c) { return static_cast<size_t>(c->end - c->tail); }

// Leaves `n` bytes of headroom in an empty buffer.
inline void iochunk_reserve(iochunk* c, size_t n) {
  VESK_IOCHUNK_CHECK(n <= iochunk_tailroom(c));
  c->data += n;
  c->tail += n;
}
// Extends the tail by `n`; returns the old tail.
inline void* iochunk_put(iochunk* c, size_t n) {
  VESK_IOCHUNK_CHECK(n <= iochunk_tailroom(c));
  u8* old_tail = c->tail;
  c->tail += n;
  return old_tail;
}
// Moves the data back by `n`; returns the new data.
inline void* iochunk_push(iochunk* c, size_t n) {
  VESK_IOCHUNK_CHECK(n <= iochunk_headroom(c));
  c->data -= n;
  return c->data;
}
// Moves the data forward by `n`; returns the new data.
inline void* iochunk_pull(iochunk* c, size_t n) {
  VESK_IOCHUNK_CHECK(n <= iochunk_len(c));
  c->data += n;
  return c->data;
}
// Moves the tail back by `n`.
inline void iochunk_unput(iochunk* c, size_t n) {
  VESK_IOCHUNK_CHECK(n <= iochunk_len(c));
  c->tail -= n;
}

// A buffer of `length` bytes (rounded up to a multiple of 8) whose data is
// `offset` bytes past a multiple of `alignment` (rounded up to a power of
// two); none when memory is short.
[[nodiscard]] iochunk* iochunk_alloc_aligned(size_t length, size_t alignment, size_t offset);
// A buffer of at least 64 bytes, aligned to its length rounded up to a
// power of two; no headroom reserved.
[[nodiscard]] iochunk* iochunk_alloc(size_t length);
// A receive buffer as iochunk_alloc gives: from the heap while receive
// buffers hold less than iochunk_rx_heap_limit of it, from page memory
// beyond (several open adapters, each with a ring of buffers, would
// otherwise take the whole heap from the protocols); none when both are
// short.
constexpr size_t iochunk_rx_heap_limit = 192 * 1024;
[[nodiscard]] iochunk* iochunk_alloc_rx(size_t length);
// Heap bytes held by receive buffers now (for tests and the benchmark).
size_t iochunk_rx_heap_held();
// Frees the buffer; nothing for none.
void iochunk_free(iochunk* chunk);

// Moves the data to the start of the storage and appends zero bytes up to
// `min_length` (short frames before transmission). An ENOBUFS class error,
// with the buffer unchanged, when the storage is smaller than that.
[[nodiscard]] int iochunk_pad(iochunk* chunk, size_t min_length);
// 0, or an ENOBUFS class error when the headroom is below `length`.
[[nodiscard]] int iochunk_check_headroom(const iochunk* chunk, size_t length);

// The sole owner of a buffer, or of nothing. Moving it hands the buffer
// over; destroying it frees what it still owns.
class iochunk_handle {
 public:
  constexpr iochunk_handle() = default;
  constexpr iochunk_handle(decltype(nullptr)) {}
  // Takes ownership of a raw buffer (or of none).
  explicit iochunk_handle(iochunk* chunk) : chunk_(chunk) {}
  iochunk_handle(iochunk_handle&& other) : chunk_(other.release()) {}
  iochunk_handle& operator=(iochunk_handle&& other) {
    reset(other.release());
    return *this;
  }
  iochunk_handle(const iochunk_handle&) = delete;
  iochunk_handle& operator=(const iochunk_handle&) = delete;
  ~iochunk_handle() { iochunk_free(chunk_); }

  iochunk* get() const { return chunk_; }
  iochunk* operator->() const { return chunk_; }
  explicit operator bool() const { return chunk_ != nullptr; }

  // Hands the buffer on: the result owns it, this handle owns nothing.
  [[nodiscard]] iochunk_handle take() { return iochunk_handle(release()); }
  // Gives up ownership without freeing; the caller now owns the buffer.
  [[nodiscard]] iochunk* release() {
    iochunk* chunk = chunk_;
    chunk_ = nullptr;
    return chunk;
  }
  // Frees what it owns and owns `chunk` instead.
  void reset(iochunk* chunk = nullptr) {
    iochunk* old = chunk_;
    chunk_ = chunk;
    iochunk_free(old);
  }

 private:
  iochunk* chunk_ = nullptr;
};

// Allocations that hand back an owner.
[[nodiscard]] inline iochunk_handle iochunk_new(size_t length) {
  return iochunk_handle(iochunk_alloc(length));
}
[[nodiscard]] inline iochunk_handle iochunk_new_aligned(size_t length, size_t alignment,
                                                        size_t offset) {
  return iochunk_handle(iochunk_alloc_aligned(length, alignment, offset));
}

}  // namespace vesk
