// The iba7220 against a model of the adapter: the probe's register
// settings, the serial interface's register lists and microcontroller
// program (loaded and read back, refused when absent or not kept), every
// failure of the serial interface, the link, the queue-pair limits and a
// send and receive through the send buffers and header queues.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "core/iochunk.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband/iba7220.h"
#include "net/infiniband/ib_device.h"
#include "support/driver_bench.h"
#include "support/fake_console.h"
#include "support/fake_iba7220.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/ib_adapter_bench.h"
#include "support/pci_id_lists.h"

namespace vesk::test {
void PrintTo(const iba7220_model::serdes_access& a, std::ostream* os) {
  *os << (a.write ? "write 0x" : "read 0x") << std::hex << a.address << " = 0x" << int{a.value} << std::dec
      << " (grant " << a.grant << ")";
}
}  // namespace vesk::test

namespace {

using namespace vesk::test;

constexpr uint16_t location = vesk::pci_location(5, 0, 0);
constexpr uint8_t guid[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x7a, 0x22, 0x20};

// The serial-interface register lists as the adapter's description gives
// them: address word, value, mask.
struct setting {
  uint16_t word;
  uint8_t value;
  uint8_t mask;
};
const std::vector<setting> list1 = {{0x01f6, 0xd4, 0xff}, {0x0bf6, 0x2d, 0xff}, {0x11f6, 0x03, 0x0f},
                                    {0x4ff7, 0x10, 0xff}, {0x51f7, 0x30, 0xff}, {0x1df6, 0x40, 0xff},
                                    {0x0df7, 0x04, 0xff}, {0x1ff6, 0x04, 0xff}};
const std::vector<setting> list2 = {
    {0x0df7, 0x00, 0xff}, {0x01f9, 0x3f, 0xff}, {0x03f9, 0x3b, 0xff}, {0x13f9, 0x9c, 0xff}, {0x15f9, 0xb4, 0xff},
    {0x0df9, 0x39, 0xff}, {0x0ff9, 0x33, 0xff}, {0x4ff7, 0x10, 0xff}, {0x11f7, 0x00, 0xff}, {0x43f7, 0x00, 0xff},
    {0x13f7, 0x02, 0xff}, {0x47f7, 0x02, 0xff}, {0x37f7, 0x0c, 0xff}, {0x39f7, 0x0c, 0xff}, {0x3df7, 0x10, 0xff},
    {0x3ff7, 0x10, 0xff}, {0x0df6, 0x20, 0xff}, {0x0df6, 0x00, 0xff}, {0x2a70, 0x80, 0xff}};
const std::vector<setting> list3 = {{0x4ff7, 0x00, 0x38}};

// Serial addresses of an entry: register, channel (31: each of 0-3),
// element, in space 1.
std::vector<uint32_t> addresses_of(uint16_t word) {
  uint32_t reg = word & 0xf, channel = word >> 4 & 0x1f, element = word >> 9 & 0x3f;
  std::vector<uint32_t> out;
  for (uint32_t ch = 0; ch < 4; ++ch)
    if (channel == 31 || ch == channel) out.push_back(0x10000 | element << 9 | ch << 4 | reg);
  if (channel != 31 && channel >= 4) out.push_back(0x10000 | element << 9 | channel << 4 | reg);
  return out;
}

// What the lists do to a register file: one ownership grant per entry and
// channel; a read first only when the mask is not 0xff.
void expect_list(const std::vector<setting>& list, std::map<uint32_t, uint8_t>& file, uint32_t& grant,
                 std::vector<iba7220_model::serdes_access>& out) {
  for (const setting& s : list) {
    for (uint32_t a : addresses_of(s.word)) {
      ++grant;
      uint8_t value = s.value;
      if (s.mask != 0xff) {
        out.push_back({false, a, file[a], grant});
        value = static_cast<uint8_t>((file[a] & ~s.mask) | s.value);
      }
      file[a] = value;
      out.push_back({true, a, value, grant});
    }
  }
}

const vesk::iba7220_uc_image& synthetic_program();
const vesk::iba7220_uc_image& program() { return synthetic_program(); }

const vesk::iba7220_uc_image& synthetic_program() {
  static vesk::iba7220_uc_image image = [] {
    vesk::iba7220_uc_image p{};
    std::mt19937 random(7220);
    for (uint8_t& b : p.bytes) b = static_cast<uint8_t>(random());
    return p;
  }();
  return image;
}

// A program byte past the first bursts whose bit 0 is set: a memory cell
// that loses that bit shows in the read-back.
int64_t weak_byte() {
  for (int64_t at = 5000;; ++at)
    if (synthetic_program().bytes[at] & 1) return at;
}

uint64_t last_write(const reg_device& regs, uint32_t reg) {
  std::vector<uint64_t> w = regs.writes_to(reg);
  return w.empty() ? ~uint64_t{0} : w.back();
}

class Iba7220Test : public ::testing::Test {
 protected:
  Iba7220Test() : fn((vesk::heap_init(), location), 0x1077, 0x7220), model(fn) {
    fn.func.location = location;
    model.set_guid(guid);
    vesk::iba7220_uc_program = &synthetic_program();
  }
  ~Iba7220Test() override { vesk::iba7220_uc_program = nullptr; }
  vesk::ib_port_device* dev() const { return static_cast<vesk::ib_port_device*>(fn.func.priv); }
  bench_function fn;
  iba7220_model model;
};

TEST_F(Iba7220Test, EagerArraysTheAdapterPlacesPastItsBarRefuseTheAdapter) {
  // The five arrays take 0x24000 bytes from the base; the BAR is 4 MiB.
  for (uint64_t base : {uint64_t{0x3dc000}, uint64_t{0x3dc008}, uint64_t{0x400000}, ~uint64_t{0xfff}}) {
    SCOPED_TRACE(base);
    if (base == 0x3dc000) {
      // The last arrays end at the BAR's end exactly.
      fn.regs.regs[0x0138] = base;
      ASSERT_EQ(fn.probe(), 0);
      fn.remove();
      continue;
    }
    fn.regs.regs[0x0138] = base;
    heap_census census;
    EXPECT_EQ(vesk::error_positive(fn.probe()),
              vesk::error_positive(vesk::error_code(vesk::errnum::eproto, vesk::errfile_iba7220)));
    EXPECT_EQ(fn.func.priv, nullptr);
    EXPECT_TRUE(census.back());
    EXPECT_EQ(ib_ports_registered(), 0u);
    EXPECT_EQ(last_write(fn.regs, 0x01c0), 0u) << "sends stopped before the status block went";
  }
}

TEST_F(Iba7220Test, ProbeProgramsTheAdapterAppliesTheListsAndLoadsTheProgram) {
  // Registers that the lists only change in part, per channel.
  const uint8_t presets[4] = {0x5a, 0x6b, 0x7c, 0x8d};
  std::map<uint32_t, uint8_t> file;
  for (uint32_t ch = 0; ch < 4; ++ch) file[0x10000 | 8 << 9 | ch << 4 | 6] = presets[ch];
  model.serdes_regs = file;
  fn.regs.regs[0x0180] = 0x3001f;
  fn.regs.regs[0x0008] = 0x7;
  fn.regs.regs[0x03d8] = 0xf;
  fn.regs.regs[0x03e0] = 0x2;
  heap_census census;

  ASSERT_EQ(fn.probe(), 0);
  ASSERT_EQ(ib_ports_registered(), 1u);
  vesk::ib_port_device* port = dev();
  ASSERT_TRUE(port);
  EXPECT_EQ(port->port, 1u);
  EXPECT_EQ(port->parent, &fn.func.dev);
  EXPECT_EQ(std::vector<uint8_t>(port->node_guid, port->node_guid + 8), std::vector<uint8_t>(guid, guid + 8));
  EXPECT_EQ(std::vector<uint8_t>(port->gid + 8, port->gid + 16), std::vector<uint8_t>(guid, guid + 8));
  EXPECT_EQ(port->link_width_supported, 3);
  EXPECT_EQ(port->link_width_enabled, 3);
  EXPECT_EQ(port->link_speed_supported, 1);
  EXPECT_EQ(port->link_speed_enabled, 1);

  const reg_device& r = fn.regs;
  EXPECT_EQ(r.writes_to(0x01c0), (std::vector<uint64_t>{0xc}));
  EXPECT_EQ(r.writes_to(0x0100), (std::vector<uint64_t>{0x4800000000}));
  EXPECT_EQ(r.writes_to(0x0118), (std::vector<uint64_t>{8}));
  EXPECT_EQ(r.writes_to(0x0120), (std::vector<uint64_t>{0x18}));
  EXPECT_EQ(r.writes_to(0x0108), (std::vector<uint64_t>{0xdead0}));
  EXPECT_EQ(r.writes_to(0x00c8), (std::vector<uint64_t>{0x4ff43200503}));
  EXPECT_EQ(r.writes_to(0x0008), (std::vector<uint64_t>{0x3}));
  // Bits 0, 2-4, 16 and 17 cleared, bit 2 set.
  EXPECT_EQ(r.writes_to(0x0180), (std::vector<uint64_t>{0x6}));
  EXPECT_EQ(r.writes_to(0x03d8), (std::vector<uint64_t>{0xa}));
  // Bit 0 dropped while the program starts, then set again.
  EXPECT_EQ(r.writes_to(0x03e0), (std::vector<uint64_t>{0x2, 0x3}));
  std::vector<uint64_t> status = r.writes_to(0x01e0);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0] % 64, 0u);
  ASSERT_TRUE(dma_at(status[0], 40));
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(status[0]), 0u);

  // The lists in their order, each entry on each of its channels under its
  // own ownership, the program in between.
  std::vector<iba7220_model::serdes_access> expected;
  uint32_t grant = 0;
  expect_list(list1, file, grant, expected);
  expect_list(list2, file, grant, expected);
  grant += 1 + 8192 / 64;  // the load, then the read-back burst by burst
  expect_list(list3, file, grant, expected);
  EXPECT_EQ(model.serdes_log, expected);
  // The channel-31 entry that is read first: each channel keeps its own bits.
  for (uint32_t ch = 0; ch < 4; ++ch)
    EXPECT_EQ(model.serdes_regs[0x10000 | 8 << 9 | ch << 4 | 6], (presets[ch] & 0xf0) | 0x03) << "channel " << ch;
  EXPECT_EQ(model.serdes_regs[0x10000 | 0x27 << 9 | 2 << 4 | 7], 0x00);  // list 3 over list 2's 0x10
  EXPECT_EQ(model.serdes_regs[0x10000 | 0x15 << 9 | 7 << 4 | 0], 0x80);  // the one channel-7 entry
  EXPECT_EQ(model.grants, grant);

  const vesk::iba7220_uc_image& program = synthetic_program();
  EXPECT_EQ(model.uc_memory, std::vector<uint8_t>(program.bytes, program.bytes + sizeof program.bytes));
  EXPECT_EQ(model.uc_bytes_written, 8192u);
  EXPECT_EQ(model.uc_bytes_read, 8192u);
  EXPECT_EQ(model.uc_faults, 0u);
  EXPECT_EQ(model.unowned_commands, 0u);
  EXPECT_EQ(model.busy_commands, 0u);
  EXPECT_EQ(last_write(r, 0x03c0), 0u);

  fn.remove();
  EXPECT_TRUE(ib_adapter_gone(census));
  EXPECT_EQ(last_write(fn.regs, 0x01c0), 0u);
}

TEST_F(Iba7220Test, EveryFailureOfTheSerialInterfaceEndsTheProbeAndGivesAllBack) {
  struct failure {
    const char* name;
    std::function<void(iba7220_model&)> arrange;
    uint32_t code;  // positive form
    bool sends_stopped;
  };
  const failure cases[] = {
      {"ownership never granted", [](iba7220_model& m) { m.never_grant = true; }, 0x4c734092, true},
      {"an access never done", [](iba7220_model& m) { m.never_done = true; }, 0x4c734092, true},
      {"an access fails in list 1", [](iba7220_model& m) { m.fail_command_at = 5; }, 0x1d734098, true},
      {"an access fails in the load", [](iba7220_model& m) { m.fail_command_at = 600; }, 0x1d734098, true},
      {"an access fails in the read-back", [](iba7220_model& m) { m.fail_command_at = 12000; }, 0x1d734098, true},
      {"a program byte not kept", [](iba7220_model& m) { m.weak_uc_byte = weak_byte(); }, 0x1d734098, true},
      {"the interface never ready", [](iba7220_model& m) { m.ready_after_ms = never; }, 0x4c734092, true},
      {"no EEPROM", [](iba7220_model& m) { m.eeprom.base_address = 0x52; }, 0x2c734087, false},
  };
  for (const failure& f : cases) {
    SCOPED_TRACE(f.name);
    bench_function b(vesk::pci_location(6, 0, 0), 0x1077, 0x7220);
    iba7220_model m(b);
    m.set_guid(guid);
    f.arrange(m);
    heap_census census;
    uint64_t start = state().now_ns;
    EXPECT_EQ(vesk::error_positive(b.probe()), f.code);
    EXPECT_TRUE(ib_adapter_gone(census));
    EXPECT_EQ(m.unowned_commands, 0u);
    if (f.sends_stopped) {
      EXPECT_EQ(last_write(b.regs, 0x01c0), 0u);
      EXPECT_EQ(last_write(b.regs, 0x03c0), 0u);
    } else {
      EXPECT_TRUE(b.regs.writes_to(0x01c0).empty());
    }
    // Every wait is bounded: the slowest is the second of the ready wait.
    EXPECT_LT(state().now_ns - start, 3'000'000'000u);
  }
}

TEST_F(Iba7220Test, TheReadyWaitAndTheSerialWaitsPollTheirBounds) {
  model.ready_after_ms = never;
  EXPECT_EQ(vesk::error_positive(fn.probe()), 0x4c734092u);
  EXPECT_EQ(fn.regs.reads_of(0x0070), 1000u);
  // The run bit goes back on even when the interface never came up.
  EXPECT_EQ(fn.regs.writes_to(0x03e0).back() & 1, 1u);

  bench_function b(vesk::pci_location(6, 0, 0), 0x1077, 0x7220);
  iba7220_model m(b);
  m.set_guid(guid);
  m.never_grant = true;
  EXPECT_EQ(vesk::error_positive(b.probe()), 0x4c734092u);
  EXPECT_EQ(b.regs.reads_of(0x03c0), 500u);
  EXPECT_EQ(b.regs.writes_to(0x03c0), (std::vector<uint64_t>{1, 0}));

  bench_function c(vesk::pci_location(7, 0, 0), 0x1077, 0x7220);
  iba7220_model n(c);
  n.set_guid(guid);
  n.never_done = true;
  EXPECT_EQ(vesk::error_positive(c.probe()), 0x4c734092u);
  EXPECT_EQ(c.regs.reads_of(0x03c8), 500u);
}

TEST_F(Iba7220Test, WithoutTheProgramTheProbeRefusesAndSaysWhatIsMissing) {
  vesk::iba7220_uc_program = nullptr;
  console_install consoles;
  heap_census census;
  EXPECT_EQ(vesk::error_positive(fn.probe()), 0x3c734083u);
  std::string out = console().take_output();
  EXPECT_NE(out.find("iba7220: this build carries no SerDes microcontroller program"), std::string::npos) << out;
  EXPECT_EQ(ib_ports_registered(), 0u);
  EXPECT_EQ(model.uc_bytes_written, 0u);
  EXPECT_EQ(last_write(fn.regs, 0x01c0), 0u);
  EXPECT_TRUE(census.back());
}

TEST_F(Iba7220Test, TheLinkFollowsThePortStatusAndTheRequestedState) {
  ASSERT_EQ(fn.probe(), 0);
  vesk::ib_port_device* port = dev();
  reg_device& r = fn.regs;
  ASSERT_EQ(port->op->port_open(port), 0);
  EXPECT_EQ(r.regs[0x0008] & 4, 4u);
  ASSERT_EQ(model.link_state, 1u);  // trained to Init
  port->op->events_poll(port);
  EXPECT_EQ(port->port_state, vesk::ib_port_initialize);
  EXPECT_EQ(port->link_width_active, 2);
  EXPECT_EQ(port->link_speed_active, 1);
  EXPECT_EQ(r.regs[0x00d8] & 0xc, 0x8u);  // link LED only
  EXPECT_EQ(r.writes_to(0x0090), (std::vector<uint64_t>{uint64_t{1} << 48}));
  // Without a change the port status is not read again.
  size_t status_reads = r.reads_of(0x00c0);
  port->op->events_poll(port);
  EXPECT_EQ(r.reads_of(0x00c0), status_reads);

  // The subnet manager asks for Active (state in the low 4 bits of byte
  // 0x60, the high ones another field).
  uint8_t mad[256] = {};
  mad[0x60] = 0x54;
  model.fast = true;
  model.wide = false;
  ASSERT_EQ(port->op->portinfo_apply(port, mad), 0);
  EXPECT_EQ(r.regs[0x00c8], 0x4ff43200503 | uint64_t{3} << 19);
  EXPECT_EQ(port->port_state, vesk::ib_port_active);
  EXPECT_EQ(port->link_width_active, 1);
  EXPECT_EQ(port->link_speed_active, 2);
  EXPECT_EQ(r.regs[0x00d8] & 0xc, 0xcu);
  // Then Armed: the command bits are replaced, not ORed.
  mad[0x60] = 0x53;
  ASSERT_EQ(port->op->portinfo_apply(port, mad), 0);
  EXPECT_EQ(r.regs[0x00c8], 0x4ff43200503 | uint64_t{2} << 19);
  EXPECT_EQ(port->port_state, vesk::ib_port_armed);
  // No change asked (0) and a state past Active: only a refresh.
  for (uint8_t asked : {uint8_t{0x50}, uint8_t{0x57}}) {
    mad[0x60] = asked;
    size_t writes = r.writes_to(0x00c8).size();
    ASSERT_EQ(port->op->portinfo_apply(port, mad), 0);
    EXPECT_EQ(r.writes_to(0x00c8).size(), writes);
    EXPECT_EQ(port->port_state, vesk::ib_port_armed);
  }
  // A state that does not come is waited for 20 times, then left.
  // (The model ignores link commands while the enable bit reads clear.)
  r.regs[0x0008] &= ~uint64_t{4};
  size_t reads = r.reads_of(0x00c0);
  mad[0x60] = 0x54;
  ASSERT_EQ(port->op->portinfo_apply(port, mad), 0);
  EXPECT_EQ(r.reads_of(0x00c0) - reads, 21u);
  EXPECT_EQ(port->port_state, vesk::ib_port_armed);
  r.regs[0x0008] |= 4;
  EXPECT_EQ(port->op->pkeys_apply(port, mad), 0);

  port->op->port_close(port);
  EXPECT_EQ(r.regs[0x0008] & 4, 0u);
  port->op->events_poll(port);
  EXPECT_EQ(port->port_state, vesk::ib_port_down);
  EXPECT_EQ(r.regs[0x00d8] & 0xc, 0u);
  fn.remove();
}

TEST_F(Iba7220Test, ProgramMemoryRunsThatDoNotStartOnABurstAreAddressedToo) {
  ASSERT_EQ(fn.probe(), 0);
  vesk::iba7220_adapter* hca = vesk::iba7220_of(dev());
  uint32_t grants = model.grants;
  std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(vesk::iba7220_uc_write(hca, 100, data.data(), static_cast<uint32_t>(data.size())), 0);
  std::vector<uint8_t> expected(program().bytes + 60, program().bytes + 140);
  std::copy(data.begin(), data.end(), expected.begin() + 40);
  std::vector<uint8_t> back(80);
  ASSERT_EQ(vesk::iba7220_uc_read(hca, 60, back.data(), 80), 0);
  EXPECT_EQ(back, expected);
  EXPECT_EQ(std::vector<uint8_t>(model.uc_memory.begin() + 60, model.uc_memory.begin() + 140), expected);
  EXPECT_EQ(model.uc_faults, 0u);
  EXPECT_EQ(model.grants, grants + 2);
  EXPECT_EQ(last_write(fn.regs, 0x03c0), 0u);
  fn.remove();
}


// The id table, whole and in order, as the adapter family's list gives it.
void expect_ids(const vesk::pci_id_entry* ids, size_t count, const std::vector<std::pair<const char*, uint16_t>>& rows) {
  vesk::test::pci_id_list list{"iba7220", {ids, count}, {}};
  for (auto [name, device] : rows) list.expected.push_back({name, 0x1077, device, 0});
  vesk::test::expect_pci_ids_whole(list);
}

TEST(Iba7220Ids, TheTableHoldsTheOneAdapter) {
  expect_ids(vesk::iba7220_ids, vesk::iba7220_id_count, {{"iba7220", 0x7220}});
}

}  // namespace
