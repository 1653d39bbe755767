// The sk9sxx-family driver on a modelled two-port adapter: list-element
// rings read by prefetch units up to the put index the driver writes, one
// status ring that reports receptions and transmit progress of both ports,
// and an integrated PHY per port behind the MAC's management interface.
#include "drivers/net/sk9sxx.h"

#include <gtest/gtest.h>

#include <algorithm>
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
constexpr uint32_t r_irq_mask = 0x000c, r_hw_source = 0x0010, r_hw_mask = 0x0014, r_irq_source = 0x0024,
                   r_media = 0x0119, r_config = 0x011a, r_chip = 0x011b, r_ram = 0x011c, r_ports_a = 0x011d,
                   r_ports_b = 0x011e, r_gpio = 0x015c, r_status_control = 0x0e80, r_status_low = 0x0e88, r_status_high = 0x0e8c,
                   r_status_put = 0x0e9c, r_irq_timer = 0x0eb0, r_tx_timer = 0x0ec0, r_level_timer = 0x0ed0;
// Base offsets of the queues, indexed by port. A queue register's address is its base plus one of
// the offsets in the next line, so port 1's transmit put index is txq[1] + q_put = 0x380 + 0x464 =
// 0x7e4.
constexpr uint32_t rxq[2] = {0x000, 0x080}, txq[2] = {0x280, 0x380};
constexpr uint32_t q_control = 0x434, q_prefetch = 0x450, q_ring_low = 0x458, q_ring_high = 0x45c, q_put = 0x464;
// MAC registers of the two ports lie 0x1000 apart: mac(1, 0x04) is 0x3804. The remaining registers
// kept per port use the 0x80 stride of per_port below, so the two helpers cannot stand in for one
// another.
constexpr uint32_t mac(uint32_t port, uint32_t off) { return 0x2800 + 0x1000 * port + off; }
// The register is given by port 0's address, and port 1's copy lies 0x80 above it: per_port(1,
// 0x0f00) is 0x0f80.
constexpr uint32_t per_port(uint32_t port, uint32_t reg) { return reg + 0x80 * port; }
// Error codes as the driver reports them (positive form).
constexpr uint32_t e_nomem = 0x314f4089, e_notsup = 0x3f4f4083, e_busy = 0x0a4f4090, e_io = 0x1d4f4098,
                   e_inval = 0x1c4f4082;

using mac_address_bytes = marvell_station;
// The two addresses differ in the last byte alone, so a check on port 1's MAC also shows that the
// driver did not take port 0's address for it.
const mac_address_bytes stations[2] = {{0x00, 0x1e, 0xe5, 0x10, 0x20, 0x30}, {0x00, 0x1e, 0xe5, 0x10, 0x20, 0x31}};

// The adapter's register map: every register the driver may reach, with
// its widths and the bits a write may set; the window is 16 KiB.
void declare_registers(reg_device& r) {
  constexpr uint32_t w8 = reg_device::w8, w16 = reg_device::w16, w32 = reg_device::w32;
  constexpr uint64_t all = reg_device::all_bits;
  // A row with a zero bit mask is declared read-only by the loops below; a register the driver may
  // write therefore needs a non-zero mask, even when just one bit of it is used.
  struct reg {
    uint32_t offset, widths;
    uint64_t bits;
  };
  const reg adapter[] = {
      {0x0004, w8 | w16, 0x100b},  // control: resets
      {0x0005, w8 | w16, 0x03},    // LED
      {0x0007, w8, 0xa6},          // power control
      {0x000c, w32, 0xc0001d1d},   // interrupt mask
      {0x0010, w32, 0},            {0x0014, w32, 0x2e003f3f},  // hardware errors
      {0x0024, w32, 0},            {0x0028, w32, 0},  // interrupt source, flush
      {0x0119, w8, 0},             {0x011a, w8, 0},  {0x011b, w8, 0},  {0x011c, w8, 0},
      {0x011d, w8, 0x77},          {0x011e, w8, 0},
      {0x0120, w32, 0x01},         {0x0138, w8, 0x03},  {0x0158, w8, 0x03},
      {0x015c, w32, 0x2000},       {0x0168, w32, 0x01},
      {0x0e08, w32, 0x01},         {0x0e18, w8, 0x03},  {0x0e68, w8 | w16, all},
      {0x0e80, w32, 0x1b},         // status unit control
      {0x0e84, w16, 0x01ff},       // status ring last index
      {0x0e88, w32, all},          {0x0e8c, w32, all},  // status ring address
      {0x0e98, w16, all},          {0x0e9c, w16, 0},    // transmit index threshold, put index
      {0x0eac, w8, all},           {0x0ead, w8, all},   // status FIFO watermarks
      {0x0eb0, w32, all},          {0x0eb8, w8, 0x04},  // interrupt timer
      {0x0ec0, w32, all},          {0x0ec8, w8, 0x06},  // transmit timer
      {0x0ed0, w32, all},          {0x0ed8, w8, 0x04},  // level timer
      // The mirror of the configuration space.
      {0x1c06, w16, all},          {0x1c40, w32, 0x3c000000},  // PHY power bits
      {0x1c80, w32, all},          {0x1c84, w32, all},
      {0x1c88, w32, all},          {0x1c94, w32, all},  {0x1d04, w32, all},
  };
  for (const reg& x : adapter) {
    if (x.bits) r.declare(x.offset, x.widths, x.bits);
    else r.declare_read_only(x.offset, x.widths);
  }
  // Here the stride depends on the block: the factory addresses are 8 bytes apart (0x0100 and
  // 0x0108), while the RAM interface registers are 0x40 apart (control at 0x01a0 and 0x01e0).
  for (uint32_t p = 0; p < 2; p++) {
    for (uint32_t i = 0; i < 6; i++) r.declare_read_only(0x0100 + 8 * p + i, w8);  // factory address
    r.declare_block(0x0190 + 0x40 * p, 12, 1, w8);  // RAM interface time-outs
    r.declare(0x01a0 + 0x40 * p, w16, 0x0302);      // RAM interface control
  }
  // The four bases are those of rxq and txq. Each queue gets the same set of registers, so a row
  // added to the table below opens that register on both receive and both transmit queues.
  for (uint32_t q : {0x000u, 0x080u, 0x280u, 0x380u}) {
    const reg queue[] = {
        {0x0434, w32, 0x1fbf},      // queue control
        {0x0438, w32, 0x81000000},  {0x0440, w32, 0x0680},  {0x0442, w16, all},  // tuning
        {0x0450, w32, 0x0b},        // prefetch control
        {0x0454, w16, 0x0fff},      // prefetch last index
        {0x0458, w32, all},         {0x045c, w32, all},  // prefetch ring address
        {0x0460, w16, 0},           {0x0464, w16, 0x0fff},  // check, put index
        {0x0828, w8, 0x2f},         // RAM buffer control
        {0x0846, w8, 0},            {0x084a, w8, 0},  // RAM buffer read and write levels
    };
    for (const reg& x : queue) {
      if (x.bits) r.declare(q + x.offset, x.widths, x.bits);
      else r.declare_read_only(q + x.offset, x.widths);
    }
    // Eight 32-bit registers four bytes apart, 0x0800 to 0x081c from the queue's base. The
    // on-board RAM test reads its start, end and threshold values from this block.
    r.declare_block(q + 0x0800, 8, 4, w32);  // RAM buffer pointers and thresholds
  }
  for (uint32_t q : {0x200u, 0x300u}) r.declare(q + 0x0828, w8, 0x2f);  // second transmit queues
  for (uint32_t p = 0; p < 2; p++) {
    uint32_t o = 0x80 * p;
    // The array hides the per_port function inside this loop, which is why the port offset is kept
    // in o and added by hand.
    const reg per_port[] = {
        {0x0200, w32, all},        {0x0208, w32, all},  {0x0210, w8, 0x56},  // transmit arbiter
        {0x0c3c, w8, 0x17},        // link LED
        {0x0c48, w8 | w32, 0x080800ab},  // receive FIFO control
        {0x0c4c, w32, all},        {0x0c50, w32, all},  {0x0c54, w32, all},
        {0x0c58, w16, all},        {0x0c5a, w16, all},
        {0x0d40, w16, all},        // transmit FIFO options
        {0x0d48, w8 | w16 | w32, 0x4040005b},  // transmit FIFO control
        {0x0f00, w8 | w16, 0x2a0f},  // MAC control
        {0x0f04, w8, 0x03},        // PHY reset control
        {0x0f08, w8, 0},           {0x0f0c, w8, 0x08},  // MAC interrupt source and mask
        {0x0f10, w8, 0x03},        // MAC link control
    };
    for (const reg& x : per_port) {
      if (x.bits) r.declare(x.offset + o, x.widths, x.bits);
      else r.declare_read_only(x.offset + o, x.widths);
    }
    uint32_t m = 0x2800 + 0x1000 * p;
    declare_mac2_common(r, m);
    r.declare(m + 0x04, w16, 0x184f);  // general-purpose control
    r.declare_read_only(m + 0x44, w16);  // event registers
    r.declare_read_only(m + 0x48, w16);
    r.declare(m + 0x80, w16, 0x07e0);  // SMI control: register, read (PHY address 0)
    // Eighty-eight 16-bit registers at a stride of four: (0x25c - 0x100) / 4 + 1. They can be read
    // but not written, so a driver that wrote to a counter would be caught.
    for (uint32_t c = 0x100; c <= 0x25c; c += 4) r.declare_read_only(m + c, w16);  // statistics
  }
}

// The fixture plays the adapter's side of the rings. Writing a transmit put index makes it fetch
// the frames at once and report them; a test calls receive to fill a posted buffer. Both end in
// status(), which appends to the one status ring, and nothing reaches the driver until the test
// polls a port. The get indexes and status_at are the adapter's own positions and go back to zero
// through register hooks, not by the driver touching them.
class Sk9sxx : public MarvellTest {
 protected:
  Sk9sxx() : MarvellTest(stations) {}

  // Builds a fresh adapter and must run before probe. Tests may change registers between the two
  // calls to show what probe reads or clears. The values set here go straight into the register
  // array, so they pass no hook. By default the adapter is chip b4 revision 1 with two ports, no
  // on-board RAM and no PCI Express capability.
  void make(uint8_t chip = 0xb4, uint8_t revision = 1, bool two_ports = true, uint8_t ram = 0, uint8_t media = 'T',
            bool pcie = false) {
    chip_ = chip;
    // The PCI device ID stays the same whatever chip is asked for. The driver has to learn the
    // chip and its revision from registers r_chip and r_config, set below.
    declare_registers(bench(vesk::pci_location(0, 3, 0), 0x11ab, 0x4362, 0x4000).regs);
    // A capability list as PCI lays it out: bit 4 of the status register says that a list exists,
    // offset 0x34 points to its first entry at 0x50, and that entry has ID 0x10, PCI Express, with
    // no entry after it.
    if (pcie) {
      pci_function_model& c = pci_->config();
      c.set16(0x06, 0x0010);
      c.set8(0x34, 0x50);
      c.set8(0x50, 0x10);
      c.set8(0x51, 0);
    }
    reg_device& r = pci_->regs;
    r.regs[r_chip] = chip;
    // The revision sits in the upper four bits of the register: revision 2 is stored as 0x20.
    r.regs[r_config] = revision << 4;
    r.regs[r_media] = media;
    r.regs[r_ram] = ram;
    r.regs[r_ports_b] = two_ports ? 3 : 1;
    r.regs[r_ports_a] = 0;
    for (uint32_t p = 0; p < 2; p++)
      for (uint32_t i = 0; i < 6; i++) r.regs[0x100 + 8 * p + i] = stations[p][i];
    // The configuration mirror takes writes only while they are switched on.
    for (uint32_t mirror : {0x1c06u, 0x1c40u, 0x1c84u, 0x1c88u, 0x1c94u, 0x1d04u}) {
      // A write hook replaces the plain store, so it must set s itself. Here it does so only while
      // register 0x0158 holds 2; otherwise the register keeps its old value and the test fails
      // with the mirror's address.
      r.hooks[mirror].write = [this, mirror](uint64_t& s, uint64_t v, uint32_t) {
        if (pci_->regs.regs[0x0158] == 2) s = v;
        else ADD_FAILURE() << "configuration write to " << std::hex << mirror << " while off";
      };
    }
    // Bit 26 belongs to port 0 and bit 27 to port 1: opening port 1 alone is expected to leave
    // 0x04000000, and closing it brings 0x0c000000 back.
    r.regs[0x1c40] = 0x0c000000;  // both PHYs powered down
    // The rings lie below 4 GiB, so their high address word must be zero. Starting from junk shows
    // whether the driver writes that word at all instead of relying on a cleared register.
    r.regs[r_status_high] = 0x77;  // junk until written
    status_at = 0;
    // Bit 0 resets the status unit: the adapter starts again at element 0 and its put index reads
    // 0. Other values are just stored, so the unit's position outlives them.
    r.hooks[r_status_control].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      if (v & 1) {
        status_at = 0;
        pci_->regs.regs[r_status_put] = 0;
      }
    };
    for (uint32_t p = 0; p < 2; p++) {
      std::memset(phy[p], 0, sizeof(phy[p]));
      // Registers 2 and 3 are the standard PHY identifier words, which a driver can read to tell
      // that a PHY answers.
      phy[p][2] = 0x0141;
      phy[p][3] = 0x0c91;
      phy[p][20] = 0x0f0b;  // extended control as it comes up
      phy_log[p].clear();
      wire[p].frames.clear();
      tx_get[p] = rx_get[p] = 0;
      r.regs[txq[p] + q_ring_high] = r.regs[rxq[p] + q_ring_high] = 0x77;  // junk until written
      // The PHY behind the management interface, at address 0 only.
      install_smi(p, mac(p, 0), 0x07e0);
      // Frames pass through the receive queue's RAM buffer while it runs:
      // its read level trails the write level. With operation off the
      // buffer drains, the levels meeting after a few reads; a queue reset
      // before that loses what the buffer held.
      uint32_t rq = rxq[p];
      // Writing 4 turns operation off and starts the drain. The queue base doubles as the port
      // test: it is 0 for port 0 and 0x80 for port 1, hence the index rq ? 1 : 0.
      r.hooks[rq + 0x0828].write = [this, rq](uint64_t& s, uint64_t v, uint32_t) {
        s = v;
        if (v == 4) drain_reads[rq ? 1 : 0] = 3;
      };
      // The third read after the drain starts is the one that sees the levels meet. With
      // drain_reads at 3, the first two reads bring it to 2 and 1 and return the old read level
      // 0x10; the third brings it to 0 and returns the write level 0x30. A count of zero means no
      // drain is under way and the level stands still.
      r.hooks[rq + 0x0846].read = [this, rq](uint64_t& s, uint32_t) -> uint64_t {
        uint32_t& left = drain_reads[rq ? 1 : 0];
        if (left && --left == 0) s = pci_->regs.regs[rq + 0x084a];
        return s;
      };
      // Starting the queue (0x80) sets the two levels apart, as if frames were in the buffer. A
      // later reset (0x11) then passes its check only if the driver first turned the RAM buffer
      // off and read the level until it caught up.
      r.hooks[rq + q_control].write = [this, rq](uint64_t& s, uint64_t v, uint32_t) {
        s = v;
        reg_device& regs = pci_->regs;
        if (v == 0x80) {
          regs.regs[rq + 0x0846] = 0x10;
          regs.regs[rq + 0x084a] = 0x30;
        }
        if (v == 0x11)
          EXPECT_EQ(regs.regs[rq + 0x0846], regs.regs[rq + 0x084a]) << "queue reset before its RAM buffer drained";
      };
      // Writing the low word of the ring address rewinds the fetch position, as a port opened
      // again begins a new ring at element 0. Without this the second open would resume at the
      // index where the first one stopped.
      r.hooks[txq[p] + q_ring_low].write = [this, p](uint64_t& s, uint64_t v, uint32_t) {
        s = v;
        tx_get[p] = 0;
      };
      r.hooks[rxq[p] + q_ring_low].write = [this, p](uint64_t& s, uint64_t v, uint32_t) {
        s = v;
        rx_get[p] = 0;
      };
      // With hold_tx set the put index is stored but nothing is fetched, which lets a test fill
      // the ring. The test must clear the flag and call transmit() itself, or write the index
      // again, to let the frames go.
      r.hooks[txq[p] + q_put].write = [this, p](uint64_t& s, uint64_t v, uint32_t) {
        s = v;
        if (!hold_tx) transmit(p);
      };
    }
  }

  uint64_t ring_base(uint32_t q) { return pci_->regs.regs[q + q_ring_high] << 32 | pci_->regs.regs[q + q_ring_low]; }
  // The unit counts as running at exactly 8, the value left by open; close writes 1, after which
  // transmit() does nothing and receive() fails its test.
  bool prefetch_on(uint32_t q) { return pci_->regs.regs[q + q_prefetch] == 8; }
  // The adapter writes a status element and moves its put index on.
  void status(uint32_t address, uint16_t length, uint8_t control, uint8_t opcode) {
    // The whole ring is looked up at once: 512 elements of eight bytes are 4096 bytes. An element
    // holds a 32-bit word, a 16-bit length, a control byte and an opcode byte. The opcode doubles
    // as the ownership mark: the driver must put it back to zero after use, or the check below
    // fails when the ring comes round to that element.
    uint8_t* e = dma_at(pci_->regs.regs[r_status_high] << 32 | pci_->regs.regs[r_status_low], 4096);
    ASSERT_NE(e, nullptr) << "the status ring";
    e += 8 * status_at;
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e[7], 0) << "status element " << status_at << " not given back";
    vesk::store_le32(e, address);
    vesk::store_le16(e + 4, length);
    e[6] = control;
    e[7] = opcode;
    // Wraps after element 511, the last index the driver writes to 0x0e84. The put index names the
    // next element to be written, not the last one filled.
    status_at = (status_at + 1) % 512;
    pci_->regs.regs[r_status_put] = status_at;
  }
  // One element carries both ports' get indexes. Port 0's takes the low 12 bits of the word; port
  // 1's is split, its low eight bits in bits 24 to 31 and its upper four in the length field.
  // Indexes 5 and 0x123 would give the word 0x23000005 and the length 1. With rings of 128
  // elements the length stays 0.
  void report_tx_progress() {
    status(tx_get[0] & 0xfff | (tx_get[1] & 0xff) << 24, uint16_t((tx_get[1] >> 8) & 0xf), 0, 0xe8);
  }
  // The transmit prefetch unit reads elements up to the put index.
  void transmit(uint32_t p) {
    uint32_t q = txq[p];
    if (!prefetch_on(q)) return;
    uint32_t put = uint32_t(pci_->regs.regs[q + q_put]);
    ASSERT_LE(put, pci_->regs.regs[q + 0x454]) << "put index past the ring's last element";
    uint64_t high = 0;
    bool any = false;
    // The bound of 128 is one full turn of the ring, so a put index that is never met cannot hold
    // the loop.
    for (int i = 0; i < 128 && tx_get[p] != put; i++) {
      uint8_t* e = dma_at(ring_base(q) + 8 * tx_get[p], 8);
      ASSERT_NE(e, nullptr);
      uint32_t address = vesk::load_le32(e);
      uint16_t length = vesk::load_le16(e + 4);
      uint64_t at = ring_base(q) + 8 * tx_get[p];
      if (e[7] == 0xa1) {
        // The mask admits the opcode byte alone, so the length and control bytes of this element
        // must be zero.
        reg_device::check_bits("high-address element's length and control", at + 4, vesk::load_le32(e + 4),
                               0xff000000);
        // The high word applies to the buffer elements that follow in this run. It starts at zero
        // on each call, which suits buffers below 4 GiB even when the element that set it was
        // fetched in an earlier run.
        high = address;
      } else {
        ASSERT_EQ(e[7], 0xc1) << "element " << tx_get[p];
        reg_device::check_bits("buffer element's control", at + 6, e[6], 0x80);
        EXPECT_EQ(e[6], 0x80) << "one buffer per frame";
        if (uint8_t* f = dma_at(high << 32 | address, length)) wire[p].add(f, length);
        any = true;
      }
      tx_get[p] = (tx_get[p] + 1) % 128;
    }
    // One report covers the whole batch, however many frames it held, so the driver must complete
    // all frames up to the index and not one frame per report. A run that met no buffer element
    // reports nothing.
    if (any) report_tx_progress();
  }
  // A frame arrives on port p: the receive prefetch unit takes the next
  // buffer element; the status element carries the frame status.
  // `status_length` and `received_length` let the status word and the
  // element's length disagree with the frame, or claim more than it holds.
  void receive(uint32_t p, const bytes& f, uint32_t status_bits = 0x100, int status_length = -1,
               int received_length = -1) {
    uint32_t q = rxq[p];
    ASSERT_TRUE(prefetch_on(q)) << "the receive queue runs";
    uint32_t put = uint32_t(pci_->regs.regs[q + q_put]);
    ASSERT_LE(put, pci_->regs.regs[q + 0x454]) << "put index past the ring's last element";
    // The loop is there for the checksum-start element, which carries no buffer: it is checked and
    // passed over, and the next element must be the buffer. Reaching the put index first means
    // that the driver has no buffer posted.
    for (int i = 0; i < 128; i++) {
      ASSERT_NE(rx_get[p], put) << "no buffer posted";
      uint8_t* e = dma_at(ring_base(q) + 8 * rx_get[p], 8);
      ASSERT_NE(e, nullptr);
      rx_get[p] = (rx_get[p] + 1) % 128;
      // The get index has already moved on, so the element's own index is one back. Adding 127
      // instead of subtracting 1 keeps the unsigned value in range: after element 127 the get
      // index is 0, and (0 + 127) % 128 is 127 again.
      uint64_t at = ring_base(q) + 8 * ((rx_get[p] + 127) % 128);
      if (e[7] == 0x92) {
        EXPECT_EQ(vesk::load_le32(e), 0x000e000eu);
        reg_device::check_bits("checksum-start element's length and control", at + 4, vesk::load_le32(e + 4),
                               0xff000000);
        continue;
      }
      ASSERT_EQ(e[7], 0xc1);
      reg_device::check_bits("buffer element's control", at + 6, e[6], 0);
      ASSERT_EQ(vesk::load_le16(e + 4), 1520u) << "the buffer size";
      ASSERT_GE(vesk::load_le16(e + 4), f.size());
      // The address is taken as 32 bits and no high-address element is accepted on this ring, so
      // receive buffers must lie below 4 GiB.
      uint8_t* b = dma_at(vesk::load_le32(e), f.size());
      ASSERT_NE(b, nullptr);
      std::memcpy(b, f.data(), f.size());
      received_at[p] = vesk::load_le32(e);
      // A negative argument stands for the frame's real length. For a plain 60-byte frame the
      // status word becomes 60 << 16 | 0x100 = 0x003c0100 and the element's length is 60; the port
      // number goes in the control byte.
      uint32_t frame_length = status_length < 0 ? uint32_t(f.size()) : uint32_t(status_length);
      uint16_t length = uint16_t(received_length < 0 ? f.size() : size_t(received_length));
      status(frame_length << 16 | status_bits, length, uint8_t(p), 0xe0);
      return;
    }
  }

  void arrive(uint32_t p, const bytes& f) override { receive(p, f); }
  // Looks through the writes logged since the log was last cleared, whatever their values; the
  // first of each pair is the PHY register number.
  bool wrote_phy(uint32_t p, uint32_t n) const {
    for (const auto& w : phy_log[p])
      if (w.first == n) return true;
    return false;
  }
  // Auto-negotiation done on port p with the status and partner words.
  void negotiated(uint32_t p, uint16_t status_word, uint16_t partner) {
    phy_negotiated(p, status_word);
    phy[p][5] = partner;
    // The PHY's cause is bit 4 for port 0 and bit 12 for port 1. The driver sees the new link
    // state at the next poll, so callers poll before they look at the port.
    regs().regs[r_irq_source] = p ? 1u << 12 : 1u << 4;
  }

  uint8_t chip_ = 0;
  // The next element the adapter will write or fetch: status_at runs from 0 to 511, the two get
  // indexes from 0 to 127 for each port. Tests read status_at to put the status index register
  // back in step.
  uint32_t status_at = 0, tx_get[2] = {}, rx_get[2] = {};
  uint32_t received_at[2] = {};  // the buffer address the last frame was written to
  // Reads of the RAM buffer's read level still to come, per port, until it meets the write level;
  // 0 when no drain is under way.
  uint32_t drain_reads[2] = {};
};

// The thirty-nine functions the driver takes, in order, and the PCI
// record; the codes the driver gives are the error file's.
TEST(Sk9sxxIds, TheTableNamesTheFamilysFunctionsInOrder) {
  expect_pci_ids_whole(
      {"sk9sxx",
       vesk::sk9sxx_ids,
       {{"sk9sxx", 0x1148, 0x9000, 0},    {"sk9exx", 0x1148, 0x9e00, 0},    {"dge560t", 0x1186, 0x4b00, 0},
        {"dge550sx", 0x1186, 0x4001, 0},  {"dge560sx", 0x1186, 0x4b02, 0},  {"dge550t", 0x1186, 0x4b03, 0},
        {"m88e8021", 0x11ab, 0x4340, 0},  {"m88e8022", 0x11ab, 0x4341, 0},  {"m88e8061", 0x11ab, 0x4342, 0},
        {"m88e8062", 0x11ab, 0x4343, 0},  {"m88e8021b", 0x11ab, 0x4344, 0}, {"m88e8022b", 0x11ab, 0x4345, 0},
        {"m88e8061b", 0x11ab, 0x4346, 0}, {"m88e8062b", 0x11ab, 0x4347, 0}, {"m88e8035", 0x11ab, 0x4350, 0},
        {"m88e8036", 0x11ab, 0x4351, 0},  {"m88e8038", 0x11ab, 0x4352, 0},  {"m88e8039", 0x11ab, 0x4353, 0},
        {"m88e8040", 0x11ab, 0x4354, 0},  {"m88e8040t", 0x11ab, 0x4355, 0}, {"m88ec033", 0x11ab, 0x4356, 0},
        {"m88e8042", 0x11ab, 0x4357, 0},  {"m88e8048", 0x11ab, 0x435a, 0},  {"m88e8052", 0x11ab, 0x4360, 0},
        {"m88e8050", 0x11ab, 0x4361, 0},  {"m88e8053", 0x11ab, 0x4362, 0},  {"m88e8055", 0x11ab, 0x4363, 0},
        {"m88e8056", 0x11ab, 0x4364, 0},  {"m88e8070", 0x11ab, 0x4365, 0},  {"m88ec036", 0x11ab, 0x4366, 0},
        {"m88ec032", 0x11ab, 0x4367, 0},  {"m88ec034", 0x11ab, 0x4368, 0},  {"m88ec042", 0x11ab, 0x4369, 0},
        {"m88e8058", 0x11ab, 0x436a, 0},  {"m88e8071", 0x11ab, 0x436b, 0},  {"m88e8072", 0x11ab, 0x436c, 0},
        {"m88e8055b", 0x11ab, 0x436d, 0}, {"m88e8075", 0x11ab, 0x4370, 0},  {"m88e8057", 0x11ab, 0x4380, 0}}});
  expect_pci_record(vesk::sk9sxx_probe, vesk::sk9sxx_remove, vesk::sk9sxx_ids, 39u);
  // Ties one of the literal codes at the top to the driver's error file, so that a changed file
  // number fails here and not just as odd codes in the tests below.
  EXPECT_EQ(net_test::error_code_positive(vesk::errnum::enomem, vesk::errfile_sk9sxx), e_nomem);
}

TEST_F(Sk9sxx, TheChipTableGivesFeaturesAndTimersOrRefusesTheChip) {
  struct row {
    uint8_t chip, revision;
    uint32_t expected, clock;
    bool gigabit, newer_phy, checksum_start, pcie;
  };
  // The clock column sets the expected timers: at 125 the transmit timer is 125000, the level
  // timer 2500 and the interrupt timer 12500. The last three rows are refused: b6 at revision 0,
  // although revision 1 is accepted, and b2 and bb, which lie just outside the accepted range.
  const row rows[] = {
      {0xb3, 0, 0, 156, true, true, true, false},   {0xb4, 1, 0, 125, true, true, true, true},
      {0xb5, 1, 0, 125, true, true, false, true},   {0xb6, 1, 0, 125, true, false, true, false},
      {0xb7, 0, 0, 100, false, false, true, false}, {0xb8, 1, 0, 50, false, true, false, true},
      {0xb9, 0, 0, 125, true, true, false, true},   {0xba, 0, 0, 125, true, false, true, true},
      {0xb6, 0, e_notsup, 0, false, false, false, false},
      {0xb2, 1, e_notsup, 0, false, false, false, false},
      {0xbb, 1, e_notsup, 0, false, false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(r.chip) << " rev " << int(r.revision));
    // The framework makes one fixture per test, so each row tears it down and sets it up by hand.
    // Without this, devices and registers of the previous chip would carry over into the next row.
    TearDown();
    SetUp();
    // Taken before the adapter is made, so the count can be back to its start only after
    // drop_bench has given the adapter up too.
    heap_census census;
    make(r.chip, r.revision);
    ASSERT_EQ(positive(pci_->probe()), r.expected);
    // A refused chip must leave no trace: no private data on the PCI function, no registered
    // device and no memory held. The checks for a working adapter do not apply, hence the
    // continue.
    if (r.expected) {
      EXPECT_EQ(pci_->func.priv, nullptr);
      EXPECT_TRUE(devices().empty());
      drop_bench();
      EXPECT_TRUE(census.back());
      continue;
    }
    EXPECT_EQ(devices().size(), 2u);
    EXPECT_EQ(regs().regs[r_tx_timer], r.clock * 1000);
    EXPECT_EQ(regs().regs[r_level_timer], r.clock * 20);
    EXPECT_EQ(regs().regs[r_irq_timer], r.clock * 100);
    EXPECT_EQ(regs().regs[r_irq_mask], 0xc0000000u);
    // Bit 25 is missing because these adapters have no PCI Express capability; with one, probe
    // leaves 0x2e003f3f.
    EXPECT_EQ(regs().regs[r_hw_mask], 0x2c003f3fu);
    EXPECT_EQ(bool(regs().regs[r_gpio] & 0x2000), r.pcie) << "PCI Express block";
    open(0);
    EXPECT_EQ(wrote_phy(0, 9), r.gigabit) << "gigabit advertisement";
    EXPECT_EQ(wrote_phy(0, 20), !r.newer_phy) << "extended control of the older PHY";
    uint8_t* first = dma_at(ring_base(rxq[0]), 8);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[7] == 0x92, r.checksum_start);
    // The put index counts elements, not buffers. Where the chip takes a checksum-start element it
    // fills element 0 and the nineteen buffers follow, which gives 20; otherwise the buffers start
    // at element 0 and the index is 19.
    EXPECT_EQ(regs().regs[rxq[0] + q_put], r.checksum_start ? 20u : 19u) << "nineteen receive buffers posted";
    EXPECT_EQ(regs().regs[r_irq_mask], 0xc000001du);
  }
}

// What probe, open and close leave in the adapter, from its description.
TEST_F(Sk9sxx, ProbeOpenAndCloseProgrammeTheAdapter) {
  make(0xb5, 2, true, 0, 'T', true);
  // These registers start with their bits set so that bits cleared by the driver can be seen:
  // 0xffff must become 0xfcfc here, and 0x1c84 must fall from 0xffff to 0xf000. Starting from
  // zero, the same checks could not tell a clear from no write.
  regs().regs[0x0e68] = 0xffff;
  regs().regs[0x1c84] = 0xffff;
  regs().regs[0x1c88] = 0xffffffff;
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(regs().regs[0x0e68], 0xfcfcu) << "chip b5 clears bits 0-1 and 8-9";
  EXPECT_EQ(regs().regs[0x0005], 2u) << "LED on";
  EXPECT_EQ(regs().regs[0x0007], 0xa6u);
  EXPECT_EQ(regs().regs[r_hw_mask], 0x2e003f3fu) << "with a PCI Express capability";
  EXPECT_EQ(regs().regs[0x1d04], 0xffffffffu);
  // The mirror begins at 0x1c00, so this is the PCI status register at offset 6, whose error bits
  // are cleared by writing ones to them. Only those bits are compared, as the write may carry
  // others.
  EXPECT_EQ(regs().regs[0x1c06] & 0xf100, 0xf100u);
  EXPECT_EQ(regs().regs[0x0158], 1u) << "configuration writes off again";
  EXPECT_EQ(regs().regs[0x1c84], 0xf000u);
  EXPECT_EQ(regs().regs[0x1c88], 0x18000000u);
  EXPECT_EQ(regs().regs[0x015c], 0x2000u);
  for (uint32_t p = 0; p < 2; p++) {
    SCOPED_TRACE(p);
    EXPECT_EQ(regs().writes_to(per_port(p, 0x0f10)), (std::vector<uint64_t>{1, 2})) << "link control";
    EXPECT_EQ(regs().regs[per_port(p, 0x0f00)], 0x2a00u);
    EXPECT_EQ(regs().regs[per_port(p, 0x0210)], 2u) << "transmit arbiter";
    EXPECT_EQ(regs().regs[0x01a0 + 0x40 * p], 2u);
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(regs().regs[0x0190 + 0x40 * p + i], 0x24u) << i;
    EXPECT_EQ(regs().regs[mac(p, 0x0c)] & 0xc000, 0xc000u);
  }
  // The last index, not the count: 512 elements make 511. The transmit ring's 127 further down
  // follows the same rule.
  EXPECT_EQ(regs().regs[0x0e84], 511u);
  EXPECT_EQ(regs().regs[0x0e98], 10u);
  EXPECT_EQ(regs().regs[0x0eac], 16u);
  EXPECT_EQ(regs().regs[0x0ead], 16u);
  for (uint32_t control : {0x0eb8u, 0x0ec8u, 0x0ed8u}) EXPECT_EQ(regs().regs[control], 4u) << control;
  EXPECT_EQ(regs().regs[r_status_control], 8u);

  // Port 1 is opened and port 0 left closed, so a register reached with the wrong port's offset
  // shows up as a missing value.
  open(1);
  EXPECT_EQ(regs().regs[0x1c40], 0x04000000u) << "port 1's PHY powered up";
  EXPECT_EQ(regs().regs[per_port(1, 0x0f0c)], 8u) << "MAC interrupt mask";
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(regs().regs[mac(1, 0x34 + 4 * i)], 0xffffu) << "all multicast";
  EXPECT_EQ(regs().regs[mac(1, 0x0c)] & 0x8000, 0x8000u);
  EXPECT_EQ(regs().regs[mac(1, 0x08)], 0x1000u);
  EXPECT_EQ(regs().regs[mac(1, 0x10)], 0xffffu);
  EXPECT_EQ(regs().regs[mac(1, 0x14)], 0xd7c4u);
  // The log has not been cleared since the adapter was made, so this list and those below it hold
  // what probe wrote as well as what open wrote.
  EXPECT_EQ(regs().writes_to(per_port(1, 0x0f04)), (std::vector<uint64_t>{1, 2, 2})) << "PHY out of reset";
  EXPECT_EQ(regs().regs[mac(1, 0x18)], 0x221eu);
  const mac_address_bytes& a = stations[1];
  // The address is written twice, each time as three 16-bit words with the first byte low: 00 1e
  // e5 10 20 31 becomes 0x1e00, 0x10e5 and 0x3120.
  for (uint32_t first : {0x1cu, 0x28u})
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(regs().regs[mac(1, first + 4 * i)], uint32_t(a[2 * i] | a[2 * i + 1] << 8));
  EXPECT_EQ(regs().writes_to(per_port(1, 0x0c48)), (std::vector<uint64_t>{2, 0x80088, 0x08000000}));
  EXPECT_EQ(regs().regs[per_port(1, 0x0c4c)], 0x187bu);
  EXPECT_EQ(regs().regs[per_port(1, 0x0c50)], 0x0bu);
  EXPECT_EQ(regs().regs[per_port(1, 0x0c54)], 0x17au);
  EXPECT_EQ(regs().writes_to(per_port(1, 0x0d48)), (std::vector<uint64_t>{2, 8, 0x40400000}));
  EXPECT_EQ(regs().writes_to(txq[1] + q_control), (std::vector<uint64_t>{0x16, 0x0d28, 0x80}));
  EXPECT_EQ(regs().writes_to(rxq[1] + q_control), (std::vector<uint64_t>{0x16, 0x0d28, 0x80})) << "b5: no checksum start";
  EXPECT_EQ(regs().regs[txq[1] + 0x440], 0x600u);
  EXPECT_EQ(regs().regs[rxq[1] + 0x440], 0x80u) << "PCI Express";
  EXPECT_EQ(regs().regs[txq[1] + 0x438], 0x80000000u) << "b5 revision 2";
  EXPECT_EQ(regs().regs[txq[1] + 0x454], 127u);
  // The register held junk before open, so zero here proves a write.
  EXPECT_EQ(regs().regs[txq[1] + q_ring_high], 0u);

  // Clearing the log before each phase leaves just that phase's writes in the lists that follow.
  regs().log.clear();
  poll(1);
  EXPECT_EQ(regs().reads_of(0x0028), 1u) << "the flush read";
  EXPECT_EQ(regs().writes_to(0x0ec8), (std::vector<uint64_t>{2, 4})) << "the transmit timer restarted";
  regs().log.clear();
  close(1);
  EXPECT_EQ(regs().regs[r_irq_mask], 0xc0000000u);
  EXPECT_EQ(regs().writes_to(txq[1] + q_control), (std::vector<uint64_t>{0x200, 0x11}));
  // The queue is reset with a single write, and the RAM buffer gets its 4 a few lines below. The
  // order between the two registers is not visible in these lists; the hook set in make checks it
  // when 0x11 arrives.
  EXPECT_EQ(regs().writes_to(rxq[1] + q_control), std::vector<uint64_t>{0x11});
  EXPECT_EQ(regs().writes_to(txq[1] + q_prefetch), std::vector<uint64_t>{1});
  EXPECT_EQ(regs().writes_to(rxq[1] + q_prefetch), std::vector<uint64_t>{1});
  EXPECT_EQ(regs().writes_to(txq[1] + 0x828), (std::vector<uint64_t>{5, 1}));
  EXPECT_EQ(regs().writes_to(rxq[1] + 0x828), std::vector<uint64_t>{4});
  EXPECT_EQ(regs().writes_to(per_port(1, 0x0210)), std::vector<uint64_t>{0x54});
  EXPECT_EQ(regs().writes_to(per_port(1, 0x0f04)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(regs().writes_to(per_port(1, 0x0f00)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(regs().regs[mac(1, 0x04)], 0x4fu);
  // Bit 11 of the PHY's control register is the standard power-down bit. Bit 27 of 0x1c40, checked
  // next, cuts the PHY's power at the adapter as well.
  EXPECT_EQ(phy[1][0], 0x0800u);
  EXPECT_EQ(regs().regs[0x1c40], 0x0c000000u);
  EXPECT_EQ(regs().regs[0x0005], 1u);
  pci_->remove();
  EXPECT_EQ(regs().regs[r_irq_mask], 0u);
  EXPECT_EQ(regs().regs[0x011d], 0x77u);
  EXPECT_EQ(regs().regs[0x0004], 1u) << "software reset";
  drop_bench();
  // A PCI Express error already pending keeps its bit out of the mask.
  make(0xb5, 2, true, 0, 'T', true);
  // Bit 25 is the bit that must go: 0x2e003f3f without 0x02000000 is 0x2c003f3f, the same mask as
  // on an adapter without the capability.
  regs().regs[r_hw_source] = 1u << 25;
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(regs().regs[r_hw_mask], 0x2c003f3fu);
}

// The settings that differ from chip to chip, at probe and at open.
TEST_F(Sk9sxx, EachChipGetsItsOwnFifoQueueAndStatusSettings) {
  using v = std::vector<uint64_t>;
  // The lists hold complete write sequences. An empty list therefore means that the register must
  // not be written at all on that chip, not that its value is of no interest.
  struct row {
    uint8_t chip, revision;
    bool pcie;
    uint64_t e68, status_watermark, rx_fifo, rx_mask, rx_threshold, tx_fifo;
    v tx_438, rx_438, tx_442;
    uint64_t rx_440;
    v fifo_options;
    bool errors_pass;  // a frame whose lengths agree is good whatever its status
  };
  // Revisions of one chip differ too. The b8 at revision 0 stands apart from revision 1 with its
  // receive threshold of 0x178, a write to the transmit FIFO options, and frames accepted in spite
  // of error bits. The one row with the PCI Express capability is also the one that expects 0x80
  // in the receive queue's 0x440.
  const row rows[] = {
      {0xb3, 0, false, 8, 4, 0x88, 0, 0x0b, 0x40000000, {}, {}, {}, 0x600, {}, false},
      {0xb4, 1, true, 8, 16, 0x88, 0x187b, 0x0b, 0x40000000, {}, {}, {0x1a0}, 0x80, {}, false},
      {0xb4, 2, false, 8, 16, 0x88, 0x187b, 0x0b, 0x40000000, {}, {0x01000000}, {}, 0x600, {}, false},
      {0xb4, 3, false, 8, 16, 0x88, 0x187b, 0x0b, 0x40000000, {}, {0x01000000}, {}, 0x600, {}, false},
      {0xb5, 1, false, 0xfcfc, 16, 0x80088, 0x187b, 0x0b, 0x40000000, {}, {}, {}, 0x600, {}, false},
      {0xb5, 2, false, 0xfcfc, 16, 0x80088, 0x187b, 0x0b, 0x40400000, {0x80000000}, {}, {}, 0x600, {}, false},
      {0xb6, 1, false, 8, 16, 0x88, 0x187b, 0x0b, 0x40000000, {}, {}, {}, 0x600, {}, false},
      {0xb7, 0, false, 8, 16, 0x88, 0x187b, 0x0b, 0x40000000, {}, {}, {}, 0x600, {}, false},
      {0xb8, 0, false, 8, 16, 0x80088, 0x187b, 0x178, 0x40400000, {}, {}, {}, 0x600, {0xfffc}, true},
      {0xb8, 1, false, 8, 16, 0x80088, 0x187b, 0x0b, 0x40400000, {}, {}, {}, 0x600, {}, false},
      {0xb9, 0, false, 8, 16, 0x88, 0x187b, 0x0b, 0x40400000, {}, {}, {}, 0x600, {}, false},
      {0xba, 0, false, 8, 16, 0x88, 0x187b, 0x0b, 0x40000000, {}, {}, {}, 0x600, {}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(r.chip) << " rev " << int(r.revision));
    TearDown();
    SetUp();
    make(r.chip, r.revision, true, 0, 'T', r.pcie);
    // All ones again, so that cleared bits are visible: on the b8 at revision 0 the options
    // register at 0x0d40 goes from 0xffff to 0xfffc, on the other rows it is left alone.
    regs().regs[0x0e68] = 0xffff;
    regs().regs[0x0d40] = 0xffff;
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(regs().writes_to(0x0e68), v{r.e68});
    EXPECT_EQ(regs().regs[0x0ead], r.status_watermark);
    EXPECT_EQ(regs().regs[0x0eac], 16u);
    open(0);
    EXPECT_EQ(regs().writes_to(0x0c48), (v{2, r.rx_fifo, 0x08000000}));
    EXPECT_EQ(regs().writes_to(0x0c4c), v{r.rx_mask});
    EXPECT_EQ(regs().writes_to(0x0c50), v{r.rx_threshold});
    EXPECT_EQ(regs().writes_to(0x0d48), (v{2, 8, r.tx_fifo}));
    EXPECT_EQ(regs().writes_to(0x0c5a), v{0x60});
    EXPECT_EQ(regs().writes_to(0x0c58), v{0x80});
    EXPECT_EQ(regs().writes_to(txq[0] + 0x438), r.tx_438);
    EXPECT_EQ(regs().writes_to(rxq[0] + 0x438), r.rx_438);
    EXPECT_EQ(regs().writes_to(txq[0] + 0x442), r.tx_442);
    EXPECT_EQ(regs().writes_to(rxq[0] + 0x442), v{});
    EXPECT_EQ(regs().writes_to(txq[0] + 0x440), v{0x600});
    EXPECT_EQ(regs().writes_to(rxq[0] + 0x440), v{r.rx_440});
    EXPECT_EQ(regs().writes_to(0x0d40), r.fifo_options);
    // A frame with a receive error and no good bit.
    receive(0, test_frame(0x33), 0x0002);
    poll(0);
    vesk::iochunk_handle c = vesk::ndev_take_received(port(0));
    EXPECT_EQ(bool(c), r.errors_pass);
  }
}

// From revision 2 the b3 takes its ports' PHYs out of power down with a
// second bit each, and its port-count register is set the other way round.
TEST_F(Sk9sxx, TheLaterB3sPowerBitsAndPortRegister) {
  for (uint8_t revision : {1, 2}) {
    SCOPED_TRACE(int(revision));
    TearDown();
    SetUp();
    make(0xb3, revision);
    ASSERT_EQ(pci_->probe(), 0);
    bool late = revision >= 2;
    EXPECT_EQ(regs().regs[0x011d], late ? 0x77u : 0u);
    open(1);
    // On the later revision, opening port 1 clears bit 27 and sets bit 29: 0x0c000000 becomes
    // 0x24000000. Opening port 0 then clears bit 26 and sets bit 28, which gives 0x30000000. The
    // earlier revision just clears the first bit of each pair.
    EXPECT_EQ(regs().regs[0x1c40], late ? 0x24000000u : 0x04000000u) << "port 1 powered up";
    open(0);
    EXPECT_EQ(regs().regs[0x1c40], late ? 0x30000000u : 0u) << "both powered up";
    close(0);
    close(1);
    // The check covers the two power-down bits alone; what becomes of the second pair on close is
    // left open.
    EXPECT_EQ(regs().regs[0x1c40] & 0x0c000000, 0x0c000000u) << "both powered down";
    pci_->remove();
    EXPECT_EQ(regs().regs[0x011d], late ? 0u : 0x77u);
    drop_bench();
  }
}

TEST_F(Sk9sxx, TheTransmitRingTakes126FramesThenIsBusy) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  open(0);
  // Keeps the adapter from fetching, so that nothing is completed while the ring fills.
  hold_tx = true;
  for (int i = 0; i < 126; i++) ASSERT_EQ(send(port(0), test_frame(uint8_t(i), 60 + i % 8)), 0) << i;
  vesk::iochunk_handle extra = vesk::iochunk_new(60);
  vesk::iochunk_put(extra.get(), 60);
  // The driver's transmit is called directly so that its own return code can be seen. The chunk is
  // lent for the call and stays with its handle.
  EXPECT_EQ(positive(port(0)->op->transmit(port(0), vesk::borrowed_chunk(extra.get()))), e_busy);
  // The index is 127 after 126 frames of one element each, so one element is not a frame: the
  // high-address element, the one other kind that transmit() accepts. The refused frame has not
  // moved the index.
  EXPECT_EQ(regs().regs[txq[0] + q_put], 127u);
  hold_tx = false;
  // The put index was written while fetching was held, so the model has to be started by hand. It
  // reports all 126 frames in one status element, and a single poll must complete them all.
  transmit(0);
  poll(0);
  ASSERT_EQ(wire[0].frames.size(), 126u);
  for (int i = 0; i < 126; i++) EXPECT_EQ(wire[0].frames[i].bytes, test_frame(uint8_t(i), 60 + i % 8)) << i;
  EXPECT_EQ(port(0)->tx_stats.good, 126u);
  // Past the ring's end.
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(send(port(0), test_frame(uint8_t(0x80 + i))), 0);
    poll(0);
  }
  EXPECT_EQ(port(0)->tx_stats.good, 136u);
  EXPECT_EQ(wire[0].frames.back().bytes, test_frame(0x89));
  // A frame above 4 GiB cannot be named by the ring.
  high_memory high;
  vesk::iochunk h = high.chunk(0, 60, 0x5a);
  EXPECT_EQ(positive(port(0)->op->transmit(port(0), vesk::borrowed_chunk(&h))), e_inval);
}

TEST_F(Sk9sxx, EitherPortsPollServesBothPortsStatus) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  open(0);
  open(1);
  // The two ports' bits add up: 0x1d for port 0 and 0x1d00 for port 1, on top of the 0xc0000000
  // that probe leaves. Closing port 1 must take away just its own share.
  EXPECT_EQ(regs().regs[r_irq_mask], 0xc0001d1du);
  // Twenty-five rounds are more than the nineteen buffers of a port, so the rounds pass only if
  // both ports get fresh buffers, whichever port is polled. The polls alternate by i % 2 while
  // both ports have a frame waiting.
  for (int i = 0; i < 25; i++) {
    receive(1, test_frame(uint8_t(i), 64 + i));
    receive(0, test_frame(uint8_t(0x40 + i), 70));
    poll(i % 2);
    vesk::iochunk_handle c1 = vesk::ndev_take_received(port(1));
    vesk::iochunk_handle c0 = vesk::ndev_take_received(port(0));
    ASSERT_TRUE(c1 && c0) << i;
    EXPECT_EQ(bytes(c1->data, c1->tail), test_frame(uint8_t(i), 64 + i));
    EXPECT_EQ(bytes(c0->data, c0->tail), test_frame(uint8_t(0x40 + i), 70));
  }
  // Transmit progress of port 1 reported while port 0 is polled.
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(port(1), test_frame(uint8_t(0x60 + i))), 0);
  ASSERT_EQ(send(port(0), test_frame(0x70)), 0);
  poll(0);
  EXPECT_EQ(port(1)->tx_stats.good, 3u);
  EXPECT_EQ(port(0)->tx_stats.good, 1u);
  ASSERT_EQ(wire[1].frames.size(), 3u);
  ASSERT_EQ(wire[0].frames.size(), 1u);
  // Closing port 1 leaves port 0 working.
  close(1);
  EXPECT_EQ(regs().regs[r_irq_mask], 0xc000001du);
  receive(0, test_frame(0x71));
  poll(0);
  EXPECT_TRUE(vesk::ndev_take_received(port(0)));
}

TEST_F(Sk9sxx, StatusForAnAbsentOrClosedPortIsIgnoredAndTheWalkIsBounded) {
  for (bool two_ports : {false, true}) {
    SCOPED_TRACE(two_ports);
    TearDown();
    SetUp();
    make(0xb4, 1, two_ports);
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(devices().size(), two_ports ? 2u : 1u);
    open(0);
    // Port 1 is absent, or present and closed: its elements go nowhere.
    status(60 << 16 | 0x100, 60, 1, 0xe0);
    // Names index 5 on port 0, which has sent nothing, and index 7 on port 1. Neither may complete
    // a frame: the total checked at the end of this round is the one frame sent later.
    status(5 | 7 << 24, 0, 1, 0xe8);
    // The frame comes after the two ignored elements in the same ring, so receiving it shows that
    // the driver stepped over them and gave them back.
    receive(0, test_frame(0x11));
    poll(0);
    vesk::iochunk_handle c = vesk::ndev_take_received(port(0));
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(0x11));
    if (two_ports) EXPECT_EQ(port(1)->rx_stats.good + port(1)->rx_stats.bad, 0u);
    // A put index ahead of the elements the adapter has written: the walk
    // stops at the first one not owned and picks up once it is.
    regs().regs[r_status_put] = (status_at + 3) % 512;
    poll(0);
    // Puts the index back to the true position. The next element is then written where the driver
    // stopped, which is why it must not have moved past the elements it did not own.
    regs().regs[r_status_put] = status_at;
    receive(0, test_frame(0x12));
    poll(0);
    c = vesk::ndev_take_received(port(0));
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(0x12));
    // An index the adapter names past the frames handed over completes
    // only those.
    hold_tx = true;
    // Fetching is held so that the model sends no report of its own; the element below is the only
    // one, and it claims index 100 when one frame has been handed over.
    ASSERT_EQ(send(port(0), test_frame(0x13)), 0);
    status(100, 0, 0, 0xe8);
    poll(0);
    EXPECT_EQ(port(0)->tx_stats.good, 1u);
    hold_tx = false;
    close(0);
  }
}

TEST_F(Sk9sxx, BadFramesCountTheirOwnErrorAndNotEnoughSpace) {
  make(0xb9, 0);
  ASSERT_EQ(pci_->probe(), 0);
  open(1);
  // A length of -1 means the frame's real one. The code column is the error the frame must count
  // in addition to the shared "Not enough space".
  struct row {
    const char* name;
    uint32_t status_bits;
    int status_length, received_length;
    uint32_t code;
  };
  // The first two rows keep the good bit 0x100 set, so the error bits must win over it. In the
  // last row both lengths say 2000 and agree with each other; comparing them would pass it, and
  // what refuses it is that a buffer holds 1520 bytes.
  const row rows[] = {
      {"receive error", 0x0102, -1, -1, e_io},
      {"FIFO overflow", 0x0101, -1, -1, e_busy},
      {"length differs", 0x0100, 61, -1, e_inval},
      {"longer than the buffer", 0x0100, 2000, 2000, e_inval},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    uint32_t before = error_count(port(1)->rx_stats, r.code);
    receive(1, test_frame(0x20), r.status_bits, r.status_length, r.received_length);
    poll(1);
    EXPECT_FALSE(vesk::ndev_take_received(port(1)));
    EXPECT_EQ(error_count(port(1)->rx_stats, r.code), before + 1);
  }
  EXPECT_EQ(error_count(port(1)->rx_stats, e_nomem), 4u) << "each bad frame counts it too";
  // Neither error bits nor the good bit: only "Not enough space".
  receive(1, test_frame(0x21), 0);
  poll(1);
  EXPECT_EQ(error_count(port(1)->rx_stats, e_nomem), 5u);
  // The slots went back with their buffers: more than 19 frames still fit.
  for (int i = 0; i < 40; i++) {
    receive(1, test_frame(uint8_t(i)));
    poll(1);
    vesk::iochunk_handle c = vesk::ndev_take_received(port(1));
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(i)));
    // Two bytes in, the 14-byte Ethernet header ends at offset 16, so the header that follows it
    // starts on a multiple of four.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c->data) % 4, 2u) << "two bytes in without on-board RAM";
  }
}

TEST_F(Sk9sxx, HardwareErrorsMacAndQueueEventsReachTheirRegisters) {
  make(0xb4, 1);
  ASSERT_EQ(pci_->probe(), 0);
  open(0);
  open(1);
  // Probe leaves bit 25 out of this mask on an adapter without the PCI Express capability, and the
  // third row below raises that very bit.
  regs().regs[r_hw_mask] = 0xffffffff;
  // One cause at a time: the register it must reach and the value.
  struct row {
    const char* name;
    uint32_t irq, hw, mac_source;
    uint32_t reg;
    uint64_t value;
  };
  // Port 1's causes are port 0's moved up by eight bits in both source registers: RAM read parity
  // is bit 5 and bit 13, the receive overrun's cause bit 3 and bit 11.
  const row rows[] = {
      {"bus timeout", 1u << 31, 1u << 29, 0, 0x0e18, 1},
      {"PCI errors", 1u << 31, 1u << 26, 0, 0x1c06, 0xf100},
      {"PCI Express errors", 1u << 31, 1u << 25, 0, 0x1d04, 0xffffffff},
      {"port 0 RAM read parity", 1u << 31, 1u << 5, 0, 0x01a0, 0x200},
      {"port 0 RAM write parity", 1u << 31, 1u << 4, 0, 0x01a0, 0x100},
      {"port 0 transmit FIFO", 1u << 31, 1u << 3, 0, 0x0d48, 0x10},
      {"port 0 receive queue", 1u << 31, 1u << 2, 0, rxq[0] + q_control, 0x800},
      {"port 0 transmit queue", 1u << 31, 1u << 0, 0, txq[0] + q_control, 0x800},
      {"port 1 RAM read parity", 1u << 31, 1u << 13, 0, 0x01e0, 0x200},
      {"port 1 transmit queue", 1u << 31, 1u << 8, 0, txq[1] + q_control, 0x800},
      {"port 1 receive overrun", 1u << 11, 0, 0x02, per_port(1, 0x0c48), 0x20},
      {"port 1 transmit underrun", 1u << 11, 0, 0x08, per_port(1, 0x0d48), 0x40},
      {"port 0 receive overrun", 1u << 3, 0, 0x02, 0x0c48, 0x20},
      {"check event, receive queue of port 0", 1u << 2, 0, 0, rxq[0] + q_control, 0x400},
      {"check event, receive queue of port 1", 1u << 10, 0, 0, rxq[1] + q_control, 0x400},
      {"check event, transmit queue of port 0", 1u << 0, 0, 0, txq[0] + q_control, 0x400},
      {"check event, transmit queue of port 1", 1u << 8, 0, 0, txq[1] + q_control, 0x400},
  };
  // The target of every row is in this list. For each row the other registers must see no write at
  // all, so an error acknowledged at the wrong port or queue fails the row even when the right
  // register was written as well.
  const uint32_t watched[] = {0x0e18, 0x1c06, 0x1d04, 0x01a0, 0x01e0, 0x0d48, 0x0c48, per_port(1, 0x0c48),
                              per_port(1, 0x0d48), rxq[0] + q_control, rxq[1] + q_control, txq[0] + q_control,
                              txq[1] + q_control};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    regs().log.clear();
    regs().regs[r_hw_source] = r.hw;
    // Both ports show the same MAC source on purpose. The driver has to go by the bit in the
    // interrupt source: for a receive overrun on port 1, port 0's FIFO control must stay untouched
    // although its source register reads 2 as well.
    regs().regs[per_port(0, 0x0f08)] = regs().regs[per_port(1, 0x0f08)] = r.mac_source;
    regs().regs[r_irq_source] = r.irq;
    poll(0);
    for (uint32_t reg : watched) {
      auto writes = regs().writes_to(reg);
      // The PCI status register gets a case of its own because the write may carry other bits; the
      // error bits are compared and the number of writes is exact.
      if (reg == 0x1c06 && reg == r.reg) {
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0] & 0xf100, 0xf100u);
      } else if (reg == r.reg) {
        EXPECT_EQ(writes, std::vector<uint64_t>{r.value}) << std::hex << reg;
      } else {
        EXPECT_EQ(writes, std::vector<uint64_t>{}) << std::hex << reg;
      }
    }
  }
  // The MAC's event registers are read when their causes show.
  regs().log.clear();
  regs().regs[per_port(1, 0x0f08)] = 0x30;
  regs().regs[r_irq_source] = 1u << 11;
  poll(0);
  EXPECT_EQ(regs().reads_of(mac(1, 0x44)), 1u);
  EXPECT_EQ(regs().reads_of(mac(1, 0x48)), 1u);
  // Port 0's interrupt bit was not raised, so its event registers must be left unread.
  EXPECT_EQ(regs().reads_of(mac(0, 0x44)), 0u);
}

TEST_F(Sk9sxx, OnBoardRamIsSplitAndTheFirstOpenSetsTheTransmitFifo) {
  struct row {
    uint8_t code;
    uint32_t rx_end, tx_start, tx_end, upper, lower, pause_high, pause_low;
  };
  // The code counts 4 KiB units, and the pointers count 8-byte words. For code 12, 48 KiB are 6144
  // words, ending at 6143. The receive part of 29 KiB is 3712 words, so it ends at 3711 and
  // transmit starts at 3712. Of those 3712 words, the thresholds are three quarters (2784), half
  // (1856), the size less 256 (3456) and a quarter (928). With code 2 the receive part is 512
  // words and gives 384, 256, 256 and 128.
  const row rows[] = {
      // 48 KiB: receive 29 KiB, transmit 19 KiB.
      {12, 3711, 3712, 6143, 2784, 1856, 3456, 928},
      // 8 KiB: halves.
      {2, 511, 512, 1023, 384, 256, 256, 128},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(int(r.code));
    TearDown();
    SetUp();
    make(0xb9, 0, true, r.code);
    ASSERT_EQ(pci_->probe(), 0);
    // The second round opens the same port again without a new probe. The RAM must be split just
    // as before, while the FIFO set-up, which depends on what the driver already knows, must
    // differ.
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      regs().log.clear();
      open(0);
      EXPECT_EQ(regs().regs[rxq[0] + 0x800], 0u);
      EXPECT_EQ(regs().regs[rxq[0] + 0x804], r.rx_end);
      EXPECT_EQ(regs().regs[rxq[0] + 0x818], r.upper);
      EXPECT_EQ(regs().regs[rxq[0] + 0x81c], r.lower);
      EXPECT_EQ(regs().regs[rxq[0] + 0x810], r.pause_high);
      EXPECT_EQ(regs().regs[rxq[0] + 0x814], r.pause_low);
      EXPECT_EQ(regs().regs[txq[0] + 0x800], r.tx_start);
      EXPECT_EQ(regs().regs[txq[0] + 0x804], r.tx_end);
      EXPECT_EQ(regs().regs[txq[0] + 0x808], r.tx_start);
      EXPECT_EQ(regs().writes_to(txq[0] + 0x828), (std::vector<uint64_t>{2, 0x20, 8}));
      EXPECT_EQ(regs().writes_to(0x200 + 0x828), std::vector<uint64_t>{1});
      // The transmit FIFO set-up of an adapter without RAM in use: only
      // before the first open found the RAM.
      auto fifo = regs().writes_to(0x0d48);
      bool applied = std::find(fifo.begin(), fifo.end(), 0x40400000u) != fifo.end();
      EXPECT_EQ(applied, round == 0);
      EXPECT_EQ(regs().writes_to(0x0c58).size(), round == 0 ? 1u : 0u);
      receive(0, test_frame(uint8_t(round)));
      poll(0);
      vesk::iochunk_handle c = vesk::ndev_take_received(port(0));
      ASSERT_TRUE(c);
      EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(round)));
      c.reset();
      close(0);
    }
  }
}

TEST_F(Sk9sxx, TheNegotiatedLinkSetsPauseAndHalfDuplex100HasNoneExceptOnTwoChips) {
  struct row {
    uint8_t chip, revision;
    uint16_t status;
    uint8_t mac_control;
  };
  constexpr uint16_t resolved = 0x0800, full = 0x2000, s100 = 0x4000, s1000 = 0x8000;
  // At 100 Mb/s half duplex the b4 and b5 keep pause on (8) and the other four chips turn it off
  // (4). The last row group shows that both conditions are needed: full duplex at 100 and half
  // duplex at 1000 each give 8.
  const row rows[] = {
      {0xb3, 0, resolved | s100, 4},        {0xb4, 1, resolved | s100, 8},        {0xb5, 1, resolved | s100, 8},
      {0xb6, 1, resolved | s100, 4},        {0xb9, 0, resolved | s100, 4},        {0xba, 0, resolved | s100, 4},
      {0xb3, 0, resolved | full | s100, 8}, {0xb9, 0, resolved | s1000, 8},       {0xb6, 1, resolved | full | s1000, 8},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(r.chip) << " status " << r.status);
    TearDown();
    SetUp();
    make(r.chip, r.revision);
    ASSERT_EQ(pci_->probe(), 0);
    open(1);
    EXPECT_EQ(phy[1][4] & 0x0c00, 0x0c00) << "both pause directions advertised";
    // 0x0400 is the pause bit in the partner's ability word. Pause is thus agreed in every row,
    // and a 4 in the MAC control comes from speed and duplex, not from the partner.
    negotiated(1, r.status, 0x0400);
    poll(1);
    EXPECT_TRUE(vesk::ndev_link_ok(port(1)));
    EXPECT_EQ(regs().regs[per_port(1, 0x0f00)], r.mac_control);
    EXPECT_EQ(regs().regs[mac(1, 0x04)], 0x1800u) << "receive and transmit on";
    EXPECT_EQ(phy[1][18], 0x6400u);
    EXPECT_EQ(regs().regs[per_port(1, 0x0c3c)], 0x16u);
  }
  // The link goes: the set-up runs again and restarts negotiation.
  phy_log[1].clear();
  // The fixture still holds the last row here, a b6 whose port 1 is open and has its link, so the
  // loss is tried on that adapter without a new set-up.
  phy[1][17] = 0;
  phy[1][19] = 0x0400;
  regs().regs[r_irq_source] = 1u << 12;
  regs().log.clear();
  poll(1);
  EXPECT_FALSE(vesk::ndev_link_ok(port(1)));
  auto control = regs().writes_to(mac(1, 0x04));
  ASSERT_FALSE(control.empty());
  EXPECT_EQ(control[0], 0u) << "receive and transmit off before the set-up";
  EXPECT_EQ(phy[1][9], 0x0300u) << "1000 half and full advertised again";
  EXPECT_EQ(regs().regs[mac(1, 0x04)] & 0x1800, 0u);
  // The standard control register's bits: reset 0x8000, auto-negotiation on 0x1000, restart
  // 0x0200.
  EXPECT_EQ(phy[1][0], 0x9200u);
  EXPECT_EQ(phy[1][18], 0x0800u);
  EXPECT_EQ(regs().regs[per_port(1, 0x0c3c)], 1u);
}

// The first b3's second port needs MAC resets until its PHY answers with
// its identity; one that never does still ends the open.
TEST_F(Sk9sxx, TheFirstB3sSecondPortIsResetUntilItsPhyAnswersWithinABound) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers);
    TearDown();
    SetUp();
    make(0xb3, 0);
    ASSERT_EQ(pci_->probe(), 0);
    // Zero in register 18 lets the driver's check succeed after one reset; 0x1234 keeps it
    // failing, which exercises the bound on the loop.
    phy[1][18] = answers ? 0 : 0x1234;
    regs().log.clear();
    open(1);
    auto control = regs().writes_to(per_port(1, 0x0f00));
    // A write of 1 is a reset and a write of 2 its release, so the number of ones is the number of
    // tries.
    size_t resets = std::count(control.begin(), control.end(), 1u);
    if (answers) {
      EXPECT_EQ(control, (std::vector<uint64_t>{2, 1, 2})) << "out of reset, then one reset and release";
    } else {
      EXPECT_GT(resets, 1u);
      ASSERT_GE(control.size(), 3u);
      // The first write is the 2 that takes the MAC out of reset; after that each 1 at an odd
      // place is followed by a 2 at the next even place, if the list goes on. Two resets in a row
      // without a release would break the pattern.
      for (size_t i = 1; i < control.size(); i++) EXPECT_EQ(control[i], i % 2 ? 1u : 2u) << i;
    }
    EXPECT_LE(resets, 1000u);
    EXPECT_EQ(regs().writes_to(per_port(0, 0x0f00)), std::vector<uint64_t>{2});
    close(1);
  }
}

// The PHY writes of open, chip by chip, and those of close.
TEST_F(Sk9sxx, ThePhySetUpAndShutdownFollowTheChip) {
  using w = std::pair<uint32_t, uint16_t>;
  // Each pair is a PHY register and the value written. The logs are compared whole and in order,
  // so an extra, missing or moved write fails the row even if the final register values are right.
  struct row {
    uint8_t chip, revision, media;
    std::vector<w> open, close;
  };
  const std::vector<w> power_down = {{0, 0x0800}};
  const std::vector<w> newer_down = {{22, 2}, {16, 0x0f00}, {22, 0}, {0, 0x0800}};
  // Media 'P' changes more than the first writes: register 9 gets 0, so no gigabit modes are
  // advertised, and register 4 gets 0x1e1 in place of 0xde1, which is the same word without the
  // two pause bits 0x0c00. At close, the b6 must write nothing to its PHY.
  const row rows[] = {
      {0xb3, 1, 'T',
       {{16, 0x2860}, {9, 0x300}, {4, 0xde1}, {0, 0x9200}, {22, 3}, {16, 0x1777}, {17, 0x44aa}, {22, 0},
        {24, 0x4000}, {18, 0x800}},
       newer_down},
      {0xb3, 1, 'P',
       {{16, 0}, {22, 2}, {16, 0x380}, {22, 1}, {16, 0x380}, {22, 0}, {9, 0}, {4, 0x1e1}, {0, 0x9200}, {22, 3},
        {16, 0x1777}, {17, 0x44aa}, {22, 0}, {24, 0x4000}, {18, 0x800}},
       newer_down},
      {0xb4, 1, 'T',
       {{16, 0x2860}, {9, 0x300}, {4, 0xde1}, {0, 0x9200}, {22, 3}, {16, 0x1877}, {18, 0x4100}, {22, 0},
        {22, 0xff}, {24, 0xaa99}, {23, 0x2011}, {24, 0xa204}, {23, 0x2002}, {22, 0}, {18, 0x800}},
       {{22, 2}, {16, 0x0f00}, {22, 0}, {22, 2}, {16, 0x0f04}, {22, 0}, {0, 0x0800}}},
      {0xb6, 1, 'T',
       {{20, 0x57b}, {16, 0x60}, {9, 0x300}, {4, 0xde1}, {0, 0x9200}, {24, 0x4101}, {25, 8}, {18, 0x800}}, {}},
      {0xb7, 0, 'T',
       {{0, 0x1000}, {20, 0x17b}, {16, 0x30}, {4, 0xde1}, {0, 0x9200}, {22, 0xb0}, {24, 0x4200}, {18, 0x800}},
       power_down},
      {0xb8, 0, 'T',
       {{28, 1}, {16, 0x30}, {4, 0xde1}, {0, 0x9200}, {16, 0x1030}, {22, 0x0b54}, {29, 0x11}, {30, 0x3f60},
        {18, 0x800}},
       newer_down},
      {0xb8, 1, 'T',
       {{16, 0x30}, {4, 0xde1}, {0, 0x9200}, {16, 0x1030}, {22, 0x0b54}, {24, 0x4000}, {18, 0x800}}, newer_down},
      {0xba, 0, 'T',
       {{20, 0x17b}, {16, 0x60}, {9, 0x300}, {4, 0xde1}, {0, 0x9200}, {22, 0xff}, {24, 0xaa99}, {23, 0x2011},
        {22, 0}, {18, 0x800}},
       power_down},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(r.chip) << " rev " << int(r.revision) << " " << r.media);
    TearDown();
    SetUp();
    make(r.chip, r.revision, true, 0, r.media);
    ASSERT_EQ(pci_->probe(), 0);
    open(0);
    EXPECT_EQ(phy_log[0], r.open);
    phy_log[0].clear();
    // A known value with bit 3 set, so that the close can be seen to change the register and not
    // overwrite it: 0x0f08 becomes 0x0f00, and on the b4 a second write makes it 0x0f04. The upper
    // bits stay.
    phy[0][16] = 0x0f08;
    close(0);
    EXPECT_EQ(phy_log[0], r.close);
    EXPECT_EQ(regs().regs[mac(0, 0x04)], 0x4fu);
  }
}

// After a 100 Mb/s link the set-up that follows a link loss overrides the
// LED with the speed on the chips that have an override.
TEST_F(Sk9sxx, TheLedOverrideFollowsA100MbLink) {
  // The second value is what PHY register 25 must receive; -1 means that the chip must not write
  // that register at all.
  const std::pair<uint8_t, int> rows[] = {{0xb6, 0xc8}, {0xb3, 0xc0}, {0xb7, 0xc0}, {0xb4, -1}};
  for (auto [chip, override_value] : rows)
  for (bool by_event : {false, true}) {
    SCOPED_TRACE(testing::Message() << std::hex << int(chip) << (by_event ? " speed event" : " negotiated"));
    TearDown();
    SetUp();
    make(chip, 1);
    ASSERT_EQ(pci_->probe(), 0);
    open(0);
    if (by_event) {
      // The PHY reports a speed change on its own.
      phy[0][19] = 0x4000;
      phy[0][17] = 0x4000;
      regs().regs[r_irq_source] = 1u << 4;
      poll(0);
    } else {
      negotiated(0, 0x0800 | 0x2000 | 0x4000, 0x0400);
      poll(0);
      ASSERT_TRUE(vesk::ndev_link_ok(port(0)));
    }
    // Opening also writes register 25 on the b6, so the log is cleared to leave just the writes
    // that follow the link loss. The plain set-up there writes 8; after a 100 Mb/s link the
    // expected 0xc8 is that value with 0xc0 added.
    phy_log[0].clear();
    phy[0][17] = 0;
    phy[0][19] = 0x0400;
    regs().regs[r_irq_source] = 1u << 4;
    poll(0);
    EXPECT_FALSE(vesk::ndev_link_ok(port(0)));
    std::vector<uint16_t> led;
    for (const auto& x : phy_log[0])
      if (x.first == 25) led.push_back(x.second);
    // Exactly one write is expected, or none; writing the override twice would fail as well.
    EXPECT_EQ(led, override_value < 0 ? std::vector<uint16_t>{} : std::vector<uint16_t>{uint16_t(override_value)});
  }
}

// A management interface that reads all ones (the adapter gone from the
// bus) ends every access at once: reads give 0, writes fail.
TEST_F(Sk9sxx, AManagementInterfaceReadingAllOnesEndsEachAccessAtOnce) {
  make(0xb6, 1);
  ASSERT_EQ(pci_->probe(), 0);
  // The data register holds all ones too. A driver that ignored the state of the interface would
  // take 0xffff for the PHY's answer.
  regs().regs[mac(0, 0x84)] = 0xffff;
  smi_gone = true;
  regs().log.clear();
  // The time is the fake platform's clock, so the limit of one millisecond for the whole open
  // measures the waits the driver asks for, not the speed of the machine running the test.
  uint64_t start = state().now_ns;
  open(0);
  EXPECT_LT(state().now_ns - start, uint64_t{1'000'000}) << "no access waits for the interface";
  auto data = regs().writes_to(mac(0, 0x84));
  ASSERT_FALSE(data.empty());
  // With the PHY answering, 0x0f0b is turned into 0x057b, where the low bits 0x0b are kept from
  // the read. A read of 0 leaves just the part that the driver sets, 0x0570.
  EXPECT_EQ(data[0], 0x0570u) << "extended control built on a read of 0";
  smi_gone = false;
}

TEST_F(Sk9sxx, ARemoteFaultOrAnUnresolvedLinkBringsNoLink) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  open(0);
  // 0x2400 is the partner's pause bit 0x0400 with the remote fault bit 0x2000. The PHY's own
  // status reports a resolved gigabit link, so the partner's word alone must keep the link down.
  negotiated(0, 0x0800 | 0x2000 | 0x8000, 0x2400);
  poll(0);
  EXPECT_FALSE(vesk::ndev_link_ok(port(0))) << "partner fault";
  // The fault is gone but the status lacks 0x0800, the bit for a resolved negotiation. The last
  // call supplies both conditions on the same open port, which shows that the two refusals left
  // nothing behind.
  negotiated(0, 0x2000 | 0x8000, 0x0400);
  poll(0);
  EXPECT_FALSE(vesk::ndev_link_ok(port(0))) << "not resolved";
  negotiated(0, 0x0800 | 0x2000 | 0x8000, 0x0400);
  poll(0);
  EXPECT_TRUE(vesk::ndev_link_ok(port(0)));
}

// Every allocation of open failed in turn: open fails with "Not enough
// space", nothing is left allocated, the adapter is never handed an
// element of the rings given back (the receive put index is not written)
// and the port's interrupts stay off; the port then works without the
// failure.
TEST_F(Sk9sxx, EachAllocationOfOpenFailedInTurnFailsItCleanly) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  // Taken after probe and before open, so it holds what the driver keeps for its lifetime; each
  // failed open must come back to this figure.
  size_t baseline = heap_in_use();
  steered_heap steer;
  // A trial run counts the allocations, and the loop then fails them one by one. If open gains an
  // allocation, the loop covers it without a change here, but the limit of 4 below still assumes
  // that the rings and tables come first.
  const uint64_t count = allocations_of_open(steer, 0);
  ASSERT_GE(count, 4u + 19u) << "two rings, the transmit table, the slots and nineteen buffers";
  for (uint64_t n = 0; n < count; n++) {
    SCOPED_TRACE(n);
    regs().log.clear();
    steer.fail_at(int64_t(n));
    EXPECT_EQ(positive(vesk::ndev_open_device(port(0))), e_nomem);
    EXPECT_TRUE(steer.failed());
    EXPECT_FALSE(vesk::ndev_is_open(port(0)));
    // The rings and tables come before anything reaches the adapter.
    if (n < 4)
      for (const reg_access& x : regs().log) EXPECT_FALSE(x.write) << "written: " << std::hex << x.reg;
    EXPECT_TRUE(regs().writes_to(rxq[0] + q_put).empty());
    EXPECT_TRUE(regs().writes_to(txq[0] + q_put).empty());
    EXPECT_EQ(regs().regs[r_irq_mask] & 0x1d, 0u);
    EXPECT_EQ(heap_in_use(), baseline);
    // Runs a full open without the failure after each failed one, so leftovers of a failed open
    // would show at once and not at the next n.
    expect_port_works(steer, 0, uint8_t(2 * n), baseline);
  }
}

// A good frame whose slot can get no replacement buffer is lost and
// counted as "Not enough space" only; the slot keeps its buffer, which
// is posted again at once, and the frame that comes to the slot next
// (nineteen on, after the other slots' buffers) is received into it.
TEST_F(Sk9sxx, AFrameWithoutAReplacementBufferIsCountedAndItsBufferPostedAgain) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  open(0);
  steered_heap steer;
  const uint64_t count = allocations_of(steer, [&] {
    receive(0, test_frame(0x40));
    poll(0);
  });
  ASSERT_TRUE(vesk::ndev_take_received(port(0)));
  ASSERT_GE(count, 1u) << "the replacement buffer";
  for (uint64_t n = 0; n < count; n++) {
    SCOPED_TRACE(n);
    uint32_t nomem = error_count(port(0)->rx_stats, e_nomem);
    uint64_t good = port(0)->rx_stats.good, bad = port(0)->rx_stats.bad;
    // The index before the frame arrives. It names the next free element, which is where the
    // driver must put the old buffer back; the ring is read at this place after the poll.
    uint32_t put = uint32_t(regs().regs[rxq[0] + q_put]);
    steer.fail_at(int64_t(n));
    receive(0, test_frame(0x50));
    const uint32_t buffer = received_at[0];
    poll(0);
    EXPECT_TRUE(steer.failed());
    EXPECT_FALSE(vesk::ndev_take_received(port(0)));
    EXPECT_EQ(port(0)->rx_stats.good, good);
    EXPECT_EQ(port(0)->rx_stats.bad, bad + 1) << "one error, its own code none";
    EXPECT_EQ(error_count(port(0)->rx_stats, e_nomem), nomem + 1);
    // The element after the last one handed over carries the old buffer.
    ASSERT_EQ(regs().regs[rxq[0] + q_put], (put + 1) % 128u);
    uint8_t* e = dma_at(ring_base(rxq[0]) + 8 * put, 8);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(vesk::load_le32(e), buffer);
    EXPECT_EQ(vesk::load_le16(e + 4), 1520u);
    EXPECT_EQ(e[7], 0xc1);
    // The other eighteen slots come first, so rounds 0 to 17 must use other buffers and round 18
    // the one that was kept. The lengths 64 to 82 differ, so a frame delivered from the wrong slot
    // would not compare equal.
    for (int i = 0; i < 19; i++) {
      receive(0, test_frame(uint8_t(0x60 + i), 64 + i));
      poll(0);
      vesk::iochunk_handle c = vesk::ndev_take_received(port(0));
      ASSERT_TRUE(c) << i;
      EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(0x60 + i), 64 + i));
      EXPECT_EQ(received_at[0] == buffer, i == 18) << i;
      // The platform's bus addresses are the pointers themselves, so the received data can be
      // compared with the address in the ring: the frame lies in the old buffer and was not
      // copied.
      if (i == 18) EXPECT_EQ(reinterpret_cast<uintptr_t>(c->data), buffer);
    }
  }
}

TEST_F(Sk9sxx, OpenCloseCyclesOfEitherPortGiveTheMemoryBack) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  cycle_both_ports({0, 1}, [this](int) { EXPECT_EQ(phy[0][0], 0x0800u) << "PHY powered down"; });
  // The power bits of both ports must be back, although each cycle works through one port's bit of
  // the shared register.
  EXPECT_EQ(regs().regs[0x1c40] & 0x0c000000, 0x0c000000u);
}

TEST_F(Sk9sxx, ArpAndUdpThroughTheStackOnEachPort) {
  make(0xb6, 1);
  ASSERT_EQ(pci_->probe(), 0);
  // The status word is the sum of resolved, full duplex and 1000 Mb/s, and the partner offers
  // pause, so each port has a working link when its exchange runs.
  exchange_on_each_port("sk9sxx", [this](uint32_t p) { negotiated(p, 0x0800 | 0x2000 | 0x8000, 0x0400); });
}

}  // namespace
