// Fragment reassembly.
#include "net/fragment.h"

#include "core.h"

namespace vesk {

namespace {

size_t storage_of(const iochunk* chunk) { return static_cast<size_t>(chunk->end - chunk->head); }

// Takes the partial datagram off its table, so that nothing (a heap
// reclaimer included) reaches it any more.
void partial_unlink(partial_datagram* partial) {
  backoff_stop(&partial->timer);
  list_unlink(&partial->links);
  partial->table->partial_count--;
  partial->table->held -= partial->held;
}

void partial_free(partial_datagram* partial) {
  partial->rest.clear();
  partial->chunk.reset();
  free(partial);
}

void partial_drop(partial_datagram* partial) {
  partial_unlink(partial);
  partial_free(partial);
}

void partial_expired(backoff_timer* timer, u32) {
  partial_drop(owner_at<partial_datagram>(timer, offsetof(partial_datagram, timer)));
}

partial_datagram* oldest(reassembly_table* table) {
  if (list_empty(&table->partials)) return nullptr;
  return list_entry(table->partials.prev, partial_datagram, links);
}

// Drops the oldest partial datagrams (never `keep`) until one more may
// start, or `adding` more bytes may be held; false when that cannot be.
bool make_room(reassembly_table* table, size_t adding, bool new_partial, const partial_datagram* keep) {
  while ((new_partial && table->partial_count >= reassembly_max_partials) ||
         table->held + adding > reassembly_max_held) {
    partial_datagram* victim = oldest(table);
    if (!victim || victim == keep) return false;
    partial_drop(victim);
  }
  return true;
}

// One buffer, with the first fragment's headroom, holding the first
// fragment and every later payload in order. The partial is off its table
// by now.
iochunk_handle join(partial_datagram* partial) {
  iochunk* first = partial->chunk.get();
  size_t headroom = iochunk_headroom(first);
  size_t first_length = iochunk_len(first);
  iochunk_handle whole = iochunk_new(headroom + partial->header_length + partial->collected);
  if (!whole) return iochunk_handle();
  iochunk_reserve(whole.get(), headroom);
  memcpy(iochunk_put(whole.get(), first_length), first->data, first_length);
  partial->rest.flush([&](iochunk_handle piece) {
    size_t n = iochunk_len(piece.get());
    memcpy(iochunk_put(whole.get(), n), piece->data, n);
  });
  return whole;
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
  size_t payload = iochunk_len(fragment.get()) - hlen;
  size_t storage = storage_of(fragment.get());

  if (!partial) {
    // Only a first fragment starts a datagram.
    if (offset != 0 || hlen + payload > reassembly_max_datagram) return iochunk_handle();
    if (!make_room(table, storage, true, nullptr)) return iochunk_handle();
    partial = static_cast<partial_datagram*>(malloc_zeroed(sizeof(partial_datagram)));
    if (!partial) return iochunk_handle();
    partial->rest.init();
    partial->chunk = fragment.take();
    partial->header_length = hlen;
    partial->collected = payload;
    partial->held = storage;
    partial->table = table;
    backoff_init(&partial->timer, partial_expired, nullptr);
    list_insert_front(&partial->links, &table->partials);
    table->partial_count++;
    table->held += storage;
    // One lifetime for the whole datagram: later fragments do not renew it.
    backoff_start(&partial->timer, efi_tick_rate() / 2);
    return iochunk_handle();
  }

  if (offset != partial->collected) return iochunk_handle();
  // Its length field could not tell a datagram that ends past the largest.
  if (partial->header_length + offset + payload > reassembly_max_datagram) return iochunk_handle();
  if (!make_room(table, storage, false, partial)) {
    // This datagram alone would hold more than all may: it cannot finish.
    partial_drop(partial);
    return iochunk_handle();
  }

  iochunk_pull(fragment.get(), hlen);
  partial->rest.push(fragment.take());
  partial->collected += payload;
  partial->held += storage;
  table->held += storage;
  if (more) return iochunk_handle();

  partial_unlink(partial);
  iochunk_handle whole = join(partial);
  *header_length = partial->header_length;
  partial_free(partial);
  return whole;
}

size_t fragment_discard_oldest(reassembly_table* table) {
  partial_datagram* victim = oldest(table);
  if (!victim) return 0;
  size_t freed = victim->held;
  partial_drop(victim);
  return freed;
}

}  // namespace vesk
