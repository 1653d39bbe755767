// TFTP (RFC 1350 with RFC 2347, 2348, 2349 and 2090), TFTM and MTFTP.
#include "net/protocols/tftp.h"

#include "core.h"
#include "net/protocols/resolv.h"
#include "settings.h"

namespace vesk {

namespace {

enum : u16 { op_rrq = 1, op_data = 3, op_ack = 4, op_error = 5, op_oack = 6 };

constexpr int malformed = error_code(errnum::einval, errfile_tftp);
constexpr int no_memory = error_code(errnum::enomem, errfile_tftp);
// The third argument tells apart failures that share an error number and a file.
constexpr int bad_blksize = error_code(errnum::einval, errfile_tftp, 1);
constexpr int bad_tsize = error_code(errnum::einval, errfile_tftp, 2);
constexpr int too_large = error_code(errnum::efbig, errfile_tftp);

tftp_request* of_timer(backoff_timer* timer) { return owner_at<tftp_request>(timer, offsetof(tftp_request, timer)); }

void tftp_free(refcounter* counter) {
  tftp_request* t = owner_at<tftp_request>(counter, offsetof(tftp_request, refcnt));
  // The object comes from malloc and goes back with free, so no destructor runs and the URI
  // reference must be dropped by hand.
  t->uri.reset();
  bitvec_free(&t->bitmap);
  free(t);
}

// The common end of a transfer, good or bad. The timer stops first so that no expiry acts on a
// request whose ends are closed.
void tftp_finish(tftp_request* t, int status) {
  backoff_stop(&t->timer);
  iface_terminate(&t->socket, status);
  iface_terminate(&t->mc_socket, status);
  iface_terminate(&t->xfer, status);
}

bool same_endpoint(const socket_address* a, const socket_address* b) {
  if (a->family != b->family || a->port != b->port) return false;
  // Only the bytes the family uses are compared, 4 or 16; the rest of the array does not count.
  size_t size = a->family == socket_family::ipv6 ? 16 : 4;
  return memcmp(a->address, b->address, size) == 0;
}

// A packet to the server: to the transfer endpoint once it is known.
void tftp_send_packet(tftp_request* t, const u8* packet, size_t len) {
  transfer_meta meta{};
  // Without a destination the packet goes to the peer the socket was opened with, the server's
  // request port.
  if (t->peer.family != socket_family::any) meta.destination = &t->peer;
  // Lost packets are sent again at the next expiry.
  (void)transfer_deliver_copy_meta(&t->socket, packet, len, &meta);
}

// Writes the text with its terminator and returns both as the length, so that calls can be
// chained.
size_t put_text(u8* at, const char* text) {
  size_t len = strlen(text);
  memcpy(at, text, len + 1);
  return len + 1;
}

[[nodiscard]] int tftp_send_rrq(tftp_request* t) {
  const char* path = t->uri->path;
  size_t path_len = strlen(path);
  // Besides the path's characters, the fixed parts take 36 bytes: opcode 2, path terminator 1,
  // "octet" 6, "blksize" 8, "tsize" 6, "0" 2, "multicast" 10 and an empty text 1. That leaves 6
  // for the block size, five digits and a terminator. A new option or a longer number needs a
  // larger buffer.
  u8* packet = static_cast<u8*>(malloc(path_len + 42));
  if (!packet) return no_memory;
  store_be16(packet, op_rrq);
  size_t len = 2;
  len += put_text(packet + len, path);
  len += put_text(packet + len, "octet");
  if (t->flags & tftp_flag_sizes) {
    u64 window = transfer_window(&t->xfer);
    // The block size follows what the consumer can take, up to the maximum. A window below the
    // minimum, such as 0, falls back to 512.
    u32 blksize = window < tftp_max_requested_blksize ? static_cast<u32>(window) : tftp_max_requested_blksize;
    if (blksize < tftp_min_blksize) blksize = 512;
    // Remembered as the upper limit for the server's answer in option_blksize.
    t->requested_blksize = blksize;
    char number[12];
    snprintf(number, sizeof(number), "%d", static_cast<int>(blksize));
    len += put_text(packet + len, "blksize");
    len += put_text(packet + len, number);
    len += put_text(packet + len, "tsize");
    // A size of 0 in a read request asks the server to fill in the real one.
    len += put_text(packet + len, "0");
  }
  if (t->flags & tftp_flag_multicast) {
    len += put_text(packet + len, "multicast");
    len += put_text(packet + len, "");
  }
  tftp_send_packet(t, packet, len);
  free(packet);
  return 0;
}

// Sends whatever the state calls for: the request while no server has answered, an acknowledgement
// after that. The receive paths and the timer both come through here.
void tftp_send(tftp_request* t) {
  backoff_stop(&t->timer);
  // A socket that is not ready (its host name still resolving) is asked
  // again at the next step.
  if (transfer_window(&t->socket) == 0) {
    t->socket_waiting = true;
    // The flag makes the expiry come straight back here, so that waiting for the socket counts
    // neither as a time-out nor as a missed MTFTP answer.
    backoff_start(&t->timer, 0);
    return;
  }
  t->socket_waiting = false;
  // Armed before sending, so that a failing request, which ends in tftp_finish, also stops this
  // timer.
  backoff_start_default(&t->timer);
  if (t->peer.family == socket_family::any) {
    if (int rc = tftp_send_rrq(t)) tftp_finish(t, rc);
    return;
  }
  // A multicast client that is not the master stays silent, but its timer keeps running.
  if (!(t->flags & tftp_flag_send_acks)) return;
  u8 ack[4];
  store_be16(ack, op_ack);
  // Bits count from 0 and blocks from 1, so the first clear bit is also the number of the last
  // block received without a gap. With blocks 1, 2 and 4 present it is 2, and block 2 is
  // acknowledged. With none present it is 0, which answers an option acknowledgement.
  store_be16(ack + 2, static_cast<u16>(t->bitmap.first_clear));
  tftp_send_packet(t, ack, sizeof(ack));
}

// Forgets the server's endpoint, so the next tftp_send makes a new request. The bitmap is left
// alone, and blocks already received stay counted.
[[nodiscard]] int tftp_reopen(tftp_request* t) {
  iface_reset(&t->socket, 0);
  t->flags &= ~tftp_flag_send_acks;
  t->peer = socket_address{};
  socket_address server{};
  server.port = be16::from_host(static_cast<u16>(t->port));
  return named_socket_open(&t->socket, socket_kind::datagram, &server, t->uri->host, nullptr);
}

[[nodiscard]] int tftp_reopen_multicast(tftp_request* t, const socket_address* group) {
  iface_reset(&t->mc_socket, 0);
  socket_address peer = *group, local = *group;
  return opener_open_socket(&t->mc_socket, socket_kind::datagram, &peer, &local);
}

// The consumer learns the size at once: it may grow its buffer in one go.
[[nodiscard]] int tftp_presize(tftp_request* t, u64 size) {
  t->filesize = size;
  // A transfer ends with a block shorter than the block size, which may be empty. At 512 bytes a
  // block, 1000 bytes take 2 blocks and 1024 bytes take 3, the last one empty.
  u64 bits = size / t->blksize + 1;
  if (bits > 0xffffffffu || size > static_cast<u64>(INT64_MAX)) return too_large;
  // Seeking to the size tells the consumer how much is coming; the second seek puts its position
  // back to the start.
  if (int rc = transfer_seek(&t->xfer, static_cast<i64>(size))) return rc;
  if (int rc = transfer_seek(&t->xfer, 0)) return rc;
  return bitvec_resize(&t->bitmap, static_cast<u32>(bits));
}

[[nodiscard]] int parse_decimal(const char* value, u64* number) {
  char* end = nullptr;
  *number = strtoul(value, &end, 10);
  // The text must be a number to its very end: an empty value or "512x" is refused.
  return (*value && end && *end == '\0') ? 0 : -1;
}

[[nodiscard]] int option_blksize(tftp_request* t, const char* value) {
  u64 size;
  if (parse_decimal(value, &size)) return bad_blksize;
  // A server may only lower what was asked for; 0 would divide by zero.
  u32 limit = t->requested_blksize ? t->requested_blksize : tftp_max_blksize;
  // After a request for 1024, an answer of 1468 ends the transfer.
  if (size < tftp_min_blksize || size > tftp_max_blksize || size > limit) return bad_blksize;
  // Blocks already placed at their offsets would no longer line up.
  if (t->bitmap.first_clear > 0 && size != t->blksize) return bad_blksize;
  t->blksize = static_cast<u32>(size);
  return 0;
}

[[nodiscard]] int option_tsize(tftp_request* t, const char* value) {
  u64 size;
  if (parse_decimal(value, &size)) return bad_tsize;
  // Only noted here. The block count depends on the block size, which may come later in the same
  // packet, so tftp_receive_oack applies the size after the last option.
  t->tsize = size;
  return 0;
}

// The value has three fields parted by commas: group address, port and master flag. The flag is
// handled first because it counts even when the other two are empty.
[[nodiscard]] int tftp_process_multicast(tftp_request* t, const char* value) {
  const char* port = strchr(value, ',');
  if (!port) return error_code(errnum::einval, errfile_tftp, 3);
  port++;
  const char* master = strchr(port, ',');
  if (!master) return error_code(errnum::einval, errfile_tftp, 4);
  master++;
  char* end = nullptr;
  u64 is_master = strtoul(master, &end, 0);
  if (*end) return error_code(errnum::einval, errfile_tftp, 5);
  // Only ever clears the flag. tftp_unicast_deliver has set it before the packet is parsed, so a
  // master simply keeps it.
  if (!is_master) t->flags &= ~tftp_flag_send_acks;

  // Both pointers stand just past a comma, so the extra 1 leaves the comma out of the length.
  size_t address_len = static_cast<size_t>(port - 1 - value);
  size_t port_len = static_cast<size_t>(master - 1 - port);
  // With the address or the port empty, only the master role changes and the group socket stays as
  // it is.
  if (address_len == 0 || port_len == 0) return 0;

  // Holds 15 characters and a terminator, the longest dotted IPv4 text.
  char address_text[16];
  if (address_len >= sizeof(address_text)) return error_code(errnum::einval, errfile_tftp, 6);
  memcpy(address_text, value, address_len);
  address_text[address_len] = '\0';
  in_addr address{};
  if (!inet_aton(address_text, &address)) return error_code(errnum::einval, errfile_tftp, 6);
  char port_text[16];
  if (port_len >= sizeof(port_text)) return error_code(errnum::einval, errfile_tftp, 7);
  memcpy(port_text, port, port_len);
  port_text[port_len] = '\0';
  u64 port_number = strtoul(port_text, &end, 0);
  if (*end || port_number > 0xffff) return error_code(errnum::einval, errfile_tftp, 7);

  socket_address group{};
  group.family = socket_family::ipv4;
  group.port = be16::from_host(static_cast<u16>(port_number));
  address.s_addr.store(group.address);
  return tftp_reopen_multicast(t, &group);
}

// A handler that returns anything but 0 ends the whole transfer with that code.
struct tftp_option_handler {
  const char* name;
  int (*handle)(tftp_request* t, const char* value);
};

constexpr tftp_option_handler tftp_option_handlers[] = {
    {"blksize", option_blksize},
    {"tsize", option_tsize},
    {"multicast", tftp_process_multicast},
};

// Folds ASCII letters only, since option names may come back in another case. Texts are equal when
// both end at the same place.
bool equal_folded(const char* a, const char* b) {
  for (;; a++, b++) {
    char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
    char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
    if (ca != cb) return false;
    if (!ca) return true;
  }
}

// The end of a text terminated inside the packet, or none.
const char* text_end(const char* at, const char* end) {
  // The search stops at the end of the packet, so handlers only ever see texts that are terminated
  // inside it.
  for (const char* p = at; p < end; p++)
    if (*p == '\0') return p;
  return nullptr;
}

// Walks pairs of name and value after the opcode. Names without a handler are skipped, and an
// unterminated tail ends the walk while the options before it still count. Failures return 0
// because tftp_finish has already dealt with them.
int tftp_receive_oack(tftp_request* t, const u8* data, size_t len) {
  const char* p = reinterpret_cast<const char*>(data) + 2;
  const char* end = reinterpret_cast<const char*>(data) + len;
  while (p < end) {
    const char* name_end = text_end(p, end);
    if (!name_end) break;
    const char* value = name_end + 1;
    const char* value_end = text_end(value, end);
    if (!value_end) break;
    for (const tftp_option_handler& handler : tftp_option_handlers) {
      if (!equal_folded(handler.name, p)) continue;
      if (int rc = handler.handle(t, value)) {
        tftp_finish(t, rc);
        return 0;
      }
    }
    p = value_end + 1;
  }
  // Skipped when the size is already known, so a repeated option acknowledgement does not seek the
  // consumer back to the start.
  if (t->tsize > t->filesize) {
    if (int rc = tftp_presize(t, t->tsize)) {
      tftp_finish(t, rc);
      return 0;
    }
  }
  tftp_send(t);
  return 0;
}

// Codes without a case of their own, unknown ones included, become enotsup.
int tftp_error_code(u16 code) {
  switch (code) {
    case 1: return error_code(errnum::enoent, errfile_tftp);
    case 2: return error_code(errnum::eacces, errfile_tftp);
    case 4: return error_code(errnum::enotty, errfile_tftp);
    default: return error_code(errnum::enotsup, errfile_tftp);
  }
}

int tftp_receive_data(tftp_request* t, iochunk_handle chunk) {
  size_t len = iochunk_len(chunk.get());
  u16 block = load_be16(chunk->data + 2);
  // The 16-bit block number is taken as the block nearest to the first
  // missing one, so that it extends across wrap-arounds and a late
  // duplicate from before a wrap is not mistaken for a block far ahead.
  u32 first_clear = t->bitmap.first_clear;
  // With 65535 blocks received, first_clear is 65535. Block number 0 then gives a distance of 0
  // and so index 65535, the block after the wrap; a repeated 65535 gives -1 and index 65534.
  i32 ahead = static_cast<i16>(static_cast<u16>(block - 1 - first_clear));
  i64 index = static_cast<i64>(first_clear) + ahead;
  // Happens near the start, for instance for block 0 when nothing has been received: the distance
  // is -1.
  if (index < 0) return malformed;
  // The bitmap length is 32 bits wide and must hold index + 1.
  if (index >= 0xffffffffll) {
    tftp_finish(t, too_large);
    return 0;
  }
  // tftp_receive passes on only data packets of at least 4 bytes, so this cannot go below 0.
  size_t data_len = len - 4;
  if (data_len > t->blksize) return malformed;

  // 64-bit offsets: past 4 GiB nothing wraps onto earlier data.
  u64 offset = static_cast<u64>(index) * t->blksize;
  // Without a size from the server, the file grows block by block. A full first block of 512 makes
  // the size 512 and the bitmap 2 bits long, so one more block is awaited; 100 bytes in that block
  // make 612, still 2 bits, and the transfer is complete.
  if (offset + data_len > t->filesize) {
    if (int rc = tftp_presize(t, offset + data_len)) {
      tftp_finish(t, rc);
      return 0;
    }
  }
  // The block must have its bit even when no size told of it (an empty
  // first block), or it would never be acknowledged.
  if (index >= t->bitmap.length) {
    if (int rc = bitvec_resize(&t->bitmap, static_cast<u32>(index + 1))) {
      tftp_finish(t, rc);
      return 0;
    }
  }
  // The block the transfer waits for is acknowledged before it is stored,
  // so that the server's next block is on its way during the copy. Should
  // the store then fail, the transfer ends with that error all the same.
  bool in_order = static_cast<u32>(index) == first_clear;
  if (in_order) {
    // The bit is set before tftp_send, which takes the number to acknowledge from the bitmap.
    bitvec_set(&t->bitmap, static_cast<u32>(index));
    tftp_send(t);
  }
  iochunk_pull(chunk.get(), 4);
  transfer_meta meta{};
  // Each block carries its own place in the file, so blocks may reach the consumer in any order.
  meta.flags = transfer_flag_absolute;
  meta.offset = static_cast<i64>(offset);
  if (int rc = transfer_deliver(&t->xfer, chunk.take(), &meta)) {
    tftp_finish(t, rc);
    return 0;
  }
  // A block out of order is marked only once it is stored. The acknowledgement then names the last
  // block before the gap.
  if (!in_order) {
    bitvec_set(&t->bitmap, static_cast<u32>(index));
    tftp_send(t);
  }
  // Complete once no bit is clear. The final acknowledgement has been sent by then, so the sockets
  // may close.
  if (t->bitmap.first_clear == t->bitmap.length) tftp_finish(t, 0);
  return 0;
}

int tftp_receive(tftp_request* t, iochunk_handle chunk, const transfer_meta* meta) {
  size_t len = iochunk_len(chunk.get());
  if (len < 2 || !meta || !meta->source) return malformed;
  // The server answers from a port of its own choosing. The first packet fixes that endpoint, and
  // packets from elsewhere are refused from then on.
  if (t->peer.family == socket_family::any) {
    t->peer = *meta->source;
  } else if (!same_endpoint(&t->peer, meta->source)) {
    return malformed;
  }
  const u8* data = chunk->data;
  u16 opcode = load_be16(data);
  if (opcode == op_error && len >= 4) {
    tftp_finish(t, tftp_error_code(load_be16(data + 2)));
    return 0;
  }
  if (opcode == op_oack) return tftp_receive_oack(t, data, len);
  if (opcode == op_data && len >= 4) return tftp_receive_data(t, chunk.take());
  return malformed;
}

// Only packets sent directly to this client turn acknowledgements on. The multicast socket
// delivers straight to tftp_receive, so a client listening to the group stays silent.
int tftp_unicast_deliver(tftp_request* t, iochunk_handle chunk, const transfer_meta* meta) {
  t->flags |= tftp_flag_send_acks;
  return tftp_receive(t, chunk.take(), meta);
}

// One block at a time, the most that tftp_receive_data accepts in a packet.
u64 tftp_window(tftp_request* t) { return t->blksize; }

// Runs when the consumer closes its end. The server is told only if it has answered already; the
// message goes out with its terminator.
void tftp_abort(tftp_request* t, int status) {
  static constexpr char message[] = "TFTP Aborted";
  u8 packet[4 + sizeof(message)];
  store_be16(packet, op_error);
  store_be16(packet + 2, 0);
  memcpy(packet + 4, message, sizeof(message));
  if (t->peer.family != socket_family::any) tftp_send_packet(t, packet, sizeof(packet));
  tftp_finish(t, status);
}

void tftp_timer_expired(backoff_timer* timer, u32 over_limit) {
  tftp_request* t = of_timer(timer);
  if (t->socket_waiting) {
    tftp_send(t);
    return;
  }
  if (t->flags & tftp_flag_mtftp_recovery) {
    int rc = 0;
    if (t->peer.family == socket_family::any) {
      // Three counted expiries send the request again; the fourth gives up on MTFTP.
      if (++t->mtftp_timeouts <= 3) {
        tftp_send(t);
        return;
      }
      // No MTFTP server: plain TFTP on the server's usual port.
      t->flags = tftp_flag_sizes;
      iface_reset(&t->mc_socket, 0);
      backoff_stop(&t->timer);
      backoff_start(&t->timer, 0);
      bitvec_free(&t->bitmap);
      t->filesize = 0;
      t->port = tftp_default_port;
    }
    // Also reached when a known server falls silent. Reopening forgets it and asks anew, while the
    // blocks received so far are kept.
    rc = tftp_reopen(t);
    if (rc) {
      tftp_finish(t, rc);
      return;
    }
    tftp_send(t);
    return;
  }
  // MTFTP recovery has returned before this point, so the retry limit ends only ordinary
  // transfers.
  if (over_limit) {
    tftp_finish(t, error_code(errnum::etimedout, errfile_tftp));
    return;
  }
  tftp_send(t);
}

constexpr iface_op xfer_ops[] = {
    iface_op_entry<&transfer_window, &tftp_window>(),
    iface_op_entry<&iface_close, &tftp_abort>(),
};
constexpr iface_desc xfer_desc = iface_desc_of<tftp_request>(offsetof(tftp_request, xfer), xfer_ops);
constexpr iface_op socket_ops[] = {iface_op_entry<&transfer_deliver, &tftp_unicast_deliver>()};
constexpr iface_desc socket_desc = iface_desc_of<tftp_request>(offsetof(tftp_request, socket), socket_ops);
constexpr iface_op mc_socket_ops[] = {iface_op_entry<&transfer_deliver, &tftp_receive>()};
constexpr iface_desc mc_socket_desc =
    iface_desc_of<tftp_request>(offsetof(tftp_request, mc_socket), mc_socket_ops);

// The server last seen by tftp_settings_changed, all zero for none.
constinit in_addr tftp_next_server = {};

}  // namespace

// Shared by the three openers, which differ in default port, flags and group. Nothing is sent from
// here: the sockets open first and the timer starts the exchange.
int tftp_open_common(iface* xfer, uri_parts* uri, u32 default_port, const socket_address* group, u32 flags) {
  if (!uri->host || !*uri->host || !uri->path) return malformed;
  auto* t = static_cast<tftp_request*>(malloc_zeroed(sizeof(tftp_request)));
  if (!t) return no_memory;
  t->refcnt.release = tftp_free;
  iface_init(&t->xfer, &xfer_desc, &t->refcnt);
  iface_init(&t->socket, &socket_desc, &t->refcnt);
  iface_init(&t->mc_socket, &mc_socket_desc, &t->refcnt);
  backoff_init(&t->timer, tftp_timer_expired, &t->refcnt);
  t->uri = refptr<uri_parts>(uri);
  // The block size in force unless the server agrees to another one.
  t->blksize = 512;
  t->port = uri_port_or(uri, default_port);
  t->flags = flags;

  int rc = tftp_reopen(t);
  if (rc == 0 && group) rc = tftp_reopen_multicast(t, group);
  if (rc == 0) {
    // A delay of 0 sends the request from the timer, after the consumer is linked; tftp_send_rrq
    // needs its window to choose a block size.
    backoff_start(&t->timer, 0);
    iface_attach_both(&t->xfer, xfer);
  } else {
    tftp_finish(t, rc);
  }
  refcounter_drop(&t->refcnt);
  return rc;
}

int tftp_uri_open(iface* xfer, uri_parts* uri) {
  return tftp_open_common(xfer, uri, tftp_default_port, nullptr, tftp_flag_sizes);
}

int tftm_uri_open(iface* xfer, uri_parts* uri) {
  return tftp_open_common(xfer, uri, tftp_default_port, nullptr, tftp_flag_sizes | tftp_flag_multicast);
}

// Joins the group from the start, to pick up a transfer already running for others. The size
// options are not asked for until the fallback to plain TFTP.
int mtftp_uri_open(iface* xfer, uri_parts* uri) {
  socket_address group{};
  group.family = socket_family::ipv4;
  group.port = be16::from_host(3001);
  const u8 address[4] = {239, 255, 1, 1};
  memcpy(group.address, address, sizeof(address));
  return tftp_open_common(xfer, uri, mtftp_default_port, &group, tftp_flag_mtftp_recovery);
}

int tftp_settings_changed() {
  in_addr next_server{};
  // A setting that cannot be fetched counts as no server.
  if (cfg_fetch_ipv4(nullptr, &setting_next_server, &next_server) < 0) next_server = in_addr{};
  // Returns early so that a change to some other setting does not replace the working URI.
  if (next_server.s_addr == tftp_next_server.s_addr) return 0;
  tftp_next_server = next_server;
  if (next_server.s_addr == be32{}) {
    working_uri_set(nullptr);
    return 0;
  }
  char text[32];
  snprintf(text, sizeof(text), "tftp://%s/", inet_ntoa(next_server));
  uri_parts* uri = uri_from_text(text);
  if (!uri) return no_memory;
  working_uri_set(uri);
  uri_unref(uri);
  return 0;
}

}  // namespace vesk
