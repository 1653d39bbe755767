// The 3c90x driver against a model of the adapter's I/O space: register
// windows selected by command, the serial EEPROM behind window 0, and the
// download and upload engines walking the descriptor lists in host memory.
#include "drivers/net/3c90x.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "net/netdevice.h"
#include "settings/tree.h"
#include "own_function.h"
#include "support/driver_test.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::network_device;
using bytes = std::vector<uint8_t>;

constexpr uint16_t io_base = 0xe000;
constexpr uint16_t location = vesk::pci_location(0, 6, 0);

// The adapter's I/O space: offsets below the command register depend on
// the selected window, the others are the same in every window.
namespace reg {
constexpr uint32_t command = 0x0e;  // write: number << 11 | argument; read: interrupt status
// Window 0.
constexpr uint32_t eeprom_command = 0x0a;
constexpr uint32_t eeprom_data = 0x0c;
// Window 2.
constexpr uint32_t station_address = 0x00;  // 6 bytes
constexpr uint32_t station_mask = 0x06;     // 3 words
constexpr uint32_t reset_options = 0x0c;
// Window 3.
constexpr uint32_t internal_config = 0x00;
constexpr uint32_t max_packet_size = 0x04;
constexpr uint32_t media_options = 0x08;
// Every window.
constexpr uint32_t tx_status = 0x1b;
constexpr uint32_t dn_list_ptr = 0x24;
constexpr uint32_t dn_poll_first_gen = 0x2f;
constexpr uint32_t up_list_ptr = 0x38;
}  // namespace reg
constexpr uint32_t window_registers = reg::command;
constexpr uint16_t command_in_progress = 1u << 12;
constexpr uint16_t tx_status_pending = 1u << 2;
constexpr uint16_t up_complete_event = 1u << 10;
constexpr uint16_t eeprom_busy = 1u << 15;

uint32_t le32(const uint8_t* p) { return vesk::load_le32(p); }
// What the adapter reaches at a bus address: memory the system handed out.
uint8_t* at(uint32_t bus, size_t length = 16) { return vesk::test::dma_at(bus, length); }

// The adapter. Port I/O goes straight to it (no access log: the EEPROM
// and command waits run to a million reads); it records what matters.
struct c90x_model {
  bool later_style = true;
  uint16_t eeprom[32] = {};
  uint16_t media = 0;
  uint32_t internal_config = 0;

  uint8_t window = 0;
  std::map<uint32_t, uint32_t> windowed;  // window << 8 | offset
  std::map<uint32_t, uint32_t> global;
  uint16_t events = 0;
  uint16_t eeprom_data = 0;
  bool command_stuck = false;
  bool eeprom_stuck = false;
  uint64_t status_reads = 0;
  uint64_t eeprom_status_reads = 0;

  // The engines: receive and transmit enabled by command, and the upload
  // and download engines stalled and unstalled by command 6.
  bool rx_enabled = false, tx_enabled = false;
  bool up_stalled = false, dn_stalled = false;
  uint32_t dn_ptr = 0;
  uint32_t up_ptr = 0;
  uint32_t up_next = 0;  // the descriptor the upload engine fills next
  uint8_t tx_status_writes = 0;

  struct command {
    uint16_t number, argument;
    bool operator==(const command&) const = default;
  };
  std::vector<command> commands;
  std::vector<uint16_t> raw_command_writes;
  std::vector<uint32_t> dn_ptr_writes;
  std::vector<bytes> sent;

  c90x_model() {
    auto& s = vesk::test::state();
    s.port_in = [this](uint16_t port, uint32_t width) { return in(port - io_base, width); };
    s.port_out = [this](uint16_t port, uint32_t value, uint32_t width) { out(port - io_base, value, width); };
  }
  ~c90x_model() {
    vesk::test::state().port_in = nullptr;
    vesk::test::state().port_out = nullptr;
  }

  uint32_t in(uint32_t offset, uint32_t) {
    if (offset == reg::command) {
      status_reads++;
      return events | (command_stuck ? command_in_progress : 0);
    }
    if (offset == reg::dn_list_ptr) return dn_ptr;
    if (offset == reg::up_list_ptr) return up_ptr;
    if (window == 0 && offset == reg::eeprom_command) {
      eeprom_status_reads++;
      return eeprom_stuck ? eeprom_busy : 0;
    }
    if (window == 0 && offset == reg::eeprom_data) return eeprom_data;
    if (window == 3 && offset == reg::media_options) return media;
    if (window == 3 && offset == reg::internal_config) return internal_config;
    return windowed[window << 8 | offset];
  }
  void out(uint32_t offset, uint32_t value, uint32_t) {
    if (offset == reg::command) {
      raw_command_writes.push_back(static_cast<uint16_t>(value));
      command c{static_cast<uint16_t>(value >> 11), static_cast<uint16_t>(value & 0x7ff)};
      commands.push_back(c);
      switch (c.number) {
        case 0:
          if (c.argument == 4) {  // the whole adapter
            window = 0;
            rx_enabled = tx_enabled = up_stalled = dn_stalled = false;
            dn_ptr = up_ptr = up_next = 0;
          }
          break;
        case 1: window = static_cast<uint8_t>(c.argument); break;
        case 4: rx_enabled = true; break;
        case 6:
          if (c.argument == 0) up_stalled = true;
          if (c.argument == 1) up_stalled = false;
          if (c.argument == 2) dn_stalled = true;
          if (c.argument == 3) dn_stalled = false;
          break;
        case 9: tx_enabled = true; break;
        case 11: tx_enabled = false; break;
        case 13: events &= static_cast<uint16_t>(~c.argument); break;
        default: break;
      }
      return;
    }
    if (offset == reg::dn_list_ptr) {
      dn_ptr = value;
      dn_ptr_writes.push_back(value);
      return;
    }
    if (offset == reg::up_list_ptr) {
      up_ptr = up_next = value;
      return;
    }
    if (offset == reg::tx_status) {
      tx_status_writes++;
      return;
    }
    if (window == 0 && offset == reg::eeprom_command) {
      uint32_t base = later_style ? 0x230 : 0x80;
      // Only the adapter's own read command answers.
      eeprom_data = value >= base && value - base < 32 ? eeprom[value - base] : 0xdead;
      return;
    }
    if (window == 3 && offset == reg::internal_config) {
      internal_config = value;
      return;
    }
    if (offset < window_registers)
      windowed[window << 8 | offset] = value;
    else
      global[offset] = value;
  }

  std::vector<command> commands_named(uint16_t number) const {
    std::vector<command> out;
    for (const command& c : commands)
      if (c.number == number) out.push_back(c);
    return out;
  }

  // Sends `count` descriptors from the download pointer (all when 0) and
  // leaves the pointer at the next one, or 0 at the end of the list.
  void download(size_t count = 0) {
    if (!tx_enabled || dn_stalled) return;
    for (size_t n = 0; dn_ptr != 0 && (count == 0 || n < count); n++) {
      // The list ends within the ring's eight descriptors; one that goes
      // round in a circle fails instead of running for ever.
      if (n == 8 && count == 0) {
        ADD_FAILURE() << "the download list does not end";
        return;
      }
      const uint8_t* d = at(dn_ptr);
      uint32_t length = le32(d + 12) & 0x1fff;
      const uint8_t* data = at(le32(d + 8), length);
      sent.emplace_back(data, data + length);
      dn_ptr = le32(d);
    }
    events |= tx_status_pending;
  }
  // Fills the next upload descriptor when the driver gave it a buffer.
  bool upload(const bytes& frame, uint32_t extra_status = 0, uint32_t length = 0) {
    if (!rx_enabled || up_stalled || up_next == 0) return false;
    uint8_t* d = at(up_next);
    if (le32(d + 4) != 0) return false;
    EXPECT_EQ(le32(d + 12), 0x80000600u) << "one last fragment of 1536 bytes";
    uint32_t room = le32(d + 12) & 0x1fff;
    std::memcpy(at(le32(d + 8), room), frame.data(), std::min<size_t>(frame.size(), room));
    vesk::store_le32(d + 4, (1u << 15) | extra_status | (length ? length : static_cast<uint32_t>(frame.size())));
    up_next = le32(d);
    events |= up_complete_event;
    return true;
  }
};

class C90x : public own_function::OwnFunctionTest {
 protected:
  C90x() : OwnFunctionTest(vesk::c90x_probe, vesk::c90x_remove) {}
  void SetUp() override {
    OwnFunctionTest::SetUp();
    // Descriptors hold 32-bit addresses.
    ASSERT_TRUE(vesk::test::heap_below_4g());
    // 00:01:02:03:04:05, high byte of each word first.
    model.eeprom[10] = 0x0001;
    model.eeprom[11] = 0x0203;
    model.eeprom[12] = 0x0405;
    set_device(0x9055);
  }
  void set_device(uint16_t device) {
    function(location, 0x10b7, device, io_base);
    model.later_style = device != 0x9051 && device != 0x9050 && device != 0x9000 && device != 0x9001;
  }
  vesk::c90x_nic* nic() const { return static_cast<vesk::c90x_nic*>(dev()->priv); }

  c90x_model model;
};

TEST(C90xIds, TheTableHoldsEveryAdapterInOrder) {
  struct id {
    const char* name;
    uint16_t device;
  };
  const id expected[] = {
      {"3c556", 0x6055},          {"3c905-tpo", 0x9000},      {"3c905-t4", 0x9001},
      {"3c905-tpo100", 0x9050},   {"3c905-combo", 0x9051},    {"3c905b-tpo", 0x9004},
      {"3c905b-combo", 0x9005},   {"3c905b-tpb2", 0x9006},    {"3c905b-fl", 0x900a},
      {"3c905b-tpo100", 0x9055},  {"3c905b-t4", 0x9056},      {"3c905b-9058", 0x9058},
      {"3c905b-fx", 0x905a},      {"3c905c-tpo", 0x9200},     {"3c920b-emb-ati", 0x9202},
      {"3c920b-emb-wnm", 0x9210}, {"3c980", 0x9800},          {"3c9805", 0x9805},
      {"3csoho100-tx", 0x7646},   {"3c450", 0x4500},          {"3c982a", 0x1201},
      {"3c982b", 0x1202},
  };
  ASSERT_EQ(std::size(vesk::c90x_ids), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    EXPECT_STREQ(vesk::c90x_ids[i].name, expected[i].name) << i;
    EXPECT_EQ(vesk::c90x_ids[i].vendor, 0x10b7) << i;
    EXPECT_EQ(vesk::c90x_ids[i].device, expected[i].device) << i;
    EXPECT_EQ(vesk::c90x_ids[i].driver_data, 0u) << i;
  }
}

TEST_F(C90x, TheDeviceIdChoosesTheDescriptorStyleAndTheEepromSize) {
  struct row {
    const char* name;
    uint16_t device;
    vesk::c90x_style style;
    uint32_t words;
  };
  const row rows[] = {
      {"3c905-tpo: first generation", 0x9000, vesk::c90x_style::first_generation, 23},
      {"3c905-t4: first generation", 0x9001, vesk::c90x_style::first_generation, 23},
      {"3c905-tpo100: first generation", 0x9050, vesk::c90x_style::first_generation, 23},
      {"3c905-combo: first generation", 0x9051, vesk::c90x_style::first_generation, 23},
      {"3c905b-tpo100: later", 0x9055, vesk::c90x_style::later, 32},
      {"3c556: later", 0x6055, vesk::c90x_style::later, 32},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    set_device(r.device);
    model.eeprom[31] = 0x1f1f;
    model.eeprom[22] = 0x2222;
    model.eeprom[13] = 0x0607;
    ASSERT_EQ(probe_function(), 0);
    EXPECT_EQ(nic()->style, r.style);
    EXPECT_EQ(nic()->nvs.size, r.words);
    // Words 10 to 12, and nothing after them.
    EXPECT_EQ(bytes(dev()->hw_address, dev()->hw_address + 8), (bytes{0, 1, 2, 3, 4, 5, 0, 0}));
    EXPECT_EQ(nic()->eeprom[22], 0x2222);
    EXPECT_EQ(nic()->eeprom[31], r.words == 32 ? 0x1f1f : 0);
    EXPECT_TRUE(vesk::ndev_link_ok(dev()));
    unbind();
  }
}

TEST_F(C90x, TheWindowIsSelectedOnlyWhenItChanges) {
  ASSERT_EQ(probe_function(), 0);
  // Reset (selects 2), then 32 EEPROM words, all in window 0.
  auto selects = model.commands_named(1);
  EXPECT_EQ(selects, (std::vector<c90x_model::command>{{1, 2}, {1, 0}}));
  model.commands.clear();
  open(dev());
  // Window 2 for the station address, 3 for the media and configuration.
  EXPECT_EQ(model.commands_named(1), (std::vector<c90x_model::command>{{1, 2}, {1, 3}}));
}

TEST_F(C90x, OpenProgramsTheStationTheFilterAndThePacketSize) {
  set_device(0x6055);  // the 3c556 also needs bit 14 of window 2's register 0x0c
  model.windowed[2 << 8 | reg::reset_options] = 0x0101;
  // The reset at probe and the open each zero the three mask words.
  auto mask_words = [this] {
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 3; i++) words.push_back(model.windowed[2 << 8 | (reg::station_mask + 2 * i)]);
    return words;
  };
  auto fill_mask = [this] {
    for (uint32_t i = 0; i < 3; i++) model.windowed[2 << 8 | (reg::station_mask + 2 * i)] = 0xffff;
  };
  fill_mask();
  ASSERT_EQ(probe_function(), 0);
  EXPECT_EQ(mask_words(), (std::vector<uint32_t>{0, 0, 0}));
  fill_mask();
  open(dev());
  EXPECT_EQ(mask_words(), (std::vector<uint32_t>{0, 0, 0}));
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(model.windowed[2 << 8 | (reg::station_address + i)], i) << i;
  EXPECT_EQ(model.windowed[2 << 8 | reg::reset_options], 0x4101u);
  EXPECT_EQ(model.windowed[3 << 8 | reg::max_packet_size], 0x600u);
  using command = c90x_model::command;
  EXPECT_EQ(model.commands_named(16), (std::vector<command>{{16, 7}}));
  EXPECT_EQ(model.commands_named(14), (std::vector<command>{{14, 0x404}}));
  EXPECT_EQ(model.commands_named(15), (std::vector<command>{{15, 0x404}, {15, 0x404}}));  // reset and open
  EXPECT_EQ(model.commands_named(13).back(), (command{13, 0x661}));
  EXPECT_EQ(model.commands_named(11), (std::vector<command>{{11, 0}})) << "the transmitter is reset once";
  // The upload engine is stalled while each descriptor gets its buffer and
  // while its list pointer is set: nine times in all.
  std::vector<command> stalls = model.commands_named(6);
  ASSERT_EQ(stalls.size(), 18u);
  for (size_t i = 0; i < stalls.size(); i++) EXPECT_EQ(stalls[i], (command{6, uint16_t(i % 2)})) << i;
  EXPECT_TRUE(model.rx_enabled && model.tx_enabled);
  EXPECT_FALSE(model.up_stalled || model.dn_stalled);

  vesk::ndev_set_irq(dev(), 0);
  EXPECT_EQ(model.commands_named(14).back(), (command{14, 0}));
}

TEST_F(C90x, TheTransceiverFollowsTheMediaOptionsOrTheEeprom) {
  struct row {
    const char* name;
    uint16_t device;
    uint16_t media;
    uint16_t word22;
    uint32_t xcvr;
    bool coax_first;
  };
  const row rows[] = {
      {"bits 1, 3 and 6: 8", 0x9055, 0x004a, 0, 8, false},
      {"bit 5: 1", 0x9055, 0x0020, 0, 1, false},
      {"nothing: 8", 0x9055, 0x0000, 0, 8, false},
      {"bit 6 alone: 6", 0x9055, 0x0040, 0, 6, false},
      {"bit 1 alone: 8", 0x9055, 0x0002, 0, 8, false},
      {"bit 3 alone: 8", 0x9055, 0x0008, 0, 8, false},
      {"bit 2: 5", 0x9055, 0x0004, 0, 5, false},
      {"bit 0 alone: 6", 0x9055, 0x0001, 0, 6, false},
      {"bit 7 is not looked at on the first generation", 0x9051, 0x00a0, 0, 1, false},
      {"bit 4: 3, with command 2 first", 0x9055, 0x0010, 0, 3, true},
      {"EEPROM word 22 0x5a03 on a later adapter: 3", 0x9055, 0x0020, 0x5a03, 3, true},
      {"word 22 without 0x5a is ignored", 0x9055, 0x0020, 0x4b03, 1, false},
      {"word 22 is ignored on the first generation", 0x9051, 0x0020, 0x5a03, 1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    set_device(r.device);
    model.media = r.media;
    model.eeprom[22] = r.word22;
    model.internal_config = 0xff0ff0ff;
    probe_and_open();
    EXPECT_EQ(model.internal_config, (0xff0ff0ffu & ~(0xfu << 20)) | r.xcvr << 20);
    bool coax = false;
    for (const auto& c : model.commands) {
      if (c.number == 2) coax = true;
      if (c.number == 11) break;  // the transmit reset comes after the choice
    }
    EXPECT_EQ(coax, r.coax_first);
    close();
    unbind();
    model.commands.clear();
  }
}

TEST_F(C90x, EightTransmitsAreOutstandingAtMostAndCompleteInListOrder) {
  probe_and_open();
  for (int i = 0; i < 8; i++) ASSERT_EQ(send(bytes(60 + i, static_cast<uint8_t>(i))), 0) << i;
  int rc = send(bytes(60, 0xff));
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::enobufs)) << rc;
  EXPECT_EQ(errors_of(dev()->tx_stats, vesk::errnum::enobufs), 1u);
  // Each descriptor was linked with the download engine stalled.
  std::vector<c90x_model::command> stalls;
  for (const auto& c : model.commands_named(6))
    if (c.argument >= 2) stalls.push_back(c);
  ASSERT_EQ(stalls.size(), 16u);
  for (size_t i = 0; i < stalls.size(); i++) EXPECT_EQ(stalls[i].argument, 2 + i % 2) << i;
  // The idle engine was started once, at the first descriptor; the rest
  // were linked behind it.
  ASSERT_EQ(model.dn_ptr_writes.size(), 1u);
  const uint8_t* first = at(model.dn_ptr_writes[0]);
  EXPECT_EQ(le32(first + 4), 0x10008000u);
  EXPECT_EQ(le32(first + 12), 0x80000000u | 60);
  EXPECT_EQ(le32(first), model.dn_ptr_writes[0] + 16);

  model.download(3);
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 3u);
  model.download();
  vesk::ndev_service(dev());
  EXPECT_EQ(dev()->tx_stats.good, 8u) << "a full ring completes too";
  EXPECT_TRUE(dev()->tx_queue.empty());
  ASSERT_EQ(model.sent.size(), 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(model.sent[i], bytes(60 + i, static_cast<uint8_t>(i)));
  EXPECT_GE(model.tx_status_writes, 1);

  // The ring wraps: the engine is idle again, so the next one restarts it.
  ASSERT_EQ(send(bytes(70, 0x77)), 0);
  EXPECT_EQ(model.dn_ptr_writes.size(), 2u);
  model.download();
  vesk::ndev_service(dev());
  EXPECT_EQ(model.sent.back(), bytes(70, 0x77));
  EXPECT_EQ(dev()->tx_stats.good, 9u);
}

TEST_F(C90x, TheFirstGenerationHeaderCarriesTheLength) {
  set_device(0x9051);
  probe_and_open();
  ASSERT_EQ(send(bytes(61, 1)), 0);
  EXPECT_EQ(le32(at(model.dn_ptr_writes[0]) + 4), 0x8000u | 61);
  EXPECT_EQ(model.global[reg::dn_poll_first_gen], 1u);
}

TEST_F(C90x, UploadsGoUpAroundTheCircularRing) {
  probe_and_open();
  std::vector<bytes> frames;
  for (int i = 0; i < 10; i++) frames.push_back(bytes(60 + i, static_cast<uint8_t>(i)));
  for (int i = 0; i < 6; i++) ASSERT_TRUE(model.upload(frames[i]));
  vesk::ndev_service(dev());
  for (int i = 6; i < 10; i++) ASSERT_TRUE(model.upload(frames[i]));
  vesk::ndev_service(dev());
  EXPECT_EQ(received(), frames);
  // All eight descriptors carry a fresh buffer again.
  for (uint32_t i = 0; i < 8; i++) EXPECT_NE(nic()->rx_buf[i], nullptr);
}

TEST_F(C90x, BadUploadsAreReceiveErrors) {
  probe_and_open();
  ASSERT_TRUE(model.upload(bytes(60, 1), 1u << 14));
  ASSERT_TRUE(model.upload(bytes(64, 2), 0, 8000));  // beyond the 1536-byte buffer
  ASSERT_TRUE(model.upload(bytes(64, 3)));
  vesk::ndev_service(dev());
  EXPECT_EQ(errors_of(dev()->rx_stats, vesk::errnum::einval), 1u);
  EXPECT_EQ(errors_of(dev()->rx_stats, vesk::errnum::emsgsize), 1u);
  EXPECT_EQ(received(), std::vector<bytes>{bytes(64, 3)});
}

TEST_F(C90x, AFrameAbove4GiBIsRefused) {
  probe_and_open();
  vesk::test::high_memory far;
  vesk::iochunk chunk = far.chunk(0, 60, 0x11);
  int rc = dev()->op->transmit(dev(), vesk::borrowed_chunk(&chunk));
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::enotsup)) << rc;
  EXPECT_TRUE(model.dn_ptr_writes.empty());
}

TEST_F(C90x, HardwareWaitsAreBounded) {
  ASSERT_EQ(probe_function(), 0);
  // A command that stays busy: 100000 status reads, then the next goes out.
  model.command_stuck = true;
  model.status_reads = 0;
  model.commands.clear();
  vesk::ndev_set_irq(dev(), 0);
  vesk::ndev_set_irq(dev(), 1);
  EXPECT_EQ(model.status_reads, 3 * 100000u);
  EXPECT_EQ(model.commands.size(), 3u);
  model.command_stuck = false;

  // An EEPROM that stays busy: each of the two waits of a word read ends
  // after about a virtual second.
  model.eeprom_stuck = true;
  uint64_t start = vesk::test::state().now_ns;
  uint16_t word = 0;
  EXPECT_EQ(vesk::nvstore_read(&nic()->nvs, 10, &word, 2), 0);
  uint64_t elapsed = vesk::test::state().now_ns - start;
  EXPECT_GE(elapsed, 2'000'000'000u - 1'000'000);
  EXPECT_LE(elapsed, 2'100'000'000u);
  EXPECT_EQ(model.eeprom_status_reads >= 2'000'000u, true);
}

TEST_F(C90x, CloseAndRemoveResetAndGiveTheHeapBack) {
  vesk::test::heap_census census;
  probe_and_open();
  ASSERT_EQ(send(bytes(60, 1)), 0);
  ASSERT_TRUE(model.upload(bytes(60, 2)));
  model.raw_command_writes.clear();
  close();
  // Reset (0 with 4), then the two raw values.
  ASSERT_GE(model.raw_command_writes.size(), 3u);
  EXPECT_EQ(model.raw_command_writes.front(), 4u);
  EXPECT_EQ(std::vector<uint16_t>(model.raw_command_writes.end() - 2, model.raw_command_writes.end()),
            (std::vector<uint16_t>{3, 10}));
  EXPECT_EQ(errors_of(dev()->tx_stats, vesk::errnum::ecanceled), 1u);
  EXPECT_EQ(nic()->up_ring, nullptr);

  open(dev());
  ASSERT_TRUE(model.upload(bytes(80, 3)));
  vesk::ndev_service(dev());
  EXPECT_EQ(received(), std::vector<bytes>{bytes(80, 3)});
  close();
  model.raw_command_writes.clear();
  model.commands.clear();
  unbind();
  // The close's reset left window 2 selected, but a reset puts the
  // adapter back in window 0: the station mask is reached through a fresh
  // selection, not written into window 0.
  EXPECT_EQ(model.commands_named(1), (std::vector<c90x_model::command>{{1, 2}}));
  EXPECT_EQ(model.windowed.count(0 << 8 | reg::station_mask), 0u);
  EXPECT_EQ(std::vector<uint16_t>(model.raw_command_writes.end() - 2, model.raw_command_writes.end()),
            (std::vector<uint16_t>{3, 10}));
  EXPECT_TRUE(census.back());
}

TEST_F(C90x, ProbeWithoutAnIoBarFails) {
  func.ioaddr = 0;
  int rc = probe_function();
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::einval)) << rc;
  EXPECT_EQ(func.priv, nullptr);
}

}  // namespace
