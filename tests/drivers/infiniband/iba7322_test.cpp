// The iba7322 bring-up against the adapter model: the GUID from the I2C
// EEPROM on the general-purpose pins, the ports a board has, the probe's
// register settings and SerDes lanes, the link state machine driven by
// open, the event poll and the subnet manager's PortInfo Sets, and
// remove giving every byte back.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "core/table.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband/iba7322.h"
#include "net/infiniband/ib_device.h"
#include "support/driver_bench.h"
#include "support/fake_iba7322.h"
#include "support/fake_platform.h"
#include "support/fake_serial.h"
#include "support/heap_census.h"
#include "support/pci_id_lists.h"

namespace {

using namespace vesk::test;

constexpr uint16_t location = vesk::pci_location(4, 0, 0);
constexpr uint32_t no_such_device = 0x2c764087;
const uint8_t guid_even[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x7a, 0x3c, 0x66};
const uint8_t guid_odd[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x7a, 0x3c, 0x67};

constexpr uint32_t port_reg(uint32_t port, uint32_t offset) { return 0x1000 * port + offset; }

std::vector<uint8_t> bytes_of(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

class Iba7322Test : public ::testing::Test {
 protected:
  Iba7322Test() : fn((vesk::heap_init(), location), 0x1077, 0x7322), model(fn, &eeprom) {
    eeprom.single_address = true;
    eeprom.base_address = 0x50;
    std::memcpy(&eeprom.bytes[3], guid_even, 8);
  }
  vesk::iba7322_adapter* hca() const { return static_cast<vesk::iba7322_adapter*>(fn.func.priv); }
  vesk::ib_port_device* port(uint32_t n) const { return hca()->ports[n - 1]; }
  // The first byte the EEPROM saw after each start condition.
  std::vector<std::string> addressed() const {
    std::vector<std::string> out;
    for (size_t k = 0; k + 1 < eeprom.events.size(); ++k)
      if (eeprom.events[k] == "S" && eeprom.events[k + 1] != "P") out.push_back(eeprom.events[k + 1]);
    return out;
  }
  void portinfo_set(vesk::ib_port_device* dev, uint8_t state_byte) {
    uint8_t mad[256] = {};
    mad[0x60] = state_byte;
    EXPECT_EQ(vesk::ibport_apply_portinfo(dev, mad), 0);
  }

  bench_function fn;
  i2c_eeprom_model eeprom;
  iba7322_model model;
  // Ports are registered with no upper driver unless a test says so.
  std::optional<vesk::table_override<vesk::ib_upper_driver>> no_uppers{
      std::in_place, vesk::ib_upper_drivers, vesk::table<vesk::ib_upper_driver>()};
};

TEST_F(Iba7322Test, TheGuidComesFromTheEepromAtItsAddresses) {
  struct eeprom_case {
    const char* name;
    bool single;
    uint32_t base;
    // Where the GUID sits in the part, and what is at the other place.
    uint32_t at;
    const uint8_t* guid;
    std::vector<std::string> addresses;  // first bytes after each start, from the probe on
  };
  const eeprom_case cases[] = {
      // 0x51 is asked first: the part answers, and the GUID is read from
      // offset 3 with a one-byte word address.
      {"a part at 0x51", true, 0x51, 3, guid_odd, {"a2+", "a2+", "a3+"}},
      // 0x51 is refused, 0x50 answers.
      {"a part at 0x50", true, 0x50, 3, guid_even, {"a2-", "a0+", "a0+", "a1+"}},
      // A two-block part answers at 0x51 too: the GUID is its second
      // block's offset 3.
      {"a 24C04 at 0x50 and 0x51", false, 0x50, 0x103, guid_even, {"a2+", "a2+", "a3+"}},
  };
  for (const eeprom_case& c : cases) {
    SCOPED_TRACE(c.name);
    eeprom.single_address = c.single;
    eeprom.base_address = c.base;
    eeprom.bytes.assign(512, 0xee);
    std::memcpy(&eeprom.bytes[c.at], c.guid, 8);
    eeprom.events.clear();
    heap_census census;
    ASSERT_EQ(fn.probe(), 0);
    std::vector<std::string> seen = addressed();
    seen.resize(std::min(seen.size(), c.addresses.size()));
    EXPECT_EQ(seen, c.addresses);
    EXPECT_EQ(bytes_of(hca()->guid, 8), bytes_of(c.guid, 8));
    ASSERT_TRUE(port(1) && port(2));
    for (uint32_t n : {1u, 2u}) EXPECT_EQ(bytes_of(port(n)->node_guid, 8), bytes_of(c.guid, 8)) << n;
    EXPECT_EQ(bytes_of(port(1)->gid + 8, 8), bytes_of(c.guid, 8));
    std::vector<uint8_t> second = bytes_of(c.guid, 8);
    second[7] |= 1;
    // An odd GUID gives the two ports the same port GUID.
    EXPECT_EQ(bytes_of(port(2)->gid + 8, 8), second);
    EXPECT_EQ(model.driven_high, 0u) << "the I2C lines are open-drain";
    fn.remove();
    EXPECT_TRUE(census.back());
    EXPECT_TRUE(vesk::list_empty(&vesk::ib_port_list));
  }
}

TEST_F(Iba7322Test, NoEepromAnsweringRefusesTheAdapter) {
  eeprom.base_address = 0x57;
  heap_census census;
  EXPECT_EQ(vesk::error_positive(fn.probe()), no_such_device);
  EXPECT_EQ(addressed(), (std::vector<std::string>{"a2-", "a0-"}));
  EXPECT_EQ(fn.func.priv, nullptr);
  EXPECT_TRUE(census.back());
  EXPECT_TRUE(vesk::list_empty(&vesk::ib_port_list));
}

TEST_F(Iba7322Test, EagerArraysTheAdapterPlacesPastItsBarRefuseTheAdapter) {
  // The six arrays take 0x24000 bytes from the base; the BAR is 4 MiB.
  for (uint64_t base : {uint64_t{0x3dc000}, uint64_t{0x3dc008}, uint64_t{0x400000}, ~uint64_t{0xfff}}) {
    SCOPED_TRACE(base);
    if (base == 0x3dc000) {
      // The last arrays end at the BAR's end exactly.
      model.reported_eager_base = base;
      ASSERT_EQ(fn.probe(), 0);
      fn.remove();
      continue;
    }
    model.reported_eager_base = base;
    heap_census census;
    EXPECT_EQ(vesk::error_positive(fn.probe()),
              vesk::error_positive(vesk::error_code(vesk::errnum::eproto, vesk::errfile_iba7322)));
    EXPECT_EQ(fn.func.priv, nullptr);
    EXPECT_TRUE(census.back());
    EXPECT_TRUE(vesk::list_empty(&vesk::ib_port_list));
    EXPECT_EQ(fn.regs.writes_to(0x01c0).back(), 0u) << "sends stopped again";
    fn.regs.log.clear();
  }
}

TEST_F(Iba7322Test, TheBoardAndThePresenceBitsDecideThePorts) {
  struct board_case {
    const char* name;
    uint64_t board, presence;
    bool port1, port2;
  };
  const board_case cases[] = {
      {"a two-port board with no presence bits", 6, 0, true, true},
      {"port 1 present", 1, 0x01, true, false},
      {"port 2 present", 1, 0x20, false, true},
      {"both present", 2, 0x09, true, true},
      {"neither", 1, 0, false, false},
  };
  for (const board_case& c : cases) {
    SCOPED_TRACE(c.name);
    model.board_type = c.board;
    model.presence = c.presence;
    heap_census census;
    ASSERT_EQ(fn.probe(), 0);
    EXPECT_EQ(port(1) != nullptr, c.port1);
    EXPECT_EQ(port(2) != nullptr, c.port2);
    size_t registered = 0;
    list_for_each(node, &vesk::ib_port_list) {
      auto* dev = list_entry(node, vesk::ib_port_device, links);
      EXPECT_EQ(dev->op, &vesk::iba7322_ib_ops);
      EXPECT_EQ(dev->parent, &fn.func.dev);
      EXPECT_EQ(dev->link_width_supported, 2);
      EXPECT_EQ(dev->link_width_enabled, 2);
      EXPECT_EQ(dev->link_speed_supported, 1);
      EXPECT_EQ(dev->link_speed_enabled, 1);
      registered++;
    }
    EXPECT_EQ(registered, size_t{c.port1} + c.port2);
    fn.remove();
    EXPECT_TRUE(census.back());
  }
}

TEST_F(Iba7322Test, TheProbeProgramsWhatThePortsNeed) {
  // Heap memory that held something before: the status block must not
  // show what was there.
  void* used = vesk::malloc(0x10000);
  std::memset(used, 0xff, 0x10000);
  vesk::free(used);
  uint64_t start = state().now_ns;
  ASSERT_EQ(fn.probe(), 0);
  EXPECT_EQ(model.resets, 1u);
  EXPECT_GE(state().now_ns - start, 1'000'000'000u) << "a second after the reset";
  // The reset lost the configuration; the driver put it back.
  EXPECT_EQ(fn.config().get32(vesk::pci_reg_bar0), static_cast<uint32_t>(fn.bar_base()));
  EXPECT_NE(fn.config().get16(vesk::pci_reg_command) & 0x2, 0);
  EXPECT_TRUE(model.port_configured(1));
  EXPECT_TRUE(model.port_configured(2));
  reg_device& r = fn.regs;
  EXPECT_EQ(r.writes_to(0x01c0), std::vector<uint64_t>{4});
  EXPECT_EQ(r.writes_to(0x0100).at(0), 0x0000800000000000u);
  EXPECT_EQ(r.writes_to(0x0118), std::vector<uint64_t>{8});
  EXPECT_EQ(r.writes_to(0x0120), std::vector<uint64_t>{0x18});
  const uint64_t maps[2][2] = {{0x14831040, 0x41cc}, {0x16939461, 0x45ed}};
  for (uint32_t p : {1u, 2u}) {
    EXPECT_EQ(r.writes_to(port_reg(p, 0x100)), std::vector<uint64_t>{0x0000038000000000}) << p;
    EXPECT_EQ(r.writes_to(port_reg(p, 0x110)), std::vector<uint64_t>{maps[p - 1][0]}) << p;
    EXPECT_EQ(r.writes_to(port_reg(p, 0x118)), std::vector<uint64_t>{maps[p - 1][1]}) << p;
    EXPECT_EQ(r.writes_to(port_reg(p, 0x560)), std::vector<uint64_t>{0xff43200503}) << "link left disabled";
  }
  // The status block: 64-byte aligned, all 48 bytes clear.
  std::vector<uint64_t> status = r.writes_to(0x01e0);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0] % 64, 0u);
  uint8_t* block = dma_at(status[0], 48);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 48), std::vector<uint8_t>(48, 0));
  // Every lane of chains 2 and 3 with bits 9-11 cleared, the interface
  // given back.
  for (auto [key, value] : model.lanes)
    EXPECT_EQ(value, 0xa5a50000u | key.first << 4 | key.second >> 7) << key.first << "/" << key.second;
  EXPECT_EQ(r.writes_to(0x0460), (std::vector<uint64_t>{5, 0, 5, 0, 5, 0, 5, 0, 7, 0, 7, 0, 7, 0, 7, 0}));
  EXPECT_EQ(model.serdes_faults, 0u);
  EXPECT_EQ(model.width_faults, 0u);

  heap_census census;
  fn.remove();
  EXPECT_EQ(r.writes_to(0x01c0), (std::vector<uint64_t>{4, 0}));
  EXPECT_EQ(fn.func.priv, nullptr);
}

TEST_F(Iba7322Test, ASilentSerdesInterfaceEndsItsSettingsOnly) {
  model.serdes_silent = true;
  uint64_t before = 0;
  fn.regs.on_write = [&, inner = fn.regs.on_write](uint32_t reg, uint32_t bytes, uint64_t value) {
    if (reg == 0x0460 && before == 0) before = state().now_ns;
    inner(reg, bytes, value);
  };
  ASSERT_EQ(fn.probe(), 0);
  // 500 polls a microsecond apart, then the interface is let go.
  EXPECT_EQ(fn.regs.reads_of(0x0468), 500u);
  EXPECT_GE(state().now_ns - before, 500'000u);
  EXPECT_EQ(fn.regs.writes_to(0x0460), (std::vector<uint64_t>{5, 0}));
  for (auto [key, value] : model.lanes) EXPECT_EQ(value & 0xe00, 0xe00u);
  EXPECT_TRUE(port(1) && port(2));
  fn.remove();
}

TEST_F(Iba7322Test, TheLinkTrainsAndFollowsThePortInfoSets) {
  model.ports[0].ddr = true;
  model.ports[0].width_4x = true;
  model.ports[1].ddr = false;
  model.ports[1].width_4x = false;
  ASSERT_EQ(fn.probe(), 0);
  vesk::ib_port_device* dev = port(1);
  EXPECT_EQ(dev->port_state, vesk::ib_port_down);
  ASSERT_EQ(vesk::ibport_open(dev), 0);
  EXPECT_EQ(fn.regs.writes_to(port_reg(1, 0x560)).back(), 0xff43200503 | uint64_t{1} << 61);

  // Training takes the model 2 ms: until then the error status stays
  // clear and the poll writes nothing back.
  advance_ms(1);
  vesk::ibport_poll_events(dev);
  EXPECT_TRUE(fn.regs.writes_to(port_reg(1, 0x090)).empty());
  EXPECT_EQ(dev->port_state, vesk::ib_port_down);
  advance_ms(2);
  vesk::ibport_poll_events(dev);
  EXPECT_EQ(fn.regs.writes_to(port_reg(1, 0x090)), std::vector<uint64_t>{uint64_t{1} << 58});
  EXPECT_EQ(dev->port_state, vesk::ib_port_initialize);
  EXPECT_EQ(vesk::error_positive(vesk::ibport_link_status(dev)), 0x1a136194u);
  EXPECT_EQ(dev->link_width_active, 2);
  EXPECT_EQ(dev->link_speed_active, 2);
  EXPECT_EQ(model.leds(), 0x2u) << "port 1: link up, not active";

  // Error bits other than the link change are cleared without a refresh.
  model.raise_errors(1, 0x10);
  size_t status_reads = fn.regs.reads_of(port_reg(1, 0x540));
  vesk::ibport_poll_events(dev);
  EXPECT_EQ(fn.regs.writes_to(port_reg(1, 0x090)).back(), 0x10u);
  EXPECT_EQ(fn.regs.reads_of(port_reg(1, 0x540)), status_reads);

  // The subnet manager arms and activates the port: each command shows
  // within the driver's polls (3 us for the model).
  portinfo_set(dev, 3);
  EXPECT_EQ(fn.regs.writes_to(port_reg(1, 0x560)).back(), 0xff43200503 | uint64_t{1} << 61 | 2u << 19);
  EXPECT_EQ(dev->port_state, vesk::ib_port_armed);
  portinfo_set(dev, 0x14);  // speed nibble above the state
  EXPECT_EQ(dev->port_state, vesk::ib_port_active);
  EXPECT_EQ(model.ports[0].state, 3u);
  EXPECT_EQ(vesk::ibport_link_status(dev), 0);
  EXPECT_EQ(model.leds(), 0x3u);

  // State 0 only refreshes; a reserved state is not cut into a command.
  for (uint8_t s : {0, 5, 0xd}) {
    size_t control_writes = fn.regs.writes_to(port_reg(1, 0x560)).size();
    status_reads = fn.regs.reads_of(port_reg(1, 0x540));
    portinfo_set(dev, s);
    EXPECT_EQ(fn.regs.writes_to(port_reg(1, 0x560)).size(), control_writes) << int(s);
    EXPECT_EQ(fn.regs.reads_of(port_reg(1, 0x540)), status_reads + 1) << int(s);
    EXPECT_EQ(dev->port_state, vesk::ib_port_active) << int(s);
  }

  // A command the port never carries out: twenty polls a microsecond
  // apart, then the link as it is, and no error.
  model.ports[0].command_ns = never;
  status_reads = fn.regs.reads_of(port_reg(1, 0x540));
  uint64_t start = state().now_ns;
  portinfo_set(dev, 1);
  EXPECT_EQ(fn.regs.reads_of(port_reg(1, 0x540)), status_reads + 21);
  EXPECT_GE(state().now_ns - start, 20'000u);
  EXPECT_EQ(dev->port_state, vesk::ib_port_active);

  // Port 2 trains too: single rate, 1x, its own LEDs.
  ASSERT_EQ(vesk::ibport_open(port(2)), 0);
  advance_ms(3);
  vesk::ibport_poll_events(port(2));
  EXPECT_EQ(port(2)->port_state, vesk::ib_port_initialize);
  EXPECT_EQ(port(2)->link_width_active, 1);
  EXPECT_EQ(port(2)->link_speed_active, 1);
  EXPECT_EQ(model.leds(), 0xbu);

  // Down: the model retrains; the driver sees Down within its polls.
  model.ports[0].command_ns = 3000;
  portinfo_set(dev, 1);
  EXPECT_EQ(dev->port_state, vesk::ib_port_down);
  EXPECT_EQ(model.leds(), 0x8u);

  // Closing disables the link.
  vesk::ibport_close(port(2));
  EXPECT_EQ(fn.regs.writes_to(port_reg(2, 0x560)).back(), 0xff43200503u);
  EXPECT_EQ(model.ports[1].state, 0u);
  vesk::ibport_close(dev);
  fn.remove();
}

TEST_F(Iba7322Test, RemoveGivesEveryByteBack) {
  // The real upper drivers: IPoIB makes a network device on each port.
  no_uppers.reset();
  heap_census census;
  size_t pages = state().page_blocks.size();
  ASSERT_EQ(fn.probe(), 0);
  EXPECT_NE(port(1)->owner_priv, nullptr);
  EXPECT_NE(port(2)->owner_priv, nullptr);
  fn.remove();
  EXPECT_TRUE(census.back());
  EXPECT_EQ(state().page_blocks.size(), pages);
  EXPECT_TRUE(vesk::list_empty(&vesk::ib_port_list));
}

int refuse_port2(vesk::ib_port_device* dev) {
  return dev->port == 2 ? vesk::error_code(vesk::errnum::eio, vesk::errfile_iba7322) : 0;
}
void nothing(vesk::ib_port_device*) {}
int port1_removals = 0;
void count_removal(vesk::ib_port_device* dev) { port1_removals += dev->port == 1; }

TEST_F(Iba7322Test, APortTwoThatFailsToRegisterTakesPortOneWithIt) {
  static const vesk::ib_upper_driver failing[] = {{"refuses port 2", refuse_port2, nothing, count_removal}};
  vesk::table_override<vesk::ib_upper_driver> uppers{vesk::ib_upper_drivers,
                                                     vesk::table<vesk::ib_upper_driver>(failing)};
  port1_removals = 0;
  heap_census census;
  EXPECT_NE(fn.probe(), 0);
  EXPECT_EQ(port1_removals, 1);
  EXPECT_TRUE(vesk::list_empty(&vesk::ib_port_list));
  EXPECT_EQ(fn.regs.writes_to(0x01c0).back(), 0u);
  EXPECT_TRUE(census.back());
}


// The id table, whole and in order, as the adapter family's list gives it.
void expect_ids(const vesk::pci_id_entry* ids, size_t count, const std::vector<std::pair<const char*, uint16_t>>& rows) {
  vesk::test::pci_id_list list{"iba7322", {ids, count}, {}};
  for (auto [name, device] : rows) list.expected.push_back({name, 0x1077, device, 0});
  vesk::test::expect_pci_ids_whole(list);
}

TEST(Iba7322Ids, TheTableHoldsTheOneAdapter) {
  expect_ids(vesk::iba7322_ids, vesk::iba7322_id_count, {{"iba7322", 0x7322}});
}

}  // namespace
