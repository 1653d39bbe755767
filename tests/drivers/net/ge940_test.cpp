// The 3c940-family driver on a modelled two-port adapter: the control
// block's identity bytes, each port's MAC (the first kind with its PHY
// window, or the second with its serial management interface) and PHY,
// and descriptor rings that the queues walk by their next pointers.
#include "drivers/net/ge940.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "core/byteorder.h"
#include "drivers/net/marvell_bench.h"
#include "net/ethernet.h"
#include "support/fake_platform.h"
#include "support/pci_id_lists.h"
#include "support/steered_heap.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

// The adapter's registers, from its description.
constexpr uint32_t r_irq_mask = 0x000c, r_special = 0x0018, r_media = 0x0119, r_config = 0x011a, r_chip = 0x011b,
                   r_ram = 0x011c, r_phy_type = 0x011d, r_led = 0x0006;
constexpr uint32_t rxq[2] = {0x000, 0x080}, txq[2] = {0x280, 0x380};
constexpr uint32_t q_low = 0x420, q_high = 0x424, q_control = 0x434, ram_start = 0x800, ram_end = 0x804,
                   ram_upper = 0x810, ram_lower = 0x814;
// MAC1 registers by number (two bytes each) and MAC2 registers by offset.
constexpr uint32_t mac1(uint32_t port, uint32_t n) { return 0x2000 + 0x1000 * port + 2 * n; }
constexpr uint32_t mac2(uint32_t port, uint32_t off) { return 0x2800 + 0x1000 * port + off; }
// Error codes as the driver reports them (positive form).
constexpr uint32_t both_ports = 0x28210080u | 0x14082002u;
constexpr uint32_t e_nomem = 0x31544089, e_notsup = 0x3f544083, e_inval = 0x1c544082, e_busy = 0x0a544090,
                   e_io = 0x1d544098;

using mac = marvell_station;
const mac stations[2] = {{0x00, 0x0a, 0x5e, 0x01, 0x02, 0x03}, {0x00, 0x0a, 0x5e, 0x01, 0x02, 0x04}};

struct kind {
  uint8_t chip, phy_type, media;
};
constexpr kind fibre_mac1 = {0x0a, 0, 'S'}, copper_mac1 = {0x0a, 1, 'T'}, copper_mac2 = {0xb0, 1, 'T'},
               fibre_mac2 = {0xb2, 4, 'S'};

// The adapter's register map: every register the driver may reach, with
// its widths and the bits a write may set; the window is 16 KiB.
void declare_registers(reg_device& r) {
  constexpr uint32_t w8 = reg_device::w8, w16 = reg_device::w16, w32 = reg_device::w32;
  constexpr uint64_t all = reg_device::all_bits;
  struct reg {
    uint32_t offset, widths;
    uint64_t bits;
  };
  const reg control_block[] = {
      {0x0004, w8 | w16, 0x380b},  // control: resets; bits 11-13 written back; 8-9 read only
      {0x0006, w8 | w16, 0x03},    // LED
      {0x0007, w8, 0xa6},          // power control
      {0x0008, w32, 0},            // interrupt source
      {0x000c, w32, 0x80800000u | 0x28210080u | 0x14082002u},  // interrupt mask
      {0x0010, w32, 0},            {0x0014, w32, 0x0c3f},  // hardware errors
      {0x0018, w32, 0},            // special interrupt source
      {0x0119, w8, 0},             {0x011a, w8, 0},  {0x011b, w8, 0},  {0x011c, w8, 0},  {0x011d, w8, 0},
      {0x0120, w32, all},          {0x0123, w8, 0xff},  // probe register of chip b0
      {0x0138, w8, 0x03},          // timer control
      {0x0140, w32, all},          {0x0148, w32, 0x04},  {0x014c, w32, 0x82},  // interrupt moderation
      {0x0158, w8, 0x03},          {0x0159, w8, 0},     // test control
      {0x015c, w32, 0x02050205},   // general-purpose I/O: PHY reset lines
      {0x0170, w32, all},          {0x0178, w8, 0x02},  // blink counter
      {0x01a0, w16, 0x02},         // RAM interface control
      {0x01b8, w16, 0x02},         // MAC arbiter control
      {0x01d0, w16, all},          {0x01d4, w16, all},  {0x01d8, w16, all},  {0x01dc, w16, all},
      {0x01f0, w16, 0x3282},       // packet arbiter control
  };
  for (const reg& x : control_block) {
    if (x.bits) r.declare(x.offset, x.widths, x.bits);
    else if (x.offset != 0x0159) r.declare_read_only(x.offset, x.widths);
    else r.declare(x.offset, x.widths, 0);  // test control 2: written 0
  }
  for (uint32_t p = 0; p < 2; p++)
    for (uint32_t i = 0; i < 6; i++) r.declare_read_only(0x0100 + 8 * p + i, w8);  // factory address
  r.declare_block(0x0190, 12, 1, w8);  // RAM interface time-outs
  r.declare_block(0x01b0, 4, 1, w8);   // MAC arbiter time-outs
  r.declare_block(0x01c0, 4, 1, w8);   // MAC arbiter recovery
  for (uint32_t q : {0x000u, 0x080u, 0x280u, 0x380u}) {
    r.declare(q + 0x0420, w32);
    r.declare(q + 0x0424, w32);
    r.declare(q + 0x0434, w8 | w32, 0x003fff32);  // queue control
    r.declare(q + 0x0438, w32, 0x0700);           // watermark
    r.declare_block(q + 0x0800, 6, 4, w32);       // RAM buffer pointers and thresholds
    r.declare(q + 0x0828, w8, 0x2f);              // RAM buffer control
  }
  for (uint32_t p = 0; p < 2; p++) {
    uint32_t o = 0x80 * p;
    const reg per_port[] = {
        {0x0200, w32, all},   {0x0208, w32, all},  {0x0210, w8, 0x56},  // transmit arbiter
        {0x0c18, w16, 0x08c0}, {0x0c1c, w8, 0x0b}, {0x0c24, w32, all},   {0x0c28, w8, 0x06},
        {0x0c3c, w8, 0x1f},    // link LED
        {0x0c48, w8 | w16, 0x8b}, {0x0c4c, w32, 0x1863}, {0x0c50, w8, 0x0b},  // receive FIFO of MAC2
        {0x0d18, w16, 0x2823}, {0x0d1c, w8, 0x0b}, {0x0d24, w32, all},   {0x0d28, w8, 0x06},
        {0x0d48, w8 | w16, 0x0b},  // transmit FIFO of MAC2
        {0x0f00, w8 | w32, 0x0f},  // MAC2 control
        {0x0f04, w32, 0x0bfde003}, // PHY reset control
        {0x0f08, w8, 0},           {0x0f0c, w8, 0x0a},  // MAC2 interrupt source and mask
        {0x0f10, w16, 0x03},       // link control
    };
    for (const reg& x : per_port) {
      if (x.bits) r.declare(x.offset + o, x.widths, x.bits);
      else r.declare_read_only(x.offset + o, x.widths);
    }
    // MAC1: 16-bit registers by number.
    uint32_t m1 = 0x2000 + 0x1000 * p;
    const reg mac1_regs[] = {
        {0x00, w16, 0x1c37},  // command; the PHY busy and ready bits come back in a read-modify-write
        {0x1b, w16, all},     {0x20, w16, 0x01},  {0x30, w16, 0x0111},
        {0x34, w16, 0x011f},  {0x38, w16, all},   // PHY address and register select, PHY data
        {0x40, w16, 0x04},    {0x42, w16, 0},     // general-purpose port, written 0
        {0x44, w16, all},     // interrupt mask
        {0x4c, w16, 0x01},    {0x64, w16, 0x0200}, {0x76, w16, all},
        {0x108, w16, all},    {0x10a, w16, all},  {0x10c, w16, all},  // source address
        {0x110, w16, all},    {0x112, w16, all},  {0x114, w16, all},  {0x116, w16, all},  // hash
        {0x11a, w16, all},    // receive high watermark
        {0x124, w16, 0x4f83}, {0x126, w16, 0x0206},  // mode
        {0x200, w16, 0x03},   {0x20c, w16, all},  {0x20e, w16, all},  {0x210, w16, all},  {0x212, w16, all},
    };
    for (const reg& x : mac1_regs) r.declare(m1 + 2 * x.offset, x.widths, x.bits);
    r.declare_read_only(m1 + 2 * 0x48, w16);  // interrupt status
    for (uint32_t slot = 1; slot < 16; slot++) r.declare_block(m1 + 2 * (0x80 + 8 * slot), 3, 4, w16);
    // MAC2: 16-bit registers by byte offset.
    uint32_t m2 = 0x2800 + 0x1000 * p;
    declare_mac2_common(r, m2);
    r.declare(m2 + 0x04, w16, 0x18a8);  // general-purpose control
    r.declare(m2 + 0x80, w16, 0xffe0);  // SMI control: PHY address, register, read
    for (uint32_t c = 0x100; c <= 0x258; c += 8) r.declare_read_only(m2 + c, w16);  // statistics
  }
}

class Ge940 : public MarvellTest {
 protected:
  Ge940() : MarvellTest(stations) {}

  void make(kind k = copper_mac2, bool one_port = false, uint8_t ram_code = 0, uint16_t device = 0x4320) {
    kind_ = k;
    reg_device& r = bench(vesk::pci_location(0, 4, 0), 0x11ab, device, 0x4000).regs;
    declare_registers(r);
    r.regs[r_chip] = k.chip;
    r.regs[r_phy_type] = k.phy_type;
    r.regs[r_media] = k.media;
    r.regs[r_config] = (one_port ? 1 : 0) | 0x30;
    r.regs[r_ram] = ram_code;
    read_to_clear(r, r_special);
    // Control: bits 8-9 are the bus kind, read-only; bits 11-13 survive a
    // reset only when written back.
    r.regs[0x0004] = 0x3804 | bus_kind << 8;
    r.hooks[0x0004].write = [this](uint64_t& s, uint64_t v, uint32_t bytes) {
      uint64_t kept = bytes == 1 ? (s & 0xff00) : 0;
      s = (kept | v) & ~uint64_t{0x300};
      s |= uint64_t{bus_kind} << 8;
    };
    for (uint32_t q : {rxq[0], rxq[1], txq[0], txq[1]}) r.regs[q + q_high] = 0x77;
    // MAC2 control takes one command a byte (reset on or off, pause off or
    // on); the bring-up's reset and release are 32-bit writes.
    for (uint32_t p = 0; p < 2; p++) {
      r.hooks[0x0f00 + 0x80 * p].write = [](uint64_t& s, uint64_t v, uint32_t bytes) {
        if (bytes == 1) EXPECT_TRUE(v == 1 || v == 2 || v == 4 || v == 8) << "MAC2 control byte " << v;
        else EXPECT_TRUE(v == 1 || v == 0x0a) << "MAC2 control word " << v;
        s = v;
      };
    }
    for (uint32_t p = 0; p < 2; p++) {
      r.regs[0x0c24 + 0x80 * p] = 0x55;
      // The MAC2 interrupt source holds old causes until read.
      r.regs[0x0f08 + 0x80 * p] = 0x0f;
      read_to_clear(r, 0x0f08 + 0x80 * p);
      // So does MAC1's interrupt status.
      r.regs[mac1(p, 0x48)] = 0x0f;
      read_to_clear(r, mac1(p, 0x48));
    }
    pci_->config().set32(0x40, 0x0c000000);
    // The function has a capability list; its revision byte follows the
    // status word.
    pci_->config().set16(0x06, 0x0010);
    pci_->config().set8(0x08, 0x14);
    for (uint32_t p = 0; p < 2; p++)
      for (uint32_t i = 0; i < 6; i++) r.regs[0x100 + 8 * p + i] = stations[p][i];
    for (uint32_t p = 0; p < 2; p++) {
      std::memset(phy[p], 0, sizeof(phy[p]));
      phy[p][2] = 0x0141;
      phy[p][3] = 0x0c20;
      phy_log[p].clear();
      tx_at[p] = rx_at[p] = 0;
      running[p][0] = running[p][1] = false;
      wire[p].frames.clear();
      install_port(p);
    }
  }

  // The PHY behind port p's MAC, as the chip kind reaches it.
  void install_port(uint32_t p) {
    reg_device& r = pci_->regs;
    phy_busy[p] = phy_ready_in[p] = 0;
    if (kind_.chip == 0x0a) {
      // MAC1: select register and PHY address, then data. An external PHY
      // needs two reads of the command register to answer: a selected
      // register's value reaches the data register with the ready bit,
      // and a written value keeps the busy bit up until then; the fibre
      // PHY inside answers at once.
      uint32_t expected_address = kind_.phy_type == 1 ? 0x0100 : 0;
      r.hooks[mac1(p, 0x00)].read = [this, p](uint64_t& s, uint32_t) -> uint64_t {
        uint64_t v = s & ~uint64_t{0x1800};
        if (phy_busy[p] && --phy_busy[p]) v |= 0x800;
        if (phy_ready_in[p] && --phy_ready_in[p] == 0) phy_load(p);
        if (!phy_ready_in[p] && !phy_busy[p]) v |= 0x1000;
        return v;
      };
      r.hooks[mac1(p, 0x00)].write = [](uint64_t& s, uint64_t v, uint32_t) { s = v & ~uint64_t{0x1800}; };
      r.hooks[mac1(p, 0x38)].write = [this, p, expected_address](uint64_t& s, uint64_t v, uint32_t) {
        EXPECT_EQ(phy_busy[p], 0u) << "PHY data written while the PHY is busy";
        phy_ready_in[p] = 0;
        uint64_t select = pci_->regs.regs[mac1(p, 0x34)];
        if ((select & 0x1f00) != expected_address) return;
        phy_write(p, uint32_t(select & 0x1f), uint16_t(v));
        if (kind_.phy_type == 1) phy_busy[p] = 2;
      };
      r.hooks[mac1(p, 0x34)].write = [this, p](uint64_t& s, uint64_t v, uint32_t) {
        EXPECT_EQ(phy_busy[p], 0u) << "PHY register selected while the PHY is busy";
        s = v;
        if (kind_.phy_type == 1) phy_ready_in[p] = 2;
        else phy_load(p);
      };
    } else {
      // MAC2: the serial management interface, its PHY at address 0.
      install_smi(p, mac2(p, 0), 0xffe0);
    }
    for (uint32_t kindq = 0; kindq < 2; kindq++) {
      uint32_t q = kindq ? txq[p] : rxq[p];
      r.hooks[q + q_low].write = [this, p, kindq](uint64_t& s, uint64_t v, uint32_t) {
        s = v;
        (kindq ? tx_at[p] : rx_at[p]) = pci_->regs.regs[(kindq ? txq[p] : rxq[p]) + q_high] << 32 | v;
      };
      r.hooks[q + q_control].write = [this, p, kindq](uint64_t& s, uint64_t v, uint32_t bytes) {
        s = v;
        if (bytes == 4 && v == 0x002aaa00) running[p][kindq] = true;
        if (bytes == 4 && v == 0x00155500) running[p][kindq] = false;
        if (bytes == 1 && (v & 0x02)) queue_irq[p][kindq] = false;
        if (bytes == 1 && kindq == 1 && (v & 0x10) && !hold_tx) transmit(p);
      };
    }
  }
  // The selected MAC1 PHY register reaches the data register.
  void phy_load(uint32_t p) {
    uint64_t select = pci_->regs.regs[mac1(p, 0x34)];
    uint32_t n = uint32_t(select & 0x1f);
    bool ours = (select & 0x1f00) == (kind_.phy_type == 1 ? 0x0100u : 0u);
    pci_->regs.regs[mac1(p, 0x38)] = ours ? phy[p][n] : 0xffff;
    if (ours && n == 26) phy[p][26] = 0;  // interrupt status clears when read
  }
  // The transmit queue follows owned descriptors by their next pointers.
  void transmit(uint32_t p) {
    if (!running[p][1]) return;
    for (int i = 0; i < 8; i++) {
      uint8_t* d = dma_at(tx_at[p], 32);
      ASSERT_NE(d, nullptr);
      uint32_t control = vesk::load_le32(d);
      if (!(control & 0x80000000u)) break;
      EXPECT_EQ(control & 0xffff0000u, 0xe9550000u);
      reg_device::check_bits("transmit descriptor reserved word", tx_at[p] + 0x14, vesk::load_le32(d + 0x14), 0);
      uint32_t length = control & 0xffff;
      uint64_t address = uint64_t{vesk::load_le32(d + 12)} << 32 | vesk::load_le32(d + 8);
      if (uint8_t* f = dma_at(address, length)) wire[p].add(f, length);
      vesk::store_le32(d, control & 0x7fffffff);
      tx_at[p] = vesk::load_le32(d + 4);
      queue_irq[p][1] = true;
    }
  }
  // A frame arrives on port p; `status_length` and `error` let the status
  // word disagree with the count, or carry an error.
  // `count` makes the returned byte count and the status claim more than
  // the frame holds.
  void receive(uint32_t p, const bytes& f, int status_length = -1, bool error = false, uint32_t count = 0) {
    ASSERT_TRUE(running[p][0]) << "the receive queue runs";
    uint8_t* d = dma_at(rx_at[p], 32);
    ASSERT_NE(d, nullptr);
    uint32_t control = vesk::load_le32(d);
    ASSERT_TRUE(control & 0x80000000u) << "descriptor not owned";
    ASSERT_EQ(control & 0xffff, 1536u);
    // Owned, start and end of frame, interrupt, status valid, default
    // checks; the checksum results cleared.
    reg_device::check_bits("receive descriptor control", rx_at[p], control, 0xc8560000u | 0xffff);
    reg_device::check_bits("receive descriptor checksums", rx_at[p] + 0x18, vesk::load_le32(d + 0x18), 0);
    reg_device::check_bits("receive descriptor reserved word", rx_at[p] + 0x14, vesk::load_le32(d + 0x14), 0);
    EXPECT_EQ(vesk::load_le16(d + 0x1c), 14u);
    EXPECT_EQ(vesk::load_le16(d + 0x1e), 14u);
    uint64_t address = uint64_t{vesk::load_le32(d + 12)} << 32 | vesk::load_le32(d + 8);
    uint8_t* b = dma_at(address, f.size());
    ASSERT_NE(b, nullptr);
    std::memcpy(b, f.data(), f.size());
    uint32_t length = count ? count : status_length < 0 ? uint32_t(f.size()) : uint32_t(status_length);
    uint32_t status = kind_.chip == 0x0a ? (length << 18) | (error ? 2u : 0u) : (length << 16) | (error ? 0x0102u : 0x0100u);
    vesk::store_le32(d + 0x10, status);
    // The adapter's receive checksums, which a repost clears.
    vesk::store_le16(d + 0x18, 0x1234);
    vesk::store_le16(d + 0x1a, 0x5678);
    vesk::store_le32(d, (control & 0x7fff0000u) | (count ? count : uint32_t(f.size())));
    rx_at[p] = vesk::load_le32(d + 4);
    queue_irq[p][0] = true;
  }
  void arrive(uint32_t p, const bytes& f) override { receive(p, f); }

  void phy_irq(uint32_t p, uint32_t cause_reg, uint16_t cause) {
    phy[p][cause_reg] = cause;
    regs().regs[r_special] = 1u << 23;
  }
  // A MAC2 PHY event: auto-negotiation done with the status word.
  void negotiated(uint32_t p, uint16_t status) {
    phy_negotiated(p, status);
    regs().regs[r_special] = 1u << 23;
  }

  kind kind_{};
  uint64_t tx_at[2] = {}, rx_at[2] = {};
  bool running[2][2] = {};
  bool queue_irq[2][2] = {};  // a queue's interrupt, until the driver clears it
  uint32_t bus_kind = 0;
  uint32_t phy_busy[2] = {}, phy_ready_in[2] = {};
};

// The eleven functions the driver takes, in order (the last takes every
// device of its vendor), and the PCI record; the codes the open returns
// are the error file's.
TEST(Ge940Ids, TheTableNamesTheFamilysFunctionsInOrder) {
  expect_pci_ids_whole({"3C940",
                        vesk::ge940_ids,
                        {{"3C940", 0x10b7, 0x1700, 0},   {"3C940B", 0x10b7, 0x80eb, 0},  {"GE", 0x1148, 0x4300, 0},
                         {"YU", 0x1148, 0x4320, 0},      {"DGE510T", 0x1186, 0x4c00, 0}, {"DGE530T", 0x1186, 0x4b01, 0},
                         {"id4320", 0x11ab, 0x4320, 0},  {"id5005", 0x11ab, 0x5005, 0},  {"Gigacard", 0x1371, 0x434e, 0},
                         {"EG1064", 0x1737, 0x1064, 0},  {"id_any", 0x1737, 0xffff, 0}}});
  expect_pci_record(vesk::ge940_probe, vesk::ge940_remove, vesk::ge940_ids, 11u);
  EXPECT_EQ(net_test::error_code_positive(vesk::errnum::einval, vesk::errfile_ge940), e_inval);
  EXPECT_EQ(net_test::error_code_positive(vesk::errnum::enomem, vesk::errfile_ge940), e_nomem);
}

TEST_F(Ge940, ProbeAcceptsTheChipAndPhyKindsOfTheFamily) {
  struct row {
    uint8_t chip, phy_type, media;
    uint32_t expected;
    uint32_t irq_mask;
  };
  const row rows[] = {
      {0x0a, 0, 'S', 0, 0x80000000},       {0x0a, 1, 'T', 0, 0x80000000},
      {0x0a, 2, 'T', e_notsup, 0},         {0x0a, 15, '1', e_notsup, 0},
      {0xb0, 1, 'T', 0, 0x80800000},       {0xb1, 3, 'S', 0, 0x80800000},
      {0xb2, 4, 'S', 0, 0x80800000},       {0xb3, 1, 'T', e_notsup, 0},
      {0x09, 1, 'T', e_notsup, 0},         {0xaf, 1, 'T', e_notsup, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(r.chip) << " type " << int(r.phy_type));
    heap_census census;
    make({r.chip, r.phy_type, r.media});
    EXPECT_EQ(positive(pci_->probe()), r.expected);
    if (r.expected) {
      EXPECT_EQ(pci_->func.priv, nullptr);
      EXPECT_EQ(port_count(), 0u);
    } else {
      EXPECT_EQ(port_count(), 2u);
      EXPECT_EQ(regs().regs[r_irq_mask], r.irq_mask);
      EXPECT_EQ(regs().regs[0x0140], r.chip == 0x0a ? 5312u : 7812u) << "moderation count";
      EXPECT_EQ(regs().regs[0x0014], 0x0c3fu);
      EXPECT_EQ(pci().at(pci_->func.location).get16(0x06), 0xf110) << "PCI errors cleared, the rest kept";
      EXPECT_EQ(regs().regs[r_led], 2u) << "LED on";
      pci_->remove();
      EXPECT_EQ(port_count(), 0u);
      EXPECT_EQ(regs().regs[r_irq_mask], 0u);
      EXPECT_EQ(regs().regs[r_led], 1u);
    }
    drop_bench();
    EXPECT_TRUE(census.back());
  }
}

// What probe and open leave in the control block and the MACs, from the
// adapter's description.
TEST_F(Ge940, ProbeAndOpenProgrammeTheControlBlockAndTheMacs) {
  for (kind k : {copper_mac1, copper_mac2, kind{0xb1, 1, 'T'}}) {
    SCOPED_TRACE(int(k.chip));
    TearDown();
    SetUp();
    bus_kind = k.chip == 0x0a ? 0 : 2;
    make(k);
    regs().regs[r_config] = 0x70;  // revision 7, two ports
    regs().regs[0x0008] = 0x80000000;
    regs().regs[0x0010] = 1u << 12;
    ASSERT_EQ(pci_->probe(), 0);
    bool mac1_chip = k.chip == 0x0a;
    EXPECT_EQ(regs().regs[0x0004] & 0x3cff, 0x3800u) << "bits 11-13 restored, master reset off";
    EXPECT_EQ(regs().writes_to(0x0007), mac1_chip ? std::vector<uint64_t>{} : std::vector<uint64_t>{0xa6});
    EXPECT_EQ(regs().regs[r_irq_mask], mac1_chip ? 0x80000000u : 0x00800000u)
        << "a pending hardware error keeps bit 31 out";
    EXPECT_EQ(pci().at(pci_->func.location).get32(0x40), mac1_chip ? 0x0c000000u : 0x04000000u);
    EXPECT_EQ(regs().regs[0x0148], 4u);
    EXPECT_EQ(regs().regs[0x014c], 0x82u);
    EXPECT_EQ(regs().regs[0x01a0], 2u);
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(regs().regs[0x0190 + i], 0x24u) << i;
    EXPECT_EQ(regs().writes_to(0x019c).size(), 0u);
    for (uint32_t p = 0; p < 2; p++) EXPECT_EQ(regs().regs[0x0210 + 0x80 * p], 2u) << "transmit arbiter";
    if (mac1_chip) {
      EXPECT_EQ(regs().regs[0x0170], 26562500u);
      for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(regs().regs[0x01b0 + i], 0x48u) << "MAC arbiter time-out " << i;
      for (uint32_t off : {0x01d0u, 0x01d4u, 0x01d8u, 0x01dcu}) EXPECT_EQ(regs().regs[off], 0xffffu) << off;
      EXPECT_EQ(regs().regs[mac1(1, 0x1b)], 0xffffu);
      for (uint32_t n : {0x110u, 0x112u, 0x114u, 0x116u}) EXPECT_EQ(regs().writes_to(mac1(1, n)), std::vector<uint64_t>{0});
    } else {
      for (uint32_t p = 0; p < 2; p++) EXPECT_EQ(regs().writes_to(0x0f10 + 0x80 * p), (std::vector<uint64_t>{1, 2}));
      EXPECT_EQ(regs().regs[mac2(1, 0x0c)] & 0xc000, 0xc000u);
    }
    phy_log[1].clear();
    open(1);
    EXPECT_EQ(regs().regs[txq[1] + 0x438], mac1_chip ? 0x300u : 0x600u) << "watermark by bus kind";
    if (!mac1_chip) {
      // The integrated PHY's set-up: extended control, reset, the
      // advertisement, auto-negotiation restarted, its interrupt mask;
      // then the LEDs.
      using w = std::pair<uint32_t, uint16_t>;
      uint16_t gigabit = k.chip == 0xb0 ? 0x0200 : 0x0300;
      EXPECT_EQ(phy_log[1], (std::vector<w>{{20, 0x0170}, {0, 0x8000}, {9, gigabit}, {4, 0x0de1}, {0, 0x1200},
                                            {18, 0x8800}, {24, 0x4105}, {25, 8}}));
    } else {
      EXPECT_EQ(regs().regs[0x015c], 0x00040004u) << "port 1's PHY reset lines released";
    }
    const mac& a = stations[1];
    std::vector<uint32_t> source = mac1_chip ? std::vector<uint32_t>{mac1(1, 0x108), mac1(1, 0x10a), mac1(1, 0x10c)}
                                             : std::vector<uint32_t>{mac2(1, 0x1c), mac2(1, 0x20), mac2(1, 0x24),
                                                                     mac2(1, 0x28), mac2(1, 0x2c), mac2(1, 0x30)};
    for (size_t i = 0; i < source.size(); i++)
      EXPECT_EQ(regs().regs[source[i]], uint32_t(a[2 * (i % 3)] | a[2 * (i % 3) + 1] << 8)) << std::hex << source[i];
    if (mac1_chip) {
      EXPECT_EQ(regs().regs[mac1(1, 0x11a)], 0x5aau);
      EXPECT_EQ(regs().regs[mac1(1, 0x48)], 0u) << "old MAC1 causes read away";
      EXPECT_EQ(regs().regs[mac1(1, 0x124)], 0x4f80u);
      EXPECT_EQ(regs().regs[mac1(1, 0x126)], 0u);
      for (uint32_t n : {0x20cu, 0x210u}) EXPECT_EQ(regs().regs[mac1(1, n)], 6u);
      EXPECT_EQ(regs().regs[mac1(1, 0x30)], 0x110u) << "duplex not yet known: full";
      EXPECT_EQ(regs().regs[0x0c18 + 0x80], 0x0800u);
      EXPECT_EQ(regs().writes_to(0x0d1c + 0x80), (std::vector<uint64_t>{2, 8}));
      EXPECT_EQ(regs().regs[0x0d18 + 0x80], 0x2820u);
      EXPECT_EQ(regs().regs[0x01f0], 0x200u) << "packet arbiter of port 1";
      EXPECT_EQ(regs().writes_to(mac1(1, 0x118)).size(), 0u) << "four hash registers only";
      EXPECT_EQ(regs().regs[0x0c28 + 0x80], 4u);
      EXPECT_EQ(regs().regs[0x0d28 + 0x80], 4u);
    } else {
      EXPECT_EQ(regs().writes_to(0x0f04 + 0x80), (std::vector<uint64_t>{1, 0x0bfde001, 0x0bfde002}));
      EXPECT_EQ(regs().regs[mac2(1, 0x10)], 0xffffu);
      EXPECT_EQ(regs().regs[mac2(1, 0x14)], 0xd7c0u);
      EXPECT_EQ(regs().regs[mac2(1, 0x18)], 0x221eu);
      EXPECT_EQ(regs().regs[0x0c50 + 0x80], 0x0bu);
      EXPECT_EQ(regs().regs[0x0c4c + 0x80], 0x1863u);
      EXPECT_EQ(phy[1][24], 0x4105u);
      EXPECT_EQ(phy[1][25], 8u);
      EXPECT_EQ(regs().regs[0x0f08 + 0x80], 0u) << "old MAC causes read away";
      std::vector<reg_access> mac2_control;
      for (const reg_access& x : regs().log)
        if (x.reg == 0x0f00 + 0x80) mac2_control.push_back(x);
      EXPECT_EQ(mac2_control, (std::vector<reg_access>{{true, 0x0f80, 4, 1}, {true, 0x0f80, 4, 0x0a}}))
          << "reset and release as 32-bit writes";
      bool b0 = k.chip == 0xb0;
      EXPECT_EQ(phy[1][9], b0 ? 0x0200u : 0x0300u) << "1000 half too, except on chip b0";
      EXPECT_EQ(regs().regs[0x0c48 + 0x80], b0 ? 8u : 0x88u) << "the b0 with the settable probe byte";
      EXPECT_EQ(regs().regs[0x015c], b0 ? 0u : 0x02000000u) << "general-purpose I/O of a late b1";
    }
    // Close stops the queues and resets their FIFOs.
    regs().log.clear();
    close(1);
    for (uint32_t off : {0x0200u + 0x80, 0x0208u + 0x80}) EXPECT_EQ(regs().writes_to(off), std::vector<uint64_t>{0});
    EXPECT_EQ(regs().writes_to(0x0210 + 0x80), std::vector<uint64_t>{0x54});
    uint32_t rx_fifo = mac1_chip ? 0x0d1c : 0x0c48, tx_fifo = mac1_chip ? 0x0c1c : 0x0d48;
    EXPECT_EQ(regs().writes_to(rx_fifo + 0x80).back(), 1u);
    EXPECT_EQ(regs().writes_to(tx_fifo + 0x80).back(), 1u);
    EXPECT_EQ(regs().regs[0x0c3c + 0x80], 1u) << "link LED off";
    if (mac1_chip) {
      EXPECT_EQ(regs().regs[mac1(1, 0)] & 0x23, 0x20u) << "receive and transmit off, the rest kept";
      EXPECT_EQ(phy[1][16], 8u);
      EXPECT_EQ(regs().regs[0x015c], 0x00040000u) << "port 1's PHY held in reset";
      EXPECT_EQ(regs().regs[0x0c24 + 0x80], 0u);
      EXPECT_EQ(regs().regs[0x0c28 + 0x80], 2u);
      EXPECT_EQ(regs().regs[0x0d28 + 0x80], 4u) << "left to the copper PHY";
    } else {
      EXPECT_EQ(phy[1][24], 0u);
      EXPECT_EQ(phy[1][25], 0x0aa8u);
      EXPECT_EQ(phy[1][0] & 0x0800, 0x0800u) << "PHY powered down";
      EXPECT_EQ(regs().regs[mac2(1, 0x04)], 0x00a8u) << "receive and transmit off";
    }
  }
}

// The media byte and the PHY type decide copper or fibre on the second
// MAC kind: the PHY's power-up value and its advertisement follow.
TEST_F(Ge940, TheMediaByteAndPhyTypeChooseCopperOrFibre) {
  struct row {
    kind k;
    bool copper;
  };
  const row rows[] = {
      {{0xb1, 3, 'S'}, false}, {{0xb1, 3, 'L'}, true}, {{0xb2, 4, 'T'}, true},
      {{0xb2, 4, '1'}, true},  {{0xb2, 4, 'S'}, false}, {{0xb0, 5, 'L'}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(r.k.chip) << " type " << int(r.k.phy_type) << " "
                                    << char(r.k.media));
    TearDown();
    SetUp();
    make(r.k);
    ASSERT_EQ(pci_->probe(), 0);
    open(0);
    uint32_t x = r.copper ? 0x00f00000 : 0x00700000;
    EXPECT_EQ(regs().writes_to(0x0f04), (std::vector<uint64_t>{1, x | 0x0b0de001, x | 0x0b0de002}));
    uint16_t advertisement = r.copper ? 0x0de1 : 0x01e1;
    EXPECT_EQ(phy[0][4], advertisement);
  }
}

TEST_F(Ge940, OnePortOrAFailingSecondPortLeavesOneDevice) {
  make(copper_mac2, true);
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(port_count(), 1u);
  EXPECT_NE(port(0), nullptr);
  pci_->remove();
  drop_bench();

  // Another device holds the second port's address: that port cannot be
  // registered and is left out; a clash on the first fails the probe.
  for (uint32_t taken : {1u, 0u}) {
    SCOPED_TRACE(taken);
    heap_census census;
    network_device* other = vesk::ether_create_device(0);
    ASSERT_NE(other, nullptr);
    vesk::hw_device elsewhere{};
    other->parent = &elsewhere;
    std::memcpy(other->hw_address, stations[taken].data(), 6);
    ASSERT_EQ(vesk::ndev_attach(other), 0);
    make(copper_mac2);
    int rc = pci_->probe();
    if (taken == 1) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(port_count(), 1u);
      ASSERT_NE(port(0), nullptr);
      open(0);
      close(0);
      pci_->remove();
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(pci_->func.priv, nullptr);
      EXPECT_EQ(regs().regs[r_led], 1u);
    }
    EXPECT_EQ(port_count(), 0u);
    drop_bench();
    vesk::ndev_detach(other);
    vesk::ndev_put(other);
    EXPECT_TRUE(census.back());
  }
}

TEST_F(Ge940, TheOnBoardRamIsSplitBetweenThePortsQueues) {
  struct row {
    kind k;
    bool one_port;
    uint8_t code;
    // Per port: receive start, end, upper, lower; transmit start, end (8-byte units).
    uint32_t expected[2][6];
  };
  const row rows[] = {
      {fibre_mac1, false, 3,
       {{0x10000, 0x13fff, 0x12aaa, 0x11555, 0x14000, 0x17fff}, {0x18000, 0x1bfff, 0x1aaaa, 0x19555, 0x1c000, 0x1ffff}}},
      {copper_mac1, false, 0x40,
       {{0x000, 0x3ff, 0x2aa, 0x155, 0x400, 0x7ff}, {0x800, 0xbff, 0xaaa, 0x955, 0xc00, 0xfff}}},
      {copper_mac2, true, 0, {{0x0000, 0x1fff, 0x1555, 0x0aaa, 0x2000, 0x3fff}, {}}},
      {fibre_mac2, false, 0x30,
       {{0x0000, 0x17ff, 0x1000, 0x0800, 0x1800, 0x2fff}, {0x3000, 0x47ff, 0x4000, 0x3800, 0x4800, 0x5fff}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(r.k.chip) << " code " << int(r.code));
    TearDown();
    SetUp();
    make(r.k, r.one_port, r.code);
    ASSERT_EQ(pci_->probe(), 0);
    for (uint32_t p = 0; p < (r.one_port ? 1u : 2u); p++) {
      SCOPED_TRACE(p);
      open(p);
      const uint32_t* e = r.expected[p];
      EXPECT_EQ(regs().regs[rxq[p] + ram_start], e[0]);
      EXPECT_EQ(regs().regs[rxq[p] + 0x808], e[0]) << "write pointer";
      EXPECT_EQ(regs().regs[rxq[p] + 0x80c], e[0]) << "read pointer";
      EXPECT_EQ(regs().regs[rxq[p] + ram_end], e[1]);
      EXPECT_EQ(regs().regs[rxq[p] + ram_upper], e[2]);
      EXPECT_EQ(regs().regs[rxq[p] + ram_lower], e[3]);
      EXPECT_EQ(regs().regs[txq[p] + ram_start], e[4]);
      EXPECT_EQ(regs().regs[txq[p] + ram_end], e[5]);
      EXPECT_EQ(regs().writes_to(txq[p] + 0x828), (std::vector<uint64_t>{2, 0x20, 8})) << "store and forward";
      EXPECT_EQ(regs().writes_to(rxq[p] + 0x828), (std::vector<uint64_t>{2, 8}));
      EXPECT_EQ(regs().regs[rxq[p] + 0x438], 0x300u) << "watermark of the plain bus";
    }
  }
}

TEST_F(Ge940, TheCopperFixUpsFollowThePhyIdentity) {
  using w = std::pair<uint32_t, uint16_t>;
  const std::vector<w> for_6044 = {{0x18, 0x0c20}, {0x17, 0x0012}, {0x15, 0x1204},
                                   {0x17, 0x0013}, {0x15, 0x0a04}, {0x18, 0x0420}};
  const std::vector<w> for_6041 = {{0x18, 0x0c20}, {0x17, 0x0012}, {0x15, 0x1104}, {0x17, 0x0013},
                                   {0x15, 0x0404}, {0x17, 0x8006}, {0x15, 0x0132}, {0x17, 0x8006},
                                   {0x15, 0x0232}, {0x17, 0x800d}, {0x15, 0x000f}, {0x18, 0x0420}};
  const std::pair<uint16_t, const std::vector<w>*> rows[] = {{0x6044, &for_6044}, {0x6041, &for_6041}, {0x6040, nullptr}};
  for (auto [id, expected] : rows) {
    SCOPED_TRACE(id);
    TearDown();
    SetUp();
    make(copper_mac1);
    ASSERT_EQ(pci_->probe(), 0);
    phy[1][3] = id;
    phy_log[1].clear();
    open(1);
    // The fix-ups come first, then register 24 gains bit 5, then the
    // gigabit advertisement.
    std::vector<w> fixups;
    for (const w& x : phy_log[1]) {
      if (x.first == 9) break;
      fixups.push_back(x);
    }
    ASSERT_FALSE(fixups.empty());
    EXPECT_EQ(fixups.back().first, 24u);
    EXPECT_EQ(fixups.back().second & 0x20, 0x20);
    fixups.pop_back();
    EXPECT_EQ(fixups, expected ? *expected : std::vector<w>{});
    EXPECT_EQ(phy[1][4], 0x0c01u) << "copper pause bits advertised";
    EXPECT_EQ(phy[1][9], 0x0700u) << "1000 half and full";
    EXPECT_EQ(phy[1][0], 0x1240u);
    EXPECT_TRUE(phy_log[0].empty()) << "port 0's PHY untouched";
  }
}

TEST_F(Ge940, APhyEventBringsTheLinkUpWithItsSpeedDuplexAndPause) {
  struct row {
    const char* name;
    uint16_t status;
    uint8_t mac_control;  // 4 pause off, 8 on
  };
  const row rows[] = {
      {"1000 full, both pause", 0x0800 | 0x2000 | 0x8000 | 0xc, 8},
      {"1000 half, send pause", 0x0800 | 0x8000 | 0x8, 8},
      {"100 half, pause refused", 0x0800 | 0x4000 | 0xc, 4},
      {"100 full, pause", 0x0800 | 0x2000 | 0x4000 | 0x4, 8},
      {"1000 full, no pause", 0x0800 | 0x2000 | 0x8000, 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(copper_mac2);
    ASSERT_EQ(pci_->probe(), 0);
    for (uint32_t p = 0; p < 2; p++) open(p);
    EXPECT_EQ(phy[1][4], 0x0de1u) << "10/100 and pause advertised";
    EXPECT_EQ(phy[1][9], 0x0200u) << "1000 full only on chip b0";
    EXPECT_EQ(phy[1][20], 0x0170u);
    // Port 1's PHY reports; port 0 is polled and serves it.
    negotiated(1, r.status);
    poll(0);
    EXPECT_TRUE(vesk::ndev_link_ok(port(1)));
    EXPECT_FALSE(vesk::ndev_link_ok(port(0)));
    EXPECT_EQ(regs().regs[0x0f00 + 0x80], r.mac_control);
    EXPECT_EQ(regs().regs[mac2(1, 0x04)] & 0x1820, 0x1820u) << "receive, transmit and duplex on";
    EXPECT_EQ(phy[1][18], 0xc480u);
    EXPECT_EQ(regs().regs[0x0c3c + 0x80], 0x16u) << "link LED";
    EXPECT_EQ(regs().regs[r_irq_mask] & 0x00800000, 0x00800000u);
  }
  // A partner fault or a failed master/slave resolution brings no link.
  for (auto [reg, bit] : {std::pair<uint32_t, uint16_t>{5, 0x2000}, {10, 0x8000}}) {
    SCOPED_TRACE(reg);
    TearDown();
    SetUp();
    make(copper_mac2);
    ASSERT_EQ(pci_->probe(), 0);
    open(1);
    phy[1][reg] = bit;
    negotiated(1, 0x0800 | 0x2000 | 0x8000);
    poll(1);
    EXPECT_FALSE(vesk::ndev_link_ok(port(1)));
    phy[1][reg] = 0;
    negotiated(1, 0x0800 | 0x2000 | 0x4000);
    poll(1);
    EXPECT_TRUE(vesk::ndev_link_ok(port(1)));
  }
  // A port that had a 100 Mb/s link lights its LED for that speed when
  // opened again.
  close(1);
  open(1);
  EXPECT_EQ(phy[1][25], 0xc8u);
  // The link goes: receive and transmit stop, and the PHY set-up runs
  // again and restarts negotiation.
  negotiated(1, 0x0800 | 0x2000 | 0x8000);
  poll(1);
  ASSERT_TRUE(vesk::ndev_link_ok(port(1)));
  ASSERT_EQ(regs().regs[mac2(1, 0x04)], 0x18a8u);
  phy[1][17] = 0;
  phy_irq(1, 19, 0x0400);
  phy_log[1].clear();
  poll(1);
  EXPECT_FALSE(vesk::ndev_link_ok(port(1)));
  EXPECT_EQ(regs().regs[mac2(1, 0x04)], 0x00a8u) << "receive and transmit off, the rest kept";
  EXPECT_EQ(phy[1][0], 0x1200u);
  EXPECT_EQ(phy[1][18], 0x8800u);
}

TEST_F(Ge940, TheCopperMac1LinkFollowsThePhysAuxiliaryStatus) {
  make(copper_mac1);
  ASSERT_EQ(pci_->probe(), 0);
  open(0);
  EXPECT_FALSE(vesk::ndev_link_ok(port(0)));
  // Link up, negotiated, full duplex, partner pauses both ways.
  phy[0][1] = 0x0024;
  phy[0][25] = 0x0700 | 3;
  phy_irq(0, 26, 0x0002);
  poll(0);
  EXPECT_TRUE(vesk::ndev_link_ok(port(0)));
  uint16_t command = uint16_t(regs().regs[mac1(0, 0)]);
  EXPECT_EQ(command & 0x13, 0x13) << "receive, transmit, full duplex";
  EXPECT_EQ(command & 0x400, 0) << "pause frames honoured";
  EXPECT_EQ(regs().regs[mac1(0, 0x126)] & 0x0206, 0x0206u) << "pause mode bits";
  EXPECT_EQ(regs().regs[0x0c18], 128u);
  EXPECT_EQ(regs().regs[mac1(0, 0x76)], 0xffffu);
  EXPECT_EQ(phy[0][27], 0xbbf1u);
  EXPECT_EQ(regs().regs[r_irq_mask] & 0x00800000, 0x00800000u) << "PHY events enabled once served";
  // A cause that is not a link change leaves the link alone.
  phy[0][1] = 0;
  phy_irq(0, 26, 0x0001);
  poll(0);
  EXPECT_TRUE(vesk::ndev_link_ok(port(0)));
  // Link lost.
  phy_irq(0, 26, 0x0400);
  poll(0);
  EXPECT_FALSE(vesk::ndev_link_ok(port(0)));
  EXPECT_EQ(regs().regs[mac1(0, 0x44)], 0xffffu);
  // A cause of bit 9 pulses loopback: register 0 written with bit 14 set,
  // then clear.
  phy[0][0] = 0x1140;
  phy_log[0].clear();
  phy_irq(0, 26, 0x0200);
  poll(0);
  EXPECT_EQ(phy_log[0], (std::vector<std::pair<uint32_t, uint16_t>>{{0, 0x5140}, {0, 0x1140}}));
  // A partner fault brings no link.
  phy[0][1] = 0x0024;
  phy[0][5] = 0x2000;
  phy[0][25] = 0x0700;
  phy_irq(0, 26, 0x0002);
  poll(0);
  EXPECT_FALSE(vesk::ndev_link_ok(port(0)));
  phy[0][5] = 0;
  // Half duplex without pause.
  phy[0][1] = 0x0024;
  phy[0][25] = 0x0600;
  phy_irq(0, 26, 0x0002);
  poll(0);
  EXPECT_TRUE(vesk::ndev_link_ok(port(0)));
  EXPECT_EQ(regs().regs[mac1(0, 0)] & 0x410, 0x400u) << "half duplex, pause frames ignored";
  EXPECT_EQ(regs().regs[mac1(0, 0x126)] & 0x0206, 0u);
  EXPECT_EQ(regs().regs[0x0c18], 64u);
}

TEST_F(Ge940, TheFibreLinkIsPolled) {
  make(fibre_mac1);
  ASSERT_EQ(pci_->probe(), 0);
  open(0);
  EXPECT_EQ(phy[0][4], 0x01e0u) << "1000 half and full, fibre pause bits advertised";
  EXPECT_EQ(phy[0][0], 0x1200u);
  poll(0);
  EXPECT_FALSE(vesk::ndev_link_ok(port(0)));
  struct row {
    const char* name;
    uint16_t partner, mode;
    bool up;
    bool pause_mode;
  };
  const row rows[] = {
      {"full duplex, symmetric pause", 0x0080, 0x20, true, true},
      {"half duplex, asymmetric pause", 0x0104, 0x40, true, false},
      {"neither duplex resolved", 0x0000, 0x60, false, false},
      {"partner fault", 0x2080, 0x20, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    phy[0][1] = 0;
    poll(0);
    EXPECT_FALSE(vesk::ndev_link_ok(port(0)));
    phy[0][1] = 0x0024;
    phy[0][5] = r.partner;
    phy[0][16] = r.mode;
    poll(0);
    EXPECT_EQ(vesk::ndev_link_ok(port(0)), r.up);
    if (r.up) EXPECT_EQ(bool(regs().regs[mac1(0, 0x126)] & 0x0206), r.pause_mode);
    // Pause frames are ignored only when neither side pauses.
    if (r.up) EXPECT_EQ(regs().regs[mac1(0, 0)] & 0x400, 0u);
  }
  // The MAC's own signal stops the polling of the PHY.
  phy[0][1] = 0x0024;
  phy[0][5] = 0x0080;
  phy[0][16] = 0x20;
  poll(0);
  ASSERT_TRUE(vesk::ndev_link_ok(port(0)));
  phy[0][1] = 0;
  regs().regs[mac1(0, 0x40)] |= 1;
  poll(0);
  EXPECT_TRUE(vesk::ndev_link_ok(port(0))) << "left as it was";
}

TEST_F(Ge940, FibrePortsAdvertiseTheirPauseBitsAndPowerTheirPhyAsFibre) {
  make(fibre_mac2);
  ASSERT_EQ(pci_->probe(), 0);
  open(0);
  EXPECT_EQ(phy[0][4], 0x01e1u) << "1000 full and half, fibre pause bits";
  EXPECT_EQ(phy[0][9], 0u);
  EXPECT_EQ(regs().writes_to(0x0f04), (std::vector<uint64_t>{1, 0x0b7de001, 0x0b7de002}));
  close(0);
  pci_->remove();
  drop_bench();

  make(fibre_mac1);
  ASSERT_EQ(pci_->probe(), 0);
  open(1);
  regs().regs[0x0d24 + 0x80] = 0x55;
  close(1);
  EXPECT_EQ(regs().regs[0x0d24 + 0x80], 0u);
  EXPECT_EQ(regs().regs[0x0d28 + 0x80], 2u);
  EXPECT_EQ(regs().regs[0x015c], 0u) << "no PHY reset line for the fibre PHY";
}

TEST_F(Ge940, FramesBothWaysOnBothPortsAndTheEighthTransmitIsBusy) {
  for (kind k : {copper_mac2, fibre_mac1}) {
    SCOPED_TRACE(int(k.chip));
    TearDown();
    SetUp();
    make(k);
    ASSERT_EQ(pci_->probe(), 0);
    for (uint32_t p = 0; p < 2; p++) open(p);
    EXPECT_EQ(regs().regs[r_irq_mask] & both_ports, both_ports) << "both ports' bits";
    for (uint32_t p = 0; p < 2; p++) {
      SCOPED_TRACE(p);
      for (int i = 0; i < 12; i++) {
        ASSERT_EQ(send(port(p), test_frame(uint8_t(0x10 * p + i), 60 + i)), 0);
        poll(p);
        receive(p, test_frame(uint8_t(0x80 + i), 64 + i));
        poll(p);
        vesk::iochunk_handle c = vesk::ndev_take_received(port(p));
        ASSERT_TRUE(c) << i;
        EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(0x80 + i), 64 + i));
      }
      EXPECT_FALSE(queue_irq[p][0] || queue_irq[p][1]) << "poll clears both queues' interrupts";
      ASSERT_EQ(wire[p].frames.size(), 12u);
      for (int i = 0; i < 12; i++) EXPECT_EQ(wire[p].frames[i].bytes, test_frame(uint8_t(0x10 * p + i), 60 + i));
      // A bad frame and one whose status length differs from the count.
      receive(p, test_frame(0x90), -1, true);
      receive(p, test_frame(0x91), 61);
      receive(p, test_frame(0x93), -1, false, 1537);  // longer than the buffer
      receive(p, test_frame(0x92));
      poll(p);
      EXPECT_EQ(error_count(port(p)->rx_stats, e_io), 3u);
      vesk::iochunk_handle c = vesk::ndev_take_received(port(p));
      ASSERT_TRUE(c);
      EXPECT_EQ(bytes(c->data, c->tail), test_frame(0x92));
      // Seven in flight fill the ring.
      hold_tx = true;
      for (int i = 0; i < 7; i++) ASSERT_EQ(send(port(p), test_frame(uint8_t(i))), 0) << i;
      vesk::iochunk_handle extra = vesk::iochunk_new(60);
      vesk::iochunk_put(extra.get(), 60);
      EXPECT_EQ(positive(port(p)->op->transmit(port(p), vesk::borrowed_chunk(extra.get()))), e_busy);
      poll(p);
      EXPECT_EQ(port(p)->tx_stats.good, 12u) << "descriptors the adapter owns stay in flight";
      hold_tx = false;
      transmit(p);
      poll(p);
      EXPECT_EQ(port(p)->tx_stats.good, 19u);
    }
    EXPECT_EQ(wire[0].frames.size(), 19u) << "each port on its own wire";
    // Closing one port leaves the other running.
    close(0);
    EXPECT_EQ(regs().regs[r_irq_mask] & both_ports, 0x14082002u);
    EXPECT_FALSE(running[0][0] || running[0][1]);
    ASSERT_EQ(send(port(1), test_frame(0x77)), 0);
    poll(1);
    EXPECT_EQ(wire[1].frames.back().bytes, test_frame(0x77));
  }
}

// The descriptor area must lie wholly below 4 GiB, the queues taking
// 32-bit addresses: one that straddles 4 GiB or lies above it is refused
// before anything reaches the adapter and given back; one that ends at
// 4 GiB exactly is used. The port opens from the heap's own memory
// afterwards.
TEST_F(Ge940, ADescriptorAreaNotWhollyBelow4GiBIsRefusedAtOpen) {
  make(copper_mac2);
  ASSERT_EQ(pci_->probe(), 0);
  struct row {
    const char* name;
    uint64_t address;
    bool taken;
  };
  const row rows[] = {
      {"straddling 4 GiB", 0xffffff00, false},
      {"wholly above 4 GiB", 0x100001000, false},
      {"ending at 4 GiB", 0x100000000 - 512, true},
  };
  size_t baseline = heap_in_use();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    steered_heap steer;
    steer.place_next(r.address, 512);
    regs().log.clear();
    int rc = vesk::ndev_open_device(port(1));
    EXPECT_FALSE(steer.placement_waiting()) << "the descriptor area is the block placed";
    if (!r.taken) {
      EXPECT_EQ(positive(rc), e_inval);
      EXPECT_FALSE(vesk::ndev_is_open(port(1)));
      for (uint32_t q : {rxq[1], txq[1]}) {
        EXPECT_TRUE(regs().writes_to(q + q_low).empty()) << std::hex << q;
        EXPECT_TRUE(regs().writes_to(q + q_high).empty()) << std::hex << q;
      }
      for (const reg_access& x : regs().log) EXPECT_FALSE(x.write) << "written: " << std::hex << x.reg;
      EXPECT_EQ(steer.placed_live(), 0u) << "the area given back";
      EXPECT_EQ(heap_in_use(), baseline);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(regs().regs[rxq[1] + q_low], r.address);
    EXPECT_EQ(regs().regs[txq[1] + q_low], r.address + 256);
    EXPECT_EQ(regs().regs[rxq[1] + q_high], 0u);
    EXPECT_EQ(regs().regs[txq[1] + q_high], 0u);
    expect_frames_both_ways(1, 0x30);
    vesk::ndev_close_device(port(1));
    EXPECT_EQ(steer.placed_live(), 0u);
  }
  open(1);
  EXPECT_LT(regs().regs[rxq[1] + q_low] + 512, uint64_t{1} << 32);
  expect_frames_both_ways(1, 0x40);
}

// Every allocation of open failed in turn. The descriptor area and the
// two element arrays are needed: open fails with "Not enough space"
// before anything reaches the adapter and gives back what it took. A
// receive buffer is not: its descriptor is posted without one (address
// 0, byte count 0) and the port runs on the others. Either way the port
// then works without the failure.
TEST_F(Ge940, EachAllocationOfOpenFailedInTurn) {
  make(copper_mac2);
  ASSERT_EQ(pci_->probe(), 0);
  size_t baseline = heap_in_use();
  steered_heap steer;
  const uint64_t count = allocations_of_open(steer, 1);
  // The area, the receive elements, a buffer for each of the eight
  // receive descriptors, the transmit elements.
  ASSERT_GE(count, 11u);
  // The receive descriptors of the ring the queue was last given, by
  // their next pointers.
  auto rx_descriptors = [this] {
    std::vector<uint8_t*> out;
    uint64_t at = rx_at[1];
    for (int i = 0; i < 8; i++) {
      uint8_t* d = dma_at(at, 32);
      if (!d) break;
      out.push_back(d);
      at = vesk::load_le32(d + 4);
    }
    return out;
  };
  for (uint64_t n = 0; n < count; n++) {
    SCOPED_TRACE(n);
    regs().log.clear();
    steer.fail_at(int64_t(n));
    int rc = vesk::ndev_open_device(port(1));
    EXPECT_TRUE(steer.failed());
    bool needed = n == 0 || n == 1 || n == count - 1;
    if (needed) {
      EXPECT_EQ(positive(rc), e_nomem);
      EXPECT_FALSE(vesk::ndev_is_open(port(1)));
      for (const reg_access& x : regs().log) EXPECT_FALSE(x.write) << "written: " << std::hex << x.reg;
      EXPECT_EQ(heap_in_use(), baseline);
    } else {
      ASSERT_EQ(rc, 0);
      std::vector<uint8_t*> ring = rx_descriptors();
      ASSERT_EQ(ring.size(), 8u);
      std::vector<size_t> empty;
      for (size_t k = 0; k < ring.size(); k++) {
        uint32_t control = vesk::load_le32(ring[k]);
        uint64_t address = vesk::load_le32(ring[k] + 8) | uint64_t{vesk::load_le32(ring[k] + 12)} << 32;
        if (control == 0xc8560000u) {
          empty.push_back(k);
          EXPECT_EQ(address, 0u) << "no buffer address";
        } else {
          EXPECT_EQ(control, 0xc8560600u) << k;
          EXPECT_NE(address, 0u) << k;
        }
      }
      ASSERT_EQ(empty.size(), 1u) << "one descriptor without its buffer";
      // The frames before it are received and their descriptors posted
      // again; it stays as posted, the adapter's; transmit is untouched.
      for (size_t i = 0; i < empty[0]; i++) {
        receive(1, test_frame(uint8_t(i), 64 + i));
        poll(1);
        vesk::iochunk_handle c = vesk::ndev_take_received(port(1));
        ASSERT_TRUE(c) << i;
        EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(i), 64 + i));
        EXPECT_EQ(vesk::load_le32(ring[i]), 0xc8560600u) << i;
      }
      EXPECT_EQ(vesk::load_le32(ring[empty[0]]), 0xc8560000u);
      ASSERT_EQ(send(port(1), test_frame(0x77)), 0);
      poll(1);
      ASSERT_FALSE(wire[1].frames.empty());
      EXPECT_EQ(wire[1].frames.back().bytes, test_frame(0x77));
      vesk::ndev_close_device(port(1));
      EXPECT_EQ(heap_in_use(), baseline);
    }
    expect_port_works(steer, 1, uint8_t(0x80 + 2 * n), baseline);
  }
}

TEST_F(Ge940, OpenCloseCyclesOfEitherPortGiveTheMemoryBack) {
  make(copper_mac2);
  ASSERT_EQ(pci_->probe(), 0);
  cycle_both_ports({1, 0});
}

TEST_F(Ge940, ArpAndUdpThroughTheStackOnEachPort) {
  make(copper_mac2);
  ASSERT_EQ(pci_->probe(), 0);
  exchange_on_each_port("ge940", [this](uint32_t p) { negotiated(p, 0x0800 | 0x2000 | 0x8000 | 0xc); });
}

}  // namespace
