// The 8255x driver on a modelled adapter: the I/O control block with a
// command unit that runs the blocks it is given, a receive unit that
// fills descriptors, a bit-level three-wire EEPROM and an MDI PHY.
#include "drivers/net/eepro100.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "eeprom_wires.h"
#include "net/net_fixture.h"
#include "support/driver_bench.h"
#include "support/fake_platform.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

constexpr uint16_t io_base = 0xe000;
int code(vesk::errnum e, uint32_t detail = 0) { return vesk::error_code(e, vesk::errfile_eepro100, detail); }

struct eepro_model {
  enum class cu_state { idle, suspended, active };
  explicit eepro_model(eeprom_test::eeprom_wires rom) : eeprom(std::move(rom)), window(io, io_base, 0x40) {
    io.on_read = [this](uint32_t reg, uint32_t bytes) -> std::optional<uint64_t> {
      if (reg == 0x00) return irq_bits | ru << 2 | uint32_t(cu == cu_state::idle ? 0 : cu == cu_state::suspended ? 1 : 2) << 6;
      if (reg == 0x0e) return (io.regs[0x0e] & ~uint64_t{8}) | (eeprom.data_in() ? 8 : 0);
      return std::nullopt;
    };
    io.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t v) {
      if (reg == 0x00) irq_bits &= ~(v & 0xff00);
      if (reg == 0x02 && bytes == 1) command(static_cast<uint8_t>(v));
      if (reg == 0x02) io.regs[0x02] = v & 0xff00;  // accepted at once
      if (reg == 0x0e) eeprom.lines(v & 2, v & 1, v & 4);
      if (reg == 0x10) mdi(static_cast<uint32_t>(v));
    };
  }

  void command(uint8_t c) {
    uint32_t pointer = static_cast<uint32_t>(io.regs[0x04]);
    commands.push_back(c);
    if ((c & 7) == 1) {
      ru_at = pointer;
      ru = 4;  // ready
    }
    if ((c & 0xf0) == 0x10) run_cu(pointer);
    if ((c & 0xf0) == 0x20 && cu == cu_state::suspended) {
      uint8_t* b = dma_at(cu_at, 8);
      if (!(vesk::load_le16(b + 2) & 0x4000)) run_cu(vesk::load_le32(b + 4));
    }
  }
  void run_cu(uint32_t at) {
    cu = cu_state::active;
    for (;;) {
      uint8_t* b = dma_at(at, 8);
      if (!b) return;
      cu_at = at;
      uint16_t command = vesk::load_le16(b + 2);
      uint16_t status = 0xa000;
      switch (command & 7) {
        case 1: std::memcpy(setup_address, dma_at(at + 8, 6), 6); break;
        case 2:
          if (configure_never) return;
          configured = true;
          break;
        case 4: {
          uint8_t* t = dma_at(at, 24);
          uint32_t length = vesk::load_le32(t + 0x14) & 0x3fff;
          if (uint8_t* f = dma_at(vesk::load_le32(t + 0x10), length)) wire.add(f, length);
          if (underrun_next) {
            status = 0x9000;
            underrun_next = false;
          }
          if (hold_tx) status = 0;
          break;
        }
      }
      vesk::store_le16(b, status);
      irq_bits |= 0x8000;
      if (command & 0x4000) {
        cu = cu_state::suspended;
        return;
      }
      if (command & 0x8000) {
        cu = cu_state::idle;
        return;
      }
      at = vesk::load_le32(b + 4);
    }
  }
  // A frame into the descriptor the receive unit is at; false when it
  // has none.
  bool receive(const bytes& f, uint16_t count = 0xffff) {
    if (ru != 4) return false;
    uint8_t* d = dma_at(ru_at, 16);
    if (!d) return false;
    std::memcpy(dma_at(ru_at + 16, f.size()), f.data(), f.size());
    vesk::store_le16(d + 0x0c, (count == 0xffff ? uint16_t(f.size()) : count) | 0xc000);
    vesk::store_le16(d, 0xa000);
    irq_bits |= 0x4000;
    if (vesk::load_le16(d + 2) & 0x8000)
      ru = 2;  // no resources
    else
      ru_at = vesk::load_le32(d + 4);
    return true;
  }
  void mdi(uint32_t v) {
    uint32_t r = (v >> 16) & 0x1f, op = (v >> 26) & 3;
    if (op == 2) io.regs[0x10] = (1u << 28) | phy[r];
    if (op == 1) {
      phy[r] = v & 0xffff;
      phy_writes.push_back({r, uint16_t(v)});
      io.regs[0x10] = (1u << 28) | (v & 0xffff);
    }
  }

  eeprom_test::eeprom_wires eeprom;
  reg_device io;
  port_window window;
  std::vector<uint8_t> commands;
  uint64_t irq_bits = 0;
  uint32_t ru = 0;
  uint32_t ru_at = 0, cu_at = 0;
  cu_state cu = cu_state::idle;
  uint8_t setup_address[6] = {};
  bool configured = false, configure_never = false, underrun_next = false, hold_tx = false;
  std::map<uint32_t, uint16_t> phy;
  std::vector<std::pair<uint32_t, uint16_t>> phy_writes;
  wire_capture wire;
};

class Eepro100 : public net_test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    pci_reset();
    ASSERT_TRUE(heap_below_4g());
  }
  void TearDown() override {
    if (open_) vesk::ndev_close_device(dev());
    if (pci_ && pci_->func.priv) pci_->remove();
    open_ = false;
    model_.reset();
    pci_.reset();
    expect_heap_back();
  }
  // An adapter whose EEPROM has the address bits, words 0-2 and word 6.
  void make(uint32_t address_len = 6, std::array<uint16_t, 3> address = {0x1b00, 0x3c21, 0x5e4d},
            uint16_t phy_config = 0x0101, uint16_t device = 0x1229) {
    pci_ = std::make_unique<bench_function>(vesk::pci_location(0, 8, 0), 0x8086, device);
    pci_->config().set32(vesk::pci_reg_bar0 + 4, io_base | 1);
    pci_->config().bar_size[1] = 0x40;
    std::vector<uint16_t> words = {address[0], address[1], address[2], 0, 0, 0, phy_config};
    model_ = std::make_unique<eepro_model>(eeprom_test::eeprom_wires(address_len, words));
  }
  void open() {
    ASSERT_EQ(pci_->probe(), 0);
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    open_ = true;
  }
  network_device* dev() const { return pci_->netdev(); }
  void poll() { dev()->op->poll(dev()); }
  static bytes frame(uint8_t fill, size_t length = 60) {
    return eth_frame(broadcast_mac, {2, 0, 0, 0, 0, 9}, 0x88b5, bytes(length - 14, fill));
  }
  static int send(network_device* dev, const bytes& f) {
    vesk::iochunk_handle chunk = vesk::iochunk_new(f.size());
    std::memcpy(vesk::iochunk_put(chunk.get(), f.size()), f.data(), f.size());
    return vesk::ndev_send(dev, chunk.take());
  }
  size_t count_command(uint8_t c, size_t from = 0) const {
    size_t n = 0;
    for (size_t i = from; i < model_->commands.size(); i++) n += model_->commands[i] == c;
    return n;
  }

  std::unique_ptr<bench_function> pci_;
  std::unique_ptr<eepro_model> model_;
  bool open_ = false;
};

TEST_F(Eepro100, TheAddressComesFromTheEepromOfEitherSize) {
  struct row {
    const char* name;
    uint32_t address_len;
    std::array<uint16_t, 3> words;
    bool random;
  };
  const row rows[] = {
      {"6 address bits (64 words)", 6, {0x1b00, 0x3c21, 0x5e4d}, false},
      {"8 address bits (256 words)", 8, {0x1b00, 0x3c21, 0x5e4d}, false},
      {"a group address becomes a local one", 6, {0x0001, 0x0203, 0x0405}, true},
      {"an empty address becomes a local one", 8, {0, 0, 0}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(r.address_len, r.words);
    ASSERT_EQ(pci_->probe(), 0);
    const uint8_t* a = dev()->hw_address;
    if (r.random) {
      EXPECT_EQ(a[0] & 3, 2) << "locally administered unicast";
    } else {
      const uint8_t expected[6] = {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};
      EXPECT_EQ(0, std::memcmp(a, expected, 6));
    }
    EXPECT_TRUE(vesk::ndev_link_ok(dev()));
  }
}

TEST_F(Eepro100, ProbeWithoutAnIoBarIsRefused) {
  make();
  pci_->config().set32(vesk::pci_reg_bar0 + 4, 0);
  EXPECT_EQ(positive(pci_->probe()), 0x1c384082u);
}

TEST_F(Eepro100, OpenSetsUpTheAddressAndConfigurationAndStartsReceiving) {
  make();
  open();
  EXPECT_TRUE(model_->configured);
  EXPECT_EQ(0, std::memcmp(model_->setup_address, dev()->link_address, 6));
  EXPECT_EQ(model_->ru, 4u);
  EXPECT_EQ(count_command(0x01), 1u);
}

TEST_F(Eepro100, TheFirstTransmitStartsTheCommandUnitLaterOnesResumeAnIdleOneRestarts) {
  make();
  open();
  size_t from = model_->commands.size();
  ASSERT_EQ(send(dev(), frame(1)), 0);
  EXPECT_EQ(count_command(0x10, from), 1u);
  ASSERT_EQ(send(dev(), frame(2)), 0);
  EXPECT_EQ(count_command(0x20, from), 1u);
  EXPECT_EQ(count_command(0x10, from), 1u);
  poll();
  // The unit went idle: the next block is started, not resumed.
  model_->cu = eepro_model::cu_state::idle;
  ASSERT_EQ(send(dev(), frame(3)), 0);
  EXPECT_EQ(count_command(0x10, from), 2u);
  EXPECT_EQ(count_command(0x20, from), 1u);
  ASSERT_EQ(model_->wire.frames.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(model_->wire.frames[i].bytes, frame(uint8_t(i + 1)));
}

TEST_F(Eepro100, FourUnreapedFillTheRingAndAnUnderrunIsAnError) {
  make();
  open();
  model_->hold_tx = true;
  for (int i = 0; i < 4; i++) ASSERT_EQ(send(dev(), frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(positive(send(dev(), frame(0xee))), 0x2a384089u);
  // The adapter completes them, the second with an underrun.
  model_->hold_tx = false;
  uint32_t at = model_->cu_at;
  for (int i = 0; i < 4; i++) {
    uint8_t* b = dma_at(at, 8);
    vesk::store_le16(b, i == 1 ? 0x9000 : 0xa000);
    at = vesk::load_le32(b + 4);
  }
  model_->irq_bits |= 0x8000;
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 3u);
  EXPECT_EQ(error_count(dev()->tx_stats, 0x1c384082u), 1u);
  EXPECT_EQ(send(dev(), frame(0x42)), 0);
}

TEST_F(Eepro100, TheReceiveUnitRestartsAfterRunningOutOfDescriptors) {
  make();
  open();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(model_->receive(frame(uint8_t(i + 1)))) << i;
  EXPECT_EQ(model_->ru, 2u) << "no resources";
  EXPECT_FALSE(model_->receive(frame(9)));
  size_t starts = count_command(0x01);
  poll();
  EXPECT_EQ(dev()->rx_stats.good, 4u);
  EXPECT_GT(count_command(0x01), starts);
  EXPECT_EQ(model_->ru, 4u);
  ASSERT_TRUE(model_->receive(frame(5)));
  poll();
  EXPECT_EQ(dev()->rx_stats.good, 5u);
}

// The whole heap, held in blocks; a reclaimer that refuses the first
// shortage after it is armed and gives back one buffer-sized block at the
// second.
struct heap_hog {
  std::vector<std::pair<void*, size_t>> blocks, buffer_blocks;
  int shortages = -1;  // -1: not armed
  void fill() {
    while (void* b = vesk::heap_alloc_aligned(2048, 2048, 0)) buffer_blocks.push_back({b, 2048});
    while (void* b = vesk::heap_alloc_aligned(32, 32, 0)) blocks.push_back({b, 32});
  }
  void release() {
    for (auto [b, size] : blocks) vesk::heap_free_sized(b, size);
    for (auto [b, size] : buffer_blocks) vesk::heap_free_sized(b, size);
    blocks.clear();
    buffer_blocks.clear();
  }
};
heap_hog* hog;
size_t hog_reclaim() {
  if (!hog || hog->shortages < 0 || hog->buffer_blocks.empty()) return 0;
  if (hog->shortages++ != 1) return 0;
  auto [b, size] = hog->buffer_blocks.back();
  hog->buffer_blocks.pop_back();
  vesk::heap_free_sized(b, size);
  return 1;
}

TEST_F(Eepro100, AReceiveBufferThatCannotBeHadLeavesItsSlotEmptyAndTheRingWorking) {
  make();
  open();
  std::vector<bytes> delivered;
  auto take = [&] {
    while (vesk::iochunk_handle c = vesk::ndev_take_received(dev()))
      delivered.emplace_back(c->data, c->data + vesk::iochunk_len(c.get()));
  };
  ASSERT_TRUE(model_->receive(frame(1)));
  ASSERT_TRUE(model_->receive(frame(2)));
  {
    heap_hog h;
    hog = &h;
    static constexpr vesk::heap_reclaimer reclaimers[] = {hog_reclaim};
    vesk::table_override<vesk::heap_reclaimer> installed{vesk::heap_reclaimers, reclaimers};
    h.fill();
    h.shortages = 0;
    // Slots 0 and 1 are handed up: slot 0 gets no buffer, slot 1 one.
    poll();
    EXPECT_EQ(h.shortages, 2);
    take();
    // The receive unit goes on through slots 2 and 3 and stops at the end
    // of the list: slot 3 was not linked to the empty slot, nor the empty
    // one to slot 1.
    ASSERT_TRUE(model_->receive(frame(3)));
    ASSERT_TRUE(model_->receive(frame(4)));
    EXPECT_EQ(model_->ru, 2u) << "no resources";
    EXPECT_FALSE(model_->receive(frame(0xee)));
    h.shortages = -1;
    h.release();
    hog = nullptr;
  }
  // With memory back, every slot is refilled and the unit restarted; the
  // frames go on arriving, in order.
  poll();
  take();
  EXPECT_EQ(model_->ru, 4u);
  for (uint8_t f = 5; f <= 12; f++) {
    if (!model_->receive(frame(f))) {
      poll();
      take();
      ASSERT_TRUE(model_->receive(frame(f))) << int(f);
    }
  }
  poll();
  take();
  ASSERT_EQ(delivered.size(), 12u);
  for (uint8_t f = 1; f <= 12; f++) EXPECT_EQ(delivered[f - 1], frame(f)) << int(f);
  EXPECT_EQ(dev()->rx_stats.bad, 0u);
}

TEST_F(Eepro100, ReceivedCountsAreChecked) {
  struct row {
    const char* name;
    uint16_t count;
    bool good;
    uint32_t error;
  };
  const row rows[] = {
      {"the count is the frame", 60, true, 0},
      {"a count beyond the buffer is an error", 0x3000, false, uint32_t(positive(code(vesk::errnum::eio, 1)))},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make();
    open();
    ASSERT_TRUE(model_->receive(frame(7), r.count));
    poll();
    EXPECT_EQ(dev()->rx_stats.good, r.good ? 1u : 0u);
    if (r.error) EXPECT_EQ(error_count(dev()->rx_stats, r.error), 1u);
    // The slot was refilled and linked behind the others.
    ASSERT_TRUE(model_->receive(frame(8)));
    ASSERT_TRUE(model_->receive(frame(8)));
    ASSERT_TRUE(model_->receive(frame(8)));
    ASSERT_TRUE(model_->receive(frame(8)));
  }
}

TEST_F(Eepro100, SomePhysGetTheirFixAtEveryOpen) {
  struct row {
    const char* name;
    uint16_t phy_config;
    bool fixed;
  };
  const row rows[] = {
      {"type 4", 0x0401, true},
      {"type 10", 0x0a01, true},
      {"type 1 is left alone", 0x0101, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(6, {0x1b00, 0x3c21, 0x5e4d}, r.phy_config);
    model_->phy[0x17] = 0x0100;
    open();
    vesk::ndev_close_device(dev());
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    if (r.fixed) {
      ASSERT_EQ(model_->phy_writes.size(), 2u);
      EXPECT_EQ(model_->phy_writes[0], (std::pair<uint32_t, uint16_t>{0x17, 0x0522}));
    } else {
      EXPECT_TRUE(model_->phy_writes.empty());
    }
  }
}

TEST_F(Eepro100, AConfigurationThatNeverCompletesFailsOpenWithEverythingFreed) {
  make();
  model_->configure_never = true;
  ASSERT_EQ(pci_->probe(), 0);
  uint64_t start = now_ms();
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), positive(code(vesk::errnum::etimedout)));
  EXPECT_GE(now_ms() - start, 10u);
  EXPECT_LT(now_ms() - start, 50u);
}

TEST_F(Eepro100, ErrorCodesAndIds) {
  EXPECT_EQ(positive(code(vesk::errnum::enomem)), 0x31384089u);
  // The id table, row for row: vendor 0x8086, driver data 0.
  const struct {
    const char* name;
    uint16_t device;
  } expected[] = {
      {"id1029", 0x1029},        {"id1030", 0x1030},        {"82801cam", 0x1031},      {"eepro100-1032", 0x1032},
      {"eepro100-1033", 0x1033}, {"eepro100-1034", 0x1034}, {"eepro100-1035", 0x1035}, {"eepro100-1036", 0x1036},
      {"eepro100-1037", 0x1037}, {"id1038", 0x1038},        {"82562et", 0x1039},       {"id103a", 0x103a},
      {"82562etb", 0x103b},      {"eepro100-103c", 0x103c}, {"eepro100-103d", 0x103d}, {"eepro100-103e", 0x103e},
      {"prove", 0x1051},         {"82551qm", 0x1059},       {"82559er", 0x1209},       {"82865", 0x1227},
      {"82556", 0x1228},         {"eepro100", 0x1229},      {"82562em", 0x2449},       {"82562-1", 0x2459},
      {"82562-2", 0x245d},       {"82562ez", 0x1050},       {"82562-3", 0x1065},       {"eepro100-5200", 0x5200},
      {"eepro100-5201", 0x5201}, {"82562-3", 0x1092},       {"eepro100-27dc", 0x27dc}, {"82552", 0x10fe},
  };
  ASSERT_EQ(std::size(vesk::eepro100_ids), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    SCOPED_TRACE(expected[i].name);
    const vesk::pci_id_entry& id = vesk::eepro100_ids[i];
    EXPECT_STREQ(id.name, expected[i].name);
    EXPECT_EQ(id.vendor, 0x8086);
    EXPECT_EQ(id.device, expected[i].device);
    EXPECT_EQ(id.driver_data, 0u);
  }
}

}  // namespace
