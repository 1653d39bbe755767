// The mt25218 probe, bring-up and remove against the adapter model: the
// command sequence and the blocks it carries, a failure at every command
// unwinding with the firmware stopped once, restarts on the same page
// memory with a fresh doorbell record page, and remove back to baseline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "core/table.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband/mt25218.h"
#include "net/infiniband/ib_device.h"
#include "support/driver_bench.h"
#include "support/fake_mt25218.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/ib_adapter_bench.h"
#include "support/pci_id_lists.h"
#include "support/fake_wire.h"

namespace {

using namespace vesk::test;

constexpr uint16_t location = vesk::pci_location(5, 0, 0);
constexpr uint32_t io_error = 0x1d714098;

size_t count(const std::vector<uint32_t>& ops, uint32_t op) { return std::count(ops.begin(), ops.end(), op); }

// Firmware (query, the command after it, map, run), limits, context
// space, initialisation, memory key, event queue and its events, the two
// special-pair commands; the local MADs of both ports' refresh; then the
// stop in reverse.
const std::vector<uint32_t> start_sequence = {0x004, 0xff8, 0xfff, 0xff6, 0xffd, 0xffc, 0xffa,
                                              0x007, 0x00d, 0x013, 0x012, 0x023};
const std::vector<uint32_t> stop_sequence = {0x012, 0x014, 0x008, 0xff9, 0xffb, 0xffe};

class Mt25218ProbeTest : public ::testing::Test {
 protected:
  Mt25218ProbeTest() : fn((vesk::heap_init(), location), 0x15b3, 0x6282), model(fn) {
    fn.func.location = location;
    EXPECT_EQ(vesk::pci_function_read_ids(&fn.func), 0);
  }
  const mt_command* find(uint32_t opcode, size_t nth = 0) const { return mt_find(model.hcr.commands, opcode, nth); }
  vesk::mt25218_adapter* adapter() const { return static_cast<vesk::mt25218_adapter*>(fn.func.priv); }
  vesk::table_override<vesk::ib_upper_driver> no_uppers{vesk::ib_upper_drivers, vesk::table<vesk::ib_upper_driver>()};
  bench_function fn;
  mt25218_model model;
};

TEST_F(Mt25218ProbeTest, TheProbeRunsTheBringUpRegistersBothPortsStopsAndRemoveGivesAllBack) {
  heap_census census;
  ASSERT_EQ(fn.probe(), 0);
  std::vector<uint32_t> expected = start_sequence;
  expected.insert(expected.begin() + 4, 0x003);  // limits, once the firmware runs
  expected.push_back(0x024);
  expected.insert(expected.end(), stop_sequence.begin(), stop_sequence.end());
  EXPECT_EQ(mt_opcode_runs(model.hcr.opcodes()), expected);
  EXPECT_EQ(model.hcr.toggle_faults, 0u);
  EXPECT_FALSE(model.hcr.firmware_running);
  EXPECT_EQ(model.hcr.resets, 2u);
  EXPECT_EQ(ib_ports_registered(), 2u);
  ASSERT_TRUE(find(0xff8));
  EXPECT_EQ(find(0xff8)->op_mod, 1u);

  // NodeInfo, PortInfo, GUIDInfo and P_KeyTable of each port.
  std::vector<uint32_t> mad_ports;
  for (const mt_command& c : model.hcr.commands)
    if (c.opcode == 0x024) {
      mad_ports.push_back(c.in_mod);
      EXPECT_EQ(c.op_mod, 3u);
    }
  EXPECT_EQ(mad_ports, (std::vector<uint32_t>{1, 1, 1, 1, 2, 2, 2, 2}));

  // The context tables from the model's limits, worked by hand: 32 queue
  // pairs of 512 bytes at 0, their second table at 0x4000, 16 completion
  // queues at 0x4400, 128 event queues at 0x6000, 4 EE and 2 SRQ entries,
  // 32 memory keys at 0x8800, 32 read buffers, the third per-EE table, the
  // multicast table, 16 translation entries of 64 bytes and 4 doorbell-page
  // contexts;
  // 0xa000 in all, the doorbell area at the next 16 KiB.
  const mt_command* init = find(0x007);
  ASSERT_TRUE(init && init->input.size() == 512);
  const std::pair<uint32_t, uint32_t> fields[] = {
      {0x34, 0x00000005}, {0x64, 0x00004000}, {0x54, 0x00004404}, {0x84, 0x00006007}, {0x44, 0x00008002},
      {0x4c, 0x00008101}, {0xf4, 0x00008800}, {0xf8, 5},          {0x94, 0x00009000}, {0x74, 0x00009400},
      {0xc4, 0x00009600}, {0xd0, 6},          {0xd4, 8},          {0xd8, 3},          {0x104, 0x00009800},
      {0x134, 0x00009c00}, {0x128, 0x00000200}, {0x13c, 0x0000c000},
  };
  std::vector<uint8_t> others = init->input;
  for (auto [at, value] : fields) {
    EXPECT_EQ(read_be32(&init->input[at]), value) << "init block at 0x" << std::hex << at;
    std::fill(others.begin() + at, others.begin() + at + 4, 0);
  }
  EXPECT_EQ(others, std::vector<uint8_t>(512, 0));
  ASSERT_TRUE(find(0xffd));
  EXPECT_EQ(find(0xffd)->input, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xa0, 0}));

  // The auxiliary area, then the context memory right after it from
  // virtual 0, and the record page at 0xc000 + 3 pages.
  uint64_t aux_start = UINT64_MAX, aux_end = 0, context_start = UINT64_MAX, context_virt = 0, record_page = 0;
  for (const mt_mapping& m : model.hcr.mappings) {
    if (m.opcode == 0xffc) aux_start = std::min(aux_start, m.phys);
    if (m.opcode == 0xffc) aux_end = std::max(aux_end, m.phys + m.size);
    if (m.opcode == 0xffa && m.virt < 0xa000) {
      context_start = std::min(context_start, m.phys);
      context_virt += m.size;
    }
    if (m.opcode == 0xffa && m.virt == 0xf000) record_page = m.phys;
  }
  EXPECT_EQ(aux_end - aux_start, 5u * 4096);
  EXPECT_EQ(context_start, aux_end);
  EXPECT_EQ(context_virt, 0xa000u);
  EXPECT_NE(record_page, 0u);

  // Memory key 16, key 0x1077; the event queue 4 (the reserved count) of
  // four entries under that key, all events mapped to it.
  const mt_command* mpt = find(0x00d);
  ASSERT_TRUE(mpt && mpt->input.size() == 64);
  EXPECT_EQ(mpt->in_mod, 16u);
  EXPECT_EQ(read_be32(&mpt->input[0x00]), 0x00007f00u);
  EXPECT_EQ(read_be32(&mpt->input[0x0c]), 0x10123456u);
  EXPECT_EQ(read_be32(&mpt->input[0x18]), 0xffffffffu);
  EXPECT_EQ(read_be32(&mpt->input[0x1c]), 0xffffffffu);
  EXPECT_EQ(model.memory_key, 0x1077u);
  const mt_command* eq = find(0x013);
  ASSERT_TRUE(eq && eq->input.size() == 64);
  EXPECT_EQ(eq->in_mod, 4u);
  EXPECT_EQ(read_be32(&eq->input[0x00]), 0x00000a00u);
  EXPECT_EQ(read_be32(&eq->input[0x0c]), 0x02000000u);
  EXPECT_EQ(read_be32(&eq->input[0x18]), 0x00123456u);
  EXPECT_EQ(model.key_faults, 0u);
  ASSERT_TRUE(find(0x012, 0) && find(0x012, 1));
  EXPECT_EQ(find(0x012, 0)->in_mod, 4u);
  EXPECT_EQ(find(0x012, 0)->input, std::vector<uint8_t>(8, 0xff));
  // Only the port-change event is unmapped at the stop.
  EXPECT_EQ(find(0x012, 1)->in_mod, 0x80000004u);
  EXPECT_EQ(find(0x012, 1)->input, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x02, 0}));
  EXPECT_EQ(model.mapped_events, ~uint64_t{0x200});
  EXPECT_EQ(find(0x014)->op_mod, 1u);
  // Special pairs from 16 ((16 + 1) rounded down to even): SMI, then GSI.
  ASSERT_TRUE(find(0x023, 0) && find(0x023, 1));
  EXPECT_EQ(find(0x023, 0)->op_mod, 0u);
  EXPECT_EQ(find(0x023, 0)->in_mod, 16u);
  EXPECT_EQ(find(0x023, 1)->op_mod, 1u);
  EXPECT_EQ(find(0x023, 1)->in_mod, 18u);
  EXPECT_EQ(adapter()->qpn_base, 20u);
  // The stop unmaps the record page (one page), then the context memory.
  ASSERT_TRUE(find(0xff9, 0) && find(0xff9, 1));
  EXPECT_EQ(find(0xff9, 0)->in_mod, 1u);
  EXPECT_EQ(read_be32(&find(0xff9, 0)->input[4]), 0xf000u);
  EXPECT_EQ(find(0xff9, 1)->in_mod, 10u);
  EXPECT_EQ(read_be32(&find(0xff9, 1)->input[4]), 0u);

  fn.remove();
  EXPECT_TRUE(ib_adapter_gone(census));
}

TEST_F(Mt25218ProbeTest, EventDoorbellsTheFirmwareNamesOutsideTheBarsRefuseTheAdapter) {
  // Event queue 4 (the reserved count) rings at 4 x 8 bytes past the base.
  // On the bench the other BARs lie inside BAR 0's 1 MiB of addresses, so
  // BAR 0's end is where no BAR goes on.
  struct row {
    const char* name;
    int64_t from_bar0_end;  // the doorbell word's start, relative to BAR 0's end
    bool fits;
  } rows[] = {
      {"the last word of BAR 0", -4, true},
      {"one byte further", -3, false},
      {"past the end", 0x1000, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bench_function f(location, 0x15b3, 0x6274);
    mt25218_model m(f);
    uint64_t bar0_end = (f.config().get32(0x10) & ~0xfu) + 0x100000;
    m.event_doorbells = bar0_end + r.from_bar0_end - 32;
    ASSERT_EQ(vesk::pci_function_read_ids(&f.func), 0);
    heap_census census;
    int rc = f.probe();
    if (r.fits) {
      EXPECT_EQ(rc, 0);
      if (rc == 0) f.remove();
    } else {
      EXPECT_EQ(vesk::error_positive(rc), vesk::error_positive(vesk::error_code(vesk::errnum::eproto, vesk::errfile_mt25218)));
      EXPECT_EQ(count(m.hcr.opcodes(), 0x013), 0u) << "no event queue made";
    }
    EXPECT_FALSE(m.hcr.firmware_running);
    EXPECT_TRUE(ib_adapter_gone(census));
    state().page_blocks.clear();
  }
  // Host memory, and an address that wraps past the top.
  for (uint64_t base : {uint64_t{0x10000000}, ~uint64_t{0} - 8}) {
    bench_function f(location, 0x15b3, 0x6274);
    mt25218_model m(f);
    m.event_doorbells = base;
    ASSERT_EQ(vesk::pci_function_read_ids(&f.func), 0);
    EXPECT_EQ(vesk::error_positive(f.probe()), vesk::error_positive(vesk::error_code(vesk::errnum::eproto, vesk::errfile_mt25218)));
    state().page_blocks.clear();
  }
}

TEST_F(Mt25218ProbeTest, AFailureAtEveryCommandUnwindsWithTheFirmwareStoppedOnce) {
  ASSERT_EQ(fn.probe(), 0);
  fn.remove();
  const std::vector<mt_command> whole = model.hcr.commands;
  size_t first_mad = 0;
  while (whole[first_mad].opcode != 0x024) ++first_mad;
  for (size_t k = 0; k < whole.size(); ++k) {
    SCOPED_TRACE("failing command " + std::to_string(k) + ", 0x" + std::to_string(whole[k].opcode));
    bench_function f(location, 0x15b3, 0x6274);
    mt25218_model m(f);
    m.hcr.fail_at = static_cast<int64_t>(k);
    ASSERT_EQ(vesk::pci_function_read_ids(&f.func), 0);
    heap_census census;
    int rc = f.probe();
    std::vector<uint32_t> ops = m.hcr.opcodes();
    EXPECT_FALSE(m.hcr.firmware_running);
    ASSERT_GT(ops.size(), k);
    EXPECT_EQ(ops[k], whole[k].opcode);
    // What the driver does not depend on: the command after the firmware
    // query, the port refreshes and everything the stop sends.
    bool tolerated = whole[k].opcode == 0xff8 || k >= first_mad;
    if (tolerated) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(ib_ports_registered(), 2u);
      f.remove();
    } else {
      EXPECT_EQ(vesk::error_positive(rc), io_error);
    }
    EXPECT_EQ(count(ops, 0xffe), k == 0 ? 0u : 1u);
    EXPECT_EQ(ib_ports_registered(), 0u);
    EXPECT_TRUE(census.back());
    // A firmware area whose unmap failed is never given back.
    EXPECT_EQ(state().page_blocks.size(), whole[k].opcode == 0xffe ? 1u : 0u);
    state().page_blocks.clear();
  }
}

TEST_F(Mt25218ProbeTest, PortOpensRestartTheAdapterOnTheSamePageMemory) {
  ASSERT_EQ(fn.probe(), 0);
  heap_census census;
  uint64_t allocations = state().page_allocations;
  std::vector<mt_mapping> first;
  for (const mt_mapping& m : model.hcr.mappings)
    if (m.opcode != 0xffa || m.virt != 0xf000) first.push_back(m);
  vesk::ib_port_device* port1 = adapter()->ports[0];
  vesk::ib_port_device* port2 = adapter()->ports[1];
  for (int lap = 0; lap < 2; ++lap) {
    model.hcr.commands.clear();
    model.hcr.mappings.clear();
    ASSERT_EQ(vesk::ibport_open(port2), 0);
    ASSERT_EQ(vesk::ibport_open(port1), 0);  // counted: no second start
    EXPECT_TRUE(model.hcr.firmware_running);
    EXPECT_EQ(count(model.hcr.opcodes(), 0x004), 1u);
    EXPECT_EQ(count(model.hcr.opcodes(), 0x003), 0u);  // limits are kept
    const mt_command* open = find(0x009);
    ASSERT_TRUE(open && open->input.size() == 256);
    EXPECT_EQ(open->in_mod, 2u);
    EXPECT_EQ(read_be32(&open->input[0x00]), 0x00004310u);
    EXPECT_EQ(read_be32(&open->input[0x04]), 1u);
    EXPECT_EQ(read_be32(&open->input[0x08]), 0x40u);
    EXPECT_EQ(std::vector<uint8_t>(open->input.begin() + 12, open->input.end()), std::vector<uint8_t>(244, 0));
    ASSERT_TRUE(find(0x009, 1));
    EXPECT_EQ(find(0x009, 1)->in_mod, 1u);
    // The management pairs: SMI 16 + port - 1, GSI 18 + port - 1.
    std::vector<uint32_t> created;
    for (const mt_command& c : model.hcr.commands)
      if (c.opcode == 0x019) created.push_back(c.in_mod);
    EXPECT_EQ(created, (std::vector<uint32_t>{17, 19, 16, 18}));
    vesk::ibport_close(port1);
    EXPECT_TRUE(model.hcr.firmware_running);
    vesk::ibport_close(port2);
    EXPECT_FALSE(model.hcr.firmware_running);
    ASSERT_TRUE(find(0x00a, 0) && find(0x00a, 1));
    EXPECT_EQ(find(0x00a, 0)->in_mod, 1u);
    EXPECT_EQ(find(0x00a, 1)->in_mod, 2u);
    EXPECT_EQ(state().page_allocations, allocations);
    std::vector<mt_mapping> again;
    for (const mt_mapping& m : model.hcr.mappings)
      if (m.opcode != 0xffa || m.virt != 0xf000) again.push_back(m);
    ASSERT_EQ(again.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i].phys, first[i].phys) << i;
    EXPECT_EQ(model.record_faults + model.key_faults + model.link_faults + model.doorbell_faults, 0u);
  }
  EXPECT_TRUE(census.back());  // the record page goes with every stop

  // An open the firmware refuses stops the adapter again.
  size_t open_at = 0;
  while (model.hcr.commands[open_at].opcode != 0x009) ++open_at;
  model.hcr.commands.clear();
  model.hcr.fail_at = static_cast<int64_t>(open_at);
  EXPECT_EQ(vesk::error_positive(vesk::ibport_open(port1)), io_error);
  EXPECT_EQ(model.hcr.commands[model.hcr.fail_at].opcode, 0x009u);
  EXPECT_FALSE(model.hcr.firmware_running);
  EXPECT_TRUE(census.back());
  fn.remove();
  EXPECT_TRUE(state().page_blocks.empty());
}


// The id table, whole and in order, as the adapter family's list gives it.
void expect_ids(const vesk::pci_id_entry* ids, size_t count, const std::vector<std::pair<const char*, uint16_t>>& rows) {
  vesk::test::pci_id_list list{"mt25218", {ids, count}, {}};
  for (auto [name, device] : rows) list.expected.push_back({name, 0x15b3, device, 0});
  vesk::test::expect_pci_ids_whole(list);
}

TEST(Mt25218Ids, TheTableIsTheFamilysListInItsOrder) {
  expect_ids(vesk::mt25218_ids, vesk::mt25218_id_count, {{"mt25218", 0x6282}, {"mt25204", 0x6274}});
}

}  // namespace
