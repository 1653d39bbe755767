// The definitions of the shared fixture (proto_fixture.h); this folder's
// executable is built from its *_test.cpp files.
#include "proto_fixture.h"

#include <cstring>

namespace proto_test {

namespace {

// Leaves status alone: an address may be reported while the resolution is still open, and the
// close arrives separately.
void sink_resolved(resolve_sink* sink, const vesk::socket_address* address) {
  sink->resolved = true;
  sink->address = *address;
}
void sink_resolve_closed(resolve_sink* sink, int status) {
  sink->status = status;
  // Ends the link with the status that was received. The destructor terminates the interface
  // again, also after a close.
  vesk::iface_terminate(&sink->resolv, status);
}
constexpr vesk::iface_op resolve_sink_ops[] = {
    vesk::iface_op_entry<&vesk::resolve_report, &sink_resolved>(),
    vesk::iface_op_entry<&vesk::iface_close, &sink_resolve_closed>(),
};
// The offset leads from the embedded interface back to the sink that owns it, which is how the
// functions above receive a resolve_sink.
constexpr vesk::iface_desc resolve_sink_desc =
    vesk::iface_desc_of<resolve_sink>(offsetof(resolve_sink, resolv), resolve_sink_ops);

int file_deliver(file_sink* sink, vesk::iochunk_handle chunk, const vesk::transfer_meta* meta) {
  size_t len = vesk::iochunk_len(chunk.get());
  // A delivery without the absolute flag counts as offset 0, so its data lands at the start of the
  // file.
  int64_t offset = (meta && (meta->flags & vesk::transfer_flag_absolute)) ? meta->offset : 0;
  if (len == 0) {
    sink->seeks.push_back(offset);
    return sink->seek_result;
  }
  // Runs before store_result is looked at, so a callback can make this very delivery fail by
  // setting it.
  if (sink->on_store) (*sink->on_store)(offset);
  if (sink->store_result) return sink->store_result;
  // Kept sparse past 64 MiB: the offset is what such tests look at.
  if (offset + static_cast<int64_t>(len) > (int64_t{64} << 20)) {
    // A delivery ending exactly at 64 MiB is still stored; one that ends a byte later leaves just
    // its offset here, among those of the empty deliveries.
    sink->seeks.push_back(offset);
    return 0;
  }
  // Grows but never shrinks, so deliveries may come out of order or twice. 512 bytes at offset
  // 1024 of an empty sink make it 1536 long, with zeros in the gap until they are filled.
  if (sink->data.size() < static_cast<size_t>(offset) + len) sink->data.resize(static_cast<size_t>(offset) + len);
  std::memcpy(&sink->data[static_cast<size_t>(offset)], chunk->data, len);
  return 0;
}
// The default is the largest value, which puts no limit on the sender; a test lowers it to hold
// data back.
uint64_t file_window(file_sink* sink) { return sink->window; }
void file_closed(file_sink* sink, int status) {
  sink->status = status;
  vesk::iface_terminate(&sink->xfer, status);
}
constexpr vesk::iface_op file_sink_ops[] = {
    vesk::iface_op_entry<&vesk::transfer_deliver, &file_deliver>(),
    vesk::iface_op_entry<&vesk::transfer_window, &file_window>(),
    vesk::iface_op_entry<&vesk::iface_close, &file_closed>(),
};
constexpr vesk::iface_desc file_sink_desc =
    vesk::iface_desc_of<file_sink>(offsetof(file_sink, xfer), file_sink_ops);

}  // namespace

resolve_sink::resolve_sink() { vesk::iface_init(&resolv, &resolve_sink_desc, &refcnt); }
resolve_sink::~resolve_sink() { vesk::iface_terminate(&resolv, 0); }
// The sink belongs to the test, usually on its stack, so its reference counter is set to free
// nothing when it drops to zero.
file_sink::file_sink() { vesk::iface_init(&xfer, &file_sink_desc, &refcnt); }
file_sink::~file_sink() { vesk::iface_terminate(&xfer, 0); }

void ProtoTest::SetUp() {
  vesk::heap_init();
  // Takes the baseline after the heap is initialised; heap_ was constructed earlier, together with
  // the test object.
  heap_.restart();
  wire = std::make_unique<fake_wire>(our_mac);
  wire->attach_and_open();
  store_ip(vesk::setting_ip, our_ip);
  store_ip(vesk::setting_netmask, ip4(255, 255, 255, 0));
  uint8_t a[4] = {10, 0, 0, 1};
  vesk::nbcache_resolved(vesk::nbcache_new_entry(wire->dev, &vesk::ipv4_frame_handler, a), peer_mac.data());
}

void ProtoTest::TearDown() {
  // Nothing was set up if the wire was never made, and the steps below need its device.
  if (!wire) return;
  // Whatever a test left running ends before the device goes.
  for (int i = 0; i < 100 && one_shot_pending(); i++) vesk::bgproc_run_next();
  wire->detach();
  wire.reset();
  // Runs the three hooks of proto_hooks again now that the device and its settings are gone, so
  // that no route or server address carries over to the next test.
  ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
  ASSERT_EQ(vesk::dns_settings_changed(), 0);
  ASSERT_EQ(vesk::tftp_settings_changed(), 0);
  while (vesk::nbcache_evict_oldest()) {
  }
}

void ProtoTest::store(const vesk::setting_descriptor& which, const bytes& raw) {
  // Empty input passes a null pointer, which deletes the setting. store_text with an empty string
  // therefore deletes as well.
  ASSERT_EQ(vesk::cfg_store(&wire->dev->settings.block, &which, raw.empty() ? nullptr : raw.data(), raw.size()), 0);
}
void ProtoTest::store_ip(const vesk::setting_descriptor& which, uint32_t address) {
  store(which, {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)});
}
void ProtoTest::store_text(const vesk::setting_descriptor& which, const std::string& text) {
  store(which, bytes(text.begin(), text.end()));
}

std::vector<datagram> ProtoTest::take_sent() {
  std::vector<datagram> out;
  while (!wire->sent.empty()) {
    bytes frame = wire->take_sent();
    // Must come before the fields are read, as shorter frames such as ARP end before some of these
    // offsets.
    if (frame.size() < transport_in_frame + udp_header_length) continue;
    if (read_be16(&frame[eth_type_offset]) != 0x0800 || frame[ipv4_in_frame + ipv4_protocol_offset] != 17) continue;
    datagram d;
    d.dest_ip = read_be32(&frame[ipv4_in_frame + ipv4_destination_offset]);
    d.sport = read_be16(&frame[transport_in_frame + udp_source_port_offset]);
    d.dport = read_be16(&frame[transport_in_frame + udp_destination_port_offset]);
    size_t ulen = read_be16(&frame[transport_in_frame + udp_length_offset]);
    // The UDP length includes its own header, so the data ends `ulen` bytes after the start of
    // that header. Padding at the end of a short frame is thus left out. The fixed offsets assume
    // an IPv4 header without options.
    d.data.assign(frame.begin() + transport_in_frame + udp_header_length, frame.begin() + transport_in_frame + ulen);
    out.push_back(d);
  }
  return out;
}

void ProtoTest::inject_udp(uint32_t src_ip, uint16_t sport, uint16_t dport, const bytes& data, uint32_t dst_ip) {
  mac_address dst_mac = our_mac;
  if ((dst_ip >> 28) == 0xe) dst_mac = {0x01, 0x00, 0x5e, uint8_t(dst_ip >> 16 & 0x7f), uint8_t(dst_ip >> 8), uint8_t(dst_ip)};
  wire->inject(eth_frame(dst_mac, peer_mac, 0x0800,
                         ipv4_packet(src_ip, dst_ip, 17, udp_datagram(src_ip, dst_ip, sport, dport, data))));
  run();
}

// Writes each label behind its length and ends with a zero: "a.bc" becomes 1 'a' 2 'b' 'c' 0. An
// empty name gives the lone zero, and a trailing dot changes nothing.
bytes dns_encoded(const std::string& dotted) {
  bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(uint8_t(dot - start));
    out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

namespace {
size_t question_end(const bytes& query) {
  // The name starts behind the 12-byte header. For "a.bc" the walk goes 12, 14, 17, finds the zero
  // there and returns 18, where the type begins.
  size_t at = 12;
  while (at < query.size() && query[at]) at += 1 + query[at];
  return at + 1;
}
}  // namespace

std::string dns_question_name(const bytes& query) {
  std::string name;
  size_t at = 12;
  // The same walk as question_end. It expects plain labels, not compression pointers.
  while (at < query.size() && query[at]) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&query[at + 1]), query[at]);
    at += 1 + query[at];
  }
  return name;
}

uint16_t dns_question_type(const bytes& query) { return read_be16(&query[question_end(query)]); }

bytes dns_reply(const bytes& query, const std::vector<dns_record>& records, uint16_t flags) {
  // The extra 4 bytes are the question's type and class. Whatever the query carried after its
  // question is cut off.
  size_t qend = question_end(query) + 4;
  bytes out(query.begin(), query.begin() + qend);
  // Overwrites the flags and the answer count; the id stays as the query had it, which lets the
  // resolver match the reply.
  out[2] = uint8_t(flags >> 8);
  out[3] = uint8_t(flags);
  out[6] = uint8_t(records.size() >> 8);
  out[7] = uint8_t(records.size());
  for (const dns_record& r : records) {
    // The two bytes c0 0c are a compression pointer to offset 12, where the question's name
    // starts.
    bytes owner = r.owner.empty() ? bytes{0xc0, 0x0c} : dns_encoded(r.owner);
    out.insert(out.end(), owner.begin(), owner.end());
    // Type, class 1 (Internet), a lifetime of 60 seconds and the data length, all with the high
    // byte first.
    bytes fixed = {uint8_t(r.type >> 8), uint8_t(r.type), 0, 1, 0, 0, 0, 60,
                   uint8_t(r.rdata.size() >> 8), uint8_t(r.rdata.size())};
    out.insert(out.end(), fixed.begin(), fixed.end());
    out.insert(out.end(), r.rdata.begin(), r.rdata.end());
  }
  return out;
}

bytes ipv4_rdata(uint32_t address) {
  return {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
}

}  // namespace proto_test
