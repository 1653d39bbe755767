// The "SNP" driver over a fake Simple Network protocol of the firmware's.
#include "efi/snp_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "efi/globals.h"
#include "net/netdevice.h"
#include "support/fake_firmware.h"
#include "support/fake_snp.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

namespace efi = vesk::efi;
using bytes = std::vector<uint8_t>;
using vesk::network_device;
using vesk::test::fw::fake_snp;
using vesk::test::fw::firmware;

// The driver is bound to a firmware handle that carries the fake adapter. Tests set the adapter's
// behaviour, drive the network device above it, and then look at what the adapter was asked to do.
class SnpDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    fw.install();
    handle = fw.create_handle();
    fw.add_pci_device_path(handle, {{3, 0}});
    fw.add_protocol(handle, efi::simple_network_protocol_guid, &snp.protocol);
  }
  void TearDown() override {
    // Some tests end with nothing bound, so the stop depends on a lookup. It has to happen here,
    // before the firmware and adapter members that the driver refers to are destroyed.
    if (vesk::efibind_find_device(handle)) vesk::efibind_binding.stop(&vesk::efibind_binding, handle, 0, nullptr);
    vesk::test::settings_reset();
  }
  efi::status start() { return vesk::efibind_binding.start(&vesk::efibind_binding, handle, nullptr); }
  // Looked up afresh on each call, because a stop and a new start make a different device. It
  // gives null while the handle is not bound.
  network_device* dev() const {
    vesk::efi_bound_device* b = vesk::efibind_find_device(handle);
    return b && b->priv ? static_cast<vesk::snp_nic*>(b->priv)->netdev : nullptr;
  }
  // Being held means an open by this image with the by-driver attribute; opens by other agents do
  // not count.
  bool held_by_us() const {
    for (const auto& o : fw.opens(handle, efi::simple_network_protocol_guid))
      if (o.agent == efi::image_handle && (o.attributes & efi::open_by_driver)) return true;
    return false;
  }
  void start_and_open() {
    ASSERT_EQ(start(), efi::success);
    ASSERT_NE(dev(), nullptr);
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
  }
  // Ownership of the chunk passes to ndev_send with take(), so the handle does not free it here.
  int send(size_t length, uint8_t fill) {
    vesk::iochunk_handle chunk(vesk::iochunk_alloc(length));
    std::memset(vesk::iochunk_put(chunk.get(), length), fill, length);
    return vesk::ndev_send(dev(), chunk.take());
  }
  // Empties the receive queue and frees each frame as its handle goes out of scope, so a second
  // call counts only newer frames.
  size_t take_received() {
    size_t n = 0;
    while (vesk::iochunk_handle c = vesk::ndev_take_received(dev())) n++;
    return n;
  }

  firmware fw;
  fake_snp snp;
  efi::handle handle = nullptr;
};

TEST_F(SnpDriver, TakesTheInterfaceAndLeavesItStartedUntilTheDeviceOpens) {
  struct row {
    const char* name;
    efi::simple_network_state initial_state;
    std::vector<std::string> calls;
  };
  // All three starting states must end in started, each with the fewest calls: an initialized
  // adapter needs one Shutdown, a stopped one needs one Start, and a started one needs none.
  const row rows[] = {
      {"initialized by the firmware's stack", efi::simple_network_state::initialized, {"Shutdown"}},
      {"stopped", efi::simple_network_state::stopped, {"Start"}},
      {"already started", efi::simple_network_state::started, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    snp.mode.state = r.initial_state;
    // The rows share one adapter, so the log is emptied before each start, and the stop at the end
    // of a row unbinds the handle for the next.
    snp.calls.clear();
    ASSERT_EQ(start(), efi::success);
    EXPECT_EQ(snp.calls, r.calls);
    EXPECT_EQ(snp.mode.state, efi::simple_network_state::started);
    EXPECT_TRUE(held_by_us());
    ASSERT_NE(dev(), nullptr);
    EXPECT_EQ(std::memcmp(dev()->hw_address, snp.mode.permanent_address.addr, 6), 0);
    // 1500 bytes of payload and the 14-byte Ethernet header.
    EXPECT_EQ(dev()->max_pkt_len, 1514u);
    EXPECT_EQ(dev()->link_status, 0);
    EXPECT_STREQ(dev()->parent->driver_name, "SNP");
    EXPECT_EQ(std::string(dev()->parent->name).rfind("SNP-", 0), 0u) << dev()->parent->name;

    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    EXPECT_EQ(snp.mode.state, efi::simple_network_state::initialized);
    EXPECT_EQ(snp.filter_requests.back(), 0x1fu);
    vesk::ndev_close_device(dev());
    // Closing the device undoes just the initialize. The adapter goes on to stopped when the
    // driver lets go of the handle.
    EXPECT_EQ(snp.mode.state, efi::simple_network_state::started);

    vesk::efibind_binding.stop(&vesk::efibind_binding, handle, 0, nullptr);
    EXPECT_FALSE(held_by_us());
    EXPECT_EQ(snp.mode.state, efi::simple_network_state::stopped);
    EXPECT_TRUE(list_empty(&vesk::ndev_devices));
  }
}

TEST_F(SnpDriver, AnAddressSizeOtherThanEthernetsIsRefused) {
  snp.mode.hw_address_size = 8;
  // Taken after the fixture's own allocations, so any difference comes from the refused start.
  vesk::test::heap_census census;
  EXPECT_EQ(start(), efi::unsupported);
  EXPECT_EQ(vesk::efibind_find_device(handle), nullptr);
  EXPECT_FALSE(held_by_us());
  EXPECT_TRUE(list_empty(&vesk::ndev_devices));
  EXPECT_TRUE(census.back());
}

TEST_F(SnpDriver, ReceiveFiltersFallBackToWhatTheAdapterAccepts) {
  // The adapter turns down every mask but this one, so the driver has to work down its list, 0x1f
  // and then 0x07, until 0x05 is accepted.
  snp.accepted_filters = {0x05};
  start_and_open();
  EXPECT_EQ(snp.filter_requests, (std::vector<uint32_t>{0x1f, 0x07, 0x05}));
}

TEST_F(SnpDriver, APollTakesAWholeWindowOfFramesButNoMore) {
  start_and_open();
  // Frame i has 60 + i bytes, all with the value i. With 70 queued, one poll takes 64 and leaves 6
  // for the next.
  for (int i = 0; i < 70; i++) snp.rx.push_back(bytes(60 + i, static_cast<uint8_t>(i)));
  vesk::ndev_service(dev());
  EXPECT_EQ(take_received(), 64u);
  EXPECT_EQ(snp.rx.size(), 6u);
  vesk::ndev_service(dev());
  EXPECT_EQ(take_received(), 6u);
}

TEST_F(SnpDriver, AReceiveErrorIsCountedAndTheBufferKept) {
  start_and_open();
  snp.rx.push_back(bytes(60, 1));
  // The error is set while a frame is waiting. The failed poll leaves that frame with the adapter
  // and the driver's receive buffer in place, and so the next poll can deliver it.
  snp.receive_status = efi::device_error;
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->rx_stats.bad, 1u);
  auto* nic = static_cast<vesk::snp_nic*>(dev()->priv);
  EXPECT_NE(nic->rx_buffer, nullptr);
  snp.receive_status = efi::success;
  vesk::ndev_service(dev());
  EXPECT_EQ(take_received(), 1u);
}

TEST_F(SnpDriver, OneTransmitIsInTheAdaptersHandsAtATime) {
  // The adapter keeps the first buffer until told otherwise. The second send still returns 0, as
  // its frame is parked on the deferred queue.
  snp.complete_transmits = false;
  start_and_open();
  ASSERT_EQ(send(60, 0xa1), 0);
  ASSERT_EQ(send(60, 0xa2), 0);
  ASSERT_EQ(snp.tx.size(), 1u);
  EXPECT_FALSE(dev()->tx_deferred.empty());
  snp.complete_transmits = true;
  // This poll collects the first completion and hands over the second frame. A further poll is
  // needed to collect the second completion, which brings the good count to two.
  vesk::ndev_service(dev());
  ASSERT_EQ(snp.tx.size(), 2u);
  EXPECT_EQ(snp.tx[1][0], 0xa2);
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 2u);
}

TEST_F(SnpDriver, ACompletionWithNothingPendingCountsOneTransmitError) {
  start_and_open();
  // An address that was not passed to the adapter as a transmit buffer; its content does not
  // matter.
  static uint8_t stray[4];
  snp.stray_completion = stray;
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.bad, 1u);
  EXPECT_TRUE(vesk::error_is(dev()->tx_stats.errors[0].code, vesk::errnum::epipe));
}

TEST_F(SnpDriver, CloseCancelsThePendingTransmit) {
  snp.complete_transmits = false;
  start_and_open();
  ASSERT_EQ(send(60, 1), 0);
  // The adapter has not given the frame back, so the close itself must finish it: it leaves the
  // queue and counts as one error, with the code for a cancelled operation.
  vesk::ndev_close_device(dev());
  EXPECT_TRUE(dev()->tx_queue.empty());
  EXPECT_EQ(dev()->tx_stats.bad, 1u);
  EXPECT_TRUE(vesk::error_is(dev()->tx_stats.errors[0].code, vesk::errnum::ecanceled));
}

}  // namespace
