// The BCM4401 driver on a modelled adapter: the SPROM image behind the
// registers, DMA engines that see host memory 1 GiB up, eight-slot rings,
// and receive buffers that start with the adapter's header.
#include "drivers/net/b44.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include <sys/mman.h>

#include "core/byteorder.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"
#include "support/pci_id_lists.h"
#include "support/steered_heap.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

// The adapter's registers, from its description.
constexpr uint32_t r_status = 0x020, r_mask = 0x024, r_tx_control = 0x200, r_tx_ring = 0x204,
                   r_tx_pointer = 0x208, r_tx_status = 0x20c, r_rx_ring = 0x214, r_rx_status = 0x21c,
                   r_mdio_data = 0x414, r_mac_irq = 0x41c, r_cam_control = 0x428, r_initiator = 0xf90, r_core_low = 0xf98,
                   r_core_high = 0xf9c, r_rx_pointer = 0x218,
                   r_sprom = 0x1000;
constexpr uint32_t st_tx = 1u << 24, st_rx = 1u << 16, st_error = 1u << 10;
constexpr uint64_t shift = 0x40000000;
// Error codes as the driver reports them (positive form).
constexpr uint32_t e_inval = 0x1c4d4082, e_notsup = 0x3c4d4083, e_nobufs = 0x2a4d4089, e_nomem = 0x314d4089;
// What the engines reach: host memory below 1 GiB. A receive buffer is
// 1630 bytes, which iochunk_alloc asks of the heap as one block (the
// storage rounded up to 8 bytes, its record behind it); a ring is eight
// 8-byte descriptors.
constexpr uint64_t reach = 0x40000000;
constexpr size_t rx_buffer_size = 1630;
constexpr size_t rx_buffer_request = (rx_buffer_size + 7) / 8 * 8 + sizeof(vesk::iochunk);
constexpr size_t ring_bytes = 8 * 8;

using mac = std::array<uint8_t, 6>;
const mac station = {0x02, 0x10, 0x18, 0xab, 0xcd, 0xef};
constexpr uint8_t phy_address = 0x13;

class Bcm4401 : public DriverTest32 {
 protected:
  void make(uint16_t device = 0x4401) {
    reg_device& r = bench(vesk::pci_location(0, 6, 0), 0x14e4, device, 0x2000).regs;
    declare_registers(r);
    // SPROM words: image byte k is byte k % 2 of word k / 2.
    uint8_t image[128] = {};
    const int at[6] = {0x4f, 0x4e, 0x51, 0x50, 0x53, 0x52};
    for (int i = 0; i < 6; i++) image[at[i]] = station[i];
    image[0x5a] = 0xe0 | phy_address;
    for (int i = 0; i < 64; i++) r.regs[r_sprom + 2 * i] = image[2 * i] | image[2 * i + 1] << 8;
    // MDIO completes at once; the CAM's busy bit clears at once.
    r.hooks[r_mdio_data].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      pci_->regs.regs[r_mac_irq] |= 1;
    };
    write_one_to_clear(r, r_mac_irq);
    r.hooks[r_cam_control].write = [](uint64_t& s, uint64_t v, uint32_t) { s = v & ~(uint64_t{1} << 31); };
    r.hooks[r_tx_pointer].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      if (!hold_tx) transmit_until(uint32_t(v / 8) % 8);
    };
    // The PHY sits in reset until the driver lets it go; the core has
    // error bits left from before.
    r.regs[0x000] = (1u << 10) | (1u << 15);
    r.regs[0x400] = 0x18;  // promiscuous left on, and a bit of its own
    r.regs[r_core_high] = 1;
    r.regs[r_initiator] = 0x60000;
    // The core turns a reject into a busy backplane for three reads of
    // its high control; putting it into reset meanwhile is a fault.
    r.hooks[r_core_low].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      if ((v & 2) && !(v & 1)) core_busy_ = 3;
      if ((v & 1) && core_busy_) reset_while_busy = true;
    };
    r.hooks[r_core_high].read = [this](uint64_t& s, uint32_t) -> uint64_t {
      if (core_busy_) {
        core_busy_--;
        return s | 4;
      }
      return s;
    };
    // 0x108 and 0xf94 are the PCI core's while the window shows it.
    for (uint32_t reg : {0x108u, 0xf94u}) {
      r.hooks[reg].write = [this, reg](uint64_t& s, uint64_t v, uint32_t) {
        if (window() == 0x18002000)
          pci_core[reg] = uint32_t(v);
        else
          s = v;
      };
      r.hooks[reg].read = [this, reg](uint64_t& s, uint32_t) -> uint64_t {
        return window() == 0x18002000 ? pci_core[reg] : s;
      };
    }
    // A CAM of 64 entries.
    r.hooks[r_cam_control].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v & ~(uint64_t{1} << 31) & ~uint64_t{8};
      if (!(v & 8)) return;
      uint32_t index = uint32_t(v >> 16);
      if (index >= 64) {
        ADD_FAILURE() << "CAM entry " << index;
        return;
      }
      cam[index] = pci_->regs.regs[0x424] << 32 | pci_->regs.regs[0x420];
    };
  }
  // The adapter's register file, 8 KiB behind the BAR: 32-bit registers
  // with the bits each acts on, and the SPROM image read in 16-bit words.
  static void declare_registers(reg_device& r) {
    constexpr uint64_t all = 0xffffffff;
    const std::pair<uint32_t, uint64_t> map[] = {
        {0x000, 0x8400},    {0x020, 0},       {0x024, 0x0101fc00}, {0x0a8, 0xe5},       {0x100, 0x1000000},
        {0x108, all},       {0x200, 1},       {0x204, all},        {0x208, 0x38},       {0x20c, 0},
        {0x210, 0x3d},      {0x214, all},     {0x218, 0x78},       {0x21c, 0},          {0x400, all},
        {0x404, 0x7ff},     {0x408, 0x7ff},   {0x410, 0xff},       {0x414, all},        {0x41c, 1},
        {0x420, all},       {0x424, 0x1ffff}, {0x428, 0x3f0009},   {0x42c, 0xb},        {0x434, 0xff},
        {0x438, 1},         {0xf90, all},     {0xf94, all},        {0xf98, 0x30003},    {0xf9c, 0},
        {0xffc, 0},
    };
    for (const auto& [reg, bits] : map) r.declare(reg, reg_device::w32, bits);
    r.declare_block(r_sprom, 64, 2, reg_device::w16, 0);
  }
  uint32_t window() { return pci().at(pci_->func.location).get32(0x80); }
  // The Ethernet core moves frames only once it runs (clocked, out of
  // reset and reject), with the MAC and the engine enabled.
  bool engine_runs(uint32_t dma_control_reg, uint32_t value) {
    reg_device& r = pci_->regs;
    return (r.regs[r_core_low] & 0x30003) == 0x10000 && (r.regs[0x42c] & 1) && r.regs[dma_control_reg] == value;
  }
  uint8_t* at(uint32_t ring_reg, uint32_t n) {
    return dma_at(pci_->regs.regs[ring_reg] - shift + 8 * (n % 8), 8);
  }
  // Sends descriptors up to `end`; all eight when the ring is full (the
  // producer has come round to where the adapter stands).
  void transmit_until(uint32_t end, bool full = false) {
    if (!engine_runs(r_tx_control, 1)) return;
    for (bool first = true; tx_pos != end || (full && first); first = false) {
      uint8_t* d = at(r_tx_ring, tx_pos);
      uint32_t control = vesk::load_le32(d);
      reg_device::check_bits("transmit descriptor control", pci_->regs.regs[r_tx_ring] + 8 * tx_pos, control,
                             0xf0001fff);
      EXPECT_EQ(control & 0xe0000000, 0xe0000000u) << "one frame per descriptor";
      EXPECT_EQ(bool(control & (1u << 28)), tx_pos == 7) << "end of table on descriptor 7 only";
      uint32_t length = control & 0x1fff;
      if (length > pci_->regs.regs[0x408]) {
        tx_pos = (tx_pos + 1) % 8;
        continue;  // longer than the transmit maximum: not sent
      }
      if (uint8_t* f = dma_at(vesk::load_le32(d + 4) - shift, length)) wire.add(f, length);
      tx_pos = (tx_pos + 1) % 8;
    }
    pci_->regs.regs[r_tx_status] = tx_pos << 3;
    pci_->regs.regs[r_status] |= st_tx;
  }
  // The adapter writes the header (length with the check sequence, flags)
  // and the frame 30 bytes in, at the next descriptor.
  void receive(const bytes& f, uint16_t flags = 0, uint32_t claimed = 0) {
    ASSERT_TRUE(engine_runs(0x210, 0x3d));
    ASSERT_LE(f.size() + 4, pci_->regs.regs[0x404]) << "the receive maximum";
    // The adapter fills descriptors until it reaches the one the pointer
    // names (8 x 8, past the ring, hands it the whole ring).
    uint32_t stop = uint32_t(pci_->regs.regs[r_rx_pointer] / 8);
    ASSERT_TRUE(stop >= 8 || rx_pos != stop) << "descriptor " << rx_pos << " not posted";
    uint8_t* d = at(r_rx_ring, rx_pos);
    uint32_t control = vesk::load_le32(d);
    reg_device::check_bits("receive descriptor control", pci_->regs.regs[r_rx_ring] + 8 * rx_pos, control,
                           0x10001fff);
    ASSERT_EQ(control & 0x1fff, 1600u);
    ASSERT_EQ(bool(control & (1u << 28)), rx_pos == 7);
    uint8_t* b = dma_at(vesk::load_le32(d + 4) - shift, 30 + f.size() + 4);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(vesk::load_le16(b), 0) << "a posted buffer has its header zeroed";
    vesk::store_le16(b, uint16_t(claimed ? claimed : f.size() + 4));
    vesk::store_le16(b + 2, flags);
    std::memcpy(b + 30, f.data(), f.size());
    std::memset(b + 30 + f.size(), 0xcc, 4);
    rx_pos = (rx_pos + 1) % 8;
    pci_->regs.regs[r_rx_status] = rx_pos << 3;
    pci_->regs.regs[r_status] |= st_rx;
  }
  void poll() { dev()->op->poll(dev()); }
  // The adapter of a table's next row, probed: the last row's driver
  // removed (and the heap back), the model built afresh.
  void fresh() {
    release();
    make();
    pci_core.clear();
    std::memset(cam, 0, sizeof(cam));
    core_busy_ = tx_pos = rx_pos = 0;
    reset_while_busy = hold_tx = false;
    wire = wire_capture{};
    probe();
  }
  // A frame taken from the wire into the next descriptor and handed up;
  // the chunk it came in.
  vesk::iochunk_handle receive_one(uint8_t fill) {
    receive(test_frame(fill));
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    EXPECT_TRUE(c) << "frame " << int(fill);
    if (c) EXPECT_EQ(bytes(c->data, c->tail), test_frame(fill));
    return c;
  }
  // The adapter works: a frame out and one in.
  void frames_flow() {
    size_t sent = wire.frames.size();
    ASSERT_EQ(send(dev(), test_frame(0x61)), 0);
    poll();
    ASSERT_EQ(wire.frames.size(), sent + 1);
    EXPECT_EQ(wire.frames.back().bytes, test_frame(0x61));
    receive_one(0x62);
  }
  uint32_t rx_buffer_of(uint32_t n) {
    uint8_t* d = at(r_rx_ring, n);
    return d ? vesk::load_le32(d + 4) : 0;
  }
  std::map<uint32_t, uint32_t> pci_core;
  uint64_t cam[64] = {};
  uint32_t core_busy_ = 0;
  bool reset_while_busy = false;
  wire_capture wire;
  uint32_t tx_pos = 0, rx_pos = 0;
  bool hold_tx = false;
};

TEST_F(Bcm4401, AddressAndPhyComeFromTheSpromAndTheLinkIsUpFromProbe) {
  for (uint16_t device : {0x4401, 0x170c, 0x4402}) {
    SCOPED_TRACE(device);
    TearDown();
    SetUp();
    make(device);
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, station.data(), 6));
    EXPECT_TRUE(vesk::ndev_link_ok(dev()));
    open();
    // The PHY reset at open goes to the SPROM's PHY address.
    // The PHY reset at open goes to the SPROM's PHY address, and
    // register 0 is read back.
    EXPECT_EQ(regs().writes_to(r_mdio_data), (std::vector<uint64_t>{0x50028000u | uint32_t{phy_address} << 23,
                                                                  0x60020000u | uint32_t{phy_address} << 23}));
    EXPECT_EQ(regs().regs[r_tx_control], 1u);
    EXPECT_EQ(regs().regs[0x210], 0x3du);
    EXPECT_EQ(regs().regs[r_core_low] & 0x30003, 0x10000u) << "the core runs";
    EXPECT_FALSE(reset_while_busy);
    EXPECT_EQ(regs().regs[r_core_high] & 1, 0u) << "core error cleared";
    EXPECT_EQ(regs().regs[r_initiator] & 0x60000, 0u) << "initiator errors cleared";
    EXPECT_EQ(regs().regs[0x000] & (1u << 15), 0u) << "the internal PHY out of reset";
    EXPECT_EQ(regs().regs[0x42c] & 8, 0u) << "no external PHY selected";
    EXPECT_EQ(pci_core[0xf94] & 2, 2u);
    EXPECT_EQ(pci_core[0x108] & 0xc, 0xcu);
    EXPECT_EQ(window(), 0u) << "the window put back";
    EXPECT_EQ(regs().regs[0x410], 0x8du) << "MDIO clock";
    EXPECT_EQ(regs().regs[0x0a8], 0xe1u) << "MAC control";
    EXPECT_EQ(regs().regs[0x404], 0x60eu);
    EXPECT_EQ(regs().regs[0x408], 0x60eu);
    EXPECT_EQ(regs().regs[0x434], 0x38u) << "transmit watermark";
    EXPECT_EQ(regs().regs[0x400], 0x12u) << "all multicast, not promiscuous, the other bits kept";
    // CAM entry 0 is the station, valid; the others are cleared.
    EXPECT_EQ(cam[0], uint64_t(0x10000 | station[0] << 8 | station[1]) << 32 |
                          uint32_t(station[2] << 24 | station[3] << 16 | station[4] << 8 | station[5]));
    for (int i = 1; i < 64; i++) EXPECT_EQ(cam[i], uint64_t{0x10000} << 32) << i;
    EXPECT_EQ(regs().regs[r_cam_control] & 1, 1u) << "CAM enabled";
    vesk::ndev_set_irq(dev(), 1);
    EXPECT_EQ(regs().regs[r_mask], 0x0101fc00u);
    vesk::ndev_set_irq(dev(), 0);
    EXPECT_EQ(regs().regs[r_mask], 0u);
  }
  // Without the internal PHY the Ethernet control selects the external one.
  TearDown();
  SetUp();
  make();
  regs().regs[0x000] = 0;
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(regs().writes_to(0x42c).back(), 8u);
  EXPECT_TRUE(regs().writes_to(0x000).empty());
}

TEST_F(Bcm4401, FramesBothWaysAcrossTheRingsEnds) {
  make();
  open();
  EXPECT_LT(regs().regs[r_tx_ring], shift * 2) << "the ring lies in the first GiB";
  EXPECT_GE(regs().regs[r_tx_ring], shift) << "seen 1 GiB up";
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(send(dev(), test_frame(uint8_t(i), i == 9 ? 1514 : 60 + i)), 0);
    poll();
  }
  ASSERT_EQ(wire.frames.size(), 10u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(wire.frames[i].bytes, test_frame(uint8_t(i), i == 9 ? 1514 : 60 + i));
  EXPECT_EQ(dev()->tx_stats.good, 10u);

  // Receive: from offset 30, without the check sequence, on past
  // descriptor 7 (the refill wraps to 0).
  for (int i = 0; i < 12; i++) {
    receive(test_frame(uint8_t(0x40 + i), 70 + i));
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(0x40 + i), 70 + i));
  }
  // Error flags, a length over 1600 after the check sequence, and one
  // shorter than the check sequence are dropped as invalid.
  receive(test_frame(0x50), 1);
  receive(test_frame(0x51, 1500), 0, 1605);
  receive(test_frame(0x52), 0, 3);
  receive(test_frame(0x53, 1500), 0, 1604);
  poll();
  vesk::iochunk_handle c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tail - c->data, 1600);
  EXPECT_EQ(error_count(dev()->rx_stats, e_inval), 3u);
  EXPECT_EQ(dev()->rx_stats.good, 13u);
}

TEST_F(Bcm4401, AFullRingAndMemoryBeyondTheFirstGigabyteAreRefused) {
  make();
  open();
  hold_tx = true;
  // Seven in flight fill the ring: an eighth would leave the adapter's
  // index equal to ours once all were sent, so it waits.
  for (int i = 0; i < 7; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(nullptr))), e_nobufs);
  hold_tx = false;
  transmit_until(7);
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 7u);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(send(dev(), test_frame(uint8_t(0x10 + i))), 0);
    poll();
  }
  EXPECT_EQ(dev()->tx_stats.good, 10u);
  high_memory high;
  vesk::iochunk h = high.chunk(0, 60, 0x5a);
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(&h))), e_notsup);
  // Memory at 1 GiB exactly, and inside the second GiB, where this
  // process has it free to map.
  for (uintptr_t at : {uintptr_t{0x40000000}, uintptr_t{0x60000000}}) {
    void* p = mmap(reinterpret_cast<void*>(at), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    if (p == reinterpret_cast<void*>(at)) {
      SCOPED_TRACE(at);
      vesk::iochunk c{};
      c.head = c.data = static_cast<uint8_t*>(p);
      std::memset(c.data, 0x5b, 60);
      c.tail = c.end = c.data + 60;
      EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(&c))), e_notsup);
    }
    munmap(p, 4096);
  }
  EXPECT_EQ(wire.frames.size(), 10u);
}

TEST_F(Bcm4401, ErrorCausesRebuildTheRingsAndCyclesGiveMemoryBack) {
  make();
  ASSERT_NO_FATAL_FAILURE(open_close_cycles(3));
  size_t baseline = heap_in_use();
  open();
  hold_tx = true;
  ASSERT_EQ(send(dev(), test_frame(1)), 0);
  receive(test_frame(2));
  size_t ring_writes = regs().writes_to(r_rx_ring).size();
  // Causes outside bits 10-15 are no error.
  regs().regs[r_status] = st_tx | 0x3ff;  // nothing sent yet: the frame is held
  poll();
  EXPECT_EQ(regs().writes_to(r_rx_ring).size(), ring_writes);
  regs().regs[r_status] = st_error;
  poll();
  EXPECT_EQ(regs().writes_to(r_rx_ring).size(), ring_writes + 1) << "the engines were set up again";
  // The frame on the old transmit ring is given back as cancelled.
  EXPECT_EQ(dev()->tx_stats.good, 0u);
  EXPECT_EQ(error_count(dev()->tx_stats, net_test::error_code_positive(vesk::errnum::ecanceled,
                                                                       vesk::errfile_bcm4401)),
            1u);
  EXPECT_EQ(regs().regs[r_status], 0u);
  // Both rings start over at descriptor 0 with fresh buffers.
  hold_tx = false;
  tx_pos = rx_pos = 0;
  ASSERT_EQ(send(dev(), test_frame(3)), 0);
  poll();
  ASSERT_EQ(wire.frames.size(), 1u);
  EXPECT_EQ(wire.frames[0].bytes, test_frame(3));
  receive(test_frame(4));
  poll();
  vesk::iochunk_handle c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(bytes(c->data, c->tail), test_frame(4));
  c.reset();
  close();
  EXPECT_EQ(heap_in_use(), baseline);
}

// A receive buffer of which any byte lies at or above 1 GiB is given back
// unposted: the first of open fails the open, one of a refill stops the
// refill and the ring goes on with the buffers it has. A buffer whose last
// byte is the last below 1 GiB is posted.
TEST_F(Bcm4401, ReceiveBuffersTheEnginesCannotReachAreNotPosted) {
  struct row {
    const char* name;
    uint64_t address;
    bool in_refill;  // else the first buffer of open
    bool posted;
  };
  const row rows[] = {
      {"open, at 1 GiB", reach, false, false},
      {"open, across 1 GiB", reach - 100, false, false},
      {"open, ending at 1 GiB - 1", reach - rx_buffer_size, false, true},
      {"refill, at 1 GiB", reach, true, false},
      {"refill, across 1 GiB", reach - 100, true, false},
      {"refill, ending at 1 GiB - 1", reach - rx_buffer_size, true, true},
  };
  steered_heap steer;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    if (!r.in_refill) {
      steer.place_next(r.address, rx_buffer_request);
      if (!r.posted) {
        size_t ring_writes = regs().writes_to(r_rx_ring).size();
        EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_nomem);
        EXPECT_FALSE(steer.placement_waiting());
        EXPECT_EQ(steer.placed_live(), 0u) << "the buffer given back";
        EXPECT_EQ(regs().writes_to(r_rx_ring).size(), ring_writes) << "no engine set up";
        EXPECT_EQ(regs().regs[0x210], 0u);
      }
      ASSERT_NO_FATAL_FAILURE(open());
      EXPECT_FALSE(steer.placement_waiting());
      if (r.posted) {
        EXPECT_EQ(rx_buffer_of(0), r.address + shift);
        vesk::iochunk_handle c = receive_one(0x30);
        ASSERT_TRUE(c);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c->head), r.address) << "the frame came in the placed buffer";
      }
    } else {
      ASSERT_NO_FATAL_FAILURE(open());
      // Two frames in descriptors 0 and 1; the refill that follows starts
      // at descriptor 0 and meets the placed buffer first.
      receive(test_frame(0x31));
      receive(test_frame(0x32));
      size_t pointer_writes = regs().writes_to(r_rx_pointer).size();
      steer.place_next(r.address, rx_buffer_request);
      steer.count_from_here();
      poll();
      EXPECT_FALSE(steer.placement_waiting());
      for (uint8_t fill : {0x31, 0x32}) {
        vesk::iochunk_handle c = vesk::ndev_take_received(dev());
        ASSERT_TRUE(c);
        EXPECT_EQ(bytes(c->data, c->tail), test_frame(fill));
      }
      if (!r.posted) {
        EXPECT_EQ(steer.placed_live(), 0u) << "the buffer given back";
        EXPECT_EQ(steer.allocations(), 1u) << "the refill stopped at the refused buffer";
        EXPECT_EQ(regs().writes_to(r_rx_pointer).size(), pointer_writes) << "nothing posted";
        // The five buffers still posted take frames; the refill after the
        // first of them posts descriptors 0 to 2.
        for (int i = 0; i < 5; i++) {
          receive_one(uint8_t(0x40 + i));
          if (i == 0) EXPECT_EQ(regs().regs[r_rx_pointer], 2u * 8);
        }
        receive_one(0x45);
        receive_one(0x46);  // descriptor 0 again
      } else {
        EXPECT_EQ(steer.placed_live(), 1u);
        EXPECT_EQ(rx_buffer_of(0), r.address + shift);
        EXPECT_EQ(regs().regs[r_rx_pointer], 1u * 8) << "descriptors 0 and 1 posted";
        // Descriptors 2 to 7, then 0: the placed buffer.
        for (int i = 0; i < 6; i++) receive_one(uint8_t(0x40 + i));
        vesk::iochunk_handle c = receive_one(0x46);
        ASSERT_TRUE(c);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c->head), r.address) << "the frame came in the placed buffer";
      }
    }
    ASSERT_NO_FATAL_FAILURE(frames_flow());
    release();
    EXPECT_EQ(steer.placed_live(), 0u);
  }
}

// A ring at 1 GiB fails the open with its code and leaves nothing behind;
// one on the last page below is taken.
TEST_F(Bcm4401, ARingTheEnginesCannotReachFailsOpen) {
  struct row {
    const char* name;
    uint64_t address;
    bool taken;
  };
  const row rows[] = {
      {"at 1 GiB", reach, false},
      {"on the last page below 1 GiB", reach - 4096, true},
  };
  steered_heap steer;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    // The transmit ring is the first that open asks for.
    steer.place_next(r.address, ring_bytes);
    if (!r.taken) {
      size_t ring_writes = regs().writes_to(r_tx_ring).size() + regs().writes_to(r_rx_ring).size();
      EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_notsup);
      EXPECT_FALSE(steer.placement_waiting());
      EXPECT_EQ(steer.placed_live(), 0u) << "the ring given back";
      EXPECT_EQ(regs().writes_to(r_tx_ring).size() + regs().writes_to(r_rx_ring).size(), ring_writes);
      EXPECT_EQ(regs().regs[r_tx_control], 0u);
    }
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_FALSE(steer.placement_waiting());
    if (r.taken) {
      EXPECT_EQ(regs().regs[r_tx_ring], r.address + shift);
      EXPECT_EQ(steer.placed_live(), 1u);
    }
    ASSERT_NO_FATAL_FAILURE(frames_flow());
    release();
    EXPECT_EQ(steer.placed_live(), 0u);
  }
}

TEST_F(Bcm4401, ArpAndUdpThroughTheStack) {
  make(0x4402);
  open();
  exchange_through_stack(dev(), wire, [this](const bytes& f) { receive(f); }, "bcm4401_wire");
}

// The id table as the adapters' list gives it, and the PCI record.
TEST(Bcm4401Ids, TheTableIsTheThreeAdaptersInOrder) {
  vesk::test::expect_pci_ids_whole({"BCM4401",
                                    vesk::bcm4401_ids,
                                    {{"BCM4401", 0x14e4, 0x4401, 0},
                                     {"BCM4401-B0", 0x14e4, 0x170c, 0},
                                     {"BCM4401-B1", 0x14e4, 0x4402, 0}}});
  vesk::test::expect_pci_record(vesk::bcm4401_probe, vesk::bcm4401_remove, vesk::bcm4401_ids, 3u);
  EXPECT_EQ(net_test::error_code_positive(vesk::errnum::enomem, vesk::errfile_bcm4401), 0x314d4089u);
}

}  // namespace
