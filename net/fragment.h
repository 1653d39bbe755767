// Reassembly of fragmented datagrams, in order only: each fragment must
// continue exactly where the collected data ends and arrive within the
// time-out of the one before.
#pragma once

#include "core.h"

namespace vesk {

struct reassembly_table;

// A datagram being collected; allocated zero-filled and never
// constructed, so its free routine resets the buffer's handle itself.
struct partial_datagram {
  list_node links;
  // The first fragment's header followed by the payload collected so far.
  iochunk_handle chunk;
  size_t header_length;
  // Its expiry drops the partial datagram.
  backoff_timer timer;
  reassembly_table* table;
};

struct reassembly_table {
  list_node partials;
  // The tests get the fragment with its header at the data.
  bool (*matches)(const partial_datagram* partial, const iochunk* fragment, size_t header_length);
  size_t (*offset)(const iochunk* fragment, size_t header_length);
  bool (*more_fragments)(const iochunk* fragment, size_t header_length);
};

// Takes a fragment (header at the data, `*header_length` bytes of it).
// Returns the whole datagram, with `*header_length` set to its first
// fragment's, once the last fragment is in; none while fragments are
// collected, and when this one is dropped.
[[nodiscard]] iochunk_handle fragment_reassemble(reassembly_table* table, iochunk_handle fragment,
                                                 size_t* header_length);

}  // namespace vesk
