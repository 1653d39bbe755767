// The NetXtreme II driver on a modelled controller (boot-code mailbox,
// chip reset, processors, context memory, MDIO to an auto-negotiating
// PHY, status block and rings), with synthetic processor images of this
// test's own, through the legacy NIC wrapper and the PCI driver table.
#include "drivers/net/legacy/bnx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bnx2_model.h"
#include "core/errors.h"
#include "legacy_bench.h"
#include "net/netdevice.h"
#include "support/driver_test.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;
namespace hw = bnx2_hw;

// Takes the driver from the table probe through traffic and timeouts to removal, and checks the
// registers, chip memory, boot-code messages, PHY accesses and console text it produces. A test
// first builds the model, then changes the partner, firmware answers or bus type, and only then
// probes, because the probe itself resets the chip, loads the images and negotiates the link. Some
// tests skip the probe or go on after it by setting fields of the driver's global state and
// calling a single function. The fixture lends the driver its synthetic images and restores the
// image and DMA pointers afterwards.
constexpr uint16_t location = vesk::pci_location(0, 10, 0);
// The upper half is the chip number. Bits 12-15 give the revision letter and bits 4-7 its digit: 1
// and 2 here make B2, which the probe prints.
constexpr uint32_t chip_5708_b2 = 0x57081020;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Synthetic images: small programs of recognisable words, laid out as the
// adapter's are (text from 0x08000000 and the rest above it).
struct synthetic_firmware {
  // The firmware record below keeps plain pointers into these vectors, so they must not change
  // after the constructor and must live as long as the driver uses the record.
  std::vector<uint32_t> rv2p1, rv2p2;
  std::vector<uint32_t> text[4], rodata[4];
  vesk::bnx2_firmware fw{};
  synthetic_firmware() {
    // An instruction is two words, high then low, and the count is in instructions: ten words are
    // given as 5.
    for (uint32_t i = 0; i < 5; i++) rv2p1.insert(rv2p1.end(), {0x11000000 + i, 0x12000000 + i});
    for (uint32_t i = 0; i < 7; i++) rv2p2.insert(rv2p2.end(), {0x21000000 + i, 0x22000000 + i});
    fw.rv2p1 = rv2p1.data();
    fw.rv2p1_count = 5;
    fw.rv2p2 = rv2p2.data();
    fw.rv2p2_count = 7;
    // The entry points lie beyond the 24 bytes of text. That does no harm, because the model
    // records where a CPU starts and runs nothing.
    const uint32_t starts[4] = {0x08003184, 0x080034b0, 0x08000860, 0x080008b4};
    // The third CPU's text starts 0x800 in, so a loader that ignored the section address would be
    // caught there.
    const uint32_t text_at[4] = {0x08000000, 0x08000000, 0x08000800, 0x08000000};
    for (uint32_t c = 0; c < 4; c++) {
      // Each word names its CPU and position: CPU index 2, word 3 is 0xc0de0203. A section loaded
      // into the wrong CPU cannot match.
      for (uint32_t i = 0; i < 6; i++) text[c].push_back(0xc0de0000 + c * 0x100 + i);
      for (uint32_t i = 0; i < 2; i++) rodata[c].push_back(0xda7a0000 + c * 0x100 + i);
      vesk::bnx2_cpu_image& img = fw.cpu[c];
      img.start = starts[c];
      // Section lengths are in bytes: 24 for six words.
      img.text = {text_at[c], 24, text[c].data()};
      // An empty section with no words behind it, which the loader must pass over.
      img.data = {0x08005000, 0, nullptr};
      // A length without words means the section has to be filled with zeros, as does the one
      // below.
      img.sbss = {0x08005100, 8, nullptr};
      img.bss = {0x08005200, 16, nullptr};
      img.rodata = {0x08005300, 8, rodata[c].data()};
    }
  }
};

class Bnx2 : public legacy_bench::TableBound {
 protected:
  void SetUp() override {
    TableBound::SetUp();
    // Set before any probe can run. A test that wants no images clears the pointer in its own
    // body.
    vesk::bnx2_firmware_in_use = &images.fw;
  }
  void TearDown() override {
    // Release comes first because taking the device down exchanges messages with the modelled boot
    // code. The model, which hooks the bench's registers, goes before the bench, and the globals
    // are restored once the driver is finished with them.
    release();
    model.reset();
    DriverTest::TearDown();
    vesk::bnx2_dma = saved_dma;
    vesk::bnx2_firmware_in_use = saved_fw;
  }
  // A copper 5708 on PCI-X at 133 MHz whose partner offers everything.
  void make(uint16_t device = 0x164c, uint32_t chip = chip_5708_b2) {
    // The model keeps references to the bench function and its registers, so it must be destroyed
    // before the bench is dropped.
    model.reset();
    drop_bench();
    model = std::make_unique<bnx2_model>(bench(location, 0x14e4, device, 0x20000), chip);
    partner(0x05e1, 0x0300);
  }
  void partner(uint16_t page, uint16_t gig) {
    // The values take part in the negotiation during the probe, so a test that wants another
    // partner calls this after make() and before open().
    model->phy.has_partner = true;
    model->phy.partner_page = page;
    model->phy.partner_1000 = gig;
  }
  uint32_t reg(uint32_t r) const { return model->reg(r); }

  synthetic_firmware images;
  std::unique_ptr<bnx2_model> model;
  vesk::bnx2_dma_area* saved_dma = vesk::bnx2_dma;
  const vesk::bnx2_firmware* saved_fw = vesk::bnx2_firmware_in_use;
};

TEST_F(Bnx2, ProbeResetsLoadsTheImagesSetsUpTheRingsAndNegotiates) {
  make();
  // Garbage where the zero-filled sections go.
  const hw::cpu_map& cpu2 = hw::cpus[1];
  // Chip memory starts out empty in the model, so a word the loader forgot to clear would
  // otherwise look like zero.
  model->mem[cpu2.memory + 0x5200] = 0xdeadbeef;
  // Moves the boot code's memory away from its default place; the probe can only work if it
  // follows the base the chip names.
  model->move_shmem(0x167000);
  open();

  // The firmware saw both phases of the probe reset, the signature
  // before it, the images after it and then the done message.
  const std::vector<std::string> expected = {
      "message 0x1010001", "reset, signed", "message 0x1020002", "cpu 1 started", "cpu 2 started",
      "cpu 3 started",     "cpu 4 started", "message 0x1030003",
  };
  // The low half of a message is its sequence number, here 1, 2 and 3, and the upper half is the
  // code. "Signed" means the driver had written the reset signature; the model wipes it at each
  // reset.
  EXPECT_EQ(model->events, expected);

  std::string text = output();
  EXPECT_TRUE(has(text, "Ethernet addr: 00:10:18:aa:bb:cc\r\n")) << text;
  EXPECT_TRUE(has(text, "Broadcom NetXtreme II (B2) PCI-X 64-bit 133MHz\r\n")) << text;
  EXPECT_TRUE(has(text, "NIC Link is Up, 1000 Mbps full duplex, receive & transmit flow control ON\r\n")) << text;
  EXPECT_EQ(bytes(dev()->hw_address, dev()->hw_address + 6), (bytes{0x00, 0x10, 0x18, 0xaa, 0xbb, 0xcc}));

  // Power state D0, the PCI-X command's bit 1 cleared.
  EXPECT_EQ(pci_->config().get16(0x44) & 0x8003, 0x8000);
  // The model starts with this bit set, so a zero here shows that the driver cleared it.
  EXPECT_EQ(pci_->config().get16(0x52) & 2, 0);
  EXPECT_EQ(pci_->config().get32(0x68), 0x88u);
  EXPECT_EQ(reg(0xc08), 0x00a35823u);

  // Instruction processors: every instruction at its index, each started.
  for (uint32_t p = 0; p < 2; p++) {
    const std::vector<uint32_t>& words = p ? images.rv2p2 : images.rv2p1;
    // Stored by instruction index, so an instruction written twice to one index or left out
    // changes the size.
    ASSERT_EQ(model->rv2p[p].size(), words.size() / 2) << p;
    for (uint32_t i = 0; i < words.size() / 2; i++)
      EXPECT_EQ(model->rv2p[p][i], std::make_pair(words[2 * i], words[2 * i + 1])) << p << " " << i;
    EXPECT_EQ(model->rv2p_starts[p], 1);
  }
  // CPU sections at local memory + (address - 0x08000000), written while
  // halted, zero sections zeroed, started at their start address.
  EXPECT_EQ(model->writes_while_running, 0);
  for (uint32_t c = 0; c < 4; c++) {
    SCOPED_TRACE(c);
    const vesk::bnx2_cpu_image& img = images.fw.cpu[c];
    uint32_t base = hw::cpus[c].memory;
    // For the third CPU, 0x08000800 less 0x08000000 is 0x800, so its first word belongs at
    // 0xa0800.
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(model->mem[base + img.text.address - 0x08000000 + 4 * i], images.text[c][i]);
    for (uint32_t i = 0; i < 2; i++) EXPECT_EQ(model->mem[base + 0x5300 + 4 * i], images.rodata[c][i]);
    // Counts entries instead of reading them: reading a missing entry of the map would create it
    // as zero and hide a word that was not written.
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(model->mem.count(base + 0x5200 + 4 * i), 1u);
    // The section covers 16 bytes from 0x5200, so 0x5210 is the first address that must stay
    // untouched.
    EXPECT_EQ(model->mem.count(base + 0x5210), 0u) << "nothing past the section";
    EXPECT_EQ(model->cpu_start[c], img.start);
  }
  EXPECT_EQ(model->mem[cpu2.memory + 0x5200], 0u);

  // MAC, back-off seed for 00:10:18:aa:bb:cc, receive MTU.
  EXPECT_EQ(reg(hw::mac_match0), 0x0010u);
  EXPECT_EQ(reg(hw::mac_match1), 0x18aabbccu);
  // The first three address bytes are added at shifts 0, 8 and 16, and the last three again at the
  // same shifts.
  EXPECT_EQ(reg(hw::backoff_seed), 0x00u + 0x1000 + 0x180000 + 0xaa + 0xbb00 + 0xcc0000);
  EXPECT_EQ(reg(hw::rx_mtu), 1518u);
  // Rings: context memory names them; 20 buffers posted.
  EXPECT_EQ(model->ctx[hw::ctx_tx_low], uint32_t(reinterpret_cast<uintptr_t>(vesk::bnx2_dma->tx_ring)));
  EXPECT_EQ(model->ctx[hw::ctx_rx_low], uint32_t(reinterpret_cast<uintptr_t>(vesk::bnx2_dma->rx_ring)));
  EXPECT_EQ(model->ctx[0x800], 0x10060000u);
  EXPECT_EQ(model->ctx[0x00], 0x10010200u);
  // The producer equals the number of buffers posted, counted from slot 0.
  EXPECT_EQ(reg(hw::rx_producer), 20u);
  // 20 buffers of 1664 bytes, one after the other.
  for (uint32_t i = 1; i < 20; i++)
    EXPECT_EQ(vesk::load_le32(vesk::bnx2_dma->rx_ring + 16 * i + 4) -
                  vesk::load_le32(vesk::bnx2_dma->rx_ring + 16 * (i - 1) + 4),
              1664u)
        << i;
  EXPECT_EQ(vesk::bnx2_nic.advertising, 0x6fu) << "every copper speed, negotiated";
  // Bit 2 is receive pause, which depends on the negotiated link and is checked on its own further
  // down.
  EXPECT_EQ(reg(hw::rx_mode) & ~4u, 0x1400u);
  // The sequence counts posted bytes: 20 buffers of 1540 usable bytes make 30800. The 1664 above
  // is the distance between buffers.
  EXPECT_EQ(reg(hw::rx_bseq), 20u * 1540);
  // Context memory: 96 contexts of 128 bytes, each page where its
  // virtual address is.
  EXPECT_EQ(model->ctx_pages.size(), 95u);
  // The model does not record virtual address 0, which is why 96 contexts leave 95 entries. On
  // this chip context 8 stays at 8 * 128 = 1024; the 5706 A0 moves it elsewhere.
  EXPECT_EQ(model->ctx_pages[8 * 128], 8u * 128);
  EXPECT_EQ(model->ctx_pages[95 * 128], 95u * 128);
  EXPECT_EQ(reg(0x6808), 7u);
  EXPECT_EQ(reg(0x681c), 0u);
  EXPECT_EQ(reg(0x6818), uint32_t(reinterpret_cast<uintptr_t>(vesk::bnx2_dma->stats_block)));
  // The whole write history is compared, because the last value alone would not show the steps
  // before it.
  EXPECT_EQ(pci_->regs.writes_to(0x1820), (std::vector<uint64_t>{0, 0x30001, 0x80030001}));
  EXPECT_EQ(pci_->regs.writes_to(0x810), (std::vector<uint64_t>{0x00288000, 0x05ffffff}));
  // The copper PHY's set-up: DSP coefficients through 0x17/0x15, then the
  // auxiliary control shadows.
  std::vector<std::pair<uint32_t, uint32_t>> phy_setup;
  // Writes alone are kept, in the order they were made, since register 0x15 takes a value for
  // whatever 0x17 selected just before.
  for (auto& a : model->phy.log)
    if (a.write && (a.reg == 0x15 || a.reg == 0x17 || a.reg == 0x18)) phy_setup.push_back({a.reg, a.value});
  const std::vector<std::pair<uint32_t, uint32_t>> expected_setup = {
      {0x18, 0x0c00}, {0x17, 0x000a}, {0x15, 0x310b}, {0x17, 0x201f}, {0x15, 0x9506}, {0x17, 0x401f},
      {0x15, 0x14e2}, {0x18, 0x0400}, {0x18, 0x0007}, {0x18, 0x0000}, {0x18, 0x7007}, {0x18, 0xf017},
  };
  EXPECT_EQ(phy_setup, expected_setup);
  // Coalescing, DMA engines, receive filter and interrupt set-up.
  const std::pair<uint32_t, uint32_t> programmed[] = {
      {0x6820, 0x00140014}, {0x6828, 0x00060006}, {0x6824, 0},          {0x6830, 0x00500050},
      {0x682c, 0x00120012}, {0x6834, 0},          {0x6838, 0},          {0x6844, 0x000f4200},
      {0x6840, 0x0bb8},     {0x680c, 1},          {0x3c08, 0x0f},       {0x3c1c, 0x410000},
      {0x3c20, 0x410000},   {0x2808, 0x4000000},  {0x5008, 0x04000041}, {0x1408, 0x800},
      {0x0084, 0x40000},    {0x14d0, 0xffffffff}, {0x14ec, 0xffffffff}, {0x810, 0x05ffffff},
  };
  for (auto [r, v] : programmed) EXPECT_EQ(reg(r), v) << std::hex << r;
  // The page links point at their own rings.
  EXPECT_EQ(vesk::load_le32(vesk::bnx2_dma->rx_ring + 255 * 16 + 4),
            uint32_t(reinterpret_cast<uintptr_t>(vesk::bnx2_dma->rx_ring)));
  // The link: negotiated through the PHY, reported to the firmware, the MAC
  // in gigabit full duplex with pause both ways.
  EXPECT_EQ(model->shm(hw::shm_link), 0x6fu);
  EXPECT_EQ(model->shm(0x10), 0x80000u);
  EXPECT_EQ(model->phy.regs[4], 0x05e1);
  // The model's PHY starts with 0x0300, both gigabit abilities; the driver leaves full duplex
  // alone.
  EXPECT_EQ(model->phy.regs[9], 0x0200);
  // 0x08 is the gigabit port mode. Bit 1, half duplex, must be clear.
  EXPECT_EQ(reg(hw::emac_mode) & 0x83e, 0x08u);
  EXPECT_EQ(reg(hw::rx_mode) & 4, 4u);
  EXPECT_EQ(reg(hw::tx_mode) & 0x10, 0x10u);
  // The normal value; 1000 Mbit/s half duplex is the case that gets 0x26ff.
  EXPECT_EQ(reg(hw::tx_lengths), 0x2620u);
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
}

TEST_F(Bnx2, FlashInterfaceSelection) {
  make();
  // No probe has run, so the driver's state is filled by hand with what flash detection needs: the
  // register mapping and the shared memory base.
  vesk::bnx2_nic = {};
  vesk::bnx2_nic.regs = vesk::mmio_map(pci_->bar_base());
  vesk::bnx2_nic.shmem_base = model->shmem;
  struct entry {
    uint32_t strapping, config1, config2, config3, write1;
    const char* name;
  };
  // The flash interface table as the adapter's documentation gives it.
  const entry table[16] = {
      {0x00000000, 0x40830380, 0x009f0081, 0xa184a053, 0xaf000400, "EEPROM - slow"},
      {0x08000002, 0x4b808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 0001"},
      {0x04000001, 0x47808201, 0x00050081, 0x03840253, 0xaf020406, "Non-buffered flash (128kB)"},
      {0x0c000003, 0x4f808201, 0x00050081, 0x03840253, 0xaf020406, "Non-buffered flash (256kB)"},
      {0x11000000, 0x53808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 0100"},
      {0x19000002, 0x5b808201, 0x000500db, 0x03840253, 0xaf020406, "Entry 0101: ST M45PE10 (128kB non-bufferred)"},
      {0x15000001, 0x57808201, 0x000500db, 0x03840253, 0xaf020406, "Entry 0110: ST M45PE20 (256kB non-bufferred)"},
      {0x1d000003, 0x5f808201, 0x00050081, 0x03840253, 0xaf020406, "Non-buffered flash (64kB)"},
      {0x22000000, 0x62808380, 0x009f0081, 0xa184a053, 0xaf000400, "EEPROM - fast"},
      {0x2a000002, 0x6b808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 1001"},
      {0x26000001, 0x67808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 1010"},
      {0x2e000003, 0x6e808273, 0x00570081, 0x68848353, 0xaf000400, "Buffered flash (128kB)"},
      {0x33000000, 0x73808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 1100"},
      {0x3b000002, 0x7b808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 1101"},
      {0x37000001, 0x76808273, 0x00570081, 0x68848353, 0xaf000400, "Entry 1110 (Atmel)"},
      {0x3f000003, 0x7e808273, 0x00570081, 0x68848353, 0xaf000400, "Buffered flash (256kB)"},
  };
  struct row {
    const char* how;
    uint32_t cfg1;
    const entry* expected;
    bool written;
  };
  // Two rows for each of the 16 entries and two more for the second strapping form, 34 in all.
  std::vector<row> rows;
  for (const entry& e : table) {
    // Reconfigured: bits 26-29 of the configuration name it.
    rows.push_back({"by config1", 0x40000000 | (e.config1 & 0x3c000000), &e, false});
    // Strapped, bit 23 set: the strapping's bits 26-29 name it.
    rows.push_back({"by strapping bits 26-29", 0x00800000 | (e.strapping & 0x3c000000), &e, true});
  }
  // Bit 23 clear: bits 24-25 and 0-1.
  rows.push_back({"by strapping bits 24-25 and 0-1", 0x01000002, &table[5], true});
  // Bits 24-25 and 0-1 are compared under the mask 0x03000003. Of the four entries ending in 3,
  // only the last gives 0x03000003; entry 7, 0x1d000003, gives 0x01000003.
  rows.push_back({"by strapping bits 24-25 and 0-1", 0x03000003, &table[15], true});
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.how) + ": " + r.expected->name);
    pci_->regs.regs[hw::nvm_cfg1] = r.cfg1;
    // A non-zero start value shows that the driver adds the two enable bits to it (0x13) and then
    // puts the old value back.
    pci_->regs.regs[hw::nvm_access] = 0x10;
    // The bench is shared by the rows, so the log is emptied to count this call's writes alone.
    pci_->regs.log.clear();
    ASSERT_EQ(vesk::bnx2_flash_detect(), 0);
    ASSERT_NE(vesk::bnx2_nic.flash, nullptr);
    EXPECT_STREQ(vesk::bnx2_nic.flash->name, r.expected->name);
    // An interface that is already reconfigured must be recognised and left as it is; only a
    // strapped one gets the four registers of its entry.
    EXPECT_EQ(pci_->regs.writes_to(hw::nvm_cfg2).empty(), !r.written);
    if (!r.written) continue;
    EXPECT_EQ(reg(hw::nvm_cfg1), r.expected->config1);
    EXPECT_EQ(reg(hw::nvm_cfg2), r.expected->config2);
    EXPECT_EQ(reg(hw::nvm_cfg3), r.expected->config3);
    EXPECT_EQ(reg(hw::nvm_write1), r.expected->write1);
    std::vector<uint64_t> access = pci_->regs.writes_to(hw::nvm_access);
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(access[0], 0x13u) << "enabled around the writes";
    EXPECT_EQ(access[1], 0x10u);
  }
}

TEST_F(Bnx2, RingIndicesSkipThePageLinkAndLengthsAreBounded) {
  make();
  open();
  // Receive: round a page and more; 0xfd, 0xfe, then 0x100.
  std::vector<uint16_t> consumers;
  // 300 frames pass the 255 usable slots of a page, so the page link is crossed once.
  for (int i = 0; i < 300; i++) {
    // Lengths run from 60 to 109, so no frame is padded and the delivered bytes can be compared
    // whole.
    bytes f = test_frame(uint8_t(i), 60 + i % 50);
    ASSERT_TRUE(model->receive(f)) << i;
    std::vector<bytes> got = poll(2);
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0], f) << i;
    consumers.push_back(vesk::bnx2_nic.rx_cons);
  }
  // The consumer reads 0xfd after frame 252 (counting from 0), so enough entries follow it for the
  // two reads below.
  auto at = std::find(consumers.begin(), consumers.end(), uint16_t(0xfd));
  ASSERT_NE(at, consumers.end());
  EXPECT_EQ(at[1], 0xfe);
  EXPECT_EQ(at[2], 0x100);
  // Slot 255 holds the address of the ring, not a buffer, so the driver's index must step over it.
  EXPECT_EQ(std::count(consumers.begin(), consumers.end(), uint16_t(0xff)), 0);
  // Each returned buffer adds 1540, also across the page link: 320 * 1540 = 492800.
  EXPECT_EQ(reg(hw::rx_bseq), (20u + 300) * 1540);

  struct row {
    const char* name;
    uint32_t claimed;
    uint32_t status;
    size_t arrives;
  };
  const row rows[] = {
      {"1518 gives 1514", 1518, 0, 1514},
      {"1519 is dropped", 1519, 0, 0},
      {"3 is dropped", 3, 0, 0},
      {"an error bit drops it", 0, 0x00040000, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes f = test_frame(0x5a, 1514);
    // A claimed length of 0 makes the model report the true one, 1518. In the error row the length
    // is therefore good, and the status bit alone must cause the drop.
    ASSERT_TRUE(model->receive(f, r.status, r.claimed));
    std::vector<bytes> got = poll(2);
    if (!r.arrives) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], bytes(f.begin(), f.begin() + long(r.arrives)));
  }

  // Transmit round the page: every frame as sent, the producer past 0xff.
  std::vector<uint16_t> producers;
  // Lengths go 1514, 60, 60 and repeat. The model also compares the driver's byte sequence with
  // the bytes it has taken at each write, so a miscounted frame fails at once.
  for (int i = 0; i < 300; i++) {
    bytes f = test_frame(uint8_t(i), i % 3 ? 60 : 1514);
    ASSERT_EQ(send(dev(), f), 0);
    ASSERT_EQ(model->wire.frames.size(), size_t(i + 1));
    bytes expected = f;
    // The frame leaves with the device's own address as its source, whatever the sender put there.
    std::memcpy(expected.data() + 6, dev()->hw_address, 6);
    EXPECT_EQ(model->wire.frames.back().bytes, expected) << i;
    producers.push_back(vesk::bnx2_nic.tx_prod);
  }
  auto p = std::find(producers.begin(), producers.end(), uint16_t(0xfd));
  // Guards the two reads below, which look past the entry that was found.
  ASSERT_NE(p, producers.end());
  EXPECT_EQ(p[1], 0xfe);
  EXPECT_EQ(p[2], 0x100);
  EXPECT_EQ(dev()->tx_stats.good, 300u);
}

TEST_F(Bnx2, FlowAdvertisementAndLinkWordTables) {
  struct adv_row {
    uint8_t requested;
    uint32_t copper, serdes;
  };
  // IEEE 802.3 Annex 28B: symmetric pause, asymmetric (transmit), both
  // bits (receive only); 1000BASE-X moves them to bits 7 and 8.
  const adv_row advs[] = {{3, 0x400, 0x80}, {1, 0x800, 0x100}, {2, 0xc00, 0x180}, {0, 0, 0}};
  // The functions in this test work from their arguments and the driver's state, so no controller
  // is built.
  for (const adv_row& r : advs) {
    EXPECT_EQ(vesk::bnx2_flow_adv(0, r.requested), r.copper) << int(r.requested);
    EXPECT_EQ(vesk::bnx2_flow_adv(vesk::bnx2_phy_serdes, r.requested), r.serdes) << int(r.requested);
  }
  struct word_row {
    uint16_t speed;
    uint8_t duplex, up, autoneg;
    uint32_t bmsr;
    uint32_t word;
  };
  const word_row words[] = {
      {10, 0, 1, 0, 0, 0x03},      {10, 1, 1, 0, 0, 0x05},       {100, 0, 1, 0, 0, 0x07},
      {100, 1, 1, 0, 0, 0x0b},     {1000, 0, 1, 0, 0, 0x0d},     {1000, 1, 1, 1, 0x20, 0x6f},
      {2500, 0, 1, 0, 0, 0x11},    {2500, 1, 1, 1, 0, 0x13 + 0xa0}, {1000, 1, 0, 1, 0x20, 0},
      {0, 1, 1, 0, 0, 0x01},
  };
  // Negotiation adds 0x20, and then 0x40 if bit 0x20 of bmsr says it completed, or else 0x80. So
  // 1000 full, 0x0f, becomes 0x6f, and 2500 full, 0x13, becomes 0xb3 while bmsr is 0. A link that
  // is down gives 0 whatever speed is left over, and an unknown speed gives the up bit alone.
  for (const word_row& r : words) {
    vesk::bnx2_nic = {};
    vesk::bnx2_nic.line_speed = r.speed;
    vesk::bnx2_nic.duplex = r.duplex;
    vesk::bnx2_nic.link_up = r.up;
    vesk::bnx2_nic.autoneg = r.autoneg;
    EXPECT_EQ(vesk::bnx2_link_word(r.bmsr), r.word) << r.speed << " " << int(r.duplex);
  }
}

TEST_F(Bnx2, CopperLinkResolution) {
  struct row {
    const char* name;
    uint16_t page, gig;  // the partner's
    uint8_t requested;   // after the probe, for rows that renegotiate
    const char* says;
    uint16_t speed;
    uint8_t duplex, flow;
    uint32_t word;
  };
  const row rows[] = {
      {"gigabit full with pause", 0x05e1, 0x0200, 3,
       "NIC Link is Up, 1000 Mbps full duplex, receive & transmit flow control ON\r\n", 1000, 1, 3, 0x6f},
      {"only 10 half", 0x0021, 0, 3, "NIC Link is Up, 10 Mbps half duplex\r\n", 10, 0, 0, 0x63},
      {"100 full, asymmetric only", 0x0901, 0, 3, "NIC Link is Up, 100 Mbps full duplex\r\n", 100, 1, 0, 0x6b},
      {"100 half with pause", 0x0481, 0, 3, "NIC Link is Up, 100 Mbps half duplex\r\n", 100, 0, 0, 0x67},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs a probe from a clean start, so the fixture is taken down and set up again by
    // hand.
    TearDown();
    SetUp();
    make();
    // Comes after make(), which sets a partner that offers everything, and before the probe
    // negotiates.
    partner(r.page, r.gig);
    open();
    EXPECT_TRUE(has(output(), r.says));
    EXPECT_EQ(vesk::bnx2_nic.line_speed, r.speed);
    EXPECT_EQ(vesk::bnx2_nic.duplex, r.duplex);
    EXPECT_EQ(vesk::bnx2_nic.flow, r.flow);
    // The speed word plus 0x60 for a completed negotiation: 10 half is 0x03, giving 0x63.
    EXPECT_EQ(model->shm(hw::shm_link), r.word);
    EXPECT_EQ(reg(hw::tx_lengths), r.speed == 1000 && !r.duplex ? 0x26ffu : 0x2620u);
    // Bit 1 of the MAC mode is set for half duplex.
    EXPECT_EQ(reg(hw::emac_mode) & 2, r.duplex ? 0u : 2u);
    // The port mode: MII for 10 and 100 Mbit/s (a 5708 has its own for
    // 10), GMII for 1000.
    bool is_5708 = vesk::bnx2_nic.chip_id >> 16 == 0x5708;
    uint32_t port = r.speed == 1000 ? 0x08 : r.speed == 10 && is_5708 ? 0x0c : 0x04;
    EXPECT_EQ(reg(hw::emac_mode) & 0x2c, port);
  }
  // Local pause with asymmetric against a partner with asymmetric only:
  // receive pause only. The link stays, so no message.
  TearDown();
  SetUp();
  make();
  // 0x0901 offers 100 full duplex with the asymmetric pause bit and without the symmetric one.
  partner(0x0901, 0);
  open();
  output();
  // Changed behind the driver's back on a running link; the call below has to advertise the new
  // request and work out the pause again.
  vesk::bnx2_nic.req_flow = vesk::bnx2_flow_rx;
  vesk::bnx2_set_link();
  EXPECT_EQ(model->phy.regs[4] & 0xc00, 0xc00);
  // Both pause bits on this side against asymmetric alone on the other let the partner send pause
  // frames and this side obey them, not the reverse.
  EXPECT_EQ(vesk::bnx2_nic.flow, vesk::bnx2_flow_rx);
  EXPECT_EQ(reg(hw::rx_mode) & 4, 4u);
  EXPECT_EQ(reg(hw::tx_mode) & 0x10, 0u);
  poll(3);
  EXPECT_EQ(output(), "") << "no change, no message";
  // The partner goes away: the attention reports the link down.
  model->phy.regs[1] &= uint16_t(~4);
  // The model changes the link bit in the status block but not its acknowledged copy. The next
  // poll finds the two different, reports the change and writes 1 to the clear register, which
  // brings them level again.
  model->link_event();
  poll();
  EXPECT_EQ(output(), "NIC Link is Down\r\n");
  EXPECT_EQ(model->shm(hw::shm_link), 0u);
  EXPECT_EQ(pci_->regs.writes_to(0x8c), (std::vector<uint64_t>{1})) << "the attention acknowledged clear";
  EXPECT_EQ(pci_->regs.writes_to(0x6800).back(), 0x200000u | 0x20000) << "and the status block sent now";
}

TEST_F(Bnx2, A5706A0TakesItsContextLayoutAndReceiveBufferFixUp) {
  make(0x164a, 0x57060000);
  // 0x146 has the parity and system error bits, 0x40 and 0x100, switched on; the driver must take
  // them off and keep memory access and bus mastering.
  pci_->regs.regs[hw::pci_command] = 0x146;
  // Three buffers allocated; the one with bit 9 set stays so.
  model->rbuf_pool = {0x0080, 0x0300, 0x0180};
  open();
  EXPECT_EQ(reg(hw::pci_command), 0x006u);
  EXPECT_EQ(reg(0x8b4), 0xfau);
  EXPECT_EQ(reg(0x5c08) & 1, 1u);
  EXPECT_EQ(reg(0xc08), 0x00a35823u) << "on PCI-X at 133 MHz, the A0 without 0x400";
  // A returned buffer is written with its number twice, once shifted up by nine, and bit 0 set:
  // 0x0180 gives 0x30181 and 0x0080 gives 0x10081. 0x0300 has bit 9 set and must not appear.
  EXPECT_EQ(model->rbuf_freed, (std::vector<uint32_t>{0x0180 | 1 | 0x0180 << 9, 0x0080 | 1 | 0x0080 << 9}))
      << "given back last first";
  // Contexts of 64 bytes; those with bit 3 set sit 0x60 contexts up.
  EXPECT_EQ(model->ctx_pages[7 * 64], 7u * 64);
  // Bit 3 is dropped and 0x60 added: context 8 becomes 0x60 and context 9 becomes 0x61, while 7
  // above stays in place.
  EXPECT_EQ(model->ctx_pages[8 * 64], 0x60u * 64);
  EXPECT_EQ(model->ctx_pages[9 * 64], (1u + 0x60) * 64);
  EXPECT_TRUE(has(output(), "Broadcom NetXtreme II (A0) PCI-X 64-bit 133MHz"));
}

// The copper PHY's vendor set-up: the DSP writes through 0x17 and 0x15,
// the auxiliary control through 0x18, the test bit of 0x10 cleared.
TEST_F(Bnx2, TheCopperPhySetUpWritesItsVendorRegistersInOrder) {
  make();
  // Bit 0 is the one to be cleared; bit 5 is set as well to show that the rest of the register
  // survives.
  model->phy.regs[0x10] = 0x0021;
  open();
  using access = vesk::test::mii_phy::access;
  std::vector<access> vendor;
  for (const access& a : model->phy.log)
    if (a.write && (a.reg == 0x10 || a.reg == 0x15 || a.reg == 0x17 || a.reg == 0x18)) vendor.push_back(a);
  const std::vector<access> expected = {
      {true, 0x18, 0x0c00}, {true, 0x17, 0x000a}, {true, 0x15, 0x310b}, {true, 0x17, 0x201f},
      {true, 0x15, 0x9506}, {true, 0x17, 0x401f}, {true, 0x15, 0x14e2}, {true, 0x18, 0x0400},
      {true, 0x18, 0x0007}, {true, 0x18, 0x0000}, {true, 0x10, 0x0020}, {true, 0x18, 0x7007},
      {true, 0x18, 0xf017},
  };
  // Later code may write these registers again, so only the leading writes are compared.
  ASSERT_GE(vendor.size(), expected.size());
  EXPECT_EQ(std::vector<access>(vendor.begin(), vendor.begin() + long(expected.size())), expected);
  // Of the gigabit abilities, full duplex alone is advertised.
  EXPECT_NE(std::find(model->phy.log.begin(), model->phy.log.end(), access{true, 9, 0x0200}), model->phy.log.end());
}

// Only the 5708 A0, B0 and B1 SerDes parts have register 0x15's bits 4-5
// cleared.
TEST_F(Bnx2, The5708SerDesRevisionsThatClearRegister15) {
  struct row {
    uint32_t chip;
    bool cleared;
  };
  // The rows are revisions A0, B0, B1 and B2. With 0x3f in the register beforehand, clearing bits
  // 4-5 leaves 0x0f.
  for (const row& r : {row{0x57080001, true}, row{0x57081001, true}, row{0x57081011, true}, row{0x57081021, false}}) {
    SCOPED_TRACE(r.chip);
    TearDown();
    SetUp();
    make(0x16ac, r.chip);
    // The driver looks for a 5708 SerDes PHY at address 2, and the model answers at no other
    // address.
    model->phy_address = 2;
    model->set_shm(0x58, 0x00030000);
    model->phy.regs[0x15] = 0x3f;
    model->phy.has_partner = false;
    // This configuration forces the link, so there is no partner. The PHY's link bit is set by
    // hand so that the probe does not wait for a link that cannot come.
    model->phy.regs[1] |= 4;
    open();
    EXPECT_EQ(model->phy.regs[0x15], r.cleared ? 0x0f : 0x3f);
  }
}

TEST_F(Bnx2, SerDes5708Links) {
  struct row {
    const char* name;
    uint32_t serdes_config;  // shared 0x58
    bool negotiates;
    uint16_t status14;       // the PHY's speed, duplex and pause report
    const char* says;
    uint32_t word;
    uint32_t tx_lengths;
  };
  // Register 0x14: bits 3-4 the speed, bit 2 full duplex, bits 5 and 6
  // transmit and receive pause.
  const row rows[] = {
      {"negotiated", 0x0000abcd, true, 0x10 | 0x04 | 0x20 | 0x40,
       "1000 Mbps full duplex, receive & transmit flow control ON", 0x6f, 0x2620},
      {"negotiated 1000 half", 0x0000abcd, true, 0x10, "1000 Mbps half duplex", 0x6d, 0x26ff},
      {"negotiated 2500 full, transmit pause", 0x0000abcd, true, 0x18 | 0x04 | 0x20,
       "2500 Mbps full duplex, transmit flow control ON", 0x73, 0x2620},
      {"negotiated 100 full, receive pause", 0x0000abcd, true, 0x08 | 0x04 | 0x40,
       "100 Mbps full duplex, receive flow control ON", 0x6b, 0x2620},
      {"negotiated 10 full", 0x0000abcd, true, 0x04, "10 Mbps full duplex", 0x65, 0x2620},
      {"forced to 1000 full by the configuration", 0x00030000, false, 0x10 | 0x04,
       "1000 Mbps full duplex, receive & transmit flow control ON", 0x0f, 0x2620},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(0x16ac, 0x57081011);  // a 5708 B1 SerDes part
    model->phy_address = 2;
    model->set_shm(0x3c, 0x60);
    model->set_shm(0x58, r.serdes_config);
    model->phy.regs[0x15] = 0x3f;
    // The driver takes speed, duplex and pause from this register, not from the partner's page, so
    // each row can dictate the outcome here.
    model->phy.regs[0x14] = r.status14;
    if (r.negotiates) {
      partner(0x01a0, 0);
    } else {
      model->phy.has_partner = false;
      model->phy.regs[1] |= 4;  // signal: the forced link is there
    }
    open();
    std::string text = output();
    EXPECT_TRUE(has(text, std::string("NIC Link is Up, ") + r.says + "\r\n")) << text;
    EXPECT_EQ(model->shm(hw::shm_link), r.word);
    EXPECT_EQ(reg(hw::tx_lengths), r.tx_lengths);
    EXPECT_EQ(vesk::bnx2_nic.phy_address, 2u);
    EXPECT_EQ(model->phy.regs[0x15] & 0x30, 0) << "the B1's register 0x15 bits 4-5 cleared";
    // The low half of the configuration word is the value to load: 0x0000abcd leaves 0xabcd, while
    // 0x00030000 has nothing there and the register stays 0.
    EXPECT_EQ(model->phy.regs[0x17], 0xabcd & r.serdes_config);
    if (r.serdes_config & 0xffff) {
      // The SerDes value goes to register 0x17 of block 5.
      const auto& log = model->phy.log;
      // Register 0x1f selects a block and gives the same number another meaning, so the write
      // directly before must select block 5.
      auto at = std::find(log.begin(), log.end(), vesk::test::mii_phy::access{true, 0x17, 0xabcd});
      ASSERT_NE(at, log.end());
      ASSERT_NE(at, log.begin());
      EXPECT_EQ(*(at - 1), (vesk::test::mii_phy::access{true, 0x1f, 5}));
    }
    EXPECT_EQ(model->phy.regs[0x10], 0x11);
    EXPECT_EQ(model->phy.regs[0x11] & 1, 1);
    // The standard registers are read through block 0, so a block left selected would mislead
    // later link checks.
    EXPECT_EQ(model->phy.regs[0x1f], 0) << "the register block put back";
    if (r.negotiates) {
      EXPECT_EQ(model->phy.regs[4], 0x00a0) << "1000BASE-X full duplex and pause";
      EXPECT_EQ(model->phy.regs[0x0b] & 1, 1) << "the extra 5708 option";
    } else {
      // Of the control register, bit 12 (negotiation) is off, and bits 8 and 6 (full duplex and
      // 1000 Mbit/s) are on.
      EXPECT_EQ(model->phy.regs[0] & 0x1140, 0x0140) << "forced 1000 full, negotiation off";
      EXPECT_EQ(model->phy.regs[4] & 0x60, 0x20);
      EXPECT_EQ(model->phy.regs[0x0b] & 1, 0) << "the option is cleared on a forced link";
    }
  }
  // A new pause request on a live link: loop-back drops it for 11 ms so
  // the partner sees negotiation restart.
  model->phy.log.clear();
  // The last row left a forced link behind. These fields make it look like a negotiated link that
  // is up, the state in which a new advertisement first has to drop the link.
  vesk::bnx2_nic.autoneg = 3;
  vesk::bnx2_nic.link_up = 1;
  vesk::bnx2_nic.req_flow = vesk::bnx2_flow_rx;
  uint64_t before = now_ms();
  vesk::bnx2_set_link();
  EXPECT_GE(now_ms() - before, 11u);
  std::vector<vesk::test::mii_phy::access> writes;
  for (auto& a : model->phy.log)
    if (a.write && (a.reg == 0 || a.reg == 4)) writes.push_back(a);
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[0], (vesk::test::mii_phy::access{true, 0, 0x4000}));
  // Full duplex, 0x0020, and 0x0180, the 1000BASE-X form of a receive-only pause request.
  EXPECT_EQ(writes[1], (vesk::test::mii_phy::access{true, 4, 0x0020 | 0x0180}));
  EXPECT_EQ(writes[2].reg, 0u);
  // 0x1200 enables negotiation and restarts it, and it must come after the new advertisement.
  EXPECT_EQ(writes[2].value & 0x1200, 0x1200u);
}

TEST_F(Bnx2, A5706SerDesOnAConventionalBusTakesItsLinkFromTheMac) {
  make(0x16aa, 0x57062001);  // a 5706 C0 SerDes part
  // Replaces the PCI-X status the model starts with, before the probe reads it.
  pci_->regs.regs[hw::misc_status] = 0x04 | 0x02;  // 66 MHz, 32-bit
  model->set_shm(0xd8, 1u << 26);  // the firmware option: receive mode 0x1000
  partner(0x01a0, 0);
  open();
  std::string text = output();
  EXPECT_TRUE(has(text, "Broadcom NetXtreme II (C0) PCI 32-bit 66MHz\r\n")) << text;
  EXPECT_TRUE(has(text, "NIC Link is Up, 1000 Mbps full duplex, receive & transmit flow control ON\r\n")) << text;
  EXPECT_EQ(vesk::bnx2_nic.advertising, 0x60u);
  // Unlike the 5708 SerDes part, whose PHY is at address 2.
  EXPECT_EQ(vesk::bnx2_nic.phy_address, 1u);
  EXPECT_EQ(reg(0xc08), 0x00235823u | 0x400) << "a 5706 past A0 off PCI-X";
  EXPECT_EQ(reg(0x8bc), 0x300u);
  EXPECT_EQ(model->phy.regs[0x1c], 0xec00);
  std::vector<uint32_t> aux;
  for (const auto& a : model->phy.log)
    if (a.write && a.reg == 0x18) aux.push_back(a.value);
  EXPECT_EQ(aux, (std::vector<uint32_t>{7, 0})) << "register 0x18 written 7, then with bits 0x4007 cleared";
  EXPECT_EQ(model->phy.regs[4], 0x00a0);
  EXPECT_EQ(reg(hw::rx_mode) & ~4u, 0x1000u);
  EXPECT_EQ(model->shm(hw::shm_link), 0x6fu);
  // The MAC says the link went: so does the driver.
  model->phy.regs[1] &= uint16_t(~4);
  model->link_event();
  poll();
  EXPECT_EQ(output(), "NIC Link is Down\r\n");
}

TEST_F(Bnx2, ATransmitTheChipNeverCompletesTimesOutAndResets) {
  make();
  open();
  // The chip still takes the frames, but the consumer index in the status block stops moving, so
  // to the driver they remain unsent.
  model->tx_hold = true;
  ASSERT_EQ(send(dev(), test_frame(1, 60)), 0);
  ASSERT_EQ(send(dev(), test_frame(2, 60)), 0) << "one frame may be outstanding";
  output();
  model->messages.clear();
  uint64_t before = now_ms();
  // The third frame would make two outstanding, so the driver waits five seconds, gives the frame
  // up and resets the chip. The caller still gets 0, and the loss shows in the statistics.
  ASSERT_EQ(send(dev(), test_frame(3, 60)), 0);
  uint64_t took = now_ms() - before;
  EXPECT_GE(took, 5000u);
  EXPECT_LT(took, 5500u);
  EXPECT_TRUE(has(output(), "transmit timed out\r\n"));
  EXPECT_EQ(model->wire.frames.size(), 2u);
  EXPECT_EQ(error_count(dev()->tx_stats, positive(vesk::error_code(vesk::errnum::etimedout, vesk::errfile_bnx2, 8))),
            1u);
  // The low half is a running sequence number, so only the code in the upper half is compared.
  ASSERT_GE(model->messages.size(), 2u);
  EXPECT_EQ(model->messages[0] & 0xffff0000, 0x02010000u) << "reset for unloading";
}

TEST_F(Bnx2, WithoutProcessorImagesTheProbeFailsAndRegistersNothing) {
  vesk::bnx2_firmware_in_use = nullptr;
  make();
  // Called directly instead of through open(), because the return code is what is being tested.
  int rc = pci_->probe();
  EXPECT_EQ(positive(rc), positive(vesk::error_code(vesk::errnum::enotsup, vesk::errfile_bnx2, 10)));
  EXPECT_TRUE(has(vesk::strerror(rc), "Operation not supported")) << vesk::strerror(rc);
  EXPECT_TRUE(has(output(), "bnx2: this build carries no NetXtreme II processor images\r\n"));
  EXPECT_EQ(pci_->func.priv, nullptr);
  EXPECT_EQ(vesk::legacy_wrap_in_use, 0u);
  EXPECT_TRUE(vesk::list_empty(&vesk::ndev_devices));
  // The probe must give up before any processor is loaded or started.
  EXPECT_TRUE(model->cpu_start.empty());
  EXPECT_TRUE(model->rv2p[0].empty());
  // The boot code had already been told of a reset, so even this failure has to end the exchange
  // with an unload message.
  ASSERT_FALSE(model->messages.empty());
  EXPECT_EQ(model->messages.back() & 0xffff0000, 0x02020000u) << "reset for unloading";
}

TEST_F(Bnx2, FailuresEndTheProbeInBoundedTime) {
  struct row {
    const char* name;
    uint32_t chip;
    bool pci_bus;       // a conventional PCI bus instead of PCI-X
    bool silent_fw;     // the mailbox is never answered
    bool no_partner;    // no link comes
    bool reset_stuck;
    bool unloads;  // the firmware hears the reset for unloading
    const char* says;
    uint64_t at_least_ms, below_ms;
  };
  const row rows[] = {
      {"no link", chip_5708_b2, false, false, true, false, true, "Valid link not established\r\n", 10000, 11000},
      {"silent firmware", chip_5708_b2, false, true, false, false, false, "fw sync timeout, reset code = 1020002\r\n", 220,
       221},  // D3 to D0, then twice 50 + 50 ms
      {"a reset that never completes", chip_5708_b2, false, false, false, true, false, "Chip reset did not complete\r\n", 0,
       1000},
      {"a 5706 A1 outside PCI-X", 0x57060010, true, false, false, false, false,
       "5706 A1 can only be used in a PCIX bus, aborting.\r\n", 0, 1000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(0x164a, r.chip);
    // Zero clears the PCI-X bit, which the 5706 A1 requires.
    if (r.pci_bus) pci_->regs.regs[hw::misc_status] = 0;
    if (r.silent_fw) model->ack_after_ms = never;
    if (r.no_partner) model->phy.has_partner = false;
    // This value is not counted down by the model, so the busy bits stay set however often the
    // driver looks.
    if (r.reset_stuck) model->reset_busy_reads = never;
    uint64_t before = now_ms();
    EXPECT_TRUE(vesk::error_is(pci_->probe(), vesk::errnum::enodev));
    // The bench clock advances by the driver's own waits, which is why a window as narrow as 220
    // to 221 ms can be tested.
    uint64_t took = now_ms() - before;
    EXPECT_GE(took, r.at_least_ms);
    EXPECT_LT(took, r.below_ms);
    // For the silent firmware the printed code is that of the second message: 0x0102 with sequence
    // number 2.
    EXPECT_TRUE(has(output(), r.says));
    EXPECT_EQ(pci_->func.priv, nullptr);
    EXPECT_EQ(vesk::legacy_wrap_in_use, 0u);
    bool unload = std::any_of(model->messages.begin(), model->messages.end(),
                              [](uint32_t m) { return (m & 0xffff0000) == 0x02010000; });
    // An unload message is expected only where the boot code had answered and the chip had come
    // out of its reset.
    EXPECT_EQ(unload, r.unloads);
    // Before the shared memory is found nothing is written to the boot
    // code at all.
    if (r.pci_bus) EXPECT_TRUE(model->messages.empty());
  }
}

TEST_F(Bnx2, ADmaAreaAbove4GiBIsRefusedAtProbe) {
  high_memory high(sizeof(vesk::bnx2_dma_area) + 4096);
  vesk::bnx2_dma = reinterpret_cast<vesk::bnx2_dma_area*>(high.data());
  make();
  EXPECT_TRUE(vesk::error_is(pci_->probe(), vesk::errnum::enodev));
  // The address is checked before the first register access, so the chip is left exactly as it was
  // found.
  EXPECT_TRUE(pci_->regs.log.empty());
  EXPECT_TRUE(has(output(), "lies above 4 GiB"));
}

TEST_F(Bnx2, ArpAndUdpThroughTheStackAndRemoveGivesTheHeapBack) {
  make();
  open();
  exchange_through_stack(dev(), model->wire, [this](const bytes& f) { ASSERT_TRUE(model->receive(f)); },
                         "bnx2_wire");
  // Drops the messages of the probe, so the count below covers the removal alone.
  model->messages.clear();
  unbind();
  ASSERT_EQ(model->messages.size(), 2u);
  // As in the probe, one message goes before the chip reset and one after it: 0x0201 and 0x0202
  // here, where the probe sends 0x0101 and 0x0102.
  EXPECT_EQ(model->messages[0] & 0xffff0000, 0x02010000u);
  EXPECT_EQ(model->messages[1] & 0xffff0000, 0x02020000u);
  EXPECT_EQ(vesk::legacy_wrap_in_use, 0u);
}

}  // namespace
