// The SMC EPIC/100 driver on a model of the controller: the address
// registers it loaded from its EEPROM, PHYs behind the MII control and
// data registers, and linked descriptor pairs it walks on its commands.
#include "drivers/net/legacy/epic100.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core/byteorder.h"
#include "old_pci_bench.h"
#include "support/fake_serial.h"

namespace {

using namespace old_pci;

// The controller's registers and descriptor format, from its description.
constexpr uint32_t r_command = 0x00, r_general = 0x0c, r_mii_control = 0x30, r_mii_data = 0x34,
                   r_station = 0x40, r_hash = 0x50, r_rx_control = 0x60, r_tx_control = 0x70, r_rx_ring = 0x84,
                   r_tx_ring = 0xc4, r_mii_config = 0xdc;
constexpr uint32_t cmd_tx = 4, cmd_rx = 0xa;
// Bit 15 of a descriptor's first word says whose it is: set, the controller may use it; clear, the
// driver may. The upper half of the same word carries the frame length.
constexpr uint32_t d_owned = 1u << 15, d_rx_ok = 1u << 0;
constexpr uint8_t mac[6] = {0x00, 0x00, 0xc0, 0x11, 0x22, 0x33};
constexpr int e_busy = vesk::error_code(vesk::errnum::ebusy, vesk::errfile_epic100, 3);

// Register writes by the driver arrive in written(), which updates the reset, MII and channel
// state. Transmission runs to its end inside the command write, while reception happens only when
// a test calls receive(). Both walk descriptors lying in the driver's own memory, given as dma and
// size.
class epic_model {
 public:
  epic_model(uint16_t base, const void* dma, size_t size)
      : dma_(reinterpret_cast<uintptr_t>(dma)), size_(size), window_(regs, base, 0x100) {
    // Three 16-bit registers hold the address, low byte first: for this mac they read 0x0000,
    // 0x11c0 and 0x3322.
    for (uint32_t i = 0; i < 3; i++) regs.regs[r_station + 4 * i] = uint32_t(mac[2 * i] | mac[2 * i + 1] << 8);
    // The registers with their widths and the bits they act on.
    using rd = vesk::test::reg_device;
    regs.declare(r_command, rd::w32, cmd_tx | cmd_rx);
    regs.declare(0x04, rd::w32, 0x7f18);  // interrupt status: ones clear
    regs.declare(0x08, rd::w32, 0);       // interrupt mask: polled, none
    regs.declare(r_general, rd::w32, 0x511);
    regs.declare(0x1c, rd::w32, 0x8);
    regs.declare(r_mii_control, rd::w32, 0x3ff1);
    regs.declare(r_mii_data, rd::w16);
    regs.declare_block(r_station, 3, 4, rd::w16, 0);
    regs.declare_block(r_hash, 4, 4, rd::w16);
    regs.declare(r_rx_control, rd::w32, 0xc);
    regs.declare(r_tx_control, rd::w32, 0x7f);
    regs.declare(r_rx_ring, rd::w32);
    regs.declare(r_tx_ring, rd::w32);
    regs.declare(r_mii_config, rd::w32, 0x80);
    regs.on_write = [this](uint32_t reg, uint32_t, uint64_t value) { written(reg, uint32_t(value)); };
    regs.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
      if (reg != r_mii_control) return std::nullopt;
      uint64_t v = regs.regs[r_mii_control];
      // After an MII command the first two reads show bit 0 set and the third shows it clear, so
      // the driver has to poll for completion more than once.
      if (mii_busy_ > 0) {
        mii_busy_--;
        return v | 1;
      }
      return v & ~uint64_t{1};
    };
  }

  vesk::test::reg_device regs;
  std::map<uint32_t, std::unique_ptr<vesk::test::mii_phy>> phys;
  std::vector<bytes> sent;
  vesk::test::wire_capture wire;
  // While set, frames are still recorded in sent, but their descriptors stay owned by the
  // controller.
  bool tx_stuck = false;
  int resets = 0;

  vesk::test::mii_phy& add_phy(uint32_t a) {
    phys[a] = std::make_unique<vesk::test::mii_phy>();
    return *phys[a];
  }

  // Plays one frame arriving from the wire. False means it was not delivered: reception is off,
  // the next descriptor is not the controller's, or the buffer does not hold the frame. A nonzero
  // claimed replaces the reported length without changing the bytes copied.
  bool receive(const bytes& frame, uint32_t status = d_rx_ok, uint32_t claimed = 0) {
    if (!rx_on_) return false;
    // Zero means no position yet, so the walk begins at the address in the ring register. Later
    // frames follow the link saved from the previous descriptor.
    if (!rx_) rx_ = uint32_t(regs.regs[r_rx_ring]);
    uint8_t* d = at(rx_, 16);
    if (!d || !(vesk::load_le32(d) & d_owned)) return false;
    vesk::test::reg_device::check_bits("receive descriptor status", rx_, vesk::load_le32(d), d_owned);
    vesk::test::reg_device::check_bits("receive descriptor length", rx_ + 8, vesk::load_le32(d + 8), 0xffff);
    EXPECT_EQ(vesk::load_le32(d + 8), 0x600u) << "the buffer length a receive descriptor gives";
    if (frame.size() > (vesk::load_le32(d + 8) & 0xffff)) return false;
    uint8_t* buffer = at(vesk::load_le32(d + 4), frame.size());
    if (!buffer) return false;
    std::memcpy(buffer, frame.data(), frame.size());
    // The reported length includes the four CRC bytes, although no CRC is written to the buffer. A
    // 100-byte frame with d_rx_ok gives the status word 0x00680001.
    uint32_t length = claimed ? claimed : uint32_t(frame.size() + 4);
    // One store reports the result and hands the descriptor back, since the statuses passed in
    // leave bit 15 clear. It has to come after the copy, as a clear bit tells the driver the data
    // is there.
    vesk::store_le32(d, length << 16 | status);
    rx_ = vesk::load_le32(d + 12);
    return true;
  }

 private:
  uint8_t* at(uint64_t address, size_t length) { return vesk::test::dma_area_at(dma_, size_, address, length); }
  void written(uint32_t reg, uint32_t value) {
    // Only bit 0 resets; a write such as 0x510 reaches the same register without stopping the
    // channels.
    if (reg == r_general && (value & 1)) {
      // A soft reset: both channels stop, the rings are forgotten.
      rx_on_ = false;
      rx_ = tx_ = 0;
      resets++;
    }
    // A new ring address discards the old position, so the next frame starts at the head of the
    // ring.
    if (reg == r_rx_ring) rx_ = 0;
    if (reg == r_tx_ring) tx_ = 0;
    if (reg == r_mii_control && (value & 1)) {
      // The PHY address sits in bits 9 to 13 and the register number in bits 4 to 8: 0x251 reads
      // register 5 of PHY 1. An address with no PHY answers 0xffff.
      auto it = phys.find((value >> 9) & 31);
      regs.regs[r_mii_data] =
          it == phys.end() ? 0xffff : uint32_t(it->second->port()->ops->read(it->second->port(), (value >> 4) & 31));
      mii_busy_ = 2;
    }
    if (reg == r_command && value == cmd_rx) rx_on_ = true;
    if (reg == r_command && value == cmd_tx) transmit();
  }
  void transmit() {
    // Ownership normally ends the walk; the bound keeps a ring that links back on itself from
    // holding the test here.
    for (int guard = 0; guard < 4; guard++) {
      if (!tx_) tx_ = uint32_t(regs.regs[r_tx_ring]);
      uint8_t* d = at(tx_, 16);
      if (!d) return;
      uint32_t status = vesk::load_le32(d);
      if (!(status & d_owned)) return;
      uint32_t length = status >> 16;
      vesk::test::reg_device::check_bits("transmit descriptor status", tx_, status, 0xffff0000 | d_owned);
      vesk::test::reg_device::check_bits("transmit descriptor length", tx_ + 8, vesk::load_le32(d + 8), 0x10ffff);
      EXPECT_TRUE(vesk::load_le32(d + 8) & 0x100000) << "the length word's bit 20";
      // The low 20 bits are the length and bit 20 must accompany them, so a 100-byte frame needs
      // 0x100064 here and 100 in the upper half of the status word.
      uint32_t fragment = vesk::load_le32(d + 8) & 0xfffff;
      EXPECT_EQ(fragment, length) << "the buffer length is the frame's";
      uint8_t* buffer = at(vesk::load_le32(d + 4), length);
      if (!buffer) return;
      sent.emplace_back(buffer, buffer + length);
      wire.add(buffer, length);
      // Returning here leaves both the ownership bit and tx_ as they were, so the driver sees a
      // transmission that never completes.
      if (tx_stuck) return;
      vesk::store_le32(d, status & ~d_owned);
      tx_ = vesk::load_le32(d + 12);
    }
  }
  uintptr_t dma_;
  size_t size_;
  vesk::test::port_window window_;
  int mii_busy_ = 0;
  bool rx_on_ = false;
  uint32_t rx_ = 0, tx_ = 0;
};

class Epic : public OldPci {
 protected:
  Epic() : OldPci(vesk::epic_pci_attach, vesk::epic_pci_detach) {}
  void make(uint16_t device = 0x0005) {
    // The old model goes first because its window covers the same ports; a plain assignment would
    // build the new one while the old still existed.
    model.reset();
    card(0x10b8, device);
    func.ioaddr = io_base | 1;  // the BAR's I/O flag comes along
    model = std::make_unique<epic_model>(io_base, &vesk::epic_dma, sizeof(vesk::epic_dma));
    phy = &model->add_phy(1);
    phy->regs[0] = 0x3100;
    phy->regs[5] = 0x41e1;
  }
  std::unique_ptr<epic_model> model;
  vesk::test::mii_phy* phy = nullptr;
};

TEST_F(Epic, ProbeTakesTheAddressRegistersAndDuplexFromTheFirstPhy) {
  struct row {
    const char* name;
    std::vector<uint32_t> phys;  // addresses whose control register answers
    uint16_t partner;            // register 5 of the first of them (or of PHY 3)
    bool full_duplex;
  };
  // Full duplex follows bit 8 in these rows: set in 0x41e1, 0x0101 and 0x0100, clear in 0x40a1.
  // All ones is the exception, having the bit set yet counting as half duplex.
  const row rows[] = {
      {"a full-duplex partner", {1}, 0x41e1, true},
      {"a half-duplex partner", {1}, 0x40a1, false},
      {"the first of five PHYs decides", {4, 6, 8, 10, 12}, 0x0101, true},
      {"no PHY answers: address 3 is asked", {}, 0x0100, true},
      {"a partner register that reads all ones", {1}, 0xffff, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make();
    model->phys.clear();
    for (uint32_t a : r.phys) {
      auto& p = model->add_phy(a);
      p.regs[0] = 0x3100;
      // The other PHYs offer 0x0021, without bit 8, so taking the answer from the wrong one would
      // show as half duplex.
      p.regs[5] = a == (r.phys.empty() ? 3 : r.phys[0]) ? r.partner : 0x0021;
    }
    if (r.phys.empty()) model->add_phy(3).regs[5] = r.partner;  // control reads 0: not found
    attach();
    EXPECT_EQ(address(), bytes(mac, mac + 6));
    for (size_t i = 0; i < r.phys.size() && i < 4; i++) EXPECT_EQ(vesk::epic_nic.phys[i], r.phys[i]);
    if (r.phys.size() > 4) EXPECT_TRUE(model->phys[12]->log.empty()) << "four are enough";
    // The two values differ only in bits 1 and 2, which are set for full duplex.
    EXPECT_EQ(model->regs.regs[r_tx_control], r.full_duplex ? 0x7fu : 0x79u);
    EXPECT_EQ(console_text().find(" full-duplex mode") != std::string::npos, r.full_duplex);
    EXPECT_EQ(model->regs.regs[r_general], 0x510u);
    EXPECT_EQ(model->regs.regs[r_mii_config], 0x80u);
    EXPECT_EQ(model->regs.regs[r_rx_control], 0xcu);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(model->regs.regs[r_hash + 4 * i], 0xffffu);
    EXPECT_EQ(model->regs.writes_to(0x1c), std::vector<uint64_t>(16, 8));
    // Detaching must come before the next make(), which destroys the model the driver is still
    // attached to.
    detach();
  }
}

TEST_F(Epic, FramesGoRoundBothPairs) {
  make();
  attach();
  expect_frames_both_ways(*model, mac, {.out = {20, 1514, 61, 100, 200}, .in = {60, 1514, 100, 300, 400}});
}

TEST_F(Epic, BadFramesAreDroppedAndTheRingGoesOn) {
  make();
  attach();
  struct row {
    const char* name;
    uint32_t status, claimed;
    const char* printed;
  };
  // The last two rows carry a good status and lie only about the length: 3 is less than the CRC
  // alone, and 1519 is one more than 1514 plus 4.
  const row rows[] = {
      {"a giant", d_rx_ok | 1u << 13, 0, "epic_poll: Giant packet"},
      {"a CRC error", 1u << 1, 0, "epic_poll: Frame received with errors"},
      {"an alignment error", 1u << 2, 0, "epic_poll: Frame received with errors"},
      {"shorter than the CRC", d_rx_ok, 3, nullptr},
      {"longer than a full-size frame", d_rx_ok, 1519, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Delivery needs a descriptor owned by the controller, so each row after the first also shows
    // that dropped frames gave theirs back.
    ASSERT_TRUE(model->receive(frame_of(100, 1), r.status, r.claimed));
    EXPECT_TRUE(received().empty());
    // Only the bits within 0x7f18 are written back: the giant's 0x2001 gives 0x2000, and a CRC
    // error's 0x2 gives 0.
    EXPECT_EQ(model->regs.writes_to(0x04).back(), r.status & 0x7f18u) << "the status acknowledged";
    std::string text = console_text();
    if (r.printed) EXPECT_NE(text.find(r.printed), std::string::npos) << text;
  }
  expect_ring_goes_on_and_oversized_refused(*model, vesk::epic_transmit);
}

TEST_F(Epic, ABusyDescriptorResetsTheControllerAndDropsTheFrame) {
  make();
  attach();
  expect_stuck_transmit_bounded(*model, 0, 2500, {"Oops, transmitter timeout, status="});
  EXPECT_EQ(vesk::test::error_count(dev()->tx_stats,
                                    vesk::error_positive(vesk::error_code(vesk::errnum::etimedout, vesk::errfile_epic100, 2))),
            1u);
  EXPECT_EQ(send(frame_of(100, 2)), 0);
  // These counts are taken after the second frame, so the checks below measure the third alone.
  size_t sent = model->sent.size();
  int resets = model->resets;
  size_t inits = model->regs.writes_to(r_general).size();
  // Stuck frames keep their descriptors, so this one finds the next still owned by the controller.
  // It is dropped and counted under e_busy.
  EXPECT_EQ(send(frame_of(100, 3)), 0);
  EXPECT_NE(console_text().find("eth_transmit: Unable to transmit. status="), std::string::npos);
  EXPECT_EQ(model->sent.size(), sent);
  EXPECT_EQ(model->resets, resets) << "the rings are rebuilt, not the chip reset";
  EXPECT_EQ(model->regs.writes_to(r_general).size(), inits + 1);
  EXPECT_EQ(vesk::test::error_count(dev()->tx_stats, vesk::error_positive(e_busy)), 1u);
  // Once descriptors complete again, the next frame must go out through the rebuilt rings without
  // another attach.
  model->tx_stuck = false;
  EXPECT_EQ(send(frame_of(100, 4)), 0);
  EXPECT_EQ(model->sent.size(), sent + 1);
}

TEST_F(Epic, ArpAndUdpThroughTheStack) {
  make();
  exchange_with(*model, "epic100_wire");
}

TEST_F(Epic, CyclesAndDetachGiveMemoryBackAndResetTheChip) {
  make();
  cycle_and_detach_resetting(*model);
  // The reset goes through r_general, so the last command written is still the one that started
  // reception.
  EXPECT_EQ(model->regs.writes_to(r_command).back(), cmd_rx);
}

}  // namespace
