// TFTP with the block size, transfer size and multicast options, its
// multicast variant TFTM, and PXE multicast TFTP (MTFTP) with its
// fall-back to plain TFTP.
#pragma once

#include "core.h"

namespace vesk {

constexpr u32 tftp_default_port = 69;
constexpr u32 mtftp_default_port = 1759;
// What a request asks for, at most (an Ethernet frame's worth).
constexpr u32 tftp_max_requested_blksize = 1432;
// The block sizes an option acknowledgement may give (RFC 2348).
constexpr u32 tftp_min_blksize = 8;
constexpr u32 tftp_max_blksize = 65464;

// Bits of tftp_request::flags.
enum : u32 {
  tftp_flag_send_acks = 1,
  tftp_flag_sizes = 2,
  tftp_flag_multicast = 4,
  tftp_flag_mtftp_recovery = 8,
};

struct tftp_request {
  refcounter refcnt;
  // Towards the consumer.
  iface xfer;
  refptr<uri_parts> uri;
  iface socket;
  iface mc_socket;
  u32 blksize;
  // What the request asked for; an acknowledgement may only lower it.
  u32 requested_blksize;
  u64 tsize;
  u32 port;
  // The server's transfer endpoint; family 0 until the first packet.
  socket_address peer;
  u32 flags;
  u32 mtftp_timeouts;
  // While the unicast socket was not ready (its name resolving), the
  // timer only polls: those expiries are not time-outs.
  bool socket_waiting;
  // Bit i: block i + 1 has arrived.
  bitvec bitmap;
  u64 filesize;
  backoff_timer timer;
};

// The scheme openers.
[[nodiscard]] int tftp_uri_open(iface* xfer, uri_parts* uri);
[[nodiscard]] int tftm_uri_open(iface* xfer, uri_parts* uri);
[[nodiscard]] int mtftp_uri_open(iface* xfer, uri_parts* uri);
// The common part: `group` is the multicast group to listen on, or none.
[[nodiscard]] int tftp_open_common(iface* xfer, uri_parts* uri, u32 default_port, const socket_address* group,
                                   u32 flags);

// The change hook: "next-server" becomes the working URI "tftp://%s/".
int tftp_settings_changed();

}  // namespace vesk
