// A NetXtreme II controller behind its memory BAR, enough for the
// NetXtreme II driver: the indirect window onto chip memory, the boot
// code's shared memory with a mailbox that acknowledges sequence numbers
// some time after each message, the chip reset with its endian check,
// the instruction processors and CPUs that take programs only while
// halted, context memory, the flash interface registers, MDIO to a
// clause-22 PHY from the MII model, the status block, and the two rings:
// transmit when the producer index moves, receive when the test hands it
// a frame. Ring indices skip slot 255 of each page, the page link.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "dma_area.h"
#include "drivers/net/legacy/bnx2.h"  // bnx2_dma, the memory the chip is given
#include "support/driver_bench.h"
#include "support/fake_platform.h"
#include "support/fake_serial.h"

namespace vesk::test {

namespace bnx2_hw {
constexpr uint32_t pci_command = 0x04;
constexpr uint32_t misc_config = 0x68, misc_status = 0x6c, clock_control = 0x70;
constexpr uint32_t window_address = 0x78, window_data = 0x80;
constexpr uint32_t attn_set = 0x88, attn_clear = 0x8c;
constexpr uint32_t swap_diag = 0x418, chip_id = 0x808;
constexpr uint32_t ctx_address = 0x1010, ctx_data = 0x1014;
constexpr uint32_t emac_mode = 0x1400, emac_status = 0x1404, mac_match0 = 0x1410, mac_match1 = 0x1414;
constexpr uint32_t backoff_seed = 0x1498, rx_mtu = 0x149c, mdio_comm = 0x14ac, tx_mode = 0x14bc,
                   tx_lengths = 0x14c4, rx_mode = 0x14c8;
constexpr uint32_t rv2p_command = 0x2800, rv2p_high = 0x2830, rv2p_low = 0x2834, rv2p_proc1 = 0x2838,
                   rv2p_proc2 = 0x283c;
constexpr uint32_t nvm_cfg1 = 0x6414, nvm_cfg2 = 0x6418, nvm_cfg3 = 0x641c, nvm_access = 0x6424,
                   nvm_write1 = 0x6428;
constexpr uint32_t hc_status_low = 0x6810, hc_status_high = 0x6814;
constexpr uint32_t rx_producer = 0x10004, rx_bseq = 0x10008, tx_producer = 0x11088, tx_bseq = 0x11090;
// Context memory: the receive ring's address at 0x14, the transmit
// ring's at 0x8a4 (their high halves at 0x10 and 0x8a0).
constexpr uint32_t ctx_rx_high = 0x10, ctx_rx_low = 0x14, ctx_tx_high = 0x8a0, ctx_tx_low = 0x8a4;
// Shared memory offsets.
constexpr uint32_t shm_reset_signature = 0x00, shm_driver_mb = 0x04, shm_fw_mb = 0x08, shm_link = 0x0c,
                   shm_fw_signature = 0x20, shm_mac_high = 0x50, shm_mac_low = 0x54;
constexpr uint32_t reset_signature = 0x4841564b;
// CPUs: register block and local memory in the indirect space.
struct cpu_map {
  uint32_t regs, memory;
};
constexpr cpu_map cpus[4] = {{0xc5000, 0xe0000}, {0x45000, 0x60000}, {0x85000, 0xa0000}, {0x105000, 0x120000}};
constexpr uint32_t cpu_mode = 0x0, cpu_pc = 0x1c, cpu_halt = 0x400;
constexpr uint32_t cpu_memory_size = 0x10000;
}  // namespace bnx2_hw

class bnx2_model {
 public:
  using bytes = std::vector<uint8_t>;

  bnx2_model(bench_function& fn, uint32_t chip) : fn_(fn), regs_(fn.regs) {
    pci_function_model& c = fn.config();
    c.set16(0x06, 0x0010);  // a capability list
    c.set8(0x34, 0x40);
    c.set8(0x40, 0x01);  // power management, then PCI-X
    c.set8(0x41, 0x50);
    c.set16(0x44, 0x0003);  // in D3hot
    c.set8(0x50, 0x07);
    c.set8(0x51, 0x00);
    c.set16(0x52, 0x0002);
    regs_.regs[bnx2_hw::chip_id] = chip;
    regs_.regs[bnx2_hw::misc_status] = 0x08;  // PCI-X, 64-bit
    regs_.regs[bnx2_hw::clock_control] = 7;   // 133 MHz
    regs_.regs[bnx2_hw::nvm_cfg1] = 0x40000000 | (0x4f808201 & 0x3c000000);
    // Left over from the boot code: block addresses the driver must set.
    for (uint32_t r : {0x6810u, 0x6814u, 0x6818u, 0x681cu, 0x6824u, 0x6834u, 0x6838u}) regs_.regs[r] = 0xfee1dead;
    regs_.regs[0x3c08] = 0x7f;
    regs_.regs[0x5008] = 0x0f000001;
    mem[shmem + bnx2_hw::shm_fw_signature] = 0x44564901;
    mac({0x00, 0x10, 0x18, 0xaa, 0xbb, 0xcc});

    // The direct registers the chip has in BAR 0, each 32 bits wide but
    // the two producer indices (16 bits); any other offset or width fails
    // the test.
    for (uint32_t r : {0x04u,    0x68u,    0x6cu,    0x70u,    0x78u,    0x80u,    0x84u,    0x88u,    0x8cu,
                       0x418u,   0x808u,   0x810u,   0x814u,   0x8b4u,   0x8bcu,   0xc08u,   0x1008u,  0x100cu,
                       0x1010u,  0x1014u,  0x1400u,  0x1404u,  0x1408u,  0x1410u,  0x1414u,  0x1498u,  0x149cu,
                       0x14acu,  0x14bcu,  0x14c4u,  0x14c8u,  0x1808u,  0x1820u,  0x2800u,  0x2808u,  0x2830u,
                       0x2834u,  0x2838u,  0x283cu,  0x3c08u,  0x3c1cu,  0x3c20u,  0x5008u,  0x5c08u,  0x6414u,
                       0x6418u,  0x641cu,  0x6424u,  0x6428u,  0x6800u,  0x6808u,  0x680cu,  0x6810u,  0x6814u,
                       0x6818u,  0x681cu,  0x6820u,  0x6824u,  0x6828u,  0x682cu,  0x6830u,  0x6834u,  0x6838u,
                       0x6840u,  0x6844u,  0x10008u, 0x11090u})
      regs_.declare(r, reg_device::w32);
    regs_.declare_block(0x14d0, 8, 4, reg_device::w32);  // the multicast hash
    regs_.declare(bnx2_hw::rx_producer, reg_device::w16);
    regs_.declare(bnx2_hw::tx_producer, reg_device::w16);
    regs_.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t value) { written(reg, bytes, uint32_t(value)); };
    regs_.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> { return read(reg); };
    phy.regs[0] = 0x1140;
    phy.regs[1] = 0x7949;
    phy.regs[2] = 0x0020;
    phy.regs[3] = 0x6050;
    phy.regs[4] = 0x01e1;
    phy.regs[9] = 0x0300;
  }

  void mac(const bytes& m) {
    mem[shmem + bnx2_hw::shm_mac_high] = uint32_t(m[0]) << 8 | m[1];
    mem[shmem + bnx2_hw::shm_mac_low] = uint32_t(m[2]) << 24 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 8 | m[5];
  }
  // A shared-memory base that the chip names at 0x160004.
  void move_shmem(uint32_t base) {
    std::map<uint32_t, uint32_t> moved;
    for (auto& [a, v] : mem)
      if (a >= shmem && a < shmem + 0x400) moved[base + (a - shmem)] = v;
    for (auto& [a, v] : moved) mem[a] = v;
    shmem = base;
    mem[0x160000] = 0x53530000;
    mem[0x160004] = base;
  }
  uint32_t shm(uint32_t offset) { return mem[shmem + offset]; }
  void set_shm(uint32_t offset, uint32_t v) { mem[shmem + offset] = v; }

  // ---- State a test sets or reads ----
  std::map<uint32_t, uint32_t> mem;  // the indirect space
  uint32_t shmem = 0x167c00;
  // The boot code acknowledges a message this long after it arrived,
  // with this status; never: it does not answer.
  uint64_t ack_after_ms = 20;
  uint32_t ack_status = 0;
  // Driver messages, chip resets and CPU starts in order.
  std::vector<std::string> events;
  std::vector<uint32_t> messages;
  // The reset-in-progress bits read set this many times after a reset.
  uint64_t reset_busy_reads = 2;
  // Every CPU's local memory writes made while it ran (a fault).
  int writes_while_running = 0;
  std::map<uint32_t, uint32_t> cpu_start;  // CPU number -> program counter at its start
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> rv2p[2];
  int rv2p_starts[2] = {};
  std::map<uint32_t, uint32_t> ctx;
  // Context pages as mapped: the page each virtual address was given.
  std::map<uint32_t, uint32_t> ctx_pages;
  // The receive-buffer pool of a 5706 A0: what an allocation hands out
  // (bit 9 set: a buffer that must stay allocated), and what came back.
  std::vector<uint32_t> rbuf_pool;
  std::vector<uint32_t> rbuf_freed;
  mii_phy phy;
  uint32_t phy_address = 1;
  bool mdio_stuck = false;
  wire_capture wire;
  uint32_t tx_bytes = 0;
  uint16_t hw_tx = 0, hw_rx = 0;
  bool tx_hold = false;

  uint32_t reg(uint32_t r) const { return regs_.regs.count(r) ? uint32_t(regs_.regs.at(r)) : 0; }
  uint8_t* status_block() {
    if (reg(bnx2_hw::hc_status_high) != 0) {
      ADD_FAILURE() << "a status block above 4 GiB";
      return nullptr;
    }
    return at(reg(bnx2_hw::hc_status_low), 56);
  }

  // The PHY's link changed (the test changed its registers): the chip
  // raises the link attention.
  void link_event() { sense_link(true); }

  // The chip stores a frame into the next posted receive buffer: false
  // when none is posted. `claimed` is the length the header reports (0:
  // the frame and its check sequence).
  bool receive(const bytes& frame, uint32_t status = 0, uint32_t claimed = 0) {
    uint16_t posted = uint16_t(reg(bnx2_hw::rx_producer));
    uint16_t slot = hw_rx;
    if ((slot & 0xff) == 0xff) slot++;  // the page link
    if (slot == posted) return false;
    EXPECT_EQ(ctx[bnx2_hw::ctx_rx_high], 0u);
    uint8_t* d = at(ctx[bnx2_hw::ctx_rx_low] + (slot & 0xff) * 16u, 16);
    if (!d) return false;
    EXPECT_EQ(load_le32(d), 0u) << "address high";
    uint32_t size = load_le32(d + 8);
    EXPECT_EQ(size, 1540u);
    EXPECT_EQ(load_le32(d + 12), 0x0cu);
    bytes padded = frame;
    if (padded.size() < 60) padded.resize(60, 0);
    if (18 + padded.size() + 4 > size) return false;
    uint8_t* b = at(load_le32(d + 4), size);
    if (!b) return false;
    std::memset(b, 0, 18);
    store_le32(b, status);
    store_le16(b + 10, uint16_t(claimed ? claimed : padded.size() + 4));
    std::memcpy(b + 18, padded.data(), padded.size());
    hw_rx = uint16_t(slot + 1);
    if (uint8_t* sb = status_block()) store_le16(sb + 18, hw_rx);
    return true;
  }

 private:
  uint8_t* at(uint64_t address, size_t length) {
    return dma_area_at(reinterpret_cast<uintptr_t>(bnx2_dma), sizeof(bnx2_dma_area), address, length, "chip");
  }

  std::optional<uint64_t> read(uint32_t reg) {
    switch (reg) {
      case bnx2_hw::window_data: return read_ind(uint32_t(regs_.regs[bnx2_hw::window_address]));
      case bnx2_hw::misc_config:
        if (reset_busy_left_) {
          if (reset_busy_left_ != never) reset_busy_left_--;
          return regs_.regs[reg] | 0x300;
        }
        return regs_.regs[reg] & ~uint64_t(0x300);
      case bnx2_hw::swap_diag:
        // The chip swaps as the last reset's configuration said: bits 3
        // and 7 of the reset write.
        return (regs_.regs[bnx2_hw::misc_config] & 0x88) == 0x88 ? 0x01020304u : 0x04030201u;
      case bnx2_hw::mdio_comm:
        if (mdio_stuck) return regs_.regs[reg] | (1u << 29);
        return std::nullopt;
      default: return std::nullopt;
    }
  }

  uint32_t read_ind(uint32_t a) {
    if (a == 0x200004) return uint32_t(rbuf_pool.size() - rbuf_next_) & 0x3ff;
    if (a == 0x200010) {
      EXPECT_TRUE(rbuf_armed_) << "an allocation without its command";
      rbuf_armed_ = false;
      return rbuf_next_ < rbuf_pool.size() ? rbuf_pool[rbuf_next_++] : 0;
    }
    if (a == shmem + bnx2_hw::shm_fw_mb && pending_ && state().now_ns >= ack_at_ns_) {
      mem[a] = ack_status << 16 | pending_seq_;
      pending_ = false;
    }
    return mem[a];
  }

  void written(uint32_t reg, uint32_t bytes, uint32_t v) {
    switch (reg) {
      case bnx2_hw::window_data: return write_ind(uint32_t(regs_.regs[bnx2_hw::window_address]), v);
      case bnx2_hw::misc_config:
        if (v & 0x100) chip_reset();
        return;
      case bnx2_hw::ctx_data: ctx[uint32_t(regs_.regs[bnx2_hw::ctx_address])] = v; return;
      case 0x1008:
        if (v) ctx_pages[v] = uint32_t(regs_.regs[0x100c]);
        return;
      case bnx2_hw::rv2p_proc1:
      case bnx2_hw::rv2p_proc2:
        if (v & 0x80000000)
          rv2p[reg == bnx2_hw::rv2p_proc2][v & 0x7fff] = {uint32_t(regs_.regs[bnx2_hw::rv2p_high]),
                                                          uint32_t(regs_.regs[bnx2_hw::rv2p_low])};
        return;
      case bnx2_hw::rv2p_command:
        if (v & 0x10000) rv2p_starts[0]++;
        if (v & 0x20000) rv2p_starts[1]++;
        return;
      case bnx2_hw::mdio_comm: return mdio(v);
      case bnx2_hw::attn_set:
      case bnx2_hw::attn_clear:
        if (uint8_t* sb = status_block()) {
          uint32_t ack = load_le32(sb + 4);
          store_le32(sb + 4, reg == bnx2_hw::attn_set ? ack | v : ack & ~v);
        }
        return;
      case bnx2_hw::emac_status:
        // The link-change bit clears when written 1; the link bit is the PHY's.
        regs_.regs[reg] = emac_status_ & ~uint64_t(v & 0x1000);
        emac_status_ = uint32_t(regs_.regs[reg]);
        return;
      case bnx2_hw::tx_producer:
        EXPECT_EQ(bytes, 2u);
        return transmit(uint16_t(v));
      case bnx2_hw::tx_bseq:
        EXPECT_EQ(v, tx_bytes) << "the transmit byte sequence";
        return;
      default: return;
    }
  }

  void write_ind(uint32_t a, uint32_t v) {
    if (a == 0x200000 && v == 0x20) rbuf_armed_ = true;
    if (a == 0x200014) rbuf_freed.push_back(v);
    if (a == shmem + bnx2_hw::shm_driver_mb) {
      messages.push_back(v);
      char text[32];
      snprintf(text, sizeof(text), "message %#x", v);
      events.push_back(text);
      if (ack_after_ms != never) {
        pending_ = true;
        pending_seq_ = v & 0xffff;
        ack_at_ns_ = state().now_ns + ack_after_ms * 1'000'000;
      }
    }
    for (uint32_t i = 0; i < 4; i++) {
      const bnx2_hw::cpu_map& c = bnx2_hw::cpus[i];
      if (a >= c.memory && a < c.memory + bnx2_hw::cpu_memory_size && !halted_[i]) writes_while_running++;
      if (a == c.regs + bnx2_hw::cpu_mode) {
        bool halt = v & bnx2_hw::cpu_halt;
        if (halted_[i] && !halt) {
          cpu_start[i] = mem[c.regs + bnx2_hw::cpu_pc];
          events.push_back("cpu " + std::to_string(i + 1) + " started");
        }
        halted_[i] = halt;
      }
    }
    mem[a] = v;
  }

  void chip_reset() {
    events.push_back(mem[shmem + bnx2_hw::shm_reset_signature] == bnx2_hw::reset_signature ? "reset, signed"
                                                                                         : "reset");
    mem[shmem + bnx2_hw::shm_reset_signature] = 0;
    reset_busy_left_ = reset_busy_reads;
    // Context memory holds what it held: the driver sets what it uses.
    for (uint32_t a = 0x800; a < 0x900; a += 4) ctx[a] = 0xc0ffee00 | a;
    hw_tx = hw_rx = 0;
    tx_bytes = 0;
    for (bool& h : halted_) h = false;
  }

  void mdio(uint32_t v) {
    uint32_t address = v >> 21 & 0x1f, r = v >> 16 & 0x1f;
    uint32_t data = 0xffff;
    if ((v & 0x0c000000) == 0x08000000) {
      if (address == phy_address) data = uint32_t(phy.port()->ops->read(phy.port(), r)) & 0xffff;
    } else if ((v & 0x0c000000) == 0x04000000) {
      if (address == phy_address) (void)phy.port()->ops->write(phy.port(), r, v & 0xffff);
      data = v & 0xffff;
      sense_link(false);
    }
    regs_.regs[bnx2_hw::mdio_comm] = (v & ~(1u << 29) & 0xffff0000) | data;
  }

  // The MAC follows the PHY's link; a change raises the attention.
  void sense_link(bool forced) {
    bool up = phy.regs[1] & 4;
    if (up == link_ && !forced) return;
    link_ = up;
    emac_status_ = (up ? 0x800u : 0u) | 0x1000u;
    regs_.regs[bnx2_hw::emac_status] = emac_status_;
    if (uint8_t* sb = reg(bnx2_hw::hc_status_low) ? status_block() : nullptr) {
      uint32_t bits = load_le32(sb);
      store_le32(sb, up ? bits | 1 : bits & ~1u);
    }
  }

  void transmit(uint16_t producer) {
    EXPECT_EQ(ctx[bnx2_hw::ctx_tx_high], 0u);
    for (int guard = 0; guard < 512 && hw_tx != producer; guard++) {
      if ((hw_tx & 0xff) == 0xff) {
        hw_tx++;
        continue;
      }
      uint8_t* d = at(ctx[bnx2_hw::ctx_tx_low] + (hw_tx & 0xff) * 16u, 16);
      if (!d) return;
      EXPECT_EQ(load_le32(d), 0u) << "address high";
      EXPECT_EQ(load_le32(d + 12), 0xc0u) << "one frame per descriptor";
      uint32_t length = load_le32(d + 8);
      uint8_t* f = at(load_le32(d + 4), length);
      if (!f) return;
      wire.add(f, length);
      tx_bytes += length;
      hw_tx++;
    }
    if (tx_hold) return;
    if (uint8_t* sb = status_block()) store_le16(sb + 10, hw_tx);
  }

  bench_function& fn_;
  reg_device& regs_;
  bool pending_ = false;
  uint32_t pending_seq_ = 0;
  uint64_t ack_at_ns_ = 0;
  uint64_t reset_busy_left_ = 0;
  bool halted_[4] = {};
  size_t rbuf_next_ = 0;
  bool rbuf_armed_ = false;
  bool link_ = false;
  uint32_t emac_status_ = 0;
};

}  // namespace vesk::test
