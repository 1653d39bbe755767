// The SiS900 driver on a model of the controller: the three-wire EEPROM
// and the MII bus (the MDIO model) bit-banged on one register, the
// receive filter behind its control and data registers, one transmit
// descriptor and a linked receive ring.
#include "drivers/net/legacy/sis900.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "core/byteorder.h"
#include "mdio_model.h"
#include "old_pci_bench.h"
#include "support/fake_serial.h"

namespace {

using namespace old_pci;

// The controller's registers and bits, from its description.
constexpr uint32_t r_cr = 0x00, r_cfg = 0x04, r_mear = 0x08, r_isr = 0x10, r_imr = 0x14, r_ier = 0x18,
                   r_txdp = 0x20, r_txcfg = 0x24, r_rxdp = 0x30, r_rxcfg = 0x34, r_rfcr = 0x48, r_rfdr = 0x4c;
// Enable and disable are separate bits for each channel, so a write that carries neither leaves
// that channel as it was.
constexpr uint32_t cr_txe = 1, cr_txd = 2, cr_rxe = 4, cr_rxd = 8, cr_reload = 0x400;
// The bit means opposite things on the two sides. The driver sets it on a transmit descriptor to
// hand over a frame and the controller clears it when done; on a receive descriptor the controller
// sets it once a frame is stored, and the driver clears it to offer the buffer again.
constexpr uint32_t own = 1u << 31;
// The EEPROM holds this low byte first, as the words 0x0700, 0x0a95 and 0x0c0b.
constexpr uint8_t mac[6] = {0x00, 0x07, 0x95, 0x0a, 0x0b, 0x0c};

// Register writes reach written() through a hook and take effect at once, so a transmission is
// finished before the driver's port write returns. Reads of lines and status are computed when
// asked for. Tests play the wire through receive() and sent, and set the public flags to cause
// faults. The hooks capture this, so a model has to stay at the address where it was built.
class sis900_model {
 public:
  // The DMA area's address and size are kept as the bounds that at() applies to descriptor and
  // buffer addresses.
  sis900_model(uint16_t base, const void* dma, size_t size)
      : dma_(reinterpret_cast<uintptr_t>(dma)), size_(size), window_(regs, base, 0x100) {
    eeprom.words[0] = 0x0900;
    for (int i = 0; i < 3; i++) eeprom.words[8 + i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
    // The registers and the bits they act on: the command strobes, the
    // configuration's bus-master bits, the EEPROM, MII and grant lines,
    // the interrupt bits, and the configurations' fields.
    using rd = vesk::test::reg_device;
    regs.declare(r_cr, rd::w32, 0x73f);
    regs.declare(r_cfg, rd::w32, 0x408);
    regs.declare(r_mear, rd::w32, 0x67d);
    regs.declare(r_isr, rd::w32, 0);
    regs.declare(r_imr, rd::w32, 0x10725);
    regs.declare(r_ier, rd::w32, 0x1);
    regs.declare(r_txdp, rd::w32);
    regs.declare(r_txcfg, rd::w32, 0xd0501030);
    regs.declare(r_rxdp, rd::w32);
    regs.declare(r_rxcfg, rd::w32, 0x10500030);
    regs.declare(r_rfcr, rd::w32, 0xe01f0000);
    regs.declare(r_rfdr, rd::w16);
    regs.on_write = [this](uint32_t reg, uint32_t, uint64_t value) { written(reg, uint32_t(value)); };
    regs.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
      // The value is built from the present line levels and the grant, not from the last write:
      // bit 1 is EEPROM output, bit 4 is MII data and bit 8 is the grant.
      if (reg == r_mear) {
        uint64_t v = 0;
        if (eeprom.line_level(2)) v |= 0x2;
        if (mdio.data()) v |= 0x10;
        if (granted_) v |= 0x100;
        return v;
      }
      // Reading clears the status, so a driver that waits for two completion bits has to gather
      // them across its reads. The counter shows that a reset's completion was in fact read.
      if (reg == r_isr) {
        if (isr_ & 0x03000000) resets_seen++;
        uint64_t v = isr_;
        isr_ = 0;
        return v;
      }
      // Bit 13 comes from the test's flag whatever the driver wrote: a stored 0x408 reads as
      // 0x2408 with bus_master set.
      if (reg == r_cfg) return (regs.regs[r_cfg] & ~uint64_t{1u << 13}) | (bus_master ? 1u << 13 : 0);
      // Bits 16 to 20 of the control register choose the filter word, so 0x00040000 selects word
      // 4.
      if (reg == r_rfdr) return filter[(regs.regs[r_rfcr] >> 16) & 0x1f];
      return std::nullopt;
    };
  }

  vesk::test::reg_device regs;
  vesk::test::mwire_eeprom_model eeprom{6};
  vesk::test::mdio_bus_model mdio;
  uint16_t filter[32] = {};
  // The perfect-filter words the chip loads from EEPROM words 8 to 10 on
  // a reload.
  bool bus_master = false;
  bool grant_never = false;
  std::vector<bytes> sent;
  vesk::test::wire_capture wire;
  bool tx_stuck = false;
  uint32_t tx_status = 0;  // status bits the controller reports with a frame
  // Reads of the interrupt status that found a reset's completion bits.
  uint32_t resets_seen = 0;
  bool eeprom_granted() const { return granted_; }

  // Plays a frame arriving from the wire. It returns false, leaving the descriptor as it was, when
  // the receiver is off, the descriptor is unreachable or still full, or the frame does not fit. A
  // nonzero claimed replaces the reported length without changing the bytes copied.
  bool receive(const bytes& frame, uint32_t status = 0, uint32_t claimed = 0) {
    if (!rx_on_) return false;
    // Zero means that no position is held yet, so reception starts at the descriptor the driver
    // last programmed.
    if (!rx_) rx_ = uint32_t(regs.regs[r_rxdp]);
    // A descriptor is three little-endian words: the link to the next one, the command and status,
    // and the buffer address.
    uint8_t* d = at(rx_, 12);
    if (!d || (vesk::load_le32(d + 4) & own)) return false;
    vesk::test::reg_device::check_bits("receive descriptor command/status", rx_, vesk::load_le32(d + 4), 0xfff);
    EXPECT_EQ(vesk::load_le32(d + 4) & 0xfff, 0x600u) << "the buffer size a receive descriptor gives";
    if (frame.size() > (vesk::load_le32(d + 4) & 0xfff)) return false;
    uint8_t* buffer = at(vesk::load_le32(d + 8), frame.size());
    if (!buffer) return false;
    std::memcpy(buffer, frame.data(), frame.size());
    // The reported length includes the four CRC bytes, which are not copied into the buffer: a
    // 100-byte frame is reported as 104.
    uint32_t length = claimed ? claimed : uint32_t(frame.size() + 4);
    vesk::store_le32(d + 4, own | status | (length & 0xfff));
    // Following the link the driver wrote makes the ring's shape the driver's responsibility; the
    // model does not know how many descriptors there are.
    rx_ = vesk::load_le32(d);
    return true;
  }

 private:
  uint8_t* at(uint64_t address, size_t length) { return vesk::test::dma_area_at(dma_, size_, address, length); }
  void written(uint32_t reg, uint32_t value) {
    if (reg == r_mear) {
      // One write may change several lines. The select and data levels are passed on before the
      // clock, so a clock edge sees the data bit written along with it.
      bool select = value & 0x8, clock = value & 0x4;
      if (select != select_) eeprom.line_changed(3, select);
      eeprom.line_changed(1, value & 0x1);
      if (clock != clock_) eeprom.line_changed(0, clock);
      select_ = select;
      clock_ = clock;
      mdio.lines(value & 0x40, value & 0x20, value & 0x10);
      // The release is tested after the request, so a write with both bits ends without the grant.
      if (value & 0x400) granted_ = !grant_never;
      if (value & 0x200) granted_ = false;
    }
    if (reg == r_rfdr) filter[(regs.regs[r_rfcr] >> 16) & 0x1f] = uint16_t(value);
    // A new ring address drops the held position, so the next frame starts at the new ring's head.
    if (reg == r_rxdp) rx_ = 0;
    if (reg == r_cr) command(value);
  }
  // The steps run in a fixed order: reset, reload, enables, disables, then the transmission. A
  // reset written together with an enable therefore ends with that channel on.
  void command(uint32_t value) {
    // The enable bits read back as the channel's state; the others are
    // strobes.
    if (value & 0x130) {
      // Both completion bits are raised at once and wait for the next status read. The reset turns
      // the channels off and forgets the ring position but leaves the filter words alone.
      isr_ |= 0x03000000;
      rx_on_ = tx_on_ = false;
      rx_ = 0;
    }
    // Copies the station address into filter words 0 to 2, where a driver can read it back through
    // the filter data register.
    if (value & cr_reload)
      for (int i = 0; i < 3; i++) filter[i] = eeprom.words[8 + i];
    // A disable written with an enable wins.
    if (value & cr_rxe) rx_on_ = true;
    if (value & cr_txe) tx_on_ = true;
    if (value & cr_txd) tx_on_ = false;
    if (value & cr_rxd) rx_on_ = false;
    // Only bit 9 is kept as written. Writing cr_txe while the receiver is on, for example, leaves
    // 5 in the register: both enables and no strobe.
    regs.regs[r_cr] = (value & 0x200) | (tx_on_ ? cr_txe : 0) | (rx_on_ ? cr_rxe : 0);
    // The write itself must carry the enable, so each new frame needs another cr_txe even when the
    // channel is already on.
    if (tx_on_ && (value & cr_txe)) transmit();
  }
  void transmit() {
    uint8_t* d = at(regs.regs[r_txdp], 12);
    if (!d) return;
    uint32_t status = vesk::load_le32(d + 4);
    if (!(status & own)) return;
    vesk::test::reg_device::check_bits("transmit descriptor command/status", regs.regs[r_txdp], status, own | 0xfff);
    uint32_t length = status & 0xfff;
    uint8_t* buffer = at(vesk::load_le32(d + 8), length);
    if (!buffer) return;
    sent.emplace_back(buffer, buffer + length);
    wire.add(buffer, length);
    // The frame has already been recorded as sent, but the descriptor keeps its own bit, so a
    // driver polling it sees no completion.
    if (tx_stuck) return;
    vesk::store_le32(d + 4, (status & ~own) | tx_status);
  }
  uintptr_t dma_;
  size_t size_;
  vesk::test::port_window window_;
  // The select and clock levels are remembered so that the EEPROM model is told of changes only.
  bool select_ = false, clock_ = false, granted_ = false, rx_on_ = false, tx_on_ = false;
  uint32_t isr_ = 0, rx_ = 0;
};

// A known PHY of the table: identifiers 2 and 3.
struct phy_ids {
  uint16_t id1, id2;
};
// The low four bits of each second identifier are zero here; add() fills them in.
constexpr phy_ids sis_internal = {0x001d, 0x8000}, sis7014 = {0x0016, 0xf830}, foxconn = {0x0143, 0xbc70},
                  ics1893 = {0x0015, 0xf440}, rtl8201 = {0x0000, 0x8200}, amd_10bt = {0x0000, 0x6b70},
                  amd_hpna = {0x0000, 0x6b90}, vt6103 = {0x0101, 0x8f20};

class Sis900 : public OldPci {
 protected:
  Sis900() : OldPci(vesk::sis900_pci_attach, vesk::sis900_pci_detach) {}
  // The old model is destroyed first because assigning the new one directly would build it while
  // the old one still existed at the same ports.
  void make(uint8_t revision = 0x02) {
    model.reset();
    auto& f = card(0x1039, 0x0900, revision);
    f.set32(0x40, 0x80000000);  // asleep, as a power-managed function comes up
    config = &f;
    model = std::make_unique<sis900_model>(io_base, &vesk::sis900_dma, sizeof(vesk::sis900_dma));
    phy = &add(1, sis_internal);
    phy->regs[0x12] = 0x0180 | 0x0040;  // 100 Mb/s full duplex, link on
  }
  vesk::test::mii_phy& add(uint32_t address, phy_ids ids) {
    auto& p = model->mdio.add_phy(address);
    p.regs[1] = 0x782d;
    p.regs[2] = ids.id1;
    // Puts 5 in the low four bits, so 0x8000 is read as 0x8005 and a PHY is recognised only if the
    // driver ignores those bits.
    p.regs[3] = uint16_t(ids.id2 | 0x5);
    return p;
  }
  // Looks at the stored value directly, without the read hook, so checking a register does not
  // clear status or add computed bits.
  uint64_t reg(uint32_t r) { return model->regs.regs[r]; }
  std::unique_ptr<sis900_model> model;
  // This points into the model's MII bus, so it is stale once the bus is cleared or the model
  // replaced.
  vesk::test::mii_phy* phy = nullptr;
  vesk::test::pci_function_model* config = nullptr;
};

TEST_F(Sis900, TheAddressByRevision) {
  struct row {
    const char* name;
    uint8_t revision;
    uint16_t signature;
    bool grant_never;
    bool found;
    const char* printed;
  };
  const row rows[] = {
      {"from EEPROM words 8 to 10", 0x02, 0x0900, false, true, nullptr},
      {"a reload into the receive filter", 0x82, 0x0000, false, true, nullptr},
      {"the EEPROM once it is granted", 0x91, 0x0000, false, true, "Alternate function"},
      {"a grant that never comes", 0x91, 0x0900, true, false, "Alternate function"},
      {"revision 0x81", 0x81, 0x0900, false, false, nullptr},
      {"revision 3", 0x03, 0x0900, false, true, nullptr},
      {"an EEPROM without its signature", 0x02, 0xffff, false, false, "sis900_probe: Error EERPOM read FFFF"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(r.revision);
    // Set after make(), since building a model puts the valid signature 0x0900 in this word.
    model->eeprom.words[0] = r.signature;
    model->grant_never = r.grant_never;
    if (r.found) {
      attach();
      EXPECT_EQ(address(), bytes(mac, mac + 6));
      EXPECT_EQ(config->get32(0x40), 0u) << "woken";
      // The filter's perfect words hold the address, the hash all ones.
      for (int i = 0; i < 3; i++) EXPECT_EQ(model->filter[i], uint16_t(mac[2 * i] | mac[2 * i + 1] << 8));
      // The hash starts at filter word 4. This condition is not the one used for the configuration
      // below: revision 0x91 gets 0x408 there but only eight hash words, while revision 3 gets
      // 0x408 and sixteen.
      uint32_t words = r.revision == 0x90 || r.revision == 3 ? 16 : 8;
      for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(model->filter[4 + i], i < words ? 0xffff : 0) << i;
      EXPECT_EQ(reg(r_rfcr), 0xe0000000u);
      EXPECT_EQ(reg(r_cfg), r.revision == 3 || r.revision > 0x8f ? 0x408u : 8u);
      EXPECT_FALSE(model->eeprom_granted()) << "the EEPROM given back";
      EXPECT_GE(model->resets_seen, 1u) << "the reset's completion waited for";
      detach();
    } else {
      EXPECT_TRUE(vesk::error_is(try_attach(), vesk::errnum::enodev));
      EXPECT_EQ(func.priv, nullptr);
    }
    std::string text = console_text();
    if (r.printed) EXPECT_NE(text.find(r.printed), std::string::npos) << text;
    // Compares two truth values, so the message must appear on each failed row and be absent on
    // each successful one.
    EXPECT_EQ(text.find("sis900_probe: Error MAC address not found") != std::string::npos, !r.found) << text;
  }
}

TEST_F(Sis900, ThePhyTableSetsTheTransmitAndReceiveConfiguration) {
  struct row {
    const char* name;
    phy_ids ids;
    uint16_t reg, value;  // the register the routine reads, and its value
    bool bus_master;
    uint32_t txcfg, rxcfg;
    const char* printed;
  };
  // The sums show each part's share. 100 Mb/s gives 0x30 for transmit and 0x20 for receive, slower
  // links 0x10 and 0x30; full duplex adds 0xc0000000 and 0x10000000; bus mastering adds 0x500000
  // to both. The first row's transmit value is thus 0xd0001030.
  const row rows[] = {
      {"SiS internal, 100 full", sis_internal, 0x12, 0x01c0, false, 0x10001000u + 0x30 + 0xc0000000u,
       0x20 + 0x10000000u, "sis900_read_mode: Media Link On 100mbps full-duplex"},
      {"SiS internal, link off", sis_internal, 0x12, 0x4000, false, 0x10001000u + 0x10, 0x30,
       "sis900_read_mode: Media Link Off"},
      {"ICS 1893, 100 half, bus master", ics1893, 0x11, 0x8001, true, 0x10501000u + 0x30, 0x500000u + 0x20,
       "ics1893_read_mode: Media Link On 100mbps half-duplex"},
      {"RTL8201, 10 full", rtl8201, 1, 0x1004, false, 0x10001000u + 0x10 + 0xc0000000u, 0x30 + 0x10000000u,
       "rtl8201_read_mode: Media Link On 10mbps full-duplex"},
      {"VIA 6103 reporting no mode", vt6103, 1, 0x0004, false, 0x10001000u + 0x10, 0x30,
       "vt6103_read_mode: Media Link On 10mbps half-duplex"},
      {"VIA 6103, 100 full", vt6103, 1, 0x4004, false, 0x10001000u + 0x30 + 0xc0000000u, 0x20 + 0x10000000u,
       "vt6103_read_mode: Media Link On 100mbps full-duplex"},
      {"RTL8201, 100 half, link off", rtl8201, 1, 0x2000, false, 0x10001000u + 0x30, 0x20,
       "rtl8201_read_config_mode: Media Link Off"},
      {"SiS 7014, 10 full", sis7014, 0x12, 0x0044, false, 0x10001000u + 0x10 + 0xc0000000u, 0x30 + 0x10000000u,
       "sis900_read_mode: Media Link On 10mbps full-duplex"},
      {"SiS on Foxconn, 100 half", foxconn, 0x12, 0x0080, false, 0x10001000u + 0x30, 0x20,
       "sis900_read_mode: Media Link On 100mbps half-duplex"},
      {"AMD 10BASE-T, 100 full from register 0x18", amd_10bt, 0x18, 0x000d, false,
       0x10001000u + 0x30 + 0xc0000000u, 0x20 + 0x10000000u, "amd79c901_read_mode: Media Link On 100mbps full-duplex"},
      {"AMD HomePNA: 1 Mb/s", amd_hpna, 1, 0x0004, false, 0x10001000u + 0x10, 0x30,
       "amd79c901_read_mode:Media Link On 1mbps half-duplex"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make();
    // Removes the internal PHY that make() placed at address 1, so the row's PHY at address 3 is
    // the only one to be found.
    model->mdio.phys.clear();
    auto& p = add(3, r.ids);
    p.regs[r.reg] = r.value;
    model->bus_master = r.bus_master;
    attach();
    EXPECT_EQ(reg(r_txcfg), r.txcfg);
    EXPECT_EQ(reg(r_rxcfg), r.rxcfg);
    std::string text = console_text();
    EXPECT_NE(text.find(r.printed), std::string::npos) << text;
    EXPECT_NE(text.find("transceiver found at address 3."), std::string::npos) << text;
    detach();
  }
}

TEST_F(Sis900, OfTwoKnownPhysTheHigherIsUsedAndNoneFailsTheProbe) {
  make(0x84);
  auto& second = add(9, ics1893);
  second.regs[0x11] = 0x0001;  // 10 Mb/s half duplex, link on
  attach();
  EXPECT_NE(console_text().find("sis900_probe: Using ICS 1893 Integrated PHYceiver as default"), std::string::npos);
  // This is the 10 Mb/s half-duplex value. The internal PHY at address 1 reports 100 Mb/s full
  // duplex, so the configuration must have come from the one at address 9.
  EXPECT_EQ(reg(r_txcfg), 0x10001000u + 0x10);
  std::vector<uint64_t> cr = model->regs.writes_to(r_cr);
  auto bit9 = std::find_if(cr.begin(), cr.end(), [](uint64_t v) { return v & 0x200; });
  auto reset = std::find_if(cr.begin(), cr.end(), [](uint64_t v) { return v & 0x130; });
  // The iterators point into the log of command writes, so the comparison is one of time. If bit 9
  // were never written, the first would be the log's end and the check would fail.
  EXPECT_LT(bit9, reset) << "revision 0x84 sets bit 9 before the reset";
  detach();

  make();
  model->mdio.phys.clear();
  add(2, {0x1234, 0x5670});
  EXPECT_TRUE(vesk::error_is(try_attach(), vesk::errnum::enodev));
  EXPECT_NE(console_text().find("sis900_probe: No MII transceivers found!"), std::string::npos);
}

TEST_F(Sis900, FramesBothWaysAndRoundTheReceiveRing) {
  make();
  attach();
  expect_frames_both_ways(*model, mac, {.out = {20, 1514, 61}, .in = {60, 1514, 100, 300, 400, 500}});
}

TEST_F(Sis900, BadFramesAreDroppedAndTheirDescriptorsRecycled) {
  make();
  attach();
  struct row {
    const char* name;
    uint32_t status, claimed;
    bool printed;
  };
  // A claimed length includes the CRC: 3 is shorter than the CRC alone, and 1519 is one more than
  // a full 1514-byte frame with its four bytes. These two carry no error bits and are dropped
  // without a message.
  const row rows[] = {
      {"a CRC error", 1u << 19, 0, true}, {"a runt", 1u << 21, 0, true}, {"too short", 0, 3, false},
      {"too long", 0, 1519, false},       {"and once more round", 1u << 25, 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Must be true for each row: it fails if the driver has not given the next descriptor back.
    ASSERT_TRUE(model->receive(frame_of(100, 1), r.status, r.claimed));
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(console_text().find("sis900_poll: Corrupted packet received, buffer status =") != std::string::npos,
              r.printed);
  }
  expect_ring_goes_on_and_oversized_refused(*model, vesk::sis900_transmit);
}

TEST_F(Sis900, TransmitErrorsAndTimeOutsArePrinted) {
  make();
  attach();
  model->tx_status = 0x02000000;
  // The send still returns 0: the error shows in the message, not in the result.
  EXPECT_EQ(send(frame_of(100, 1)), 0);
  EXPECT_NE(console_text().find("sis900_transmit: Transmit error, Tx status 2"), std::string::npos);
  // The printed status starts with 8000 because the own bit, bit 31, is still set when the driver
  // gives up.
  expect_stuck_transmit_bounded(*model, 4000, 4500, {"sis900_transmit: TX Timeout! Tx status 8000"});
  EXPECT_EQ(dev()->tx_stats.bad, 1u);
}

TEST_F(Sis900, ArpAndUdpThroughTheStack) {
  make();
  exchange_with(*model, "sis900_wire");
}

TEST_F(Sis900, CyclesAndDetachGiveMemoryBackAndStopBothChannels) {
  make();
  attach();
  // Turns the interrupt mask on first, so that the zeros expected after the detach show it being
  // cleared.
  vesk::sis900_irq_mask(&vesk::legacy_wrapped_nic, 1);
  EXPECT_EQ(reg(r_imr), 0x10725u);
  expect_cycles_give_memory_back();
  detach();
  EXPECT_EQ(reg(r_cr) & (cr_txe | cr_rxe), 0u);
  // A reset would clear the enable bits too, so the last command written is checked for both
  // disable bits.
  EXPECT_EQ(model->regs.writes_to(r_cr).back() & (cr_txd | cr_rxd), cr_txd | cr_rxd);
  EXPECT_EQ(reg(r_imr), 0u);
  EXPECT_EQ(reg(r_ier), 0u);
}

}  // namespace
