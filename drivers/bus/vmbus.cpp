/*
 * Connects a guest to its hypervisor's device bus and carries packets over each device's pair of
 * shared rings. Probing agrees on a protocol version, turns offers that have a driver into child
 * devices and probes them. A driver then opens its child, which shares one memory block holding
 * both rings with the host, sends packets and polls for incoming ones. Control requests are
 * strictly one at a time: each waits for its own reply in the session's single reply area, so its
 * fields must be read before the next request.
 */
#include "drivers/bus/vmbus.h"

#include "drivers/bus/regs.h"

namespace vesk {
namespace {

// Control messages travel on connection 1 as hypervisor message type 1
// and arrive on interrupt source 2; events go to connection 2, flag 0.
constexpr u32 control_connection = 1;
constexpr u32 control_message_type = 1;
constexpr u32 control_source = 2;
constexpr u32 event_connection = 2;

enum : u32 {
  msg_offer = 1,
  msg_request_offers = 3,
  msg_all_offers = 4,
  msg_open = 5,
  msg_open_result = 6,
  msg_close = 7,
  msg_gpadl_header = 8,
  msg_gpadl_created = 10,
  msg_gpadl_teardown = 11,
  msg_gpadl_torn_down = 12,
  msg_initiate_contact = 14,
  msg_version_response = 15,
  msg_unload = 16,
  msg_unload_response = 17,
};

constexpr u32 version_3_0 = 0x30000;
constexpr u32 version_0_13 = 0xd;

enum : u16 {
  pkt_inband = 6,
  pkt_xfer_pages = 7,
  pkt_gpa_direct = 9,
  pkt_cancel = 10,
  pkt_completion = 11,
};
constexpr u16 pkt_completion_requested = 1;

constexpr size_t page_size = 4096;
constexpr u32 gpadl_pages_max = 26;
// Channels whose bit fits the second half of the interrupt page.
constexpr u32 relid_limit = 2048 * 8;
// A host that never ends its offer list still lets the probe end.
constexpr u32 offers_max = 256;

constexpr int wrong_hv_type = error_code(errnum::einval, errfile_vmbus, 1);
constexpr int bad_reply = error_code(errnum::eproto, errfile_vmbus, 1);
constexpr int short_reply = error_code(errnum::eproto, errfile_vmbus, 2);
constexpr int too_many_offers = error_code(errnum::eproto, errfile_vmbus, 3);
constexpr int version_refused = error_code(errnum::enotsup, errfile_vmbus, 1);
constexpr int no_memory_session = error_code(errnum::enomem, errfile_vmbus, 1);
constexpr int no_memory_child = error_code(errnum::enomem, errfile_vmbus, 2);
constexpr int no_memory_ring = error_code(errnum::enomem, errfile_vmbus, 3);
constexpr int no_memory_range = error_code(errnum::enomem, errfile_vmbus, 4);
constexpr int gpadl_too_long = error_code(errnum::emsgsize, errfile_vmbus, 1);
constexpr int ring_full = error_code(errnum::enobufs, errfile_vmbus, 1);
constexpr int bad_ring_index = error_code(errnum::einval, errfile_vmbus, 2);
constexpr int bad_header = error_code(errnum::einval, errfile_vmbus, 3);
constexpr int bad_ranges = error_code(errnum::einval, errfile_vmbus, 4);
constexpr int packet_too_long = error_code(errnum::erange, errfile_vmbus, 1);
constexpr int no_pageset = error_code(errnum::enoent, errfile_vmbus, 1);
constexpr int unknown_packet = error_code(errnum::enotsup, errfile_vmbus, 1);
constexpr int chunk_too_long = error_code(errnum::emsgsize, errfile_vmbus, 2);

// Fields go through memcpy because packet and message offsets need not be aligned for their type.
void put32(u8* p, u32 v) { memcpy(p, &v, 4); }
void put16(u8* p, u16 v) { memcpy(p, &v, 2); }
void put64(u8* p, u64 v) { memcpy(p, &v, 8); }
u32 get32(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}
u16 get16(const u8* p) {
  u16 v;
  memcpy(&v, p, 2);
  return v;
}
u64 get64(const u8* p) {
  u64 v;
  memcpy(&v, p, 8);
  return v;
}
u64 address_of(const void* p) { return static_cast<u64>(reinterpret_cast<uptr>(p)); }

int control_post(hyperv_host* host, const u8* data, size_t length) {
  return hyperv_message_post(host, control_connection, control_message_type, data, length);
}

// Waits for the next control message; the reply is `need` bytes at least
// (its fields are the host's: checked against the payload size first).
int control_wait(hyperv_host* host, u32 type, size_t need) {
  // A message of another type is an error, not skipped, so no second request may be outstanding.
  // The length check of 8 comes before the type is read, and `need` is checked before callers read
  // further fields.
  int rc = hyperv_message_wait(host, control_source);
  if (rc != 0) return rc;
  if (hyperv_message_type(host) != control_message_type) return wrong_hv_type;
  if (hyperv_message_length(host) < 8) return short_reply;
  if (get32(host->vmbus->reply) != type) return bad_reply;
  if (hyperv_message_length(host) < need) return short_reply;
  return 0;
}

int contact_initiate(hyperv_host* host, u32 version) {
  vmbus_session* s = host->vmbus;
  u8 m[40] = {};
  put32(m, msg_initiate_contact);
  put32(m + 8, version);
  // The host gets the addresses of these three pages here, so they must stay allocated until the
  // contact is unloaded.
  put64(m + 16, address_of(s->interrupt_page));
  put64(m + 24, address_of(s->monitor_page1));
  put64(m + 32, address_of(s->monitor_page2));
  int rc = control_post(host, m, sizeof(m));
  if (rc == 0) rc = control_wait(host, msg_version_response, 16);
  if (rc != 0) return rc;
  // Byte 8 says whether the host accepts the version; the version it reports must also be the one
  // asked for.
  if (s->reply[8] == 0) return version_refused;
  if (get32(s->reply + 12) != version) return bad_reply;
  return 0;
}

int contact_unload(hyperv_host* host) {
  u8 m[8] = {};
  put32(m, msg_unload);
  int rc = control_post(host, m, sizeof(m));
  if (rc == 0) rc = control_wait(host, msg_unload_response, 8);
  return rc;
}

int event_trigger(vmbus_child* child) { return hyperv_event_signal(child->host, event_connection, 0); }

int monitor_trigger(vmbus_child* child) {
  u8* page = static_cast<u8*>(child->host->vmbus->monitor_page2);
  // Each group of 32 monitor ids has an 8-byte slot after the first 8 bytes. Id 37 is bit 5 of the
  // word at offset 16. The update is atomic because the host changes the same word.
  auto* pending = reinterpret_cast<u32*>(page + 8 + 8 * (child->monitor_id / 32));
  __atomic_fetch_or(pending, u32{1} << (child->monitor_id & 31), __ATOMIC_SEQ_CST);
  return 0;
}

void session_free(hyperv_host* host) {
  vmbus_session* s = host->vmbus;
  hyperv_pages_free(host, s->interrupt_page, s->monitor_page1, s->monitor_page2, nullptr);
  free(s);
  host->vmbus = nullptr;
}

// Frees children without calling `remove`, so it is for those whose driver was never probed,
// failed its probe or has already been removed.
void children_free(bus_root* root) {
  while (!list_empty(&root->dev.children)) {
    hw_device* dev = hwdev_from_siblings(root->dev.children.next);
    hwdev_unlink(dev);
    free(vmbus_child_from_dev(dev));
  }
}

const vmbus_driver_desc* driver_for(const u8* type) {
  for (const vmbus_driver_desc& driver : vmbus_driver_table)
    if (memcmp(driver.type, type, 16) == 0) return &driver;
  return nullptr;
}

int child_add(hyperv_host* host, bus_root* root, const u8* offer) {
  const vmbus_driver_desc* driver = driver_for(offer + 8);
  // An offer without a driver, or with a channel number out of range, is passed over with 0 so
  // that the remaining offers are still collected.
  if (!driver) return 0;
  u32 relid = get32(offer + 184);
  // The channel's bit in the interrupt page must lie in the page.
  if (relid >= relid_limit) return 0;
  auto* child = static_cast<vmbus_child*>(malloc_zeroed(sizeof(vmbus_child)));
  if (!child) return no_memory_child;
  (void)snprintf(child->dev.name, sizeof(child->dev.name), "vmbus:%02x", relid);
  child->dev.desc.bus_type = hw_bus_type::hyperv;
  child->dev.driver_name = driver->name;
  child->dev.parent = &root->dev;
  list_init(&child->dev.children);
  list_insert_back(&child->dev.siblings, &root->dev.children);
  child->host = host;
  child->relid = relid;
  child->monitor_id = offer[188];
  // The offer's byte 189 chooses how this channel wakes the host: a bit in the monitor page, or an
  // event call.
  child->signal = offer[189] ? monitor_trigger : event_trigger;
  list_init(&child->xfer_buffers);
  child->driver = driver;
  return 0;
}

int offers_collect(hyperv_host* host, bus_root* root) {
  u8 m[8] = {};
  put32(m, msg_request_offers);
  int rc = control_post(host, m, sizeof(m));
  for (u32 n = 0; rc == 0; n++) {
    // n counts messages: 256 offers and the end message, at n = 256, are accepted. On an error the
    // children added so far stay on the list, and the caller frees them.
    if (n > offers_max) return too_many_offers;
    rc = hyperv_message_wait(host, control_source);
    if (rc != 0) return rc;
    if (hyperv_message_type(host) != control_message_type) return wrong_hv_type;
    if (hyperv_message_length(host) < 8) return short_reply;
    u32 type = get32(host->vmbus->reply);
    if (type == msg_all_offers) return 0;
    if (type != msg_offer) return bad_reply;
    // 190 bytes cover the last field that child_add reads, byte 189.
    if (hyperv_message_length(host) < 190) return short_reply;
    rc = child_add(host, root, host->vmbus->reply);
  }
  return rc;
}

vmbus_child* child_at(list_node* node) { return vmbus_child_from_dev(hwdev_from_siblings(node)); }

int children_probe(bus_root* root) {
  list_for_each(node, &root->dev.children) {
    vmbus_child* child = child_at(node);
    int rc = child->driver->probe(child);
    if (rc == 0) continue;
    // Undoes the earlier probes in reverse order. The child that failed is not removed, so its
    // probe must clean up after itself; the children stay linked.
    for (list_node* back = node->prev; back != &root->dev.children; back = back->prev) {
      vmbus_child* done = child_at(back);
      done->driver->remove(done);
    }
    return rc;
  }
  return 0;
}

// Ring data access, wrapping at the end of the data area.
void ring_put(u8* ring, u32 length, u32 offset, const void* data, u32 bytes) {
  u8* area = ring + page_size;
  // The data area starts one page in, after the control page. For a 4096-byte area, 16 bytes at
  // offset 4088 split into 8 at the end and 8 at the start. The offset must be below `length`, and
  // `bytes` must not exceed it.
  u32 first = length - offset < bytes ? length - offset : bytes;
  memcpy(area + offset, data, first);
  memcpy(area, static_cast<const u8*>(data) + first, bytes - first);
}

void ring_get(const u8* ring, u32 length, u32 offset, void* data, u32 bytes) {
  const u8* area = ring + page_size;
  u32 first = length - offset < bytes ? length - offset : bytes;
  memcpy(data, area + offset, first);
  memcpy(static_cast<u8*>(data) + first, area, bytes - first);
}

// Word 0 is the write index, word 1 the read index and word 2 the interrupt mask. The reads are
// volatile because the host updates the page concurrently.
volatile u32* ring_control(u8* ring) { return reinterpret_cast<volatile u32*>(ring); }

// An index the host wrote: a multiple of 8 inside the data area.
bool index_ok(u32 index, u32 length) { return index < length && (index & 7) == 0; }

int ring_send(vmbus_child* child, u8* header, u32 header_bytes, const void* data, u32 length) {
  volatile u32* control = ring_control(child->out);
  u32 size = child->out_len;
  // Pads the data to a multiple of 8: length 13 gets 3 bytes, and with a 16-byte header the packet
  // is 32 bytes, followed by an 8-byte trailer.
  u32 padding = (0u - length) & 7;
  u32 packet = header_bytes + length + padding;
  u32 write = control[0];
  u32 read = control[1];
  if (!index_ok(read, size) || !index_ok(write, size)) return bad_ring_index;
  // The mask handles a wrapped write index and needs a ring size that is a power of two.
  u32 used = (write - read) & (size - 1);
  // A completely full ring would have equal indexes and look empty, so at least 8 bytes stay free.
  // With size 4096 and 4056 used, a 32-byte packet needs 40 more and is refused.
  if (used + packet + 8 >= size) return ring_full;
  put16(header + 4, static_cast<u16>(packet / 8));
  u32 at = write;
  ring_put(child->out, size, at, header, header_bytes);
  at = (at + header_bytes) & (size - 1);
  ring_put(child->out, size, at, data, length);
  at = (at + length) & (size - 1);
  u8 tail[16] = {};
  // The trailer holds the packet's start index in its upper half. Padding of 7 at most plus 8 fits
  // the 16-byte buffer.
  put64(tail + padding, u64{write} << 32);
  ring_put(child->out, size, at, tail, padding + 8);
  at = (at + padding + 8) & (size - 1);
  // The packet must be in memory before the write index exposes it to the host.
  wmb();
  control[0] = at;
  // The new index must be visible before the mask and read index are loaded, or both sides could
  // miss each other and the packet would wait without a signal.
  mb();
  // The host is signalled only if it had consumed everything before this packet and has not masked
  // interrupts. An error from the signal is returned although the packet is already in the ring.
  if (control[2] == 0 && control[1] == write) {
    u8* page = static_cast<u8*>(child->host->vmbus->interrupt_page) + 2048;
    __atomic_fetch_or(reinterpret_cast<u32*>(page) + child->relid / 32, u32{1} << (child->relid & 31),
                      __ATOMIC_SEQ_CST);
    return child->signal(child);
  }
  return 0;
}

// Lengths are stored in 8-byte units. The total length at offset 4 is left to ring_send, which
// knows the padding.
void header_fill(u8* header, u16 type, u16 header_bytes, u16 flags, u64 xid) {
  put16(header, type);
  put16(header + 2, static_cast<u16>(header_bytes / 8));
  put16(header + 6, flags);
  put64(header + 8, xid);
}

int send_simple(vmbus_child* child, u16 type, u16 flags, u64 xid, const void* data, size_t length) {
  // Checked while still a size_t, so that the cast keeps the value and the sums in ring_send
  // cannot wrap.
  if (length > child->out_len) return ring_full;
  u8 header[16] = {};
  header_fill(header, type, 16, flags, xid);
  return ring_send(child, header, 16, data, static_cast<u32>(length));
}

void chunks_free(list_node* list) {
  while (!list_empty(list)) {
    list_node* node = list->next;
    list_unlink(node);
    iochunk_free(list_entry(node, iochunk, links));
  }
}

vmbus_xfer_buffer* xfer_buffer_find(vmbus_child* child, u16 pageset) {
  list_for_each(node, &child->xfer_buffers) {
    auto* buffer = list_entry(node, vmbus_xfer_buffer, links);
    if (buffer->pageset == pageset) return buffer;
  }
  return nullptr;
}

// Builds one I/O buffer per range of a transfer-page packet, the last
// range first.
int ranges_fill(vmbus_child* child, const u8* packet, u32 header_bytes, list_node* list) {
  if (header_bytes < 24) return bad_ranges;
  u32 count = get32(packet + 20);
  // Dividing the header space rather than multiplying the count avoids overflow: a 40-byte header
  // holds at most (40 - 24) / 8 = 2 ranges.
  if (count > (header_bytes - 24) / 8) return bad_ranges;
  vmbus_xfer_buffer* buffer = xfer_buffer_find(child, get16(packet + 16));
  if (!buffer) return no_pageset;
  for (u32 i = 0; i < count; i++) {
    u32 bytes = get32(packet + 24 + 8 * i);
    u32 offset = get32(packet + 28 + 8 * i);
    iochunk* chunk = iochunk_alloc(bytes);
    if (!chunk) {
      chunks_free(list);
      return no_memory_range;
    }
    // Linked before the copy, so that chunks_free also releases this chunk if the copy fails.
    list_insert_front(&chunk->links, list);
    int rc = buffer->ops->copy(buffer, iochunk_put(chunk, bytes), offset, bytes);
    if (rc != 0) {
      chunks_free(list);
      return rc;
    }
  }
  return 0;
}

}  // namespace

int vmbus_bus_probe(hyperv_host* host, bus_root* root) {
  auto* s = static_cast<vmbus_session*>(malloc_zeroed(sizeof(vmbus_session)));
  if (!s) return no_memory_session;
  host->vmbus = s;
  s->reply = host->message_buffer + hyperv_message_header;
  s->next_gpadl = hyperv_vendor_id << 16;
  int rc = hyperv_pages_alloc(host, &s->interrupt_page, &s->monitor_page1, &s->monitor_page2, nullptr);
  if (rc != 0) {
    free(s);
    host->vmbus = nullptr;
    return rc;
  }
  // Replies arrive on this source, so it is opened before the first request.
  hyperv_sint_unmask(host, control_source);
  // The first contact is unloaded before the second one, at the lower version, which the offers
  // and channels then use.
  rc = contact_initiate(host, version_3_0);
  if (rc == 0) rc = contact_unload(host);
  if (rc == 0) rc = contact_initiate(host, version_0_13);
  if (rc != 0) {
    hyperv_sint_mask(host, control_source);
    session_free(host);
    return rc;
  }
  rc = offers_collect(host, root);
  if (rc == 0) rc = children_probe(root);
  if (rc != 0) {
    // Tear-down order matters: the unload still needs the source for its reply, and the pages are
    // freed after the host has been asked to let go of them.
    children_free(root);
    (void)contact_unload(host);
    hyperv_sint_mask(host, control_source);
    session_free(host);
    return rc;
  }
  return 0;
}

void vmbus_bus_remove(hyperv_host* host, bus_root* root) {
  // Without a session there is nothing to undo, so a repeated call does nothing.
  if (!host->vmbus) return;
  while (!list_empty(&root->dev.children)) {
    vmbus_child* child = child_at(root->dev.children.next);
    // Drivers are removed while the session still exists, because closing a channel exchanges
    // control messages.
    child->driver->remove(child);
    hwdev_unlink(&child->dev);
    free(child);
  }
  (void)contact_unload(host);
  hyperv_sint_mask(host, control_source);
  session_free(host);
}

// Gives the host access to a memory range and returns its id. Negative results are errors, so ids
// must stay below 2^31.
int vmbus_gpadl_create(vmbus_child* child, const void* address, size_t length) {
  u64 start = address_of(address);
  if (length == 0) return gpadl_too_long;
  u32 pages = vmbus_page_count(start, length);
  // The one header message must hold every page number.
  if (length > u64{gpadl_pages_max} * page_size || pages > gpadl_pages_max) return gpadl_too_long;
  hyperv_host* host = child->host;
  u32 id = ++host->vmbus->next_gpadl;
  u8 m[28 + 8 * gpadl_pages_max] = {};
  put32(m, msg_gpadl_header);
  put32(m + 8, child->relid);
  put32(m + 12, id);
  // The range record is 8 bytes of length and offset plus 8 per page. For start 0x12345f00 and
  // length 0x200 the offset is 0xf00 and the pages are 0x12345 and 0x12346.
  put16(m + 16, static_cast<u16>(8 * pages + 8));
  put16(m + 18, 1);
  put32(m + 20, static_cast<u32>(length));
  put32(m + 24, static_cast<u32>(start & 0xfff));
  for (u32 i = 0; i < pages; i++) put64(m + 28 + 8 * i, start / page_size + i);
  int rc = control_post(host, m, 28 + 8 * pages);
  if (rc == 0) rc = control_wait(host, msg_gpadl_created, 20);
  if (rc != 0) return rc;
  const u8* r = host->vmbus->reply;
  if (get32(r + 8) != child->relid || get32(r + 12) != id || get32(r + 16) != 0) return bad_reply;
  return static_cast<int>(id);
}

// The memory may be reused only after this returns 0; until then the host may still access it.
int vmbus_gpadl_destroy(vmbus_child* child, u32 id) {
  hyperv_host* host = child->host;
  u8 m[16] = {};
  put32(m, msg_gpadl_teardown);
  put32(m + 8, child->relid);
  put32(m + 12, id);
  int rc = control_post(host, m, sizeof(m));
  if (rc == 0) rc = control_wait(host, msg_gpadl_torn_down, 12);
  if (rc != 0) return rc;
  if (get32(host->vmbus->reply + 8) != id) return bad_reply;
  return 0;
}

int vmbus_child_open(vmbus_child* child, const vmbus_packet_handlers* handlers, u32 out_len, u32 in_len,
                     u32 packet_limit) {
  u8* packet = static_cast<u8*>(malloc(packet_limit));
  // One block holds an outgoing control page and data area, then the incoming pair. It is shared
  // as a single range of at most 26 pages, so the two data areas together can have 24. Both
  // lengths must be powers of two and whole pages.
  size_t ring_bytes = size_t{out_len} + in_len + 2 * page_size;
  u8* ring = static_cast<u8*>(heap_alloc_aligned(ring_bytes, page_size, 0));
  if (!packet || !ring) {
    free(packet);
    if (ring) heap_free_sized(ring, ring_bytes);
    return no_memory_ring;
  }
  memset(ring, 0, ring_bytes);
  int id = vmbus_gpadl_create(child, ring, ring_bytes);
  int rc = id < 0 ? id : 0;
  if (rc == 0) {
    u32 open_id = static_cast<u32>(random());
    u8 m[148] = {};
    put32(m, msg_open);
    put32(m + 8, child->relid);
    put32(m + 12, open_id);
    put32(m + 16, static_cast<u32>(id));
    // Page index of the incoming ring: an out_len of 8192 takes pages 0 to 2, so this is 3.
    put32(m + 24, out_len / 4096 + 1);
    hyperv_host* host = child->host;
    rc = control_post(host, m, sizeof(m));
    if (rc == 0) rc = control_wait(host, msg_open_result, 20);
    if (rc == 0) {
      const u8* r = host->vmbus->reply;
      if (get32(r + 8) != child->relid || get32(r + 12) != open_id || get32(r + 16) != 0) rc = bad_reply;
    }
    if (rc != 0 && vmbus_gpadl_destroy(child, static_cast<u32>(id)) != 0) {
      // The host may still use the ring: it is left to it.
      free(packet);
      return rc;
    }
  }
  if (rc != 0) {
    free(packet);
    heap_free_sized(ring, ring_bytes);
    return rc;
  }
  // The child is filled in only on success; a non-null `ring` is what tells vmbus_child_close that
  // the channel is open.
  child->out_len = out_len;
  child->in_len = in_len;
  child->ring = ring;
  child->out = ring;
  child->in = ring + out_len + page_size;
  child->gpadl = static_cast<u32>(id);
  child->handlers = handlers;
  child->packet_limit = packet_limit;
  child->packet = packet;
  return 0;
}

void vmbus_child_close(vmbus_child* child) {
  if (!child->ring) return;
  u8 m[12] = {};
  put32(m, msg_close);
  put32(m + 8, child->relid);
  (void)control_post(child->host, m, sizeof(m));
  // The close message has no reply, so the tear-down's answer shows that the host is done with the
  // ring. If that fails, ring and packet buffer stay allocated, but the child still counts as
  // closed.
  if (vmbus_gpadl_destroy(child, child->gpadl) == 0) {
    heap_free_sized(child->ring, size_t{child->out_len} + child->in_len + 2 * page_size);
    free(child->packet);
  }
  child->ring = child->out = child->in = nullptr;
  child->packet = nullptr;
}

int vmbus_send_inband(vmbus_child* child, u64 xid, const void* data, size_t length) {
  // A non-zero xid asks the host for a completion that carries it; 0 asks for none.
  return send_simple(child, pkt_inband, xid ? pkt_completion_requested : 0, xid, data, length);
}

int vmbus_send_complete(vmbus_child* child, u64 xid, const void* data, size_t length) {
  return send_simple(child, pkt_completion, 0, xid, data, length);
}

int vmbus_send_cancel(vmbus_child* child, u64 xid) { return send_simple(child, pkt_cancel, 0, xid, nullptr, 0); }

int vmbus_send_pages(vmbus_child* child, u64 xid, const void* data, size_t length, iochunk* chunk) {
  // The chunk's data is not copied: the packet lists its pages, so the chunk must stay allocated
  // until the completion for `xid` arrives.
  u64 start = address_of(chunk->data);
  size_t bytes = iochunk_len(chunk);
  if (bytes == 0 || bytes > child->out_len || length > child->out_len) return chunk_too_long;
  u32 pages = vmbus_page_count(start, bytes);
  if (pages > gpadl_pages_max) return chunk_too_long;
  u8 header[32 + 8 * gpadl_pages_max] = {};
  u32 header_bytes = 32 + 8 * pages;
  header_fill(header, pkt_gpa_direct, static_cast<u16>(header_bytes), pkt_completion_requested, xid);
  put32(header + 20, 1);
  put32(header + 24, static_cast<u32>(bytes));
  put32(header + 28, static_cast<u32>(start & 0xfff));
  for (u32 i = 0; i < pages; i++) put64(header + 32 + 8 * i, start / page_size + i);
  return ring_send(child, header, header_bytes, data, static_cast<u32>(length));
}

// Handles one packet at most and returns 0 for an empty ring, the handler's result or an error.
// Errors found before the read index moves leave the packet in place, so the next poll meets it
// again.
int vmbus_child_poll(vmbus_child* child) {
  volatile u32* control = ring_control(child->in);
  u32 size = child->in_len;
  u32 write = control[0];
  u32 read = control[1];
  if (write == read) return 0;
  if (!index_ok(write, size) || !index_ok(read, size)) return bad_ring_index;
  rmb();
  u32 available = (write - read) & (size - 1);
  u8* packet = child->packet;
  // The smallest packet is a 16-byte header and the 8-byte trailer.
  if (available < 24 || child->packet_limit < 24) return bad_header;
  ring_get(child->in, size, read, packet, 16);
  u32 header_bytes = u32{get16(packet + 2)} * 8;
  u32 total = u32{get16(packet + 4)} * 8;
  if (header_bytes < 16 || total < header_bytes) return bad_header;
  if (total + 8 > child->packet_limit) return packet_too_long;
  // Nothing past what the host published is read.
  if (total + 8 > available) return bad_header;
  // Continues after the 16 bytes already copied, so the lengths just checked stay as they were
  // even if the host changes the ring.
  ring_get(child->in, size, (read + 16) & (size - 1), packet + 16, total + 8 - 16);
  u16 type = get16(packet);
  u64 xid = get64(packet + 8);
  list_node chunks;
  list_init(&chunks);
  if (type == pkt_xfer_pages) {
    int rc = ranges_fill(child, packet, header_bytes, &chunks);
    if (rc != 0) return rc;
  }
  wmb();
  // The space goes back to the host only after the copy. With read 4080, total 32 and size 4096
  // the index wraps to 24.
  control[1] = (read + total + 8) & (size - 1);
  mb();
  // `data` points into the child's packet buffer, which the next poll overwrites, so handlers must
  // copy what they keep.
  const u8* data = packet + header_bytes;
  size_t length = total - header_bytes;
  const vmbus_packet_handlers* h = child->handlers;
  switch (type) {
    case pkt_inband: return h->in_band(child, xid, data, length);
    // The list head is local to this call, so the handler must take the chunks off it before
    // returning.
    case pkt_xfer_pages: return h->transfer_pages(child, xid, data, length, &chunks);
    case pkt_completion: return h->completion(child, xid, data, length);
    case pkt_cancel: return h->cancellation(child, xid);
    // The packet has already been consumed here, so an unknown type is reported once and does not
    // block the ring.
    default: return unknown_packet;
  }
}

}  // namespace vesk
