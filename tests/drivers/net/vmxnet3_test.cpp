// The vmxnet3 driver on the driver bench against a model of the adapter:
// the register files behind its two memory BARs, and a device side that
// follows the shared area to the queue descriptors and works the rings in
// host memory as the hypervisor would (every address it follows checked).
#include "drivers/net/vmxnet3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "settings/tree.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/driver_test.h"
#include "support/fake_regs.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::network_device;
using bytes = std::vector<uint8_t>;

// The device interface as the adapter implements it (revision 1, UPT 1),
// kept apart from the driver's own names so that a wrong offset or
// command in the driver meets a device that does not answer it.
namespace bar0_reg {
constexpr uint32_t tx_producer = 0x600;
constexpr uint32_t rx_producer = 0x800;  // ring 0
}  // namespace bar0_reg
namespace bar1_reg {
constexpr uint32_t revision = 0x00;
constexpr uint32_t upt_version = 0x08;
constexpr uint32_t shared_low = 0x10;
constexpr uint32_t shared_high = 0x18;
constexpr uint32_t command = 0x20;
constexpr uint32_t mac_low = 0x28;
constexpr uint32_t mac_high = 0x30;
constexpr uint32_t event_cause = 0x40;
}  // namespace bar1_reg
namespace cmd {
constexpr uint32_t activate = 0xcafe0000;
constexpr uint32_t quiesce = 0xcafe0001;
constexpr uint32_t reset = 0xcafe0002;
constexpr uint32_t queue_status = 0xf00d0000;
constexpr uint32_t get_link = 0xf00d0002;
constexpr uint32_t get_mac_low = 0xf00d0003;
constexpr uint32_t get_mac_high = 0xf00d0004;
}  // namespace cmd
// The driver-shared area, by offset from its start.
namespace shared_area {
constexpr uint32_t length = 0x2d0;  // to the end of the event cause word
constexpr uint32_t queue_descs = 0x28;
constexpr uint32_t event_cause = 0x2b8;
}  // namespace shared_area

constexpr uint16_t location = vesk::pci_location(0, 4, 0);
constexpr uint8_t qemu_mac[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};

uint32_t le32(const uint8_t* p) { return vesk::load_le32(p); }
uint64_t le64(const uint8_t* p) { return vesk::load_le64(p); }

// The adapter. Commands answer through the command register; the rings
// are walked on request, so a test decides when the device acts.
struct vmx_model {
  vesk::test::reg_device& bar0;
  vesk::test::reg_device& bar1;
  bool link_up = true;
  uint32_t reset_result = 0;
  uint32_t activate_result = 0;
  std::vector<uint32_t> commands;

  // Device-side ring positions (free-running, like the driver's).
  uint32_t tx_next = 0, tx_comp_next = 0, rx_next = 0, rx_comp_next = 0;
  // The queues run between an accepted activation and a quiesce or reset.
  bool active = false;

  uint32_t reg(const vesk::test::reg_device& bar, uint32_t offset) const {
    auto it = bar.regs.find(offset);
    return it == bar.regs.end() ? 0 : static_cast<uint32_t>(it->second);
  }
  // The device works a ring up to the slot its producer register names.
  bool tx_posted(uint32_t n) const { return active && n % 32 != reg(bar0, bar0_reg::tx_producer); }
  bool rx_posted(uint32_t n) const { return active && n % 32 != reg(bar0, bar0_reg::rx_producer); }

  vmx_model(vesk::test::reg_device& b0, vesk::test::reg_device& b1) : bar0(b0), bar1(b1) {
    bar1.regs[bar1_reg::revision] = 1;
    bar1.regs[bar1_reg::upt_version] = 1;
    bar1.on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
      if (reg == bar1_reg::command) command(static_cast<uint32_t>(value));
    };
  }

  void command(uint32_t c) {
    commands.push_back(c);
    uint32_t result = 0;
    switch (c) {
      case cmd::reset:
        result = reset_result;
        active = false;
        tx_next = tx_comp_next = rx_next = rx_comp_next = 0;
        break;
      case cmd::activate:
        result = activate_result;
        active = result == 0;
        break;
      case cmd::quiesce: active = false; break;
      case cmd::queue_status: break;
      case cmd::get_link: result = link_up ? 1 : 0; break;
      case cmd::get_mac_low: result = vesk::load_le32(qemu_mac); break;
      case cmd::get_mac_high: result = vesk::load_le16(qemu_mac + 4); break;
      default: result = 0xffffffff; break;  // not a command of this interface
    }
    bar1.regs[bar1_reg::command] = result;
  }
  size_t count(uint32_t c) const {
    size_t n = 0;
    for (uint32_t x : commands) n += x == c;
    return n;
  }

  // The shared area, from the address registers, and what it points at.
  uint8_t* shared() const {
    uint64_t low = reg(bar1, bar1_reg::shared_low), high = reg(bar1, bar1_reg::shared_high);
    return vesk::test::dma_at(high << 32 | low, shared_area::length);
  }
  uint8_t* queue_descs() const { return vesk::test::dma_at(le64(shared() + shared_area::queue_descs), 512); }
  uint8_t* txq() const { return queue_descs(); }
  uint8_t* rxq() const { return queue_descs() + 256; }
  uint8_t* ring_at(const uint8_t* queue, uint32_t field, uint32_t counter) const {
    return vesk::test::dma_at(le64(queue + field), 32 * 16) + (counter % 32) * 16;
  }
  uint8_t* tx_desc(uint32_t n) const { return ring_at(txq(), 0x10, n); }
  uint8_t* tx_comp(uint32_t n) const { return ring_at(txq(), 0x20, n); }
  uint8_t* rx_desc(uint32_t n) const { return ring_at(rxq(), 0x10, n); }
  uint8_t* rx_comp(uint32_t n) const { return ring_at(rxq(), 0x20, n); }
  static bool gen(uint32_t n) { return (n & 32) == 0; }

  void write_tx_completion(uint32_t index) {
    uint8_t* c = tx_comp(tx_comp_next);
    vesk::store_le32(c, index);
    vesk::store_le32(c + 12, gen(tx_comp_next) ? 1u << 31 : 0);
    tx_comp_next++;
  }
  void write_rx_completion(uint32_t index, uint32_t length) {
    uint8_t* c = rx_comp(rx_comp_next);
    vesk::store_le32(c, index);
    vesk::store_le32(c + 8, length);
    vesk::store_le32(c + 12, gen(rx_comp_next) ? 1u << 31 : 0);
    rx_comp_next++;
  }

  // Takes every transmit descriptor the driver handed over, completes
  // each (when asked) and returns the frames.
  std::vector<bytes> take_transmits(bool complete = true) {
    std::vector<bytes> out;
    while (tx_posted(tx_next)) {
      uint8_t* d = tx_desc(tx_next);
      uint32_t word = le32(d + 8);
      if (bool(word & (1u << 14)) != gen(tx_next)) break;
      const uint8_t* data = vesk::test::dma_at(le64(d), word & 0x3fff);
      out.emplace_back(data, data + (word & 0x3fff));
      if (complete) write_tx_completion(tx_next % 32);
      tx_next++;
    }
    return out;
  }
  // Receive descriptors owned by the device.
  size_t rx_available() const {
    size_t n = 0;
    for (uint32_t i = rx_next; i < rx_next + 32 && rx_posted(i); i++) {
      if (bool(le32(rx_desc(i) + 8) & (1u << 31)) != gen(i)) break;
      n++;
    }
    return n;
  }
  // Writes a frame into the next posted buffer; the completion carries
  // `length` (the frame's own when 0).
  bool deliver(const bytes& frame, uint32_t length = 0) {
    if (!rx_posted(rx_next)) return false;
    uint8_t* d = rx_desc(rx_next);
    uint32_t word = le32(d + 8);
    if (bool(word & (1u << 31)) != gen(rx_next)) return false;
    size_t room = word & 0x3fff;
    std::memcpy(vesk::test::dma_at(le64(d), room), frame.data(), std::min(frame.size(), room));
    write_rx_completion(rx_next % 32, length ? length : static_cast<uint32_t>(frame.size()));
    rx_next++;
    return true;
  }
  void raise(uint32_t events) { vesk::store_le32(shared() + shared_area::event_cause, events); }
};

class Vmxnet3 : public vesk::test::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    bench(location, 0x15ad, 0x07b0, 0x20000);
    model.emplace(pci_->regs, pci_->bar1());
  }
  void TearDown() override {
    DriverTest::TearDown();
    model.reset();
    vesk::test::settings_reset();
  }

  vesk::vmxnet3_nic* nic() const { return static_cast<vesk::vmxnet3_nic*>(dev()->priv); }
  int send(const bytes& frame) { return DriverTest::send(dev(), frame); }

  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform;
  std::optional<vmx_model> model;
};

TEST_F(Vmxnet3, ProbeSelectsRevisionOneResetsAndReadsThePermanentMac) {
  model->link_up = false;
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(model->bar1.writes_to(bar1_reg::revision), std::vector<uint64_t>{1});
  EXPECT_EQ(model->bar1.writes_to(bar1_reg::upt_version), std::vector<uint64_t>{1});
  EXPECT_EQ(model->commands, (std::vector<uint32_t>{0xcafe0002, 0xf00d0003, 0xf00d0004, 0xf00d0002}));
  EXPECT_EQ(bytes(dev()->hw_address, dev()->hw_address + 6), bytes(qemu_mac, qemu_mac + 6));
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  EXPECT_EQ(dev()->parent, &pci_->func.dev);
  EXPECT_STREQ(pci_->func.dev.driver_name, "vmxnet3");
}

TEST_F(Vmxnet3, ProbeFailures) {
  struct row {
    const char* name;
    uint32_t bar1;
    uint32_t reset_result;
    int expected;
  };
  const row rows[] = {
      {"no second BAR: No such device", 0, 0, vesk::error_code(vesk::errnum::enodev, vesk::errfile_vmxnet3, 1)},
      {"a refused reset fails with its value", pci_->config().get32(vesk::pci_reg_bar0 + 4), 7, 7},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vesk::test::heap_census census;
    pci_->config().set32(vesk::pci_reg_bar0 + 4, r.bar1);
    model->reset_result = r.reset_result;
    EXPECT_EQ(pci_->probe(), r.expected);
    EXPECT_EQ(pci_->func.priv, nullptr);
    EXPECT_EQ(vesk::ndev_find_by_name("net0"), nullptr);
    EXPECT_TRUE(census.back());
  }
}

TEST_F(Vmxnet3, OpenDescribesBothQueuesInTheSharedAreaAndPostsEightBuffers) {
  open();
  const uint8_t* s = model->shared();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 512, 0u);  // the area is 512-aligned at offset 0xa00
  EXPECT_EQ(le32(s), 0xbabefee1u);
  EXPECT_EQ(le32(s + 0x08), 0x5665736bu);
  EXPECT_EQ(le32(s + 0x10), 1u);
  EXPECT_EQ(le32(s + 0x14), 1u);
  EXPECT_EQ(le32(s + 0x34), 512u);
  EXPECT_EQ(le32(s + 0x38), 1522u);
  EXPECT_EQ(s[0x3e], 1);
  EXPECT_EQ(s[0x3f], 1);
  EXPECT_EQ(s[0x51], 1);
  EXPECT_EQ(le32(s + 0x6c), 1u);  // interrupts disabled
  EXPECT_EQ(le32(s + 0x78), 0x0du);
  // Everything the device follows lies in the one area: the queue
  // descriptors at 0x800 and the four rings at its start.
  const uint8_t* area = s - 0xa00;
  EXPECT_EQ(model->queue_descs(), area + 0x800);
  EXPECT_EQ(le64(model->txq() + 0x10), reinterpret_cast<uintptr_t>(area + 0x000));
  EXPECT_EQ(le64(model->txq() + 0x20), reinterpret_cast<uintptr_t>(area + 0x200));
  EXPECT_EQ(le64(model->rxq() + 0x10), reinterpret_cast<uintptr_t>(area + 0x400));
  EXPECT_EQ(le64(model->rxq() + 0x20), reinterpret_cast<uintptr_t>(area + 0x600));
  EXPECT_EQ(model->bar1.writes_to(bar1_reg::shared_low),
            std::vector<uint64_t>{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s))});
  EXPECT_EQ(model->bar1.writes_to(bar1_reg::shared_high),
            std::vector<uint64_t>{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)) >> 32});
  EXPECT_EQ(le32(model->txq() + 0x38), 32u);
  EXPECT_EQ(le32(model->txq() + 0x40), 32u);
  EXPECT_EQ(le64(model->txq() + 0x18), 0u);  // no data ring
  EXPECT_EQ(le32(model->rxq() + 0x38), 32u);
  EXPECT_EQ(le32(model->rxq() + 0x3c), 0u);  // no second ring
  EXPECT_EQ(le32(model->rxq() + 0x40), 32u);
  EXPECT_EQ(model->count(cmd::activate), 1u);
  // The MAC goes to the device as the link address, low word first.
  EXPECT_EQ(model->bar1.writes_to(bar1_reg::mac_low), std::vector<uint64_t>{vesk::load_le32(qemu_mac)});
  EXPECT_EQ(model->bar1.writes_to(bar1_reg::mac_high), std::vector<uint64_t>{0xefcd});

  EXPECT_EQ(model->rx_available(), 8u);
  EXPECT_EQ(le32(model->rx_desc(0) + 8), (1u << 31) | 1522);
  // Two bytes of headroom put the IP header of a received frame on a
  // 4-byte boundary.
  EXPECT_EQ((le64(model->rx_desc(0)) + 14) % 4, 0u);
  EXPECT_EQ(model->bar0.writes_to(bar0_reg::rx_producer), std::vector<uint64_t>{8});
}

TEST_F(Vmxnet3, ThirtyOneTransmitsAreOutstandingAtMostAndTheGenerationFlipsAfterALap) {
  open();
  for (int i = 0; i < 31; i++) ASSERT_EQ(send(bytes(60, static_cast<uint8_t>(i))), 0) << i;
  int rc = send(bytes(60, 0xff));
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::enobufs)) << rc;
  EXPECT_EQ(errors_of(dev()->tx_stats, vesk::errnum::enobufs), 1u);
  EXPECT_EQ(dev()->tx_stats.bad, 1u) << "the refused frame is completed, not kept";
  EXPECT_TRUE(dev()->tx_deferred.empty());
  EXPECT_EQ(model->bar0.writes_to(bar0_reg::tx_producer).back(), 31u);

  auto frames = model->take_transmits();
  ASSERT_EQ(frames.size(), 31u);
  EXPECT_EQ(frames[30], bytes(60, 30));
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 31u);
  EXPECT_TRUE(dev()->tx_queue.empty());

  // Descriptors 31 (last of the first lap) and 32 (first of the second).
  ASSERT_EQ(send(bytes(42, 1)), 0);
  ASSERT_EQ(send(bytes(43, 2)), 0);
  EXPECT_EQ(le32(model->tx_desc(31) + 8), (1u << 14) | 42);
  EXPECT_EQ(le32(model->tx_desc(32) + 8), 43u);
  EXPECT_EQ(le32(model->tx_desc(32) + 12), 0x3000u);
  EXPECT_EQ(model->bar0.writes_to(bar0_reg::tx_producer).back(), 1u);
  frames = model->take_transmits();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], bytes(43, 2));
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 33u);
}

TEST_F(Vmxnet3, EventsAreAcknowledgedAndCounted) {
  struct row {
    const char* name;
    uint32_t events;
    bool link_up;
    bool expect_link_ok;
    size_t queue_status;
    uint32_t tx_epipe, rx_epipe, rx_enodev;
  };
  const row rows[] = {
      {"link event with the link down", 1u << 2, false, false, 0, 0, 0, 0},
      {"link event with the link up", 1u << 2, true, true, 0, 0, 0, 0},
      {"transmit queue error", 1u << 1, true, true, 1, 1, 0, 0},
      {"receive queue error", 1u << 0, true, true, 1, 0, 1, 0},
      {"both queue errors", 3, true, true, 1, 1, 1, 0},
      {"another bit", 1u << 3, true, true, 0, 0, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    model->link_up = true;
    open();
    model->link_up = r.link_up;
    model->commands.clear();
    model->raise(r.events);
    vesk::ndev_service(dev());
    EXPECT_EQ(model->bar1.writes_to(bar1_reg::event_cause), std::vector<uint64_t>{r.events});
    EXPECT_EQ(vesk::ndev_link_ok(dev()), r.expect_link_ok);
    EXPECT_EQ(model->count(cmd::queue_status), r.queue_status);
    EXPECT_EQ(errors_of(dev()->tx_stats, vesk::errnum::epipe), r.tx_epipe);
    EXPECT_EQ(errors_of(dev()->rx_stats, vesk::errnum::epipe), r.rx_epipe);
    EXPECT_EQ(errors_of(dev()->rx_stats, vesk::errnum::enodev), r.rx_enodev);
  }
}

TEST_F(Vmxnet3, ReceivedFramesGoUpAndTheRingIsRefilled) {
  open();
  bytes frame(60);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(model->deliver(frame));
  ASSERT_TRUE(model->deliver(bytes(1514, 0x33)));
  vesk::ndev_service(dev());
  auto got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], frame);
  EXPECT_EQ(got[1].size(), 1514u);
  EXPECT_EQ(nic()->rx_posted, 8u);
  EXPECT_EQ(model->bar0.writes_to(bar0_reg::rx_producer).back(), 10u);
  EXPECT_EQ(model->rx_available(), 8u);
}

TEST_F(Vmxnet3, BadCompletionsAreCountedAndSkipped) {
  open();
  // A transmit completion for an empty slot, then the real one.
  ASSERT_EQ(send(bytes(60, 7)), 0);
  model->write_tx_completion(5);
  ASSERT_EQ(model->take_transmits().size(), 1u);
  // A receive completion for a posted slot whose length exceeds the
  // buffer, one for an empty slot, then a good frame.
  ASSERT_TRUE(model->deliver(bytes(64, 1), 1600));
  model->write_rx_completion(20, 64);
  ASSERT_TRUE(model->deliver(bytes(70, 2)));
  vesk::ndev_service(dev());

  EXPECT_EQ(errors_of(dev()->tx_stats, vesk::errnum::enotty), 1u);
  EXPECT_EQ(dev()->tx_stats.good, 1u);
  EXPECT_EQ(errors_of(dev()->rx_stats, vesk::errnum::enotty), 1u);
  EXPECT_EQ(errors_of(dev()->rx_stats, vesk::errnum::einval), 1u);
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], bytes(70, 2));
  EXPECT_EQ(nic()->rx_posted, 8u);
}

TEST_F(Vmxnet3, ARefusedActivationFailsOpenAndFreesTheArea) {
  ASSERT_EQ(pci_->probe(), 0);
  vesk::test::heap_census census;
  model->activate_result = 1;
  int rc = vesk::ndev_open_device(dev());
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::eio)) << rc;
  EXPECT_EQ(nic()->dma, nullptr);
  EXPECT_FALSE(vesk::ndev_is_open(dev()));
  EXPECT_TRUE(census.back());
}

TEST_F(Vmxnet3, CloseCancelsWhatIsOutstandingAndGivesTheHeapBack) {
  vesk::test::heap_census census;
  open();
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(bytes(60, static_cast<uint8_t>(i))), 0);
  ASSERT_TRUE(model->deliver(bytes(60, 9)));  // received but never polled
  model->commands.clear();
  close();
  EXPECT_EQ(model->commands, (std::vector<uint32_t>{0xcafe0001, 0xcafe0002}));
  EXPECT_EQ(errors_of(dev()->tx_stats, vesk::errnum::ecanceled), 3u);
  EXPECT_EQ(errors_of(dev()->rx_stats, vesk::errnum::ecanceled), 8u);
  EXPECT_TRUE(dev()->tx_queue.empty());
  EXPECT_EQ(nic()->dma, nullptr);

  // Open again from a clean area.
  open(dev());
  ASSERT_EQ(send(bytes(60, 5)), 0);
  EXPECT_EQ(le32(model->tx_desc(0) + 8), (1u << 14) | 60);
  EXPECT_EQ(model->take_transmits().size(), 1u);
  vesk::ndev_service(dev());
  close();
  pci_->remove();
  pci_->func.priv = nullptr;
  EXPECT_TRUE(census.back());
}

}  // namespace
