// TCP: active-open stream connections with one segment in flight, joined
// to their user by a data-transfer interface.
//
// The state word of a connection packs three sets of header flags: the
// flags sent (bits 0-7), those the peer has acknowledged (bits 8-15) and
// those received from the peer (bits 16-23). The standard states are
// particular values of it (`tcp_state`).
#pragma once

#include "core.h"

namespace vesk {

struct network_device;
struct uri_parts;
struct transfer_meta;
struct transport_protocol;

// Header flag bits.
enum : u32 {
  tcp_flag_fin = 0x01,
  tcp_flag_syn = 0x02,
  tcp_flag_rst = 0x04,
  tcp_flag_psh = 0x08,
  tcp_flag_ack = 0x10,
};

constexpr u32 tcp_sent(u32 flags) { return flags; }
constexpr u32 tcp_acked(u32 flags) { return flags << 8; }
constexpr u32 tcp_rcvd(u32 flags) { return flags << 16; }

// The standard states as values of the state word.
enum class tcp_state : u32 {
  closed = 0x00000004,
  syn_sent = 0x00000002,
  syn_rcvd = 0x00020012,
  established = 0x00020212,
  fin_wait_1 = 0x00020213,
  fin_wait_2 = 0x00020313,
  closing_or_last_ack = 0x00030213,
  close_wait = 0x00030212,
  time_wait = 0x00030313,
};
constexpr u32 tcp_state_word(tcp_state s) { return static_cast<u32>(s); }

// Both SYNs through: the connection was established at some time.
constexpr u32 tcp_mask_established = tcp_acked(tcp_flag_syn) | tcp_rcvd(tcp_flag_syn);
// Both FINs through.
constexpr u32 tcp_mask_closed_gracefully = tcp_acked(tcp_flag_fin) | tcp_rcvd(tcp_flag_fin);

// Bits of tcp_conn::flags.
enum : u32 {
  tcp_conn_user_closed = 1,
  tcp_conn_timestamps = 2,
  tcp_conn_ack_pending = 4,
  tcp_conn_sack = 8,
  // The peer has answered the zero-window probe last sent.
  tcp_conn_probe_answered = 16,
};

constexpr size_t tcp_header_length = 20;
// Data bytes in one segment, whatever the peer's MSS.
constexpr u32 tcp_max_segment_data = 1208;
// Room in front of a segment for the TCP header with options, IP and the
// link layer.
constexpr size_t tcp_max_headroom = 144;
// This side's window shift, once the peer has offered window scaling.
constexpr u8 tcp_our_window_scale = 9;
// The largest shift a peer may ask for; larger ones are taken as this.
constexpr u8 tcp_max_window_scale = 14;
constexpr u32 tcp_max_receive_window = 262144;
constexpr u32 tcp_time_wait_seconds = 240;
// FIN-WAIT-2's bound: after it a peer that has acknowledged our FIN but
// never sent its own is given up on.
constexpr u32 tcp_fin_wait_2_seconds = 60;

struct tcp_sack_range {
  u32 left;
  u32 right;  // left == right: the entry is free
};

struct tcp_conn {
  // No free routine: the block is freed when the last reference goes.
  refcounter refcnt;
  // In tcp_conns, newest first; holds one reference.
  list_node links;
  u32 flags;
  iface xfer;
  socket_address peer;
  // Host order.
  u32 local_port;
  // The path MTU towards the peer minus 20; advertised in the SYN.
  size_t mss;
  u32 state;
  // The first unacknowledged sequence number.
  u32 snd_seq;
  // Sequence space sent and not yet acknowledged.
  u32 snd_sent;
  // The peer's window, already scaled.
  u32 snd_win;
  // The next sequence number expected from the peer.
  u32 rcv_ack;
  // Receive space still offered to the peer.
  u32 rcv_win;
  // TSval of the last segment received, and of the last one that advanced
  // rcv_ack (echoed).
  u32 ts_recent;
  u32 ts_echo;
  u8 snd_win_scale;
  u8 rcv_win_scale;
  tcp_sack_range sack[3];
  // User data not yet acknowledged, oldest first (iochunk links).
  list_node tx_queue;
  // Received segments ahead of rcv_ack, by sequence number; each carries
  // its reorder record in front of its data.
  list_node rx_queue;
  // One-shot; its step is tcp_transmit.
  bgproc process;
  // Also resends a probe of the peer's closed window.
  backoff_timer rtx_timer;
  // TIME-WAIT and FIN-WAIT-2 after our FIN; before it, the watch of a
  // closed peer window while nothing of ours is queued.
  backoff_timer wait_timer;
  // One while a SYN or FIN is unacknowledged.
  pending_counter pending_flags;
  // One per buffer on the transmit queue.
  pending_counter pending_data;
};

extern constinit list_node tcp_conns;
extern const transport_protocol tcp_transport;

inline tcp_state tcp_conn_state(const tcp_conn* conn) { return static_cast<tcp_state>(conn->state); }

// The stream socket factory's open.
[[nodiscard]] int tcp_socket_open(iface* xfer, socket_address* peer, socket_address* local);
// The port when no connection has it as local port, else an EADDRINUSE
// class error.
[[nodiscard]] int tcp_port_unused(int port);
// The connection that a segment from `peer` to local port `port` belongs
// to, or none.
tcp_conn* tcp_find(u32 port, const socket_address* peer);

// The user side.
[[nodiscard]] int tcp_user_deliver(tcp_conn* conn, iochunk_handle chunk, const transfer_meta* meta);
u64 tcp_user_window(tcp_conn* conn);
void tcp_user_close(tcp_conn* conn, int status);

// Sends when nothing is outstanding; the connection's process step.
void tcp_transmit(tcp_conn* conn);
// Builds and sends one segment; `sack_hint` picks the first SACK block.
void tcp_send_segment(tcp_conn* conn, u32 sack_hint);
void tcp_conn_close(tcp_conn* conn, int status);
// Walks the transmit queue taking up to `length` bytes: copies them to
// `out` when given; with `remove`, strips them from the queue. Returns
// the bytes taken.
size_t tcp_copy_send_queue(tcp_conn* conn, size_t length, u8* out, bool remove);

// The receive side.
int tcp_receive(iochunk_handle chunk, network_device* dev, socket_address* source, socket_address* dest,
                u16 pshdr_csum);
[[nodiscard]] int tcp_receive_ack(tcp_conn* conn, u32 ack, u32 window);
void tcp_receive_sequence(tcp_conn* conn, u32 length);
// The run of the reordering queue that contains `seq`: its length, and
// its edges in `*out`; 0 when `seq` lies in none.
u32 tcp_sack_block(tcp_conn* conn, u32 seq, tcp_sack_range* out);

// The start-up table's stop function: closes every connection, lets them
// finish for up to a second, then aborts the rest.
void tcp_shutdown_all(u32 flags);
// The heap reclaimer: drops the furthest-ahead queued segment of every
// connection; returns how many were freed.
size_t tcp_discard_received();

}  // namespace vesk
