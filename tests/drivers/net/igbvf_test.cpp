// The igbvf driver on a modelled VF with a scripted PF behind its mailbox.
#include "drivers/net/igbvf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "core/byteorder.h"
#include "inic_model.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"
#include "support/world.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

// Both rings share one register layout: base low at +0, base high at +4, length at +8, head at
// +0x10 and tail at +0x18. The mailbox memory at r_mem is sixteen 32-bit words.
constexpr uint32_t r_ctrl = 0x0000, r_mbx = 0x0c40, r_mem = 0x0800;
constexpr uint32_t r_rdbal = 0x2800, r_rdbah = 0x2804, r_rdt = 0x2818;
constexpr uint32_t r_tdbal = 0x3800, r_tdh = 0x3810, r_tdt = 0x3818;
// Queue controls (bit 25 enables the queue) and transmit control (bit 1
// enables transmission).
constexpr uint32_t r_rxdctl = 0x2828, r_txdctl = 0x3828, r_tctl = 0x0400;
constexpr uint64_t queue_enable = 1u << 25, tctl_enable = 1u << 1;
constexpr uint16_t loc = vesk::pci_location(0, 5, 0);
constexpr std::array<uint8_t, 6> permanent = {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};

using message = std::vector<uint32_t>;

// The VF as the PF's driver and the adapter see it: the mailbox with its
// indications that clear when read, the reset indication after a VF
// reset, and the rings at the 32-bit addresses programmed.
class igbvf_model {
 public:
  // Reply to a request; none for silence.
  std::function<std::optional<message>(const message&)> answer;
  // When false, mailbox writes have no effect and a VF reset raises no indication. A null `answer`
  // is milder: resets are still indicated and requests still recorded.
  bool present = true;
  std::vector<message> requests;
  // While set, frames are still captured and the head still moves; only the done bit is withheld,
  // so the driver finds its slots busy.
  bool hold_tx = false;
  wire_capture wire;
  // Each sent descriptor's dwords at 0x08 and 0x0c.
  std::vector<std::array<uint32_t, 2>> tx_words;
  // Replies posted to the VF and acknowledgements it wrote.
  size_t replies = 0, acks = 0;

  // The hooks capture `this`, so the model has to stay at one address and outlive the last
  // register access.
  explicit igbvf_model(reg_device& regs) : regs_(regs) {
    // High halves left set by the VF's last owner: the driver must clear them.
    regs.regs.emplace(r_rdbah, 1);
    regs.regs.emplace(0x3804, 1);
    // The reader gets the value from before the clearing: a stored 0x34 reads as 0x34 and leaves
    // 0x04. Each indication is seen once, so a driver polling for one must remember the others
    // read with it.
    regs.hooks[r_mbx].read = [](uint64_t& stored, uint32_t) {
      uint64_t v = stored;
      stored &= ~uint64_t{0xb0};
      return v;
    };
    regs.hooks[r_mbx].write = [this](uint64_t& stored, uint64_t value, uint32_t) { mailbox(stored, value); };
    // Bit 26 starts the reset and is not kept in the register. The indication goes straight into
    // the register map, past the mailbox hook, which would treat it as a write by the VF.
    regs.hooks[r_ctrl].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value & ~uint64_t{1u << 26};
      if ((value & (1u << 26)) && present) regs_.regs[r_mbx] |= 0x80;
    };
    regs.hooks[r_tdt].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      walk_tx();
    };
    regs.hooks[r_tdh].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      tx_head_ = static_cast<uint32_t>(value);
    };
    regs.hooks[0x2810].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      rx_head_ = static_cast<uint32_t>(value);
    };
  }

  // Writes `fill` bytes into the next posted buffer and reports `length`.
  bool receive(size_t fill, uint32_t errors = 0, int length = -1) {
    // The head is not compared with the tail here, so a test has to keep to slots the driver has
    // posted.
    if (!(reg(r_rxdctl) & queue_enable)) return false;
    uint8_t* d = descriptor(r_rdbal, rx_head_);
    if (!d) return false;
    uint8_t* buffer = dma_at(vesk::load_le64(d), fill);
    if (!buffer) return false;
    std::memset(buffer, 0x5a, fill);
    vesk::store_le32(d + 8, 1u | errors);
    vesk::store_le16(d + 12, static_cast<uint16_t>(length < 0 ? fill : length));
    rx_head_ = (rx_head_ + 1) % 8;
    return true;
  }
  // Clearing the flag first lets later sends complete at once. A slot counts as used when its
  // descriptor holds a buffer address, and the head stays put because the walk has already passed
  // these slots.
  void release_tx() {
    hold_tx = false;
    for (uint32_t i = 0; i < 8; i++)
      if (uint8_t* d = descriptor(r_tdbal, i); d && vesk::load_le64(d)) d[0x0c] |= 1;
  }

 private:
  uint64_t reg(uint32_t offset) const {
    auto it = regs_.regs.find(offset);
    return it == regs_.regs.end() ? 0 : it->second;
  }
  // Every descriptor access rechecks the ring's setup. 128 bytes are 8 slots of 16 bytes, so slot
  // 3 lies 48 bytes past the base.
  uint8_t* descriptor(uint32_t bal, uint32_t slot) {
    EXPECT_EQ(regs_.regs[bal + 4], 0u) << "the high half of a ring base stays 0";
    EXPECT_EQ(regs_.regs[bal + 8], 128u);
    // The VF takes the 32 bits programmed.
    return dma_at(static_cast<uint32_t>(regs_.regs[bal]) + 16 * slot, 16);
  }
  void walk_tx() {
    // With the queue or the transmitter off, the tail stays stored and nothing is sent. Enabling
    // them later starts no walk; the next tail write does.
    if (!(reg(r_txdctl) & queue_enable) || !(reg(r_tctl) & tctl_enable)) return;
    uint32_t tail = static_cast<uint32_t>(regs_.regs[r_tdt]);
    // The head runs modulo 8, so a tail of 8 would never be met and the loop below would not end.
    if (tail >= 8 || tx_head_ >= 8) {
      ADD_FAILURE() << "transmit head " << tx_head_ << " or tail " << tail << " outside the 8-slot ring";
      return;
    }
    while (tx_head_ != tail) {
      uint8_t* d = descriptor(r_tdbal, tx_head_);
      if (!d) return;
      uint32_t length = vesk::load_le32(d + 8) & 0xffff;
      if (uint8_t* f = dma_at(vesk::load_le64(d), length)) wire.add(f, length);
      // The words are copied before the done bit goes into byte 0x0c, so tests can compare them
      // exactly with what the driver wrote.
      tx_words.push_back({vesk::load_le32(d + 8), vesk::load_le32(d + 12)});
      if (!hold_tx) d[0x0c] |= 1;
      tx_head_ = (tx_head_ + 1) % 8;
    }
  }
  // Handles one VF write to the mailbox register: bit 1 acknowledges a reply, bit 2 claims the
  // message memory and bit 0 announces a request. A claim is granted at once, and a write without
  // bit 2 gives it up. The request is answered within the same write.
  void mailbox(uint64_t& stored, uint64_t value) {
    if (!present) return;
    if (value & 0x02) acks++;
    stored &= ~uint64_t{0x04};
    if (value & 0x04) stored |= 0x04;
    if (value & 0x01) {
      // Looking with count() adds no entry; operator[] would create word 16 and make every later
      // message fail here.
      EXPECT_EQ(regs_.regs.count(r_mem + 4 * 16), 0u) << "a message beyond the 16 words of mailbox memory";
      message m(16);
      // Sixteen words are copied whatever the message's real length, so those past its end can be
      // left over from an earlier request or reply.
      for (uint32_t i = 0; i < 16; i++) m[i] = static_cast<uint32_t>(regs_.regs[r_mem + 4 * i]);
      requests.push_back(m);
      std::optional<message> reply = answer ? answer(m) : std::nullopt;
      if (!reply) return;
      // Bit 5 acknowledges the request and bit 4 says a reply waits. The reply overwrites the
      // request in the same memory, and its bit is set once the words are in place.
      stored |= 0x20;
      if (reply->empty()) return;  // acknowledged, no reply
      for (uint32_t i = 0; i < reply->size(); i++) regs_.regs[r_mem + 4 * i] = (*reply)[i];
      stored |= 0x10;
      replies++;
    }
  }

  reg_device& regs_;
  uint32_t tx_head_ = 0;
  uint32_t rx_head_ = 0;
};

// A PF that accepts everything, with the permanent address; an empty
// reply for messages that need only the acknowledgement.
std::optional<message> good_pf(const message& m) {
  // The low half names the request. The upper half can hold counts and flags, so 0x009e0003 is
  // taken as 3 and goes to the default.
  switch (m[0] & 0xffff) {
    case 1:
      return message{0x80000001u, vesk::load_le32(permanent.data()), vesk::load_le16(permanent.data() + 4)};
    case 2:
      return message{0x80000002u, 0, 0};
    default:
      // An empty message is not the same as none: it sets the acknowledgement bit, while none
      // leaves the VF waiting.
      return message{};
  }
}

class Igbvf : public inic_test::InicTest<DriverTest32> {
 protected:
  void SetUp() override {
    InicTest::SetUp();
    model.emplace(bench(loc, 0x8086, 0x10ca, 0x20000).regs);
  }
  void TearDown() override {
    // The base teardown runs first because it may still reach registers whose hooks point into the
    // model.
    InicTest::TearDown();
    model.reset();
  }
  static vesk::igbvf_device* vf(network_device* dev) { return static_cast<vesk::igbvf_device*>(dev->priv); }
  static int send(network_device* dev, uint8_t fill) {
    vesk::iochunk_handle chunk = vesk::iochunk_new(60);
    std::memset(vesk::iochunk_put(chunk.get(), 60), fill, 60);
    return vesk::ndev_send(dev, chunk.take());
  }
  std::optional<igbvf_model> model;
};

TEST(IgbvfIds, TheTableHoldsBothVirtualFunctions) {
  ASSERT_EQ(std::size(vesk::igbvf_ids), 2u);
  EXPECT_STREQ(vesk::igbvf_ids[0].name, "igbvf");
  EXPECT_EQ(vesk::igbvf_ids[0].device, 0x10ca);
  EXPECT_STREQ(vesk::igbvf_ids[1].name, "i350vf");
  EXPECT_EQ(vesk::igbvf_ids[1].device, 0x1520);
  for (const vesk::pci_id_entry& id : vesk::igbvf_ids) {
    EXPECT_EQ(id.vendor, 0x8086);
    EXPECT_EQ(id.driver_data, 0u);
  }
}

TEST_F(Igbvf, WithoutAPfAnswerTheAddressIsRandomAndLocal) {
  model->present = false;
  uint64_t start = now_ms();
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_LT(now_ms() - start, 100u) << "every wait on the PF is bounded";
  const uint8_t* a = pci_->netdev()->hw_address;
  // Bit 0 clear and bit 1 set: 0x02 and 0x06 pass, 0x00 and 0x03 do not.
  EXPECT_EQ(a[0] & 3, 2) << "locally administered unicast";
  EXPECT_TRUE(vesk::ndev_link_ok(pci_->netdev()));
  pci_->remove();
  expect_heap_back();
}

TEST_F(Igbvf, APostedTimeOutDisablesPostedOperationsUntilAGoodReset) {
  model->answer = good_pf;
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(0, std::memcmp(pci_->netdev()->hw_address, permanent.data(), 6));
  vesk::igbvf_hw* hw = &vf(pci_->netdev())->hw;
  uint8_t groups[6] = {0x01, 0x00, 0x5e, 0, 0, 1};

  model->answer = nullptr;  // silence
  uint64_t start = now_ms();
  // The silent request has to use up its whole wait, about a second on the test clock, before it
  // fails. The timeout left at 0 is what makes later requests fail early.
  EXPECT_EQ(hw->ops.set_multicast(hw, groups, 1), vesk::igbvf_result::mailbox);
  EXPECT_GE(now_ms() - start, 900u);
  EXPECT_LT(now_ms() - start, 1500u);
  EXPECT_EQ(hw->mbx_timeout, 0u);

  // From now on a posted operation fails at once, without the mailbox.
  model->answer = good_pf;
  // The log covers reads as well as writes, so an unchanged size proves that the PF, now answering
  // again, was not even asked.
  size_t accesses = pci_->regs.log.size();
  uint64_t then = now_ms();
  EXPECT_EQ(hw->ops.set_multicast(hw, groups, 1), vesk::igbvf_result::mailbox);
  EXPECT_EQ(pci_->regs.log.size(), accesses);
  EXPECT_EQ(now_ms(), then);

  ASSERT_EQ(hw->ops.reset(hw), vesk::igbvf_result::ok);
  EXPECT_EQ(hw->ops.set_multicast(hw, groups, 1), vesk::igbvf_result::ok);
  pci_->remove();
  expect_heap_back();
}

TEST_F(Igbvf, ARefusedAddressFallsBackToThePermanentOne) {
  model->answer = [](const message& m) -> std::optional<message> {
    // The refusal is 0x60000002, with bit 30 where an accepted request has bit 31.
    if ((m[0] & 0xffff) == 2) return message{0x40000002u | (1u << 29), 0, 0};
    return good_pf(m);
  };
  ASSERT_EQ(pci_->probe(), 0);
  network_device* dev = pci_->netdev();
  const uint8_t wanted[6] = {0x02, 0, 0, 0, 0, 0x77};
  std::memcpy(dev->link_address, wanted, 6);
  ASSERT_EQ(vesk::ndev_open_device(dev), 0);
  // Open sends one more request after the address, which puts the address second from the end. Its
  // two words are 0x00000002 and 0x7700.
  const message& asked = model->requests[model->requests.size() - 2];
  EXPECT_EQ(asked[0], 2u);
  EXPECT_EQ(asked[1], vesk::load_le32(wanted));
  EXPECT_EQ(asked[2], vesk::load_le16(wanted + 4));
  EXPECT_EQ(0, std::memcmp(vf(dev)->hw.current_address, permanent.data(), 6));
  EXPECT_EQ(0, std::memcmp(dev->hw_address, permanent.data(), 6));
  vesk::ndev_close_device(dev);
  pci_->remove();
  expect_heap_back();
}

TEST_F(Igbvf, MoreThanThirtyGroupsSendThirtyHashesAndTheOverflowBit) {
  model->answer = good_pf;
  ASSERT_EQ(pci_->probe(), 0);
  vesk::igbvf_hw* hw = &vf(pci_->netdev())->hw;
  std::vector<uint8_t> groups;
  for (uint32_t i = 0; i < 31; i++) {
    // The hash joins the top four bits of byte 4 to byte 5 shifted up by four. For i = 17 these
    // bytes are 0x10 and 0x12, which gives 0x121.
    uint8_t g[6] = {0x01, 0x00, 0x5e, 0, uint8_t(i << 4), uint8_t(i + 1)};
    groups.insert(groups.end(), g, g + 6);
  }
  ASSERT_EQ(hw->ops.set_multicast(hw, groups.data(), 31), vesk::igbvf_result::ok);
  const message& m = model->requests.back();
  // The word is 0x009e0003: request 3, a count of 30 from bit 16, and bit 23 for the group left
  // out.
  EXPECT_EQ(m[0], 3u | 30u << 16 | 1u << 23);
  for (uint32_t i = 0; i < 30; i++) {
    uint32_t hash = ((i & 0xf) | (i + 1) << 4) & 0xfff;
    // Two hashes share a word, the even one in the low half, so hash 17 is the upper half of word
    // 9. Thirty of them fill words 1 to 15, all that the mailbox has after word 0.
    EXPECT_EQ(m[1 + i / 2] >> (16 * (i % 2)) & 0xffff, hash) << i;
  }
  ASSERT_EQ(m.size(), 16u);
  pci_->remove();
}

class OpenIgbvf : public Igbvf {
 protected:
  void SetUp() override {
    Igbvf::SetUp();
    model->answer = good_pf;
    ASSERT_EQ(pci_->probe(), 0);
    dev_ = dev();
    // A fatal failure inside the helper returns from the helper alone; this check ends the set-up
    // as well.
    ASSERT_NO_FATAL_FAILURE(open(dev_));
  }
  network_device* dev_ = nullptr;
};

TEST_F(Igbvf, LinkSpeedAndDuplexComeFromTheStatus) {
  struct row {
    uint32_t status;
    uint16_t speed, duplex;
  };
  // Bit 0 selects duplex 2, and bit 7 wins over bit 6, so 0xc1 is still 1000.
  const row rows[] = {
      {0x00, 10, 1}, {0x01, 10, 2}, {0x40, 100, 1}, {0x80, 1000, 1}, {0xc1, 1000, 2},
  };
  model->answer = good_pf;
  ASSERT_EQ(pci_->probe(), 0);
  vesk::igbvf_hw* hw = &vf(pci_->netdev())->hw;
  for (const row& r : rows) {
    SCOPED_TRACE(r.status);
    pci_->regs.regs[0x0008] = r.status;
    uint16_t speed = 0, duplex = 0;
    EXPECT_EQ(hw->ops.link_info(hw, &speed, &duplex), vesk::igbvf_result::ok);
    EXPECT_EQ(speed, r.speed);
    EXPECT_EQ(duplex, r.duplex);
  }
  pci_->remove();
}

// Probe marks the driver loaded; open programs transmit, the receive
// buffers and both queues and tells the PF the largest frame; irq sets or
// clears the VF's causes; close masks everything and stops receiving.
TEST_F(OpenIgbvf, OpenProgramsTheQueuesAndIrqMasksTheCauses) {
  EXPECT_EQ(pci_->regs.regs[0x0018] & (1u << 28), 1u << 28);
  EXPECT_EQ(pci_->regs.regs[r_tctl], 0x010000fau);
  EXPECT_EQ(pci_->regs.regs[0x280c], 0x82000002u);
  EXPECT_EQ(pci_->regs.regs[r_rxdctl], 0x02010810u);
  EXPECT_EQ(pci_->regs.regs[r_txdctl] & queue_enable, queue_enable);
  // A tail of 8 is one past the last slot and offers all eight buffers; with the head at 0, a tail
  // of 0 would mean an empty ring.
  EXPECT_EQ(pci_->regs.writes_to(r_rdt).back(), 8u);
  bool max_frame = false;
  for (const message& m : model->requests) max_frame = max_frame || (m[0] == 5 && m[1] == 1540);
  EXPECT_TRUE(max_frame) << "the maximum frame size went to the PF";

  pci_->regs.log.clear();
  vesk::ndev_set_irq(dev_, 1);
  std::vector<reg_access> enable;
  for (const reg_access& a : pci_->regs.log)
    if (a.write) enable.push_back(a);
  // Auto-clear, auto-mask, then mask set.
  EXPECT_EQ(enable, (std::vector<reg_access>{
                        {true, 0x152c, 4, 0x9d}, {true, 0x1530, 4, 0x9d}, {true, 0x1524, 4, 0x9d}}));
  vesk::ndev_set_irq(dev_, 0);
  EXPECT_EQ(pci_->regs.writes_to(0x1528), std::vector<uint64_t>{0xffffffff});

  pci_->regs.log.clear();
  close(dev_);
  EXPECT_EQ(pci_->regs.writes_to(0x1528), std::vector<uint64_t>{0xffffffff});
  EXPECT_EQ(pci_->regs.reads_of(0x1580), 1u);
  EXPECT_EQ(pci_->regs.regs[r_rxdctl] & queue_enable, 0u);
  open(dev_);
}

// Transmit descriptors carry the command template with the length and
// the payload length; after a reopen both rings start again at slot 0.
TEST_F(OpenIgbvf, DescriptorsAndAReopenStartingAtSlotZero) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(dev_, uint8_t(i)), 0);
  ASSERT_TRUE(model->receive(60));
  dev_->op->poll(dev_);
  ASSERT_EQ(model->tx_words.size(), 3u);
  for (const auto& w : model->tx_words) {
    EXPECT_EQ(w[0], 0x2b300000u | 60);
    EXPECT_EQ(w[1], 60u << 14);
  }
  ASSERT_EQ(model->wire.frames.size(), 3u);
  EXPECT_EQ(model->wire.frames[2].bytes, std::vector<uint8_t>(60, 2));
  // Dropped here so that the frame taken after the reopen has to be the new one.
  vesk::ndev_flush_received(dev_);

  close(dev_);
  open(dev_);
  ASSERT_EQ(send(dev_, 0x77), 0);
  ASSERT_EQ(model->wire.frames.size(), 4u);
  EXPECT_EQ(model->wire.frames[3].bytes, std::vector<uint8_t>(60, 0x77));
  ASSERT_TRUE(model->receive(64));
  dev_->op->poll(dev_);
  vesk::iochunk_handle c = vesk::ndev_take_received(dev_);
  ASSERT_TRUE(c);
  EXPECT_EQ(vesk::iochunk_len(c.get()), 64u);
}

// Open keeps the bits of transmit control and of the receive queue
// control that it does not own.
TEST_F(Igbvf, OpenKeepsTheBitsItDoesNotOwn) {
  model->answer = good_pf;
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(pci_->regs.writes_to(0x1528).front(), 0xffffffffu) << "probe masks every cause first";
  pci_->regs.regs[r_tctl] = 0xffffffff;
  pci_->regs.regs[r_rxdctl] = 0xffffffff;
  ASSERT_EQ(vesk::ndev_open_device(pci_->netdev()), 0);
  const uint32_t t = 0xffffffff & ~2u;  // transmit off first
  // The values are 0xfffffffd, 0xffc3fffd and 0xfffff0ff. The log still reaches back to probe, so
  // the exact list also shows that probe does not write this register.
  EXPECT_EQ(pci_->regs.writes_to(r_tctl),
            (std::vector<uint64_t>{t, (t & ~0x003ff000u) | 0x3fu << 12, (0xffffffffu & 0xfffff00f) | 0x010000fa}));
  // First 0xfdffffff stops the queue, then 0xfff10810 keeps the upper twelve bits and starts it
  // again.
  EXPECT_EQ(pci_->regs.writes_to(r_rxdctl),
            (std::vector<uint64_t>{0xffffffffu & ~(1u << 25), (0xffffffffu & 0xfff00000) | 0x02010810}));
  EXPECT_EQ(model->acks, model->replies) << "every reply the PF posted was acknowledged";
  vesk::ndev_close_device(pci_->netdev());
  pci_->remove();
}

TEST_F(OpenIgbvf, CompletionsAreReapedOnAQuietLink) {
  // Each poll has to free all eight slots, or the next round is refused a send. Nothing is
  // received, so the freeing cannot depend on an arriving frame.
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 8; i++) ASSERT_EQ(send(dev_, uint8_t(i)), 0) << round << ":" << i;
    dev_->op->poll(dev_);
  }
  EXPECT_EQ(dev_->tx_stats.good, 24u);
  EXPECT_EQ(model->wire.frames.size(), 24u);

  model->hold_tx = true;
  for (int i = 0; i < 8; i++) ASSERT_EQ(send(dev_, 0x40), 0);
  EXPECT_EQ(positive(send(dev_, 0x41)), 0x2a5e4089u);
  model->release_tx();
  dev_->op->poll(dev_);
  EXPECT_EQ(send(dev_, 0x42), 0);
}

TEST_F(OpenIgbvf, ReceivedFrames) {
  struct row {
    const char* name;
    size_t fill;
    uint32_t errors;
    int length;
    size_t queued;
    uint32_t error;  // positive code, 0 for none
  };
  const row rows[] = {
      {"a good frame", 60, 0, -1, 1, 0},
      {"a damaged frame is a receive error", 60, 0x01000000, -1, 0, 0x1c5e4082u},
      {"a 2048-byte frame fills the buffer and nothing behind it", 2048, 0, -1, 1, 0},
      {"a length beyond the buffer is a receive error", 60, 0, 3000, 0, 0x1c5e4182u},
  };
  // The tail names the slot just refilled: from 8 after open it goes to 0 with the first frame,
  // then to 1.
  uint32_t slot = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one open device, so the counter is compared with its value before each row.
    uint32_t bad = dev_->rx_stats.bad;
    ASSERT_TRUE(model->receive(r.fill, r.errors, r.length));
    size_t tail_writes = pci_->regs.writes_to(r_rdt).size();
    dev_->op->poll(dev_);
    // The slot is posted again in the same poll.
    EXPECT_EQ(pci_->regs.writes_to(r_rdt).size(), tail_writes + 1);
    EXPECT_EQ(pci_->regs.regs[r_rdt], slot);
    slot = (slot + 1) % 8;
    size_t queued = 0;
    // Draining the queue here keeps a frame from being counted in the next row.
    while (vesk::iochunk_handle c = vesk::ndev_take_received(dev_)) {
      queued++;
      EXPECT_EQ(vesk::iochunk_len(c.get()), r.fill);
      EXPECT_LE(c->tail, c->end);
      EXPECT_EQ(c->data[r.fill - 1], 0x5a);
    }
    EXPECT_EQ(queued, r.queued);
    EXPECT_EQ(dev_->rx_stats.bad, bad + (r.error ? 1 : 0));
    if (r.error) {
      EXPECT_EQ(error_count(dev_->rx_stats, r.error), 1u);
    }
  }
}

}  // namespace
