// The virtio network driver against a fake device that walks the rings in
// host memory.
#include "drivers/net/virtio_net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "settings/tree.h"
#include "own_function.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/fake_virtio.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::network_device;
using bytes = std::vector<uint8_t>;
using vesk::test::fake_virtio;

constexpr uint16_t location = vesk::pci_location(0, 3, 0);
constexpr uint8_t qemu_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// The network device as the virtio standard defines it: queue 0
// receives, queue 1 transmits; feature bit 5 offers a MAC address; the
// driver's features go to register 0x04; status 6 is driver loaded and ready.
constexpr uint32_t rx_queue = 0, tx_queue = 1;
constexpr uint32_t feature_mac = 1u << 5;
constexpr uint32_t reg_driver_features = 0x04;
// Reading the interrupt status at 0x13 acknowledges the interrupt.
constexpr uint32_t reg_isr_status = 0x13;
constexpr uint8_t status_driver_ready = 6;

TEST(VirtioNetIds, TheLegacyAdapterIsTheOneEntry) {
  ASSERT_EQ(std::size(vesk::virtnet_ids), 1u);
  EXPECT_STREQ(vesk::virtnet_ids[0].name, "virtio-net");
  EXPECT_EQ(vesk::virtnet_ids[0].vendor, 0x1af4);
  EXPECT_EQ(vesk::virtnet_ids[0].device, 0x1000);
  EXPECT_EQ(vesk::virtnet_ids[0].driver_data, 0u);
}

// Fixture that binds the driver's probe and remove entry points to one fake PCI function, whose
// I/O base is the fake device's register window. The driver and the fake device share the ring
// memory: the driver builds the rings on open, and the fake device finds them through the locate
// callback when a test asks it to deliver or drain frames.
class VirtioNet : public own_function::OwnFunctionTest {
 protected:
  VirtioNet() : OwnFunctionTest(vesk::virtnet_probe, vesk::virtnet_remove) {}
  void SetUp() override {
    OwnFunctionTest::SetUp();
    function(location, 0x1af4, 0x1000, fake_virtio::io_base);
    std::memcpy(device.mac, qemu_mac, 6);
    // The lookup runs afresh on each call because the queues exist only while the device is open;
    // a pointer kept from one open would dangle after close. Before probe, or with the device
    // closed, it yields null.
    device.locate = [this](uint32_t queue) -> vesk::vring_queue* {
      auto* nic = nic_of();
      return nic && nic->queues ? &nic->queues[queue] : nullptr;
    };
  }
  // The cast is unchecked, so this holds only while the bound device's private area belongs to
  // this driver. With no device bound the result is null.
  vesk::virtnet_nic* nic_of() const {
    return dev() ? static_cast<vesk::virtnet_nic*>(dev()->priv) : nullptr;
  }
  std::vector<size_t> received_lengths() {
    std::vector<size_t> out;
    for (const bytes& f : received()) out.push_back(f.size());
    return out;
  }

  fake_virtio device;
};

// The fake holds the same MAC in both rows, so the all-zero address in the second row shows that
// the driver went by the feature bit and not by the register contents.
TEST_F(VirtioNet, TheMacIsReadOnlyWithItsFeatureBit) {
  struct row {
    const char* name;
    uint32_t features;
    std::vector<uint8_t> expected;
  };
  const row rows[] = {
      {"with the MAC feature", feature_mac, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},
      {"without it", 0, {0, 0, 0, 0, 0, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    device.features = r.features;
    // Without this, the first row's six MAC reads would still be in the log and the second row's
    // count of zero could not hold.
    device.regs.log.clear();
    ASSERT_EQ(probe_function(), 0);
    EXPECT_EQ(std::vector<uint8_t>(dev()->hw_address, dev()->hw_address + 6), r.expected);
    EXPECT_EQ(dev()->link_status, 0);
    EXPECT_EQ(dev()->parent, &func.dev);
    EXPECT_EQ(device.reads_of_mac(), r.features ? 6u : 0u);
    // Each row needs its own probe, so the device is unbound before the next one.
    unbind();
  }
}

TEST_F(VirtioNet, OpenPostsSixtyFourReceiveChainsAtOnceAndAcceptsOnlyTheMacFeature) {
  // Two further bits are offered beside the MAC bit. The check on the driver features register
  // compares the whole list of writes, so accepting either bit, or writing the register twice,
  // fails the test.
  device.features = feature_mac | (1u << 16) | (1u << 0);
  probe_and_open();
  auto posted = device.take_available(rx_queue);
  ASSERT_EQ(posted.size(), 64u) << "a whole 64 KiB window";
  for (const auto& chain : posted) {
    ASSERT_EQ(chain.segments.size(), 2u);
    // Each chain starts with the 10-byte virtio header, followed by a separate frame buffer. Both
    // must be writable by the device, since it fills in both on receive.
    EXPECT_EQ(chain.segments[0].length, 10u);
    EXPECT_EQ(chain.segments[1].length, 1522u);
    EXPECT_TRUE(chain.segments[0].device_writes && chain.segments[1].device_writes);
  }
  EXPECT_EQ(device.notifies[rx_queue], 1) << "one notification for the lot";
  EXPECT_EQ(device.regs.writes_to(reg_driver_features), std::vector<uint64_t>{feature_mac});
  EXPECT_EQ(device.status_writes.back(), status_driver_ready);
  // Interrupts stay off: the avail rings ask for none.
  for (uint32_t q = 0; q < 2; q++)
    EXPECT_EQ(vesk::load_le16(nic_of()->queues[q].avail) & vesk::vring_avail_no_interrupt, 1);
}

TEST_F(VirtioNet, ReceivedFramesReachTheStackWithoutTheHeader) {
  probe_and_open();
  ASSERT_TRUE(device.deliver(bytes(60, 0x5a)));
  ASSERT_TRUE(device.deliver(bytes(1514, 0x33)));
  vesk::ndev_service(dev());
  // The first frame is taken by hand so that its bytes can be inspected; the later length check
  // therefore sees only the second one.
  vesk::iochunk_handle first = vesk::ndev_take_received(dev());
  ASSERT_TRUE(first);
  EXPECT_EQ(vesk::iochunk_len(first.get()), 60u);
  EXPECT_EQ(first->data[0], 0x5a);
  EXPECT_EQ(received_lengths(), std::vector<size_t>{1514});
  // Refilled: all 64 posted again.
  EXPECT_EQ(nic_of()->rx_count, 64u);
  // Called for its effect: it moves the newly posted chains into the held list, which is then
  // counted.
  device.take_available(rx_queue);
  EXPECT_EQ(device.held[rx_queue].size(), 64u);
}

TEST_F(VirtioNet, APollRefillsWithOnePublishAndOneNotifyAndLeavesTheStatusRegisterAlone) {
  probe_and_open();
  vesk::vring_queue* rx = &nic_of()->queues[rx_queue];
  // Collects the chains posted by open, so that the later call returns just the 45 from the
  // refill.
  device.take_available(rx_queue);
  int notifies = device.notifies[rx_queue];
  uint16_t index = vesk::load_le16(rx->avail + vesk::vring_layout::ring_index);
  size_t status_reads = device.regs.reads_of(reg_isr_status);
  // 45 full frames are about one 64 KiB window: 1514 bytes less 14 of Ethernet, 20 of IPv4 and 20
  // of TCP header leave 1460, and 45 × 1460 = 65700.
  for (int i = 0; i < 45; i++) ASSERT_TRUE(device.deliver(bytes(1514, uint8_t(i))));
  vesk::ndev_service(dev());
  EXPECT_EQ(received_lengths().size(), 45u);
  // The ring index is a free-running 16-bit count of chains, not descriptors, hence the cast to
  // wrap the sum the same way.
  EXPECT_EQ(vesk::load_le16(rx->avail + vesk::vring_layout::ring_index), uint16_t(index + 45));
  EXPECT_EQ(device.take_available(rx_queue).size(), 45u);
  EXPECT_EQ(device.notifies[rx_queue], notifies + 1) << "one notification per refill";
  EXPECT_EQ(device.regs.reads_of(reg_isr_status), status_reads)
      << "a masked interrupt needs no acknowledgement";

  // A device that asks not to be notified is not, and a poll with nothing
  // used neither publishes nor notifies.
  vesk::store_le16(rx->used + vesk::vring_layout::ring_flags, vesk::vring_used_no_notify);
  ASSERT_TRUE(device.deliver(bytes(60, 1)));
  vesk::ndev_service(dev());
  // The first poll took the frame and published one replacement, bringing the index to 46 past the
  // start. This one finds nothing used and must leave it there.
  vesk::ndev_service(dev());
  EXPECT_EQ(device.notifies[rx_queue], notifies + 1);
  EXPECT_EQ(vesk::load_le16(rx->avail + vesk::vring_layout::ring_index), uint16_t(index + 46));

  // Unmasked, each poll acknowledges the interrupt.
  vesk::ndev_set_irq(dev(), 1);
  vesk::ndev_service(dev());
  EXPECT_EQ(device.regs.reads_of(reg_isr_status), status_reads + 1);
}

TEST_F(VirtioNet, ARingWithFewerDescriptorsPostsWhatFits) {
  device.queue_sizes[0] = 16;  // eight chains of two descriptors
  probe_and_open();
  EXPECT_EQ(device.take_available(rx_queue).size(), 8u);
  EXPECT_EQ(nic_of()->rx_count, 8u);
  ASSERT_TRUE(device.deliver(bytes(60, 2)));
  vesk::ndev_service(dev());
  EXPECT_EQ(received_lengths(), std::vector<size_t>{60});
  // The one received frame freed two descriptors, which is room for exactly one new chain.
  EXPECT_EQ(device.take_available(rx_queue).size(), 1u);
}

TEST_F(VirtioNet, ALengthOutsideTheBufferIsAReceiveError) {
  probe_and_open();
  // The second argument replaces the used length the device reports, which includes the header.
  // Valid lengths here run from 10 to 10 + 1522 = 1532, so 4 and 1610 fall on either side.
  ASSERT_TRUE(device.deliver({}, 4));          // shorter than the header
  ASSERT_TRUE(device.deliver(bytes(20), 10 + 1600));  // more than the buffer holds
  ASSERT_TRUE(device.deliver(bytes(64, 1)));
  vesk::ndev_service(dev());
  EXPECT_EQ(received_lengths(), std::vector<size_t>{64});
  EXPECT_EQ(dev()->rx_stats.bad, 2u);
  EXPECT_TRUE(vesk::error_is(dev()->rx_stats.errors[0].code, vesk::errnum::einval));
  // Buffers with a rejected length are replaced too; otherwise each bad completion would shrink
  // the ring for good.
  EXPECT_EQ(nic_of()->rx_count, 64u);
}

TEST_F(VirtioNet, TransmittedFramesGoBehindTenZeroBytesAndComplete) {
  probe_and_open();
  bytes frame(60, 0);
  // Each byte holds its own index, so a shifted or truncated frame cannot compare equal.
  for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i);
  std::memset(nic_of()->header, 0, sizeof(nic_of()->header));
  ASSERT_EQ(send(frame), 0);
  auto sent = device.drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  bytes expected(10, 0);
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(sent[0], expected);
  EXPECT_EQ(device.notifies[tx_queue], 1);
  EXPECT_EQ(device.isr, 1) << "the completion raised the interrupt status";
  vesk::ndev_service(dev());
  EXPECT_EQ(device.isr, 1) << "with the interrupt masked the poll leaves the status alone";
  EXPECT_EQ(dev()->tx_stats.good, 1u);
  EXPECT_TRUE(dev()->tx_queue.empty());
}

TEST_F(VirtioNet, AFullTransmitRingDefersAndCatchesUp) {
  device.queue_sizes[1] = 4;  // two chains of two descriptors
  probe_and_open();
  // All three sends return 0, although only two fit: the third frame is parked on the deferred
  // list instead of being refused.
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(bytes(60, static_cast<uint8_t>(i))), 0);
  EXPECT_FALSE(dev()->tx_deferred.empty());
  EXPECT_EQ(vesk::vring_free_count(&nic_of()->queues[1]), 0u);
  auto sent = device.drain_transmits();
  ASSERT_EQ(sent.size(), 2u);
  vesk::ndev_service(dev());
  // The completion let the deferred frame into the ring.
  EXPECT_TRUE(dev()->tx_deferred.empty());
  sent = device.drain_transmits();
  ASSERT_EQ(sent.size(), 1u);
  // Byte 10 is the first frame byte after the header, and the value 2 marks the third frame sent.
  EXPECT_EQ(sent[0][10], 2);
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 3u);
}

TEST_F(VirtioNet, CloseGivesTheHeapBackAndReopeningStartsFresh) {
  ASSERT_EQ(probe_function(), 0);
  // Taken after probe, so the census covers just what open and close allocate and free.
  vesk::test::heap_census census;
  open(dev());
  uint32_t first_pfn = device.pfn[0];
  EXPECT_NE(first_pfn, 0u);
  // This frame is never polled, so close must also free a buffer the device has already used.
  ASSERT_TRUE(device.deliver(bytes(60, 1)));
  close();
  EXPECT_TRUE(device.pfn.empty()) << "the close resets the device";
  EXPECT_EQ(nic_of()->queues, nullptr);
  EXPECT_TRUE(census.back());

  // Counted after the close, so the increase must come from the second open itself.
  int resets = device.resets;
  open(dev());
  EXPECT_GT(device.resets, resets);
  EXPECT_NE(device.pfn[0], 0u);
  EXPECT_NE(device.pfn[1], 0u);
  EXPECT_EQ(device.take_available(rx_queue).size(), 64u);
  ASSERT_TRUE(device.deliver(bytes(100, 7)));
  vesk::ndev_service(dev());
  EXPECT_EQ(received_lengths(), std::vector<size_t>{100});
  close();
  EXPECT_TRUE(census.back());
}

TEST_F(VirtioNet, AFourthOpenAdapterStillPostsAWholeWindowAndLeavesTheHeapToTheProtocols) {
  // Three other adapters' receive rings of 64 frame buffers are posted.
  std::vector<vesk::iochunk_handle> others;
  // These handles keep 192 receive buffers allocated while the adapter opens, so its 64 must be
  // found on top of them.
  for (int n = 0; n < 3 * 64; n++) {
    others.emplace_back(vesk::iochunk_alloc_rx(1522));
    ASSERT_TRUE(others.back());
  }
  probe_and_open();
  EXPECT_EQ(device.take_available(vesk::virtnet_rx_queue).size(), 64u);
  void* protocols = vesk::malloc(256 * 1024);
  EXPECT_NE(protocols, nullptr) << "the rings took the heap from the protocols";
  vesk::free(protocols);
  ASSERT_TRUE(device.deliver(bytes(200, 3)));
  vesk::ndev_service(dev());
  EXPECT_EQ(received_lengths(), std::vector<size_t>{200});
  close();
  // The buffers must be released before the page blocks are checked, because the handles own them
  // until then.
  others.clear();
  EXPECT_TRUE(vesk::test::state().page_blocks.empty()) << "page memory given back";
}

TEST_F(VirtioNet, AQueueThatCannotBeSetUpFailsOpenWithNothingKept) {
  // Only the transmit queue gets the unusable size, so a failed open must also undo any setup done
  // for the receive queue.
  device.queue_sizes[1] = 512;
  ASSERT_EQ(probe_function(), 0);
  vesk::test::heap_census census;
  int rc = vesk::ndev_open_device(dev());
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::enoent)) << rc;
  EXPECT_EQ(nic_of()->queues, nullptr);
  EXPECT_TRUE(device.pfn.empty());
  EXPECT_TRUE(census.back());
}

}  // namespace
