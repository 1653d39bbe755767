// The falcon driver on a modelled controller: 128-bit registers, the SPI
// controller with an EEPROM and a flash behind it, two I2C parts on the
// GPIO lines, the MDIO master with clause-45 and clause-22 PHYs, the MACs,
// and the buffer table with the rings and the event queue.
#include "drivers/net/falcon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "core/byteorder.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/driver_test.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/fake_serial.h"
#include "support/pci_id_lists.h"
#include "support/steered_heap.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

// Error codes as the driver reports them (positive form).
constexpr uint32_t e_io = 0x1d204098, e_inval = 0x1c204082, e_nobufs = 0x2a204089,
                   e_mac_timeout = 0x4c214092, e_mac_again = 0x06214086;

const mac_address station = {0x00, 0x0f, 0x53, 0x01, 0x02, 0x03};

// Two I2C parts on one pair of open-drain lines.
class i2c_pair : public line_device {
 public:
  i2c_pair() {
    a.base_address = 0x74;
    b.base_address = 0x4e;
    a.bytes[1] = 0x01;  // power good
    b.bytes[5] = 0x5a;  // the part's identity
  }
  void line_changed(uint32_t line, bool level) override {
    a.line_changed(line, level);
    b.line_changed(line, level);
  }
  bool line_level(uint32_t line) override { return a.line_level(line) && b.line_level(line); }
  i2c_eeprom_model a, b;
};

// A clause-45 PHY's devices or a clause-22 PHY's registers.
struct phy_model {
  uint32_t port = 2;
  std::map<uint32_t, std::map<uint32_t, uint32_t>> regs;  // device (0 for clause 22) -> register -> value
  std::map<std::pair<uint32_t, uint32_t>, int> self_clearing;  // reads a written bit stays set
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> writes;  // device, register, value
  uint32_t accesses = 0;
  int reset_reads = 3;  // reads of register 0 a reset bit stays set for
  uint64_t first_access_ns = never, reset_write_ns = never;
};

class falcon_model {
 public:
  falcon_model(bench_function& f, uint8_t revision) : f_(f), r_(f.regs), revision_(revision) {
    // BAR 2 holds the registers.
    f.config().set32(0x10, 0);
    f.config().set32(0x18, uint32_t(f.bar_base()));
    f.config().set8(8, revision);
    r_.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t v) { written(reg, uint32_t(v)); };
    r_.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> { return read(reg); };
    // Revision 2's queue memory, cleared by a reset after the memory
    // set-up: kept as counts of the dwords written and their range.
    r_.take_write = [this](uint32_t reg, uint32_t, uint64_t v) {
      int area = reg >= 0xf00000 && reg < 0xfb0800 ? 0 : reg >= 0x2800000 && reg < 0x3000000 ? 1 : -1;
      if (area < 0 || !clearing_) {
        if (area < 0) clearing_ = false;
        return false;
      }
      cleared[area].dwords++;
      cleared[area].nonzero += v != 0;
      cleared[area].first = std::min(cleared[area].first, reg);
      cleared[area].last = std::max(cleared[area].last, reg);
      return true;
    };
    eeprom.assign(8192, 0xff);
    flash.assign(0x20000, 0xff);
    r_.regs[0x300] = 0x00140000;
    declare_registers();
  }

  // Straps and storage.
  std::vector<uint8_t> eeprom, flash;
  bool small_eeprom = false;
  void straps(bool a, bool b) {
    if (revision_ >= 2 || r_.regs[0x300] == 0) r_.regs[0x200] = (a ? 1u << 8 : 0) | (b ? 1u << 9 : 0) | ten_g_strap();
    else r_.regs[0x210] = (a ? 1u << 6 : 0) | (b ? 1u << 7 : 0);
    if (small_eeprom) {
      r_.regs[0x140] = 2;
      eeprom.resize(512);
    }
  }
  uint32_t ten_g_strap() const { return ten_g ? 4 : 0; }
  bool ten_g = true;
  // Writes the configuration (MAC and board block) into a device image.
  static void configure(std::vector<uint8_t>& image, uint32_t phy_type, uint32_t board_type, uint16_t magic = 0xfa1c,
                        uint16_t version = 2, uint32_t phy_port = 2) {
    std::copy(station.begin(), station.end(), image.begin() + 0x310);
    uint8_t* b = &image[0x3a0];
    vesk::store_le16(b, magic);
    vesk::store_le16(b + 2, version);
    b[8] = uint8_t(phy_port);
    b[9] = uint8_t(phy_type);
    b[15] = uint8_t(board_type);
  }
  struct spi_command {
    uint32_t select, code, address, length;
  };
  std::vector<spi_command> spi;

  // The board's I2C parts.
  i2c_pair i2c;
  // The PHY and the link.
  phy_model phy;
  bool clause45 = true;
  uint64_t link_after_passes = 1;  // link checks until the link is up (never: it stays down)
  uint64_t mac_fault_reads = 0;  // reads of 10G MAC register 15 with faults once the lanes are good
  struct cleared_area {
    uint64_t dwords = 0, nonzero = 0;
    uint32_t first = UINT32_MAX, last = 0;
  };
  cleared_area cleared[2];
  // The SRAM set-up's busy bit clears after this many reads (never: not).
  uint64_t sram_ready_reads = 2;
  // Rings.
  bool hold_tx = false;
  wire_capture wire;
  uint32_t tx_pointer_writes = 0, rx_pointer = 0;

  uint64_t page_of_entry(uint32_t entry) {
    uint32_t table = revision_ == 2 ? 0x800000 : 0x18000;
    uint64_t v = r_.regs[table + 8 * entry] | uint64_t(r_.regs[table + 8 * entry + 4]) << 32;
    return (v >> 14) << 12;
  }
  uint32_t queue(uint32_t rev2, uint32_t other) const { return revision_ == 2 ? rev2 : other; }
  uint64_t event_page() { return page_of_entry(uint32_t(r_.regs[queue(0xf60000, 0x11a00)] & 0xfffff)); }
  uint64_t tx_page() { return page_of_entry(uint32_t(r_.regs[queue(0xf50000, 0x11900) + 4] >> 4)); }
  uint64_t rx_page() { return page_of_entry(uint32_t(r_.regs[queue(0xf40000, 0x11800) + 4] >> 4)); }

  void event(uint32_t d0, uint32_t d1) {
    uint8_t* e = dma_at(event_page() + 8 * (event_index_ % 512), 8);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(vesk::load_le32(e), 0xffffffffu) << "event " << event_index_ % 512 << " given back";
    vesk::store_le32(e, d0);
    vesk::store_le32(e + 4, d1);
    event_index_++;
  }
  bool receive(const bytes& frame, bool good = true) {
    if (rx_taken_ == rx_pointer) return false;
    uint8_t* d = dma_at(rx_page() + 8 * (rx_taken_ % 512), 8);
    EXPECT_EQ(vesk::load_le32(d + 4) >> 16, 1600u);
    uint8_t* buffer = dma_at(vesk::load_le32(d) | uint64_t(vesk::load_le32(d + 4) & 0xffff) << 32, frame.size());
    if (!buffer) return false;
    std::memcpy(buffer, frame.data(), frame.size());
    rx_taken_ = (rx_taken_ + 1) % 512;
    event(uint32_t(frame.size()) << 16, (good ? 1u << 24 : 0));
    return true;
  }
  // Sends the held transmits and reports them in one event.
  void complete_tx() {
    if (tx_sent_ == tx_taken_) return;
    while (tx_sent_ != tx_taken_) send_descriptor(tx_sent_++ % 512);
    event((tx_taken_ - 1) % 512, 2u << 28);
  }
  // The controller's registers, as its description lists them: 128-bit
  // registers reached as four dwords, and the few single dwords.
  void declare_registers() {
    const uint32_t w32 = reg_device::w32;
    auto oword = [&](uint32_t reg, uint64_t bits0 = reg_device::all_bits, uint64_t rest = reg_device::all_bits) {
      r_.declare(reg, w32, bits0);
      for (uint32_t k = 4; k < 16; k += 4) r_.declare(reg + k, w32, rest);
    };
    for (uint32_t reg : {0x30u, 0x100u, 0x110u, 0x120u, 0x140u, 0x200u, 0x210u, 0x220u, 0x300u, 0x310u, 0x610u, 0x620u,
                         0x630u, 0x800u, 0x810u, 0x840u, 0x890u, 0xa20u, 0xa80u, 0xc10u, 0xc50u})
      oword(reg);
    oword(0x10, 0x9, 0);  // interrupt enable: bits 0 and 3
    // MDIO: 16-bit data and register address, the target's port and
    // device fields, the command codes; the speed word.
    oword(0xc00, 0xffff, 0);
    oword(0xc20, 0x1f, 0);
    oword(0xc30, 0xffff, 0);
    oword(0xc40, 0xffc0, 0);
    oword(0xc80, 0xffff0017, 0);
    for (uint32_t n = 0; n <= 0x17; n++) oword(0xe00 + 16 * n);
    for (uint32_t n = 0; n <= 22; n++) oword(0x1200 + 16 * n);
    r_.declare(0x420, w32, 0);
    r_.declare(0x83c, w32, 0x1ff);
    r_.declare(0xa1c, w32, 0x1ff);
    if (revision_ == 2) {
      oword(0x0);
      r_.declare(0x90, w32);
      // The queue memory the reset clears holds the queue set-up and the
      // read pointer; the buffer table and the SRAM behind it.
      r_.declare_range(0xf00000, 0xfb0800, 4, w32);
      r_.declare_range(0x800000, 0x800000 + 8 * 4096, 4, w32);
      r_.declare_range(0x2800000, 0x3000000, 4, w32);
    } else {
      r_.declare(0x50, w32, 0);
      r_.declare(0x70, w32);
      for (uint32_t reg : {0x11800u, 0x11900u, 0x11a00u}) oword(reg);
      r_.declare(0x11b00, w32, 0x1ff);
      r_.declare_range(0x18000, 0x18000 + 8 * 2048, 4, w32);
    }
  }
  uint32_t mac10g(uint32_t n) { return uint32_t(r_.regs[0x1200 + 16 * n]); }
  uint32_t mac1g(uint32_t n) { return uint32_t(r_.regs[0xe00 + 16 * n]); }
  std::vector<uint64_t> mac10g_writes(uint32_t n) { return r_.writes_to(0x1200 + 16 * n); }

 private:
  std::optional<uint64_t> read(uint32_t reg) {
    if (reg == 0xc50) return mdio_status_read();
    if (reg == 0x100) return spi_status_read();
    for (auto [at, left] : {std::pair{0x1200u + 16 * 2, &mac_reset_reads_}, std::pair{0x1200u + 16 * 16, &xgxs_reset_reads_}})
      if (reg == at && *left) {
        if (--*left == 0) r_.regs[at] &= ~uint64_t{1};
        return r_.regs[at] | (*left ? 1 : 0);
      }
    if (reg == 0x630 && (r_.regs[0x630] & 8)) {
      if (sram_reads_ == 0) r_.regs[0x630] &= ~uint64_t{8};
      else if (sram_reads_ != never) sram_reads_--;
      return r_.regs[0x630];
    }
    if (reg == 0x210) {
      // Inputs: bit 8 the clock line, bit 11 the data line.
      uint32_t v = uint32_t(r_.regs[0x210]) & ~(1u << 8 | 1u << 11);
      if (!(r_.regs[0x210] & (1u << 24)) && i2c.line_level(0)) v |= 1u << 8;
      if (!(r_.regs[0x210] & (1u << 27)) && i2c.line_level(1)) v |= 1u << 11;
      return v;
    }
    if (reg == 0x1200 + 16 * 22 && clause45) {
      uint32_t lanes = link_up() ? (1u << 20 | 0xf0000) : 0;
      return (r_.regs[reg] & ~uint64_t{0x1f0000}) | lanes;
    }
    if (reg == 0x1200 + 16 * 15) {
      // Register 15's fault bits can stay set a while after the lanes
      // are good.
      if (link_up() && mac_fault_reads) {
        mac_fault_reads--;
        return 3;
      }
      return link_up() ? 0 : 3;
    }
    return std::nullopt;
  }
  // The link comes up a number of 100 ms passes after the MAC's speed
  // was set (the start of the link wait).
  bool link_up() const {
    return link_after_passes != never && speed_set_ns_ != never &&
           state().now_ns - speed_set_ns_ >= link_after_passes * 100'000'000;
  }

  void written(uint32_t reg, uint32_t v) {
    switch (reg) {
      case 0x210: {
        // The drive bits pull the lines low.
        bool scl = !(v & (1u << 24)), sda = !(v & (1u << 27));
        if (scl != scl_) i2c.line_changed(0, scl_ = scl);
        if (sda != sda_) i2c.line_changed(1, sda_ = sda);
        break;
      }
      case 0x220 + 12: r_.regs[0x220] &= ~uint64_t{1}; break;  // the reset is done at once
      case 0x630 + 12: sram_reads_ = sram_ready_reads; break;
      case 0xc: clearing_ = true; break;  // the memory set-up's last dword
      case 0x100 + 12: run_spi(); break;
      case 0xc20 + 12: run_mdio(); break;
      // The MAC and XGXS resets run for two reads of their registers; the
      // registers they reset take no writes meanwhile.
      case 0x1200 + 16 * 2 + 12:
        EXPECT_EQ(mac_reset_reads_, 0u) << "MAC written during its reset";
        if (r_.regs[0x1200 + 16 * 2] & 1) mac_reset_reads_ = 2;
        break;
      case 0x1200 + 16 * 16 + 12:
        if (r_.regs[0x1200 + 16 * 16] & 1) xgxs_reset_reads_ = 2;
        break;
      case 0x1200 + 16 * 17 + 12:
      case 0x1200 + 16 * 18 + 12:
        EXPECT_EQ(xgxs_reset_reads_, 0u) << "XGXS written during its reset";
        break;
      case 0x1200 + 16 * 3 + 12:
      case 0x1200 + 16 * 4 + 12:
        EXPECT_EQ(mac_reset_reads_, 0u) << "MAC written during its reset";
        break;
      case 0xa1c: take_tx(v); break;
      case 0xc80 + 12: speed_set_ns_ = state().now_ns; break;
      case 0x83c: rx_pointer = v; break;
      default: break;
    }
  }

  void run_spi() {
    uint32_t c = uint32_t(r_.regs[0x100]);
    if (!(c >> 31)) return;
    EXPECT_EQ(spi_busy_reads_, 0u) << "an SPI command while the last one runs";
    // Busy for two reads of the command register; read data shows once
    // the command is done.
    spi_busy_reads_ = 2;
    uint32_t select = (c >> 24) & 3, code = c & 0xff, address_bytes = (c >> 8) & 7, length = (c >> 16) & 0x1f;
    bool reading = c & 0x8000;
    uint32_t address = uint32_t(r_.regs[0x110]) & ((1u << (8 * address_bytes)) - 1);
    if (address_bytes == 0) address = 0;
    std::vector<uint8_t>& image = select == 1 ? flash : eeprom;
    bool small = select == 0 && small_eeprom;
    if (small && address_bytes == 1 && (code & 8)) address |= 0x100;
    uint8_t base = uint8_t(small ? code & ~8u : code);
    spi.push_back({select, base, address, length});
    uint8_t data[16] = {};
    for (int i = 0; i < 4; i++) vesk::store_le32(data + 4 * i, uint32_t(r_.regs[0x120 + 4 * i]));
    switch (base) {
      case 0x03:
        EXPECT_TRUE(reading);
        for (uint32_t i = 0; i < length; i++) data[i] = address + i < image.size() ? image[address + i] : 0xff;
        break;
      case 0x06: write_enabled_ = true; break;
      case 0x02:
        EXPECT_TRUE(write_enabled_) << "write without write enable";
        // A write stays in its page, wrapping at the page's end: 8 bytes
        // on the small EEPROM, 16 on the others.
        for (uint32_t i = 0, page = small ? 8 : 16; i < length && write_enabled_; i++) {
          uint32_t at = (address & ~(page - 1)) | ((address + i) & (page - 1));
          if (at < image.size()) image[at] = data[i];
        }
        write_enabled_ = false;
        busy_ = 2;
        break;
      case 0x05: data[0] = busy_ ? (busy_--, 1) : 0; break;
      default: ADD_FAILURE() << "SPI command " << code;
    }
    spi_reading_ = reading;
    for (int i = 0; i < 4; i++) spi_data_[i] = vesk::load_le32(data + 4 * i);
  }
  std::optional<uint64_t> spi_status_read() {
    if (spi_busy_reads_ && --spi_busy_reads_ == 0) {
      r_.regs[0x100] &= ~uint64_t{0x80000000};
      if (spi_reading_)
        for (int i = 0; i < 4; i++) r_.regs[0x120 + 4 * i] = spi_data_[i];
    }
    return std::nullopt;
  }

  // An MDIO command keeps the status busy for two reads; its status and
  // data show once it is done.
  void run_mdio() {
    uint32_t command = uint32_t(r_.regs[0xc20]), target = uint32_t(r_.regs[0xc40]);
    if (command == 0x10) return;  // abort
    EXPECT_EQ(mdio_busy_, 0u) << "a command while the last one runs";
    mdio_busy_ = 2;
    uint32_t port = target >> 11;
    bool c45 = command == 1 || command == 2;
    EXPECT_EQ(c45, clause45) << "the clause of the port";
    uint32_t device = c45 ? (target >> 6) & 0x1f : 0;
    uint32_t reg = c45 ? uint32_t(r_.regs[0xc30]) : (target >> 6) & 0x1f;
    // Nobody answers at another port or for a device the PHY lacks.
    bool absent = c45 && !(phy.regs[4][5] & (1u << device));
    if (port != phy.port || absent) {
      mdio_status_ = 6;
      return;
    }
    mdio_status_ = 0;
    phy.accesses++;
    if (phy.first_access_ns == never) phy.first_access_ns = state().now_ns;
    uint32_t& value = phy.regs[device][reg];
    if (command != 1 && command != 2 && command != 0x11 && command != 0x14) {
      ADD_FAILURE() << "MDIO command " << command;
      return;
    }
    if (command == 1 || command == 0x11) {
      uint32_t v = uint32_t(r_.regs[0xc00]) & 0xffff;
      phy.writes.emplace_back(device, reg, v);
      value = v;
      if (reg == 0 && (v & 0x8000)) {
        phy.self_clearing[{device, 0}] = phy.reset_reads;
        phy.reset_write_ns = state().now_ns;
      }
      if (device == 3 && reg == 0xc004 && (v & 0x4000)) {
        phy.self_clearing[{3, 0xc004}] = 2;
        calibrating_ = true;
      }
      if (device == 3 && reg == 0xd807) phy.regs[3][0xd000] |= 8;
    } else {
      uint32_t v = value;
      if (auto it = phy.self_clearing.find({device, reg}); it != phy.self_clearing.end()) {
        if (it->second == 0) {
          value &= reg == 0 ? ~0x8000u : ~0x4000u;
          phy.self_clearing.erase(it);
          // The calibration counts as done once the driver saw it end.
          if (device == 3 && reg == 0xc004) calibrating_ = false;
        } else {
          it->second--;
        }
        v = value;
      }
      // Link bits follow the link (register 1 bit 2).
      if (reg == 1 && (c45 || device == 0)) v = (v & ~4u) | ((link_up() && !calibrating_) || !c45 ? 4 : 0);
      mdio_data_ = v;
    }
  }
  std::optional<uint64_t> mdio_status_read() {
    if (mdio_busy_) {
      if (--mdio_busy_ == 0) {
        r_.regs[0xc50] = mdio_status_;
        if (mdio_status_ == 0) r_.regs[0xc10] = mdio_data_;
        return r_.regs[0xc50];
      }
      return r_.regs[0xc50] | 1;
    }
    return std::nullopt;
  }

  void take_tx(uint32_t pointer) {
    tx_pointer_writes++;
    while (tx_taken_ % 512 != pointer) {
      tx_taken_++;
      if (!hold_tx) send_descriptor((tx_taken_ - 1) % 512);
    }
    if (!hold_tx) {
      tx_sent_ = tx_taken_;
      event((tx_taken_ - 1) % 512, 2u << 28);
    }
  }
  void send_descriptor(uint32_t n) {
    uint8_t* d = dma_at(tx_page() + 8 * n, 8);
    uint32_t d1 = vesk::load_le32(d + 4);
    uint32_t length = d1 >> 16;
    if (uint8_t* f = dma_at(vesk::load_le32(d) | uint64_t(d1 & 0xffff) << 32, length)) wire.add(f, length);
  }

  bench_function& f_;
  reg_device& r_;
  uint8_t revision_;
  bool scl_ = true, sda_ = true;
  bool write_enabled_ = false;
  int busy_ = 0;
  uint32_t event_index_ = 0, tx_taken_ = 0, tx_sent_ = 0, rx_taken_ = 0;
  uint64_t speed_set_ns_ = never;
  uint64_t sram_reads_ = 0;
  bool clearing_ = false;
  uint32_t mdio_busy_ = 0, mdio_status_ = 0, mdio_data_ = 0;
  uint32_t spi_busy_reads_ = 0, spi_data_[4] = {};
  bool spi_reading_ = false;
  uint32_t mac_reset_reads_ = 0, xgxs_reset_reads_ = 0;
  bool calibrating_ = false;
};

class Falcon : public DriverTest {
 protected:
  // A controller whose flash holds the configuration, with an EEPROM.
  void make(uint8_t revision = 1, uint32_t phy_type = 4, uint32_t board_type = 2, bool ten_g = true) {
    model_.reset();
    // Registers, the buffer table and the revision-2 SRAM up to 0x3000000.
    bench_function& f = bench(vesk::pci_location(0, 11, 0), 0x1924, revision == 2 ? 0x0710 : 0x0703, 0x4000000);
    model_ = std::make_unique<falcon_model>(f, revision);
    m().ten_g = ten_g;
    if (!ten_g) {
      pci_->regs.regs[0x300] = 0x00130000;
      m().clause45 = false;
    }
    m().straps(true, true);
    falcon_model::configure(m().flash, phy_type, board_type);
    phy_defaults(phy_type);
  }
  void fresh(uint8_t revision = 1, uint32_t phy_type = 4, uint32_t board_type = 2, bool ten_g = true) {
    TearDown();
    SetUp();
    make(revision, phy_type, board_type, ten_g);
  }
  // Devices present (device 4 register 5) and each present one's
  // register 8 saying so; a copper PHY's abilities.
  void phy_defaults(uint32_t type) {
    auto& p = m().phy.regs;
    uint32_t mask = type == 6 ? 0x20 : 0x1a;
    p[4][5] = 0x3a;
    for (uint32_t d = 0; d < 32; d++)
      if (mask & (1u << d)) p[d][8] = 0x8000;
    p[4][0x18] = 0x1000;
    p[0][17] = 0x400;
    p[0][4] = 0x1e1;
    p[0][5] = 0x1e1;
    p[0][9] = 0x200;
    p[0][10] = 0x800;
  }
  falcon_model& m() { return *model_; }
  void poll() { dev()->op->poll(dev()); }
  vesk::settings_block* nvo() { return vesk::cfg_find_child(&dev()->settings.block, "nvo"); }

  std::unique_ptr<falcon_model> model_;
  console_install consoles_;
};

TEST_F(Falcon, TheStrapsChooseTheStorageAndTheOptionBlockLivesInTheEeprom) {
  struct row {
    const char* name;
    uint8_t revision;
    bool id_zero, a, b, small;
    uint32_t code;
    uint32_t config_select;  // where the configuration was read
    bool nvo;
  };
  const row rows[] = {
      {"revision 1, EEPROM only", 1, false, true, false, false, 0, 0, true},
      {"revision 1, flash only", 1, false, false, true, false, 0, 1, false},
      {"revision 1, both: flash for the configuration", 1, false, true, true, false, 0, 1, true},
      {"revision 1 reading 0: the new straps", 1, true, true, false, false, 0, 0, true},
      {"revision 2, the small EEPROM", 2, true, true, true, true, 0, 1, true},
      {"revision 2 reading non-zero: the new straps", 2, false, true, false, false, 0, 0, true},
      {"neither", 1, false, false, false, false, e_io, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh(r.revision);
    if (r.id_zero) pci_->regs.regs[0x300] = 0;
    m().small_eeprom = r.small;
    m().straps(r.a, r.b);
    falcon_model::configure(m().flash, 4, 2);
    if (m().eeprom.size() > 0x3b2) falcon_model::configure(m().eeprom, 4, 2);
    ASSERT_EQ(positive(pci_->probe()), r.code);
    if (r.code) continue;
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, station.data(), 6));
    ASSERT_FALSE(m().spi.empty());
    EXPECT_EQ(m().spi[0].select, r.config_select);
    EXPECT_EQ(m().spi[0].address, 0x310u);
    EXPECT_EQ(m().spi[0].length, 6u) << "the MAC address";
    EXPECT_EQ(m().spi[1].address, 0x3a0u);
    EXPECT_EQ(m().spi[1].length + m().spi[2].length, 18u) << "the board configuration";
    EXPECT_EQ(nvo() != nullptr, r.nvo);
    EXPECT_TRUE(vesk::ndev_link_ok(dev())) << "reported up at probe";
    if (!nvo()) continue;
    // Stored in the EEPROM at 0x100, read back by the next probe.
    ASSERT_EQ(vesk::cfg_store(nvo(), &vesk::setting_hostname, "falcon", 6), 0);
    EXPECT_EQ(m().eeprom[0x101], 12);
    EXPECT_EQ(m().eeprom[0x102], 6);
    EXPECT_EQ(0, std::memcmp(&m().eeprom[0x103], "falcon", 6));
    EXPECT_EQ(m().eeprom[0x1f0], 0xff) << "240 bytes only";
    pci_->remove();
    m().spi.clear();
    ASSERT_EQ(pci_->probe(), 0);
    ASSERT_NE(nvo(), nullptr);
    char text[16] = {};
    ASSERT_GE(vesk::cfg_fetch_string(nvo(), &vesk::setting_hostname, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "falcon");
  }
}

TEST_F(Falcon, TheBoardConfigurationIsChecked) {
  struct row {
    const char* name;
    uint16_t magic, version;
    uint32_t phy_type, board_type;
    uint32_t code;
  };
  const row rows[] = {
      {"good", 0xfa1c, 2, 4, 2, 0},        {"wrong magic", 0xfa1d, 2, 4, 2, e_inval},
      {"version 1", 0xfa1c, 1, 4, 2, e_inval}, {"version 3", 0xfa1c, 3, 4, 3, 0},
      {"board type 0", 0xfa1c, 2, 4, 0, e_inval}, {"board type 4", 0xfa1c, 2, 4, 4, e_inval},
      {"PHY type 0", 0xfa1c, 2, 0, 2, e_inval}, {"PHY type 7", 0xfa1c, 2, 7, 2, e_inval},
      {"PHY type 6, board 1", 0xfa1c, 2, 6, 1, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    falcon_model::configure(m().flash, r.phy_type, r.board_type, r.magic, r.version);
    EXPECT_EQ(positive(pci_->probe()), r.code);
    if (r.code) EXPECT_EQ(pci_->func.priv, nullptr);
  }
}

TEST_F(Falcon, EachPhyTypeIsSetUpAndTheLinkComesUp) {
  struct row {
    const char* name;
    uint32_t phy_type;
    bool ten_g;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> writes;  // among the PHY's writes, in order
    uint32_t speed;
  };
  const row rows[] = {
      {"type 1", 1, true,
       {{1, 0, 0x8000}, {4, 0xc043, 0}, {4, 0xc044, 0}, {4, 0xc041, 0xc8c8}, {4, 0xc042, 0xc8c8},
        {1, 0xc043, 0x1010}, {1, 0xc044, 0x1010}, {1, 0xc041, 0x6060}, {1, 0xc042, 0x6060}, {3, 0xc004, 0x4000}},
       3},
      {"type 3", 3, true, {{3, 0xd807, 8}}, 3},
      {"type 4", 4, true, {{4, 0, 0x8000}}, 3},
      {"type 5: no MDIO at all", 5, true, {}, 3},
      {"type 6", 6, true,
       {{5, 0, 0x8000}, {5, 0xd000, 0x801}, {5, 0xd025, 0xfeff}, {5, 0xd02d, 0xfeff}, {5, 0xd035, 0xfeff},
        {5, 0xd002, 0xfff7}},
       3},
      {"type 2: clause 22, 1000 full", 2, false, {}, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh(1, r.phy_type, 2, r.ten_g);
    // Fields the set-up replaces start as ones.
    m().phy.regs[5][0xd000] = 1;
    for (uint32_t reg : {0xd025u, 0xd02du, 0xd035u, 0xd002u}) m().phy.regs[5][reg] = 0xffff;
    open();
    if (r.phy_type == 5) EXPECT_EQ(m().phy.accesses, 0u);
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> got;
    for (auto& w : m().phy.writes)
      for (auto& e : r.writes)
        if (std::get<0>(w) == std::get<0>(e) && std::get<1>(w) == std::get<1>(e)) {
          got.push_back(w);
          break;
        }
    EXPECT_EQ(got, r.writes);
    EXPECT_EQ(uint32_t(pci_->regs.regs[0xc80]), r.speed | 0xffff0014);
    EXPECT_TRUE(vesk::ndev_link_ok(dev()));
    if (r.ten_g) {
      EXPECT_EQ(m().mac10g(3), 0x30526u);
      EXPECT_EQ(m().mac10g(14), 0x5f0u);
      EXPECT_EQ(m().mac10g(0), uint32_t(station[0] | station[1] << 8 | station[2] << 16 | station[3] << 24));
      EXPECT_EQ(m().mac10g(1), uint32_t(station[4] | station[5] << 8));
    } else {
      EXPECT_EQ(m().mac1g(0), 0x25u) << "full duplex without pause";
      EXPECT_EQ(m().mac1g(1), 0x7004u | 2 << 8 | 1);
      EXPECT_EQ(m().mac1g(0x17) & (1u << 19 | 1u << 18 | 1u << 22), 1u << 19);
      EXPECT_EQ(m().mac1g(0x10), uint32_t(station[2] | station[3] << 8 | station[4] << 16 | station[5] << 24));
      EXPECT_EQ(m().mac1g(0x11), uint32_t(station[0] << 16 | station[1] << 24));
    }
    close();
  }
  // A copper partner with nothing in common: 10 Mb/s half duplex.
  fresh(1, 2, 2, false);
  m().phy.regs[0][5] = 0;
  m().phy.regs[0][10] = 0;
  open();
  EXPECT_EQ(uint32_t(pci_->regs.regs[0xc80]), 0xffff0014u);
  EXPECT_EQ(m().mac1g(0), 0x35u);
  EXPECT_EQ(m().mac1g(0x17) & (1u << 18 | 1u << 22), 1u << 18 | 1u << 22);
  close();
  // No copper link: "try again".
  fresh(1, 2, 2, false);
  m().phy.regs[0][17] = 0;
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_mac_again);
}

TEST_F(Falcon, TheCopperAbilitiesChooseTheModeOfTheOneGigabitMac) {
  struct row {
    const char* name;
    uint32_t local4, local9, partner5, partner10;
    uint32_t speed, reg0, reg1;
    bool gigabit, half;
  };
  const row rows[] = {
      {"1000 full", 0x1e1, 0x200, 0x1e1, 0x800, 2, 0x25, 0x7205, true, false},
      {"1000 half", 0x001, 0x100, 0x001, 0x400, 2, 0x35, 0x7204, true, true},
      {"100 full", 0x101, 0, 0x101, 0, 1, 0x25, 0x7105, false, false},
      {"100 full with pause", 0x501, 0, 0x501, 0, 1, 0x35, 0x7105, false, false},
      {"100BASE-T4", 0x201, 0, 0x201, 0, 1, 0x35, 0x7104, false, true},
      {"100 half", 0x081, 0, 0x0a1, 0, 1, 0x35, 0x7104, false, true},
      {"10 full", 0x041, 0, 0x061, 0, 0, 0x25, 0x7105, false, false},
      {"nothing in common", 0x1e1, 0x200, 0, 0, 0, 0x35, 0x7104, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh(1, 2, 2, false);
    auto& c22 = m().phy.regs[0];
    c22[4] = r.local4;
    c22[9] = r.local9;
    c22[5] = r.partner5;
    c22[10] = r.partner10;
    pci_->regs.regs[0xe00 + 16 * 0x17] = 0xffffffff;
    open();
    EXPECT_EQ(uint32_t(pci_->regs.regs[0xc80]), r.speed | 0xffff0014);
    EXPECT_EQ(pci_->regs.writes_to(0xe00), (std::vector<uint64_t>{0x80000000, 0, r.reg0}));
    EXPECT_EQ(m().mac1g(1), r.reg1);
    uint32_t r17 = 0xffffffff & ~(1u << 12 | 1u << 18 | 1u << 19 | 1u << 22);
    if (r.gigabit) r17 |= 1u << 19;
    if (r.half) r17 |= 1u << 18 | 1u << 22;
    EXPECT_EQ(m().mac1g(0x17), r17);
    EXPECT_EQ(m().mac1g(8), 4u);
    EXPECT_EQ(m().mac1g(4), 0x5f0u);
    EXPECT_EQ(m().mac1g(0x12), 0x1f00u);
    EXPECT_EQ(m().mac1g(0x13), 0x12ffffu);
    EXPECT_EQ(m().mac1g(0x14), 0x3f000au);
    EXPECT_EQ(m().mac1g(0x15), 0x1c0008u);
    EXPECT_EQ(m().mac1g(0x16), 0x1000u);
    close();
  }
}

TEST_F(Falcon, TheTenGigabitLinkWaitPrintsADotEveryHalfSecond) {
  struct row {
    uint64_t passes;  // link checks until up
    std::string dots;
    uint32_t code;
  };
  for (row r : {row{1, ".", 0}, row{5, ".", 0}, row{6, "..", 0}, row{12, "...", 0},
                row{never, "..........", e_mac_timeout}}) {
    SCOPED_TRACE(r.passes);
    fresh(1, 4);
    m().link_after_passes = r.passes;
    ASSERT_EQ(pci_->probe(), 0);
    (void)console().take_output();
    uint64_t start = state().now_ns;
    EXPECT_EQ(positive(vesk::ndev_open_device(dev())), r.code);
    EXPECT_EQ(console().take_output(), r.dots);
    if (r.code == 0) {
      // 100 ms per pass, then the 2 s settle.
      EXPECT_GE(state().now_ns - start, uint64_t(r.passes) * 100'000'000 + 2'000'000'000);
      EXPECT_LT(state().now_ns - start, uint64_t(r.passes) * 100'000'000 + 2'500'000'000);
      close();
    }
  }
}

// From revision 2 on, the link is up only once 10G MAC register 15 shows
// no fault on the second of its two reads in a pass.
TEST_F(Falcon, LaterRevisionsWaitForTheMacFaultsToClear) {
  struct row {
    uint8_t revision;
    uint64_t fault_reads;
    uint64_t passes;  // link-wait passes until up
  };
  std::map<uint8_t, uint64_t> one_pass;  // the open's time with the link up at the first pass
  for (row r : {row{2, 0, 1}, row{2, 1, 1}, row{2, 2, 2}, row{2, 4, 3}, row{1, 0, 1}, row{1, 4, 1}}) {
    SCOPED_TRACE(std::to_string(r.revision) + ", faults " + std::to_string(r.fault_reads));
    fresh(r.revision, 4);
    if (r.revision == 2) {
      pci_->regs.regs[0x300] = 0;
      m().straps(true, true);
    }
    m().mac_fault_reads = r.fault_reads;
    ASSERT_EQ(pci_->probe(), 0);
    uint64_t start = state().now_ns;
    open();
    uint64_t took = state().now_ns - start;
    if (!one_pass.count(r.revision)) one_pass[r.revision] = took;
    // 100 ms a pass, and the PHY reads of each.
    uint64_t expected = one_pass[r.revision] + (r.passes - 1) * 100'000'000;
    EXPECT_GE(took, expected);
    EXPECT_LT(took, expected + 5'000'000);
  }
}

// A PHY that never leaves its reset fails the open after the bounded
// wait: 100 checks 10 ms apart, then the controller's 50 ms reset.
TEST_F(Falcon, APhyThatStaysInResetFailsTheOpenAfterItsBoundedWait) {
  struct row {
    const char* name;
    uint32_t phy_type;
  };
  for (row r : {row{"type 4: device 4 never leaves its reset", 4}, row{"type 3: device 1 never settles", 3}}) {
    SCOPED_TRACE(r.name);
    fresh(1, r.phy_type);
    if (r.phy_type == 4) m().phy.reset_reads = 1'000'000;
    else m().phy.regs[1][0] = 0x8000;
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_mac_timeout);
    uint64_t from = r.phy_type == 4 ? m().phy.reset_write_ns : m().phy.first_access_ns;
    ASSERT_NE(from, never);
    uint64_t waited = state().now_ns - from;
    EXPECT_GE(waited, uint64_t{1'035'000'000});
    EXPECT_LT(waited, uint64_t{1'060'000'000});
  }
}

// An MDIO command that fails (nobody answers at the board's PHY port) is
// followed by the abort command, and its read counts as failed.
TEST_F(Falcon, AFailedMdioCommandIsAborted) {
  fresh(1, 4);
  falcon_model::configure(m().flash, 4, 2, 0xfa1c, 2, 3);  // the PHY answers at port 2
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_mac_timeout);
  std::vector<uint64_t> commands = pci_->regs.writes_to(0xc20);
  ASSERT_FALSE(commands.empty());
  for (size_t i = 0; i < commands.size(); i += 2) {
    EXPECT_NE(commands[i], 0x10u) << i;
    ASSERT_LT(i + 1, commands.size());
    EXPECT_EQ(commands[i + 1], 0x10u) << "aborted after command " << i;
  }
  EXPECT_EQ(m().phy.accesses, 0u);
}

TEST_F(Falcon, OpenWritesTheControllerSetUp) {
  struct row {
    const char* name;
    uint8_t revision;
    bool ten_g;
    uint32_t rx_config0, rx_config1, rx_queue0;
    uint32_t rx_queue, tx_queue, event_queue;  // the revision's set-up registers
  };
  const row rows[] = {
      {"revision 1, 10G", 1, true, 0xfffc0000, 0xffffffff, 3, 0x11800, 0x11900, 0x11a00},
      {"revision 1, 1G", 1, false, 0xfffc0091, 0xffffffff, 3, 0x11800, 0x11900, 0x11a00},
      {"revision 2", 2, true, 0xfc01b1a9, 0xffff, 1, 0xf40000, 0xf50000, 0xf60000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh(r.revision, r.ten_g ? 4 : 2, 2, r.ten_g);
    if (r.revision == 2) {
      pci_->regs.regs[0x300] = 0;
      m().straps(true, true);
    }
    reg_device& g = pci_->regs;
    for (uint32_t reg : {0x318u, 0x800u, 0x804u}) g.regs[reg] = 0xffffffff;
    if (r.revision == 2) g.regs[0x804] = 0x7fff;
    g.regs[0x1200 + 16 * 17] = 0xffffffff;
    open();
    EXPECT_EQ(g.writes_to(0x224), std::vector<uint64_t>{0x26020000}) << "reset once, at open";
    EXPECT_EQ(g.writes_to(0x220), std::vector<uint64_t>{0xf});
    EXPECT_EQ(g.regs[0x200] & 0x10000, 0x10000u);
    EXPECT_EQ(g.regs[0x210] & 0xffff0000, 0x02020000u);
    EXPECT_EQ(g.writes_to(0x630), std::vector<uint64_t>{8});
    EXPECT_EQ(g.regs[0x318], 0xfffffcffu);
    EXPECT_EQ(g.regs[0x620], 0x130000u);
    EXPECT_EQ(g.regs[0xa20], 1u);
    EXPECT_EQ(g.regs[0x610], 0x100000u);
    EXPECT_EQ(g.regs[0x840], 2u);
    EXPECT_EQ(g.regs[0x810], 0x80808u);
    EXPECT_EQ(g.regs[0x814], 8u);
    EXPECT_EQ(g.regs[0x890], 0x20300u);
    EXPECT_EQ(g.regs[0xa80], 0x20000u);
    EXPECT_EQ(g.regs[0x800], r.rx_config0);
    EXPECT_EQ(g.regs[0x804], r.rx_config1);
    EXPECT_EQ(g.writes_to(0x420), std::vector<uint64_t>{0});
    EXPECT_EQ(g.regs[r.event_queue], 0x800000u) << "event queue on entry 0";
    EXPECT_EQ(g.regs[r.tx_queue + 4], 1u << 4) << "transmit ring on entry 1";
    EXPECT_EQ(g.regs[r.tx_queue + 8], 0x09000000u);
    EXPECT_EQ(g.regs[r.rx_queue], r.rx_queue0);
    EXPECT_EQ(g.regs[r.rx_queue + 4], 2u << 4) << "receive ring on entry 2";
    EXPECT_NE(g.regs[0x30], 0u);
    EXPECT_EQ(g.regs[0x30] % 16, 0u);
    poll();
    if (r.revision == 2) {
      EXPECT_EQ(g.reads_of(0x90), 1u);
      EXPECT_TRUE(g.writes_to(0x50).empty());
    } else {
      EXPECT_EQ(g.writes_to(0x50), std::vector<uint64_t>{0});
      EXPECT_EQ(g.reads_of(0x70), 1u);
    }
    if (r.ten_g) {
      EXPECT_EQ(m().mac10g(22) & 0xf0ff, 0xf0ffu);
      EXPECT_EQ(m().mac10g_writes(2), (std::vector<uint64_t>{1, 0xc40})) << "reset, then configured";
      EXPECT_EQ(m().mac10g(4), 0x2000802u);
      EXPECT_EQ(m().mac10g(13), 0x85f00000u);
      EXPECT_EQ(m().mac10g(7), 0xfffe0000u);
    }
    if (r.revision == 2) {
      EXPECT_EQ(m().mac10g_writes(5), (std::vector<uint64_t>{3, 0})) << "3 before, 0 once the link is up";
      EXPECT_EQ(m().mac10g(17), 0xffff00ffu) << "XGXS reset: bits 8-15 gone";
      EXPECT_EQ(m().mac10g(18), 0xeeee5555u);
      EXPECT_EQ(m().mac10g_writes(16).front(), 1u);
    } else {
      EXPECT_TRUE(m().mac10g_writes(16).empty()) << "no XGXS reset unless register 0x300 reads 0";
    }
    close();
    EXPECT_EQ(g.regs[0x10], 0u);
    EXPECT_EQ(g.writes_to(r.tx_queue).size(), 3u) << "set up, stopped, cleared";
    EXPECT_EQ(g.writes_to(r.tx_queue)[1], 0x1000u);
    EXPECT_EQ(g.writes_to(r.rx_queue)[1], 0x01000000u);
    EXPECT_EQ(g.regs[r.tx_queue], 0u);
    EXPECT_EQ(g.regs[r.rx_queue], 0u);
    EXPECT_EQ(g.regs[r.event_queue], 0u);
  }
}

TEST_F(Falcon, ResetsWaitAndRevisionTwoClearsItsQueueMemory) {
  // Revision 1: the reset's 50 ms, nothing else.
  make(1);
  ASSERT_EQ(pci_->probe(), 0);
  uint64_t start = state().now_ns;
  pci_->remove();
  EXPECT_EQ(state().now_ns - start, 50'000'000u);
  EXPECT_TRUE(pci_->regs.writes_to(0x4).empty());
  // Revision 2 with an identity: the memory set-up, then every dword of
  // the two areas written 0.
  fresh(2);
  reg_device& g = pci_->regs;
  ASSERT_EQ(pci_->probe(), 0);
  pci_->remove();
  EXPECT_EQ(g.writes_to(0x4), std::vector<uint64_t>{0x10000});
  EXPECT_EQ(g.writes_to(0x8), std::vector<uint64_t>{0x20000});
  EXPECT_EQ(g.writes_to(0xc), std::vector<uint64_t>{0x30000});
  const falcon_model::cleared_area& a = m().cleared[0];
  EXPECT_EQ(a.dwords, (0xfb0800u - 0xf00000u) / 4);
  EXPECT_EQ(a.first, 0xf00000u);
  EXPECT_EQ(a.last, 0xfb07fcu);
  const falcon_model::cleared_area& b = m().cleared[1];
  EXPECT_EQ(b.dwords, (0x3000000u - 0x2800000u) / 4);
  EXPECT_EQ(b.first, 0x2800000u);
  EXPECT_EQ(b.last, 0x2fffffcu);
  EXPECT_EQ(a.nonzero + b.nonzero, 0u);
  for (uint32_t past : {0xfb0800u, 0x3000000u, 0x3000004u}) EXPECT_TRUE(g.writes_to(past).empty()) << std::hex << past;
}

TEST_F(Falcon, OpenFailuresUndoTheBoardAndResetTheController) {
  // The SRAM set-up never finishes: 20 waits of 20 ms.
  make(1, 4, 1);
  m().sram_ready_reads = never;
  ASSERT_EQ(pci_->probe(), 0);
  size_t baseline = heap_in_use();
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), 0x4c204092u);
  EXPECT_EQ(heap_in_use(), baseline);
  EXPECT_EQ(m().i2c.a.bytes[2], 0xff) << "the board powered down";
  EXPECT_EQ(pci_->regs.writes_to(0x220).size(), 2u) << "reset again";
  size_t sram_reads = pci_->regs.reads_of(0x630);
  EXPECT_EQ(sram_reads, 20u);
  // On a board without I2C parts the time is the two resets' 50 ms and
  // the 20 waits of 20 ms.
  fresh(1, 4, 2);
  m().sram_ready_reads = never;
  ASSERT_EQ(pci_->probe(), 0);
  uint64_t began = state().now_ns;
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), 0x4c204092u);
  EXPECT_EQ(state().now_ns - began, (2 * 50 + 20 * 20) * uint64_t{1'000'000});
  // Board type 1 whose power never comes good: the clean-up writes.
  fresh(1, 4, 1);
  m().i2c.a.bytes[1] = 0;
  ASSERT_EQ(pci_->probe(), 0);
  uint64_t start = state().now_ns;
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), 0x4c204092u);
  EXPECT_GE(state().now_ns - start, 21'200'000'000u) << "1 s, then 20 passes of 10 ms and 1 s";
  EXPECT_EQ(m().i2c.a.bytes[2], 0xff);
  EXPECT_EQ(m().i2c.a.bytes[7], 0xff);
  // Register 7 saw its set-up value and then 0xff twice, nothing else.
  std::vector<std::string> register7;
  const std::vector<std::string>& ev = m().i2c.a.events;
  for (size_t i = 0; i + 3 < ev.size(); i++)
    if (ev[i] == "S" && ev[i + 1] == "e8+" && ev[i + 2] == "07+") register7.push_back(ev[i + 3]);
  EXPECT_EQ(register7, (std::vector<std::string>{"ef+", "ff+", "ff+"}));
}

TEST_F(Falcon, TheBoardTypeOneSequenceRunsOverI2c) {
  fresh(1, 4, 1);
  open();
  // The identity check on 0x4e and the power-up of 0x74.
  EXPECT_EQ(m().i2c.b.bytes[0x0b], 0x5a);
  EXPECT_EQ(m().i2c.a.bytes[6], 0);
  EXPECT_EQ(m().i2c.a.bytes[7], 0xef);
  EXPECT_EQ(m().i2c.a.bytes[2], 0xa0);
  // The power-up pulse on register 2 of 0x74: 0xa1, then 0xa0.
  std::vector<std::string> register2;
  const std::vector<std::string>& ev = m().i2c.a.events;
  for (size_t i = 0; i + 3 < ev.size(); i++)
    if (ev[i] == "S" && ev[i + 1] == "e8+" && ev[i + 2] == "02+") register2.push_back(ev[i + 3]);
  EXPECT_EQ(register2, (std::vector<std::string>{"ff+", "a1+", "a0+"}));
  // 0x4e: its identity register 5 is read, then register 2.
  std::vector<std::string> reads;
  const std::vector<std::string>& bev = m().i2c.b.events;
  for (size_t i = 0; i + 4 < bev.size(); i++)
    if (bev[i] == "S" && bev[i + 1] == "9c+" && bev[i + 3] == "S" && bev[i + 4] == "9d+") reads.push_back(bev[i + 2]);
  EXPECT_EQ(reads, (std::vector<std::string>{"05+", "02+"}));
  close();
  EXPECT_EQ(m().i2c.a.bytes[2], 0xff) << "powered down";
  EXPECT_EQ(m().i2c.a.bytes[7], 0xff);
  EXPECT_EQ(m().i2c.a.bytes[6], 0xff);
  // A part that is not what it should be.
  fresh(1, 4, 1);
  m().i2c.b.bytes[5] = 0x11;
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_io);
  // Board types 2 and 3 need no I2C traffic.
  for (uint32_t board : {2u, 3u}) {
    fresh(1, 4, board);
    ASSERT_EQ(pci_->probe(), 0);
    m().i2c.a.events.clear();
    m().i2c.b.events.clear();
    open();
    EXPECT_TRUE(m().i2c.a.events.empty() && m().i2c.b.events.empty());
    close();
  }
}

TEST_F(Falcon, RingsAndEvents) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  size_t baseline = heap_in_use();
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    vesk::ndev_close_device(dev());
    EXPECT_EQ(heap_in_use(), baseline);
  }
  open();
  EXPECT_EQ(m().rx_pointer, 15u) << "15 buffers, never 16";
  // 511 in flight fill the ring; the 512th slot stays empty.
  m().hold_tx = true;
  for (int i = 0; i < 511; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i), 60 + i % 9)), 0) << i;
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(nullptr))), e_nobufs);
  m().complete_tx();
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 511u);
  ASSERT_EQ(m().wire.frames.size(), 511u);
  for (int i = 0; i < 511; i++) ASSERT_EQ(m().wire.frames[i].bytes, test_frame(uint8_t(i), 60 + i % 9)) << i;
  m().hold_tx = false;
  // Received frames; a bad one is dropped without a count; the ring
  // refills to 15.
  for (int i = 0; i < 40; i++) {
    ASSERT_TRUE(m().receive(test_frame(uint8_t(i), 64 + i), i % 7 != 3)) << i;
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    if (i % 7 == 3) {
      EXPECT_FALSE(c);
      continue;
    }
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(i), 64 + i));
  }
  EXPECT_EQ(dev()->rx_stats.bad, 0u);
  EXPECT_EQ(m().rx_pointer, (40u + 15u) % 512);
  // Interrupt modes: off, on with the read pointer rewritten, on with bit 3.
  struct mode {
    int value;
    uint32_t enable;
  };
  for (mode md : {mode{1, 1}, mode{2, 9}, mode{0, 0}}) {
    size_t pointer_writes = pci_->regs.writes_to(0x11b00).size();
    dev()->op->irq(dev(), md.value);
    EXPECT_EQ(uint32_t(pci_->regs.regs[0x10]), md.enable) << md.value;
    EXPECT_EQ(pci_->regs.writes_to(0x11b00).size(), pointer_writes + (md.value == 1 ? 1 : 0)) << md.value;
  }
}

// The open takes the event queue's, the transmit ring's and the receive
// ring's pages, then fills the receive ring with up to 15 buffers; the
// fill stops at the first buffer it cannot have. Each allocation fails in
// turn: a page, or the first buffer, fails the open with "Not enough
// space" and undoes it; any later buffer leaves a ring with fewer, which
// opens, and the next poll's refill brings the ring to 15.
TEST_F(Falcon, AnOpenFailsOnlyWhenNotOneReceiveBufferCouldBeHad) {
  constexpr uint32_t e_nomem = 0x31204089;
  steered_heap steer;
  make();
  probe();
  const uint64_t count = allocations_of(steer, [this] { open(); });
  ASSERT_EQ(m().rx_pointer, 15u);
  ASSERT_GE(count, 3u + 15);
  ASSERT_EQ((count - 3) % 15, 0u) << "each buffer takes the same allocations";
  const uint64_t per_buffer = (count - 3) / 15;
  for (uint64_t n = 0; n < count; n++) {
    SCOPED_TRACE(n);
    fresh();
    probe();
    const size_t baseline = heap_in_use();
    const uint32_t buffers = n < 3 ? 0 : uint32_t((n - 3) / per_buffer);
    steer.fail_at(int64_t(n));
    if (buffers == 0) {
      EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_nomem);
      EXPECT_TRUE(steer.failed());
      EXPECT_EQ(heap_in_use(), baseline) << "pages and buffers freed";
      EXPECT_TRUE(regs().writes_to(0x83c).empty()) << "no buffer handed to the controller";
      EXPECT_EQ(regs().writes_to(0x220).size(), 2u) << "the controller reset again";
      EXPECT_TRUE(m().wire.frames.empty());
      steer.fail_at(-1);
      open();
      EXPECT_EQ(m().rx_pointer, 15u);
    } else {
      open();
      EXPECT_TRUE(steer.failed());
      EXPECT_EQ(m().rx_pointer, buffers) << "the buffers that could be had";
      poll();
      EXPECT_EQ(m().rx_pointer, 15u) << "the refill brings the ring to 15";
    }
    // The adapter works: a frame out and a frame in.
    ASSERT_EQ(send(dev(), test_frame(0x21)), 0);
    poll();
    ASSERT_EQ(m().wire.frames.size(), 1u);
    EXPECT_EQ(m().wire.frames[0].bytes, test_frame(0x21));
    ASSERT_TRUE(m().receive(test_frame(0x22, 90)));
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(0x22, 90));
  }

  // A refill after three frames, each of its allocations failed in turn:
  // the frames are handed up, the ring keeps the buffers that could be
  // had, and the next poll tops it up.
  fresh();
  open();
  auto three_in = [this](uint8_t fill) {
    for (uint8_t i = 0; i < 3; i++) ASSERT_TRUE(m().receive(test_frame(uint8_t(fill + i), 70 + i)));
  };
  auto three_up = [this](uint8_t fill) {
    for (uint8_t i = 0; i < 3; i++) {
      vesk::iochunk_handle c = vesk::ndev_take_received(dev());
      ASSERT_TRUE(c) << int(i);
      EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(fill + i), 70 + i));
    }
    EXPECT_FALSE(vesk::ndev_take_received(dev()));
  };
  three_in(0x30);
  const uint64_t refill = allocations_of(steer, [this] { poll(); });
  three_up(0x30);
  ASSERT_EQ(refill, 3 * per_buffer);
  for (uint64_t n = 0; n < refill; n++) {
    SCOPED_TRACE(n);
    three_in(uint8_t(0x40 + 3 * n));
    const uint32_t before = m().rx_pointer;
    steer.fail_at(int64_t(n));
    poll();
    EXPECT_TRUE(steer.failed());
    three_up(uint8_t(0x40 + 3 * n));
    EXPECT_EQ(m().rx_pointer, (before + n / per_buffer) % 512);
    steer.fail_at(-1);
    poll();
    EXPECT_EQ(m().rx_pointer, (before + 3) % 512);
  }
  ASSERT_EQ(send(dev(), test_frame(0x23)), 0);
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 1u);
}

// A transmit event names the last descriptor done; one that names no
// descriptor in flight completes nothing.
TEST_F(Falcon, ATransmitEventNamingNoFrameInFlightCompletesNothing) {
  make();
  open();
  m().hold_tx = true;
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0);
  // Slots 0-2 are in flight: 3 (the next free one) and 511 (the one
  // before the first) name none of them.
  for (uint32_t index : {3u, 511u, 200u}) {
    m().event(index, 2u << 28);
    poll();
    EXPECT_EQ(dev()->tx_stats.good, 0u) << index;
  }
  m().complete_tx();
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 3u);
  ASSERT_EQ(m().wire.frames.size(), 3u);
}

// BAR 2 holds the registers: a 64-bit BAR gives its high half in the next
// dword, which a 32-bit one leaves to another BAR.
TEST_F(Falcon, TheRegistersAreFoundThroughA64BitBar2) {
  struct row {
    const char* name;
    bool wide;
    uint32_t next_dword;
  };
  for (row r : {row{"64-bit, above 4 GiB", true, 1}, row{"32-bit, the next dword another BAR's", false, 0xfe0f0000}}) {
    SCOPED_TRACE(r.name);
    fresh();
    if (r.wide) pci_->move_bar0_above_4g();
    pci_->config().set32(0x18, uint32_t(pci_->bar_base()) | (r.wide ? 4 : 0));
    pci_->config().set32(0x1c, r.next_dword);
    open();
    ASSERT_EQ(send(dev(), test_frame(9)), 0);
    poll();
    EXPECT_EQ(m().wire.frames.size(), 1u);
    EXPECT_EQ(dev()->tx_stats.good, 1u);
  }
}

TEST_F(Falcon, AnEventWithEitherHalfAllOnesEndsThePoll) {
  for (int half = 0; half < 2; half++) {
    SCOPED_TRACE(half);
    fresh();
    open();
    ASSERT_TRUE(m().receive(test_frame(0x70)));
    m().event(half ? 0x00400000 : 0xffffffff, half ? 0xffffffff : 1u << 24);
    ASSERT_TRUE(m().receive(test_frame(0x71)));
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(0x70));
    EXPECT_FALSE(vesk::ndev_take_received(dev())) << "the frame behind the entry waits";
  }
}

TEST_F(Falcon, ArpAndUdpThroughTheStack) {
  make(2);
  pci_->regs.regs[0x300] = 0;
  m().straps(true, true);
  open();
  exchange_through_stack(dev(), m().wire, [this](const bytes& f) { ASSERT_TRUE(m().receive(f)); }, "falcon_wire");
}

// The id table as the adapters' list gives it, and the PCI record.
TEST(FalconIds, TheTableIsTheAdaptersList) {
  vesk::test::expect_pci_ids_whole(
      {"falcon", vesk::falcon_ids, {{"falcon", 0x1924, 0x0703, 0}, {"falconb0", 0x1924, 0x0710, 0}}});
  vesk::test::expect_pci_record(vesk::falcon_probe, vesk::falcon_remove, vesk::falcon_ids, 2u);
}

}  // namespace
