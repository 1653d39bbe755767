// A model of a vendor-14e4 gigabit controller, written from the chip's
// description: the configuration-space register and memory windows, NIC
// memory with the boot code's mailbox and configuration block, the serial
// EEPROM, the DMA test engine, a PHY behind the MI interface, the block
// enables, the chip reset and its boot-code handshake, the status block
// and the send, standard and return rings.
//
// The register map here is the model's own; nothing comes from the
// driver's sources.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "core/byteorder.h"
#include "support/driver_bench.h"

namespace g14e4_test {

using namespace vesk::test;
using bytes = std::vector<uint8_t>;

// Configuration space.
constexpr uint32_t c_host_control = 0x68, c_pci_state = 0x70, c_reg_addr = 0x78, c_mem_addr = 0x7c,
                   c_reg_data = 0x80, c_mem_data = 0x84, c_std_prod = 0x9c, c_ret_cons = 0xa4;
constexpr uint32_t cap_pm_at = 0x40, cap_pcix_at = 0x48, cap_exp_at = 0x50;

// Registers.
constexpr uint32_t r_mac_mode = 0x400, r_mac_status = 0x404, r_led = 0x40c, r_mac0 = 0x410, r_mi_com = 0x44c,
                   r_mi_mode = 0x454, r_tx_mode = 0x45c, r_tx_len = 0x464, r_rx_mode = 0x468, r_rules = 0x480,
                   r_sdi = 0x0c00, r_sdc = 0x1000, r_sbdi = 0x1400, r_sbdc = 0x1800, r_sbds = 0x1c00,
                   r_rlp = 0x2000, r_rdbdi = 0x2400, r_std_rcb = 0x2450, r_rdc = 0x2800, r_rbdi = 0x2c00,
                   r_rbdc = 0x3000, r_coal = 0x3c00, r_sb_high = 0x3c38, r_sb_low = 0x3c3c, r_arbiter = 0x4000,
                   r_bufmgr = 0x4400, r_rdma = 0x4800, r_wdma = 0x4c00, r_cpu_mode = 0x5100,
                   r_mailbox = 0x5600, r_dma_rd_enq = 0x5c28, r_dma_wr_enq = 0x5c78, r_dma_rd_deq = 0x5cd8,
                   r_dma_wr_deq = 0x5d08, r_misc = 0x6804, r_fw_event = 0x6810, r_eeprom_addr = 0x6838,
                   r_eeprom_data = 0x683c, r_dma_ctl = 0x6c, r_clock = 0x74, r_otp_ctl = 0x7504,
                   r_otp_status = 0x7508, r_otp_addr = 0x750c, r_otp_data = 0x7514, r_irq_mbox = 0x204;
// Mailbox offsets from the mailbox base.
constexpr uint32_t mb_tx_prod = 0x304;
// NIC memory.
constexpr uint32_t m_send_rcb = 0x100, m_ret_rcb = 0x200, m_fw_mbox = 0xb50, m_cfg_sig = 0xb54, m_cfg_word = 0xb58,
                   m_cfg_ver = 0xb5c, m_cfg_phy = 0xb74, m_fw_cmd = 0xb78, m_mac_hi = 0xc14, m_mac_lo = 0xc18,
                   m_cfg_word2 = 0xd38;
constexpr uint32_t magic = 0x4b657654, magic_done = 0xb49a89ab;
constexpr uint32_t misc_ephy_off = 0x200000;

struct profile {
  const char* name;
  uint16_t vendor = 0x14e4;
  uint16_t device = 0x1644;
  uint16_t host_rev = 0x0100;     // upper half of the host control register
  uint32_t product_reg = 0;       // where the product id sits (0: nowhere)
  uint32_t product_id = 0;
  bool express = false;
  uint16_t link_control = 0;
  bool pcix = false;
  uint32_t pci_state = 0;
  uint32_t misc = 0;              // read-only bits of the miscellaneous configuration register
  uint32_t clock = 0;
  bool asic_c = false;            // the 10/100 generation with its own firmware handshake
  uint32_t phy_id = 0x60008110;   // 0: no PHY answers
  uint32_t phy_address = 1;
  bool boot_code = true;
  bool config_block = false;
  uint32_t config_word = 0x100, config_word2 = 0, config_version = 0, config_phy = 0;
  uint16_t subsys_vendor = 0, subsys_id = 0;
  bool mac_mailbox = true;
  std::array<uint8_t, 6> mailbox_mac{0x02, 0x10, 0x18, 0x01, 0x02, 0x03};
  bool eeprom_works = true;
  std::array<uint8_t, 6> eeprom_mac{0x06, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::array<uint8_t, 6> register_mac{0x0a, 0x10, 0x18, 0x4d, 0x4e, 0x4f};
  uint32_t eeprom_mac_at = 0x7c;
  int dma_bad_rounds = 0;         // from-device DMA corrupts until the 16-byte boundary (or for ever: -1)
  uint32_t otp = 0;
  std::map<uint32_t, uint32_t> preset;  // registers as power-on leaves them
};

class chip {
 public:
  chip(bench_function& f, const profile& p) : fn(f), p(p), nic(0x8000, 0) {
    pci_function_model& c = f.config();
    c.set16(0x2c, p.subsys_vendor);
    c.set16(0x2e, p.subsys_id);
    c.set32(c_host_control, uint32_t{p.host_rev} << 16);
    c.set32(c_pci_state, p.pci_state);
    if (p.product_reg) c.set32(p.product_reg, p.product_id);
    // Capabilities: power management, then PCI-X or PCI Express.
    c.set16(0x06, 0x10);
    c.set8(0x34, cap_pm_at);
    c.set8(cap_pm_at, 1);
    uint8_t next = 0;
    if (p.pcix) next = cap_pcix_at;
    if (p.express) next = cap_exp_at;
    c.set8(cap_pm_at + 1, next);
    if (p.pcix) c.set8(cap_pcix_at, 7);
    if (p.express) {
      c.set8(cap_exp_at, 0x10);
      c.set16(cap_exp_at + 0x10, p.link_control);
    }
    c.before_read = [this](uint32_t r, uint32_t) { before_read(r); };
    c.after_write = [this](uint32_t r, uint32_t, uint32_t v) { after_write(r, v); };
    // One register file behind both ways in: the configuration-space
    // window and the memory-mapped BAR (the 10/100 generation's mailboxes),
    // a 64 KiB BAR, strict about what the chip has.
    f.resize_bar0(0x10000);
    declare_registers();
    f.regs.on_read = [this](uint32_t r, uint32_t) -> std::optional<uint64_t> { return reg_read(r); };
    f.regs.on_write = [this](uint32_t r, uint32_t, uint64_t v) { reg_write(r, uint32_t(v)); };
    ephy_off = p.asic_c;  // the 10/100 PHY comes up powered down
    power_on();
    if (p.config_block) {
      nic[m_cfg_sig / 4] = magic;
      nic[m_cfg_word / 4] = p.config_word;
      nic[m_cfg_ver / 4] = p.config_version << 16;
      nic[m_cfg_phy / 4] = p.config_phy;
      nic[m_cfg_word2 / 4] = p.config_word2;
    }
    // Statistics the chip kept before the driver came: cleared at open.
    if (!p.asic_c)
      for (uint32_t m = 0x320; m < 0xb50; m += 4) nic[m / 4] = 0x5a5a0000 | m;
    if (p.mac_mailbox) {
      const auto& m = p.mailbox_mac;
      nic[m_mac_hi / 4] = 0x484b0000 | m[0] << 8 | m[1];
      nic[m_mac_lo / 4] = uint32_t(m[2]) << 24 | m[3] << 16 | m[4] << 8 | m[5];
    }
    const auto& e = p.eeprom_mac;
    eeprom[p.eeprom_mac_at] = uint32_t(e[0]) << 16 | uint32_t(e[1]) << 24;
    eeprom[p.eeprom_mac_at + 4] = e[2] | e[3] << 8 | e[4] << 16 | uint32_t(e[5]) << 24;
    const auto& m = p.register_mac;
    regs[r_mac0] = m[0] << 8 | m[1];
    regs[r_mac0 + 4] = uint32_t(m[2]) << 24 | m[3] << 16 | m[4] << 8 | m[5];
    shadows[0] = 0x0400;  // the DSP clock off
    phy_regs[0] = 0x1140;
    phy_regs[1] = 0x7949;
    phy_regs[4] = 0x01e1;
    phy_regs[9] = 0x0300;
    phy_regs[2] = uint16_t(p.phy_id >> 10);
    phy_regs[3] = uint16_t((p.phy_id >> 16 & 0xfc00) | (p.phy_id & 0x3ff));
  }
  ~chip() {
    fn.config().before_read = nullptr;
    fn.config().after_write = nullptr;
    fn.regs.on_read = nullptr;
    fn.regs.on_write = nullptr;
  }

  // ---- What tests drive ----

  // A frame from the wire into the next posted standard buffer, then the
  // return ring and the status block. False when nothing is posted or
  // the receiver is not on.
  bool receive(const bytes& frame, uint32_t error_word = 0, int length = -1) {
    if (!(regs[r_rx_mode] & 2) || !(regs[r_wdma] & 2) || !(regs[r_rlp] & 2) || !(regs[r_rbdi] & 2) ||
        !(regs[r_arbiter] & 2))
      return false;
    if (std_pos == std_producer) return false;
    uint8_t* std_d = dma_at(regs[r_std_rcb + 4] + 32 * std_pos, 32);
    uint8_t* ret_d = dma_at(nic[(m_ret_rcb + 4) / 4] + 32 * ret_pos, 32);
    if (!std_d || !ret_d) return false;
    uint32_t capacity = vesk::load_le32(std_d + 8) & 0xffff;
    if (frame.size() + 4 > capacity) return false;
    uint8_t* b = dma_at(vesk::load_le32(std_d + 4), frame.size() + 4);
    if (!b) return false;
    std::memcpy(b, frame.data(), frame.size());
    std::memset(b + frame.size(), 0xcc, 4);  // the check sequence
    std::memcpy(ret_d, std_d, 8);
    vesk::store_le32(ret_d + 8, length < 0 ? uint32_t(frame.size() + 4) : uint32_t(length));
    vesk::store_le32(ret_d + 0x0c, 4);
    vesk::store_le32(ret_d + 0x14, error_word);
    vesk::store_le32(ret_d + 0x1c, vesk::load_le32(std_d + 0x1c));
    std_pos = (std_pos + 1) % 512;
    ret_pos = (ret_pos + 1) % 512;
    update_status([this](uint8_t* s) { vesk::store_le16(s + 0x10, uint16_t(ret_pos)); });
    return true;
  }
  void link_change() {
    update_status([](uint8_t* s) { vesk::store_le32(s, vesk::load_le32(s) | 2); });
  }
  // Transmit completions held back until released.
  void release_tx() {
    hold_tx = false;
    walk_tx();
  }
  uint8_t* status_block() { return dma_at(regs[r_sb_low], 80); }

  // ---- State ----

  bench_function& fn;
  profile p;
  std::map<uint32_t, uint32_t> regs;
  std::map<uint32_t, std::vector<uint32_t>> writes;  // every register write, by register
  std::vector<uint32_t> nic;
  std::map<uint32_t, uint32_t> eeprom;
  std::map<uint32_t, uint16_t> phy_regs;
  std::map<uint32_t, uint16_t> shadows;  // auxiliary-control shadows
  std::vector<std::pair<uint16_t, uint16_t>> dsp_writes;  // (address, value) that reached the DSP
  std::vector<std::pair<uint16_t, uint16_t>> dsp_unclocked;  // written while its clock was off: lost
  bool ephy_off = false;  // the 10/100 PHY powered down (0x6804 bit 21)
  std::map<uint32_t, std::vector<uint16_t>> dsp_channels;
  uint16_t aux_status = 0x0700;
  uint16_t partner = 0x05e1;
  bool link = true;
  bool hold_tx = false;
  bool mi_stuck = false;
  bool dma_dead = false;  // the DMA engines never finish
  int resets = 0;
  int phy_resets = 0;
  int resets_powered = 0;
  int dma_rounds = 0;
  int mi_while_polling = 0;
  wire_capture wire;
  std::vector<uint32_t> tx_lengths_seen;
  uint32_t tx_pos = 0, std_producer = 0, std_pos = 0, ret_pos = 0, ret_consumer = 0;
  uint32_t junk_rule = 0x5a5a0000;

 private:
  template <typename F>
  void update_status(F f) {
    uint8_t* s = status_block();
    if (!s || regs[r_sb_high] != 0) return;
    f(s);
    vesk::store_le32(s, vesk::load_le32(s) | 1);
  }

  // The registers the chip has, each 32 bits wide, with the bits a write
  // may carry: those the chip acts on, and those it holds (a read, a
  // change of some bits and a write back returns them).
  void declare_registers() {
    reg_device& d = fn.regs;
    auto held = [this](uint32_t r) -> uint32_t {
      auto it = p.preset.find(r);
      return it == p.preset.end() ? 0 : it->second;
    };
    auto reg = [&](uint32_t r, uint32_t bits) { d.declare(r, reg_device::w32, bits | held(r)); };
    auto ro = [&](uint32_t r) { reg(r, 0); };
    constexpr uint32_t enable = 2, all = 0xffffffff;
    // The PCI block's own registers, in the window too.
    reg(r_dma_ctl, 0x76000000 | 0x003f000f | 0x0098c000 | 0x3800 | 0xc00000 | 0x81);
    reg(0x64, 0x34000000);
    reg(0x70, 0x2000);
    reg(r_clock, 0x60001f | 0x100000 | 0x41000 | 0x600000 | 0x80000000);
    reg(0x7c, 0);
    reg(0xb8, 0);
    reg(0xc4, 0x8000);
    reg(0x110, all);
    reg(r_irq_mbox, 0xff000001);  // the interrupt mailbox's register form
    // The MAC.
    reg(r_mac_mode, 0x18000000 | 0xe04c00 | 0x9000 | 0x200000 | 0x40e);
    reg(r_mac_status, 0x401018);
    reg(0x408, 0x1000);
    reg(r_led, 0xf800);
    d.declare_block(r_mac0, 4, 8, reg_device::w32, 0xffff);
    d.declare_block(r_mac0 + 4, 4, 8, reg_device::w32, all);
    d.declare_block(0x530, 12, 8, reg_device::w32, 0xffff);
    d.declare_block(0x534, 12, 8, reg_device::w32, all);
    reg(0x438, 0x3ff);
    reg(0x43c, 0x5f2);
    reg(r_mi_com, 0x3e00000 | 0x1f0000 | 0x0c000000 | 0x20000000 | 0xffff);
    reg(0x450, 1);
    reg(r_mi_mode, 0xc0000 | 0x8000 | 0x10);
    reg(r_tx_mode, 0xc00000 | 0x100 | 0x10 | enable);
    reg(r_tx_len, 0x26ff);
    reg(r_rx_mode, 0x400 | 4 | enable | 1);
    d.declare_block(0x470, 4, 4, reg_device::w32, all);
    d.declare_block(r_rules, 16, 8, reg_device::w32, 0x42000000 | 0x06000004);
    d.declare_block(r_rules + 4, 16, 8, reg_device::w32, 0x7fffffff);
    reg(0x500, 8);
    reg(0x504, 3);
    reg(0x590, 0x616000 | 0x880);
    reg(0x5b0, 0x400);
    ro(0x5b4);
    // The blocks' mode registers and their settings.
    reg(r_sdi, 2);
    reg(0x0c08, 3);
    reg(0x0c0c, 0xffffff);
    reg(0x0c20, 2);
    reg(r_sdc, 0x12);
    reg(r_sbdi, 6);
    reg(r_sbdc, 6);
    reg(r_sbds, 6);
    reg(r_rlp, 2);
    reg(0x2010, 0x181);
    reg(0x2014, 1);
    reg(0x2018, 0xffffff);
    reg(r_rdbdi, 0x10012);
    reg(r_std_rcb, 0);
    reg(r_std_rcb + 4, all);
    reg(r_std_rcb + 8, 0x02001800);
    reg(r_std_rcb + 0xc, 0x6000);
    reg(0x2468, 2);
    reg(r_rdc, 6);
    reg(r_rbdi, 6);
    reg(0x2c18, 2);
    reg(0x2d00, 0x20);
    reg(r_rbdc, 6);
    reg(0x3400, 6);
    reg(0x3600, 0x10000);
    reg(0x3604, 0x130000);
    reg(0x360c, 0);
    reg(0x3614, 0);
    reg(0x3624, 0);
    reg(0x3628, 0x2000);
    ro(0x3664);
    reg(0x3800, 2);
    reg(r_coal, 0x700 | 4 | enable);
    for (uint32_t r : {0x3c08u, 0x3c0cu, 0x3c10u, 0x3c14u, 0x3c18u, 0x3c1cu, 0x3c20u, 0x3c24u}) reg(r, 0xff);
    reg(0x3c28, 1000000);
    reg(r_sb_high, 0);
    reg(r_sb_low, all);
    reg(0x3c44, 0xb00);
    reg(r_arbiter, enable);
    reg(r_bufmgr, 0x80000000 | 0x10 | 6);
    reg(0x4408, 0x8000);
    reg(0x440c, 0x18000);
    for (uint32_t r : {0x4410u, 0x4414u, 0x4418u}) reg(r, 0xff);
    reg(0x442c, 0x2000);
    reg(0x4430, 0x2000);
    reg(0x4434, 0xf);
    reg(0x4438, 0xf);
    reg(r_rdma, 0x20000000 | 0x10003fe | 0x3800 | 0x30000);
    reg(r_rdma + 4, 0);
    reg(0x4900, 0x280c0c04 | 0x10000f);
    reg(0x4910, 0xf0000);
    reg(r_wdma, 0xc0000000 | 0x200003fe);
    reg(r_wdma + 4, 0);
    reg(0x5000, 0x400);
    reg(r_cpu_mode, 0x8000000 | 0x4000000);
    // The mailboxes in the memory window.
    reg(r_mailbox + 0x204, 0xff000001);
    for (uint32_t m : {0x26cu, 0x284u, 0x304u}) reg(r_mailbox + m, 0x1ff);
    reg(r_mailbox + 0x274, 0);
    for (uint32_t m = 0x384; m <= 0x3fc; m += 8) reg(r_mailbox + m, 0);
    reg(0x5c00, all);
    reg(r_dma_rd_enq, 0xffff);
    reg(r_dma_wr_enq, 0xffff);
    reg(r_dma_rd_deq, 0);
    reg(r_dma_wr_deq, 0);
    reg(0x6400, enable);
    reg(0x6800, 0x34 | 0x10000000 | 0x4930000 | 0x400000 | 0x20000000 | 0x580c0 | 0x10000);
    reg(r_misc, 0x24000000 | 0x82 | 1 | misc_ephy_off | 0x1e000 | p.misc);
    reg(0x6808, 0x1009058 | 0x4810 | 4 | 0x1f8c0);
    reg(r_fw_event, 0x4000);
    reg(0x6890, 0x400000);
    reg(0x6894, 0);
    reg(r_eeprom_addr, 0x63ff0000 | 0xfffc | 0x82000000);
    ro(r_eeprom_data);
    reg(0x7500, 1);
    reg(r_otp_ctl, 9);
    ro(r_otp_status);
    reg(r_otp_addr, 0xa0);
    ro(r_otp_data);
    reg(0x7c00, 0x2000000);
    reg(0x7c04, 0x1000);
    reg(0x7c0c, 0x2c);
    reg(0x7c14, 0x80000000);
    reg(0x7d28, 0x100ff00);
    reg(0x7d54, 0x80);
    reg(0x7e2c, 0x20);
    reg(0x7e70, 0xc);
  }

  // Registers as they read after power-on and after every core reset.
  void power_on() {
    std::map<uint32_t, uint32_t> keep;
    for (uint32_t r : {r_mac0, r_mac0 + 4}) keep[r] = regs[r];
    regs = keep;
    regs[r_clock] = p.clock;
    regs[r_misc] = p.misc;
    for (const auto& [r, v] : p.preset) regs[r] = v;
    if (p.asic_c) regs[0x6890] |= 0x400000;  // the processor's wake-up hold
    // Rules the management firmware left: what the driver clears must read 0.
    for (uint32_t i = 0; i < 16; i++) {
      regs[r_rules + 8 * i] = junk_rule | i;
      regs[r_rules + 8 * i + 4] = junk_rule | 0x100 | i;
    }
    if (p.asic_c && p.boot_code) regs[r_cpu_mode] = 1u << 26;
    tx_pos = std_producer = std_pos = ret_pos = ret_consumer = 0;
  }

  void before_read(uint32_t r) {
    pci_function_model& c = fn.config();
    if (r == c_reg_data) c.set32(c_reg_data, uint32_t(fn.regs.read(c.get32(c_reg_addr), 4)));
    if (r == c_mem_data) c.set32(c_mem_data, mem_read(c.get32(c_mem_addr)));
  }
  void after_write(uint32_t r, uint32_t v) {
    pci_function_model& c = fn.config();
    if (r == c_reg_data) fn.regs.write(c.get32(c_reg_addr), 4, c.get32(c_reg_data));
    if (r == c_mem_data) mem_write(c.get32(c_mem_addr), c.get32(c_mem_data));
    // The revision half of the host control register is read-only.
    if (r == c_host_control) c.set32(c_host_control, uint32_t{p.host_rev} << 16 | (c.get32(c_host_control) & 0xffff));
    if (r == c_std_prod) std_producer = c.get32(c_std_prod) % 512;
    if (r == c_ret_cons) ret_consumer = c.get32(c_ret_cons);
    (void)v;
  }

  uint32_t mem_read(uint32_t a) { return a / 4 < nic.size() ? nic[a / 4] : 0; }
  void mem_write(uint32_t a, uint32_t v) {
    if (a / 4 < nic.size()) nic[a / 4] = v;
  }

  uint32_t reg_read(uint32_t r) {
    auto it = regs.find(r);
    uint32_t v = it == regs.end() ? 0 : it->second;
    if (r == r_misc && ephy_off) v |= misc_ephy_off;
    return v;
  }

  void reg_write(uint32_t r, uint32_t v) {
    writes[r].push_back(v);
    switch (r) {
      case r_misc:
        regs[r] = (v & ~(1u | misc_ephy_off)) | p.misc;
        // The 10/100 PHY is powered while bit 21 is clear.
        if (p.asic_c) ephy_off = (v & misc_ephy_off) != 0;
        if (v & 1) core_reset();
        return;
      case r_mi_com:
        mi(v);
        return;
      case r_eeprom_addr:
        regs[r] = v;
        if ((v & 0x82000000) == 0x82000000 && p.eeprom_works) {
          regs[r_eeprom_data] = eeprom.count(v & 0xfffc) ? eeprom[v & 0xfffc] : 0xffffffff;
          regs[r] = (v & ~0x80000000u) | 0x40000000;
        }
        return;
      case r_dma_rd_enq:
      case r_dma_wr_enq:
        regs[r] = v;
        dma(r == r_dma_rd_enq, v);
        return;
      case r_fw_event:
        // The management firmware takes a command at once.
        regs[r] = v & ~0x4000u;
        return;
      case r_otp_ctl:
        regs[r] = v;
        if (!(v & 1)) {
          regs[r_otp_status] = 1;
          regs[r_otp_data] = regs[r_otp_addr] == 0xa0 ? p.otp >> 16 : (p.otp & 0xffff) << 16;
        }
        return;
      case r_mailbox + 0x26c:
        regs[r] = v;
        std_producer = v % 512;
        return;
      case r_mailbox + 0x284:
        regs[r] = v;
        ret_consumer = v;
        return;
      case r_mailbox + mb_tx_prod:
        regs[r] = v;
        walk_tx();
        return;
      default:
        regs[r] = v;
    }
  }

  void core_reset() {
    resets++;
    // The 10/100 chip's processor restarts its boot code after a reset
    // only when it was halted (0x5100 bit 27) and its wake-up hold
    // (0x6890 bit 22) released before the reset.
    bool cpu_halted = (regs[r_cpu_mode] & 0x8000000) && !(regs[0x6890] & 0x400000);
    power_on();
    if (p.asic_c && !cpu_halted) regs[r_cpu_mode] = 0;
    // The boot code answers the driver's signature with its complement.
    if (p.boot_code && nic[m_fw_mbox / 4] == magic) nic[m_fw_mbox / 4] = magic_done;
  }

  // ---- The MI interface and the PHY ----

  void mi(uint32_t v) {
    uint32_t address = v >> 21 & 0x1f, r = v >> 16 & 0x1f;
    if (!(v & (1u << 29))) {
      regs[r_mi_com] = v;
      return;
    }
    if (regs[r_mi_mode] & 0x10) mi_while_polling++;
    uint16_t data = 0xffff;
    bool present = p.phy_id != 0 && address == p.phy_address;
    if ((v & 0x0c000000) == 0x08000000) {
      if (present) data = phy_read(r);
    } else if ((v & 0x0c000000) == 0x04000000) {
      if (present) phy_write(r, uint16_t(v));
      data = uint16_t(v);
    }
    regs[r_mi_com] = mi_stuck ? v : ((v & ~(1u << 29) & 0xffff0000) | data);
  }

  uint16_t phy_read(uint32_t r) {
    switch (r) {
      case 0x00: return phy_regs[0] & ~0x8000;
      case 0x01: return uint16_t((phy_regs[1] & ~4) | (link && !ephy_off ? 4 : 0));
      case 0x05: return partner;
      case 0x15: {
        if (!dsp_clock()) return 0;
        auto& ch = dsp_channels[phy_regs[0x17]];
        if (dsp_read_pos < ch.size()) return ch[dsp_read_pos++];
        return 0;
      }
      case 0x16: return phy_regs[0x16] & ~0x1000;
      case 0x18: return shadows[phy_regs[0x18] >> 12 & 7];
      case 0x19: return link && !ephy_off ? aux_status : 0;
      default: return phy_regs[r];
    }
  }
  void phy_write(uint32_t r, uint16_t v) {
    if (r == 0x18) {
      if ((v & 7) == 7 && !(v & 0x8000)) {
        phy_regs[0x18] = v;  // selects the shadow the next read gives
        return;
      }
      shadows[v & 7] = v;
      return;
    }
    if (r == 0x16) {
      if (v == 2) dsp_channels[phy_regs[0x17]].clear();
      if (v == 0x82) dsp_read_pos = 0;
    }
    if (r == 0x15) {
      // The DSP is reached only while auxiliary shadow 0 runs its clock.
      if (!dsp_clock()) {
        dsp_unclocked.push_back({phy_regs[0x17], v});
      } else {
        dsp_writes.push_back({phy_regs[0x17], v});
        if (phy_regs[0x16] == 2) dsp_channels[phy_regs[0x17]].push_back(v);
      }
    }
    phy_regs[r] = v;
    if (r == 0 && (v & 0x8000)) {  // a reset: the power-on defaults
      phy_resets++;
      // The 5784's PHY power bit (register 0x3600 bit 16) must be off for a reset.
      if (regs[0x3600] & 0x10000) resets_powered++;
      phy_regs[0] = 0x1140;
      phy_regs[4] = 0x01e1;
      phy_regs[9] = 0x0300;
      shadows[0] = 0x0400;
    }
  }
  bool dsp_clock() { return (shadows[0] & 0x0800) != 0; }
  size_t dsp_read_pos = 0;

  // ---- The DMA test engine ----

  void dma(bool to_device, uint32_t descriptor) {
    uint32_t d[8];
    for (int i = 0; i < 8; i++) d[i] = mem_read(descriptor + 4 * i);
    uint32_t length = d[3] & 0xffff, queue = d[3] >> 16;
    if (d[0] != 0 || d[4] != 5 || queue != (to_device ? 0x0d02u : 0x1007u)) return;
    // The engines reach memory only through the arbiter.
    if (!(regs[to_device ? r_rdma : r_wdma] & 2) || !(regs[r_arbiter] & 2) || dma_dead) return;
    uint8_t* host = dma_at(d[1], length);
    if (!host || d[2] + length > nic.size() * 4) return;
    auto* n = reinterpret_cast<uint8_t*>(nic.data()) + d[2];
    if (to_device) {
      std::memcpy(n, host, length);
    } else {
      std::memcpy(host, n, length);
      bool boundary_16 = (regs[r_dma_ctl] & 0x3800) == 0x800;
      bool bad = p.dma_bad_rounds < 0 || (!boundary_16 && dma_rounds < p.dma_bad_rounds);
      if (bad) host[length / 2] ^= 0x40;
      dma_rounds++;
    }
    regs[to_device ? r_dma_rd_deq : r_dma_wr_deq] = descriptor;
  }

  // ---- Transmit ----

  void walk_tx() {
    uint32_t producer = regs[r_mailbox + mb_tx_prod] % 512;
    bool on = (regs[r_tx_mode] & 2) && (regs[r_rdma] & 2) && (regs[r_arbiter] & 2) && (regs[r_sdi] & 2) && (regs[r_sbdi] & 2) &&
              (regs[r_sdc] & 2) && nic[(m_send_rcb + 8) / 4] == 0x02000000;
    if (!on) return;
    while (tx_pos != producer) {
      uint8_t* d = dma_at(nic[(m_send_rcb + 4) / 4] + 16 * tx_pos, 16);
      if (!d) return;
      uint32_t lf = vesk::load_le32(d + 8);
      uint32_t length = lf >> 16;
      EXPECT_EQ(lf & 0xffff, 4u) << "end of frame";
      EXPECT_EQ(vesk::load_le32(d), 0u) << "high address";
      tx_lengths_seen.push_back(length);
      if (uint8_t* f = dma_at(vesk::load_le32(d + 4), length)) wire.add(f, length);
      tx_pos = (tx_pos + 1) % 512;
    }
    if (!hold_tx) update_status([this](uint8_t* s) { vesk::store_le16(s + 0x12, uint16_t(tx_pos)); });
  }
};

}  // namespace g14e4_test
