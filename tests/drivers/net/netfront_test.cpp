// The Xen network front end against the fake Xen host and its network back
// end: the store keys and the state handshake, frames through the granted
// rings, responses a back end may get wrong, the teardown, and DHCP over
// the front end with a server on the back end's side.
#include "drivers/net/netfront.h"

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
#include "support/fake_xen.h"

namespace {

using namespace vesk::test;
using namespace net_test;
using vesk::errnum;

uint32_t detail_of(int rc) { return vesk::error_positive(rc) >> 8 & 0x1f; }

class Netfront : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    xen = std::make_unique<fake_xen>();
    back = std::make_unique<fake_netback>(*xen);
  }
  void TearDown() override {
    DriverTest::TearDown();
    back.reset();
    xen.reset();
  }
  // The front end comes up as a node on the Xen bus, its network device
  // the node's.
  vesk::network_device* dev() const override { return netdev_; }
  bool probed() const override { return xen && xen->func.priv; }
  void unbind() override { xen->remove(); }
  void probe() {
    ASSERT_EQ(xen->probe(), 0);
    ASSERT_FALSE(list_empty(&xen->func.dev.children));
    node = vesk::xenbus_node_from_dev(vesk::hwdev_from_siblings(xen->func.dev.children.next));
    netdev_ = static_cast<vesk::network_device*>(node->priv);
    ASSERT_NE(netdev_, nullptr);
  }
  void open() {
    ASSERT_NO_FATAL_FAILURE(probe());
    DriverTest::open(dev());
  }
  // The front end's own key changes, short names, in order.
  std::vector<std::string> front_changes() const {
    std::vector<std::string> out;
    std::string prefix = back->frontend + "/";
    for (const std::string& c : xen->changes) {
      size_t at = c.find(prefix);
      if (at == 2) out.push_back(c.substr(0, 2) + c.substr(2 + prefix.size()));
    }
    return out;
  }
  vesk::netfront_nic* nic() const { return static_cast<vesk::netfront_nic*>(dev()->priv); }
  static bytes frame_of(size_t length, uint8_t fill) {
    bytes f(length, fill);
    for (size_t i = 0; i < 6; i++) f[i] = 0xff;
    return f;
  }

  std::unique_ptr<fake_xen> xen;
  std::unique_ptr<fake_netback> back;
  vesk::xenbus_node* node = nullptr;
  vesk::network_device* netdev_ = nullptr;
};


TEST_F(Netfront, ProbeTakesTheMacAndTwentySixGrants) {
  probe();
  const uint8_t mac[6] = {0x00, 0x16, 0x3e, 0x01, 0x02, 0x03};
  EXPECT_EQ(std::memcmp(dev()->hw_address, mac, 6), 0);
  EXPECT_EQ(xen->claimed_grants(), 26u);
  EXPECT_TRUE(xen->live_grants().empty());
  EXPECT_EQ(dev()->parent, &node->dev);
  // The back end was already waiting: the reset only says "initialising".
  EXPECT_EQ(front_changes(), std::vector<std::string>{"w state=1"});
}

TEST_F(Netfront, OpenWritesItsKeysInOrderAndConnects) {
  open();
  // References come from the top of the 26 taken down to 8: the first,
  // the transmit ring's, is 33; the eighteenth, the receive ring's, 16.
  const std::string port = std::to_string(xen->ports.begin()->first);
  EXPECT_EQ(front_changes(), (std::vector<std::string>{
                                 "w state=1",  // probe
                                 "w state=1",  // open's reset
                                 "w tx-ring-ref=33",
                                 "w rx-ring-ref=16",
                                 "w event-channel=" + port,
                                 "w request-rx-copy=1",
                                 "w feature-no-csum-offload=1",
                                 "w feature-rx-notify=1",
                                 "w state=4",
                             }));
  EXPECT_EQ(back->state(), 4u);
  EXPECT_EQ(xen->ports.begin()->second, back->domain);
  // The receive ring holds its eight buffers, each granted.
  EXPECT_EQ(back->rx_requests().size(), 8u);
  EXPECT_EQ(xen->live_grants().size(), 2u + 8u);
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
}

TEST_F(Netfront, AFrameGoesOutThroughItsGrantAndCompletes) {
  open();
  bytes f = frame_of(60, 0x5a);
  ASSERT_EQ(send(dev(), f), 0);
  ASSERT_EQ(back->wire.frames.size(), 1u);
  EXPECT_EQ(back->wire.frames[0].bytes, f);
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 1u);
  // The grant went back with the completion.
  EXPECT_EQ(xen->live_grants().size(), 2u + 8u);
}

TEST_F(Netfront, AReceivedResponseGivesAFrameOfItsLengthAtItsOffset) {
  open();
  back->rx_offset = 10;
  bytes f = frame_of(60, 0x33);
  back->deliver(f);
  vesk::ndev_service(dev());
  vesk::iochunk_handle got = vesk::ndev_take_received(dev());
  ASSERT_TRUE(got);
  ASSERT_EQ(vesk::iochunk_len(got.get()), 60u);
  EXPECT_EQ(bytes(got->data, got->data + 60), f);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(got->data) % 4096, 10u);
  // The buffer was replaced on the ring.
  EXPECT_EQ(back->rx_requests().size(), 8u);
}

TEST_F(Netfront, BadResponsesAreCountedAndNothingIsDamaged) {
  open();
  const std::vector<fake_netback::rx_request> posted = back->rx_requests();
  ASSERT_EQ(posted.size(), 8u);
  const uint16_t live = posted[0].id;
  struct row {
    const char* name;
    uint16_t id;  // 0xffff: the first posted id
    uint16_t offset;
    int16_t status;
    errnum generic;
    uint32_t detail;  // 0: not checked
  };
  const row rows[] = {
      {"an id beyond the slots", 8, 0, 60, errnum::eproto, 0},
      {"an id far beyond", 0xfffe, 0, 60, errnum::eproto, 0},
      {"an offset past the page", 0xffff, 4096, 1, errnum::eproto, 0},
      {"a length past the page", 0xffff, 100, 4000, errnum::eproto, 0},
      {"the largest length", 0xffff, 0, 32767, errnum::eproto, 0},
      {"a failed receive", 0xffff, 0, -1, errnum::eio, 1},
      {"another failure", 0xffff, 0, -7, errnum::eio, 7},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    uint32_t bad_before = dev()->rx_stats.bad;
    uint16_t id = r.id == 0xffff ? back->rx_requests()[0].id : r.id;
    back->push_rx_response(id, r.offset, 0, r.status);
    vesk::ndev_service(dev());
    EXPECT_FALSE(vesk::ndev_take_received(dev()));
    EXPECT_EQ(dev()->rx_stats.bad, bad_before + 1);
    bool found = false;
    for (const auto& e : dev()->rx_stats.errors)
      if (e.count && vesk::error_is(e.code, r.generic) && (!r.detail || detail_of(e.code) == r.detail)) found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(nic()->rx.id_prod - nic()->rx.id_cons, 8u) << "the slot is posted again";
  }
  // An id answered already is no request any more.
  (void)live;
  fake_netback::rx_request first = back->rx_requests()[0];
  back->push_rx_response(first.id, 0, 0, 20);
  back->push_rx_response(first.id, 0, 0, 20);
  uint32_t bad_before = dev()->rx_stats.bad;
  vesk::ndev_service(dev());
  EXPECT_TRUE(vesk::ndev_take_received(dev()));
  EXPECT_FALSE(vesk::ndev_take_received(dev()));
  EXPECT_EQ(dev()->rx_stats.bad, bad_before + 1);

  // A producer further ahead than the requests posted is taken as none.
  for (int i = 0; i < 9; i++) back->push_rx_response(0, 0, 0, 20);
  bad_before = dev()->rx_stats.bad;
  vesk::ndev_service(dev());
  EXPECT_FALSE(vesk::ndev_take_received(dev()));
  EXPECT_EQ(dev()->rx_stats.bad, bad_before + 1);
}

TEST_F(Netfront, TransmitResponsesWithBadIdsOrAFailedStatus) {
  open();
  // The back end answers nothing on its own: the test writes its answers.
  back->paused = true;
  for (uint8_t i = 0; i < 3; i++) ASSERT_EQ(send(dev(), frame_of(60, i)), 0);
  back->push_tx_response(15, 0);  // not outstanding
  back->push_tx_response(0, -1);
  back->push_tx_response(1, 0);
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 1u);
  EXPECT_EQ(dev()->tx_stats.bad, 2u);
  bool io_error_1 = false;
  for (const auto& e : dev()->tx_stats.errors)
    if (e.count && vesk::error_is(e.code, errnum::eio) && detail_of(e.code) == 1) io_error_1 = true;
  EXPECT_TRUE(io_error_1);
  // The third frame is still out, under its grant.
  EXPECT_EQ(xen->live_grants().size(), 2u + 8u + 1u);
  // More answers than requests: none of them is taken.
  back->push_tx_response(2, 0);
  back->push_tx_response(3, 0);
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 1u);
}

TEST_F(Netfront, SixteenTransmitsAreOutstandingAtMost) {
  open();
  back->paused = true;
  for (uint8_t i = 0; i < 16; i++) ASSERT_EQ(send(dev(), frame_of(60, i)), 0);
  // The seventeenth waits on the device's queue with the slots all taken.
  ASSERT_EQ(send(dev(), frame_of(60, 16)), 0);
  EXPECT_EQ(xen->live_grants().size(), 2u + 8u + 16u);
  back->resume();
  EXPECT_EQ(back->wire.frames.size(), 16u);
  // Sixteen completions; the seventeenth goes out after the first.
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 16u);
  ASSERT_EQ(back->wire.frames.size(), 17u);
  EXPECT_EQ(back->wire.frames[16].bytes, frame_of(60, 16));
}

TEST_F(Netfront, TheRingsWrapWithTheIdsGoingRound) {
  open();
  back->paused = true;
  // Frames in threes, so that ids are reused out of their first order.
  for (int round = 0; round < 100; round++) {
    for (int i = 0; i < 3; i++) ASSERT_EQ(send(dev(), frame_of(60 + i, static_cast<uint8_t>(round))), 0);
    back->resume();
    back->paused = true;
    back->deliver(frame_of(64 + round % 5, static_cast<uint8_t>(round)));
    back->resume();
    back->paused = true;
    vesk::ndev_service(dev());
    vesk::iochunk_handle got = vesk::ndev_take_received(dev());
    ASSERT_TRUE(got) << round;
    EXPECT_EQ(bytes(got->data, got->data + vesk::iochunk_len(got.get())),
              frame_of(64 + round % 5, static_cast<uint8_t>(round)));
  }
  EXPECT_EQ(dev()->tx_stats.good, 300u);
  EXPECT_EQ(dev()->tx_stats.bad, 0u);
  EXPECT_EQ(dev()->rx_stats.bad, 0u);
  ASSERT_EQ(back->wire.frames.size(), 400u);
  // Every request says its data is validated.
  for (uint16_t flags : back->tx_flags) ASSERT_EQ(flags, 2u);
  EXPECT_EQ(back->tx_flags.size(), 300u);
}

TEST_F(Netfront, ABackEndThatNeverConnectsFailsOpenAndLeavesNothing) {
  probe();
  size_t before = heap_in_use();
  back->stuck_in = 2;
  uint64_t start = now_ms();
  int rc = vesk::ndev_open_device(dev());
  EXPECT_TRUE(vesk::error_is(rc, errnum::etimedout)) << std::hex << rc;
  EXPECT_EQ(detail_of(rc), 2u);
  EXPECT_GE(now_ms() - start, 5000u);
  for (const char* key : {"tx-ring-ref", "rx-ring-ref", "event-channel", "request-rx-copy",
                          "feature-no-csum-offload", "feature-rx-notify"})
    EXPECT_EQ(xen->store.count(back->frontend + "/" + key), 0u) << key;
  EXPECT_TRUE(xen->live_grants().empty());
  EXPECT_TRUE(xen->ports.empty());
  EXPECT_EQ(xen->closed_ports.size(), 1u);
  EXPECT_EQ(heap_in_use(), before);
}

TEST_F(Netfront, CloseAndRemoveGiveBackTheHeapAndEveryGrant) {
  size_t before = heap_in_use();
  open();
  ASSERT_EQ(send(dev(), frame_of(80, 9)), 0);
  back->deliver(frame_of(70, 8));
  vesk::ndev_service(dev());
  vesk::ndev_flush_received(dev());
  close();
  EXPECT_EQ(back->state(), 2u);
  for (const char* key : {"tx-ring-ref", "rx-ring-ref", "event-channel", "request-rx-copy",
                          "feature-no-csum-offload", "feature-rx-notify"})
    EXPECT_EQ(xen->store.count(back->frontend + "/" + key), 0u) << key;
  std::vector<std::string> changes = front_changes();
  ASSERT_GE(changes.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(changes.end() - 8, changes.end()),
            (std::vector<std::string>{"w state=6", "w state=1", "r feature-rx-notify", "r feature-no-csum-offload",
                                      "r request-rx-copy", "r event-channel", "r rx-ring-ref", "r tx-ring-ref"}));
  EXPECT_TRUE(xen->live_grants().empty());
  EXPECT_EQ(xen->claimed_grants(), 26u);
  EXPECT_TRUE(xen->ports.empty());
  xen->remove();
  EXPECT_EQ(xen->claimed_grants(), 0u);
  EXPECT_EQ(heap_in_use(), before);
}

// ---- DHCP across the back end ----

TEST_F(Netfront, DhcpCompletesAcrossTheBackEndAndTheWireDissectsCleanly) {
  back->on_frame = [this](const bytes& f) {
    bytes answer = dhcp_across::dhcp_answer(f);
    if (!answer.empty()) back->deliver(answer);
  };
  open();
  dhcp_across::expect_lease_and_clean_wire(dev(), back->wire, "netfront");
  close();
}

}  // namespace
