// VMBus on the fake Hyper-V host: negotiation, offers, GPADLs, channel
// rings and the packets in them, and what the probe does with a host
// that misbehaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "drivers/bus/hyperv.h"
#include "drivers/bus/vmbus.h"
#include "support/fake_hyperv.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"

namespace {

using vesk::errnum;
using vesk::vmbus_child;

// The tests call hyperv_root_probe and hyperv_root_remove directly, so the root needs no
// operations of its own.
constexpr vesk::bus_root_ops no_ops = {nullptr, nullptr, nullptr};
// One root serves all the tests, which is why SetUp has to empty its child list and clear priv.
constinit vesk::bus_root root = vesk::bus_root_static(root, "Hyper-V", &no_ops);

// A channel type of our own, and one no driver takes.
constexpr uint8_t test_type[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01};
constexpr uint8_t other_type[16] = {0x63, 0x51, 0x61, 0xf8, 0x3e, 0xdf, 0xc5, 0x46,
                                    0x91, 0x3f, 0xf2, 0xd2, 0xf9, 0x65, 0xed, 0x0f};

// Probe and remove calls in the order they happen, each with the child's name.
std::vector<std::string> journal;
int probe_result = 0;

int test_probe(vmbus_child* child) {
  // Recorded before the result is returned, so a probe that fails is in the journal too.
  journal.push_back(std::string("probe ") + child->dev.name);
  return probe_result;
}
void test_remove(vmbus_child* child) { journal.push_back(std::string("remove ") + child->dev.name); }

// The type is empty here and filled in by SetUp; the fixture's table override puts this table in
// place of the real drivers.
vesk::vmbus_driver_desc test_drivers[] = {{"tester", {}, test_probe, test_remove}};

// What the handlers were given.
struct received {
  // Each handler stores the packet type it stands for: 6 for in-band data, 7 for transfer pages,
  // 10 for a cancellation, 11 for a completion. A packet sent to the wrong handler therefore shows
  // as a wrong kind.
  uint16_t kind;
  uint64_t xid;
  std::vector<uint8_t> data;
  // One entry per chunk, in list order; filled for kind 7 and empty for the others.
  std::vector<std::vector<uint8_t>> buffers;
};
std::vector<received> deliveries;

int on_inband(vmbus_child*, uint64_t xid, const void* data, size_t length) {
  auto* p = static_cast<const uint8_t*>(data);
  deliveries.push_back({6, xid, {p, p + length}, {}});
  return 0;
}
// The handler takes over the chunks. Each is unlinked before it is freed, because the list node
// lies inside the chunk and the loop ends only once the list is empty.
int on_pages(vmbus_child*, uint64_t xid, const void* data, size_t length, vesk::list_node* buffers) {
  auto* p = static_cast<const uint8_t*>(data);
  received r{7, xid, {p, p + length}, {}};
  while (!vesk::list_empty(buffers)) {
    vesk::iochunk* c = list_entry(buffers->next, vesk::iochunk, links);
    vesk::list_unlink(&c->links);
    // Copies the bytes between data and tail, which must happen before the chunk is freed on the
    // next line.
    r.buffers.emplace_back(c->data, c->tail);
    vesk::iochunk_free(c);
  }
  deliveries.push_back(r);
  return 0;
}
int on_completion(vmbus_child*, uint64_t xid, const void* data, size_t length) {
  auto* p = static_cast<const uint8_t*>(data);
  deliveries.push_back({11, xid, {p, p + length}, {}});
  return 0;
}
int on_cancel(vmbus_child*, uint64_t xid) {
  deliveries.push_back({10, xid, {}, {}});
  return 0;
}
// The order matters: on_inband and on_completion have the same signature, so swapping them would
// compile and show up just as wrong kinds in deliveries.
constexpr vesk::vmbus_packet_handlers handlers = {on_inband, on_pages, on_completion, on_cancel};

// A receive buffer of 8 KiB with page set id 0x1234.
uint8_t rx_area[8192];
int rx_copy(vesk::vmbus_xfer_buffer*, void* destination, size_t offset, size_t length) {
  // The offset is tested first so that the subtraction cannot wrap, and the sum offset + length,
  // which could overflow, is never formed. Offset 8191 with length 8 fails, as 8 > 8192 - 8191 =
  // 1.
  if (offset > sizeof rx_area || length > sizeof rx_area - offset)
    return vesk::error_code(errnum::erange, vesk::errfile_vmbus, 31);
  memcpy(destination, rx_area + offset, length);
  return 0;
}
constexpr vesk::vmbus_xfer_buffer_ops rx_ops = {rx_copy};
vesk::vmbus_xfer_buffer rx_buffer;

// Builds a packet as the host would write it: 16 fixed bytes, then extra, filled up with zeros or
// cut to header_bytes, then the data. header_bytes counts the fixed part and should be a multiple
// of 8, as the header field holds it in 8-byte units.
std::vector<uint8_t> packet(uint16_t type, uint16_t header_bytes, uint64_t xid, const std::vector<uint8_t>& extra,
                            const std::vector<uint8_t>& data) {
  std::vector<uint8_t> p(16);
  // The total is rounded up to 8 bytes, but the returned vector is not padded. A 40-byte header
  // with 4 data bytes gives 51 / 8 * 8 = 48, a field value of 6, while the vector has 44 bytes.
  size_t total = (header_bytes + data.size() + 7) / 8 * 8;
  uint16_t fields[4] = {type, static_cast<uint16_t>(header_bytes / 8), static_cast<uint16_t>(total / 8), 0};
  memcpy(p.data(), fields, 8);
  memcpy(p.data() + 8, &xid, 8);
  p.insert(p.end(), extra.begin(), extra.end());
  p.resize(header_bytes);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Appends the low byte first, so 0x1234 becomes 34 12 00 00.
void le32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

class Vmbus : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    // The root outlives each test, so children or a session pointer left by an earlier one must
    // not be carried over.
    vesk::list_init(&root.dev.children);
    root.priv = nullptr;
    journal.clear();
    deliveries.clear();
    probe_result = 0;
    memcpy(test_drivers[0].type, test_type, 16);
  }
  // Offers have to be added before hyperv_root_probe, which is when the driver asks the host for
  // them.
  void add_offer(const uint8_t* type, uint32_t relid, uint8_t monitor = 0, uint8_t allocated = 0) {
    vesk::test::fake_hyperv::offer o{};
    memcpy(o.type, type, 16);
    o.relid = relid;
    o.monitor_id = monitor;
    o.monitor_allocated = allocated;
    host.offers.push_back(o);
  }
  std::vector<std::string> children() {
    std::vector<std::string> out;
    list_for_each(node, &root.dev.children) out.push_back(vesk::hwdev_from_siblings(node)->name);
    return out;
  }
  // Valid only while there is a child: on an empty list next is the list head itself, which is no
  // vmbus_child.
  vmbus_child* first_child() { return vesk::vmbus_child_from_dev(vesk::hwdev_from_siblings(root.dev.children.next)); }
  // The bus up with one child whose channel is open (4096-byte rings,
  // 512-byte packets) and the receive buffer listed.
  vmbus_child* open_one() {
    add_offer(test_type, 0x0b);
    // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and this helper
    // returns a pointer.
    EXPECT_EQ(vesk::hyperv_root_probe(&root), 0);
    vmbus_child* child = first_child();
    EXPECT_EQ(vesk::vmbus_child_open(child, &handlers, 4096, 4096, 512), 0);
    rx_buffer.pageset = 0x1234;
    rx_buffer.ops = &rx_ops;
    // rx_buffer is static and not owned by the child, so tests that call open_one unlink it again
    // before the bus is removed.
    vesk::list_insert_back(&rx_buffer.links, &child->xfer_buffers);
    return child;
  }
  vesk::table_override<vesk::vmbus_driver_desc> drivers{vesk::vmbus_driver_table, test_drivers};
  vesk::test::fake_hyperv host;
};

TEST_F(Vmbus, AHostWithoutVersionThreeFailsTheProbe) {
  host.versions = {0xd};
  // A copy of the registers before the probe, to show afterwards that a failed probe put them
  // back.
  auto found = host.msrs;
  vesk::test::heap_census census;
  int rc = vesk::hyperv_root_probe(&root);
  EXPECT_TRUE(vesk::error_is(rc, errnum::enotsup));
  // Version 0x30000 is asked for first, and its refusal ends the probe: no other version is tried
  // and no offers are requested, although the host does accept 0xd.
  EXPECT_EQ(host.log, (std::vector<std::string>{"contact 30000"}));
  EXPECT_EQ(host.msrs, found);
  EXPECT_TRUE(census.back());
}

TEST_F(Vmbus, TheContactNamesTheSessionsThreePages) {
  ASSERT_EQ(vesk::hyperv_root_probe(&root), 0);
  auto* hv = static_cast<vesk::hyperv_host*>(root.priv);
  ASSERT_NE(hv, nullptr);
  // The first contact settles that the host knows 0x30000; the driver then unloads and makes
  // contact again with 0xd, and it asks for offers in that second session.
  EXPECT_EQ(host.log, (std::vector<std::string>{"contact 30000", "unload", "contact d", "offers"}));
  // The host's view comes from the contact message, so equal pointers mean the message named the
  // very pages the driver uses.
  EXPECT_EQ(static_cast<void*>(host.interrupt_page()), hv->vmbus->interrupt_page);
  EXPECT_EQ(static_cast<void*>(host.monitor_page1()), hv->vmbus->monitor_page1);
  EXPECT_EQ(static_cast<void*>(host.monitor_page2()), hv->vmbus->monitor_page2);
  vesk::hyperv_root_remove(&root);
}

TEST_F(Vmbus, OffersWithADriverBecomeChildrenAndTheRestAreSkipped) {
  add_offer(other_type, 3);
  add_offer(test_type, 0x0b, 40, 1);
  add_offer(test_type, 0x2c);
  // A channel whose bit would lie past the interrupt page.
  add_offer(test_type, 0x4000);
  vesk::test::heap_census census;
  ASSERT_EQ(vesk::hyperv_root_probe(&root), 0);
  EXPECT_EQ(host.log, (std::vector<std::string>{"contact 30000", "unload", "contact d", "offers"}));
  // Relid 3 has no driver. Relid 0x4000 does match one, but the channel bits fill the upper 2048
  // bytes of the interrupt page, 2048 * 8 = 16384 bits, so 0x3fff is the last that fits.
  EXPECT_EQ(children(), (std::vector<std::string>{"vmbus:0b", "vmbus:2c"}));
  EXPECT_EQ(journal, (std::vector<std::string>{"probe vmbus:0b", "probe vmbus:2c"}));
  vmbus_child* child = first_child();
  EXPECT_STREQ(child->dev.driver_name, "tester");
  EXPECT_EQ(child->dev.desc.bus_type, vesk::hw_bus_type::hyperv);
  EXPECT_EQ(child->dev.parent, &root.dev);
  EXPECT_EQ(child->monitor_id, 40u);

  vesk::hyperv_root_remove(&root);
  // Children are removed in the order they were added, and the unload goes to the host after them.
  EXPECT_EQ(journal.back(), "remove vmbus:2c");
  EXPECT_EQ(host.log.back(), "unload");
  EXPECT_TRUE(census.back());
}

TEST_F(Vmbus, NoOfferForUsIsABusWithoutDevices) {
  add_offer(other_type, 3);
  ASSERT_EQ(vesk::hyperv_root_probe(&root), 0);
  EXPECT_TRUE(children().empty());
  vesk::hyperv_root_remove(&root);
}

TEST_F(Vmbus, AnEndlessOfferListEndsTheProbe) {
  // None of these offers has a driver, so the limit that ends the probe counts the offers received
  // and not the children made from them.
  for (uint32_t relid = 1; relid <= 300; relid++) add_offer(other_type, relid);
  vesk::test::heap_census census;
  EXPECT_TRUE(vesk::error_is(vesk::hyperv_root_probe(&root), errnum::eproto));
  EXPECT_TRUE(census.back());
}

TEST_F(Vmbus, AFailingChildProbeRemovesTheOnesBeforeIt) {
  add_offer(test_type, 1);
  add_offer(test_type, 2);
  probe_result = vesk::error_code(errnum::eio, vesk::errfile_vmbus, 30);
  vesk::test::heap_census census;
  auto found = host.msrs;
  EXPECT_EQ(vesk::hyperv_root_probe(&root), probe_result);
  // The first failure stops the probe: the second offer is never tried, and the child whose own
  // probe failed gets no remove call.
  EXPECT_EQ(journal, (std::vector<std::string>{"probe vmbus:01"}));
  EXPECT_TRUE(children().empty());
  EXPECT_EQ(host.msrs, found);
  EXPECT_TRUE(census.back());
}

TEST_F(Vmbus, AGpadlDescribesEveryPageTheBufferTouches) {
  add_offer(test_type, 0x0b);
  ASSERT_EQ(vesk::hyperv_root_probe(&root), 0);
  vmbus_child* child = first_child();
  auto* area = static_cast<uint8_t*>(vesk::heap_alloc_aligned(4 * 4096, 4096, 0));
  // The buffer starts at 3840 in its first page, and 3840 + 5000 = 8840 runs past 8192, so it
  // touches three pages although 5000 bytes would fit in two.
  int id = vesk::vmbus_gpadl_create(child, area + 0xf00, 5000);
  ASSERT_GE(id, 0);
  // Ids start past the vendor's base.
  EXPECT_EQ(static_cast<uint32_t>(id), (uint32_t{VESK_HYPERV_VENDOR_ID} << 16) + 1);
  const auto& g = host.gpadls.at(static_cast<uint32_t>(id));
  EXPECT_EQ(g.relid, 0x0bu);
  // The length and the offset in the first page are sent as given, not rounded to pages; the page
  // list alone covers more than the buffer.
  EXPECT_EQ(g.bytes, 5000u);
  EXPECT_EQ(g.offset, 0xf00u);
  uint64_t first = reinterpret_cast<uintptr_t>(area) / 4096;
  EXPECT_EQ(g.pfns, (std::vector<uint64_t>{first, first + 1, first + 2}));
  EXPECT_EQ(vesk::vmbus_gpadl_destroy(child, static_cast<uint32_t>(id)), 0);
  EXPECT_TRUE(host.gpadls.empty());

  // 27 pages do not fit one header message: refused before anything goes.
  uint32_t posts = host.posts;
  auto* big = static_cast<uint8_t*>(vesk::heap_alloc_aligned(27 * 4096, 4096, 0));
  EXPECT_TRUE(vesk::error_is(vesk::vmbus_gpadl_create(child, big, 27 * 4096), errnum::emsgsize));
  // What counts is the pages touched: 26 pages of data shifted by one byte reach into a 27th.
  EXPECT_TRUE(vesk::error_is(vesk::vmbus_gpadl_create(child, big + 1, 26 * 4096), errnum::emsgsize));
  // An unchanged count shows that the size is checked before any message goes to the host, so
  // nothing has to be undone there.
  EXPECT_EQ(host.posts, posts);
  // 26 pages are the most.
  EXPECT_GE(vesk::vmbus_gpadl_create(child, big, 26 * 4096), 0);
  vesk::heap_free_sized(big, 27 * 4096);
  vesk::heap_free_sized(area, 4 * 4096);
  vesk::hyperv_root_remove(&root);
}

TEST_F(Vmbus, OpenCloseAndAnInBandPacketAsTheHostReadsIt) {
  vesk::test::heap_census census;
  vmbus_child* child = open_one();
  EXPECT_EQ(host.outbound_size(0x0b), 4096u);
  EXPECT_EQ(host.inbound_size(0x0b), 4096u);
  const uint8_t data[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  ASSERT_EQ(vesk::vmbus_send_inband(child, 0x1122334455, data, sizeof data), 0);
  std::vector<uint8_t> p = host.ring_read(0x0b);
  // The two length fields below are in 8-byte units: the header is 16 / 8 = 2, and the total,
  // padding included, is 32 / 8 = 4.
  ASSERT_EQ(p.size(), 32u);  // 16 header + 13 data + 3 padding
  uint16_t fields[4];
  memcpy(fields, p.data(), 8);
  EXPECT_EQ(fields[0], 6);
  EXPECT_EQ(fields[1], 2);
  EXPECT_EQ(fields[2], 4);
  EXPECT_EQ(fields[3], 1);  // completion requested
  uint64_t xid;
  memcpy(&xid, p.data() + 8, 8);
  EXPECT_EQ(xid, 0x1122334455u);
  EXPECT_EQ(memcmp(p.data() + 16, data, 13), 0);
  // The ring was empty: the channel's bit is set and the host signalled.
  EXPECT_TRUE(host.interrupt_page()[2048 + 1] & 0x08);
  // Channel bits start at byte 2048 of the page. Relid 0x0b is 11, so its bit is in byte 11 / 8 =
  // 1 at position 11 % 8 = 3, the mask 0x08 above.
  EXPECT_EQ(host.log.back(), "signal 2 0");

  // A completion carries no request flag.
  ASSERT_EQ(vesk::vmbus_send_complete(child, 7, nullptr, 0), 0);
  p = host.ring_read(0x0b);
  ASSERT_EQ(p.size(), 16u);
  memcpy(fields, p.data(), 8);
  EXPECT_EQ(fields[0], 11);
  EXPECT_EQ(fields[3], 0);

  // The static buffer leaves the child's list before the channel and the child go away.
  vesk::list_unlink(&rx_buffer.links);
  vesk::vmbus_child_close(child);
  // Closing must give back the channel and the descriptions of its rings as well, since the census
  // below covers the whole life of the bus.
  EXPECT_TRUE(host.channels.empty());
  EXPECT_TRUE(host.gpadls.empty());
  vesk::hyperv_root_remove(&root);
  EXPECT_TRUE(census.back());
}

TEST_F(Vmbus, AFullRingRefusesWithoutWriting) {
  vmbus_child* child = open_one();
  std::vector<uint8_t> data(1000);
  // 1016 bytes and a trailer each: three fit in 4096, the fourth would
  // leave no gap between full and empty.
  for (int i = 0; i < 3; i++) ASSERT_EQ(vesk::vmbus_send_inband(child, 0, data.data(), data.size()), 0);
  // Each packet takes 1016 + 8 = 1024 bytes, so the index stands at 3072. A fourth would bring it
  // to 4096, which wraps to the read index 0 and would look like an empty ring.
  uint32_t write = host.outbound_control(0x0b)[0];
  EXPECT_TRUE(vesk::error_is(vesk::vmbus_send_inband(child, 0, data.data(), data.size()), errnum::enobufs));
  EXPECT_EQ(host.outbound_control(0x0b)[0], write);
  // Once the host reads, there is room again, and the write index wraps.
  EXPECT_EQ(host.ring_read(0x0b).size(), 1016u);
  // With the first 1024 bytes read, the packet fits at 3072 and ends exactly at the end of the
  // ring, where the index wraps to 0.
  ASSERT_EQ(vesk::vmbus_send_inband(child, 9, data.data(), data.size()), 0);
  // The two older packets and the new one come out whole, so the refused send left no partial
  // packet between them.
  for (int i = 0; i < 3; i++) EXPECT_EQ(host.ring_read(0x0b).size(), 1016u);
  vesk::list_unlink(&rx_buffer.links);
  vesk::hyperv_root_remove(&root);
}

TEST_F(Vmbus, APageRangePacketDescribesTheBufferPageByPage) {
  vmbus_child* child = open_one();
  // 300 bytes of data that start 100 bytes before a page boundary.
  auto* area = static_cast<uint8_t*>(vesk::heap_alloc_aligned(3 * 4096, 4096, 0));
  vesk::iochunk chunk{};
  chunk.head = area;
  // The data start at offset 3996: 100 bytes lie in the first page and 200 in the second. The
  // third page is allocated but not touched, so it must not be listed.
  chunk.data = area + 4096 - 100;
  chunk.tail = chunk.data + 300;
  chunk.end = area + 3 * 4096;
  const uint8_t inband[32] = {107};
  ASSERT_EQ(vesk::vmbus_send_pages(child, 0x55, inband, sizeof inband, &chunk), 0);
  std::vector<uint8_t> p = host.ring_read(0x0b);
  // The fixed header, 16 bytes that describe the range, two page numbers of 8 bytes and the
  // in-band data: 80 in all. The first three parts make the header of 48 bytes, or 6 units.
  ASSERT_EQ(p.size(), 16u + 16 + 16 + 32);
  uint16_t fields[4];
  memcpy(fields, p.data(), 8);
  EXPECT_EQ(fields[0], 9);
  EXPECT_EQ(fields[1], 6);  // 4 + 2 pages
  EXPECT_EQ(fields[3], 1);
  uint32_t words[4];
  memcpy(words, p.data() + 16, 16);
  // The four words are a zero, the number of ranges, the length in bytes and the offset in the
  // first page.
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(words[2], 300u);
  EXPECT_EQ(words[3], 4096u - 100);
  uint64_t pfns[2];
  memcpy(pfns, p.data() + 32, 16);
  uint64_t first = reinterpret_cast<uintptr_t>(area) / 4096;
  EXPECT_EQ(pfns[0], first);
  EXPECT_EQ(pfns[1], first + 1);
  // The in-band data follow the header of 48 bytes, so their first byte is at 48.
  EXPECT_EQ(p[48], 107);
  vesk::heap_free_sized(area, 3 * 4096);
  vesk::list_unlink(&rx_buffer.links);
  vesk::hyperv_root_remove(&root);
}

TEST_F(Vmbus, TheHostIsSignalledOnlyWhenItMayBeIdle) {
  vmbus_child* child = open_one();
  size_t signals = 0;
  // Counts the signals for this channel over the whole log, so the later checks compare running
  // totals and not the last entry.
  auto count = [&] {
    size_t n = 0;
    for (auto& line : host.log) n += line == "signal 2 0";
    return n;
  };
  // The ring was empty before this packet, so the host may be idle and has to be told.
  ASSERT_EQ(vesk::vmbus_send_cancel(child, 1), 0);
  signals = count();
  EXPECT_EQ(signals, 1u);
  // The host has not read the first packet: it is busy, no signal.
  ASSERT_EQ(vesk::vmbus_send_cancel(child, 2), 0);
  EXPECT_EQ(count(), signals);
  // Both packets are read, so the ring is empty again and the next send would signal if it were
  // not for the mask.
  host.ring_read(0x0b);
  host.ring_read(0x0b);
  // The host asked not to be interrupted.
  host.outbound_control(0x0b)[2] = 1;
  ASSERT_EQ(vesk::vmbus_send_cancel(child, 3), 0);
  EXPECT_EQ(count(), signals);
  vesk::list_unlink(&rx_buffer.links);
  vesk::hyperv_root_remove(&root);
}

TEST_F(Vmbus, AMonitoredChannelSetsItsMonitorBit) {
  add_offer(test_type, 0x21, 37, 1);
  ASSERT_EQ(vesk::hyperv_root_probe(&root), 0);
  vmbus_child* child = first_child();
  // Opened by hand, because open_one offers a channel without a monitor. No receive buffer is
  // listed here, so there is none to unlink at the end.
  ASSERT_EQ(vesk::vmbus_child_open(child, &handlers, 4096, 4096, 512), 0);
  ASSERT_EQ(vesk::vmbus_send_cancel(child, 1), 0);
  // Monitor 37: group 1 (bytes 16 to 23 of monitor page 2), bit 5.
  uint32_t pending;
  memcpy(&pending, host.monitor_page2() + 16, 4);
  EXPECT_EQ(pending, 1u << 5);
  // The monitor bit takes the place of the signal: the host must not be told both ways.
  for (auto& line : host.log) EXPECT_NE(line, "signal 2 0");
  // The channel's bit in the interrupt page: 0x21 is word 1, bit 1.
  EXPECT_EQ(host.interrupt_page()[2048 + 4], 0x02);
  vesk::hyperv_root_remove(&root);
}

TEST_F(Vmbus, TwoTransferPageRangesReachTheDriverLastRangeFirst) {
  vmbus_child* child = open_one();
  // The second range lies past 4096, so a copy that ignored the offset or stopped at the first
  // page would show.
  memcpy(rx_area + 100, "first range", 11);
  memcpy(rx_area + 5000, "the second one", 14);
  std::vector<uint8_t> extra;  // bytes 16.. of the header
  // Page set 0x1234, low byte first, and two more bytes; the range count follows at byte 20 of the
  // packet, then a length and an offset per range. That makes 16 + 4 + 4 + 2 * 8 = 40 bytes of
  // header.
  extra.push_back(0x34);
  extra.push_back(0x12);
  extra.push_back(0);
  extra.push_back(0);
  le32(extra, 2);
  le32(extra, 11);
  le32(extra, 100);
  le32(extra, 14);
  le32(extra, 5000);
  host.ring_write(0x0b, packet(7, 40, 77, extra, {0xaa, 0xbb, 0xcc, 0xdd}));
  ASSERT_EQ(vesk::vmbus_child_poll(child), 0);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].kind, 7);
  EXPECT_EQ(deliveries[0].xid, 77u);
  // The handler sees the padded length: the total of 48 less the header of 40 is 8, so four zeros
  // follow the four bytes sent.
  EXPECT_EQ(deliveries[0].data, (std::vector<uint8_t>{0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 0}));
  ASSERT_EQ(deliveries[0].buffers.size(), 2u);
  // The chunks come in the reverse of the order in the packet, so a driver may not take the first
  // buffer for the first range.
  EXPECT_EQ(std::string(deliveries[0].buffers[0].begin(), deliveries[0].buffers[0].end()), "the second one");
  EXPECT_EQ(std::string(deliveries[0].buffers[1].begin(), deliveries[0].buffers[1].end()), "first range");
  // The read index has caught up with the write index, so the whole packet, trailer included, was
  // consumed.
  EXPECT_EQ(host.inbound_control(0x0b)[1], host.inbound_control(0x0b)[0]);
  // Polling an empty ring is no error and calls no handler.
  EXPECT_EQ(vesk::vmbus_child_poll(child), 0);
  EXPECT_EQ(deliveries.size(), 1u);

  // In-band data and a completion, each with the plain 16-byte header.
  host.ring_write(0x0b, packet(6, 16, 78, {}, {1, 2, 3, 4, 5, 6, 7, 8}));
  host.ring_write(0x0b, packet(11, 16, 79, {}, {9, 9, 9, 9, 9, 9, 9, 9}));
  ASSERT_EQ(vesk::vmbus_child_poll(child), 0);
  ASSERT_EQ(vesk::vmbus_child_poll(child), 0);
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[1].kind, 6);
  EXPECT_EQ(deliveries[1].xid, 78u);
  EXPECT_EQ(deliveries[1].data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(deliveries[2].kind, 11);
  EXPECT_EQ(deliveries[2].xid, 79u);
  vesk::list_unlink(&rx_buffer.links);
  vesk::hyperv_root_remove(&root);
}

// A packet with a well-formed header at the start, then one field made
// wrong; each must be refused with the packet left in the ring.
struct malformed_case {
  const char* name;
  // The generic error alone is compared, so a case does not fix which of the checks behind that
  // error refused the packet.
  errnum expected;
  // Applied to the packet bytes before they go in.
  void (*edit)(std::vector<uint8_t>& p);
  // Applied to the inbound control page after they went in.
  void (*indices)(uint32_t* control);
};

// Leaves the packet well formed, so that the changed index is the sole fault in the cases that use
// it.
void none(std::vector<uint8_t>&) {}
void no_index(uint32_t*) {}
// For the header fields: offset 0 is the type, 2 the header length and 4 the total length, both
// lengths in 8-byte units.
void set16(std::vector<uint8_t>& p, size_t at, uint16_t v) { memcpy(&p[at], &v, 2); }

// The packet starts with a header of 4 units, a total of 5 and one range. A header of 1 unit is 8
// bytes; a total of 64 is 512 bytes; a total of 40 is 320 bytes, within the limit but more than
// was written. Three ranges need 24 + 3 * 8 = 48 bytes of a 32-byte header. The huge count becomes
// 0x80000001, which times 8 is just 8 in 32 bits and could pass for one range. Offset 0x1fff
// leaves one byte of the buffer for a range of 8.
const malformed_case malformed_cases[] = {
    {"header length below 16", errnum::einval, [](auto& p) { set16(p, 2, 1); }, no_index},
    {"total below header", errnum::einval, [](auto& p) { set16(p, 4, 4); set16(p, 2, 5); }, no_index},
    {"total past the packet limit", errnum::erange, [](auto& p) { set16(p, 4, 64); }, no_index},
    {"total past what was written", errnum::einval, [](auto& p) { set16(p, 4, 40); }, no_index},
    {"range count past the header", errnum::einval, [](auto& p) { p[20] = 3; }, no_index},
    {"huge range count", errnum::einval, [](auto& p) { p[23] = 0x80; }, no_index},
    {"unknown page set", errnum::enoent, [](auto& p) { p[16] = 0x35; }, no_index},
    {"range past the buffer", errnum::erange, [](auto& p) { p[28] = 0xff; p[29] = 0x1f; }, no_index},
    {"unknown packet type", errnum::enotsup, [](auto& p) { set16(p, 0, 8); }, no_index},
    {"write index past the ring", errnum::einval, none, [](uint32_t* c) { c[0] = 4096 + 8; }},
    {"write index not a multiple of 8", errnum::einval, none, [](uint32_t* c) { c[0] -= 4; }},
    {"read index past the ring", errnum::einval, none, [](uint32_t* c) { c[1] = 0x80000000; }},
    {"fewer bytes than a header", errnum::einval, none, [](uint32_t* c) { c[0] = 16; }},
};

TEST_F(Vmbus, MalformedPacketsAndIndicesAreRefused) {
  vmbus_child* child = open_one();
  for (const malformed_case& c : malformed_cases) {
    SCOPED_TRACE(c.name);
    uint32_t* control = host.inbound_control(0x0b);
    // Word 0 is the write index and word 1 the read index. A refused packet stays in the ring and
    // some cases leave a bad index, so each starts again from an empty ring.
    control[0] = control[1] = 0;
    std::vector<uint8_t> extra = {0x34, 0x12, 0, 0};
    le32(extra, 1);
    le32(extra, 8);
    le32(extra, 16);
    std::vector<uint8_t> p = packet(7, 32, 5, extra, {1, 2, 3, 4, 5, 6, 7, 8});
    c.edit(p);
    host.ring_write(0x0b, p);
    c.indices(control);
    // Taken after the indices were edited, as one case changes the read index itself.
    uint32_t read = control[1];
    deliveries.clear();
    int rc = vesk::vmbus_child_poll(child);
    EXPECT_EQ(vesk::error_generic(rc), c.expected) << vesk::strerror(rc);
    EXPECT_TRUE(deliveries.empty());
    // An unknown type is left out here: that packet is well formed, and the test does not say
    // whether it is consumed.
    if (c.expected != errnum::enotsup) EXPECT_EQ(control[1], read);
  }
  // The last case leaves its indices changed, so the ring is made empty before the bus is taken
  // down.
  host.inbound_control(0x0b)[0] = host.inbound_control(0x0b)[1] = 0;
  vesk::list_unlink(&rx_buffer.links);
  vesk::hyperv_root_remove(&root);
}

TEST_F(Vmbus, ChannelOpenFailuresGiveEverythingBack) {
  add_offer(test_type, 0x0b);
  ASSERT_EQ(vesk::hyperv_root_probe(&root), 0);
  vmbus_child* child = first_child();
  // Taken after the probe, so it measures the opens alone and not the bus and its child.
  vesk::test::heap_census census;
  host.open_status = 0xc0000001;
  EXPECT_TRUE(vesk::error_is(vesk::vmbus_child_open(child, &handlers, 4096, 4096, 512), errnum::eproto));
  // The ring was already described to the host when the open was refused, so that description has
  // to be withdrawn as well.
  EXPECT_TRUE(host.gpadls.empty());
  EXPECT_TRUE(census.back());
  // Back to success, so that the second failure comes from the earlier step, describing the ring.
  host.open_status = 0;
  host.gpadl_status = 0xc000000d;
  EXPECT_TRUE(vesk::error_is(vesk::vmbus_child_open(child, &handlers, 4096, 4096, 512), errnum::eproto));
  // Still the census from before the first attempt, so neither failure may have kept memory, and
  // the child could be opened again after the first.
  EXPECT_TRUE(census.back());
  vesk::hyperv_root_remove(&root);
}

}  // namespace
