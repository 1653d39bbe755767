// UD packet headers for adapters that build InfiniBand transport headers in
// software: the local route header, the optional global route header, the
// base transport header and the datagram extended transport header.
#pragma once

#include "core.h"
#include "net/infiniband/ib_device.h"

namespace vesk {

constexpr size_t ib_lrh_length = 8;
constexpr size_t ib_grh_length = 40;
constexpr size_t ib_bth_length = 12;
constexpr size_t ib_deth_length = 8;
// The most that ibud_push_headers puts in front of a payload.
constexpr size_t ib_ud_headers_max = ib_lrh_length + ib_grh_length + ib_bth_length + ib_deth_length;

// Pushes DETH, BTH, the GRH when the address carries a GID, and the LRH in
// front of the `payload_length` bytes of data (the caller guarantees the
// headroom), and advances the send work queue's packet sequence number.
// Pad bytes and the ICRC are the adapter's.
[[nodiscard]] int ibud_push_headers(ib_port_device* dev, ib_qpair* qp, iochunk* chunk, size_t payload_length,
                                    const ib_ud_addr* dest);
// Strips and checks the headers of a received packet (ICRC already
// removed), fills both addresses and finds the queue pair the packet is
// for; on success the data starts at the payload. `qp` and `payload_length`
// may be none.
[[nodiscard]] int ibud_pull_headers(ib_port_device* dev, iochunk* chunk, ib_qpair** qp, size_t* payload_length,
                                    ib_ud_addr* dest, ib_ud_addr* source);

}  // namespace vesk
