// A Tulip-family controller behind its I/O ports, enough for the Tulip
// driver and the drivers of the chips that copy it (Davicom, Winbond):
// the serial ROM (the three-wire EEPROM model) and a bit-banged clause-22
// MII bus (the MDIO model with PHYs from the MII model) on one register,
// and a descriptor engine that walks the rings the driver set up: transmit
// on a poll demand, receive when the test hands it a frame. A descriptor
// whose chain bit is set names the next one in its second address; else
// the next follows it, up to the end-of-ring bit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/byteorder.h"
#include "dma_area.h"
#include "drivers/net/legacy/tulip.h"  // tulip_dma, the memory the controller is given
#include "support/driver_bench.h"
#include "support/fake_pci_space.h"
#include "support/fake_regs.h"
#include "support/fake_serial.h"
#include "mdio_model.h"

namespace vesk::test {

// The controller's own register map and descriptor format.
namespace tulip_hw {
constexpr uint32_t bus_mode = 0x00;
constexpr uint32_t tx_poll = 0x08;
constexpr uint32_t rx_ring = 0x18;
constexpr uint32_t tx_ring = 0x20;
constexpr uint32_t status = 0x28;
constexpr uint32_t mode = 0x30;
constexpr uint32_t rom_mii = 0x48;
constexpr uint32_t gpio = 0x60;
constexpr uint32_t irq_enable = 0x38;
constexpr uint32_t asix_filter_index = 0x68;
constexpr uint32_t asix_filter_data = 0x70;
constexpr uint32_t bus_reset = 1u << 0;
constexpr uint32_t pci_sleep_register = 0x40;
constexpr uint32_t pci_sleep = 1u << 31;
constexpr uint32_t comet_addr_low = 0xa4;
constexpr uint32_t comet_addr_high = 0xa8;
constexpr uint32_t comet_hash0 = 0xac, comet_hash1 = 0xb0;
// The Comet's PHY (address 1): one port per MII register, 0-6 from 0xb4,
// 17 at 0xd0, 29-31 from 0xd4; 0 for other registers.
constexpr uint32_t comet_phy_port(uint32_t reg) {
  return reg < 7 ? 0xb4 + 4 * reg : reg == 17 ? 0xd0 : (reg >= 29 && reg <= 31) ? 0xd4 + 4 * (reg - 29) : 0;
}

// Bits of the mode register.
constexpr uint32_t mode_rx_on = 1u << 1;
constexpr uint32_t mode_tx_on = 1u << 13;

// Register 0x48: the serial ROM lines and the MII management lines.
constexpr uint32_t rom_select = 1u << 0;
constexpr uint32_t rom_clock = 1u << 1;
constexpr uint32_t rom_data_in = 1u << 2;
constexpr uint32_t rom_data_out = 1u << 3;
constexpr uint32_t mdc = 1u << 16;
constexpr uint32_t mdio_host_bit = 1u << 17;
constexpr uint32_t mdio_read_enable = 1u << 18;
constexpr uint32_t mdio_in = 1u << 19;

// Descriptors: four little-endian words.
constexpr uint32_t desc_size = 16;
constexpr uint32_t desc_control = 4;
constexpr uint32_t desc_buffer1 = 8;
constexpr uint32_t desc_owned = 1u << 31;
constexpr uint32_t desc_end_of_ring = 1u << 25;
constexpr uint32_t desc_tx_setup = 1u << 27;
constexpr uint32_t desc_chained = 1u << 24;
constexpr uint32_t desc_first_last = 3u << 29;
constexpr uint32_t desc_buffer2 = 12;
constexpr uint32_t desc_buffer1_size = 0x7ff;
constexpr uint32_t desc_rx_length_shift = 16;

// Where a chip keeps the registers the engine uses: the Tulip's map, or a
// work-alike's.
struct layout {
  uint32_t tx_poll = tulip_hw::tx_poll;
  uint32_t rx_ring = tulip_hw::rx_ring;
  uint32_t tx_ring = tulip_hw::tx_ring;
  uint32_t mode = tulip_hw::mode;
  uint32_t rom_mii = tulip_hw::rom_mii;
  uint32_t rx_length_mask = 0x3fff;
  // The management port's bit 18: the Tulip's "read" (the host lets go of
  // the line while it is set), or a direction bit (the host drives while
  // it is set).
  bool drive_when_18_set = false;
  // The data-in bit shows the line as latched at the clock edge before
  // the last one.
  bool mdio_in_latched = false;
  // The control-word bits the chip knows in its transmit and receive
  // descriptors (a word with another bit fails the test).
  uint32_t tx_control_bits = 0xffffffff;
  uint32_t rx_control_bits = 0xffffffff;
  // The buffer size every receive descriptor gives (0: any).
  uint32_t rx_buffer_size = 0;
};
}  // namespace tulip_hw

class tulip_model {
 public:
  using bytes = std::vector<uint8_t>;

  // The controller at the I/O ports from `base`; `dma`, `dma_size`: the
  // only memory it is given (the driver's DMA area).
  explicit tulip_model(uint16_t base, const void* dma = tulip_dma, size_t dma_size = sizeof(tulip_dma_area),
                       tulip_hw::layout map = {})
      : map_(map), dma_(reinterpret_cast<uintptr_t>(dma)), dma_size_(dma_size), window_(regs, base, 0x100) {
    regs.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t value) { written(reg, bytes, uint32_t(value)); };
    regs.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
      if (reg == map_.rom_mii) return rom_mii_level();
      if (int r = port_phy_register(reg); r >= 0) {
        auto it = phys.find(1);
        if (it == phys.end()) return 0xffff;
        return uint64_t(it->second->port()->ops->read(it->second->port(), uint32_t(r)));
      }
      return std::nullopt;
    };
    regs.regs[tulip_hw::status] = 0;
    // As the firmware left it: running, its interrupts enabled.
    regs.regs[map_.mode] = tulip_hw::mode_rx_on | tulip_hw::mode_tx_on;
    regs.regs[tulip_hw::irq_enable] = 0x1ffff;
  }

  // A chip that sleeps until bit 31 of PCI configuration register 0x40 is
  // cleared moves no data (the configuration space is the test's).
  pci_function_model* config = nullptr;
  bool asleep() const { return config && (config->get32(tulip_hw::pci_sleep_register) & tulip_hw::pci_sleep); }
  // A Comet: its PHY answers through the ports.
  bool comet = false;
  // A DM9132: the PHY's registers are 16-bit ports from 0x80, 4 apart.
  bool dm9132_ports = false;
  int port_phy_register(uint32_t reg) const {
    if (dm9132_ports) return reg >= 0x80 && reg < 0x100 && reg % 4 == 0 ? int((reg - 0x80) / 4) : -1;
    if (!comet) return -1;
    for (uint32_t r = 0; r < 32; r++)
      if (tulip_hw::comet_phy_port(r) && tulip_hw::comet_phy_port(r) == reg) return int(r);
    return -1;
  }
  // ASIX filter words by index.
  std::map<uint32_t, uint32_t> asix_filter;

  reg_device regs;
  mwire_eeprom_model rom{6};
  mdio_bus_model mdio;
  std::map<uint32_t, std::unique_ptr<mii_phy>>& phys = mdio.phys;

  // What went out: setup frames and frames, with the mode register at the
  // time of each send, and the wire with its times.
  std::vector<bytes> setup_frames;
  std::vector<bytes> sent;
  std::vector<uint32_t> mode_at_send;
  std::vector<uint32_t> control_at_send;
  wire_capture wire;
  // Descriptors are kept for ever (a controller that never finishes).
  bool tx_stuck = false;

  void set_rom(const bytes& image) {
    for (size_t i = 0; i < 64; i++) rom.words[i] = uint16_t(image[2 * i] | image[2 * i + 1] << 8);
  }
  mii_phy& add_phy(uint32_t address) { return mdio.add_phy(address); }

  // Stores a frame into the next receive descriptor, as the controller
  // does: false when the driver owns it or its buffer is too small.
  // `claimed` overrides the length the status reports (0: the frame's own
  // and its CRC).
  bool receive(const bytes& frame, uint32_t extra_status = 0, uint32_t claimed = 0) {
    if (asleep()) return false;
    if (!rx_) rx_ = uint32_t(regs.regs[map_.rx_ring]);
    uint8_t* desc = at(rx_, tulip_hw::desc_size);
    if (!desc || !(load_le32(desc) & tulip_hw::desc_owned)) return false;
    uint32_t control = load_le32(desc + tulip_hw::desc_control);
    reg_device::check_bits("receive descriptor control", rx_ + tulip_hw::desc_control, control, map_.rx_control_bits);
    if (map_.rx_buffer_size) EXPECT_EQ(control & tulip_hw::desc_buffer1_size, map_.rx_buffer_size) << "buffer 1 size";
    if (frame.size() > (control & tulip_hw::desc_buffer1_size)) return false;
    uint8_t* buffer = at(load_le32(desc + tulip_hw::desc_buffer1), frame.size());
    if (!buffer) return false;
    std::memcpy(buffer, frame.data(), frame.size());
    uint32_t length = claimed ? claimed : uint32_t(frame.size() + 4);
    store_le32(desc, (length & map_.rx_length_mask) << tulip_hw::desc_rx_length_shift | extra_status | first_last);
    rx_ = next(rx_, control, map_.rx_ring);
    received++;
    return true;
  }
  uint32_t received = 0;
  // The first- and last-descriptor bits of a frame that fits one buffer;
  // a test clears them for the part of a frame that spans several.
  uint32_t first_last = 0x300;

  uint32_t mode() const { return regs.regs.count(map_.mode) ? uint32_t(regs.regs.at(map_.mode)) : 0; }

 private:
  // Only the driver's DMA area is memory the controller is given.
  uint8_t* at(uint64_t address, size_t length) { return dma_area_at(dma_, dma_size_, address, length); }

  // The descriptor after the one at `address`.
  uint32_t next(uint32_t address, uint32_t control, uint32_t ring_reg) {
    if (control & tulip_hw::desc_end_of_ring) return uint32_t(regs.regs[ring_reg]);
    if (control & tulip_hw::desc_chained) {
      uint8_t* desc = at(address, tulip_hw::desc_size);
      return desc ? load_le32(desc + tulip_hw::desc_buffer2) : 0;
    }
    return address + tulip_hw::desc_size;
  }

  void written(uint32_t reg, uint32_t, uint32_t value) {
    if (reg == tulip_hw::bus_mode && (value & tulip_hw::bus_reset)) {
      // A software reset: stopped, the rings forgotten.
      regs.regs[map_.mode] = 0;
      tx_ = rx_ = 0;
    }
    if (int r = port_phy_register(reg); r >= 0) {
      if (auto it = phys.find(1); it != phys.end())
        (void)it->second->port()->ops->write(it->second->port(), uint32_t(r), value & 0xffff);
      return;
    }
    if (reg == tulip_hw::asix_filter_data)
      asix_filter[uint32_t(regs.regs[tulip_hw::asix_filter_index])] = value;
    if (reg == map_.rom_mii) return rom_mii_write(value);
    if (reg == map_.tx_ring) tx_ = 0;
    if (reg == map_.rx_ring) rx_ = 0;
    if (reg == map_.tx_poll) transmit();
  }

  void transmit() {
    if (asleep()) return;
    uint32_t mode = this->mode();
    if (!(mode & tulip_hw::mode_tx_on)) return;
    for (int guard = 0; guard < 64; guard++) {
      if (!tx_) tx_ = uint32_t(regs.regs[map_.tx_ring]);
      uint8_t* desc = at(tx_, tulip_hw::desc_size);
      if (!desc || !(load_le32(desc) & tulip_hw::desc_owned)) return;
      uint32_t control = load_le32(desc + tulip_hw::desc_control);
      reg_device::check_bits("transmit descriptor control", tx_ + tulip_hw::desc_control, control,
                             map_.tx_control_bits);
      uint32_t length = control & tulip_hw::desc_buffer1_size;
      uint8_t* buffer = at(load_le32(desc + tulip_hw::desc_buffer1), length);
      if (!buffer) return;
      if (control & tulip_hw::desc_tx_setup) {
        setup_frames.emplace_back(buffer, buffer + length);
      } else if ((control & tulip_hw::desc_first_last) != tulip_hw::desc_first_last) {
        // Every frame here fits one buffer: one not both first and last
        // is a frame the controller never ends.
        ADD_FAILURE() << "a frame without its first and last bits: control 0x" << std::hex << control;
        return;
      } else {
        sent.emplace_back(buffer, buffer + length);
        wire.add(buffer, length);
      }
      mode_at_send.push_back(mode);
      control_at_send.push_back(control);
      if (tx_stuck) return;
      store_le32(desc, 0);
      tx_ = next(tx_, control, map_.tx_ring);
    }
  }

  // ---- the serial ROM lines and the MII management bus ----

  void rom_mii_write(uint32_t v) {
    bool select = v & tulip_hw::rom_select, din = v & tulip_hw::rom_data_in, clock = v & tulip_hw::rom_clock;
    if (select != select_) rom.line_changed(3, select);
    rom.line_changed(1, din);
    if (clock != rom_clock_) rom.line_changed(0, clock);
    select_ = select;
    rom_clock_ = clock;

    bool mdc = v & tulip_hw::mdc;
    bool bit18 = v & tulip_hw::mdio_read_enable;
    bool drives = map_.drive_when_18_set ? bit18 : !bit18;
    if (mdc && !mdc_) latched_ = mdio.data();
    mdio.lines(mdc, drives, v & tulip_hw::mdio_host_bit);
    mdc_ = mdc;
  }

  uint64_t rom_mii_level() {
    uint64_t v = 0;
    if (rom.line_level(2)) v |= tulip_hw::rom_data_out;
    if (map_.mdio_in_latched ? latched_ : mdio.data()) v |= tulip_hw::mdio_in;
    return v;
  }

  tulip_hw::layout map_;
  uintptr_t dma_;
  size_t dma_size_;
  port_window window_;
  bool select_ = false, rom_clock_ = false, mdc_ = false, latched_ = true;
  uint32_t tx_ = 0, rx_ = 0;
};

}  // namespace vesk::test
