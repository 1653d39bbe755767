/*
 * Carries RNDIS messages over a Hyper-V VMBus channel. Opening shares a receive buffer with the
 * host, opens the channel and runs the control requests in turn, waiting for the completion of one
 * before sending the next. A transmit takes a tag from a ring of free ones and sends the chunk's
 * pages; the completion with that tag returns the chunk to the RNDIS layer and the tag to the
 * ring. Received messages are acknowledged to the host and then passed up one by one. The channel
 * handlers find their device through the child's private pointer, so it has to be set before
 * registration.
 */
#include "drivers/net/netvsc.h"

namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_netvsc, 1);
constexpr int timed_out = error_code(errnum::etimedout, errfile_netvsc, 2);
constexpr int short_reply = error_code(errnum::einval, errfile_netvsc, 3);
constexpr int bad_reply = error_code(errnum::eproto, errfile_netvsc, 4);
constexpr int unexpected_completion = error_code(errnum::epipe, errfile_netvsc, 5);
constexpr int not_rndis = error_code(errnum::einval, errfile_netvsc, 6);
constexpr int outside_buffer = error_code(errnum::erange, errfile_netvsc, 7);
constexpr int unsupported = error_code(errnum::eopnotsupp, errfile_netvsc, 8);
constexpr int canceled = error_code(errnum::ecanceled, errfile_netvsc, 9);

// With the 1000 microsecond pause per round, a control request waits about one second before it
// times out.
constexpr u32 wait_polls = 1000;
constexpr u32 nvsp_success = 1;
constexpr u32 no_section = 0xffffffff;
constexpr u32 data_channel = 0;
constexpr u32 control_channel = 1;

// Built byte by byte, lowest first, so p needs no alignment and the host's word order does not
// matter.
u32 get32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }
void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i));
}
void put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

// The low 16 bits are zero and hold the tag: base plus 0x22 gives 0x22 back when the base is
// subtracted.
constexpr u64 xid_base = u64{hyperv_vendor_id} << 16;

netvsc_device* netvsc_of(rndis_device* rndis) { return static_cast<netvsc_device*>(rndis->priv); }
netvsc_device* netvsc_of(vmbus_child* child) { return netvsc_of(static_cast<rndis_device*>(child->priv)); }

int netvsc_rx_buffer_copy(vmbus_xfer_buffer* xfer, void* destination, size_t offset, size_t length) {
  netvsc_rx_buffer* rx = list_entry(&xfer->links, netvsc_rx_buffer, xfer.links);
  // Testing the offset first keeps the subtraction from wrapping. With a 65536-byte buffer, offset
  // 65000 leaves 536 bytes, so a length of 600 is refused.
  if (offset > rx->length || length > rx->length - offset) return outside_buffer;
  memcpy(destination, rx->data + offset, length);
  return 0;
}
constexpr vmbus_xfer_buffer_ops rx_buffer_ops = {netvsc_rx_buffer_copy};

// Checks a reply of the given type: long enough, and its status (the word
// at status_at) success.
int check_reply(const void* data, size_t length, size_t minimum, u32 type, size_t status_at) {
  const u8* p = static_cast<const u8*>(data);
  // Tested before any word is read; the callers' minimums, 32 and 28, reach past their status
  // words at 12 and 4.
  if (length < minimum) return short_reply;
  if (get32(p) != type || get32(p + status_at) != nvsp_success) return bad_reply;
  return 0;
}

// Sends one control message and polls the channel until netvsc_recv_completion clears awaited and
// leaves the outcome in result. One request can be outstanding at a time, since there is a single
// awaited tag.
[[nodiscard]] int netvsc_control(netvsc_device* nvs, u32 tag, const u8* message) {
  vmbus_child* child = nvs->child;
  int rc = vmbus_send_inband(child, xid_base + tag, message, nvsp_message_size);
  if (rc != 0) return rc;
  nvs->awaited = tag;
  for (u32 i = 0; i < wait_polls; i++) {
    if (nvs->awaited == 0) return nvs->result;
    (void)vmbus_child_poll(child);
    // Tested again right after the poll, so an answer just handled costs no further delay.
    if (nvs->awaited == 0) return nvs->result;
    efi_delay_us(1000);
  }
  // With no tag awaited, a late completion can't overwrite the result of a later request.
  nvs->awaited = 0;
  return timed_out;
}

int netvsc_recv_data(vmbus_child* child, u64 xid, const void* data, size_t length, list_node* buffers);
int netvsc_recv_completion(vmbus_child* child, u64 xid, const void* data, size_t length);
int netvsc_recv_unsupported(vmbus_child*, u64, const void*, size_t) { return unsupported; }
int netvsc_cancel_unsupported(vmbus_child*, u64) { return unsupported; }
constexpr vmbus_packet_handlers netvsc_handlers = {netvsc_recv_unsupported, netvsc_recv_data,
                                                   netvsc_recv_completion, netvsc_cancel_unsupported};

// Undoes the buffer part of netvsc_open. The memory is freed only once the host's mapping of it is
// gone.
void netvsc_destroy_rx(netvsc_device* nvs) {
  netvsc_rx_buffer* rx = &nvs->rx;
  list_unlink(&rx->xfer.links);
  // A buffer the host may still hold is left to it.
  if (vmbus_gpadl_destroy(nvs->child, rx->gpadl) == 0) (void)efi_umem_realloc(rx->data, 0);
  rx->data = nullptr;
}

int netvsc_open(rndis_device* rndis) {
  netvsc_device* nvs = netvsc_of(rndis);
  vmbus_child* child = nvs->child;
  netvsc_rx_buffer* rx = &nvs->rx;

  rx->data = static_cast<u8*>(efi_umem_realloc(nullptr, rx->length));
  if (!rx->data) return no_memory;
  int id = vmbus_gpadl_create(child, rx->data, rx->length);
  if (id < 0) {
    (void)efi_umem_realloc(rx->data, 0);
    rx->data = nullptr;
    return id;
  }
  rx->gpadl = static_cast<u32>(id);
  // The buffer is on the child's list before the channel opens, so its page set is known when the
  // first packet comes.
  list_insert_back(&rx->xfer.links, &child->xfer_buffers);

  int rc = vmbus_child_open(child, &netvsc_handlers, netvsc_ring_bytes, netvsc_ring_bytes, netvsc_packet_limit);
  if (rc != 0) {
    netvsc_destroy_rx(nvs);
    return rc;
  }
  u8 m[nvsp_message_size] = {};
  put32(m, nvsp_msg::init);
  put32(m + 4, 2);
  put32(m + 8, 2);
  rc = netvsc_control(nvs, netvsc_tag::init, m);
  if (rc == 0) {
    memset(m, 0, sizeof(m));
    put32(m, nvsp_msg::ndis_version);
    put32(m + 4, 6);
    put32(m + 8, 1);
    rc = netvsc_control(nvs, netvsc_tag::ndis_version, m);
  }
  if (rc == 0) {
    // Refilled at each open: tags 0 to 31 are free and both counters start level.
    for (u32 i = 0; i < netvsc_tx_slots; i++) {
      nvs->tx_free[i] = static_cast<u8>(i);
      nvs->tx_buffers[i] = nullptr;
    }
    nvs->tx_prod = nvs->tx_cons = 0;
    memset(m, 0, sizeof(m));
    put32(m, rx->establish_type);
    put32(m + 4, rx->gpadl);
    put16(m + 8, rx->xfer.pageset);
    rc = netvsc_control(nvs, rx->establish_tag, m);
  }
  // A failed request undoes the steps in reverse: the channel closes before its receive buffer
  // goes.
  if (rc != 0) {
    vmbus_child_close(child);
    netvsc_destroy_rx(nvs);
  }
  return rc;
}

void netvsc_close(rndis_device* rndis) {
  netvsc_device* nvs = netvsc_of(rndis);
  vmbus_child* child = nvs->child;
  u8 m[nvsp_message_size] = {};
  put32(m, nvs->rx.revoke_type);
  put16(m + 4, nvs->rx.xfer.pageset);
  (void)netvsc_control(nvs, nvs->rx.revoke_tag, m);
  // Transmits still unanswered after the revoke are canceled, so their chunks go back to the RNDIS
  // layer with an error.
  for (u32 tag = 0; tag < netvsc_tx_slots; tag++) {
    iochunk* buffer = nvs->tx_buffers[tag];
    if (!buffer) continue;
    nvs->tx_buffers[tag] = nullptr;
    nvs->tx_free[nvs->tx_cons++ % netvsc_tx_slots] = static_cast<u8>(tag);
    (void)vmbus_send_cancel(child, xid_base + tag);
    rndis_tx_complete_err(rndis, buffer, canceled);
  }
  vmbus_child_close(child);
  netvsc_destroy_rx(nvs);
}

int netvsc_transmit(rndis_device* rndis, iochunk* chunk) {
  netvsc_device* nvs = netvsc_of(rndis);
  // The counters run freely and their difference is the number in flight, right even after they
  // wrap because 32 divides 2^32. A chunk that finds no free tag is deferred, not failed.
  if (nvs->tx_prod - nvs->tx_cons >= nvs->tx_count) return rndis_tx_defer(rndis, chunk);
  u32 tag = nvs->tx_free[nvs->tx_prod % netvsc_tx_slots];
  // A chunk too short to hold a message type counts as control traffic.
  bool packet = iochunk_len(chunk) >= 4 && get32(chunk->data) == rndis_msg::packet;
  u8 m[nvsp_message_size] = {};
  put32(m, nvsp_msg::rndis_packet);
  put32(m + 4, packet ? data_channel : control_channel);
  put32(m + 8, no_section);
  put32(m + 12, 0);
  int rc = vmbus_send_pages(nvs->child, xid_base + tag, m, sizeof(m), chunk);
  // Neither the tag nor the chunk has been recorded yet, so a refused send leaves the slot free.
  if (rc != 0) return rc;
  nvs->tx_buffers[tag] = chunk;
  nvs->tx_prod++;
  return 0;
}

void netvsc_poll(rndis_device* rndis) {
  vmbus_child* child = netvsc_of(rndis)->child;
  // A packet the channel refuses may stay where it is: stop there rather
  // than spin on it.
  while (child->in && !vmbus_inbound_empty(child)) {
    if (vmbus_child_poll(child) != 0) break;
  }
}

constexpr rndis_ops netvsc_ops = {netvsc_open, netvsc_close, netvsc_transmit, netvsc_poll};

int netvsc_recv_completion(vmbus_child* child, u64 xid, const void* data, size_t length) {
  netvsc_device* nvs = netvsc_of(child);
  // An xid below the base wraps to a huge tag, hence the test of xid itself beside the range.
  // Transmit tags end at 31 and control tags start at 0x20, so the two can't be confused.
  u64 tag = xid - xid_base;
  if (xid >= xid_base && tag < netvsc_tx_slots && nvs->tx_buffers[tag]) {
    iochunk* buffer = nvs->tx_buffers[tag];
    nvs->tx_buffers[tag] = nullptr;
    // Tags return in order of completion: if tag 5 finishes first, it goes to entry 0 and is used
    // by the 33rd send.
    nvs->tx_free[nvs->tx_cons++ % netvsc_tx_slots] = static_cast<u8>(tag);
    rndis_tx_complete_err(nvs->rndis, buffer, 0);
    return 0;
  }
  int rc;
  bool ours = xid >= xid_base && tag <= 0xffff;
  if (!ours) rc = unexpected_completion;
  else if (tag == netvsc_tag::init) rc = check_reply(data, length, 32, nvsp_msg::init_done, 12);
  else if (tag == nvs->rx.establish_tag) rc = check_reply(data, length, 28, nvsp_msg::rx_established, 4);
  else if (nvs->awaited != 0 && tag == nvs->awaited) rc = 0;
  else rc = unexpected_completion;
  // A bad reply also ends the wait: netvsc_control returns the error at once instead of timing
  // out.
  if (ours && nvs->awaited != 0 && tag == nvs->awaited) {
    nvs->awaited = 0;
    nvs->result = rc;
  }
  return rc;
}

void free_buffers(list_node* buffers) {
  while (!list_empty(buffers)) {
    iochunk* c = list_entry(buffers->next, iochunk, links);
    list_unlink(&c->links);
    iochunk_free(c);
  }
}

int netvsc_recv_data(vmbus_child* child, u64 xid, const void* data, size_t length, list_node* buffers) {
  netvsc_device* nvs = netvsc_of(child);
  if (length < nvsp_message_size || get32(static_cast<const u8*>(data)) != nvsp_msg::rndis_packet) {
    free_buffers(buffers);
    return not_rndis;
  }
  // Acknowledged before the chunks go up; if that fails they are freed here, because nobody else
  // would.
  int rc = vmbus_send_complete(child, xid, nullptr, 0);
  if (rc != 0) {
    free_buffers(buffers);
    return rc;
  }
  while (!list_empty(buffers)) {
    iochunk* c = list_entry(buffers->next, iochunk, links);
    list_unlink(&c->links);
    rndis_rx(nvs->rndis, c);
  }
  return 0;
}

}  // namespace

int netvsc_probe(vmbus_child* child) {
  rndis_device* rndis = rndis_alloc(sizeof(netvsc_device));
  if (!rndis) return no_memory;
  rndis->op = &netvsc_ops;
  rndis->netdev->parent = &child->dev;
  netvsc_device* nvs = netvsc_of(rndis);
  nvs->child = child;
  nvs->rndis = rndis;
  nvs->tx_count = netvsc_tx_slots;
  nvs->rx.xfer.pageset = netvsc_rx_pageset;
  nvs->rx.xfer.ops = &rx_buffer_ops;
  // Linked to itself so that the entry is valid before the first open.
  list_init(&nvs->rx.xfer.links);
  nvs->rx.establish_type = nvsp_msg::establish_rx;
  nvs->rx.establish_tag = netvsc_tag::establish_rx;
  nvs->rx.revoke_type = nvsp_msg::revoke_rx;
  nvs->rx.revoke_tag = netvsc_tag::revoke_rx;
  nvs->rx.length = netvsc_rx_buffer_size;
  // Set before registration because completions and data reach the device through it.
  child->priv = rndis;
  int rc = rndis_register(rndis);
  if (rc != 0) {
    child->priv = nullptr;
    rndis_free(rndis);
  }
  return rc;
}

void netvsc_remove(vmbus_child* child) {
  auto* rndis = static_cast<rndis_device*>(child->priv);
  if (!rndis) return;
  // The private pointer stays set during this call, as a completion handled meanwhile still looks
  // it up.
  rndis_unregister(rndis);
  rndis_free(rndis);
  child->priv = nullptr;
}

}  // namespace vesk
