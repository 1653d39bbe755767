// The ThunderLAN driver on a model of the controller: host registers with
// the window onto the internal registers, the I2C EEPROM (the I2C model)
// and the MII (the MDIO model) on the serial I/O byte, and the transmit
// and receive lists it walks on its commands.
#include "drivers/net/legacy/tlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>

#include "core/byteorder.h"
#include "mdio_model.h"
#include "old_pci_bench.h"
#include "support/fake_serial.h"

namespace {

using namespace old_pci;

// The controller's host and internal registers and list format, from its
// description.
constexpr uint32_t h_command = 0x00, h_channel = 0x04, h_dio_address = 0x08, h_interrupt = 0x0a, h_data = 0x0c;
// The h_ registers sit directly on the ports. The d_ ones are internal: the driver writes their
// address to h_dio_address and then moves the bytes through h_data.
constexpr uint32_t d_net_command = 0x00, d_serial = 0x01, d_net_mask = 0x03, d_net_config = 0x04,
                   d_revision = 0x0c, d_areg0 = 0x10, d_hash0 = 0x28, d_led = 0x44, d_max_rx = 0x46;
// All six bits belong to the internal register d_serial: the upper three work the EEPROM's lines,
// the lower three those of the MII.
constexpr uint8_t s_eclock = 0x40, s_edrive = 0x20, s_edata = 0x10, s_mclock = 0x04, s_mdrive = 0x02,
                  s_mdata = 0x01;
constexpr uint32_t c_go = 0x80000000, c_rx = 0x00080000, c_reset = 0x8000;
// These bits are in the 16-bit status at offset 4 of a list. The driver sets a list to ready, and
// the model replaces that with complete, adding l_eoc where the channel ends.
constexpr uint16_t l_ready = 0x3000, l_complete = 0x4000, l_eoc = 0x0800;
constexpr uint8_t mac[6] = {0x00, 0x80, 0x5f, 0x01, 0x02, 0x03};

// Everything happens inside the driver's register write: a transmit command sends its lists at
// once, and a receive command only marks the channel as running until a test calls receive(). In a
// list the next address is at 0, the status at 4, the frame size at 6, buffer 0's count at 8 and
// its address at 12. Each list must have 88 bytes inside the driver's DMA area.
class tlan_model {
 public:
  tlan_model(uint16_t base, const void* dma, size_t size)
      : dma_(reinterpret_cast<uintptr_t>(dma)), size_(size), window_(regs, base, 0x10) {
    // The host registers with their widths and bits: the command's go,
    // acknowledge, channel, reset, interrupt and count bits (its second
    // byte also alone), the list address, the internal-register address,
    // the host interrupt, and the data port at every byte lane.
    using rd = vesk::test::reg_device;
    regs.declare(h_command, rd::w16 | rd::w32, 0xa01ce8ff);
    regs.declare(h_command + 1, rd::w8, 0x04);
    regs.declare(h_channel, rd::w32);
    regs.declare(h_dio_address, rd::w16, 0x00ff);
    regs.declare(h_interrupt, rd::w16);
    regs.declare(h_data, rd::w8 | rd::w16 | rd::w32);
    regs.declare(h_data + 1, rd::w8);
    regs.declare(h_data + 2, rd::w8 | rd::w16);
    regs.declare(h_data + 3, rd::w8);
    regs.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t value) { written(reg, bytes, uint32_t(value)); };
    regs.on_read = [this](uint32_t reg, uint32_t bytes) -> std::optional<uint64_t> {
      // The host interrupt register reads as zero, so the driver finds nothing pending there.
      if (reg == h_interrupt) return 0;
      if (reg < h_data) return std::nullopt;
      uint32_t at = internal_address(reg);
      // Each byte of a wide read is checked. An unknown one fails the test, but the read still
      // goes through.
      for (uint32_t i = 0; i < bytes; i++) internal_known(at + i);
      uint64_t v = 0;
      // The lowest address goes into the low byte of the result.
      for (uint32_t i = 0; i < bytes; i++) v |= uint64_t(internal_byte(at + i)) << (8 * i);
      return v;
    };
    // Above 0x2f, which is why the probe is expected to put 5 in internal register 0x48.
    dio[d_revision] = 0x30;
  }

  vesk::test::reg_device regs;
  std::map<uint32_t, uint8_t> dio;
  vesk::test::i2c_eeprom_model eeprom;
  vesk::test::mdio_bus_model mdio;
  std::vector<bytes> sent;
  vesk::test::wire_capture wire;
  bool tx_stuck = false;
  int resets = 0;
  bool rx_running = false;

  void set_eeprom_address(uint32_t offset) {
    for (int i = 0; i < 6; i++) eeprom.bytes[offset + i] = mac[i];
  }
  bytes address_reg(uint32_t index) {
    bytes out;
    for (uint32_t i = 0; i < 6; i++) out.push_back(dio[d_areg0 + 6 * index + i]);
    return out;
  }

  // Puts a frame into the current receive list. It returns false when the channel is stopped, the
  // list is not ready, or the frame doesn't fit buffer 0. A claimed size replaces only the size
  // field, not the bytes copied.
  bool receive(const bytes& frame, uint32_t claimed = 0) {
    // Until the driver gives a receive go the controller takes no frames, however many lists are
    // ready.
    if (!rx_running) return false;
    uint8_t* l = at(rx_, 88);
    if (!l || vesk::load_le16(l + 4) != l_ready) return false;
    vesk::test::reg_device::check_bits("receive list buffer 0 count", rx_ + 8, vesk::load_le32(l + 8), 0x8000ffff);
    if (frame.size() > (vesk::load_le32(l + 8) & 0xffff)) return false;
    uint8_t* buffer = at(vesk::load_le32(l + 12), frame.size());
    if (!buffer) return false;
    std::memcpy(buffer, frame.data(), frame.size());
    vesk::store_le16(l + 6, uint16_t(claimed ? claimed : frame.size()));
    uint32_t next = vesk::load_le32(l);
    // A next address of 0 and one outside the DMA area count alike as no further list.
    uint8_t* n = next ? at(next, 88) : nullptr;
    // With no ready list after this one the channel stops here.
    bool end = !n || vesk::load_le16(n + 4) != l_ready;
    // The last usable list gets 0x4000 | 0x0800 = 0x4800, and one with a ready successor gets
    // 0x4000.
    vesk::store_le16(l + 4, uint16_t(l_complete | (end ? l_eoc : 0)));
    if (end) rx_running = false;
    // After a stop this may be 0 or a list still in use. It isn't followed then, because the next
    // receive go loads rx_ afresh from h_channel.
    rx_ = next;
    return true;
  }

 private:
  uint8_t* at(uint64_t address, size_t length) { return vesk::test::dma_area_at(dma_, size_, address, length); }
  // The low two address bits are dropped and the port's byte lane takes their place. For internal
  // register 0x46 the driver has to use h_data + 2: 0x44 + 2 = 0x46, while h_data itself would
  // reach 0x44.
  uint32_t internal_address(uint32_t reg) { return (uint32_t(regs.regs[h_dio_address]) & ~3u) + (reg - h_data); }
  // The internal registers the controller has (by byte): network command,
  // serial I/O, network mask, network configuration, revision, the four
  // address registers and the two hash words, and 0x43 to 0x48.
  static void internal_known(uint32_t address) {
    // 0x02 and 0x45 are not in the set, so a 32-bit access at 0x00 or 0x44 is reported even though
    // its first byte exists.
    bool known = address <= 0x01 || address == 0x03 || address == 0x04 || address == 0x05 || address == 0x0c ||
                 (address >= 0x10 && address < 0x30) || (address >= 0x43 && address <= 0x48 && address != 0x45);
    if (!known) ADD_FAILURE() << "internal register 0x" << std::hex << address << ": the controller has none there";
  }
  uint8_t internal_byte(uint32_t address) {
    uint8_t v = dio[address];
    if (address != d_serial) return v;
    // The data pins read as the lines are.
    v = uint8_t(v & ~(s_edata | s_mdata));
    if (eeprom.line_level(1)) v |= s_edata;
    // While the driver has s_mdrive set it reads back its own bit; otherwise it sees what the PHY
    // puts on the line.
    bool mii_line = (dio[d_serial] & s_mdrive) ? (dio[d_serial] & s_mdata) : mdio.data();
    if (mii_line) v |= s_mdata;
    return v;
  }
  void written(uint32_t reg, uint32_t bytes, uint32_t value) {
    if (reg >= h_data) {
      uint32_t a = internal_address(reg);
      for (uint32_t i = 0; i < bytes; i++) {
        internal_known(a + i);
        if (a + i == d_revision) ADD_FAILURE() << "the revision is read-only";
        // Bytes are stored one at a time in rising order, so a wide write starting at register 0
        // sets the network command before the serial lines move.
        dio[a + i] = uint8_t(value >> (8 * i));
        if (a + i == d_serial) serial_changed(dio[d_serial]);
      }
      return;
    }
    // Only a full 32-bit write runs a command. Narrower writes, such as the single second byte,
    // are just kept in the register.
    if (reg == h_command && bytes == 4) command(value);
  }
  void serial_changed(uint8_t v) {
    // The data line is low only when driven with a zero: 0x20 pulls it low, while 0x30 and 0x00
    // both leave it high, as on an I2C bus with a pull-up.
    bool sda = !((v & s_edrive) && !(v & s_edata));
    bool scl = v & s_eclock;
    // Data is passed on before the clock, so when one write changes both, the EEPROM sees the data
    // move under the old clock level. That matters because I2C takes a data change with the clock
    // high as a start or stop.
    if (sda != sda_) eeprom.line_changed(1, sda);
    if (scl != scl_) eeprom.line_changed(0, scl);
    sda_ = sda;
    scl_ = scl;
    // Unlike the I2C lines, these are passed on at every write, changed or not.
    mdio.lines(v & s_mclock, v & s_mdrive, v & s_mdata);
  }
  void command(uint32_t value) {
    // A reset stops reception and is counted, and a go bit in the same write is still carried out
    // afterwards.
    if (value & c_reset) {
      resets++;
      rx_running = false;
    }
    if (!(value & c_go)) return;
    // The list address is the one stored before, so the driver has to write h_channel ahead of the
    // command.
    uint32_t channel = uint32_t(regs.regs[h_channel]);
    if (value & c_rx) {
      rx_ = channel;
      rx_running = true;
      return;
    }
    // Four lists at most are sent for one command, which ends the walk on a circular chain. A zero
    // next address or a list that isn't ready ends it sooner.
    for (int guard = 0; channel && guard < 4; guard++) {
      uint8_t* l = at(channel, 88);
      if (!l || vesk::load_le16(l + 4) != l_ready) return;
      uint32_t length = vesk::load_le32(l + 8) & 0xffff;
      vesk::test::reg_device::check_bits("transmit list buffer 0 count", channel + 8, vesk::load_le32(l + 8),
                                         0x8000ffff);
      EXPECT_TRUE(vesk::load_le32(l + 8) & 0x80000000) << "buffer 0 is the last";
      EXPECT_EQ(length, vesk::load_le16(l + 6)) << "the frame size is buffer 0's";
      uint8_t* buffer = at(vesk::load_le32(l + 12), length);
      if (!buffer) return;
      sent.emplace_back(buffer, buffer + length);
      wire.add(buffer, length);
      // The frame counts as sent, but its list stays ready and is never marked complete.
      if (tx_stuck) return;
      uint32_t next = vesk::load_le32(l);
      vesk::store_le16(l + 4, uint16_t(l_complete | (next ? 0 : l_eoc)));
      channel = next;
    }
  }
  uintptr_t dma_;
  size_t size_;
  vesk::test::port_window window_;
  // Both lines start high, which is the idle state of an I2C bus, so the first low level is seen
  // as a change.
  bool sda_ = true, scl_ = true;
  uint32_t rx_ = 0;
};

class Tlan : public OldPci {
 protected:
  Tlan() : OldPci(vesk::tlan_pci_attach, vesk::tlan_pci_detach) {}
  // A Netelligent 10/100 with its address at EEPROM offset 0x83, the
  // internal PHY at 31 and an external one at 1 that negotiates 100 Mb/s
  // full duplex with its partner and has the link.
  void make(uint16_t vendor = 0x0e11, uint16_t device = 0xae32, uint32_t offset = 0x83) {
    model.reset();
    card(vendor, device);
    model = std::make_unique<tlan_model>(io_base, &vesk::tlan_dma, sizeof(vesk::tlan_dma));
    model->set_eeprom_address(offset);
    // Status 0x7809 can negotiate (bit 3) but has neither finished (bit 5) nor a link (bit 2).
    // 0x782d has all three, so only the external PHY gives a link.
    internal = &phy(31, 0x7809, 0x0021);
    external = &phy(1, 0x782d, 0x41e1);
  }
  vesk::test::mii_phy& phy(uint32_t address, uint16_t status, uint16_t partner) {
    auto& p = model->mdio.add_phy(address);
    p.regs[0] = 0x3000;
    p.regs[1] = status;
    p.regs[2] = 0x0015;
    p.regs[3] = 0xf440;
    p.regs[4] = 0x01e1;
    p.regs[5] = partner;
    return p;
  }
  // Looks for this exact write anywhere in the PHY's log; it says nothing about order or how often
  // it came.
  bool wrote(vesk::test::mii_phy* p, uint32_t reg, uint32_t value) {
    return std::find(p->log.begin(), p->log.end(), vesk::test::mii_phy::access{true, reg, value}) != p->log.end();
  }
  std::unique_ptr<tlan_model> model;
  vesk::test::mii_phy* internal = nullptr;
  vesk::test::mii_phy* external = nullptr;
};

TEST_F(Tlan, ProbeReadsTheEepromRunsThePhyAndStartsReceiving) {
  make();
  attach();
  EXPECT_EQ(address(), bytes(mac, mac + 6));
  EXPECT_EQ(model->address_reg(0), bytes(mac, mac + 6));
  std::string text = console_text();
  EXPECT_NE(text.find("revision: 0x30"), std::string::npos) << text;
  // After the address come registers 0, 2 and 3 in hexadecimal, as phy() sets them.
  EXPECT_NE(text.find("PHY found at 1 3000 15 F440"), std::string::npos) << text;
  EXPECT_NE(text.find("Full Duplex"), std::string::npos) << text;
  EXPECT_EQ(vesk::tlan_nic.phy_index, 1u) << "the external PHY";
  // The PHY went through power-down, reset and auto-negotiation.
  EXPECT_TRUE(wrote(external, 0, 0x4c00));
  EXPECT_TRUE(wrote(external, 0, 0x4000));
  EXPECT_TRUE(wrote(external, 0, 0xc000));
  // The abilities in status bits 11 to 14 move down to advertisement bits 5 to 8: 0x782d >> 11 is
  // 15, 15 << 5 is 0x1e0, and the selector makes it 0x1e1.
  EXPECT_TRUE(wrote(external, 4, (0x782du >> 11) << 5 | 1));
  EXPECT_TRUE(wrote(external, 0, 0x1200));
  // Bit 0x10 is masked out, so it may have either value. Bit 0x04 is the difference between full
  // duplex here and the 0xc0 of half duplex.
  EXPECT_EQ(model->dio[d_net_command] & ~0x10u, 0xc4u & ~0x10u) << "full duplex";
  EXPECT_EQ(model->dio[d_net_mask], 0x30u);
  EXPECT_EQ(model->dio[d_led], 1u);
  EXPECT_EQ(model->dio[0x48], 5u) << "a revision above 0x2f";
  EXPECT_EQ(model->dio[d_max_rx] | model->dio[d_max_rx + 1] << 8, 0x600);
  EXPECT_EQ(model->dio[d_net_config] | model->dio[d_net_config + 1] << 8, 0x600) << "not a bit-rate PHY";
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(model->dio[d_hash0 + i], 0xffu);
  EXPECT_TRUE(model->rx_running);
  // The register keeps the last address written, so it is the start of reception that set it.
  EXPECT_EQ(model->regs.regs[h_channel], reinterpret_cast<uintptr_t>(vesk::tlan_dma.rx_lists[0]));
}

TEST_F(Tlan, AnUnmanagedPhyIsLeftAloneAndTheAddressComesFromItsOffset) {
  // This adapter's row in the driver's table has flag 0x1 and address offset 0xf8, so the EEPROM
  // must be filled at that offset.
  make(0x108d, 0x0012, 0xf8);  // Olicom OC-2325
  uint64_t before = vesk::test::now_ms();
  attach();
  EXPECT_LE(vesk::test::now_ms() - before, 100u) << "no PHY sequence";
  EXPECT_EQ(address(), bytes(mac, mac + 6));
  // The logs hold reads as well as writes, so the driver may not even look at the PHYs.
  EXPECT_TRUE(internal->log.empty());
  EXPECT_TRUE(external->log.empty());
  EXPECT_TRUE(model->rx_running);
  EXPECT_EQ(model->dio[d_net_mask], 0x30u);
  EXPECT_EQ(model->dio[d_net_command] & ~0x10u, 0xc0u) << "half duplex";
}

TEST_F(Tlan, WithoutALinkTheProbeEndsInBoundedTime) {
  struct row {
    const char* name;
    uint16_t status;  // the external PHY's register 1
    bool phys;        // 0: no PHY answers at all
    bool internal_only;
    uint64_t bound_ms;
  };
  // Bit 3 of the status decides the path: 0x7809 can negotiate but never finishes, while 0x7800
  // can't negotiate and has no link. The first is allowed more time because the driver waits
  // longer for it.
  const row rows[] = {
      {"auto-negotiation never completes", 0x7809, true, false, 25000},
      {"no auto-negotiation and no link", 0x7800, true, false, 15000},
      {"the internal PHY alone, without auto-negotiation", 0x7800, true, true, 15000},
      {"no PHY at all", 0x7800, false, false, 15000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make();
    external->regs[1] = r.status;
    if (r.internal_only) {
      // The external PHY's status is set above, while that PHY is still on the bus.
      model->mdio.phys.erase(1);
      internal->regs[1] = r.status;
      internal->regs[17] = 0x2010;
    }
    if (!r.phys) model->mdio.phys.clear();
    uint64_t before = vesk::test::now_ms();
    attach();
    uint64_t took = vesk::test::now_ms() - before;
    EXPECT_LE(took, r.bound_ms);
    std::string text = console_text();
    // The two sides are compared as truth values, so the message must appear without PHYs and must
    // be missing in the other rows.
    EXPECT_EQ(text.find("TLAN:  Cannot initialize device, no PHY was found!") != std::string::npos, !r.phys)
        << text;
    size_t first = text.find("TLAN:  Giving autonegotiation more time.");
    EXPECT_EQ(first != std::string::npos, (r.status & 0x8) != 0) << text;
    if (first != std::string::npos) {
      EXPECT_EQ(text.find("TLAN:  Giving autonegotiation more time.", first + 1), std::string::npos) << "once";
      EXPECT_NE(text.find("TLAN:  Trying to establish link in the background..."), std::string::npos);
    }
    EXPECT_FALSE(model->rx_running);
    if (r.internal_only) {
      EXPECT_TRUE(wrote(internal, 0, 0)) << "forced 10 Mb/s half duplex";
      EXPECT_EQ(internal->regs[17], 0x0012u) << "bit 13 cleared, bit 1 set";
    }
    // The send returns 0 although nothing leaves the card; only the console tells that the frame
    // was dropped.
    EXPECT_EQ(send(frame_of(100, 1)), 0);
    EXPECT_NE(console_text().find("TRANSMIT:  Compaq Netelligent 10/100 TX PCI UTP PHY is not ready"),
              std::string::npos);
    EXPECT_TRUE(model->sent.empty());
    detach();
  }
}

TEST_F(Tlan, OnATenMegabitPartnerAFallBackAdapterSwitchesToTheInternalPhy) {
  struct row {
    const char* name;
    uint16_t partner;  // of the internal PHY
    uint16_t control;  // what its control register is given
  };
  const row rows[] = {{"10 Mb/s full duplex", 0x0041, 0x1100}, {"10 Mb/s half duplex", 0x0021, 0x1000}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(0x108d, 0x0014, 0xf8);  // Olicom OC-2326, flag 0x4
    // Shared with the advertisement 0x01e1 this leaves 0x0060, with neither 100 Mb/s bit (0x0180),
    // and so the driver turns to the internal PHY.
    external->regs[5] = 0x0061;  // 10 Mb/s only
    internal->regs[1] = 0x782d;
    internal->regs[5] = r.partner;
    internal->regs[17] = 0x0010;
    attach();
    // Index 0 is the internal PHY and 1 the external one.
    EXPECT_EQ(vesk::tlan_nic.phy_index, 0u);
    EXPECT_TRUE(wrote(internal, 0, 0xc000)) << "the PHY sequence ran again on the internal PHY";
    // 0x1000 enables the negotiation, and 0x0100 is added for full duplex: 0x1100 for partner
    // 0x0041 and 0x1000 for 0x0021.
    EXPECT_TRUE(wrote(internal, 0, r.control));
    EXPECT_EQ(internal->regs[17], 0x0012u);
    // 0x80 is added to the 0x30 seen on adapters that stay with the external PHY.
    EXPECT_EQ(model->dio[d_net_mask], 0xb0u);
    EXPECT_NE(model->dio[d_serial] & 0x80, 0) << "the MII interrupt enabled";
    EXPECT_TRUE(model->rx_running);
    detach();
  }
}

// The adapter table, row by row as the adapters are described: which
// flags each has and where its EEPROM keeps the station address.
TEST_F(Tlan, EveryAdapterRowAsDescribed) {
  struct row {
    uint32_t ids;
    uint32_t flags;
    uint8_t offset;
  };
  // The device is in the upper half of ids and the vendor in the lower: 0xae320e11 is device
  // 0xae32 of vendor 0x0e11, the card make() builds by default. The last two rows have no ids.
  const row rows[] = {
      {0xae340e11, 0x8, 0x83}, {0xae320e11, 0x8, 0x83}, {0xae350e11, 0x0, 0x83}, {0xf1300e11, 0x3, 0x83},
      {0xf1500e11, 0x0, 0x83}, {0xae430e11, 0x8, 0x83}, {0xae400e11, 0x0, 0x83}, {0xb0110e11, 0x0, 0x83},
      {0x0013108d, 0x4, 0x83}, {0x0012108d, 0x1, 0xf8}, {0x0014108d, 0x4, 0xf8}, {0xb0300e11, 0x8, 0x83},
      {0xb0120e11, 0x0, 0x83}, {0, 0xb, 0x83},           {0, 0x8, 0x83},
  };
  // Checked first and fatally, since the loop indexes both tables by one counter. A row added to
  // the driver needs one here, at the same position.
  ASSERT_EQ(std::size(rows), std::size(vesk::tlan_adapters));
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(vesk::tlan_adapters[i].name);
    EXPECT_EQ(vesk::tlan_adapters[i].ids, rows[i].ids);
    EXPECT_EQ(vesk::tlan_adapters[i].flags, rows[i].flags);
    EXPECT_EQ(vesk::tlan_adapters[i].address_offset, rows[i].offset);
  }
}

TEST_F(Tlan, AnEepromThatDoesNotAnswerIsReportedAndTheProbeGoesOn) {
  make();
  // The EEPROM now listens at another I2C address, so the driver's requests get no
  // acknowledgement.
  model->eeprom.base_address = 0x54;
  attach();
  EXPECT_NE(console_text().find("TLAN: Compaq Netelligent 10/100 TX PCI UTP: Error reading MAC from eeprom: 3"),
            std::string::npos);
}

TEST_F(Tlan, FramesBothWaysRoundBothLists) {
  make();
  attach();
  expect_frames_both_ways(*model, mac, {.out = {20, 1514, 61, 100, 200}, .in = {60, 1514, 100, 300, 400, 500}});
  EXPECT_EQ(dev()->tx_stats.good, 5u);
  // Four frames fill the ring: the channel stops at the last and goes on
  // once the driver has taken them.
  for (int i = 0; i < 4; i++) EXPECT_TRUE(model->receive(frame_of(100, uint8_t(i)))) << i;
  EXPECT_FALSE(model->rx_running);
  // Taking the frames also makes the driver give the channel a new receive go, without which
  // rx_running would stay false.
  EXPECT_EQ(received().size(), 4u);
  EXPECT_TRUE(model->rx_running);
  bytes frame = frame_of(80, 7);
  // This frame shows that the restarted channel points at a list the driver will look at next.
  ASSERT_TRUE(model->receive(frame));
  EXPECT_EQ(received(), std::vector<bytes>{frame});
}

TEST_F(Tlan, BadLengthsAreRefusedAndTheListsGoOn) {
  make();
  attach();
  // 3 is less than an Ethernet header, 1515 is one over the longest frame, and 0xffff is the most
  // the 16-bit size field holds. The frame itself has 100 bytes each time, so only the size can be
  // the reason for dropping it.
  for (uint32_t claimed : {3u, 1515u, 0xffffu}) {
    SCOPED_TRACE(claimed);
    ASSERT_TRUE(model->receive(frame_of(100, 1), claimed));
    EXPECT_TRUE(received().empty());
  }
  expect_ring_goes_on_and_oversized_refused(*model, vesk::tlan_tx_frame);
}

TEST_F(Tlan, ATransmitThatNeverCompletesIsBoundedAndTheListStaysBusy) {
  make();
  attach();
  expect_stuck_transmit_bounded(*model, 2000, 2500, {"Incomplete TX Frame", "TX Time Out"});
  // The list of the stuck frame was never completed, so a later send comes round to one still in
  // use. It is refused with the busy message, while send() goes on returning 0.
  EXPECT_EQ(send(frame_of(100, 2)), 0);
  EXPECT_EQ(send(frame_of(100, 3)), 0);
  EXPECT_NE(console_text().find("TRANSMIT: Compaq Netelligent 10/100 TX PCI UTP is busy"), std::string::npos);
}

TEST_F(Tlan, ArpAndUdpThroughTheStack) {
  make();
  exchange_with(*model, "tlan_wire");
}

TEST_F(Tlan, CyclesAndDetachGiveMemoryBackAndResetTheAdapter) {
  make();
  cycle_and_detach_resetting(*model);
  // The model clears this on the reset bit, so frames can no longer be written into the driver's
  // lists once it has gone.
  EXPECT_FALSE(model->rx_running);
}

}  // namespace
