// The Intel 10-gigabit driver and its virtual-function driver with the
// mailbox, on modelled adapters and a scripted PF.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>

#include "drivers/net/intel.h"
#include "drivers/net/intelvf.h"
#include "inic_model.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"
#include "support/world.h"

namespace {

using namespace inic_test;
using net_test::positive;
using vesk::network_device;

constexpr uint16_t loc = vesk::pci_location(0, 4, 0);

class IntelTest : public InicTest<DriverTest> {};

// ---- 10 gigabit ----

TEST_F(IntelTest, TheIdTablesHoldEveryAdapterInOrder) {
  struct id {
    const char* name;
    uint16_t device;
  };
  // The check compares by index, so these rows must keep the order of the driver's table; adding
  // an adapter there means adding it at the same place here.
  const id tengig[] = {
      {"82599-kx4", 0x10f7}, {"82599-combo-backplane", 0x10f8}, {"82599-cx4", 0x10f9},
      {"82599-sfp", 0x10fb}, {"82599-xaui", 0x10fc},            {"x540t", 0x1528},
      {"82599-sfp-sf2", 0x154d}, {"82599en-sfp", 0x1557},       {"x540t1", 0x1560},
  };
  const id vf[] = {{"82599-vf", 0x10ed}, {"x540-vf", 0x1515}, {"x550-vf", 0x1565}, {"x552-vf", 0x15a8}};
  auto check = [](const vesk::pci_id_entry* table, size_t count, const id* expected, size_t expected_count) {
    // ASSERT_EQ returns from this lambda only. A wrong count stops the loop from indexing past the
    // shorter table, while the check of the other table still runs.
    ASSERT_EQ(count, expected_count);
    for (size_t i = 0; i < count; i++) {
      EXPECT_STREQ(table[i].name, expected[i].name) << i;
      EXPECT_EQ(table[i].vendor, 0x8086) << i;
      EXPECT_EQ(table[i].device, expected[i].device) << i;
      EXPECT_EQ(table[i].driver_data, 0u) << i;
    }
  };
  check(vesk::inic10g_ids, std::size(vesk::inic10g_ids), tengig, std::size(tengig));
  check(vesk::inicvf_ids, std::size(vesk::inicvf_ids), vf, std::size(vf));
}

constexpr uint32_t x_ctrl = 0x0000, x_eicr = 0x0800, x_links = 0x42a4;

// Stores an address as the adapter holds it: four bytes little-endian in the low register, the
// last two in the next one, with bit 31 marking the entry valid. For 00 1b 21 01 02 03 that gives
// 0x01211b00 and 0x80000302. Bit 31 is set for an all-zero address too, so the rows below that
// expect a pair to be rejected rest on the address itself and not on a missing valid bit.
void set_pair(reg_device& regs, uint32_t low, std::array<uint8_t, 6> a) {
  regs.regs[low] = vesk::load_le32(a.data());
  regs.regs[low + 4] = vesk::load_le16(a.data() + 4) | 0x80000000u;
}

TEST_F(IntelTest, TenGigabitAddressFromEitherPair) {
  struct row {
    const char* name;
    std::array<uint8_t, 6> first, second;
    uint32_t rc;
    std::array<uint8_t, 6> expected;
  };
  const row rows[] = {
      {"the first pair when it is good", {0, 0x1b, 0x21, 1, 2, 3}, {0, 0x1b, 0x21, 4, 5, 6}, 0, {0, 0x1b, 0x21, 1, 2, 3}},
      {"the second pair when the first is empty", {}, {0, 0x1b, 0x21, 4, 5, 6}, 0, {0, 0x1b, 0x21, 4, 5, 6}},
      {"the second pair when the first is a group", {1, 0x1b, 0x21, 1, 2, 3}, {0, 0x1b, 0x21, 4, 5, 6}, 0,
       {0, 0x1b, 0x21, 4, 5, 6}},
      {"both bad", {}, {1, 2, 3, 4, 5, 6}, 0x2d67408eu, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    pci_reset();
    bench_function pci(loc, 0x8086, 0x10fb);
    set_pair(pci.regs, 0x5400, r.first);
    set_pair(pci.regs, 0xa200, r.second);
    pci.regs.regs[x_links] = 1u << 30;
    uint64_t start = now_ms();
    int rc = pci.probe();
    EXPECT_EQ(positive(rc), r.rc);
    // A good probe resets once, a failed one twice, so the elapsed time tells the two paths apart.
    EXPECT_EQ(now_ms() - start, rc == 0 ? 20u : 40u) << "each reset waits 20 ms";
    if (rc == 0) {
      EXPECT_EQ(0, std::memcmp(pci.netdev()->hw_address, r.expected.data(), 6));
      pci.remove();
    } else {
      // Reset once at probe and once more on the way out.
      size_t resets = 0;
      // Both reset bits, 26 and 3, must be set in the same write for it to count; the mask alone
      // would be nonzero with just one of them.
      for (uint64_t v : pci.regs.writes_to(x_ctrl)) resets += (v & 0x04000008) == 0x04000008;
      EXPECT_EQ(resets, 2u);
      EXPECT_EQ(pci.func.priv, nullptr);
    }
    EXPECT_TRUE(devices_empty());
  }
  expect_heap_back();
}

TEST_F(IntelTest, TenGigabitCauses) {
  bench_function pci(loc, 0x8086, 0x10fb);
  ring_model rings(pci.regs, tengig_rings);
  set_pair(pci.regs, 0x5400, {0, 0x1b, 0x21, 1, 2, 3});
  pci.regs.regs[x_links] = 1u << 30;
  ASSERT_EQ(pci.probe(), 0);
  network_device* dev = pci.netdev();
  EXPECT_TRUE(vesk::ndev_link_ok(dev)) << "link status bit 30";
  ASSERT_EQ(vesk::ndev_open_device(dev), 0);
  // Each byte is one vector entry with bit 7 as its valid mark: 0x80 sends receive to cause bit 0,
  // and 0x81 sends transmit to cause bit 1.
  EXPECT_EQ(pci.regs.regs[0x0900], 0x8180u);
  // The receive tail after the first fill: 63 buffers are posted in a ring of 64, leaving one slot
  // free.
  EXPECT_EQ(pci.regs.regs[0x1018], 63u);

  // A missed frame runs the receive poll and counts one error.
  ASSERT_TRUE(rings.receive(bytes(60, 0xab)));
  // Set after the frame arrives and as a whole value, so bit 17 is the only cause the poll sees.
  // The receive bit 0 is clear, yet the frame must still be picked up.
  pci.regs.regs[x_eicr] = 1u << 17;
  dev->op->poll(dev);
  EXPECT_EQ(received(dev).size(), 1u);
  EXPECT_EQ(error_count(dev->rx_stats, 0x2a674089u), 1u);
  // The poll refilled the one used slot, and the tail went from 63 to 64, which wraps to 0.
  EXPECT_EQ(pci.regs.regs[0x1018], 0u);

  // Other bits change nothing.
  size_t writes = 0;
  // Counts the register writes so far. The same count after the poll must be equal, which shows
  // that the poll touched no register although a frame was waiting.
  for (const reg_access& a : pci.regs.log) writes += a.write;
  ASSERT_TRUE(rings.receive(bytes(60, 0xcd)));
  // Every bit but the four handled causes, 0xffedfffc.
  pci.regs.regs[x_eicr] = ~((1u << 0) | (1u << 1) | (1u << 17) | (1u << 20));
  dev->op->poll(dev);
  size_t after = 0;
  for (const reg_access& a : pci.regs.log) after += a.write;
  EXPECT_EQ(after, writes);
  // The earlier call to received took the first frame off the queue, so 0 here means that the
  // second frame was not delivered.
  EXPECT_EQ(received(dev).size(), 0u);
  // Still the single error from the missed frame above.
  EXPECT_EQ(dev->rx_stats.bad, 1u);
  EXPECT_EQ(dev->tx_stats.bad, 0u);

  // The link change bit reads the link.
  pci.regs.regs[x_links] = 0;
  pci.regs.regs[x_eicr] = 1u << 20;
  dev->op->poll(dev);
  EXPECT_FALSE(vesk::ndev_link_ok(dev));

  vesk::ndev_close_device(dev);
  pci.remove();
  expect_heap_back();
}

// Open sets both address pairs, the queue interrupt vectors and each
// register's own bits, keeping the others; irq masks the four causes;
// close turns receive and transmit off and resets.
TEST_F(IntelTest, TenGigabitOpenProgramsTheAdapter) {
  const std::array<uint32_t, 8> changed = {0x2100, 0x2200, 0x2f00, 0x3000, 0x4240, 0x4268, 0x4a80, 0x5080};
  // All zeros shows that open sets its own bits and no others; all ones shows that it clears what
  // it must and keeps the rest. Neither pass alone would prove both.
  for (uint32_t preset : {0x00000000u, 0xffffffffu}) {
    SCOPED_TRACE(preset);
    pci_reset();
    bench_function pci(loc, 0x8086, 0x10fb);
    set_pair(pci.regs, 0x5400, {0, 0x1b, 0x21, 1, 2, 3});
    pci.regs.regs[x_links] = 1u << 30;
    ASSERT_EQ(pci.probe(), 0);
    network_device* dev = pci.netdev();
    // Preset after probe, so the values checked below are the work of open on a known start.
    for (uint32_t r : changed) pci.regs.regs[r] = preset;
    // The first pair was filled in by the test itself. Erasing both pairs means the values below
    // can only be there because open wrote them.
    for (uint32_t r : {0x5400u, 0x5404u, 0xa200u, 0xa204u}) pci.regs.regs.erase(r);
    ASSERT_EQ(vesk::ndev_open_device(dev), 0);
    EXPECT_EQ(pci.regs.regs[0x5400], 0x01211b00u);
    EXPECT_EQ(pci.regs.regs[0x5404], 0x80000302u);
    EXPECT_EQ(pci.regs.regs[0xa200], 0x01211b00u);
    EXPECT_EQ(pci.regs.regs[0xa204], 0x80000302u);
    EXPECT_EQ(pci.regs.regs[0x0900], 0x8180u);
    // The low five bits give the buffer size in KiB and must be cleared before the 2 goes in: all
    // ones becomes 0xffffffe2.
    EXPECT_EQ(pci.regs.regs[0x2100], (preset & ~0x1fu) | 2);     // 2 KiB receive buffers
    // Only the all-ones pass can show this bit being cleared, giving 0xffffefff.
    EXPECT_EQ(pci.regs.regs[0x2200], preset & ~(1u << 12));
    EXPECT_EQ(pci.regs.regs[0x2f00], preset | 1);                // strip the frame check sequence
    EXPECT_EQ(pci.regs.regs[0x3000], preset | 1);                // receive on
    EXPECT_EQ(pci.regs.regs[0x4240], preset | 4);
    // The size sits in the upper half, 0x05f2 = 1522: a full 1518-byte Ethernet frame and a 4-byte
    // VLAN tag. The lower half keeps its preset.
    EXPECT_EQ(pci.regs.regs[0x4268], (preset & 0xffff) | 0x05f20000u);  // 1522-byte frames
    EXPECT_EQ(pci.regs.regs[0x4a80], preset | 1);                // transmit on
    EXPECT_EQ(pci.regs.regs[0x5080], preset | 0x700);            // all multicast, all unicast, broadcast
    // Offset 0x28 in the receive block at 0x1000 and the transmit block at 0x6000 is the ring's
    // control register; bit 25 enables the ring.
    for (uint32_t block : {0x1000u, 0x6000u}) EXPECT_EQ(pci.regs.regs[block + 0x28] & (1u << 25), 1u << 25);

    vesk::ndev_set_irq(dev, 1);
    // Bits 0, 1, 17 and 20: receive, transmit, missed frame and link change. Enabling and
    // disabling go through separate registers, each taking the same mask of bits to act on.
    EXPECT_EQ(pci.regs.writes_to(0x0880).back(), 0x120003u);
    vesk::ndev_set_irq(dev, 0);
    EXPECT_EQ(pci.regs.writes_to(0x0888).back(), 0x120003u);

    // Taken before the close, so that the reset from probe and any from open are not counted as
    // the one close must do.
    size_t resets = pci.regs.writes_to(x_ctrl).size();
    vesk::ndev_close_device(dev);
    EXPECT_EQ(pci.regs.regs[0x3000] & 1, 0u);
    EXPECT_EQ(pci.regs.regs[0x4a80] & 1, 0u);
    ASSERT_EQ(pci.regs.writes_to(x_ctrl).size(), resets + 1);
    EXPECT_EQ(pci.regs.writes_to(x_ctrl).back(), 0x04000008u) << "device control was 0: the two reset bits";
    pci.remove();
  }
  expect_heap_back();
}

// ---- The virtual function's mailbox ----

constexpr uint32_t mbx_ctrl = 0x02fc, mbx_mem = 0x0200;

// A PF driver behind the mailbox: it grants the claim, acknowledges the
// VF's message and posts the reply its script gives for it.
class scripted_pf {
 public:
  // The reply to a request, none for silence.
  std::function<std::optional<std::array<uint32_t, 3>>(const std::array<uint32_t, 3>&)> answer;
  // While set, reads of the control register show bit 0x40. It is added on the way out and not
  // stored, so clearing the flag ends the reset at once.
  bool resetting = false;
  // Messages the PF posts on its own after the VF's request and before
  // acknowledging it, each acknowledged by the VF in turn.
  std::deque<std::array<uint32_t, 3>> early;
  // Replies of the right type with neither bit that come before the real one.
  uint32_t unflagged = 0;
  // Each message the VF sent, in order, recorded whether or not the script answers it.
  std::vector<std::array<uint32_t, 3>> requests;

  // The hooks keep a pointer to this object, so it must not be moved or copied away while the
  // registers are still in use.
  explicit scripted_pf(reg_device& regs) : regs_(regs) {
    regs.hooks[mbx_ctrl].write = [this](uint64_t& stored, uint64_t value, uint32_t) { write(stored, value); };
    regs.hooks[mbx_ctrl].read = [this](uint64_t& stored, uint32_t) {
      return stored | (resetting ? 0x40u : 0u);
    };
  }
  // A message the PF posted on its own.
  void post(std::array<uint32_t, 3> m) {
    // The message goes in before bit 0x10 announces it. This changes the stored register directly
    // and does not pass through the write hook.
    put(m);
    regs_.regs[mbx_ctrl] |= 0x10;
  }

 private:
  void put(const std::array<uint32_t, 3>& m) {
    // Both directions share these three words, so posting a message overwrites the VF's request.
    for (uint32_t i = 0; i < 3; i++) regs_.regs[mbx_mem + 4 * i] = m[i];
  }
  // The next early message, else the acknowledgement with the reply.
  void next(uint64_t& stored) {
    // Delivers one message per call and raises 0x10 for it. Early messages go first and without
    // the acknowledgement bit 0x20, which comes only with the reply. With nothing queued and no
    // reply, no bit changes, and the VF sees silence.
    if (!early.empty()) {
      put(early.front());
      early.pop_front();
      stored |= 0x10;
    } else if (reply_) {
      stored |= 0x20;
      // The reply is kept while unflagged copies go out, so each acknowledgement by the VF brings
      // the next one. With unflagged = 2 and a reply of 0x80000002, the VF reads 0x00000002 twice
      // and then 0x80000002.
      if (unflagged) {
        unflagged--;
        put({(*reply_)[0] & 0xffff, 0, 0});
      } else {
        put(*reply_);
        reply_.reset();
      }
      stored |= 0x10;
    }
  }
  void write(uint64_t& stored, uint64_t value) {
    bool claimed = value & 0x04;
    // The VF has acknowledged a message. Bit 0x10 must be cleared before next runs, since next may
    // raise it again for the following message.
    if (value & 0x02) {
      stored &= ~uint64_t{0x10};
      next(stored);
    }
    if (value & 0x01) {
      std::array<uint32_t, 3> m;
      // Copied out before next can run, because the reply is written over the same memory.
      for (uint32_t i = 0; i < 3; i++) m[i] = static_cast<uint32_t>(regs_.regs[mbx_mem + 4 * i]);
      requests.push_back(m);
      reply_ = answer ? answer(m) : std::nullopt;
      // If an earlier message is still unacknowledged, the reply waits here until the VF writes
      // 0x02, so no message is overwritten before it is taken.
      if (!(stored & 0x10)) next(stored);
    }
    // The claim is granted at once by storing the bit as written; a later write without it gives
    // the mailbox back.
    if (claimed)
      stored |= 0x04;
    else
      stored &= ~uint64_t{0x04};
  }
  reg_device& regs_;
  std::optional<std::array<uint32_t, 3>> reply_;
};

// Accepts by echoing the request with bit 31 set. A reset, type 1, is also given an address,
// packed little-endian: 0x3c211b00 and 0x5e4d are 00 1b 21 3c 4d 5e.
std::optional<std::array<uint32_t, 3>> accept_all(const std::array<uint32_t, 3>& m) {
  if ((m[0] & 0xffff) == 1) return std::array<uint32_t, 3>{0x80000001u, 0x3c211b00u, 0x5e4du};
  return std::array<uint32_t, 3>{m[0] | 0x80000000u, 0, 0};
}

TEST_F(IntelTest, VirtualFunctionMailboxExchanges) {
  struct row {
    const char* name;
    std::function<void(scripted_pf&)> script;
    uint32_t rc;
    uint64_t min_ms;
  };
  const row rows[] = {
      {"accepted", [](scripted_pf& pf) { pf.answer = accept_all; }, 0, 0},
      {"refused",
       [](scripted_pf& pf) {
         // The request's own type with bit 30, the refusal mark, in place of bit 31.
         pf.answer = [](const auto& m) { return std::array<uint32_t, 3>{m[0] | 0x40000000u, 0, 0}; };
       },
       0x4178408fu, 0},
      {"the PF is resetting", [](scripted_pf& pf) { pf.resetting = true; }, 0x42784095u, 0},
      {"silence", [](scripted_pf&) {}, 0x4c784092u, 500},
      {"a reply of another type",
       [](scripted_pf& pf) { pf.answer = [](const auto&) { return std::array<uint32_t, 3>{0x80000005u, 0, 0}; }; },
       0x43784098u, 0},
      {"a pending PF message is discarded",
       [](scripted_pf& pf) {
         pf.answer = accept_all;
         pf.post({0x40000002u, 0, 0});  // would read as a refusal
       },
       0, 0},
      {"a PF message before the acknowledgement is not the reply",
       [](scripted_pf& pf) {
         pf.answer = accept_all;
         // Word for word a refusal of this very request. Only the missing acknowledgement bit
         // tells the VF that it is not the answer.
         pf.early.push_back({0x40000002u, 0, 0});
       },
       0, 0},
      {"a reply with neither bit keeps it waiting",
       [](scripted_pf& pf) {
         pf.answer = accept_all;
         pf.unflagged = 2;
       },
       0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reg_device regs;
    scripted_pf pf(regs);
    r.script(pf);
    // A bare device with just the register window and the mailbox offsets, so the exchange is
    // tested without a probe or a reset request before it.
    vesk::inic_device nic{};
    nic.regs = regs.region();
    nic.mbox_control = mbx_ctrl;
    nic.mbox_memory = mbx_mem;
    uint64_t start = now_ms();
    const uint8_t address[6] = {2, 0, 0, 0, 0, 7};
    EXPECT_EQ(positive(vesk::inicvf_set_address(&nic, address)), r.rc);
    EXPECT_GE(now_ms() - start, r.min_ms);
    EXPECT_LE(now_ms() - start, 600u);
    // Silence: 500 passes, each reading the control register once.
    if (r.min_ms) EXPECT_EQ(regs.reads_of(mbx_ctrl), 500u);
    if (r.rc == 0) {
      // One request even when stray messages or unflagged replies came first: the VF must go on
      // waiting and not send again.
      ASSERT_EQ(pf.requests.size(), 1u);
      EXPECT_EQ(pf.requests[0][0], 2u);
      // The address 02 00 00 00 00 07 packed little-endian: the first four bytes make 0x00000002
      // and the last two make 0x0700.
      EXPECT_EQ(pf.requests[0][1], 0x00000002u);
      EXPECT_EQ(pf.requests[0][2], 0x0700u);
    }
  }
}

TEST_F(IntelTest, VirtualFunctionOpensThoughVersionNegotiationIsRefused) {
  bench_function pci(loc, 0x8086, 0x10ed);
  ring_model rings(pci.regs, vf_rings);
  scripted_pf pf(pci.regs);
  pf.answer = [](const std::array<uint32_t, 3>& m) -> std::optional<std::array<uint32_t, 3>> {
    // Only the version request, type 8, is refused; everything else is accepted, so a failure to
    // open could be laid to that refusal.
    if ((m[0] & 0xffff) == 8) return std::array<uint32_t, 3>{0x40000008u, 0, 0};
    return accept_all(m);
  };
  pci.regs.regs[0x0010] = 1u << 30;
  ASSERT_EQ(pci.probe(), 0);
  network_device* dev = pci.netdev();
  const uint8_t expected[6] = {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(0, std::memcmp(dev->hw_address, expected, 6));
  EXPECT_TRUE(vesk::ndev_link_ok(dev));
  // All ones, so that the bits open has to clear become visible.
  pci.regs.regs[0x1014] = 0xffffffff;
  pci.regs.regs[0x100c] = 0xffffffff;
  ASSERT_EQ(vesk::ndev_open_device(dev), 0);
  // Queue and mailbox interrupt vectors; plain one-buffer receive
  // descriptors of 2 KiB.
  EXPECT_EQ(pci.regs.regs[0x0120], 0x8180u);
  // The valid bit with vector 2, which makes the mailbox cause bit 2, next to receive on 0 and
  // transmit on 1. The three together are the mask 7 below.
  EXPECT_EQ(pci.regs.regs[0x0140], 0x82u);
  // From all ones, bits 25 to 27 are cleared for the plain descriptor type and the low five bits
  // become 2, the buffer size in KiB.
  EXPECT_EQ(pci.regs.regs[0x1014], 0xf1ffffe2u);
  EXPECT_EQ(pci.regs.regs[0x100c], ~(1u << 12));
  vesk::ndev_set_irq(dev, 1);
  EXPECT_EQ(pci.regs.writes_to(0x0108).back(), 7u);
  vesk::ndev_set_irq(dev, 0);
  EXPECT_EQ(pci.regs.writes_to(0x010c).back(), 7u);
  // Reset, version, address, frame size after the probe's reset.
  ASSERT_EQ(pf.requests.size(), 5u);
  EXPECT_EQ(pf.requests[2][0], 8u);
  EXPECT_EQ(pf.requests[2][1], 2u) << "interface version 2";
  EXPECT_EQ(pf.requests[3][0], 2u);
  EXPECT_EQ(pf.requests[4][0], 5u);
  // The largest frame without its check sequence: a 14-byte header and 1500 bytes of payload.
  EXPECT_EQ(pf.requests[4][1], 1514u);

  // Extended transmit descriptors.
  vesk::iochunk_handle chunk = vesk::iochunk_new(60);
  memset(vesk::iochunk_put(chunk.get(), 60), 0x33, 60);
  ASSERT_EQ(vesk::ndev_send(dev, chunk.take()), 0);
  ASSERT_EQ(rings.tx_words.size(), 1u);
  // The shift binds tighter than the mask, so this is bits 16 to 31, the descriptor's type and
  // command flags, without the buffer length below them.
  EXPECT_EQ(rings.tx_words[0] >> 16 & 0xffff, 0x2b30u);
  // The upper half holds the payload length from its bit 14 up, with the bits below it zero.
  EXPECT_EQ(rings.tx_words[0] >> 32, 60u << 14);
  // The transmit and receive causes run their polls.
  dev->op->poll(dev);
  EXPECT_EQ(dev->tx_stats.good, 1u);
  ASSERT_TRUE(rings.receive(bytes(60, 0x44)));
  dev->op->poll(dev);
  EXPECT_EQ(received(dev).size(), 1u);

  // A mailbox interrupt while the PF resets counts one receive error.
  pf.resetting = true;
  // Bit 2 is the mailbox cause set up by open. The error counted is the same code that a mailbox
  // request gives while the PF is resetting.
  pci.regs.regs[0x0100] = 1u << 2;
  dev->op->poll(dev);
  EXPECT_EQ(error_count(dev->rx_stats, 0x42784095u), 1u);
  pf.resetting = false;

  vesk::ndev_close_device(dev);
  EXPECT_EQ(pci.regs.writes_to(0x0000).back(), 0x04000000u) << "closed, the VF is left reset";
  pci.remove();
  expect_heap_back();
}

TEST_F(IntelTest, VirtualFunctionWithoutAnAcceptedResetTakesALocalAddress) {
  bench_function pci(loc, 0x8086, 0x10ed);
  scripted_pf pf(pci.regs);
  // The refusal carries the same address that accept_all offers, so a driver that read the address
  // without checking the result would be caught.
  pf.answer = [](const auto&) { return std::array<uint32_t, 3>{0x40000001u, 0x3c211b00u, 0x5e4du}; };
  ASSERT_EQ(pci.probe(), 0);
  const uint8_t* a = pci.netdev()->hw_address;
  // Bit 1 marks a local address and bit 0 a group address, so the result must be 2: local and not
  // group.
  EXPECT_EQ(a[0] & 3, 2) << "locally administered unicast";
  const uint8_t offered[6] = {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};
  // The first byte is left out because the local bit would make it differ anyway. Comparing it
  // would let 02 1b 21 3c 4d 5e pass, which is the offered address with only that bit changed.
  EXPECT_NE(0, std::memcmp(a + 1, offered + 1, 5)) << "not the address of the refused reply";
  pci.remove();
  expect_heap_back();
}

TEST_F(IntelTest, VirtualFunctionWithASilentPfFailsProbe) {
  bench_function pci(loc, 0x8086, 0x10ed);
  // No answer is set, so each request is recorded but gets neither an acknowledgement nor a reply.
  scripted_pf pf(pci.regs);
  EXPECT_EQ(positive(pci.probe()), 0x4c784092u);
  EXPECT_TRUE(devices_empty());
  // The last write to the control register is a reset, so the failed probe does not leave the VF
  // running.
  EXPECT_EQ(pci.regs.writes_to(0x0000).back(), 0x04000000u);
  expect_heap_back();
}

}  // namespace
