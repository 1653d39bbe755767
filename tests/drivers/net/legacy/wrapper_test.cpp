// The legacy NIC wrapper around a scripted old driver.
#include "drivers/net/legacy/wrapper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using bytes = std::vector<uint8_t>;
using vesk::network_device;

constexpr uint8_t station[6] = {0x00, 0x0c, 0x29, 0x01, 0x02, 0x03};

// The old driver: what it was asked and what it answers.
struct old_driver {
  // Zero makes old_probe report no card before it fills in anything; any other value is handed
  // back as the probe's result.
  int probe_result = 1;
  int probes = 0;
  int disables = 0;
  // Zero counts as a good transmit; an error code here ends up in the device's transmit
  // statistics.
  int transmit_status = 0;
  struct sent {
    bytes destination;
    uint16_t type;
    bytes payload;
  };
  // Destination and payload are copied, so a test can examine them after the send has returned,
  // whatever became of the frame's buffer.
  std::vector<sent> transmits;
  // Frames the adapter holds, handed out one per poll.
  std::vector<bytes> waiting;
  std::vector<int> irqs;
};
// Global because the old driver's callbacks are plain functions with no context argument of their
// own. SetUp clears it, so counts and queued frames don't leak between tests.
old_driver drv;

// With retrieve zero this only tells whether a frame waits and leaves it queued. Otherwise it
// copies the oldest frame out and drops it, so nic->packet must have room for the whole frame, up
// to 1514 bytes in these tests.
int old_poll(vesk::wrapped_nic* nic, int retrieve) {
  if (drv.waiting.empty()) return 0;
  if (retrieve) {
    std::memcpy(nic->packet, drv.waiting.front().data(), drv.waiting.front().size());
    nic->packet_len = static_cast<uint32_t>(drv.waiting.front().size());
    drv.waiting.erase(drv.waiting.begin());
  }
  return 1;
}
// The link-layer header arrives taken apart: six destination bytes and a type in host order, with
// length counting the payload alone.
int old_transmit(vesk::wrapped_nic*, const uint8_t* dest, uint16_t type, uint32_t length, const uint8_t* payload) {
  drv.transmits.push_back({bytes(dest, dest + 6), type, bytes(payload, payload + length)});
  return drv.transmit_status;
}
void old_irq(vesk::wrapped_nic*, int action) { drv.irqs.push_back(action); }

constexpr vesk::wrapped_nic_ops old_ops = {
    .connect = vesk::legacy_wrap_connect_stub, .poll = old_poll, .transmit = old_transmit, .irq = old_irq};

int old_probe(vesk::wrapped_nic* nic, vesk::hw_device*) {
  drv.probes++;
  // The attempt is already counted, but a refusal leaves the nic untouched.
  if (!drv.probe_result) return 0;
  nic->ops = &old_ops;
  std::memcpy(nic->node_addr, station, 6);
  nic->ioaddr = 0x300;
  // Differs from the 5 that SetUp puts in the bus device, so a test can see that the probe's
  // choice was written back.
  nic->irqno = 11;
  return drv.probe_result;
}
void old_disable(vesk::wrapped_nic*, vesk::hw_device*) { drv.disables++; }

// A bus device record of its own kind.
struct bus_card {
  // Must stay the first member: store and fetch cast a pointer to it into a pointer to the whole
  // record.
  vesk::hw_device dev;
  network_device* netdev;
};
void store(vesk::hw_device* d, network_device* n) { reinterpret_cast<bus_card*>(d)->netdev = n; }
network_device* fetch(vesk::hw_device* d) { return reinterpret_cast<bus_card*>(d)->netdev; }

// Makes registering the network device fail after the old probe has succeeded, which is the path
// where the card must be disabled again.
int failing_hook(network_device*) { return vesk::error_code(vesk::errnum::eio, vesk::errfile_netdevice, 9); }
constexpr vesk::ndev_hook failing_hooks[] = {{"refuses", failing_hook, nullptr, nullptr}};

class LegacyWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    drv = {};
    card.dev.desc.irq = 5;
  }
  void TearDown() override {
    // Cleans up after tests that end while attached. It knows only the fixture's card, so a test
    // that attaches another record must detach that one itself.
    if (vesk::legacy_wrap_in_use) vesk::legacy_wrap_detach(&card.dev, fetch, old_disable);
    vesk::test::settings_reset();
  }
  int attach(bus_card& c) { return vesk::legacy_wrap_attach(&c.dev, store, &c.dev, old_probe, old_disable); }
  // Copies the frame into a fresh chunk and gives the chunk up to ndev_send through take(), so the
  // handle no longer owns it. The result is that of queueing, not of the old driver's transmit.
  int send(const bytes& frame) {
    vesk::iochunk_handle chunk(vesk::iochunk_alloc(frame.size()));
    std::memcpy(vesk::iochunk_put(chunk.get(), frame.size()), frame.data(), frame.size());
    return vesk::ndev_send(card.netdev, chunk.take());
  }

  // Members are constructed in order and before SetUp runs, so the platform is reset before the
  // console is installed and before the heap is initialized.
  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform;
  vesk::test::console_install consoles;
  bus_card card{};
};

// Every filler byte has its top bit set (index 14 gives 0x8e, index 128 gives 0x80 again), so zero
// padding can't be mistaken for frame data. The type goes in high byte first at offsets 12 and 13,
// so length must be at least 14.
bytes frame_of(size_t length, uint16_t type) {
  bytes f(length, 0);
  for (size_t i = 0; i < length; i++) f[i] = static_cast<uint8_t>(0x80 | (i & 0x7f));
  f[12] = static_cast<uint8_t>(type >> 8);
  f[13] = static_cast<uint8_t>(type);
  return f;
}

TEST_F(LegacyWrapper, AttachAndDetach) {
  vesk::test::heap_census census;
  ASSERT_EQ(attach(card), 0);
  network_device* dev = card.netdev;
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(bytes(dev->hw_address, dev->hw_address + 6), bytes(station, station + 6));
  EXPECT_EQ(dev->parent, &card.dev);
  EXPECT_EQ(dev->priv, &vesk::legacy_wrapped_nic);
  EXPECT_EQ(dev->link_status, 0);
  EXPECT_EQ(dev->max_pkt_len, 1514u);
  // The probe saw the bus device's IRQ and the one it chose went back.
  EXPECT_EQ(card.dev.desc.irq, 11u);
  EXPECT_EQ(vesk::test::without_cr(vesk::test::console().take_output()),
            "WARNING: Using legacy NIC wrapper on 00:0c:29:01:02:03\n");

  // Open and close reach nothing of the old driver.
  ASSERT_EQ(vesk::ndev_open_device(dev), 0);
  vesk::ndev_close_device(dev);
  EXPECT_EQ(drv.probes, 1);
  EXPECT_EQ(drv.disables, 0);

  vesk::legacy_wrap_detach(&card.dev, fetch, old_disable);
  EXPECT_EQ(drv.disables, 1);
  EXPECT_EQ(vesk::legacy_wrap_in_use, 0u);
  EXPECT_TRUE(list_empty(&vesk::ndev_devices));
  // Settings go before the heap is compared, so nothing they hold is counted against the wrapper.
  vesk::test::settings_reset();
  EXPECT_TRUE(census.back());
}

TEST_F(LegacyWrapper, AttachFailures) {
  struct row {
    const char* name;
    int probe_result;
    bool hook_fails;
    vesk::errnum expected;
    int disables;
  };
  const row rows[] = {
      {"an old probe that finds nothing", 0, false, vesk::errnum::enodev, 0},
      {"a registration that fails", 1, true, vesk::errnum::eio, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vesk::test::heap_census census;
    drv = {};
    drv.probe_result = r.probe_result;
    // Optional, so that only the registration row replaces the hook table; the override has to
    // last through the attach and is dropped before the heap is compared.
    std::optional<vesk::table_override<vesk::ndev_hook>> hooks;
    if (r.hook_fails) hooks.emplace(vesk::ndev_hooks, failing_hooks);
    int rc = attach(card);
    EXPECT_TRUE(vesk::error_is(rc, r.expected)) << rc;
    // A probe that found nothing leaves nothing to disable, while a failed registration must undo
    // the successful probe exactly once.
    EXPECT_EQ(drv.disables, r.disables);
    EXPECT_EQ(card.netdev, nullptr);
    EXPECT_TRUE(list_empty(&vesk::ndev_devices));
    EXPECT_EQ(vesk::legacy_wrap_in_use, 0u);
    hooks.reset();
    vesk::test::settings_reset();
    EXPECT_TRUE(census.back());
  }
}

TEST_F(LegacyWrapper, OneOldDriverAtATime) {
  ASSERT_EQ(attach(card), 0);
  bus_card second{};
  // Counts port accesses in both directions, to show that the second attach is turned away before
  // any hardware is touched.
  int ports_touched = 0;
  vesk::test::state().port_in = [&](uint16_t, uint32_t) -> uint32_t { ports_touched++; return 0; };
  vesk::test::state().port_out = [&](uint16_t, uint32_t, uint32_t) { ports_touched++; };
  int rc = attach(second);
  EXPECT_EQ(vesk::error_generic(rc), vesk::errnum::ebusy);
  EXPECT_EQ(static_cast<int>(vesk::error_generic(rc)), 10);
  EXPECT_EQ(drv.probes, 1);
  EXPECT_EQ(ports_touched, 0);
  EXPECT_EQ(second.netdev, nullptr);

  // Detaching the first card frees the single slot, and the same record that was refused then
  // attaches.
  vesk::legacy_wrap_detach(&card.dev, fetch, old_disable);
  EXPECT_EQ(attach(second), 0);
  vesk::legacy_wrap_detach(&second.dev, fetch, old_disable);
}

TEST_F(LegacyWrapper, FramesReachTheOldTransmitAsPayloads) {
  ASSERT_EQ(attach(card), 0);
  ASSERT_EQ(vesk::ndev_open_device(card.netdev), 0);
  struct row {
    const char* name;
    size_t frame_length;
    uint16_t type;
    size_t payload_length;
    // Padding bytes expected at the end of the payload: a 20-byte frame has 20 - 14 = 6 bytes
    // after its header, so 46 - 6 = 40 zeros follow.
    size_t zero_tail;
  };
  const row rows[] = {
      {"a 20-byte frame is padded to a 46-byte payload", 20, 0x0806, 46, 40},
      {"a full-size IPv4 frame", 1514, 0x0800, 1500, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    drv.transmits.clear();
    bytes frame = frame_of(r.frame_length, r.type);
    ASSERT_EQ(send(frame), 0);
    ASSERT_EQ(drv.transmits.size(), 1u);
    const auto& sent = drv.transmits[0];
    EXPECT_EQ(sent.destination, bytes(frame.begin(), frame.begin() + 6));
    EXPECT_EQ(sent.type, r.type);
    ASSERT_EQ(sent.payload.size(), r.payload_length);
    size_t carried = r.payload_length - r.zero_tail;
    EXPECT_EQ(bytes(sent.payload.begin(), sent.payload.begin() + carried),
              bytes(frame.begin() + 14, frame.begin() + 14 + carried));
    EXPECT_EQ(bytes(sent.payload.begin() + carried, sent.payload.end()), bytes(r.zero_tail, 0));
  }
  // Completed at once, and counted as the old transmit said.
  EXPECT_TRUE(card.netdev->tx_queue.empty());
  EXPECT_EQ(card.netdev->tx_stats.good, 2u);
  drv.transmit_status = vesk::error_code(vesk::errnum::etimedout, vesk::errfile_tulip, 1);
  // The send still returns 0 when the old transmit fails; the failure shows only in the
  // statistics, under the code the old driver returned.
  ASSERT_EQ(send(frame_of(60, 0x0800)), 0);
  EXPECT_EQ(card.netdev->tx_stats.bad, 1u);
  EXPECT_EQ(card.netdev->tx_stats.errors[0].code, drv.transmit_status);
}

TEST_F(LegacyWrapper, OnePollTakesAtMostOneFrame) {
  ASSERT_EQ(attach(card), 0);
  ASSERT_EQ(vesk::ndev_open_device(card.netdev), 0);
  // Taken after the open, so that it measures the poll alone: one that finds no frame must leave
  // no buffer allocated.
  vesk::test::heap_census census;
  vesk::ndev_service(card.netdev);
  EXPECT_FALSE(vesk::ndev_take_received(card.netdev));
  EXPECT_TRUE(census.back());

  // Two frames wait, yet the first service delivers only the 60-byte one; the full-size frame
  // stays with the old driver until the next service.
  drv.waiting = {frame_of(60, 0x0800), frame_of(1514, 0x0800)};
  vesk::ndev_service(card.netdev);
  vesk::iochunk_handle first = vesk::ndev_take_received(card.netdev);
  ASSERT_TRUE(first);
  EXPECT_EQ(vesk::iochunk_len(first.get()), 60u);
  EXPECT_FALSE(vesk::ndev_take_received(card.netdev));
  vesk::ndev_service(card.netdev);
  vesk::iochunk_handle second = vesk::ndev_take_received(card.netdev);
  ASSERT_TRUE(second);
  EXPECT_EQ(bytes(second->data, second->tail), frame_of(1514, 0x0800));

  // The enable flag reaches the old driver's irq routine as its action, 1 and then 0, in call
  // order.
  vesk::ndev_set_irq(card.netdev, 1);
  vesk::ndev_set_irq(card.netdev, 0);
  EXPECT_EQ(drv.irqs, (std::vector<int>{1, 0}));
}

}  // namespace
