// The myri10ge driver on a modelled adapter: a firmware that answers the
// mailbox in BAR 0 into host memory, rings in the adapter's memory, a
// statistics block the adapter posts, and a vendor capability in front of
// the string table and the storage.
#include "drivers/net/myri10ge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "core/byteorder.h"
#include "net/protocols/nvo.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"
#include "support/pci_id_lists.h"
#include "support/steered_heap.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

// The adapter, from its description.
constexpr uint32_t cap_at = 0x50;
constexpr uint32_t mailbox = 0xf80000;
constexpr uint32_t ack_reg = 0x10000, deassert_reg = 0x10040, coalesce_reg = 0x10080;
constexpr uint32_t tx_ring = 0x20000, rx_ring = 0x30000;
constexpr uint32_t table_start = 0x1c00;
constexpr uint32_t storage_size = 0x80000, storage_block = 0x40000;
constexpr uint32_t option_at = storage_size - storage_block;
// Error codes as the driver reports them (positive form).
constexpr uint32_t e_notsup = 0x3c234083, e_io = 0x1d234098, e_timeout = 0x4c234092, e_proto = 0x43234098,
                   e_nobufs = 0x2a234089, e_inval = 0x1c234082, e_nodev = 0x2c234087;

const mac_address station = {0x00, 0x60, 0xdd, 0x47, 0x87, 0x2b};

uint32_t be(uint64_t stored) { return __builtin_bswap32(uint32_t(stored)); }

// A string table of NUL-terminated strings, padded with NULs to `pad`.
std::vector<uint8_t> strings(std::initializer_list<std::string> list, size_t pad = 0) {
  std::vector<uint8_t> t;
  for (const std::string& s : list) {
    t.insert(t.end(), s.begin(), s.end());
    t.push_back(0);
  }
  while (t.size() < pad) t.push_back(0);
  return t;
}

// The adapter: its firmware answers each command as the mailbox's last
// word is written; transmit descriptors go out when their last word is
// written; received frames fill the next posted descriptor and the next
// completion entry; transmit completions and link changes arrive through
// the statistics block.
class myri_model {
 public:
  explicit myri_model(bench_function& f) : f_(f) {
    f.resize_bar0(0x1000000);  // 16 MiB: the firmware mailbox sits at 0xf80000
    pci_function_model& c = f.config();
    c.set16(0x06, 0x10);
    c.set8(0x34, cap_at);
    c.set8(cap_at, 9);
    c.set8(cap_at + 1, 0);
    c.before_read = [this](uint32_t reg, uint32_t bytes) { config_read(reg, bytes); };
    c.after_write = [this](uint32_t reg, uint32_t bytes, uint32_t value) { config_write(reg, bytes, value); };
    f.regs.regs[coalesce_reg] = 0xffffffff;
    // The mailbox holds what the last user left: every word must be written.
    for (uint32_t at = 0; at < 64; at += 4) f.regs.regs[mailbox + at] = 0xffffffff;
    // BAR 0 is the adapter's memory: the mailbox, and whatever the
    // firmware hands out as it answers (below), all in dwords.
    f.regs.declare_block(mailbox, 16, 4, reg_device::w32);
    f.regs.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t value) { bar_write(reg, bytes, value); };
    table = strings({"SN=123456", "MAC=00:60:dd:47:87:2b", "PC=10G-PCIE-8A"}, 64);
    storage.assign(storage_size, 0xa5);
    header(storage_size, storage_block, 0x100, 0x40);
    set32(0x40, 0x20000);
  }

  // The storage header: size, block size, region length, pointer.
  void header(uint32_t size, uint32_t block, uint32_t region, uint32_t pointer) {
    set32(8, size);
    set32(12, block);
    set32(20, region);
    set32(24, pointer);
  }
  void set32(uint32_t at, uint32_t v) { vesk::store_be32(&storage[at], v); }

  // What the firmware holds.
  std::vector<uint8_t> table;
  uint32_t reported_length = 0;  // 0: the table's size
  std::vector<uint8_t> storage;
  uint64_t write_busy_reads = 2;  // never: the storage never gets ready
  std::map<uint32_t, uint32_t> failing;  // command -> status
  uint32_t silent_from = 0;  // the first command left unanswered (0: none)
  uint32_t tx_ring_bytes = 16 * 4, rx_ring_bytes = 8 * 16;
  // Offsets the firmware answers with instead of its own (command -> result).
  std::map<uint32_t, uint32_t> results;
  bool keeps_valid = false;

  // What the firmware saw.
  struct command {
    uint32_t number, d0, d1, d2;
  };
  std::vector<command> commands;
  uint8_t mode = 0;
  bool running = false;
  uint32_t mac_high = 0, mac_low = 0;
  wire_capture wire;
  uint32_t tx_done = 0, rx_count = 0, claims = 0;

  bool receive(const bytes& frame, uint16_t claimed = 0) {
    EXPECT_TRUE(running);
    if (!running) return false;
    uint32_t d = rx_next_ & (rx_ring_bytes / 8 - 1);
    auto it = posted_.find(d);
    if (it == posted_.end()) return false;
    uint8_t* buffer = dma_at(it->second, frame.size());
    if (!buffer) return false;
    posted_.erase(it);
    std::memcpy(buffer, frame.data(), frame.size());
    uint8_t* entry = dma_at(rx_done_ + 4 * (rx_count % 32), 4);
    EXPECT_EQ(vesk::load_be16(entry + 2), 0) << "completion entry " << rx_count % 32 << " was given back";
    vesk::store_be16(entry + 2, claimed ? claimed : uint16_t(frame.size()));
    rx_next_++;
    rx_count++;
    return true;
  }
  void link(bool up) {
    link_up_ = up;
    post(1, 1);
  }
  size_t posted_buffers() const { return posted_.size(); }
  // The length in completion entry n (0 once the driver gave it back).
  uint16_t completion_length(uint32_t n) { return vesk::load_be16(dma_at(rx_done_ + 4 * (n % 32), 4) + 2); }
  uint8_t* stats() { return dma_at(stats_, 64); }

 private:
  pci_function_model& config() { return f_.config(); }
  uint32_t read_address() const {
    return read_address_[0] | read_address_[1] << 8 | uint32_t(read_address_[2]) << 16;
  }

  void config_read(uint32_t reg, uint32_t bytes) {
    pci_function_model& c = config();
    if (reg == cap_at + 0x14 && bytes == 4 && mode == 3) {
      uint32_t a = table_address_ - table_start;
      uint32_t v = 0;
      for (uint32_t i = 0; i < 4; i++) v = v << 8 | (a + i < table.size() ? table[a + i] : 0);
      c.set32(reg, v);
    } else if (reg == cap_at + 8 && bytes == 4) {
      uint32_t a = read_address();
      uint32_t v = 0;
      for (uint32_t i = 4; i >= 1; i--) v = v << 8 | (a >= i && a - i < storage.size() ? storage[a - i] : 0);
      c.set32(reg, v);
    } else if (reg == cap_at + 8 && bytes == 1) {
      c.set8(reg, ready_in_ ? 0xff : 0);
      if (ready_in_ && ready_in_ != never) ready_in_--;
    }
  }

  void config_write(uint32_t reg, uint32_t bytes, uint32_t value) {
    if (reg < cap_at || reg >= cap_at + 0x1c) return;
    uint32_t r = reg - cap_at;
    if (r >= 5 && r <= 7 && bytes == 1) {
      read_address_[r - 5] = uint8_t(value);
    } else if (r == 0x10 && bytes == 1) {
      mode = uint8_t(value);
    } else if (r == 0x18 && bytes == 4 && mode == 8) {
      if (value == 3) {
        config().set32(cap_at + 0x18, table_start);
        config().set32(cap_at + 0x14, reported_length ? reported_length : uint32_t(table.size()));
      }
    } else if (r == 0x18 && bytes == 1 && mode == 3) {
      // Only the address's low byte steps; the table sits in one
      // 256-byte window.
      table_address_ = (table_start & ~0xffu) | value;
    } else if (r == 0x0c && bytes == 4) {
      EXPECT_EQ(value & 0xff, 0xffu);
      write_address_ = value >> 8;
      ready_in_ = write_busy_reads;
    } else if (r == 0x18 && bytes == 4 && mode == 0xb) {
      if (value == 0xffffffff) {
        writing_ = false;
      } else {
        EXPECT_EQ(ready_in_, 0u) << "storage written before it was ready";
        EXPECT_EQ(value, write_address_);
        write_address_ = value;
        writing_ = true;
      }
    } else if (r == 0x14 && bytes == 1 && mode == 0xb && writing_) {
      if (write_address_ < storage.size()) storage[write_address_] = uint8_t(value);
      write_address_++;
    }
  }

  uint32_t box(uint32_t at) { return be(f_.regs.regs[mailbox + at]); }

  void bar_write(uint32_t reg, uint32_t bytes, uint64_t value) {
    if (reg == mailbox + 60) return run_command();
    if (reg == deassert_) {
      EXPECT_EQ(value, 0u);
      claims++;
      if (!keeps_valid && stats_) stats()[63] = 0;
      return;
    }
    // Receive buffers are posted once the firmware named the ring, before
    // it starts.
    if (rx_known_ && reg >= rx_ && reg < rx_ + rx_ring_bytes) {
      uint32_t d = (reg - rx_) / 8;
      if ((reg - rx_) % 8 == 0) {
        EXPECT_EQ(value, 0u);
        high_written_[d] = true;
      } else {
        EXPECT_TRUE(high_written_[d]) << "the address's high half first";
        high_written_[d] = false;
        posted_[d] = be(value);
      }
    }
    if (running && reg >= tx_ && reg < tx_ + tx_ring_bytes && (reg - tx_) % 16 == 12) transmit(reg - 12);
    (void)bytes;
  }

  void transmit(uint32_t d) {
    reg_device& r = f_.regs;
    EXPECT_EQ((d - tx_) / 16, tx_next_ & (tx_ring_bytes / 16 - 1)) << "descriptors in order";
    reg_device::check_bits("transmit descriptor's address high", d, r.regs[d], 0);
    EXPECT_EQ(be(r.regs[d + 12]), 0x00010013u);
    uint32_t length = be(r.regs[d + 8]);
    if (uint8_t* frame = dma_at(be(r.regs[d + 4]), length)) wire.add(frame, length);
    tx_next_++;
    tx_done++;
    post(3, 0);
  }

  void post(uint8_t valid, uint8_t changed) {
    if (!stats_) return;
    uint8_t* s = stats();
    vesk::store_be32(s + 24, tx_done);
    vesk::store_be32(s + 28, link_up_ ? 1 : 0);
    s[62] = changed;
    s[63] |= valid;
  }

  void run_command() {
    command c{box(0), box(4), box(8), box(12)};
    commands.push_back(c);
    EXPECT_EQ(box(16), 0u);
    for (uint32_t at = 24; at < 64; at += 4) EXPECT_EQ(f_.regs.regs[mailbox + at], 0u) << at;
    if (silent_from && commands.size() >= 1 && c.number == silent_from) silent_ = true;
    if (silent_) return;
    uint8_t* answer = dma_at(box(20), 8);
    ASSERT_NE(answer, nullptr);
    uint32_t result = 0, status = 0;
    if (auto it = failing.find(c.number); it != failing.end()) {
      status = it->second;
    } else {
      switch (c.number) {
        case 1: running = rx_known_ = false; posted_.clear(); tx_next_ = rx_next_ = 0; break;
        case 3: rx_done_ = c.d0; EXPECT_EQ(c.d1, 0u); break;
        case 9: result = ack_ = answer_for(9, ack_reg, 8); break;
        case 10: result = deassert_ = answer_for(10, deassert_reg, 4); break;
        case 17: result = answer_for(17, coalesce_reg, 4); break;
        case 22: mac_high = c.d0; mac_low = c.d1; result = 0x2222; break;
        case 26: result = 0x2626; break;
        case 11: result = tx_ring_bytes; break;
        case 12: result = rx_ring_bytes; break;
        case 6: result = tx_ = answer_for(6, tx_ring, tx_ring_bytes); break;
        case 7: result = rx_ = answer_for(7, rx_ring, rx_ring_bytes); rx_known_ = true; break;
        case 31: stats_ = c.d0; break;
        case 14:
          EXPECT_NE(rx_done_, 0u);
          EXPECT_NE(stats_, 0u);
          running = true;
          break;
        default: break;
      }
    }
    vesk::store_be32(answer, result);
    vesk::store_be32(answer + 4, status);
  }

  // Where the firmware puts a thing of `bytes` that command `number`
  // names: declared there when it lies in BAR 0.
  uint32_t answer_for(uint32_t number, uint32_t own, uint32_t bytes) {
    auto it = results.find(number);
    uint32_t at = it == results.end() ? own : it->second;
    if (uint64_t{at} + bytes <= f_.regs.length) f_.regs.declare_block(at, bytes / 4, 4, reg_device::w32);
    return at;
  }

  bench_function& f_;
  uint32_t ack_ = ack_reg, deassert_ = deassert_reg, tx_ = tx_ring, rx_ = rx_ring;
  uint8_t read_address_[3] = {};
  uint32_t table_address_ = 0, write_address_ = 0;
  uint64_t ready_in_ = 0;
  bool writing_ = false, silent_ = false, link_up_ = false, rx_known_ = false;
  uint32_t rx_done_ = 0, stats_ = 0, tx_next_ = 0, rx_next_ = 0;
  std::map<uint32_t, uint32_t> posted_;
  std::map<uint32_t, bool> high_written_;
};

class Myri10ge : public DriverTest32 {
 protected:
  void SetUp() override {
    DriverTest32::SetUp();
    model_.reset();
    model_ = std::make_unique<myri_model>(bench(vesk::pci_location(0, 7, 0), 0x14c1, 0x0008, 0x1000000));
  }
  void fresh() {
    TearDown();
    SetUp();
  }
  void poll() { dev()->op->poll(dev()); }
  myri_model& m() { return *model_; }
  vesk::settings_block* nvo() { return vesk::cfg_find_child(&dev()->settings.block, "nvo"); }
  bool intx_disabled() { return pci_->config().get16(0x04) & 0x400; }

  std::unique_ptr<myri_model> model_;
};

TEST_F(Myri10ge, TheAddressComesFromTheLastMacStringOfTheTable) {
  struct row {
    const char* name;
    std::vector<uint8_t> table;
    uint32_t reported;  // 0: the table's size
    uint32_t code;
    mac_address mac;
  };
  const mac_address other = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // 28 bytes that end in the last number's only digit.
  std::vector<uint8_t> truncated = strings({"SN=1234", "MAC=02:11:22:33:44:5"});
  truncated.pop_back();
  // 256 bytes without a final NUL.
  std::vector<uint8_t> endless = strings({"MAC=00:60:dd:47:87:2b", std::string(234, 'x')});
  endless.pop_back();
  // 28 bytes whose last two are the last number's.
  std::vector<uint8_t> tight = strings({"SN=123", "MAC=00:60:dd:47:87:2b"});
  tight.pop_back();
  const row rows[] = {
      {"the one MAC= string", strings({"SN=1", "MAC=00:60:dd:47:87:2b"}, 32), 0, 0, station},
      {"a later one wins", strings({"MAC=00:60:dd:47:87:2b", "PC=x", "MAC=2:11:22:33:44:55"}, 64), 0, 0, other},
      {"none: refused", strings({"SN=1", "MAC:00:60:dd:47:87:2b"}, 32), 0, e_notsup, {}},
      {"an empty string ends the table", strings({"SN=1", "", "MAC=00:60:dd:47:87:2b"}, 32), 0, e_notsup, {}},
      {"a truncated table: refused", truncated, 0, e_notsup, {}},
      {"a length over 256: refused", strings({"MAC=00:60:dd:47:87:2b"}, 260), 260, e_notsup, {}},
      {"a length that is no multiple of 4: refused", strings({"MAC=00:60:dd:47:87:2b"}, 32), 30, e_notsup, {}},
      {"256 bytes with no end: read in full", endless, 0, 0, station},
      {"the last number ends the table", tight, 0, 0, station},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    m().table = r.table;
    m().reported_length = r.reported;
    if (r.reported == 0 && m().table.size() % 4) m().reported_length = uint32_t(m().table.size() + 3) & ~3u;
    EXPECT_EQ(positive(pci_->probe()), r.code);
    EXPECT_EQ(m().mode, 0) << "the capability left off";
    if (r.code) {
      EXPECT_EQ(pci_->func.priv, nullptr);
      continue;
    }
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, r.mac.data(), 6));
    EXPECT_TRUE(intx_disabled());
    EXPECT_TRUE(m().commands.empty()) << "the firmware is left alone until open";
  }
  // Without the vendor capability there is nothing to read.
  fresh();
  pci_->config().set8(cap_at, 5);
  EXPECT_EQ(positive(pci_->probe()), e_notsup);
}

TEST_F(Myri10ge, StorageReadsGiveTheBytesInOrderWithTheTailFromOneMoreRead) {
  for (uint32_t i = 0; i < storage_size; i++) m().storage[i] = uint8_t(i * 7 + (i >> 8) * 13 + (i >> 16) * 29);
  m().header(storage_size, storage_block, 0x100, 0x40);
  m().set32(0x40, 0x20000);
  ASSERT_EQ(pci_->probe(), 0);
  ASSERT_NE(nvo(), nullptr);
  vesk::nvstore* nvs = reinterpret_cast<vesk::nvopt_block*>(nvo())->nvs;
  struct row {
    uint32_t address, length;
  };
  // Lengths of every remainder; runs across 256-byte and 64 KiB steps of
  // the address.
  for (row r : {row{0x100, 4}, row{0x203, 1}, row{0x2fd, 6}, row{0xfffa, 11}, row{0x1fffe, 7}, row{0x33, 40},
                row{0x4ff0, 33}}) {
    SCOPED_TRACE(r.address);
    size_t reads_before = 0;
    for (const auto& a : pci().log)
      if (!a.write && a.reg == cap_at + 8) reads_before++;
    std::vector<uint8_t> got(r.length, 0);
    ASSERT_EQ(vesk::nvstore_read(nvs, r.address, got.data(), r.length), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(m().storage.begin() + r.address, m().storage.begin() + r.address + r.length));
    size_t reads = 0;
    for (const auto& a : pci().log)
      if (!a.write && a.reg == cap_at + 8) reads++;
    EXPECT_EQ(reads - reads_before, (r.length + 3) / 4);
  }
}

TEST_F(Myri10ge, TheOptionBlockIsThereWhenTheHeaderLeavesRoomForIt) {
  struct row {
    const char* name;
    uint32_t size, block, region, pointer, at_pointer;
    bool present;
    size_t data_reads;  // the header's 28 bytes, the pointer's dword, the block's 512
  };
  const row rows[] = {
      {"room before the last block", storage_size, storage_block, 0x100, 0x40, option_at - 0x100, true, 7 + 1 + 128},
      {"pointer 0: none", storage_size, storage_block, 0x100, 0, 0, false, 7},
      {"region into the last block: none", storage_size, storage_block, 0x100, 0x40, option_at - 0xff, false, 8},
      {"a block larger than the storage: none", storage_size, storage_size * 2, 0, 0x40, 0, false, 7},
      {"the pointer at the last dword", storage_size, storage_block, 0x100, storage_size - 4, 0, true, 7 + 1 + 128},
      {"the pointer past it: none", storage_size, storage_block, 0x100, storage_size - 3, 0, false, 7},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    m().header(r.size, r.block, r.region, r.pointer);
    m().set32(0x40, r.at_pointer);
    if (r.pointer == storage_size - 4) m().set32(r.pointer, r.at_pointer);
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(nvo() != nullptr, r.present);
    size_t reads = 0;
    for (const auto& a : pci().log)
      if (!a.write && a.reg == cap_at + 8 && a.bytes == 4) reads++;
    EXPECT_EQ(reads, r.data_reads);
  }
  // Stored, then read back by the next probe from the storage's last block.
  fresh();
  ASSERT_EQ(pci_->probe(), 0);
  ASSERT_NE(nvo(), nullptr);
  ASSERT_EQ(vesk::cfg_store(nvo(), &vesk::setting_hostname, "vesk", 4), 0);
  EXPECT_EQ(m().storage[option_at + 1], 12) << "the option behind the checksum byte";
  EXPECT_EQ(m().storage[option_at + 2], 4);
  EXPECT_EQ(0, std::memcmp(&m().storage[option_at + 3], "vesk", 4));
  EXPECT_EQ(m().storage[option_at - 1], 0xa5) << "nothing written below the block";
  EXPECT_EQ(m().storage[option_at + 512], 0xa5) << "nor past its 512 bytes";
  EXPECT_EQ(m().mode, 0);
  pci_->remove();
  ASSERT_EQ(pci_->probe(), 0);
  ASSERT_NE(nvo(), nullptr);
  char text[16] = {};
  ASSERT_GE(vesk::cfg_fetch_string(nvo(), &vesk::setting_hostname, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "vesk");
  // A storage that never gets ready fails the store, in bounded time.
  m().write_busy_reads = never;
  EXPECT_NE(vesk::cfg_store(nvo(), &vesk::setting_hostname, "other", 5), 0);
  EXPECT_EQ(m().mode, 0);
}

TEST_F(Myri10ge, OpenCommandsTheFirmwareInOrderAndCyclesGiveMemoryBack) {
  ASSERT_EQ(pci_->probe(), 0);
  size_t baseline = heap_in_use();
  for (int i = 0; i < 3; i++) {
    m().commands.clear();
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0) << i;
    std::vector<uint32_t> order;
    for (auto& c : m().commands) order.push_back(c.number);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 13, 3, 9, 10, 17, 22, 26, 24, 11, 12, 6, 7, 16, 5, 4, 31, 14}));
    EXPECT_TRUE(m().running);
    EXPECT_EQ(m().posted_buffers(), 8u);
    vesk::ndev_close_device(dev());
    EXPECT_FALSE(m().running) << "reset at close";
    EXPECT_EQ(m().commands.back().number, 1u);
    EXPECT_EQ(heap_in_use(), baseline) << i;
  }
  m().commands.clear();
  open();
  auto at = [this](uint32_t n) {
    for (auto& c : m().commands)
      if (c.number == n) return c;
    ADD_FAILURE() << "no command " << n;
    return myri_model::command{};
  };
  EXPECT_EQ(at(13).d0, 0x80000080u);
  EXPECT_EQ(m().mac_high, 0x0060dd47u);
  EXPECT_EQ(m().mac_low, 0x872bu);
  // The filter commands carry what the one before left: its result and
  // the address's low word.
  EXPECT_EQ(at(26).d0, 0x2222u);
  EXPECT_EQ(at(26).d1, 0x872bu);
  EXPECT_EQ(at(24).d0, 0x2626u);
  EXPECT_EQ(at(16).d0, 1514u);
  EXPECT_EQ(at(5).d0, 1516u);
  EXPECT_EQ(at(4).d0, 1516u);
  EXPECT_EQ(at(31).d0, at(3).d0 + 128) << "the statistics behind the completion ring";
  EXPECT_EQ(at(31).d1, 0u);
  EXPECT_EQ(at(31).d2, 64u);
  EXPECT_EQ(at(3).d0 % 128, 0u);
  EXPECT_EQ(pci_->regs.regs[coalesce_reg], 0u);
  // An address with every byte non-zero: bytes 0-3 in data 0, byte 0
  // most significant; bytes 4 and 5 in bits 8-15 and 0-7 of data 1.
  {
    SCOPED_TRACE("another address");
    close();
    pci_->remove();
    m().table = strings({"MAC=a2:11:c3:34:e5:56"}, 32);
    ASSERT_EQ(pci_->probe(), 0);
    open();
    EXPECT_EQ(m().mac_high, 0xa211c334u);
    EXPECT_EQ(m().mac_low, 0xe556u);
  }
  // Interrupts through bit 10 of the command register.
  dev()->op->irq(dev(), 1);
  EXPECT_FALSE(intx_disabled());
  dev()->op->irq(dev(), 0);
  EXPECT_TRUE(intx_disabled());
}

TEST_F(Myri10ge, FirmwareErrorsTimeOutsAndOddRingSizesFailTheOpen) {
  struct row {
    const char* name;
    uint32_t failing, silent, tx_bytes, rx_bytes;
    uint32_t code;
    uint64_t took_ms;  // at least
  };
  const row rows[] = {
      {"an error status at reset", 1, 0, 64, 128, e_io, 0},
      {"an error status at start", 14, 0, 64, 128, e_io, 0},
      {"no answer to the statistics set-up", 0, 31, 64, 128, e_timeout, 2000},
      {"a transmit ring of 3 descriptors", 0, 0, 48, 128, e_proto, 0},
      {"a receive ring of 6 descriptors", 0, 0, 64, 48, e_proto, 0},
      {"an empty transmit ring", 0, 0, 8, 128, e_proto, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    if (r.failing) m().failing[r.failing] = 5;
    m().silent_from = r.silent;
    m().tx_ring_bytes = r.tx_bytes;
    m().rx_ring_bytes = r.rx_bytes;
    ASSERT_EQ(pci_->probe(), 0);
    size_t baseline = heap_in_use();
    uint64_t start = now_ms();
    EXPECT_EQ(positive(vesk::ndev_open_device(dev())), r.code);
    EXPECT_GE(now_ms() - start, r.took_ms);
    EXPECT_LE(now_ms() - start, r.took_ms + 2) << "1 ms apart";
    EXPECT_EQ(heap_in_use(), baseline);
  }
}

// Every offset the firmware names must lie, with what is behind it, in
// the 16 MiB of BAR 0.
TEST_F(Myri10ge, OffsetsTheFirmwareNamesOutsideBar0FailTheOpen) {
  constexpr uint32_t end = 0x1000000;
  struct row {
    const char* name;
    uint32_t command, result;
    uint32_t code;
  };
  const row rows[] = {
      {"transmit ring far past the end", 6, 0xfffffff0, e_proto},
      {"transmit ring one byte over", 6, end - 64 + 1, e_proto},
      {"transmit ring at the very end", 6, end - 64, 0},
      {"receive ring far past the end", 7, 0xfffffff0, e_proto},
      {"receive ring one byte over", 7, end - 128 + 1, e_proto},
      {"receive ring at the very end", 7, end - 128, 0},
      {"register A far past the end", 9, 0xfffffff0, e_proto},
      {"register A's second dword past the end", 9, end - 4, e_proto},
      {"register A at the very end", 9, end - 8, 0},
      {"register B far past the end", 10, 0xfffffff0, e_proto},
      {"register B one byte over", 10, end - 3, e_proto},
      {"register B at the very end", 10, end - 4, 0},
      {"coalescing register far past the end", 17, 0xfffffff0, e_proto},
      {"coalescing register one byte over", 17, end - 3, e_proto},
      {"coalescing register at the very end", 17, end - 4, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    m().results[r.command] = r.result;
    ASSERT_EQ(pci_->probe(), 0);
    size_t baseline = heap_in_use();
    EXPECT_EQ(positive(vesk::ndev_open_device(dev())), r.code);
    EXPECT_TRUE(pci_->regs.refusals.empty());
    if (r.code) {
      EXPECT_EQ(heap_in_use(), baseline);
      EXPECT_FALSE(m().running);
      continue;
    }
    // Whatever the firmware named is used there.
    ASSERT_TRUE(m().receive(test_frame(7)));
    ASSERT_EQ(send(dev(), test_frame(8)), 0);
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(7));
    EXPECT_EQ(dev()->tx_stats.good, 1u);
    if (r.command == 17) EXPECT_EQ(pci_->regs.writes_to(r.result), std::vector<uint64_t>{0});
    if (r.command == 9) EXPECT_EQ(pci_->regs.writes_to(r.result + 4).size(), 1u);
    if (r.command == 10) EXPECT_EQ(pci_->regs.writes_to(r.result), std::vector<uint64_t>{0});
    close();
  }
  // A BAR 0 too small for the mailbox: nothing is written there.
  fresh();
  pci_->resize_bar0(0x20000);
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_nodev);
  EXPECT_TRUE(m().commands.empty());
  EXPECT_TRUE(pci_->regs.refusals.empty());
}

TEST_F(Myri10ge, TwoFramesInFlightShortOnesPaddedCompletionsFromTheStatistics) {
  open();
  ASSERT_EQ(send(dev(), test_frame(1, 59)), 0);
  ASSERT_EQ(m().wire.frames.size(), 1u);
  bytes padded = test_frame(1, 59);
  padded.push_back(0);
  EXPECT_EQ(m().wire.frames[0].bytes, padded) << "59 bytes go out as 60";
  ASSERT_EQ(send(dev(), test_frame(2, 1514)), 0);
  // Two outstanding until a poll takes the completions from the block.
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(nullptr))), e_nobufs);
  EXPECT_EQ(dev()->tx_stats.good, 0u);
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 2u);
  EXPECT_EQ(m().stats()[63], 0) << "valid flag cleared by the adapter";
  auto acks = pci_->regs.writes_to(ack_reg), seconds = pci_->regs.writes_to(ack_reg + 4);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(be(acks[0]), 3u);
  ASSERT_EQ(seconds.size(), 1u);
  EXPECT_EQ(be(seconds[0]), 3u);
  // On around a four-descriptor ring.
  for (int i = 0; i < 9; i++) {
    ASSERT_EQ(send(dev(), test_frame(uint8_t(0x10 + i), 60 + i)), 0);
    poll();
  }
  ASSERT_EQ(m().wire.frames.size(), 11u);
  for (int i = 0; i < 9; i++) EXPECT_EQ(m().wire.frames[2 + i].bytes, test_frame(uint8_t(0x10 + i), 60 + i));
  EXPECT_EQ(dev()->tx_stats.good, 11u);
  // A count past what was handed over completes nothing more.
  vesk::store_be32(m().stats() + 24, 500);
  m().stats()[63] = 2;
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 11u);
  ASSERT_EQ(send(dev(), test_frame(0x30)), 0);
  EXPECT_EQ(m().wire.frames.size(), 12u);
}

TEST_F(Myri10ge, ReceivedFramesAcrossBothRingsEndsAndLinkChanges) {
  open();
  EXPECT_FALSE(vesk::ndev_link_ok(dev())) << "no link state at probe";
  m().link(true);
  poll();
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
  // 40 frames: past the end of the 16-descriptor ring and of the
  // 32-entry completion ring.
  for (int i = 0; i < 40; i++) {
    ASSERT_TRUE(m().receive(test_frame(uint8_t(i), 60 + i))) << i;
    if (i % 3 == 0) ASSERT_TRUE(m().receive(test_frame(uint8_t(0x80 + i))));
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(i), 60 + i));
    if (i % 3 == 0) {
      c = vesk::ndev_take_received(dev());
      ASSERT_TRUE(c);
      EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(0x80 + i)));
    }
  }
  EXPECT_EQ(m().posted_buffers(), 8u) << "every buffer posted again";
  // A length past the buffer is dropped; the slot is posted again.
  ASSERT_TRUE(m().receive(test_frame(1), 1515));
  ASSERT_TRUE(m().receive(test_frame(2, 1514)));
  poll();
  EXPECT_EQ(error_count(dev()->rx_stats, e_inval), 1u);
  vesk::iochunk_handle c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(bytes(c->data, c->tail), test_frame(2, 1514));
  EXPECT_EQ(m().posted_buffers(), 8u);
  m().link(false);
  poll();
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  // An adapter that never clears the valid flag holds the poll only so
  // long.
  m().keeps_valid = true;
  m().link(true);
  uint64_t start = now_ms();
  poll();
  EXPECT_LE(now_ms() - start, 5u);
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
}

// The open takes the host block, then posts eight receive buffers; any
// of those allocations failing fails the open with "Not enough space",
// gives back what it had and leaves the firmware unstarted.
TEST_F(Myri10ge, AnAllocationFailureAtOpenGivesEverythingBack) {
  constexpr uint32_t e_nomem = 0x31234089;
  steered_heap steer;
  probe();
  const uint64_t count = allocations_of(steer, [this] { open(); });
  ASSERT_GE(count, 9u);
  for (uint64_t n = 0; n < count; n++) {
    SCOPED_TRACE(n);
    fresh();
    probe();
    const size_t baseline = heap_in_use();
    steer.fail_at(int64_t(n));
    EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_nomem);
    EXPECT_TRUE(steer.failed());
    EXPECT_EQ(heap_in_use(), baseline);
    EXPECT_FALSE(m().running);
    for (const auto& c : m().commands) EXPECT_NE(c.number, 14u) << "started";
    if (n == 0) EXPECT_TRUE(m().commands.empty()) << "the host block comes first";
    steer.fail_at(-1);
    open();
    EXPECT_EQ(m().posted_buffers(), 8u);
    ASSERT_TRUE(m().receive(test_frame(0x11)));
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(0x11));
  }
}

// A frame that arrives while no replacement buffer can be had stays where
// the adapter put it: not handed up, its completion entry and its slot
// untouched, nothing posted in its place. Once memory is back the next
// poll takes it and posts the replacement.
TEST_F(Myri10ge, ReceiveStopsWhileThereIsNoReplacementAndGoesOnAfter) {
  steered_heap steer;
  open();
  ASSERT_TRUE(m().receive(test_frame(0x20, 80)));
  const uint64_t count = allocations_of(steer, [this] { poll(); });
  ASSERT_GE(count, 1u);
  vesk::iochunk_handle first = vesk::ndev_take_received(dev());
  ASSERT_TRUE(first);
  EXPECT_EQ(bytes(first->data, first->tail), test_frame(0x20, 80));
  first.reset();
  for (uint64_t n = 0; n < count; n++) {
    SCOPED_TRACE(n);
    const uint32_t at = m().rx_count;
    ASSERT_TRUE(m().receive(test_frame(uint8_t(0x30 + n), 90)));
    ASSERT_TRUE(m().receive(test_frame(uint8_t(0x40 + n), 95)));
    steer.fail_at(int64_t(n));
    poll();
    EXPECT_TRUE(steer.failed());
    EXPECT_FALSE(vesk::ndev_take_received(dev())) << "the frame stays in the ring";
    EXPECT_EQ(m().completion_length(at), 90u);
    EXPECT_EQ(m().completion_length(at + 1), 95u);
    EXPECT_EQ(m().posted_buffers(), 6u) << "nothing posted in its place";
    poll();
    for (auto [fill, length] : {std::pair<uint8_t, size_t>{uint8_t(0x30 + n), 90}, {uint8_t(0x40 + n), 95}}) {
      vesk::iochunk_handle c = vesk::ndev_take_received(dev());
      ASSERT_TRUE(c);
      EXPECT_EQ(bytes(c->data, c->tail), test_frame(fill, length));
    }
    EXPECT_EQ(m().completion_length(at), 0u);
    EXPECT_EQ(m().completion_length(at + 1), 0u);
    EXPECT_EQ(m().posted_buffers(), 8u);
  }
  EXPECT_EQ(dev()->rx_stats.bad, 0u);
  ASSERT_EQ(send(dev(), test_frame(0x50)), 0);
  EXPECT_EQ(m().wire.frames.size(), 1u);
}

TEST_F(Myri10ge, ArpAndUdpThroughTheStack) {
  open();
  m().link(true);
  poll();
  exchange_through_stack(dev(), m().wire, [this](const bytes& f) { ASSERT_TRUE(m().receive(f)); }, "myri10ge_wire");
}

// The id table as the adapters' list gives it, and the PCI record.
TEST(Myri10geIds, TheTableIsTheAdaptersList) {
  vesk::test::expect_pci_ids_whole({"myri10ge", vesk::myri10ge_ids, {{"myri10ge", 0x14c1, 0x0008, 0}}});
  vesk::test::expect_pci_record(vesk::myri10ge_probe, vesk::myri10ge_remove, vesk::myri10ge_ids, 1u);
}

}  // namespace
