// TCP connections: opening, the user interface, segment construction,
// retransmission, closing, reception and shutdown.
#include "net/tcp.h"

#include "core.h"
#include "net/checksum.h"
#include "net/transport.h"

namespace vesk {

constinit list_node tcp_conns = list_self(tcp_conns);

namespace {

// Header fields.
enum : size_t {
  tcp_source_port = 0,
  tcp_dest_port = 2,
  tcp_seq = 4,
  tcp_ack = 8,
  tcp_offset = 12,
  tcp_flags = 13,
  tcp_window = 14,
  tcp_checksum = 16,
  tcp_urgent = 18,
};

// Option kinds.
enum : u8 {
  tcp_opt_end = 0,
  tcp_opt_nop = 1,
  tcp_opt_mss = 2,
  tcp_opt_window_scale = 3,
  tcp_opt_sack_permitted = 4,
  tcp_opt_sack = 5,
  tcp_opt_timestamps = 8,
};

// The record in front of a queued out-of-order segment's data.
enum : size_t { reorder_seq = 0, reorder_next = 4, reorder_flags = 8, reorder_length = 9 };

constexpr int malformed = error_code(errnum::einval, errfile_tcp);

constexpr iface_op tcp_xfer_ops[] = {
    iface_op_entry<&transfer_deliver, &tcp_user_deliver>(),
    iface_op_entry<&transfer_window, &tcp_user_window>(),
    iface_op_entry<&iface_close, &tcp_user_close>(),
};
constexpr iface_desc tcp_xfer_desc = iface_desc_of<tcp_conn>(offsetof(tcp_conn, xfer), tcp_xfer_ops);
constexpr bgproc_desc tcp_process_desc = bgproc_desc_of(tcp_conn, process, tcp_transmit, bgproc_schedule::one_shot);

// Sequence numbers compare by their signed distance.
i32 seq_diff(u32 a, u32 b) { return static_cast<i32>(a - b); }

u32 sent_unacked(const tcp_conn* conn) { return (conn->state & 0xff) & ~((conn->state >> 8) & 0xff); }
bool has(const tcp_conn* conn, u32 bits) { return (conn->state & bits) == bits; }

void tcp_retransmit_expired(backoff_timer* timer, u32 over_limit);
void tcp_wait_expired(backoff_timer* timer, u32 over_limit);

// The one byte outstanding is a probe of the peer's closed window.
bool probing(const tcp_conn* conn) {
  return has(conn, tcp_acked(tcp_flag_syn)) && !(conn->state & tcp_flag_fin) && !conn->snd_win &&
         conn->snd_sent == 1 && !list_empty(&conn->tx_queue);
}

// Nothing of ours queued or outstanding and the peer's window closed:
// the user holds its data back until the window opens, and the wait
// timer watches the window (it has no other use before our FIN).
bool waiting_for_window(const tcp_conn* conn) {
  return has(conn, tcp_acked(tcp_flag_syn)) && !(conn->state & tcp_flag_fin) && !conn->snd_win &&
         !conn->snd_sent && list_empty(&conn->tx_queue);
}

// The back-off that probing a closed window built up measured how long
// the peer kept it closed, not the path: the time-out starts afresh.
void restart_backoff(backoff_timer* timer) {
  timer->expiries = 0;
  timer->timeout = 0;
}
void tcp_restart_backoff(tcp_conn* conn) { restart_backoff(&conn->rtx_timer); }

// Asks a closed window's peer for its window: an ACK one below the
// window's left edge, which the peer must answer with its own.
void send_window_probe(tcp_conn* conn) {
  conn->flags &= ~tcp_conn_probe_answered;
  conn->flags |= tcp_conn_ack_pending;
  conn->snd_seq--;
  tcp_send_segment(conn, conn->rcv_ack);
  conn->snd_seq++;
}

// What a segment's options said.
struct tcp_options {
  bool mss = false;
  bool window_scale = false;
  bool sack_permitted = false;
  bool timestamps = false;
  u8 shift = 0;
  u16 mss_value = 0;
  u32 tsval = 0;
};

// Walks the option area. An option whose length byte is below 2, or which
// runs past the area, ends the walk: what came before it stands.
tcp_options parse_options(const u8* opts, size_t length) {
  tcp_options seen;
  size_t at = 0;
  while (at < length) {
    u8 kind = opts[at];
    if (kind == tcp_opt_end) break;
    if (kind == tcp_opt_nop) {
      at++;
      continue;
    }
    if (at + 1 >= length) break;
    size_t len = opts[at + 1];
    if (len < 2 || len > length - at) break;
    const u8* body = opts + at + 2;
    if (kind == tcp_opt_mss && len == 4) {
      seen.mss = true;
      seen.mss_value = load_be16(body);
    } else if (kind == tcp_opt_window_scale && len == 3) {
      seen.window_scale = true;
      seen.shift = body[0] > tcp_max_window_scale ? tcp_max_window_scale : body[0];
    } else if (kind == tcp_opt_sack_permitted && len == 2) {
      seen.sack_permitted = true;
    } else if (kind == tcp_opt_timestamps && len == 10) {
      seen.timestamps = true;
      seen.tsval = load_be32(body);
    }
    at += len;
  }
  return seen;
}

bool same_peer(const socket_address* a, const socket_address* b) {
  if (a->family != b->family || a->port != b->port) return false;
  size_t length = a->family == socket_family::ipv4 ? 4 : 16;
  return memcmp(a->address, b->address, length) == 0;
}

iochunk* chunk_of(list_node* node) { return list_entry(node, iochunk, links); }

void free_queue(list_node* queue, pending_counter* counter) {
  while (!list_empty(queue)) {
    iochunk* chunk = chunk_of(queue->next);
    list_unlink(&chunk->links);
    iochunk_free(chunk);
    if (counter) pending_counter_down(counter);
  }
}

u32 reorder_seq_of(const iochunk* chunk) { return load_be32(chunk->data + reorder_seq); }
u32 reorder_next_of(const iochunk* chunk) { return load_be32(chunk->data + reorder_next); }

// Answers a segment that cannot be accepted with RST|ACK.
void send_reset(u16 our_port, u16 their_port, u32 seq, u32 ack, socket_address* to) {
  iochunk_handle chunk = iochunk_new(tcp_header_length + tcp_max_headroom);
  if (!chunk) return;
  iochunk_reserve(chunk.get(), tcp_max_headroom);
  u8* h = static_cast<u8*>(iochunk_put(chunk.get(), tcp_header_length));
  memset(h, 0, tcp_header_length);
  store_be16(h + tcp_source_port, our_port);
  store_be16(h + tcp_dest_port, their_port);
  store_be32(h + tcp_seq, seq);
  store_be32(h + tcp_ack, ack);
  h[tcp_offset] = (tcp_header_length / 4) << 4;
  h[tcp_flags] = tcp_flag_rst | tcp_flag_ack;
  checksum_field_store(h + tcp_checksum, transport_checksum(h, tcp_header_length));
  (void)transport_send(chunk.take(), &tcp_transport, nullptr, to, nullptr, h + tcp_checksum);
}

}  // namespace

int tcp_port_unused(int port) {
  list_for_each(node, &tcp_conns) {
    if (list_entry(node, tcp_conn, links)->local_port == static_cast<u32>(port))
      return error_code(errnum::eaddrinuse, errfile_tcp);
  }
  return port;
}

int tcp_socket_open(iface* xfer, socket_address* peer, socket_address* local) {
  auto* conn = static_cast<tcp_conn*>(malloc_zeroed(sizeof(tcp_conn)));
  if (!conn) return error_code(errnum::enomem, errfile_tcp);
  list_init(&conn->links);
  list_init(&conn->tx_queue);
  list_init(&conn->rx_queue);
  iface_init(&conn->xfer, &tcp_xfer_desc, &conn->refcnt);
  bgproc_init(&conn->process, &tcp_process_desc, &conn->refcnt);
  backoff_init(&conn->rtx_timer, tcp_retransmit_expired, &conn->refcnt);
  backoff_init(&conn->wait_timer, tcp_wait_expired, &conn->refcnt);
  conn->state = tcp_state_word(tcp_state::syn_sent);
  conn->snd_seq = transport_random();
  conn->peer = *peer;

  size_t mtu = transport_path_mtu(peer);
  if (mtu <= 20) {
    free(conn);
    return error_code(errnum::enetunreach, errfile_tcp);
  }
  conn->mss = mtu - 20;
  int port = transport_bind_port(local, tcp_port_unused);
  if (port < 0) {
    free(conn);
    return port;
  }
  conn->local_port = static_cast<u32>(port);

  // The SYN goes out at the timer's next step.
  backoff_start(&conn->rtx_timer, 0);
  pending_counter_up(&conn->pending_flags);
  iface_attach_both(&conn->xfer, xfer);
  list_insert_front(&conn->links, &tcp_conns);
  return 0;
}

tcp_conn* tcp_find(u32 port, const socket_address* peer) {
  list_for_each(node, &tcp_conns) {
    tcp_conn* conn = list_entry(node, tcp_conn, links);
    if (conn->local_port == port && same_peer(&conn->peer, peer)) return conn;
  }
  return nullptr;
}

int tcp_user_deliver(tcp_conn* conn, iochunk_handle chunk, const transfer_meta*) {
  // An empty buffer would never be acknowledged away, and the FIN waits
  // for an empty queue: it is dropped here.
  if (chunk && iochunk_len(chunk.get())) {
    iochunk* c = chunk.release();
    list_insert_back(&c->links, &conn->tx_queue);
    pending_counter_up(&conn->pending_data);
  }
  tcp_transmit(conn);
  return 0;
}

u64 tcp_user_window(tcp_conn* conn) {
  if (!list_empty(&conn->tx_queue) || !has(conn, tcp_acked(tcp_flag_syn)) || (conn->state & tcp_flag_fin))
    return 0;
  return conn->snd_win < tcp_max_segment_data ? conn->snd_win : tcp_max_segment_data;
}

void tcp_user_close(tcp_conn* conn, int status) {
  tcp_conn_close(conn, status);
  tcp_transmit(conn);
}

void tcp_transmit(tcp_conn* conn) {
  if (!conn->rtx_timer.running) tcp_send_segment(conn, conn->rcv_ack);
}

size_t tcp_copy_send_queue(tcp_conn* conn, size_t length, u8* out, bool remove) {
  size_t taken = 0;
  list_node* node = conn->tx_queue.next;
  while (node != &conn->tx_queue && taken < length) {
    iochunk* chunk = chunk_of(node);
    node = node->next;
    size_t here = iochunk_len(chunk);
    if (here > length - taken) here = length - taken;
    if (out) memcpy(out + taken, chunk->data, here);
    taken += here;
    if (remove) {
      iochunk_pull(chunk, here);
      if (!iochunk_len(chunk)) {
        list_unlink(&chunk->links);
        iochunk_free(chunk);
        pending_counter_down(&conn->pending_data);
      }
    }
  }
  return taken;
}

u32 tcp_sack_block(tcp_conn* conn, u32 seq, tcp_sack_range* out) {
  bool in_run = false;
  u32 left = 0, right = 0;
  auto holds = [&] { return in_run && seq - left < right - left; };
  list_for_each(node, &conn->rx_queue) {
    iochunk* chunk = chunk_of(node);
    u32 start = reorder_seq_of(chunk), next = reorder_next_of(chunk);
    if (in_run && seq_diff(start, right) <= 0) {
      if (seq_diff(next, right) > 0) right = next;
      continue;
    }
    if (holds()) break;
    left = start;
    right = next;
    in_run = true;
  }
  if (!holds()) return 0;
  out->left = left;
  out->right = right;
  return right - left;
}

void tcp_send_segment(tcp_conn* conn, u32 sack_hint) {
  // A connection torn down sends nothing more.
  if (conn->state == tcp_state_word(tcp_state::closed)) return;
  u32 data_len = 0;
  if (has(conn, tcp_acked(tcp_flag_syn)) && !(conn->state & tcp_flag_fin)) {
    size_t wanted = conn->snd_win < tcp_max_segment_data ? conn->snd_win : tcp_max_segment_data;
    // A closed window is probed with one byte, which the retransmission
    // timer resends until the peer takes it or opens its window: the
    // update that opens it may be lost, and nothing else would ask.
    if (!wanted) wanted = 1;
    data_len = static_cast<u32>(tcp_copy_send_queue(conn, wanted, nullptr, false));
  }
  u32 flags = sent_unacked(conn);
  u32 seq_len = data_len + ((flags & (tcp_flag_syn | tcp_flag_fin)) ? 1 : 0);
  conn->snd_sent = seq_len;
  if (!seq_len && !(conn->flags & tcp_conn_ack_pending)) return;
  if (seq_len) {
    conn->flags &= ~tcp_conn_probe_answered;
    backoff_start_default(&conn->rtx_timer);
  }

  iochunk_handle chunk = iochunk_new(data_len + tcp_max_headroom);
  if (!chunk) return;
  iochunk_reserve(chunk.get(), tcp_max_headroom);
  tcp_copy_send_queue(conn, data_len, static_cast<u8*>(iochunk_put(chunk.get(), data_len)), false);
  if (data_len) flags |= tcp_flag_psh;

  u64 window = transfer_window(&conn->xfer);
  u64 limit = u64{0xffff} << conn->rcv_win_scale;
  if (limit > tcp_max_receive_window) limit = tcp_max_receive_window;
  if (window > limit) window = limit;
  window &= ~u64{3};
  if (window > conn->rcv_win) conn->rcv_win = static_cast<u32>(window);

  // Options, built front to back into a scratch area as large as the
  // data offset allows. Timestamps and a SYN's own options always fit;
  // SACK blocks take what room they leave.
  u8 opts[40];
  size_t olen = 0;
  bool syn = flags & tcp_flag_syn;
  bool timestamps = syn || (conn->flags & tcp_conn_timestamps);
  size_t others = (timestamps ? 12 : 0) + (syn ? 12 : 0);
  u32 max_blocks = static_cast<u32>((sizeof(opts) - others - 4) / 8);
  if (max_blocks > 3) max_blocks = 3;
  if ((conn->flags & tcp_conn_sack) && !list_empty(&conn->rx_queue)) {
    tcp_sack_range chosen[3];
    u32 count = 0;
    if (tcp_sack_block(conn, sack_hint, &chosen[0])) count = 1;
    for (const tcp_sack_range& old : conn->sack) {
      if (count >= max_blocks) break;
      if (old.left == old.right) continue;
      tcp_sack_range now;
      if (!tcp_sack_block(conn, old.left, &now)) continue;
      bool known = false;
      for (u32 i = 0; i < count; i++) known = known || chosen[i].left == now.left;
      if (!known) chosen[count++] = now;
    }
    if (count > max_blocks) count = max_blocks;
    for (u32 i = 0; i < 3; i++) conn->sack[i] = i < count ? chosen[i] : tcp_sack_range{};
    if (count) {
      opts[olen++] = tcp_opt_nop;
      opts[olen++] = tcp_opt_nop;
      opts[olen++] = tcp_opt_sack;
      opts[olen++] = static_cast<u8>(2 + 8 * count);
      for (u32 i = 0; i < count; i++) {
        store_be32(opts + olen, chosen[i].left);
        store_be32(opts + olen + 4, chosen[i].right);
        olen += 8;
      }
    }
  }
  if (timestamps) {
    opts[olen++] = tcp_opt_nop;
    opts[olen++] = tcp_opt_nop;
    opts[olen++] = tcp_opt_timestamps;
    opts[olen++] = 10;
    store_be32(opts + olen, static_cast<u32>(efi_ticks()));
    store_be32(opts + olen + 4, conn->ts_echo);
    olen += 8;
  }
  if (syn) {
    const u8 fixed[] = {tcp_opt_nop, tcp_opt_nop, tcp_opt_sack_permitted, 2,
                        tcp_opt_nop, tcp_opt_window_scale, 3, tcp_our_window_scale,
                        tcp_opt_mss, 4};
    memcpy(opts + olen, fixed, sizeof(fixed));
    olen += sizeof(fixed);
    store_be16(opts + olen, static_cast<u16>(conn->mss > 0xffff ? 0xffff : conn->mss));
    olen += 2;
  }

  size_t hlen = tcp_header_length + olen;
  u8* h = static_cast<u8*>(iochunk_push(chunk.get(), hlen));
  memset(h, 0, tcp_header_length);
  memcpy(h + tcp_header_length, opts, olen);
  store_be16(h + tcp_source_port, static_cast<u16>(conn->local_port));
  conn->peer.port.store(h + tcp_dest_port);
  store_be32(h + tcp_seq, conn->snd_seq);
  store_be32(h + tcp_ack, conn->rcv_ack);
  h[tcp_offset] = static_cast<u8>((hlen / 4) << 4);
  h[tcp_flags] = static_cast<u8>(flags);
  store_be16(h + tcp_window, static_cast<u16>(conn->rcv_win >> conn->rcv_win_scale));
  checksum_field_store(h + tcp_checksum, transport_checksum(h, iochunk_len(chunk.get())));
  if (transport_send(chunk.take(), &tcp_transport, nullptr, &conn->peer, nullptr, h + tcp_checksum) == 0)
    conn->flags &= ~tcp_conn_ack_pending;
}

void tcp_conn_close(tcp_conn* conn, int status) {
  conn->flags |= tcp_conn_user_closed;
  iface_terminate(&conn->xfer, status);

  if (!(conn->state & tcp_rcvd(tcp_flag_syn))) {
    // Nothing to tell a peer that has not answered: gone at once, silently.
    conn->state = tcp_state_word(tcp_state::closed);
    free_queue(&conn->rx_queue, nullptr);
    free_queue(&conn->tx_queue, &conn->pending_data);
    pending_counter_down(&conn->pending_flags);
    pending_counter_down(&conn->pending_flags);
    bgproc_remove(&conn->process);
    backoff_stop(&conn->rtx_timer);
    backoff_stop(&conn->wait_timer);
    if (list_is_linked(&conn->links)) {
      list_unlink(&conn->links);
      refcounter_drop(&conn->refcnt);
    }
    return;
  }
  // A FIN can only follow an acknowledged SYN.
  if (!(conn->state & tcp_acked(tcp_flag_syn))) (void)tcp_receive_ack(conn, conn->snd_seq + 1, 0);
  if (list_empty(&conn->tx_queue) && !(conn->state & tcp_flag_fin)) {
    conn->state |= tcp_flag_fin;
    pending_counter_up(&conn->pending_flags);
    bgproc_add(&conn->process);
  }
}

namespace {

void tcp_retransmit_expired(backoff_timer* timer, u32 over_limit) {
  tcp_conn* conn = owner_at<tcp_conn>(timer, offsetof(tcp_conn, rtx_timer));
  // A peer that answers each probe of its closed window is there: the
  // probing goes on at the longest interval.
  if (over_limit && !(conn->flags & tcp_conn_probe_answered)) {
    conn->state = tcp_state_word(tcp_state::closed);
    tcp_conn_close(conn, error_code(errnum::etimedout, errfile_tcp));
    return;
  }
  tcp_transmit(conn);
}

void tcp_wait_expired(backoff_timer* timer, u32 over_limit) {
  tcp_conn* conn = owner_at<tcp_conn>(timer, offsetof(tcp_conn, wait_timer));
  if (!(conn->state & tcp_flag_fin)) {
    // Watching a closed window; a watch that the window's opening or the
    // user's data has overtaken ends here.
    if (!waiting_for_window(conn)) return;
    if (over_limit && !(conn->flags & tcp_conn_probe_answered)) {
      conn->state = tcp_state_word(tcp_state::closed);
      tcp_conn_close(conn, error_code(errnum::etimedout, errfile_tcp));
      return;
    }
    send_window_probe(conn);
    backoff_start_default(timer);
    return;
  }
  conn->state = tcp_state_word(tcp_state::closed);
  tcp_conn_close(conn, 0);
}

}  // namespace

int tcp_receive_ack(tcp_conn* conn, u32 ack, u32 window) {
  u32 acked = ack - conn->snd_seq;
  if (acked > conn->snd_sent) return has(conn, tcp_mask_established) ? 0 : malformed;
  bool was_closed = !conn->snd_win && has(conn, tcp_acked(tcp_flag_syn));
  conn->snd_win = window;
  if (!acked) {
    if (has(conn, tcp_acked(tcp_flag_syn))) {
      if (!window) {
        // The peer is there, its window still closed.
        conn->flags |= tcp_conn_probe_answered;
      } else if (was_closed && conn->snd_sent) {
        // The window opened under a probe: what waits goes now rather
        // than at the probe's next expiry.
        backoff_stop(&conn->rtx_timer);
        tcp_restart_backoff(conn);
      }
    }
    return 0;
  }
  backoff_stop(&conn->rtx_timer);
  if (was_closed && window) tcp_restart_backoff(conn);
  u32 flag = sent_unacked(conn) & (tcp_flag_syn | tcp_flag_fin);
  if (flag) {
    pending_counter_down(&conn->pending_flags);
    acked--;
  }
  conn->snd_seq = ack;
  conn->snd_sent = 0;
  tcp_copy_send_queue(conn, acked, nullptr, true);
  conn->state |= tcp_acked(flag);
  if (list_empty(&conn->tx_queue) && (conn->flags & tcp_conn_user_closed) && !(conn->state & tcp_flag_fin)) {
    conn->state |= tcp_flag_fin;
    pending_counter_up(&conn->pending_flags);
  }
  return 0;
}

void tcp_receive_sequence(tcp_conn* conn, u32 length) {
  conn->rcv_ack += length;
  conn->rcv_win = length < conn->rcv_win ? conn->rcv_win - length : 0;
  conn->ts_echo = conn->ts_recent;
  for (tcp_sack_range& block : conn->sack) {
    if (seq_diff(block.left, conn->rcv_ack) < 0) block.left = conn->rcv_ack;
    if (seq_diff(block.right, conn->rcv_ack) < 0) block.right = conn->rcv_ack;
  }
  conn->flags |= tcp_conn_ack_pending;
}

int tcp_receive(iochunk_handle chunk, network_device*, socket_address* source, socket_address*,
                u16 pshdr_csum) {
  size_t len = iochunk_len(chunk.get());
  if (len < tcp_header_length) return malformed;
  const u8* h = chunk->data;
  size_t hlen = static_cast<size_t>(h[tcp_offset] >> 4) * 4;
  if (hlen < tcp_header_length || hlen > len) return malformed;
  if (ip_checksum_continue(pshdr_csum, h, len) != 0) return malformed;

  u16 their_port = load_be16(h + tcp_source_port);
  u16 our_port = load_be16(h + tcp_dest_port);
  u32 seq = load_be32(h + tcp_seq);
  u32 ack = load_be32(h + tcp_ack);
  u32 flags = h[tcp_flags];
  u32 window = load_be16(h + tcp_window);
  source->port = be16::from_host(their_port);
  tcp_conn* found = tcp_find(our_port, source);
  tcp_options opts = parse_options(h + tcp_header_length, hlen - tcp_header_length);
  if (found && opts.timestamps) found->ts_recent = opts.tsval;
  iochunk_pull(chunk.get(), hlen);
  if (!found) return error_code(errnum::enotconn, errfile_tcp);

  // Closing from inside (RST, FIN) must not free it under us.
  refptr<tcp_conn> held(found);
  tcp_conn* conn = found;
  u64 old_window = tcp_user_window(conn);

  // A reset is judged before anything else it carries is acted on: one
  // that fails the check is ignored whole, its acknowledgement included,
  // so that a forged or stale one cannot move the connection on.
  if (flags & tcp_flag_rst) {
    bool acceptable;
    if (conn->state & tcp_rcvd(tcp_flag_syn)) {
      // At the expected number even when the window is closed.
      acceptable = seq == conn->rcv_ack || seq - conn->rcv_ack < conn->rcv_win;
    } else {
      // Before the peer's SYN, only one that acknowledges ours.
      u32 acked = ack - conn->snd_seq;
      acceptable = (conn->state & tcp_acked(tcp_flag_syn)) ||
                   ((flags & tcp_flag_ack) && acked && acked <= conn->snd_sent);
    }
    if (!acceptable) return 0;
    int reset = error_code(errnum::econnreset, errfile_tcp);
    conn->state = tcp_state_word(tcp_state::closed);
    tcp_conn_close(conn, reset);
    return reset;
  }

  if (flags & tcp_flag_ack) {
    if (int rc = tcp_receive_ack(conn, ack, window << conn->snd_win_scale)) {
      send_reset(our_port, their_port, ack, seq, source);
      return rc;
    }
  }

  u32 data_seq = seq;
  if (flags & tcp_flag_syn) {
    bool first = !(conn->state & tcp_rcvd(tcp_flag_syn));
    if (first) {
      conn->rcv_ack = seq;
      if (opts.timestamps) conn->flags |= tcp_conn_timestamps;
      if (opts.sack_permitted) conn->flags |= tcp_conn_sack;
      if (opts.window_scale) {
        conn->snd_win_scale = opts.shift;
        conn->rcv_win_scale = tcp_our_window_scale;
      }
    }
    if (first || seq == conn->rcv_ack) {
      tcp_receive_sequence(conn, 1);
      conn->state |= tcp_rcvd(tcp_flag_syn) | tcp_sent(tcp_flag_ack);
    } else {
      conn->flags |= tcp_conn_ack_pending;
    }
    data_seq = seq + 1;
  } else if ((conn->state & tcp_rcvd(tcp_flag_syn)) && seq != conn->rcv_ack) {
    conn->flags |= tcp_conn_ack_pending;
  }

  if (conn->state & tcp_rcvd(tcp_flag_syn)) {
    u32 data_len = static_cast<u32>(iochunk_len(chunk.get()));
    u32 fin = flags & tcp_flag_fin;
    u32 seq_len = data_len + (fin ? 1 : 0);
    bool beyond = seq_diff(data_seq, conn->rcv_ack + conn->rcv_win) >= 0;
    bool stale = seq_diff(data_seq + seq_len, conn->rcv_ack) < 0;
    if (!beyond && seq_len && !stale && iochunk_headroom(chunk.get()) >= reorder_length) {
      u8* rec = static_cast<u8*>(iochunk_push(chunk.get(), reorder_length));
      store_be32(rec + reorder_seq, data_seq);
      store_be32(rec + reorder_next, data_seq + seq_len);
      rec[reorder_flags] = static_cast<u8>(fin);
      list_node* before = &conn->rx_queue;
      list_for_each(node, &conn->rx_queue) {
        if (seq_diff(reorder_seq_of(chunk_of(node)), data_seq) > 0) {
          before = node;
          break;
        }
      }
      iochunk* c = chunk.release();
      list_insert_back(&c->links, before);
    }
  }

  // In-order delivery from the front of the queue.
  while (!list_empty(&conn->rx_queue)) {
    iochunk* front = chunk_of(conn->rx_queue.next);
    u32 start = reorder_seq_of(front);
    if (seq_diff(start, conn->rcv_ack) > 0) break;
    bool fin = front->data[reorder_flags] & tcp_flag_fin;
    list_unlink(&front->links);
    iochunk_handle seg(front);
    iochunk_pull(front, reorder_length);
    u32 seg_len = static_cast<u32>(iochunk_len(front));
    u32 end = start + seg_len;
    if (seq_diff(end, conn->rcv_ack) > 0) {
      u32 old = conn->rcv_ack - start;
      iochunk_pull(front, old);
      tcp_receive_sequence(conn, seg_len - old);
      (void)transfer_deliver_plain(&conn->xfer, seg.take());
    }
    if (fin && end == conn->rcv_ack && !(conn->state & tcp_rcvd(tcp_flag_fin))) {
      tcp_receive_sequence(conn, 1);
      conn->state |= tcp_rcvd(tcp_flag_fin);
      tcp_conn_close(conn, 0);
    }
  }

  if (list_empty(&conn->rx_queue))
    bgproc_add(&conn->process);
  else if (!conn->rtx_timer.running)
    tcp_send_segment(conn, data_seq);
  // Under a zero-window probe the acknowledgement does not wait for the
  // probe's next expiry, which may be seconds away: the probe's one byte
  // goes again with it.
  if ((conn->flags & tcp_conn_ack_pending) && conn->rtx_timer.running && probing(conn))
    tcp_send_segment(conn, data_seq);
  if (waiting_for_window(conn)) {
    if (!conn->wait_timer.running) {
      restart_backoff(&conn->wait_timer);
      backoff_start_default(&conn->wait_timer);
    }
  } else if (!(conn->state & tcp_flag_fin)) {
    backoff_stop(&conn->wait_timer);
  } else if (has(conn, tcp_mask_closed_gracefully)) {
    backoff_start(&conn->wait_timer, tcp_time_wait_seconds * efi_tick_rate());
  } else if ((conn->state & tcp_acked(tcp_flag_fin)) && !conn->wait_timer.running) {
    // FIN-WAIT-2: this side is done and the user gone; a peer that never
    // sends its FIN must not keep the connection for ever.
    backoff_start(&conn->wait_timer, tcp_fin_wait_2_seconds * efi_tick_rate());
  }
  if (tcp_user_window(conn) != old_window) transfer_window_changed(&conn->xfer);
  return 0;
}

void tcp_shutdown_all(u32) {
  for (;;) {
    tcp_conn* open = nullptr;
    list_for_each(node, &tcp_conns) {
      tcp_conn* conn = list_entry(node, tcp_conn, links);
      if (!(conn->flags & tcp_conn_user_closed)) {
        open = conn;
        break;
      }
    }
    if (!open) break;
    tcp_conn_close(open, error_code(errnum::ecanceled, errfile_tcp));
  }

  auto busy = [] {
    list_for_each(node, &tcp_conns) {
      tcp_conn* conn = list_entry(node, tcp_conn, links);
      if (!has(conn, tcp_mask_closed_gracefully) || bgproc_scheduled(&conn->process)) return true;
    }
    return false;
  };
  u64 start = efi_ticks();
  u64 rate = efi_tick_rate();
  while (efi_ticks() - start < rate && busy()) bgproc_run_next();

  while (!list_empty(&tcp_conns)) {
    tcp_conn* conn = list_entry(tcp_conns.next, tcp_conn, links);
    conn->state = tcp_state_word(tcp_state::closed);
    tcp_conn_close(conn, error_code(errnum::ecanceled, errfile_tcp));
  }
}

size_t tcp_discard_received() {
  size_t freed = 0;
  list_for_each(node, &tcp_conns) {
    tcp_conn* conn = list_entry(node, tcp_conn, links);
    if (list_empty(&conn->rx_queue)) continue;
    iochunk* last = chunk_of(conn->rx_queue.prev);
    list_unlink(&last->links);
    iochunk_free(last);
    freed++;
  }
  return freed;
}

constinit const transport_protocol tcp_transport = {
    .name = "TCP",
    .receive = tcp_receive,
    .zero_csum = 0,
    .protocol = 6,
};

}  // namespace vesk
