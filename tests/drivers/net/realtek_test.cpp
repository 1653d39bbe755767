// The Realtek driver on a modelled controller of each generation: the
// legacy receive buffer and transmit slots, the C+ and gigabit rings, a
// bit-level three-wire EEPROM and the gigabit PHY.
#include "drivers/net/realtek.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "eeprom_wires.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

enum class kind { legacy, cplus, gigabit };
// Some offsets change meaning with the generation: 0x20 is the base of the transmit ring or the
// first of four legacy slot addresses, and 0x38 is the legacy read pointer or the gigabit poll
// register.
constexpr uint32_t reg_tx_ring = 0x20, reg_rx_buffer = 0x30, reg_command = 0x37, reg_rx_read = 0x38,
                   reg_mask = 0x3c, reg_status = 0x3e, reg_rx_config = 0x44, reg_media = 0x58, reg_phy_status = 0x6c, reg_eeprom = 0x50, reg_phy = 0x60, reg_max = 0xda,
                   reg_cplus = 0xe0, reg_rx_ring = 0xe4;
// The detail tells apart errors that share an errnum: for eio, 0 is the error bit in a descriptor
// and 1 an impossible length.
int code(vesk::errnum e, uint32_t detail = 0) { return vesk::error_code(e, vesk::errfile_realtek, detail); }
const std::array<uint8_t, 6> register_mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
// Differs from the register address in every byte, so a test can tell which source the driver
// used.
const std::array<uint8_t, 6> eeprom_mac = {0x00, 0xe0, 0x4c, 0xaa, 0xbb, 0xcc};

// Register hooks stand in for the controller: a write to a transmit slot or poll register sends
// frames at once, out of the memory the driver pointed the registers at, and raises the cause in
// the status register. Receiving is started by the test, through legacy_receive or ring_receive,
// and seen by the driver at its next poll. The hooks hold a pointer to the model, so it must stay
// in place and outlive the register traffic.
struct realtek_model {
  realtek_model(reg_device& r, kind k, eeprom_test::eeprom_wires rom) : regs(r), eeprom(std::move(rom)) {
    for (uint32_t i = 0; i < 6; i++) regs.regs[i] = register_mac[i];
    // Dropped writes are what sets the generations apart: gigabit keeps a value written to 0xda,
    // C+ loses that one but keeps 0xe0, and legacy keeps neither.
    if (k != kind::gigabit) regs.hooks[reg_max].write = [](uint64_t&, uint64_t, uint32_t) {};
    if (k == kind::legacy) {
      regs.hooks[reg_cplus].write = [](uint64_t&, uint64_t, uint32_t) {};
      regs.hooks[reg_cplus].read = [](uint64_t&, uint32_t) -> uint64_t { return 0; };
    }
    regs.hooks[reg_command].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      if (v == 0x04) {  // receiver off: it starts again at the buffer's start
        write_offset = 0;
        pending = 0;
      }
      commands.push_back(static_cast<uint8_t>(v));
      // Bit 4, the reset, is not stored, so a driver waiting for the reset to end sees it finished
      // at its first read.
      s = v & ~uint64_t{0x10};
    };
    // Bit 0 says the legacy buffer is empty. It is worked out from pending at each read, so it
    // cannot go stale.
    regs.hooks[reg_command].read = [this](uint64_t& s, uint32_t) { return (s & ~uint64_t{1}) | (pending ? 0 : 1); };
    regs.hooks[reg_rx_read].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      // Each move of the read pointer counts as one frame consumed. The check keeps a write with
      // nothing pending, as when the pointer is first set, from wrapping the counter.
      if (pending) pending--;
    };
    regs.hooks[reg_eeprom].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      // Bits 3, 2 and 1 drive the three wires towards the EEPROM; its answer comes back in bit 0.
      eeprom.lines(v & 8, v & 4, v & 2);
    };
    regs.hooks[reg_eeprom].read = [this](uint64_t& s, uint32_t) { return (s & ~uint64_t{1}) | (eeprom.data_in() ? 1 : 0); };
    // Bit 31 gives the direction and then signals the end: a write sets it and finds it cleared
    // when done, a read leaves it clear and finds it set. Writing 0x80091300 stores 0x1300 in PHY
    // register 9 and reads back as 0x00091300; writing 0x00090000 then reads back as 0x80091300.
    regs.hooks[reg_phy].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      uint32_t r = (v >> 16) & 0x1f;
      if (v & 0x80000000) {
        // Bit 15 is never kept, so a PHY reset written to register 0 looks finished at once.
        phy[r] = uint16_t(v) & ~0x8000;
        s = v & 0x7fffffff;
      } else {
        s = 0x80000000 | r << 16 | phy[r];
      }
    };
    // Legacy transmit slots: the length write sends.
    for (uint32_t slot = 0; slot < 4; slot++)
      regs.hooks[0x10 + 4 * slot].write = [this, slot](uint64_t& s, uint64_t v, uint32_t) {
        // The low 13 bits are the length. The slot's address register must already be set, because
        // the frame is captured during this write.
        uint32_t length = v & 0x1fff;
        if (uint8_t* f = dma_at(regs.regs[0x20 + 4 * slot], length)) wire.add(f, length);
        // Bit 13 tells the driver that the slot is done and can be reaped.
        s = hold_tx ? v : v | 0x2000;
        regs.regs[reg_status] |= 0x04;
      };
    // For gigabit this is the offset of the legacy read pointer, so the hook below replaces the
    // one installed there earlier.
    uint32_t poll_reg = k == kind::gigabit ? 0x38 : 0xd9;
    // The poll byte: bit 6 polls the normal-priority ring (bit 7 the
    // high-priority one, which the driver does not use).
    if (k != kind::legacy)
      regs.hooks[poll_reg].write = [this](uint64_t& s, uint64_t v, uint32_t) {
        s = v;
        if (v & 0x40) walk_tx();
      };
    // Interrupt status: a written 1 acknowledges.
    regs.hooks[reg_status].write = [](uint64_t& s, uint64_t v, uint32_t) { s &= ~v; };
    // Has to be set before link(), which picks the register to change by it.
    gigabit = k == kind::gigabit;
    link(true);
    // Takes back the link cause that link(true) has just raised, so a test starts with no
    // interrupt pending.
    regs.regs[reg_status] = 0;
  }
  // The line follows the level: it is up as long as a cause is both pending and unmasked, and
  // drops by acknowledging or by masking.
  bool irq_line() const { return regs.regs[reg_status] & regs.regs[reg_mask]; }
  // The link: gigabit in bit 1 of 0x6c (up), the others in bit 2 of 0x58
  // (failed); a change is the link cause.
  void link(bool up) {
    if (gigabit) regs.regs[reg_phy_status] = up ? 0x02 : 0;
    else regs.regs[reg_media] = up ? 0 : 0x04;
    regs.regs[reg_status] |= 0x20;
  }
  uint64_t ring(uint32_t r) const { return regs.regs[r] | regs.regs[r + 4] << 32; }
  // The transmit counters run on without wrapping and are reduced here: descriptor 5 is number 1,
  // 16 bytes into the ring.
  uint8_t* tx_desc(uint32_t i) { return dma_at(ring(reg_tx_ring) + 16 * (i % 4), 16); }
  // The receive ring is as long as the driver made it: the controller
  // goes back to the first descriptor after the one marked end-of-ring.
  uint8_t* rx_desc(uint32_t i) { return dma_at(ring(reg_rx_ring) + 16 * i, 16); }
  // Sends every descriptor handed over; completes them unless holding.
  void walk_tx() {
    // A captured descriptor keeps its ownership bit while completion is held. Without the limit of
    // four the walk would go round the ring and send the same frames again.
    while (captured - tx_pos < 4 && (vesk::load_le16(tx_desc(captured) + 2) & 0x8000)) {
      uint8_t* d = tx_desc(captured++);
      uint16_t length = vesk::load_le16(d);
      // Recorded before completion clears bit 15, so tests see the flags as the driver wrote them.
      tx_flags.push_back(vesk::load_le16(d + 2));
      if (uint8_t* f = dma_at(vesk::load_le64(d + 8), length)) wire.add(f, length);
    }
    // The frames are on the wire but their descriptors stay with the controller, which makes the
    // ring look full to the driver.
    if (hold_tx) return;
    for (; tx_pos != captured; tx_pos++) {
      uint8_t* d = tx_desc(tx_pos);
      // Clearing bit 15 hands the descriptor back to the driver; the other flags, end-of-ring
      // among them, stay.
      vesk::store_le16(d + 2, vesk::load_le16(d + 2) & 0x7fff);
      regs.regs[reg_status] |= 0x04;
    }
  }
  void release_tx() {
    hold_tx = false;
    walk_tx();
  }
  // Returns false when the driver has posted no buffer at this position. The length written back
  // is the caller's and need not match the frame, so a test can report an impossible one.
  bool ring_receive(const bytes& f, uint16_t length, uint16_t flags = 0) {
    uint8_t* d = rx_desc(rx_pos);
    if (!(vesk::load_le16(d + 2) & 0x8000)) return false;
    // Read before the flags are rewritten below; it decides where the next frame goes.
    bool last = vesk::load_le16(d + 2) & 0x4000;
    std::memcpy(dma_at(vesk::load_le64(d + 8), f.size()), f.data(), f.size());
    vesk::store_le16(d, length);
    vesk::store_le16(d + 2, (vesk::load_le16(d + 2) & 0x4000) | flags | 0x3000);
    regs.regs[reg_status] |= 0x01;
    rx_pos = last ? 0 : rx_pos + 1;
    return true;
  }
  // A frame (and its check sequence) at the write offset of the legacy
  // buffer, running past 8 KiB when it starts near the end.
  void legacy_receive(const bytes& f, uint16_t status = 1, int length = -1) {
    // Room for a 4-byte header, the frame and its 4-byte check sequence.
    uint8_t* b = dma_at(regs.regs[reg_rx_buffer] + write_offset, 4 + f.size() + 4);
    ASSERT_NE(b, nullptr);
    uint16_t l = length < 0 ? uint16_t(f.size() + 4) : uint16_t(length);
    vesk::store_le16(b, status);
    vesk::store_le16(b + 2, l);
    std::memcpy(b + 4, f.data(), f.size());
    std::memset(b + 4 + f.size(), 0xcc, 4);
    // The next header starts on a multiple of 4 and wraps at 8 KiB; the mask does both. A 400-byte
    // frame at offset 0 has length 404, and 404 + 7 = 411 rounds down to 408. A false length moves
    // the offset as well, so the next frame lands where the header claims.
    write_offset = (write_offset + l + 4 + 3) & 0x1ffc;
    pending++;
    regs.regs[reg_status] |= 0x01;
  }

  reg_device& regs;
  eeprom_test::eeprom_wires eeprom;
  // A register that was never written reads as 0.
  std::map<uint32_t, uint16_t> phy;
  std::vector<uint8_t> commands;
  std::vector<uint16_t> tx_flags;
  // captured counts descriptors sent and tx_pos those completed; the gap between them is what is
  // being held. rx_pos is an index that returns to 0 after the end-of-ring descriptor.
  uint32_t tx_pos = 0, captured = 0, rx_pos = 0, write_offset = 0, pending = 0;
  bool hold_tx = false;
  bool gigabit = false;
  wire_capture wire;
};

std::vector<uint16_t> eeprom_with(uint16_t word0) {
  std::vector<uint16_t> w(64, 0);
  w[0] = word0;
  // The address is in words 7 to 9, low byte first: word 7 is 0xe000 for the bytes 00 e0.
  for (int i = 0; i < 3; i++) w[7 + i] = uint16_t(eeprom_mac[2 * i] | eeprom_mac[2 * i + 1] << 8);
  return w;
}

class Realtek : public DriverTest32 {
 protected:
  void TearDown() override {
    DriverTest32::TearDown();
    // Only after the base has torn down, since the register hooks still point into the model until
    // then.
    model_.reset();
  }
  void make(kind k, uint16_t word0 = 0x8129, uint32_t address_len = 6, uint16_t vendor = 0x10ec,
            uint16_t device = 0x8139) {
    reg_device& r = bench(vesk::pci_location(0, 10, 0), vendor, device, 0x20000).regs;
    // Bit 6 tells the driver that the EEPROM takes 8 address bits; it must agree with the wires
    // modelled below.
    if (address_len == 8) r.regs[reg_rx_config] = 0x40;
    model_ = std::make_unique<realtek_model>(r, k, eeprom_test::eeprom_wires(address_len, eeprom_with(word0)));
  }

  std::unique_ptr<realtek_model> model_;
};

TEST_F(Realtek, TheThreeGenerationsAreToldApartAndFindTheirAddress) {
  struct row {
    const char* name;
    kind k;
    uint16_t word0;
    uint32_t address_len;
    const std::array<uint8_t, 6>* expected;
    uint32_t tx_via;  // the register a transmit goes through
  };
  const row rows[] = {
      {"legacy with an EEPROM of 64 words", kind::legacy, 0x8129, 6, &eeprom_mac, 0x10},
      {"legacy with an EEPROM of 128 words", kind::legacy, 0x8129, 8, &eeprom_mac, 0x10},
      {"legacy without the EEPROM signature", kind::legacy, 0x1234, 6, &register_mac, 0x10},
      {"C+ with an EEPROM", kind::cplus, 0x8129, 6, &eeprom_mac, 0xd9},
      {"gigabit: the registers", kind::gigabit, 0x8129, 6, &register_mac, 0x38},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The framework sets up once per test, not per row, so each row rebuilds the bench by hand and
    // starts with untouched registers.
    TearDown();
    SetUp();
    make(r.k, r.word0, r.address_len);
    open();
    // The gigabit model also carries a signed EEPROM with another address, so this row shows that
    // the driver left it aside.
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, r.expected->data(), 6));
    ASSERT_EQ(send(dev(), test_frame(1)), 0);
    ASSERT_EQ(model_->wire.frames.size(), 1u);
    EXPECT_EQ(model_->wire.frames[0].bytes, test_frame(1));
    EXPECT_FALSE(pci_->regs.writes_to(r.tx_via).empty());
    if (r.k == kind::gigabit) {
      // Register 9 advertises the gigabit modes in bits 8 and 9; register 0 enables negotiation
      // with bit 12 and restarts it with bit 9.
      EXPECT_EQ(model_->phy[9] & 0x0300, 0x0300);
      EXPECT_EQ(model_->phy[0] & 0x1200, 0x1200) << "auto-negotiation restarted";
    }
  }
}

TEST_F(Realtek, TheOptionBlockLivesInTheEepromWhenItCarriesTheSignature) {
  struct row {
    const char* name;
    uint16_t word0;
    uint8_t config1;
    bool present;
  };
  const row rows[] = {
      {"with the signature", 0x8129, 0x00, true},
      {"without it: none", 0x1234, 0x00, false},
      {"configuration bit 1 set: none", 0x8129, 0x02, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(kind::legacy, r.word0);
    // Has to be in place before the probe, which decides there whether to offer the option block.
    pci_->regs.regs[0x52] = r.config1;
    ASSERT_EQ(pci_->probe(), 0);
    vesk::settings_block* nvo = vesk::cfg_find_child(&dev()->settings.block, "nvo");
    EXPECT_EQ(nvo != nullptr, r.present);
    if (!nvo) continue;
    ASSERT_EQ(vesk::cfg_store(nvo, &vesk::setting_hostname, "vesk", 4), 0);
    // The store has to reach the EEPROM itself, not just a copy in memory.
    EXPECT_GT(model_->eeprom.model.programmed, 0);
    // The option sits behind the checksum byte, from word 0x20 on.
    EXPECT_EQ(model_->eeprom.model.words[0x20] >> 8, 12);
    // Hostname is DHCP option 12, stored as code, length, text. With the checksum in the low byte
    // of word 0x20, the code falls in its high byte, and word 0x21 holds the length 4 and then the
    // 'v'.
    EXPECT_EQ(model_->eeprom.model.words[0x21], uint16_t('v' << 8 | 4));
    // The next probe reads it back.
    pci_->remove();
    // Nothing of the first binding is left after the remove, so the value has to come from the
    // EEPROM.
    ASSERT_EQ(pci_->probe(), 0);
    nvo = vesk::cfg_find_child(&dev()->settings.block, "nvo");
    ASSERT_NE(nvo, nullptr);
    char text[16] = {};
    ASSERT_GE(vesk::cfg_fetch_string(nvo, &vesk::setting_hostname, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "vesk");
    // The address words are untouched.
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, eeprom_mac.data(), 6));
  }
}

TEST_F(Realtek, AFifthTransmitIsDeferredAndGoesOnTheNextCompletion) {
  make(kind::cplus);
  open();
  // Frames still reach the wire but no descriptor is given back, so the four slots fill up.
  model_->hold_tx = true;
  // The fifth send returns 0 as well: it is kept for later, and only the error statistics show
  // that it had to wait.
  for (int i = 0; i < 5; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(error_count(dev()->tx_stats, 0x2a086089u), 1u);
  EXPECT_EQ(dev()->tx_stats.bad, 1u);
  EXPECT_EQ(model_->wire.frames.size(), 4u);
  model_->release_tx();
  // The first completion frees slot 0 and the deferred frame takes it.
  poll();
  EXPECT_EQ(model_->wire.frames.size(), 5u);
  // The deferred frame was sent during the first poll; its own completion is collected by this
  // one.
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 5u);
  EXPECT_EQ(model_->wire.frames.back().bytes, test_frame(4));
  EXPECT_EQ(dev()->tx_stats.bad, 1u) << "counted once";
  // The last slot carries end-of-ring: slot 3 of the four to transmit,
  // slot 63 of the 64 to receive.
  ASSERT_GE(model_->tx_flags.size(), 4u);
  // Bit 14 is the end-of-ring mark, and the only difference between slot 3 and slot 2.
  EXPECT_EQ(model_->tx_flags[3], 0xf000u);
  EXPECT_EQ(model_->tx_flags[2], 0xb000u);
  EXPECT_EQ(vesk::load_le16(model_->rx_desc(63) + 2), 0xc000u);
  for (uint32_t i = 0; i < 63; i++) EXPECT_EQ(vesk::load_le16(model_->rx_desc(i) + 2), 0x8000u) << i;
}

TEST_F(Realtek, RingReceptionChecksWhatTheControllerWroteBack) {
  struct row {
    const char* name;
    uint16_t length;
    uint16_t flags;
    int error;
  };
  const bytes f = test_frame(3, 90);
  const row rows[] = {
      {"a good frame loses its check sequence", uint16_t(f.size() + 4), 0, 0},
      {"the error bit", uint16_t(f.size() + 4), 0x20, code(vesk::errnum::eio)},
      {"a length beyond the buffer", 0x3000, 0, code(vesk::errnum::eio, 1)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(kind::gigabit);
    open();
    ASSERT_TRUE(model_->ring_receive(f, r.length, r.flags));
    poll();
    if (!r.error) {
      vesk::iochunk_handle c = vesk::ndev_take_received(dev());
      ASSERT_TRUE(c);
      EXPECT_EQ(bytes(c->data, c->tail), f);
    } else {
      EXPECT_EQ(error_count(dev()->rx_stats, positive(r.error)), 1u);
    }
    // Holds for the refused frames too: an error must not cost the ring a buffer.
    EXPECT_TRUE(vesk::load_le16(model_->rx_desc(0) + 2) & 0x8000) << "posted again";
  }
}

TEST_F(Realtek, AWholeWindowOfFramesFindsReceiveBuffersAndTheRingWraps) {
  make(kind::cplus);
  open();
  // 45 full frames (a 64 KiB TCP window) land before the driver polls;
  // then as many again, across the end of the ring.
  for (int round = 0; round < 2; round++) {
    // Fails as soon as the controller meets a descriptor without a buffer, so the first round
    // needs 45 posted at once and the second needs the driver to have refilled them.
    for (int i = 0; i < 45; i++) ASSERT_TRUE(model_->ring_receive(test_frame(uint8_t(i), 1514), 1518)) << round << " " << i;
    poll();
    size_t n = 0;
    while (vesk::iochunk_handle c = vesk::ndev_take_received(dev())) {
      // Byte 14 is the first after the Ethernet header and carries the frame's number, so this
      // checks the order as well as the count.
      EXPECT_EQ(c->data[14], uint8_t(n));
      n++;
    }
    EXPECT_EQ(n, 45u);
  }
  // The second round fills descriptors 45 to 63 and then 0 to 25, which leaves the index at 26.
  EXPECT_EQ(model_->rx_pos, 90u - 64u) << "the controller went round once";
  EXPECT_EQ(dev()->rx_stats.bad, 0u);
}

TEST_F(Realtek, AStatusOfZeroDoesNotRefill) {
  make(kind::cplus);
  open();
  ASSERT_TRUE(model_->ring_receive(test_frame(1), 64));
  // Stored directly, past the acknowledge hook: a frame is waiting in the ring but no cause
  // announces it, so the poll must leave the descriptor alone.
  pci_->regs.regs[reg_status] = 0;
  poll();
  EXPECT_FALSE(vesk::load_le16(model_->rx_desc(0) + 2) & 0x8000);
  EXPECT_EQ(dev()->rx_stats.good, 0u);
}

TEST_F(Realtek, ALegacyFrameAcrossTheWrapArrivesWhole) {
  make(kind::legacy);
  open();
  // Frames until the next one starts 40 bytes before the 8 KiB end.
  while (model_->write_offset < 8152 - 1000) {
    model_->legacy_receive(test_frame(1, 400));
    poll();
    while (vesk::iochunk_handle c = vesk::ndev_take_received(dev())) {
    }
  }
  // Each 400-byte frame takes 408 bytes, so the loop ends at 7344 after 18 of them. The filler is
  // then 800 bytes, and 7344 + 804 + 7 = 8155 rounds down to 8152.
  bytes filler(8152 - model_->write_offset - 8, 0);
  model_->legacy_receive(filler);
  ASSERT_EQ(model_->write_offset, 8192u - 40);
  const bytes big = test_frame(0x77, 600);
  // Header, frame and check sequence take 608 bytes from 8152, so 568 of them lie beyond the 8 KiB
  // mark, in one piece. The driver's buffer needs that extra room.
  model_->legacy_receive(big);
  poll();
  vesk::iochunk_handle last;
  while (vesk::iochunk_handle c = vesk::ndev_take_received(dev())) last = std::move(c);
  ASSERT_TRUE(last);
  EXPECT_EQ(bytes(last->data, last->tail), big);
  // The read pointer wrapped, 16 bytes behind the next header.
  uint32_t next = (8192 - 40 + 604 + 7) & 0x1ffc;
  // 8152 + 604 + 7 = 8763, which the mask turns into 568; the register then holds 552.
  EXPECT_EQ(pci_->regs.regs[reg_rx_read], (next - 16) & 0xffff);
  EXPECT_EQ(dev()->rx_stats.bad, 0u);
}

TEST_F(Realtek, ALegacyHeaderWithAnImpossibleLengthRestartsTheReceiver) {
  // 2 is shorter than the check sequence alone, and 1519 is one more than the longest good frame,
  // 1514 + 4.
  for (uint16_t length : {uint16_t(2), uint16_t(1519), uint16_t(2000)}) {
    SCOPED_TRACE(length);
    TearDown();
    SetUp();
    make(kind::legacy);
    open();
    model_->legacy_receive(test_frame(1), 1);
    model_->legacy_receive(test_frame(2), 1, length);
    model_->legacy_receive(test_frame(3), 1);
    poll();
    // Only the first frame counts. With a false length the next header cannot be found, so the
    // third frame is given up along with the second.
    EXPECT_EQ(dev()->rx_stats.good, 1u);
    EXPECT_EQ(error_count(dev()->rx_stats, positive(code(vesk::errnum::eio, 1))), 1u);
    // Receiver off and on, reading again from the start.
    ASSERT_GE(model_->commands.size(), 2u);
    // The 0x04 makes the model drop its pending frames and go back to offset 0, in step with the
    // driver.
    EXPECT_EQ(model_->commands[model_->commands.size() - 2], 0x04);
    EXPECT_EQ(model_->commands.back(), 0x0c);
    // Offset 0 less the usual 16, in 16 bits.
    EXPECT_EQ(pci_->regs.regs[reg_rx_read], 0xfff0u);
    model_->legacy_receive(test_frame(4), 1);
    poll();
    EXPECT_EQ(dev()->rx_stats.good, 2u);
  }
}

// The slot address registers have 32 bits, so the driver must return an error and put nothing on
// the wire, not send from a shortened address.
TEST_F(Realtek, ALegacyTransmitAbove4GiBIsRefused) {
  make(kind::legacy);
  open();
  high_memory high;
  vesk::iochunk c = high.chunk(0, 60, 0x5a);
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(&c))), positive(code(vesk::errnum::enotsup)));
  EXPECT_TRUE(model_->wire.frames.empty());
}

TEST_F(Realtek, TheAnyVendorEntryBindsOnlyWhatNoExactEntryNames) {
  ASSERT_EQ(vesk::realtek_id_count, 31u);
  EXPECT_EQ(vesk::realtek_ids[30].vendor, 0xffff);
  struct row {
    uint16_t vendor, device;
    const char* name;
  };
  // All three rows have the device number of the any-vendor entry, so the first two show that an
  // exact entry wins and the third that an unlisted vendor falls through to it.
  const row rows[] = {{0x10ec, 0x8139, "rtl8139"}, {0x1743, 0x8139, "rolf100"}, {0x1234, 0x8139, "clonse8139"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(kind::legacy, 0x8129, 6, r.vendor, r.device);
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_STREQ(pci_->func.id->name, r.name);
  }
}

TEST_F(Realtek, EachGenerationReportsItsLinkAndInterruptsFollowTheMask) {
  for (kind k : {kind::legacy, kind::cplus, kind::gigabit}) {
    SCOPED_TRACE(int(k));
    TearDown();
    SetUp();
    make(k);
    open();
    EXPECT_TRUE(vesk::ndev_link_ok(dev()));
    // Clears what opening may have left pending, so the line is down when interrupts are enabled.
    poll();
    vesk::ndev_set_irq(dev(), 1);
    EXPECT_FALSE(model_->irq_line());
    model_->link(false);
    EXPECT_TRUE(model_->irq_line()) << "the link cause";
    // The poll has to acknowledge the cause as well as act on it, or the line would stay up.
    poll();
    EXPECT_FALSE(model_->irq_line());
    EXPECT_FALSE(vesk::ndev_link_ok(dev()));
    model_->link(true);
    poll();
    EXPECT_TRUE(vesk::ndev_link_ok(dev()));
    ASSERT_EQ(send(dev(), test_frame(1)), 0);
    EXPECT_TRUE(model_->irq_line()) << "transmit done";
    poll();
    EXPECT_FALSE(model_->irq_line());
    if (k == kind::legacy) model_->legacy_receive(test_frame(2));
    else ASSERT_TRUE(model_->ring_receive(test_frame(2), 64));
    EXPECT_TRUE(model_->irq_line()) << "frame received";
    // Masking lowers the line but leaves the cause pending, so the poll that follows still finds
    // the frame.
    vesk::ndev_set_irq(dev(), 0);
    EXPECT_FALSE(model_->irq_line());
    poll();
    EXPECT_EQ(dev()->rx_stats.good, 1u);
  }
}

TEST_F(Realtek, LegacySlotsAreReapedWhenTheControllerIsDoneAndAFullSizeFrameArrives) {
  make(kind::legacy);
  open();
  // Ten frames go through four slots, so each slot is used at least twice; that works only if
  // every poll reaps what is done.
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
    poll();
  }
  EXPECT_EQ(dev()->tx_stats.good, 10u);
  ASSERT_EQ(model_->wire.frames.size(), 10u);
  EXPECT_EQ(model_->wire.frames[9].bytes, test_frame(9));
  // 1518 bytes with the check sequence, the longest length a legacy header may give.
  model_->legacy_receive(test_frame(5, 1514));
  poll();
  vesk::iochunk_handle c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(bytes(c->data, c->tail), test_frame(5, 1514));
}

TEST_F(Realtek, TheIdTableIsTheListRowForRow) {
  const struct {
    const char* name;
    uint16_t vendor, device;
  } expected[] = {
      {"clone8169", 0x0001, 0x8168},
      {"fpc0106tx", 0x018a, 0x0106},
      {"hne300", 0x021b, 0x8139},
      {"s1012", 0x02ac, 0x1012},
      {"ttpmon", 0x0357, 0x000a},
      {"rtl8129", 0x10ec, 0x8129},
      {"rtl8136", 0x10ec, 0x8136},
      {"rtl8138", 0x10ec, 0x8138},
      {"rtl8139", 0x10ec, 0x8139},
      {"rtl8167", 0x10ec, 0x8167},
      {"rtl8168", 0x10ec, 0x8168},
      {"rtl8169", 0x10ec, 0x8169},
      {"smc1211", 0x1113, 0x1211},
      {"dfe538", 0x1186, 0x1300},
      {"dfe690", 0x1186, 0x1340},
      {"dge528t", 0x1186, 0x4300},
      {"sega8139", 0x11db, 0x1234},
      {"allied8139", 0x1259, 0xa117},
      {"allied81xx", 0x1259, 0xa11e},
      {"allied8169", 0x1259, 0xc107},
      {"northen8139", 0x126c, 0x1211},
      {"fe2000vx", 0x13d1, 0xab06},
      {"edi8139", 0x1432, 0x9130},
      {"fnw3603tx", 0x14ea, 0xab06},
      {"fnw3800tx", 0x14ea, 0xab07},
      {"delta8139", 0x1500, 0x1360},
      {"usr997902", 0x16ec, 0x0116},
      {"linksys8169", 0x1737, 0x1032},
      {"rolf100", 0x1743, 0x8139},
      {"addron8139", 0x4033, 0x1360},
      {"clonse8139", 0xffff, 0x8139},  };
  // Checked first and fatally, so the loop cannot index past the shorter of the two tables.
  ASSERT_EQ(std::size(vesk::realtek_ids), std::size(expected));
  // Order counts as well as content: another test expects the any-vendor entry at index 30, the
  // last.
  for (size_t i = 0; i < std::size(expected); i++) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(vesk::realtek_ids[i].name, expected[i].name);
    EXPECT_EQ(vesk::realtek_ids[i].vendor, expected[i].vendor);
    EXPECT_EQ(vesk::realtek_ids[i].device, expected[i].device);
  }
}

}  // namespace
