// The Hyper-V network adapter on the fake Hyper-V host and its netvsc back
// end: the NVSP, receive-buffer and RNDIS sequence of registration, open
// and close; frames both ways; the transmit slot limit; what a host may get
// wrong; and DHCP across the adapter with a server on the host's side.
#include "drivers/net/netvsc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/heap.h"
#include "drivers/net/dhcp_across.h"
#include "net/netdevice.h"
#include "settings/tree.h"
#include "support/driver_test.h"
#include "support/fake_hyperv.h"
#include "support/fake_netvsc.h"
#include "support/fake_platform.h"

namespace {

using namespace vesk::test;
using namespace net_test;
using vesk::errnum;

// The tests call hyperv_root_probe and hyperv_root_remove themselves, so the root's own operations
// stay null.
constexpr vesk::bus_root_ops no_ops = {nullptr, nullptr, nullptr};
// One static root serves all tests of the file; SetUp puts its child list and private pointer
// back, or a test would start from what the previous one left.
constinit vesk::bus_root root = vesk::bus_root_static(root, "Hyper-V", &no_ops);
// The channel id given to the back end. It returns in the log as "open 14" and "close 14" and
// selects the ring that the raw-packet test writes to.
constexpr uint32_t relid = 14;

// Reads a little-endian word. The top byte is widened to unsigned first, because a value of 0x80
// or more shifted by 24 does not fit in an int.
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// Fixture that brings the adapter up through the Hyper-V root rather than calling the driver
// directly. probe() fills in child and netdev_; dev(), nvs() and the frame helpers depend on them,
// so a test calls probe() or open() first.
class Netvsc : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    vesk::list_init(&root.dev.children);
    root.priv = nullptr;
    host = std::make_unique<fake_hyperv>();
    back = std::make_unique<fake_netvsc>(*host, relid);
  }
  void TearDown() override {
    // The base goes first, while host and back end still exist for anything it asks of the driver.
    // The back end holds on to *host and therefore goes before it.
    DriverTest::TearDown();
    back.reset();
    host.reset();
  }
  // The adapter comes up as a child of the Hyper-V bus, its network
  // device the RNDIS device's.
  vesk::network_device* dev() const override { return netdev_; }
  bool probed() const override { return bound_; }
  void unbind() override {
    vesk::hyperv_root_remove(&root);
    bound_ = false;
  }
  // Gives the root's own error code, or -1 when the root came up without a child or the child
  // without a driver. Only a return of 0 leaves dev() usable.
  [[nodiscard]] int probe() {
    int rc = vesk::hyperv_root_probe(&root);
    if (rc != 0) return rc;
    // Set before the child is looked at: the root is up from here on and has to be removed even if
    // a check below fails.
    bound_ = true;
    if (list_empty(&root.dev.children)) return -1;
    // Takes the first child on the bus; the fixture puts one adapter there.
    child = vesk::vmbus_child_from_dev(vesk::hwdev_from_siblings(root.dev.children.next));
    auto* rndis = static_cast<vesk::rndis_device*>(child->priv);
    if (!rndis) return -1;
    netdev_ = rndis->netdev;
    return 0;
  }
  // A failed ASSERT leaves this helper only, not the test that called it.
  void open() {
    ASSERT_EQ(probe(), 0);
    DriverTest::open(dev());
  }
  // The private pointers chain: the VMBus child's leads to the RNDIS device, and that one's to the
  // netvsc device.
  vesk::netvsc_device* nvs() const {
    return static_cast<vesk::netvsc_device*>(static_cast<vesk::rndis_device*>(child->priv)->priv);
  }
  // The host's log from `from` on, without signals, GPADL ids by name.
  std::vector<std::string> steps(size_t from = 0) const {
    std::vector<std::string> out;
    std::vector<std::string> ids;
    // Starts at 0 even when `from` is later, so that letters are given over the whole log. A
    // second open therefore shows C and D after the A and B of registration.
    for (size_t i = 0; i < host->log.size(); i++) {
      std::string line = host->log[i];
      if (line.rfind("signal", 0) == 0 || line.rfind("contact", 0) == 0 || line == "offers" || line == "unload")
        continue;
      for (const char* verb : {"gpadl ", "teardown "}) {
        if (line.rfind(verb, 0) != 0) continue;
        std::string rest = line.substr(strlen(verb));
        // A teardown line ends with the id, so find gives npos and the whole rest is the id; a
        // gpadl line has a page count after it, which is put back behind the letter.
        std::string id = rest.substr(0, rest.find(' '));
        size_t n = 0;
        while (n < ids.size() && ids[n] != id) n++;
        // An id seen for the first time gets the next letter, a known one keeps its own, which
        // ties each teardown to its gpadl line.
        if (n == ids.size()) ids.push_back(id);
        line = verb + std::string(1, static_cast<char>('A' + n)) + rest.substr(id.size());
      }
      if (i >= from) out.push_back(line);
    }
    return out;
  }
  // A frame to the broadcast address, the other bytes all `fill` so that frames can be told apart.
  // The length must be at least 6.
  static bytes frame_of(size_t length, uint8_t fill) {
    bytes f(length, fill);
    for (size_t i = 0; i < 6; i++) f[i] = 0xff;
    return f;
  }
  // A frame as the stack sends one: with the link layer's headroom.
  [[nodiscard]] int send(const bytes& f) {
    vesk::iochunk_handle chunk = vesk::iochunk_new(f.size() + 64);
    if (!chunk) return -1;
    // Reserved before the data is put in, so that the frame begins 64 bytes into the chunk; the
    // RNDIS header in front of it takes 40 of them.
    vesk::iochunk_reserve(chunk.get(), 64);
    std::memcpy(vesk::iochunk_put(chunk.get(), f.size()), f.data(), f.size());
    // The chunk is handed over with the call and is no longer this function's to free.
    return vesk::ndev_send(dev(), static_cast<vesk::iochunk_handle&&>(chunk));
  }
  // Services the device once and takes one frame; others stay queued for the next call. An empty
  // result means that nothing was received.
  bytes take() {
    vesk::ndev_service(dev());
    vesk::iochunk_handle got = vesk::ndev_take_received(dev());
    if (!got) return {};
    return bytes(got->data, got->tail);
  }
  // Compares the generic error, not the driver's full code, and gives the count of the first slot
  // that matches. Slots with code 0 are unused.
  static uint32_t error_count(const vesk::ndev_counters& c, errnum e) {
    for (const auto& slot : c.errors)
      if (slot.code != 0 && vesk::error_generic(slot.code) == e) return slot.count;
    return 0;
  }

  std::unique_ptr<fake_hyperv> host;
  std::unique_ptr<fake_netvsc> back;
  bool bound_ = false;
  vesk::vmbus_child* child = nullptr;
  vesk::network_device* netdev_ = nullptr;
};

TEST_F(Netvsc, RegistrationOpenAndCloseRunTheProtocolInOrder) {
  ASSERT_EQ(probe(), 0);
  // Registration reads the addresses and the link with the transport
  // opened and closed around it.
  std::vector<std::string> up = {"gpadl A 16", "gpadl B 4", "open 14", "netvsc: nvsp init 2 2", "netvsc: ndis 6.1"};
  std::vector<std::string> expected = up;
  // steps() rewrites ids in gpadl and teardown lines only, so the establish line still holds the
  // raw id and has to be built from the back end's.
  char establish[64];
  snprintf(establish, sizeof establish, "netvsc: establish %08x 0000bead", back->rx_gpadl);
  expected.push_back(establish);
  for (const char* s : {"netvsc: rndis init", "netvsc: rndis query 01010101", "netvsc: rndis query 01010102",
                        "netvsc: rndis query 00010114", "netvsc: rndis halt", "netvsc: revoke 0000bead", "close 14",
                        "teardown B", "teardown A"})
    expected.push_back(s);
  EXPECT_EQ(steps(), expected);
  EXPECT_EQ(0, memcmp(dev()->hw_address, back->permanent, 6));
  EXPECT_EQ(0, memcmp(dev()->link_address, back->permanent, 6));
  // A registered but closed device holds nothing on the host: neither a GPADL nor an open channel.
  EXPECT_TRUE(host->gpadls.empty());
  EXPECT_TRUE(host->channels.empty());

  size_t mark = host->log.size();
  DriverTest::open(dev());
  expected = {"gpadl C 16", "gpadl D 4", "open 14", "netvsc: nvsp init 2 2", "netvsc: ndis 6.1"};
  // Formatted again, because the second open hands the host a new GPADL for the receive buffer.
  snprintf(establish, sizeof establish, "netvsc: establish %08x 0000bead", back->rx_gpadl);
  expected.push_back(establish);
  // Open sets the packet filter and reads the link, but does not ask for the addresses again.
  for (const char* s : {"netvsc: rndis init", "netvsc: rndis set 0001010e 0000002f", "netvsc: rndis query 00010114"})
    expected.push_back(s);
  EXPECT_EQ(steps(mark), expected);
  EXPECT_EQ(back->filter, 0x2fu);
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));

  mark = host->log.size();
  close();
  // The reverse of open: the filter is cleared before the halt, the buffer revoked while the
  // channel is still open, and the GPADLs go last, the newer one first.
  EXPECT_EQ(steps(mark), (std::vector<std::string>{"netvsc: rndis set 0001010e 00000000", "netvsc: rndis halt",
                                                   "netvsc: revoke 0000bead", "close 14", "teardown D",
                                                   "teardown C"}));
  EXPECT_EQ(back->filter, 0u);
  EXPECT_TRUE(host->gpadls.empty());
}

TEST_F(Netvsc, FramesCrossBothWaysAsRndisPacketMessages) {
  open();
  bytes f = frame_of(60, 0x5a);
  ASSERT_EQ(send(f), 0);
  ASSERT_EQ(back->messages.size(), 1u);
  // The message as the host reads it: packet type, total length, data
  // offset 32 from its own field, the frame length, 24 zero bytes.
  const bytes& m = back->messages[0];
  ASSERT_EQ(m.size(), 40u + 60);
  EXPECT_EQ(rd32(&m[0]), 1u);
  EXPECT_EQ(rd32(&m[4]), 100u);
  // The field sits at byte 8, so 8 + 32 = 40 is where the frame starts, and 40 + 60 gives the
  // total of 100.
  EXPECT_EQ(rd32(&m[8]), 32u);
  EXPECT_EQ(rd32(&m[12]), 60u);
  EXPECT_EQ(bytes(m.begin() + 16, m.begin() + 40), bytes(24, 0));
  ASSERT_EQ(back->frames.size(), 1u);
  EXPECT_EQ(back->frames[0], f);
  // The transmit counts as good only once the device has been serviced and has seen the host's
  // completion.
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 1u);

  // The host's packet message comes up as the frame alone.
  bytes in = frame_of(64, 0xc3);
  back->deliver_frame(in);
  EXPECT_EQ(take(), in);
  // A frame of a few bytes: a body just over the 32 the header needs.
  bytes tiny = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  back->deliver_frame(tiny);
  EXPECT_EQ(take(), tiny);
}

TEST_F(Netvsc, TheThirtyThirdTransmitWaitsForACompletion) {
  open();
  // The back end still takes frames but keeps their completions until release_one().
  back->hold = true;
  // All 33 sends succeed: the one without a slot is queued, not refused, and the host sees 32.
  for (int i = 0; i < 33; i++) ASSERT_EQ(send(frame_of(60, static_cast<uint8_t>(i))), 0);
  EXPECT_EQ(back->frames.size(), 32u);
  // Servicing alone frees no slot; without a completion the count stays at 32.
  vesk::ndev_service(dev());
  EXPECT_EQ(back->frames.size(), 32u);
  back->release_one();
  vesk::ndev_service(dev());
  run();
  ASSERT_EQ(back->frames.size(), 33u);
  // The fill byte 32 shows that the frame sent late is the one that waited.
  EXPECT_EQ(back->frames[32], frame_of(60, 32));
  EXPECT_EQ(dev()->tx_stats.good, 1u);
  while (!back->held.empty()) back->release_one();
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 33u);
}

TEST_F(Netvsc, TwoMessagesInOneTransferAreBothDeliveredInListOrder) {
  open();
  // Different lengths and fills, so that a swapped order shows.
  bytes a = frame_of(60, 0xa1), b = frame_of(70, 0xb2);
  back->deliver({fake_netvsc::packet_message(a), fake_netvsc::packet_message(b)});
  vesk::ndev_service(dev());
  // The VMBus list holds the last range first.
  vesk::iochunk_handle first = vesk::ndev_take_received(dev());
  vesk::iochunk_handle second = vesk::ndev_take_received(dev());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(bytes(first->data, first->tail), b);
  EXPECT_EQ(bytes(second->data, second->tail), a);
}

TEST_F(Netvsc, CloseCancelsOutstandingTransmits) {
  open();
  // With completions held back, the three transmits are still outstanding when close runs.
  back->hold = true;
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(frame_of(60, static_cast<uint8_t>(i))), 0);
  close();
  std::vector<std::string> cancels;
  for (const auto& line : back->log)
    if (line.rfind("cancel", 0) == 0) cancels.push_back(line);
  EXPECT_EQ(cancels, (std::vector<std::string>{"cancel 3", "cancel 4", "cancel 5"}));
  EXPECT_EQ(error_count(dev()->tx_stats, errnum::ecanceled), 3u);
  // rfind from position 0 matches at the start of the text only, so whatever follows the words is
  // left open.
  EXPECT_EQ(std::string(vesk::strerror(dev()->tx_stats.errors[0].code)).rfind("Operation canceled", 0), 0u);
}

// One way for open to fail. Apart from the three steps handled by name in the loop, `step` is
// passed to the back end as it stands and must match its spelling.
struct open_failure {
  const char* step;
  errnum expected;
};

TEST_F(Netvsc, OpenUnwindsFullyOnAFailureAtEachStep) {
  ASSERT_EQ(probe(), 0);
  const open_failure cases[] = {
      {"receive buffer", errnum::enomem}, {"gpadl", errnum::eproto},      {"channel open", errnum::eproto},
      {"nvsp init", errnum::eproto},      {"nvsp short", errnum::einval}, {"ndis", errnum::etimedout},
      {"establish", errnum::eproto},      {"rndis init", errnum::eio},    {"filter", errnum::eio},
      {"media", errnum::eio},             {"establish short", errnum::einval},
      {"rndis init short", errnum::etimedout},
  };
  for (const open_failure& c : cases) {
    SCOPED_TRACE(c.step);
    // Measured anew for each case, after probe, so a leak is reported under the step that caused
    // it.
    size_t heap_before = heap_in_use();
    uint64_t pages_before = state().page_bytes_live;
    std::string step = c.step;
    // A countdown of 0 makes the first page allocation of this open fail; -1 below switches the
    // failure off again.
    if (step == "receive buffer") state().page_fail_countdown = 0;
    else if (step == "gpadl") host->gpadl_status = 1;
    else if (step == "channel open") host->open_status = 1;
    else back->fail = step;
    // The platform's clock is a fake one, so the second of waiting is counted exactly: 1000 polls
    // of 1 ms.
    uint64_t started = state().now_ns;
    int rc = vesk::ndev_open_device(dev());
    EXPECT_EQ(vesk::error_generic(rc), c.expected);
    // A silent host is waited for 1000 polls a millisecond apart.
    if (step == "ndis") EXPECT_EQ((state().now_ns - started) / 1'000'000, 1000u);
    // All faults are lifted before the next case, whichever of them this one set.
    state().page_fail_countdown = -1;
    host->gpadl_status = host->open_status = 0;
    back->fail.clear();
    EXPECT_EQ(heap_in_use(), heap_before);
    EXPECT_EQ(state().page_bytes_live, pages_before);
    EXPECT_TRUE(host->gpadls.empty());
    EXPECT_TRUE(host->channels.empty());
    // The channel must not keep pointers to a ring or a receive buffer that has been freed.
    EXPECT_EQ(child->ring, nullptr);
    EXPECT_TRUE(list_empty(&child->xfer_buffers));
  }
  // And it opens after all that.
  DriverTest::open(dev());
  close();
}

TEST_F(Netvsc, WhatTheHostWritesIsCheckedBeforeUse) {
  open();
  // The receive buffer as the host sees it; the cases below write messages straight into it.
  uint8_t* rx = back->rx_buffer();
  uint32_t bad_before = dev()->rx_stats.bad;
  // Transfer-page ranges outside the receive buffer, one naming another
  // page set, and one that is not an NVSP RNDIS packet give nothing. The
  // channel leaves a refused packet in place: each is skipped afterwards.
  struct range_case {
    uint32_t offset, length;
    uint16_t pageset;
    uint32_t nvsp;
    bool erange;
  };
  // The first range starts inside the buffer and runs off its end (65530 + 16 = 65546); the second
  // starts at 0 and is too long by itself. The wrong page set only has to give some error, the
  // wrong NVSP type gives EINVAL.
  const range_case ranges[] = {
      {65530, 16, 0xbead, 107, true},
      {0, 65537, 0xbead, 107, true},
      {0, 64, 0xbeef, 107, false},
      {0, 64, 0xbead, 102, false},
  };
  for (const range_case& c : ranges) {
    SCOPED_TRACE(c.offset * 1000 + c.pageset);
    back->deliver_ranges({{c.offset, c.length}}, c.pageset, c.nvsp);
    // Polled directly because take() drops the return code. take() then meets the same packet
    // again and must still give nothing.
    int rc = vesk::vmbus_child_poll(child);
    EXPECT_NE(rc, 0);
    if (c.erange) EXPECT_EQ(vesk::error_generic(rc), errnum::erange);
    if (c.nvsp != 107) EXPECT_EQ(vesk::error_generic(rc), errnum::einval);
    EXPECT_TRUE(take().empty());
    // Moves the read index up to the write index, which empties the ring. Otherwise the next case
    // would poll this packet once more.
    host->inbound_control(relid)[1] = host->inbound_control(relid)[0];
  }

  struct rndis_case {
    const char* name;
    bytes message;
  };
  // A message of `size` bytes that begins with type 1, the given length, data offset and data
  // length; the rest is zero. The copy is cut short for a size under 16.
  auto packet = [](uint32_t length, uint32_t offset, uint32_t data, size_t size) {
    bytes m(size, 0);
    uint32_t w[4] = {1, length, offset, data};
    memcpy(m.data(), w, std::min<size_t>(16, size));
    return m;
  };
  // Offsets count from byte 8, so a message of 36 bytes has a body of 28, and one of 100 a body of
  // 92. Offset 93 is one past that, and so is 32 + 61 = 93.
  const rndis_case cases[] = {
      {"shorter than a header", bytes{1, 0, 0, 0, 4}},
      {"packet body under 32 bytes", packet(36, 32, 0, 36)},
      {"data offset past the body", packet(100, 93, 0, 100)},
      {"data length past the body", packet(100, 32, 61, 100)},
      {"unknown type", bytes{9, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const rndis_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the refused ranges, these packets are consumed: each adds exactly one receive error
    // and the ring needs no help to go on.
    uint32_t bad = dev()->rx_stats.bad;
    memcpy(rx + 4096, c.message.data(), c.message.size());
    back->deliver_ranges({{4096, static_cast<uint32_t>(c.message.size())}}, 0xbead, 107);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(dev()->rx_stats.bad, bad + 1);
  }
  EXPECT_GT(dev()->rx_stats.bad, bad_before);

  // A completion for an id we never used is refused; the slots stay as
  // they were.
  std::vector<uint8_t> p(16 + 32, 0);
  // A VMBus completion header: type 11, then the header and whole packet lengths in units of 8
  // bytes, 16 / 8 = 2 and 48 / 8 = 6. The transaction id follows at byte 8.
  uint16_t header[4] = {11, 2, 6, 0};
  memcpy(p.data(), header, 8);
  uint64_t xid = (uint64_t{VESK_HYPERV_VENDOR_ID} << 16) + 5;
  memcpy(p.data() + 8, &xid, 8);
  host->ring_write(relid, p);
  EXPECT_EQ(vesk::error_generic(vesk::vmbus_child_poll(child)), errnum::epipe);
  // The same check for an id without the vendor part above bit 16.
  xid = 7;
  memcpy(p.data() + 8, &xid, 8);
  host->ring_write(relid, p);
  EXPECT_EQ(vesk::error_generic(vesk::vmbus_child_poll(child)), errnum::epipe);
  // No transmit is outstanding, so equal indices mean that neither completion released a slot.
  EXPECT_EQ(nvs()->tx_prod, nvs()->tx_cons);

  // Packets of up to 512 bytes with their 8-byte trailer: 56 ranges make
  // one (24 + 8 x 56 header bytes and the 32-byte NVSP message), 57 one
  // too long.
  const bytes message = packet(100, 32, 60, 100);
  // A good message, 32 + 60 filling its body of 92 exactly. All ranges below name this one copy,
  // and each still has to come up as a frame of its own.
  memcpy(rx + 8192, message.data(), message.size());
  // 24 + 448 + 32 = 504 bytes, and 512 with the trailer; one more range makes it 520.
  back->deliver_ranges(std::vector<std::pair<uint32_t, uint32_t>>(56, {8192, 100}), 0xbead, 107);
  size_t frames = 0;
  while (!take().empty()) frames++;
  EXPECT_EQ(frames, 56u);
  back->deliver_ranges(std::vector<std::pair<uint32_t, uint32_t>>(57, {8192, 100}), 0xbead, 107);
  EXPECT_EQ(vesk::error_generic(vesk::vmbus_child_poll(child)), errnum::erange);
  EXPECT_TRUE(take().empty());
  // The refused packet has to be skipped here too, or the last frame would wait behind it.
  host->inbound_control(relid)[1] = host->inbound_control(relid)[0];

  // Still working.
  bytes in = frame_of(60, 0x77);
  back->deliver_frame(in);
  EXPECT_EQ(take(), in);
}

TEST_F(Netvsc, TheHostsStatusIndicationsMoveTheLink) {
  open();
  ASSERT_TRUE(vesk::ndev_link_ok(dev()));
  auto unsupported = [this] { return error_count(dev()->rx_stats, errnum::eopnotsupp); };
  struct row {
    const char* name;
    uint32_t status;
    // Bytes cut off the end of the indication.
    size_t short_by;
    bool link_after;
    uint32_t bad;          // receive errors it counts
    uint32_t unsupported;  // of them "Operation not supported"
  };
  // The rows run in order on one open device and the link carries over: the second row's link is
  // down because of the first. Cut by 8 bytes the status is still whole and counts; cut by 9 it is
  // not, and the link stays as it was.
  const row rows[] = {
      {"media disconnected", 0x4001000c, 0, false, 0, 0},
      {"a link speed change is no news", 0x40020006, 0, false, 0, 0},
      {"media connected", 0x4001000b, 0, true, 0, 0},
      {"a status the driver does not know", 0x40010012, 0, true, 1, 1},
      {"disconnected, but shorter than its status", 0x4001000c, 9, true, 1, 0},
      {"the status alone is enough", 0x4001000c, 8, false, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The counters only grow, so each row is compared with their values just before it.
    uint32_t bad = dev()->rx_stats.bad, unknown = unsupported();
    back->indicate_status(r.status, r.short_by);
    // Services the device, which handles the indication, and shows that it never comes up as a
    // frame.
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(vesk::ndev_link_ok(dev()), r.link_after);
    EXPECT_EQ(dev()->rx_stats.bad, bad + r.bad);
    EXPECT_EQ(unsupported(), unknown + r.unsupported);
  }
  // Frames still pass.
  bytes in = frame_of(60, 0x78);
  back->deliver_frame(in);
  EXPECT_EQ(take(), in);
}

// ---- DHCP across the adapter ----

TEST_F(Netvsc, DhcpCompletesAcrossTheHostAndTheWireDissectsCleanly) {
  // Set before open so that no frame is missed. The answer is delivered from within the frame's
  // own arrival; frames that the server has no answer to give an empty one and are dropped.
  back->on_frame = [this](const bytes& f) {
    bytes answer = dhcp_across::dhcp_answer(f);
    if (!answer.empty()) back->deliver_frame(answer);
  };
  open();
  dhcp_across::expect_lease_and_clean_wire(dev(), back->wire, "netvsc");
  close();
}

}  // namespace
