/*
 * Turns network device calls into RNDIS messages for a transport and interprets the messages that
 * come back. A control request is sent by rndis_request and then waited for in rndis_wait, which
 * polls the transport until rndis_rx delivers the reply whose id equals awaited; one request is
 * waited for at a time. Frames share the transmit path with a 40-byte header pushed in front, and
 * completion or deferral strips it again. The transport has to be open before the initialise
 * exchange, and a session that was initialised is halted before the transport closes.
 */
#include "drivers/net/rndis.h"

namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_rndis, 1);
constexpr int timed_out = error_code(errnum::etimedout, errfile_rndis, 2);
constexpr int too_short = error_code(errnum::einval, errfile_rndis, 3);
constexpr int bad_range = error_code(errnum::einval, errfile_rndis, 4);
constexpr int failed = error_code(errnum::eio, errfile_rndis, 5);
constexpr int unexpected = error_code(errnum::eproto, errfile_rndis, 6);
constexpr int unknown_status = error_code(errnum::eopnotsupp, errfile_rndis, 7);
constexpr int cannot_wait = error_code(errnum::eopnotsupp, errfile_rndis, 8);
constexpr int no_headroom = error_code(errnum::einval, errfile_rndis, 9);

constexpr u32 wait_polls = 1000;
constexpr u32 info_offset = 20;

// Messages are little-endian, byte by byte so that no alignment is assumed.
u32 get32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }
void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i));
}

rndis_device* rndis_of(network_device* dev) { return static_cast<rndis_device*>(dev->priv); }

// A request buffer: the body, with room for the header in front.
iochunk* request_alloc(size_t body) {
  iochunk* chunk = iochunk_alloc(body + rndis_header_bytes);
  if (!chunk) return nullptr;
  // The reserved bytes let rndis_tx_message push type and length without moving the body. The zero
  // fill covers words that callers leave unset, such as the one at body + 16 in an OID request.
  iochunk_reserve(chunk, rndis_header_bytes);
  memset(iochunk_put(chunk, body), 0, body);
  return chunk;
}

[[nodiscard]] int rndis_tx_message(rndis_device* rndis, u32 type, iochunk* chunk) {
  u32 length = static_cast<u32>(iochunk_len(chunk) + rndis_header_bytes);
  u8* header = static_cast<u8*>(iochunk_push(chunk, rndis_header_bytes));
  put32(header, type);
  put32(header + 4, length);
  return rndis->op->transmit(rndis, chunk);
}

// Sends a request the transport has not taken on failure.
[[nodiscard]] int rndis_request(rndis_device* rndis, u32 type, iochunk* chunk) {
  int rc = rndis_tx_message(rndis, type, chunk);
  if (rc != 0) iochunk_free(chunk);
  return rc;
}

// An id of 0 means nothing is awaited, so no request may use it. The id is set only after transmit
// has returned; a reply therefore has to arrive from the transport's poll, as one delivered inside
// transmit would be ignored. 1000 polls a millisecond apart give up after about a second.
[[nodiscard]] int rndis_wait(rndis_device* rndis, u32 id) {
  rndis->awaited = id;
  for (u32 i = 0; i < wait_polls; i++) {
    if (rndis->awaited == 0) return rndis->result;
    rndis->op->poll(rndis);
    if (rndis->awaited == 0) return rndis->result;
    efi_delay_us(1000);
  }
  // Clearing the id makes rndis_complete ignore a reply that comes in after the timeout.
  rndis->awaited = 0;
  return timed_out;
}

[[nodiscard]] int rndis_initialise(rndis_device* rndis) {
  iochunk* chunk = request_alloc(16);
  if (!chunk) return no_memory;
  u8* body = chunk->data;
  put32(body, rndis_initialise_id);
  put32(body + 4, 1);
  put32(body + 8, 0);
  put32(body + 12, 2048);
  int rc = rndis_request(rndis, rndis_msg::initialise, chunk);
  return rc != 0 ? rc : rndis_wait(rndis, rndis_initialise_id);
}

// A query (no data) or a set (with data) of one OID.
[[nodiscard]] int rndis_oid(rndis_device* rndis, u32 oid, const void* data, size_t length) {
  iochunk* chunk = request_alloc(info_offset + (data ? length : 0));
  if (!chunk) return no_memory;
  u8* body = chunk->data;
  // The OID doubles as the request id, which lets rndis_query_done tell from the id alone what the
  // answer holds.
  put32(body, oid);
  put32(body + 4, oid);
  put32(body + 8, data ? static_cast<u32>(length) : 0);
  // Offsets count from the start of the body, not of the message: five words of 4 bytes put the
  // data at 20. A query has no data, and the word then points just past its body.
  put32(body + 12, info_offset);
  if (data) memcpy(body + info_offset, data, length);
  int rc = rndis_request(rndis, data ? rndis_msg::set : rndis_msg::query, chunk);
  return rc != 0 ? rc : rndis_wait(rndis, oid);
}

[[nodiscard]] int rndis_set_filter(rndis_device* rndis, u32 filter) {
  u8 value[4];
  put32(value, filter);
  return rndis_oid(rndis, rndis_oids::packet_filter, value, sizeof(value));
}

// No reply is waited for, and a failure is dropped because the callers close the transport next
// whatever happens.
void rndis_halt(rndis_device* rndis) {
  iochunk* chunk = request_alloc(4);
  if (!chunk) return;
  (void)rndis_request(rndis, rndis_msg::halt, chunk);
}

void rndis_complete(rndis_device* rndis, u32 id, int result) {
  if (rndis->awaited != 0 && id == rndis->awaited) {
    rndis->awaited = 0;
    rndis->result = result;
  }
}

void rndis_set_link(network_device* dev, bool up) {
  if (up) ndev_set_link_status(dev, 0);
  else ndev_report_link_down(dev);
}

int rndis_query_done(rndis_device* rndis, const u8* body, size_t length) {
  u32 id = get32(body);
  if (get32(body + 4) != 0) return failed;
  u32 info_length = get32(body + 8);
  u32 offset = get32(body + 12);
  // Testing the offset first keeps length - offset from wrapping. With a 22-byte body and offset
  // 16, 6 bytes of data pass and 7 do not.
  if (offset > length || info_length > length - offset) return bad_range;
  const u8* info = body + offset;
  network_device* dev = rndis->netdev;
  switch (id) {
    case rndis_oids::permanent_address:
      // A longer answer is cut to the field, a shorter one leaves the remaining bytes as they
      // were.
      memcpy(dev->hw_address, info, info_length < ndev_hw_address_size ? info_length : ndev_hw_address_size);
      return 0;
    case rndis_oids::current_address:
      memcpy(dev->link_address, info, info_length < ndev_link_address_size ? info_length : ndev_link_address_size);
      return 0;
    case rndis_oids::media_connect_status:
      if (info_length != 4) return unexpected;
      rndis_set_link(dev, get32(info) == 0);
      return 0;
    default:
      return unexpected;
  }
}

int rndis_open(network_device* dev) {
  rndis_device* rndis = rndis_of(dev);
  int rc = rndis->op->open(rndis);
  if (rc != 0) return rc;
  rc = rndis_initialise(rndis);
  if (rc == 0) {
    rc = rndis_set_filter(rndis, rndis_filter_open);
    if (rc == 0) rc = rndis_oid(rndis, rndis_oids::media_connect_status, nullptr, 0);
    // A halt is owed only once initialise has succeeded; the transport is closed on any failure
    // after its own open.
    if (rc != 0) rndis_halt(rndis);
  }
  if (rc != 0) rndis->op->close(rndis);
  return rc;
}

void rndis_close(network_device* dev) {
  rndis_device* rndis = rndis_of(dev);
  (void)rndis_set_filter(rndis, 0);
  rndis_halt(rndis);
  rndis->op->close(rndis);
}

int rndis_transmit(network_device* dev, borrowed_chunk chunk) {
  rndis_device* rndis = rndis_of(dev);
  iochunk* buffer = chunk.get();
  if (iochunk_headroom(buffer) < rndis_packet_header_bytes) return no_headroom;
  u32 frame = static_cast<u32>(iochunk_len(buffer));
  // Headroom for all 40 bytes was checked at once: 32 are pushed here and the last 8 in
  // rndis_tx_message. A 60-byte frame has offset word 32, length word 60 and message length 100.
  u8* header = static_cast<u8*>(iochunk_push(buffer, rndis_packet_header_bytes - rndis_header_bytes));
  memset(header, 0, rndis_packet_header_bytes - rndis_header_bytes);
  put32(header, rndis_packet_header_bytes - rndis_header_bytes);
  put32(header + 4, frame);
  int rc = rndis_tx_message(rndis, rndis_msg::packet, buffer);
  // The network layer finishes a refused frame as it gave it.
  if (rc != 0) iochunk_pull(buffer, rndis_packet_header_bytes);
  return rc;
}

void rndis_poll(network_device* dev) {
  rndis_device* rndis = rndis_of(dev);
  rndis->op->poll(rndis);
}

constexpr ndev_ops rndis_ndev_ops = {
    .open = rndis_open,
    .close = rndis_close,
    .transmit = rndis_transmit,
    .poll = rndis_poll,
    .irq = nullptr,
};

}  // namespace

rndis_device* rndis_alloc(size_t priv_size) {
  network_device* dev = ether_create_device(sizeof(rndis_device) + priv_size);
  if (!dev) return nullptr;
  dev->op = &rndis_ndev_ops;
  rndis_device* rndis = rndis_of(dev);
  rndis->netdev = dev;
  rndis->priv = rndis + 1;
  return rndis;
}

// The transport has to set op before this call. A short session is run to learn both addresses and
// the link state, then halted and closed, so registering leaves the transport closed until
// rndis_open.
int rndis_register(rndis_device* rndis) {
  network_device* dev = rndis->netdev;
  rndis->parent = dev->parent;
  int rc = ndev_attach(dev);
  if (rc != 0) return rc;
  rc = rndis->op->open(rndis);
  if (rc != 0) {
    ndev_detach(dev);
    return rc;
  }
  rc = rndis_initialise(rndis);
  if (rc == 0) {
    rc = rndis_oid(rndis, rndis_oids::permanent_address, nullptr, 0);
    if (rc == 0) rc = rndis_oid(rndis, rndis_oids::current_address, nullptr, 0);
    if (rc == 0) rc = rndis_oid(rndis, rndis_oids::media_connect_status, nullptr, 0);
    rndis_halt(rndis);
  }
  rndis->op->close(rndis);
  if (rc != 0) ndev_detach(dev);
  return rc;
}

void rndis_unregister(rndis_device* rndis) { ndev_detach(rndis->netdev); }

void rndis_free(rndis_device* rndis) {
  network_device* dev = rndis->netdev;
  // Someone may still hold a reference after ndev_put; the null operations keep such a holder from
  // reaching the transport through the device.
  dev->op = &ndev_null_ops;
  ndev_put(dev);
}

void rndis_rx(rndis_device* rndis, iochunk* chunk) {
  network_device* dev = rndis->netdev;
  size_t length = iochunk_len(chunk);
  if (length < rndis_header_bytes) {
    ndev_drop_received(dev, iochunk_handle(chunk), too_short);
    return;
  }
  u32 type = get32(chunk->data);
  iochunk_pull(chunk, rndis_header_bytes);
  const u8* body = chunk->data;
  length -= rndis_header_bytes;
  switch (type) {
    case rndis_msg::packet: {
      u32 offset = length >= 8 ? get32(body) : 0;
      u32 frame = length >= 8 ? get32(body + 4) : 0;
      if (length < 32 || offset > length || frame > length - offset) {
        ndev_drop_received(dev, iochunk_handle(chunk), too_short);
        return;
      }
      // Pulling drops what lies before the frame and unput what follows it: a 96-byte body with
      // offset 32 and frame 60 loses 32 bytes in front and 4 behind.
      iochunk_pull(chunk, offset);
      iochunk_unput(chunk, iochunk_len(chunk) - frame);
      ndev_queue_received(dev, iochunk_handle(chunk));
      return;
    }
    case rndis_msg::initialise_done:
    case rndis_msg::set_done:
      // A reply too short to parse completes nothing, and the waiter runs into its timeout.
      if (length >= (type == rndis_msg::initialise_done ? 40u : 8u))
        rndis_complete(rndis, get32(body), get32(body + 4) != 0 ? failed : 0);
      break;
    case rndis_msg::query_done:
      if (length >= 16) rndis_complete(rndis, get32(body), rndis_query_done(rndis, body, length));
      break;
    case rndis_msg::indicate_status: {
      // At least 12 bytes of message: the status after the header.
      if (length < 4) {
        ndev_drop_received(dev, iochunk_handle(chunk), too_short);
        return;
      }
      u32 status = get32(body);
      if (status == rndis_status_media_connected) rndis_set_link(dev, true);
      else if (status == rndis_status_media_disconnected) rndis_set_link(dev, false);
      else if (status != rndis_status_link_speed) {
        ndev_drop_received(dev, iochunk_handle(chunk), unknown_status);
        return;
      }
      break;
    }
    default:
      ndev_drop_received(dev, iochunk_handle(chunk), unexpected);
      return;
  }
  iochunk_free(chunk);
}

void rndis_tx_complete_err(rndis_device* rndis, iochunk* chunk, int status) {
  network_device* dev = rndis->netdev;
  if (iochunk_len(chunk) < rndis_header_bytes) {
    ndev_counters_record(&dev->tx_stats, too_short);
    return;
  }
  // Requests were built in this layer and are freed here, while a frame returns to the network
  // layer without the header that was pushed.
  if (get32(chunk->data) != rndis_msg::packet) {
    iochunk_free(chunk);
    return;
  }
  iochunk_pull(chunk, rndis_packet_header_bytes);
  ndev_finish_send(dev, borrowed_chunk(chunk), status);
}

int rndis_tx_defer(rndis_device* rndis, iochunk* chunk) {
  // Only frames can be put off; a request gets cannot_wait with its chunk untouched, so it still
  // belongs to the caller. Stripping the header lets a later rndis_transmit push a new one.
  if (iochunk_len(chunk) < rndis_packet_header_bytes || get32(chunk->data) != rndis_msg::packet) return cannot_wait;
  iochunk_pull(chunk, rndis_packet_header_bytes);
  ndev_defer_send(rndis->netdev, borrowed_chunk(chunk));
  return 0;
}

}  // namespace vesk
