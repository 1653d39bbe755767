/*
 * Exercises a virtio ring from both ends: the tests act as the driver, and a fake PCI device reads
 * and completes the chains. The two sides share the memory inside one vring_queue, which the
 * fixture hands to the device through its locate callback. A buffer's path is attach,
 * vring_add_buf, vring_publish, then take_available and complete on the device's side, and
 * vring_get_buf to get the token back. Adding alone shows the device nothing; publishing moves the
 * available index and may notify. The refusal tests check that index, free list and registers stay
 * as they were.
 */
#include "drivers/bus/virtio_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/byteorder.h"
#include "core/errors.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/fake_virtio.h"

namespace {

using vesk::vring_queue;
using vesk::vring_segment;
using vesk::test::fake_virtio;

class VirtioRing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue index is ignored, so a test may attach as queue 0, 1 or 3 and the device still
    // finds the one queue of the fixture.
    device.locate = [this](uint32_t) { return queue.get(); };
  }
  // Gives the queue size on success and -1 on refusal, so a test can check the size in the same
  // step.
  int attach(uint32_t index = 0) { return vesk::virtio_pci_queue_attach(device.io(), index, queue.get()); }
  // Read from the ring memory in little-endian order, as the device sees it, and not from any
  // count the driver keeps for itself.
  uint16_t avail_index() const { return vesk::load_le16(queue->avail + vesk::vring_layout::ring_index); }
  uint16_t next_of(uint32_t d) const {
    return vesk::load_le16(queue->desc + d * vesk::vring_layout::desc_size + vesk::vring_layout::desc_next);
  }

  // Before the device maps its ports into the fake platform.
  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform;
  vesk::test::console_install consoles;
  fake_virtio device;
  std::unique_ptr<vring_queue> queue = std::make_unique<vring_queue>();
  uint8_t buffers[8][64] = {};
  // The address is the plain pointer value, which is also what the device model reports back for a
  // segment.
  vring_segment seg(int i, uint32_t length = 64) { return {reinterpret_cast<uintptr_t>(buffers[i]), length}; }
};

TEST_F(VirtioRing, AttachLaysTheRingsOutOnPageBoundaries) {
  device.queue_sizes[0] = 256;
  ASSERT_EQ(attach(), 256);
  auto desc = reinterpret_cast<uintptr_t>(queue->desc);
  EXPECT_EQ(desc % 4096, 0u);
  EXPECT_GE(queue->desc, queue->storage);
  // At 16 bytes each, 256 descriptors fill exactly 4096 bytes, so the available ring starts on the
  // next page. It takes 4 + 2 * 256 = 516 bytes, and the used ring then has to skip to a page
  // boundary of its own.
  EXPECT_EQ(queue->avail, queue->desc + 16 * 256);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(queue->used) % 4096, 0u);
  EXPECT_GE(queue->used, queue->avail + 4 + 2 * 256);
  EXPECT_LE(queue->used + 4 + 8 * 256, queue->storage + sizeof(queue->storage));
  // The device is told a page number, not an address, which is why the descriptor table must be
  // page aligned: the low 12 bits are lost.
  EXPECT_EQ(device.pfn[0], static_cast<uint32_t>(desc >> 12));
  // After attach all descriptors are free and linked in order, with the last one pointing back to
  // 0.
  EXPECT_EQ(next_of(0), 1);
  EXPECT_EQ(next_of(254), 255);
  EXPECT_EQ(next_of(255), 0);
  EXPECT_EQ(vesk::vring_free_count(queue.get()), 256u);
}

TEST_F(VirtioRing, UnusableDeviceQueuesAreRefused) {
  struct row {
    const char* name;
    uint16_t size;
    uint32_t preset_pfn;
    const char* message;
  };
  const row rows[] = {
      {"size 0", 0, 0, "ERROR: queue size is 0\r\n"},
      {"size 512", 512, 0, "ERROR: queue size 512 > 256\r\n"},
      {"left active by another user", 128, 0x1234, "ERROR: queue already active\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    device.queue_sizes[3] = r.size;
    // Cleared for each row, as a page number left over from an earlier one would make the queue
    // look active.
    device.pfn.clear();
    if (r.preset_pfn) device.pfn[3] = r.preset_pfn;
    device.regs.log.clear();
    EXPECT_EQ(attach(3), -1);
    EXPECT_EQ(vesk::test::console().take_output(), r.message);
    // A refusal must come before the page number is written, or it would take the queue away from
    // whoever is using it.
    EXPECT_TRUE(device.regs.writes_to(vesk::virtio_reg::queue_pfn).empty());
  }
}

TEST_F(VirtioRing, TwoChainsPublishedTogetherNotifyOnce) {
  ASSERT_EQ(attach(1), 256);
  vring_segment a[] = {seg(0)};
  vring_segment b[] = {seg(1)};
  // The last argument is the chain's place after the current available index: 0 for the first
  // chain, 1 for the second. Giving both the same place would overwrite the first before
  // vring_publish(…, 2) exposes them.
  ASSERT_EQ(vesk::vring_add_buf(queue.get(), a, 1, 0, buffers[0], 0), 0);
  ASSERT_EQ(vesk::vring_add_buf(queue.get(), b, 0, 1, buffers[1], 1), 0);
  EXPECT_EQ(avail_index(), 0);
  EXPECT_TRUE(device.take_available(1).empty());
  vesk::vring_publish(device.io(), queue.get(), 2);
  EXPECT_EQ(avail_index(), 2);
  EXPECT_EQ(device.notifies[1], 1);
  auto chains = device.take_available(1);
  ASSERT_EQ(chains.size(), 2u);
  // The two counts before the token give the direction: first the segments the device reads, then
  // those it writes.
  EXPECT_FALSE(chains[0].segments[0].device_writes);
  EXPECT_TRUE(chains[1].segments[0].device_writes);
  EXPECT_EQ(chains[1].segments[0].address, reinterpret_cast<uintptr_t>(buffers[1]));
}

TEST_F(VirtioRing, NoNotificationWhenTheDeviceAsksForNone) {
  ASSERT_EQ(attach(), 256);
  // Set by hand in the used ring, where the device would set it. The available index must still
  // advance, since the device may look at the ring without being notified.
  vesk::store_le16(queue->used + vesk::vring_layout::ring_flags, vesk::vring_used_no_notify);
  vring_segment a[] = {seg(0)};
  ASSERT_EQ(vesk::vring_add_buf(queue.get(), a, 1, 0, buffers[0], 0), 0);
  vesk::vring_publish(device.io(), queue.get(), 1);
  EXPECT_EQ(avail_index(), 1);
  EXPECT_TRUE(device.regs.writes_to(vesk::virtio_reg::queue_notify).empty());
}

TEST_F(VirtioRing, AUsedChainComesBackWithItsTokenAndLengthAndIsReused) {
  ASSERT_EQ(attach(), 256);
  vring_segment two[] = {seg(0, 10), seg(1)};
  ASSERT_EQ(vesk::vring_add_buf(queue.get(), two, 0, 2, buffers[0], 0), 0);
  vesk::vring_publish(device.io(), queue.get(), 1);
  // The chain takes one descriptor per segment: 256 - 2 = 254.
  EXPECT_EQ(vesk::vring_free_count(queue.get()), 254u);
  auto chains = device.take_available(0);
  ASSERT_EQ(chains.size(), 1u);
  ASSERT_EQ(chains[0].segments.size(), 2u);
  EXPECT_EQ(chains[0].segments[0].length, 10u);
  EXPECT_FALSE(vesk::vring_more_used(queue.get()));
  // 70 bytes fit in the 10 + 64 offered. The length the driver gets is this figure from the
  // device, not the size of the chain.
  device.complete(0, chains[0], 70);
  ASSERT_TRUE(vesk::vring_more_used(queue.get()));
  uint32_t length = 0;
  EXPECT_EQ(vesk::vring_get_buf(queue.get(), &length), buffers[0]);
  EXPECT_EQ(length, 70u);
  EXPECT_FALSE(vesk::vring_more_used(queue.get()));
  EXPECT_EQ(vesk::vring_free_count(queue.get()), 256u);

  ASSERT_EQ(vesk::vring_add_buf(queue.get(), two, 2, 0, buffers[2], 0), 0);
  vesk::vring_publish(device.io(), queue.get(), 1);
  auto again = device.take_available(0);
  ASSERT_EQ(again.size(), 1u);
  // A returned chain goes to the front of the free list, so the next one starts at the same head.
  EXPECT_EQ(again[0].head, chains[0].head);
}

// A chain longer than the free list would run on into descriptors the
// device still holds and leave the free list pointing into them.
TEST_F(VirtioRing, AFullRingRefusesAChainAndStaysConsistent) {
  device.queue_sizes[0] = 4;
  ASSERT_EQ(attach(), 4);
  vring_segment two[] = {seg(0), seg(1)};
  vring_segment three[] = {seg(2), seg(3), seg(4)};
  ASSERT_EQ(vesk::vring_add_buf(queue.get(), two, 2, 0, buffers[0], 0), 0);
  vesk::vring_publish(device.io(), queue.get(), 1);
  uint16_t head_before = queue->free_head;
  int rc = vesk::vring_add_buf(queue.get(), three, 3, 0, buffers[2], 0);
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::enobufs)) << rc;
  EXPECT_EQ(queue->free_head, head_before);
  EXPECT_EQ(vesk::vring_free_count(queue.get()), 2u);
  EXPECT_EQ(avail_index(), 1);

  ASSERT_EQ(vesk::vring_add_buf(queue.get(), two, 2, 0, buffers[1], 0), 0);
  vesk::vring_publish(device.io(), queue.get(), 1);
  // With all four descriptors in use, even a single segment is refused.
  EXPECT_TRUE(vesk::error_is(vesk::vring_add_buf(queue.get(), two, 1, 0, buffers[3], 0), vesk::errnum::enobufs));

  // Once the device gives the chains back, every descriptor serves again,
  // and the device sees each chain whole.
  for (const auto& c : device.take_available(0)) device.complete(0, c, 0);
  // Tokens come back in the order of completion, and a null length pointer is accepted.
  EXPECT_EQ(vesk::vring_get_buf(queue.get(), nullptr), buffers[0]);
  EXPECT_EQ(vesk::vring_get_buf(queue.get(), nullptr), buffers[1]);
  vring_segment four[] = {seg(0), seg(1), seg(2), seg(3)};
  ASSERT_EQ(vesk::vring_add_buf(queue.get(), four, 4, 0, buffers[4], 0), 0);
  vesk::vring_publish(device.io(), queue.get(), 1);
  auto chains = device.take_available(0);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].segments.size(), 4u);
}

TEST_F(VirtioRing, BrokenPreconditionsReportAndChangeNothing) {
  ASSERT_EQ(attach(), 256);
  // Both counts are 0, so this is a chain without segments. It is reported on the console and must
  // use up no descriptor.
  vring_segment none[1] = {};
  EXPECT_NE(vesk::vring_add_buf(queue.get(), none, 0, 0, buffers[0], 0), 0);
  std::string out = vesk::test::console().take_output();
  EXPECT_EQ(out.rfind("BUG: failure at drivers/bus/virtio-ring:", 0), 0u) << out;
  EXPECT_NE(out.find("/vring_add_buf()!"), std::string::npos) << out;
  EXPECT_EQ(vesk::vring_free_count(queue.get()), 256u);
  EXPECT_EQ(queue->free_head, 0);

  EXPECT_EQ(vesk::vring_get_buf(queue.get(), nullptr), nullptr);
  out = vesk::test::console().take_output();
  EXPECT_NE(out.find("/vring_get_buf()!"), std::string::npos) << out;
  EXPECT_EQ(queue->last_used, 0);
}

TEST_F(VirtioRing, AUsedElementOutsideTheRingIsSkipped) {
  device.queue_sizes[0] = 8;
  ASSERT_EQ(attach(), 8);
  vring_segment one[] = {seg(0)};
  ASSERT_EQ(vesk::vring_add_buf(queue.get(), one, 1, 0, buffers[0], 0), 0);
  vesk::vring_publish(device.io(), queue.get(), 1);
  auto chains = device.take_available(0);
  ASSERT_EQ(chains.size(), 1u);
  // A copy with a changed head, so the device reports descriptor 200 in a ring of 8.
  auto bogus = chains[0];
  bogus.head = 200;
  device.complete(0, bogus, 0);
  EXPECT_EQ(vesk::vring_get_buf(queue.get(), nullptr), nullptr);
  // The bad element is consumed, or the driver would meet it again on every call. The real chain
  // was never returned, so its descriptor stays in use: 8 - 1 = 7.
  EXPECT_FALSE(vesk::vring_more_used(queue.get()));
  EXPECT_EQ(vesk::vring_free_count(queue.get()), 7u);
  vesk::test::console().take_output();
}

}  // namespace
