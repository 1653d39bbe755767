// Data transfer between objects linked by interfaces.
//
// A sender asks how much the receiver can take (`transfer_window`), lets
// the receiver allocate the buffer (`transfer_alloc_chunk`, so that it can
// reserve room for its own headers) and delivers it with a
// `transfer_meta` (`transfer_deliver`). Every delivery hands the buffer
// over: the receiver owns it whatever the result, which only reports.
#pragma once

#include "core/iface.h"
#include "core/iochunk.h"
#include "core/types.h"

namespace vesk {

struct databuf;
struct open_target;
struct socket_address;
struct network_device;

// Bits of transfer_meta::flags.
enum : u32 {
  // The offset is absolute; clear: relative to the receiver's position.
  transfer_flag_absolute = 1,
};

// What travels with a delivered buffer.
struct transfer_meta {
  u32 flags;
  i64 offset;
  socket_address* source;        // or none
  socket_address* destination;   // or none
  // The device the data came in on or must leave by; or none.
  network_device* netdev;
};

inline constexpr transfer_meta transfer_meta_empty = {};

// The generic operations. Each one's own identity is its key, so an
// object answers one with iface_op_entry<&transfer_deliver, &my_deliver>().

// Delivers a buffer; the peer owns it from now on. Default: the buffer is
// freed and an EPIPE class error returned.
[[nodiscard]] int transfer_deliver(iface* end, iochunk_handle chunk, const transfer_meta* meta);
// How many bytes the peer can take now. Default: unlimited (all ones).
u64 transfer_window(iface* end);
// A buffer for `length` bytes that the peer would like to be handed.
// Default: iochunk_alloc (length).
[[nodiscard]] iochunk_handle transfer_alloc_chunk(iface* end, u64 length);
// Tells the peer that this end's window may have opened. Default: nothing.
void transfer_window_changed(iface* end);
// Asks the peer to continue on another target (see core/open.h).
// Default: the peer is reset and reopened on the target.
[[nodiscard]] int transfer_redirect(iface* end, const open_target& target);
// The peer's data buffer, when the object that would receive this end's
// deliveries keeps one; none otherwise.
[[nodiscard]] databuf* databuf_find(iface* end);

// Helpers built on them.

// A delivery without metadata.
[[nodiscard]] int transfer_deliver_plain(iface* end, iochunk_handle chunk);
// Copies the bytes into a buffer from the peer and delivers it. "Not
// enough space" class when no buffer can be had.
[[nodiscard]] int transfer_deliver_copy_meta(iface* end, const void* data, u64 length, const transfer_meta* meta);
[[nodiscard]] int transfer_deliver_copy(iface* end, const void* data, u64 length);
// Moves the peer's position to the absolute offset (an empty delivery).
// "Not enough space" class when no buffer can be had.
[[nodiscard]] int transfer_seek(iface* end, i64 offset);

}  // namespace vesk
