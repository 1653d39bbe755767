// Reassembly of fragmented datagrams, in order only: each fragment must
// continue exactly where the collected data ends, and the whole datagram
// must be in within one lifetime from its first fragment.
//
// What partial datagrams may hold is bounded, in number and in buffer
// bytes: a new datagram pushes out the oldest ones, and the heap can take
// the oldest back when it runs short. Fragments are kept as they came and
// joined once, into one buffer, when the last one is in.
#pragma once

#include "core.h"

namespace vesk {

struct reassembly_table;

// Limits over all partial datagrams of one table.
constexpr u32 reassembly_max_partials = 8;
constexpr size_t reassembly_max_held = 192 * 1024;
// The largest datagram, header included, that reassembly builds.
constexpr size_t reassembly_max_datagram = 65535;

// A datagram being collected; allocated zero-filled and never
// constructed, so its free routine resets the buffer handles itself.
struct partial_datagram {
  list_node links;
  // The first fragment, its header included.
  iochunk_handle chunk;
  // The later fragments, in order, their headers stripped.
  iochunk_queue rest;
  size_t header_length;
  // Payload bytes collected so far, and buffer storage held for them.
  size_t collected;
  size_t held;
  // Started by the first fragment and never restarted: its expiry drops
  // the partial datagram.
  backoff_timer timer;
  reassembly_table* table;
};

struct reassembly_table {
  // Newest first.
  list_node partials;
  // The tests get the fragment with its header at the data.
  bool (*matches)(const partial_datagram* partial, const iochunk* fragment, size_t header_length);
  size_t (*offset)(const iochunk* fragment, size_t header_length);
  bool (*more_fragments)(const iochunk* fragment, size_t header_length);
  // Partial datagrams on the list, and the buffer storage they hold.
  u32 partial_count = 0;
  size_t held = 0;
};

// Takes a fragment (header at the data, `*header_length` bytes of it).
// Returns the whole datagram, with `*header_length` set to its first
// fragment's, once the last fragment is in; none while fragments are
// collected, and when this one is dropped (out of order, past the largest
// datagram, beyond the limits, or no memory).
[[nodiscard]] iochunk_handle fragment_reassemble(reassembly_table* table, iochunk_handle fragment,
                                                 size_t* header_length);

// Drops the oldest partial datagram; returns the storage bytes given back
// (0 when there was none). A heap reclaimer calls it.
size_t fragment_discard_oldest(reassembly_table* table);

}  // namespace vesk
