// Fragment reassembly.
#include "net/fragment.h"

#include "core.h"

namespace vesk {

namespace {

void partial_free(partial_datagram* partial) {
  backoff_stop(&partial->timer);
  list_unlink(&partial->links);
  partial->chunk.reset();
  free(partial);
}

void partial_expired(backoff_timer* timer, u32) {
  partial_free(owner_at<partial_datagram>(timer, offsetof(partial_datagram, timer)));
}

void restart_timer(partial_datagram* partial) { backoff_start(&partial->timer, efi_tick_rate() / 2); }

size_t collected(const partial_datagram* partial) {
  return iochunk_len(partial->chunk.get()) - partial->header_length;
}

}  // namespace

iochunk_handle fragment_reassemble(reassembly_table* table, iochunk_handle fragment,
                                   size_t* header_length) {
  size_t hlen = *header_length;
  partial_datagram* partial = nullptr;
  list_for_each(node, &table->partials) {
    partial_datagram* candidate = list_entry(node, partial_datagram, links);
    if (table->matches(candidate, fragment.get(), hlen)) {
      partial = candidate;
      break;
    }
  }
  size_t offset = table->offset(fragment.get(), hlen);
  bool more = table->more_fragments(fragment.get(), hlen);

  if (!partial) {
    // Only a first fragment starts a datagram.
    if (offset != 0) return iochunk_handle();
    partial = static_cast<partial_datagram*>(malloc_zeroed(sizeof(partial_datagram)));
    if (!partial) return iochunk_handle();
    partial->chunk = fragment.take();
    partial->header_length = hlen;
    partial->table = table;
    backoff_init(&partial->timer, partial_expired, nullptr);
    list_insert_front(&partial->links, &table->partials);
    restart_timer(partial);
    return iochunk_handle();
  }

  if (offset != collected(partial)) return iochunk_handle();

  iochunk_pull(fragment.get(), hlen);
  size_t headroom = iochunk_headroom(partial->chunk.get());
  size_t have = iochunk_len(partial->chunk.get());
  size_t adding = iochunk_len(fragment.get());
  iochunk_handle joined = iochunk_new(headroom + have + adding);
  if (!joined) return iochunk_handle();
  iochunk_reserve(joined.get(), headroom);
  memcpy(iochunk_put(joined.get(), have), partial->chunk->data, have);
  memcpy(iochunk_put(joined.get(), adding), fragment->data, adding);
  fragment.reset();
  // The move frees the shorter buffer.
  partial->chunk = joined.take();
  backoff_stop(&partial->timer);

  if (more) {
    restart_timer(partial);
    return iochunk_handle();
  }
  iochunk_handle whole = partial->chunk.take();
  *header_length = partial->header_length;
  partial_free(partial);
  return whole;
}

}  // namespace vesk
