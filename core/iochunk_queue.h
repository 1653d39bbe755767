// Queues of I/O buffers, linked through each buffer's own `links`.
//
// A queue owns the buffers on it: a buffer goes on by moving its handle
// in and comes off as a handle again, so whatever takes it off owns it.
// The queue frees nothing by itself; its owner empties it (`clear`,
// `flush`) before it lets the queue go.
//
// A constructed queue is empty. A queue inside a record that
// malloc_zeroed hands out (never constructed) is set empty with `init`
// before use: zero bytes are not an empty queue.
#pragma once

#include "core/iochunk.h"
#include "core/list.h"

namespace vesk {

class iochunk_queue {
 public:
  constexpr iochunk_queue() : head_{&head_, &head_} {}
  iochunk_queue(const iochunk_queue&) = delete;
  iochunk_queue& operator=(const iochunk_queue&) = delete;

  void init() { list_init(&head_); }
  bool empty() const { return list_empty(&head_); }

  // Puts the buffer at the back; nothing for none.
  void push(iochunk_handle chunk) {
    if (iochunk* c = chunk.release()) list_insert_back(&c->links, &head_);
  }
  // Takes the front buffer off; none when the queue is empty.
  [[nodiscard]] iochunk_handle pop() {
    if (empty()) return iochunk_handle();
    return remove(front());
  }
  // The front buffer, still on the queue; none when empty.
  iochunk* front() const { return empty() ? nullptr : list_entry(head_.next, iochunk, links); }
  // Takes a buffer that is on this queue off it, wherever it stands.
  [[nodiscard]] iochunk_handle remove(iochunk* chunk) {
    list_unlink(&chunk->links);
    return iochunk_handle(chunk);
  }
  // Hands every buffer, front first, to `consume(iochunk_handle)`. A
  // buffer that the consumer puts back on this queue comes round again.
  template <class F>
  void flush(F&& consume) {
    while (iochunk_handle chunk = pop()) consume(chunk.take());
  }
  // Frees every buffer.
  void clear() {
    while (iochunk_handle chunk = pop()) {
    }
  }

 private:
  list_node head_;
};

}  // namespace vesk
