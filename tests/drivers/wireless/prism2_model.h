// A model of the hfa384x MAC with its station firmware, behind either
// register variant (the I/O ports at their own offsets, or memory at twice
// them): commands with their completion event, frame buffers reached
// through buffer-access path 0, the records the firmware keeps, link-status
// information frames, and frames on an Ethernet-looking far side that the
// test plays. The register map here is the model's own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "support/driver_bench.h"
#include "support/fake_wire.h"

namespace prism2_test {

using namespace vesk::test;

class hfa_model {
 public:
  // Registers, as offsets in 16-bit-register units of the I/O variant.
  static constexpr uint32_t command = 0x00, param0 = 0x02, status = 0x08, resp0 = 0x0a, info_fid = 0x10;
  static constexpr uint32_t select0 = 0x18, offset0 = 0x1c, rx_fid = 0x20, alloc_fid = 0x22, tx_fid = 0x24;
  static constexpr uint32_t ev_stat = 0x30, int_en = 0x32, ev_ack = 0x34, data0 = 0x36;
  static constexpr uint16_t ev_rx = 0x01, ev_tx = 0x02, ev_tx_exc = 0x04, ev_alloc = 0x08, ev_cmd = 0x10,
                            ev_info = 0x80;

  hfa_model(reg_device& regs, uint32_t stride, const mac_address& own) : regs_(regs), stride_(stride) {
    // Every register is 16 bits wide; those the firmware alone sets take
    // no write.
    auto declare = [&](uint32_t reg, uint64_t bits) { regs_.declare(reg * stride_, reg_device::w16, bits); };
    declare(command, 0x013f);  // command code, and the write bit of a record access
    declare(param0, 0xffff);
    declare(0x04, 0xffff);     // parameters 1 and 2
    declare(0x06, 0xffff);
    declare(status, 0);
    declare(resp0, 0);
    declare(0x0c, 0);          // responses 1 and 2
    declare(0x0e, 0);
    declare(info_fid, 0);
    declare(select0, 0xffff);
    declare(offset0, 0x1ffe);  // an even offset up to 0x1000; busy and error are the firmware's
    declare(rx_fid, 0);
    declare(alloc_fid, 0);
    declare(tx_fid, 0);
    declare(ev_stat, 0);
    declare(int_en, 0xffff);
    declare(ev_ack, 0xffff);
    declare(data0, 0xffff);
    records[0xfc01] = bytes(own.begin(), own.end());
    records[0xfd42] = bytes(bssid.begin(), bssid.end());
    regs_.on_read = [this](uint32_t reg, uint32_t bytes) -> std::optional<uint64_t> {
      if (bytes != 2) wrong_width++;
      return read(reg / stride_);
    };
    regs_.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t v) {
      if (bytes != 2) wrong_width++;
      write(reg / stride_, static_cast<uint16_t>(v));
    };
  }
  ~hfa_model() {
    regs_.on_read = nullptr;
    regs_.on_write = nullptr;
  }

  static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
  static void put16(bytes& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  }

  std::optional<uint64_t> read(uint32_t reg) {
    switch (reg) {
      case command:
        if (busy_reads) return busy_reads--, 0x8000 | last_command;
        return last_command;
      case ev_stat:
        if (info_due) {
          info_due = false;
          next_info();
        }
        return ev;
      case offset0:
        if (bap_busy_reads) return bap_busy_reads--, 0x8000 | offset;
        return offset | (buffers.count(selected) ? 0 : 0x4000);
      case data0: {
        bytes& b = buffers[selected];
        if (b.size() < offset + 2u) b.resize(offset + 2u);
        uint16_t w = le16(&b[offset]);
        offset = static_cast<uint16_t>(offset + 2);
        data_reads++;
        return w;
      }
      default:
        return std::nullopt;
    }
  }

  void write(uint32_t reg, uint16_t v) {
    switch (reg) {
      case command:
        execute(v);
        break;
      case ev_ack:
        ev &= static_cast<uint16_t>(~v);
        // The next report comes a while after this one was taken.
        if (v & ev_info) info_due = true;
        if (v & ev_rx) next_rx();
        break;
      case select0:
        selected = v;
        // Records are always there to be written through the path.
        if (v >= 0xfc00 && !buffers.count(v)) buffers[v] = bytes(64, 0);
        break;
      case offset0:
        offset = v;
        break;
      case data0:
        put16(buffers[selected], offset, v);
        written_end[selected] = std::max<uint32_t>(written_end[selected], offset + 2u);
        offset = static_cast<uint16_t>(offset + 2);
        data_writes++;
        break;
      case status:
      case resp0:
      case 0x0c:
      case 0x0e:
      case info_fid:
      case rx_fid:
      case alloc_fid:
      case tx_fid:
      case ev_stat:
        ADD_FAILURE() << "register 0x" << std::hex << reg << " is the firmware's to set";
        break;
      default:
        break;
    }
  }

  void set(uint32_t reg, uint16_t v) { regs_.regs[reg * stride_] = v; }
  uint16_t get(uint32_t reg) { return static_cast<uint16_t>(regs_.regs[reg * stride_]); }

  void execute(uint16_t cmd) {
    uint16_t p0 = get(param0);
    // The commands the driver has any business giving.
    static constexpr uint16_t known[] = {0x0000, 0x0001, 0x000a, 0x000b, 0x0021, 0x0121};
    if (std::find(std::begin(known), std::end(known), cmd) == std::end(known))
      ADD_FAILURE() << "command 0x" << std::hex << cmd << " is none the firmware takes";
    commands.push_back({cmd, p0});
    last_command = cmd;
    uint16_t result = 0;
    switch (cmd) {
      case 0x0000:
        break;
      case 0x0001:
        enabled = true;
        next_info();
        break;
      case 0x000a: {
        uint16_t fid = next_fid++;
        buffers[fid] = bytes(p0, 0);
        set(alloc_fid, fid);
        if (!alloc_silent) ev |= ev_alloc;
        break;
      }
      case 0x000b:
        transmit(p0);
        break;
      case 0x0021:
        if (records.count(p0)) {
          bytes b;
          put16(b, 0, static_cast<uint16_t>(records[p0].size() / 2 + 1));
          put16(b, 2, p0);
          b.insert(b.end(), records[p0].begin(), records[p0].end());
          buffers[p0] = b;
        } else {
          result = 0x7f;
        }
        break;
      case 0x0121: {
        bytes& b = buffers[p0];
        uint16_t words = b.size() >= 4 ? le16(&b[0]) : 0;
        if (b.size() < 4 || le16(&b[2]) != p0 || words < 1 || b.size() < 4u + (words - 1) * 2u) {
          bad_records++;
          break;
        }
        // A record is its header's words long; writing past them is
        // writing into whatever the firmware keeps behind it.
        if (written_end[p0] > 4u + (words - 1) * 2u) bad_records++;
        written_end.erase(p0);
        written[p0] = bytes(b.begin() + 4, b.begin() + 4 + (words - 1) * 2);
        write_order.push_back(p0);
        break;
      }
      default:
        result = 0x7f;
        break;
    }
    set(status, static_cast<uint16_t>(result << 8 | (cmd & 0xff)));
    set(resp0, p0);
    if (!command_silent) ev |= ev_cmd;
  }

  // Link-status reports, one information frame each.
  void next_info() {
    if (!enabled || link_reports.empty() || (ev & ev_info)) return;
    uint16_t report = link_reports.front();
    link_reports.pop_front();
    bytes b;
    put16(b, 0, info_words ? info_words : 2);
    put16(b, 2, info_type);
    put16(b, 4, report);
    // Each report in a frame of its own: the next may come while the
    // driver still reads this one.
    uint16_t fid = static_cast<uint16_t>(0x0300 + info_count++ % 8);
    buffers[fid] = b;
    set(info_fid, fid);
    ev |= ev_info;
  }

  struct tx_record {
    bytes descriptor;
    bytes data;  // data length bytes from offset 60
  };
  void transmit(uint16_t fid) {
    if (!buffers.count(fid)) return bad_records++, void();
    bytes& b = buffers[fid];
    if (b.size() < 60) b.resize(60);
    uint16_t length = le16(&b[44]);
    if (b.size() < 60u + length) b.resize(60u + length);
    tx_record rec{bytes(b.begin(), b.begin() + 60), bytes(b.begin() + 60, b.begin() + 60 + length)};
    sent.push_back(rec);
    if (tx_exception) {
      put16(b, 0, tx_error_status);
      set(tx_fid, fid);
      ev |= ev_tx_exc;
      return;
    }
    set(tx_fid, fid);
    ev |= ev_tx;
    // Bridged: an Ethernet frame from address 3, address 2 and the SNAP type.
    if (rec.data.size() < 8 || !peer) return;
    bytes eth(b.begin() + 30, b.begin() + 36);
    eth.insert(eth.end(), b.begin() + 24, b.begin() + 30);
    eth.insert(eth.end(), rec.data.begin() + 6, rec.data.end());
    for (const bytes& reply : peer(eth)) deliver(reply);
  }

  // An Ethernet frame from the far side, as the firmware stores it.
  void deliver(const bytes& eth, std::optional<uint16_t> length_override = std::nullopt) {
    bytes b(60, 0);
    std::copy(eth.begin(), eth.begin() + 12, b.begin() + 46);
    const uint8_t snap[6] = {0xaa, 0xaa, 0x03, 0, 0, 0};
    b.insert(b.end(), snap, snap + 6);
    b.insert(b.end(), eth.begin() + 12, eth.end());
    put16(b, 44, length_override ? *length_override : static_cast<uint16_t>(b.size() - 60));
    b.resize(4096, 0x77);
    rx_pending.push_back(b);
    next_rx();
  }
  void next_rx() {
    if (rx_pending.empty() || (ev & ev_rx)) return;
    uint16_t fid = static_cast<uint16_t>(0x0400 + rx_count++ % 16);
    buffers[fid] = rx_pending.front();
    rx_pending.pop_front();
    set(rx_fid, fid);
    ev |= ev_rx;
  }

  const mac_address bssid = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x07};
  std::map<uint16_t, bytes> buffers;
  std::map<uint16_t, bytes> records;
  std::map<uint16_t, bytes> written;
  // How far the driver wrote into each buffer through the path.
  std::map<uint16_t, uint32_t> written_end;
  std::vector<uint16_t> write_order;
  std::vector<std::pair<uint16_t, uint16_t>> commands;
  std::deque<uint16_t> link_reports;
  uint16_t info_type = 0xf200;
  uint16_t info_words = 0;
  std::vector<tx_record> sent;
  std::deque<bytes> rx_pending;
  std::function<std::vector<bytes>(const bytes&)> peer;
  uint16_t ev = 0;
  uint16_t last_command = 0;
  uint16_t selected = 0, offset = 0;
  uint16_t next_fid = 0x0100;
  uint32_t rx_count = 0, info_count = 0;
  uint32_t busy_reads = 0, bap_busy_reads = 0;
  uint32_t data_reads = 0, data_writes = 0;
  uint32_t wrong_width = 0, bad_records = 0;
  bool info_due = false;
  bool enabled = false, alloc_silent = false, command_silent = false, tx_exception = false;
  uint16_t tx_error_status = 0;

 private:
  reg_device& regs_;
  uint32_t stride_;
};

}  // namespace prism2_test
