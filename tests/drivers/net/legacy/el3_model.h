// EtherLink III adapters behind fake ports: the 3c509 on its ISA ID port
// (several cards contending there), on EISA and as the 3c529 on MCA, the
// 3c515 on ISAPnP and the 3c59x on PCI. Each card keeps its own EEPROM,
// register windows, receive and transmit FIFOs and transmit status stack,
// and acts on the commands as the adapter does; the wire is a list of
// sent frames and frames the test hands in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "support/driver_bench.h"
#include "support/fake_platform.h"

namespace vesk::test {

class el3_card {
 public:
  enum class kind { isa, eisa, mca, c515, c59x };

  // Commands: number in bits 11-15.
  enum : uint16_t {
    c_reset = 0, c_window = 1, c_start_coax = 2, c_rx_disable = 3, c_rx_enable = 4, c_rx_reset = 5,
    c_rx_discard = 8, c_tx_enable = 9, c_tx_disable = 10, c_tx_reset = 11, c_ack = 13, c_irq_enable = 14,
    c_status_enable = 15, c_rx_filter = 16, c_rx_early = 17, c_tx_start = 19, c_stop_coax = 23,
  };
  // Status bits.
  static constexpr uint16_t s_latch = 0x0001, s_tx_complete = 0x0004, s_rx_complete = 0x0010,
                            s_busy = 0x1000;
  // Receive filter bits.
  static constexpr uint16_t f_station = 1, f_group = 2, f_broadcast = 4;
  static constexpr uint32_t fifo_size = 2048;
  // Connector codes in address configuration bits 14-15.
  static constexpr uint16_t conn_tp = 0, conn_aui = 1, conn_unknown = 2, conn_coax = 3;

  el3_card(kind k, const uint8_t mac[6], uint16_t product = 0x9150) : kind_(k) {
    for (int i = 0; i < 3; i++) eeprom[station_word() + i] = static_cast<uint16_t>(mac[2 * i] << 8 | mac[2 * i + 1]);
    eeprom[3] = product;
    eeprom[7] = 0x6d50;
    eeprom[8] = 0x0011;  // I/O base 0x310
  }

  // EEPROM words; the station address at words 0-2 (10-12 on a 3c59x).
  uint16_t eeprom[64] = {};
  // Fitted media (configuration control bits 9, 12, 13) and the connector.
  uint16_t media_fitted = 0x3200;
  uint16_t connector = conn_tp;
  // 3c515 and 3c59x: window 3.
  uint32_t internal_config = 0;
  uint16_t available_media = 0;
  // ID-port cards: the tag (0 untagged); every card: where it answers.
  uint8_t tag = 0;
  bool active = false;
  uint16_t base = 0;

  // What the card shows of its state.
  int window = 0;
  bool rx_on = false, tx_on = false, coax_on = false, enabled = false;
  uint16_t rx_filter = 0, irq_mask = 0xff, status_mask = 0xff, media_status = 0, resource_config = 0x3f00;
  uint8_t station[6] = {};
  uint32_t global_resets = 0;
  std::vector<uint16_t> commands;
  // 3c515: the registers at 0x404 and 0x40f.
  uint32_t reg404 = 0xffffffff;
  uint8_t reg40f = 0xff;

  // The wire, and the same frames with the time each went, for the
  // capture.
  std::vector<std::vector<uint8_t>> sent;
  wire_capture wire;
  uint32_t dropped_tx = 0;
  // Arrives from the wire: kept when the receiver is on and its filter
  // takes the destination.
  bool arrive(const std::vector<uint8_t>& frame) {
    if (!rx_on || frame.size() < 6) return false;
    bool broadcast = std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; });
    bool group = frame[0] & 1;
    bool ours = std::equal(frame.begin(), frame.begin() + 6, station);
    bool take = (broadcast && (rx_filter & f_broadcast)) || (!broadcast && group && (rx_filter & f_group)) ||
                (ours && (rx_filter & f_station));
    if (!take) return false;
    rx_.push_back({frame, 0, false});
    return true;
  }
  // A frame the card found bad.
  void arrive_bad(const std::vector<uint8_t>& frame) { rx_.push_back({frame, 0, true}); }
  // A frame that is still coming in off the 10 Mbit/s wire (a byte every
  // 800 ns from now): the FIFO holds what has come so far, and the frame
  // is reported once the early-receive threshold is in.
  bool arrive_in_pieces(const std::vector<uint8_t>& frame) {
    if (!arrive(frame)) return false;
    rx_.back().pieces = true;
    rx_.back().start_ns = now();
    return true;
  }
  size_t rx_waiting() const { return rx_.size(); }
  // Faults: the next transmission fails (the status stack reports it and
  // the transmitter stops); the FIFO never makes room; EEPROM reads stay
  // busy; commands stay in progress; the receive status goes on
  // reporting more of a frame that never ends.
  bool fail_next_tx = false;
  bool tx_stuck = false;
  bool eeprom_stuck = false, eeprom_never_reads = false;
  bool command_stuck = false;
  bool endless_rx = false;

  // The ports the card decodes: 16 from its base; the 3c515 also 0x10 to
  // 0x1f, 0x400 to 0x40f and 0x2000 to 0x200f from there.
  bool answers(uint16_t port) const {
    if (!active || port < base) return false;
    uint32_t off = port - base;
    if (kind_ != kind::c515) return off < 0x10;
    return off < 0x20 || (off >= 0x400 && off < 0x410) || (off >= 0x2000 && off < 0x2010);
  }

  // ---- the ID port ----
  enum class id_state { waiting, listening };
  id_state ids = id_state::waiting;
  uint16_t id_shift = 0;
  int id_bit = -1;
  uint64_t id_ready_ns = 0;
  void global_reset() {
    global_resets++;
    if (kind_ == kind::isa) {
      active = false;
      tag = 0;
      ids = id_state::waiting;
    }
    reset_state();
  }

  uint32_t in(uint16_t port, uint32_t width) {
    uint32_t off = port - base;
    if (!admit(off, width, false, 0)) return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
    if (kind_ == kind::c515 && off >= 0x10) return in515(off, width);
    if (kind_ == kind::c515 && off < 0x0e) {
      if (window == 3) return window3(off, width);
    }
    if (off == 0x0e || off == 0x0f) {
      uint16_t st = status();
      return off == 0x0e ? (width == 1 ? st & 0xff : st) : st >> 8;
    }
    switch (window) {
      case 0: return window0(off, width);
      case 1: return kind_ == kind::c515 ? 0 : window1_in(off, width);
      case 2: return off < 6 ? station[off] : 0;
      case 3: return window3(off, width);
      case 4: return off == 0x0a ? media_status : 0;
      default: return 0;
    }
  }

  void out(uint16_t port, uint32_t value, uint32_t width) {
    uint32_t off = port - base;
    if (!admit(off, width, true, value)) return;
    if (kind_ == kind::c515 && off >= 0x10) return out515(off, value, width);
    if (off == 0x0e) {
      if (width == 1) {
        if (value == 0) global_reset();
        return;
      }
      return command(static_cast<uint16_t>(value));
    }
    switch (window) {
      case 0:
        if (off == 0x04) enabled = value & 1;
        if (off == 0x08) resource_config = static_cast<uint16_t>(value);
        if (off == 0x0a && kind_ != kind::c515) eeprom_start(value);
        break;
      case 1:
        if (kind_ != kind::c515) window1_out(off, value, width);
        break;
      case 2:
        if (off < 6) {
          station[off] = static_cast<uint8_t>(value);
          if (width == 2 && off + 1 < 6) station[off + 1] = static_cast<uint8_t>(value >> 8);
        }
        break;
      case 3:
        if (off == 0x00 && width == 4) internal_config = value;
        break;
      case 4:
        if (off == 0x0a) media_status = static_cast<uint16_t>(value);
        break;
    }
  }

  kind card_kind() const { return kind_; }

 private:
  struct rx_frame {
    std::vector<uint8_t> bytes;
    size_t read;
    bool bad;
    bool pieces = false;
    uint64_t start_ns = 0;
    // What the FIFO holds of the frame by now.
    size_t in() const {
      if (!pieces) return bytes.size();
      return std::min<uint64_t>(bytes.size(), (now() - start_ns) / byte_ns);
    }
    bool complete() const { return in() == bytes.size(); }
  };
  static constexpr uint64_t byte_ns = 800;
  uint16_t rx_early_ = 0;
  kind kind_;
  std::deque<rx_frame> rx_;
  std::vector<uint8_t> tx_fifo_;
  std::vector<uint8_t> tx_stack_;
  uint64_t busy_until_ns_ = 0;
  bool discard_pending_ = false;
  uint64_t eeprom_until_ns_ = 0;
  uint16_t eeprom_data_ = 0, eeprom_last_ = 0;
  uint16_t eeprom_data() const { return eeprom_busy() ? eeprom_last_ : eeprom_data_; }
  bool eeprom_started_ = false;

  static uint64_t now() { return state().now_ns; }

  // The registers the adapter has, window by window, with the widths they
  // are accessed with and the bits a write may set; any other access fails
  // the test. Widths: 1, 2, 4 bytes as bits 0, 1, 2 of the mask.
  struct port_reg {
    uint32_t off;
    uint8_t reads, writes;
    uint32_t bits;
  };
  static constexpr uint8_t b8 = 1, b16 = 2, b32 = 4;
  bool admit(uint32_t off, uint32_t width, bool write, uint32_t value) const {
    static constexpr port_reg any_window[] = {{0x0e, b16, b8 | b16, 0xffff}};
    static constexpr port_reg window0[] = {
        {0x04, b16, b16, 0x0001}, {0x06, b16, 0, 0}, {0x08, 0, b16, 0xff00},
        {0x0a, b16, b16, 0x00bf}, {0x0c, b16, 0, 0},
    };
    static constexpr port_reg window1[] = {
        {0x00, b8 | b16, b8 | b16, 0xffff}, {0x08, b16, 0, 0}, {0x0b, b8, b8, 0}, {0x0c, b16, 0, 0},
    };
    static constexpr port_reg window2[] = {
        {0x00, 0, b8, 0xff}, {0x01, 0, b8, 0xff}, {0x02, 0, b8, 0xff}, {0x03, 0, b8, 0xff},
        {0x04, 0, b8, 0xff}, {0x05, 0, b8, 0xff}, {0x06, 0, b16, 0},    {0x08, 0, b16, 0},
        {0x0a, 0, b16, 0},
    };
    // Transceiver (bits 20-22), autoselect (24), RAM size, width and split.
    static constexpr port_reg window3[] = {{0x00, b32, b32, 0x0173000f}, {0x08, b8 | b16, 0, 0}};
    static constexpr port_reg window4[] = {{0x06, 0, b8, 0x40}, {0x0a, b16, b16, 0x00c8}, {0x0c, b8, 0, 0}};
    static constexpr port_reg window6[] = {
        {0x00, b8, 0, 0}, {0x01, b8, 0, 0}, {0x02, b8, 0, 0}, {0x03, b8, 0, 0}, {0x04, b8, 0, 0}, {0x05, b8, 0, 0},
        {0x06, b8, 0, 0}, {0x07, b8, 0, 0}, {0x08, b8, 0, 0}, {0x09, b8, 0, 0}, {0x0a, b16, 0, 0}, {0x0c, b16, 0, 0},
    };
    // The 3c515's data path, EEPROM and the two registers past 0x400, in
    // every window.
    static constexpr port_reg c515_fixed[] = {
        {0x10, b8 | b16, b8 | b16, 0xffff}, {0x18, b16, 0, 0},        {0x1b, b8, b8, 0},
        {0x1c, b16, 0, 0},                  {0x404, 0, b32, 0},       {0x40f, 0, b8, 0x06},
        {0x2002, b16, 0, 0},                {0x200a, b16, b16, 0xbf}, {0x200c, b16, 0, 0},
    };
    auto find = [off](const port_reg* regs, size_t n) -> const port_reg* {
      for (size_t i = 0; i < n; i++)
        if (regs[i].off == off) return &regs[i];
      return nullptr;
    };
#define EL3_FIND(table) find(table, std::size(table))
    const port_reg* r = EL3_FIND(any_window);
    bool c515 = kind_ == kind::c515, windowed3 = c515 || kind_ == kind::c59x;
    if (!r && c515) r = EL3_FIND(c515_fixed);
    if (!r && off < 0x0e) {
      switch (window) {
        case 0: r = EL3_FIND(window0); break;
        case 1: r = c515 ? nullptr : EL3_FIND(window1); break;
        case 2: r = EL3_FIND(window2); if (r && !c515 && off >= 0x06) r = nullptr; break;
        case 3: r = windowed3 ? EL3_FIND(window3) : nullptr; break;
        case 4: r = EL3_FIND(window4); if (r && !c515 && off != 0x0a) r = nullptr; break;
        case 6: r = c515 ? EL3_FIND(window6) : nullptr; break;
        default: break;
      }
    }
#undef EL3_FIND
    // The 3c509, 3c529 and 3c59x have nothing at 0x10 and past; the
    // 3c515 keeps its EEPROM behind 0x200a, not in window 0, and only it
    // has the clearing words of window 2 and the diagnostics of window 4.
    uint8_t widths = !r ? 0 : write ? r->writes : r->reads;
    if (!(widths & width)) {
      ADD_FAILURE() << width << "-byte " << (write ? "write" : "read") << " at base + 0x" << std::hex << off
                    << " in window " << window << ": the adapter has no such register";
      return false;
    }
    if (write && (value & ~r->bits)) {
      ADD_FAILURE() << "write of 0x" << std::hex << value << " at base + 0x" << off << " in window " << window
                    << " sets bits the register does not have";
      return false;
    }
    return true;
  }
  uint32_t station_word() const { return kind_ == kind::c59x ? 10 : 0; }
  void busy_for(uint64_t ns) { busy_until_ns_ = now() + ns; }

  void reset_state() {
    discard_pending_ = false;
    rx_on = tx_on = coax_on = enabled = false;
    rx_.clear();
    tx_fifo_.clear();
    tx_stack_.clear();
    window = 0;
  }

  // Status bits 0-7 outside the read-zero mask (the status-enable
  // command's argument) read as 0; the 3c515's status enable takes other
  // bits, and its status is shown whole.
  uint16_t status() {
    settle();
    uint16_t st = 0;
    if ((!rx_.empty() && (rx_.front().complete() || (rx_early_ && rx_.front().in() >= rx_early_))) || endless_rx)
      st |= s_rx_complete;
    if (kind_ != kind::c515) st &= status_mask | 0xff00;
    if (now() < busy_until_ns_ || command_stuck) st |= s_busy;
    return static_cast<uint16_t>(st | window << 13);
  }
  // A discard takes the frame out of the FIFO when the command is done.
  void settle() {
    if (discard_pending_ && now() >= busy_until_ns_) {
      discard_pending_ = false;
      if (!rx_.empty()) rx_.pop_front();
    }
  }

  void command(uint16_t v) {
    commands.push_back(v);
    uint16_t arg = v & 0x7ff;
    switch (v >> 11) {
      case c_reset: global_reset(); busy_for(1000'000); break;
      case c_window: window = arg & 7; break;
      case c_start_coax: coax_on = true; break;
      case c_rx_disable: rx_on = false; break;
      case c_rx_enable: rx_on = true; break;
      case c_rx_reset:
        rx_on = false;
        rx_.clear();
        busy_for(20'000);
        break;
      case c_rx_discard:
        settle();
        discard_pending_ = true;
        busy_for(5'000);
        break;
      case c_tx_enable: tx_on = true; break;
      case c_tx_disable: tx_on = false; break;
      case c_tx_reset:
        tx_on = false;
        tx_fifo_.clear();
        tx_stack_.clear();
        busy_for(20'000);
        break;
      case c_irq_enable: irq_mask = arg; break;
      case c_status_enable: status_mask = arg; break;
      case c_rx_filter: rx_filter = arg & 0x0f; break;
      case c_stop_coax: coax_on = false; break;
      case c_rx_early: rx_early_ = arg; break;
      case c_tx_start: break;
      case c_ack: break;
      default: ADD_FAILURE() << "command 0x" << std::hex << v << ": the adapter has no such command"; break;
    }
    // The argument bits each command takes; the others have none.
    uint16_t takes = 0;
    switch (v >> 11) {
      case c_window: takes = 7; break;
      case c_ack: takes = 0xff; break;
      case c_irq_enable:
      case c_status_enable: takes = kind_ == kind::c515 ? 0x7ff : 0xff; break;
      case c_rx_filter: takes = 0x0f; break;
      case c_rx_early:
      case c_tx_start: takes = 0x7ff; break;
      default: break;
    }
    if (arg & ~takes) ADD_FAILURE() << "command 0x" << std::hex << v << " has argument bits the command does not take";
  }

  void eeprom_start(uint32_t value) {
    if (!(value & 0x80)) return;
    // The data register shows the word once the read is done; before, it
    // still holds the last word read.
    eeprom_last_ = eeprom_data_;
    eeprom_data_ = eeprom[value & 0x3f];
    eeprom_started_ = true;
    eeprom_until_ns_ = now() + 162'000;
  }
  bool eeprom_busy() const { return eeprom_stuck || (eeprom_never_reads && eeprom_started_) || now() < eeprom_until_ns_; }

  uint32_t window0(uint32_t off, uint32_t width) {
    switch (off) {
      case 0x04: return media_fitted | (enabled ? 1 : 0);
      case 0x06: return static_cast<uint32_t>(connector << 14 | (eeprom[8] & 0x1f));
      case 0x08: return resource_config;
      case 0x0a: return eeprom_busy() ? 0x8000u : 0u;
      case 0x0c: return eeprom_data();
      default: return 0;
    }
  }

  uint32_t window3(uint32_t off, uint32_t width) {
    if (off == 0x00) return width == 4 ? internal_config : internal_config & 0xffff;
    if (off == 0x02) return internal_config >> 16;
    if (off == 0x08) return available_media;
    return 0;
  }

 protected:
  uint32_t fifo_read(uint32_t width) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; i++) {
      uint8_t b = 0;
      if (endless_rx) {
        b = 0x5a;
      } else if (!rx_.empty() && rx_.front().read < rx_.front().in()) {
        b = rx_.front().bytes[rx_.front().read++];
      } else {
        ADD_FAILURE() << "read from the receive FIFO past the bytes it holds";
      }
      v |= uint32_t{b} << (8 * i);
    }
    return v;
  }
  uint16_t rx_status() const {
    if (endless_rx) return 0x8000 | 0x7ff;
    if (rx_.empty()) return 0;
    const rx_frame& f = rx_.front();
    if (f.bad) return 0x4000;
    size_t left = f.in() - f.read;
    return static_cast<uint16_t>((f.complete() ? 0 : 0x8000) | (left > 0x7ff ? 0x7ff : left));
  }
  uint8_t tx_status() const { return tx_stack_.empty() ? 0 : tx_stack_.back(); }
  void tx_pop() {
    if (!tx_stack_.empty()) tx_stack_.pop_back();
  }
  uint16_t tx_free() const {
    if (tx_stuck) return 0;
    return static_cast<uint16_t>(fifo_size - tx_fifo_.size());
  }
  // The FIFO takes a preamble (length, then a reserved word) and the
  // frame padded to whole double words; the frame goes out once it is
  // all there.
  void fifo_write(uint32_t value, uint32_t width) {
    // Bytes written past the room the adapter reported are lost.
    if (tx_stuck || tx_fifo_.size() + width > fifo_size) {
      ADD_FAILURE() << "a write into the transmit FIFO past the room it has";
      return;
    }
    for (uint32_t i = 0; i < width; i++) tx_fifo_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    while (tx_fifo_.size() >= 4) {
      uint32_t length = (tx_fifo_[0] | tx_fifo_[1] << 8) & 0x7ff;
      uint32_t total = 4 + ((length + 3) & ~3u);
      if (tx_fifo_.size() < total) return;
      std::vector<uint8_t> frame(tx_fifo_.begin() + 4, tx_fifo_.begin() + 4 + length);
      tx_fifo_.erase(tx_fifo_.begin(), tx_fifo_.begin() + total);
      if (!tx_on) {
        dropped_tx++;
        continue;
      }
      if (fail_next_tx) {
        fail_next_tx = false;
        // Maximum collisions: nothing went out, the transmitter stops.
        tx_stack_.push_back(0x80 | (kind_ == kind::c515 ? 0x04 : 0x08));
        tx_on = false;
        dropped_tx++;
        continue;
      }
      sent.push_back(frame);
      wire.add(frame.data(), frame.size());
    }
  }

 private:
  uint32_t window1_in(uint32_t off, uint32_t width) {
    switch (off) {
      case 0x00: return fifo_read(width);
      case 0x08: return rx_status();
      case 0x0b: return tx_status();
      case 0x0c: return tx_free();
      default: return 0;
    }
  }
  void window1_out(uint32_t off, uint32_t value, uint32_t width) {
    if (off == 0x00) fifo_write(value, width);
    if (off == 0x0b) tx_pop();
  }

  // The 3c515's data path and EEPROM, in every window.
  uint16_t eeprom515_cmd_ = 0;
  uint32_t in515(uint32_t off, uint32_t width) {
    switch (off) {
      case 0x10: return fifo_read(width);
      case 0x18: return rx_status();
      case 0x1b: return tx_status();
      case 0x1c: return tx_free();
      // The I/O base in bits 4-8; the other bits are the chip's own.
      case 0x2002: return (base & 0x1f0) | 0xe20f;
      case 0x200a: return eeprom_busy() ? 0x0200u : 0u;
      case 0x200c: return eeprom_data();
      default: return 0;
    }
  }
  void out515(uint32_t off, uint32_t value, uint32_t width) {
    switch (off) {
      case 0x10: fifo_write(value, width); break;
      case 0x1b: tx_pop(); break;
      case 0x200a: eeprom_start(value); break;
      case 0x404: reg404 = value; break;
      case 0x40f: reg40f = static_cast<uint8_t>(value); break;
      default: break;
    }
  }
};

// The ports: an ID port shared by the ISA cards, EISA slots, MCA POS
// registers and the fixed bases of the other cards. Other ports in the ID
// port's search range read 0 (something else sits there); the rest go to
// the hooks installed before.
class el3_ports {
 public:
  explicit el3_ports(uint16_t id_port = 0x110) : id_port_(id_port) {
    auto& st = state();
    saved_in_ = st.port_in;
    saved_out_ = st.port_out;
    st.port_in = [this](uint16_t port, uint32_t width) { return in(port, width); };
    st.port_out = [this](uint16_t port, uint32_t value, uint32_t width) { out(port, value, width); };
  }
  ~el3_ports() {
    state().port_in = saved_in_;
    state().port_out = saved_out_;
  }
  el3_ports(const el3_ports&) = delete;
  el3_ports& operator=(const el3_ports&) = delete;

  el3_card& add(std::unique_ptr<el3_card> card) {
    cards.push_back(std::move(card));
    return *cards.back();
  }
  // A card in EISA slot `slot` or MCA slot `slot` (POS bytes), or at a
  // fixed base (ISAPnP, PCI).
  el3_card& add_eisa(const uint8_t mac[6], uint32_t slot) {
    el3_card& c = add(std::make_unique<el3_card>(el3_card::kind::eisa, mac));
    c.base = static_cast<uint16_t>(slot << 12);
    return c;
  }
  el3_card& add_mca(const uint8_t mac[6], uint32_t slot, std::vector<uint8_t> pos) {
    uint16_t id = static_cast<uint16_t>(pos[1] << 8 | pos[0]);
    el3_card& c = add(std::make_unique<el3_card>(el3_card::kind::mca, mac, id));
    c.base = static_cast<uint16_t>(((pos[4] & 0xfc) | 2) * 256);
    c.active = true;
    mca_slot_ = slot;
    pos_ = std::move(pos);
    return c;
  }

  std::vector<std::unique_ptr<el3_card>> cards;
  // Writes to the ID port, and to the EISA control ports.
  std::vector<uint8_t> id_writes;
  // ISAPnP: the activate register's values written.
  std::vector<uint8_t> pnp_activations;

 private:
  uint16_t id_port_;
  uint32_t zeros_ = 0;
  size_t seq_at_ = 0;
  uint32_t mca_slot_ = 99;
  std::vector<uint8_t> pos_;
  uint8_t mca_select_ = 0;
  uint8_t pnp_address_ = 0;
  std::function<uint32_t(uint16_t, uint32_t)> saved_in_;
  std::function<void(uint16_t, uint32_t, uint32_t)> saved_out_;

  static const std::vector<uint8_t>& sequence() {
    static const std::vector<uint8_t> s = [] {
      std::vector<uint8_t> v;
      uint8_t b = 0xff;
      for (int i = 0; i < 255; i++) {
        v.push_back(b);
        // The ID sequence's generator, x^8 + x^7 + x^6 + x^3 + x^2 + x + 1.
        b = static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0xcf : 0));
      }
      return v;
    }();
    return s;
  }

  std::vector<el3_card*> id_cards() {
    std::vector<el3_card*> v;
    for (auto& c : cards)
      if (c->card_kind() == el3_card::kind::isa) v.push_back(c.get());
    return v;
  }

  void id_write(uint8_t v) {
    id_writes.push_back(v);
    // The sequence is recognised from two zeros on, in the waiting state.
    zeros_ = v == 0 ? zeros_ + 1 : 0;
    const auto& seq = sequence();
    if (v == 0) {
      for (el3_card* c : id_cards()) c->ids = el3_card::id_state::waiting;
      seq_at_ = zeros_ >= 2 ? 0 : seq_at_;
      if (zeros_ >= 2) seq_at_ = 1;  // armed: the sequence proper comes next
      return;
    }
    if (seq_at_ > 0) {
      if (v == seq[seq_at_ - 1]) {
        if (++seq_at_ == seq.size() + 1) {
          seq_at_ = 0;
          for (el3_card* c : id_cards()) c->ids = el3_card::id_state::listening;
        }
        return;
      }
      seq_at_ = 0;
    }
    for (el3_card* c : id_cards()) {
      if (c->ids != el3_card::id_state::listening) continue;
      if ((v & 0xc0) == 0x80) {
        c->id_shift = c->eeprom[v & 0x3f];
        c->id_bit = 15;
        c->id_ready_ns = state().now_ns + 162'000;
      } else if ((v & 0xf8) == 0xd0) {
        c->tag = v & 7;
      } else if ((v & 0xf8) == 0xd8) {
        if (c->tag != (v & 7)) c->ids = el3_card::id_state::waiting;
      } else if ((v & 0xe0) == 0xe0) {
        c->base = static_cast<uint16_t>(0x200 + 16 * (v & 0x1f));
        c->active = true;
        c->ids = el3_card::id_state::waiting;
      }
    }
  }

  // Cards in contention drive their current EEPROM bit; the line is high
  // when any drives a 1, and a card that drove a 0 against it drops out.
  uint32_t id_read() {
    bool any = false, line = false;
    for (el3_card* c : id_cards())
      if (c->ids == el3_card::id_state::listening && c->id_bit >= 0) {
        any = true;
        bool bit = state().now_ns < c->id_ready_ns || ((c->id_shift >> c->id_bit) & 1);
        line = line || bit;
      }
    if (!any) return 0xff;
    for (el3_card* c : id_cards())
      if (c->ids == el3_card::id_state::listening && c->id_bit >= 0) {
        bool bit = state().now_ns < c->id_ready_ns || ((c->id_shift >> c->id_bit) & 1);
        if (line && !bit) c->ids = el3_card::id_state::waiting;
        c->id_bit--;
      }
    return line ? 1 : 0;
  }

  el3_card* at(uint16_t port) {
    for (auto& c : cards) {
      if (c->card_kind() == el3_card::kind::eisa) continue;
      if (c->answers(port)) return c.get();
    }
    return nullptr;
  }
  el3_card* eisa_slot(uint16_t port) {
    for (auto& c : cards)
      if (c->card_kind() == el3_card::kind::eisa && (port & 0xf000) == c->base) return c.get();
    return nullptr;
  }

  uint32_t in(uint16_t port, uint32_t width) {
    if (!id_cards().empty() && port == id_port_) {
      if (width == 4) ADD_FAILURE() << "a 32-bit read of the ID port";
      return id_read();
    }
    if (el3_card* c = eisa_slot(port)) {
      uint32_t off = port & 0xfff;
      // The slot's id words are read 16 bits at a time.
      if ((off == 0xc80 || off == 0xc82) && width != 2) ADD_FAILURE() << width << "-byte read of EISA id 0x" << std::hex << off;
      if (off == 0xc80) return 0x6d50;
      if (off == 0xc82) return 0x9150;
      if (c->active && off < 0x10) return c->in(port, width);
      ADD_FAILURE() << "EISA slot read at 0x" << std::hex << off << ": the slot has nothing there";
      return 0xffff;
    }
    if (el3_card* c = at(port)) return c->in(port, width);
    if ((mca_select_ & 8) && (mca_select_ & 7) == mca_slot_ && port >= 0x100 && port < 0x108)
      return pos_[port - 0x100];
    if (port >= 0x100 && port < 0x200) return 0;
    return saved_in_ ? saved_in_(port, width) : (width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1);
  }

  void out(uint16_t port, uint32_t value, uint32_t width) {
    if (!id_cards().empty() && port == id_port_) {
      // The ID port takes bytes.
      if (width != 1) ADD_FAILURE() << width << "-byte write to the ID port";
      return id_write(static_cast<uint8_t>(value));
    }
    if (el3_card* c = eisa_slot(port)) {
      uint32_t off = port & 0xfff;
      // The id port takes 0xff (a probe for the id); the control byte
      // reset, enable or disable.
      if (off == 0xc80 && width == 1 && value == 0xff) return;
      if (off == 0xc84 && (width != 1 || !(value == 0 || value == 1 || value == 4)))
        ADD_FAILURE() << "EISA control write 0x" << std::hex << value;
      if (off == 0xc84) {
        id_writes.push_back(static_cast<uint8_t>(value));
        c->active = value == 1;
        return;
      }
      if (c->active && off < 0x10) return c->out(port, value, width);
      return (void)(ADD_FAILURE() << "EISA slot write at 0x" << std::hex << off << ": the slot has nothing there");
    }
    if (el3_card* c = at(port)) return c->out(port, value, width);
    if (port == 0x96) mca_select_ = static_cast<uint8_t>(value);
    if (port == 0x279) pnp_address_ = static_cast<uint8_t>(value);
    if (port == 0xa79 && pnp_address_ == 0x30) {
      pnp_activations.push_back(static_cast<uint8_t>(value));
      for (auto& c : cards)
        if (c->card_kind() == el3_card::kind::c515) c->active = value == 1;
    }
    if (saved_out_) saved_out_(port, value, width);
  }
};

}  // namespace vesk::test
