// The mt25408 command interface and bring-up against a model of the
// adapter's firmware: the command sequence of a bring-up, unwinding from a
// failure at every command, restarts on the same memory, the map walk and
// the busy command block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "core/table.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband/mt25408.h"
#include "net/infiniband/ib_device.h"
#include "support/driver_bench.h"
#include "support/fake_mt25408.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/ib_adapter_bench.h"
#include "support/pci_id_lists.h"
#include "support/fake_wire.h"

namespace {

using namespace vesk::test;

constexpr uint16_t location = vesk::pci_location(3, 0, 0);

// The bring-up of the firmware's command table: firmware, limits, context
// memory, initialisation, memory key, event queue, special queue pairs;
// then the stop in reverse.
const std::vector<uint32_t> bring_up = {0x004, 0xfff, 0xff6, 0x003, 0xffd, 0xffc, 0xffa, 0x007, 0x00d,
                                        0x011, 0x013, 0x012, 0x023};
const std::vector<uint32_t> stop = {0x012, 0x014, 0x008, 0xff9, 0xffb, 0xffe};

class Mt25408Test : public ::testing::Test {
 protected:
  Mt25408Test() : fn((vesk::heap_init(), location), 0x15b3, 0x6340), model(fn) {
    fn.bar2();
    fn.func.location = location;
    EXPECT_EQ(vesk::pci_function_read_ids(&fn.func), 0);
  }
  const mt_command* find(uint32_t opcode, size_t nth = 0) const { return mt_find(model.commands, opcode, nth); }
  bench_function fn;
  mt25408_model model;
  vesk::mt25408_adapter* hca = nullptr;
};

TEST_F(Mt25408Test, BringUpRunsTheCommandSequenceAndStopsAgain) {
  model.set_limit(0x34, 5);  // more ports than an adapter has
  ASSERT_EQ(vesk::mt25408_adapter_create(&fn.func, &hca), 0);
  std::vector<uint32_t> expected = bring_up;
  expected.insert(expected.end(), stop.begin(), stop.end());
  EXPECT_EQ(mt_opcode_runs(model.opcodes()), expected);
  EXPECT_EQ(model.toggle_faults, 0u);
  EXPECT_EQ(model.resets, 2u);  // before the firmware starts, after it stops
  EXPECT_FALSE(model.firmware_running);
  EXPECT_EQ(hca->limits.ports, 2u);

  // Initialisation block: fixed words and the queue-pair count of 64
  // (16 reserved + 22, rounded up to a power of two) in the low bits.
  const mt_command* init = find(0x007);
  ASSERT_TRUE(init && init->input.size() == 512);
  EXPECT_EQ(read_be32(&init->input[0x00]), 0x02000000u);
  EXPECT_EQ(read_be32(&init->input[0x14]), 1u);
  EXPECT_EQ(read_be32(&init->input[0x34]) & 0x1f, 6u);
  EXPECT_EQ(read_be32(&init->input[0xd0]), 6u);
  EXPECT_EQ(read_be32(&init->input[0xd4]), 7u);
  EXPECT_EQ(read_be32(&init->input[0xd8]), 7u);
  EXPECT_EQ(read_be32(&init->input[0x128]), 0x800u);
  // The context tables laid out from the limits: each at a multiple of
  // its own size from 4 x (64 << 24), the multicast table at the next
  // 8 KiB, each base ORed with its log2 count.
  const std::pair<uint32_t, uint32_t> bases[] = {
      {0x30, 1}, {0x34, 0x00000006}, {0x48, 1}, {0x4c, 0x00008001}, {0x50, 1}, {0x54, 0x00008404},
      {0x60, 1}, {0x64, 0x00004000}, {0x70, 1}, {0x74, 0x00006000}, {0x80, 1}, {0x84, 0x00008804},
      {0xc0, 1}, {0xc4, 0x0000a000}, {0xf0, 1}, {0xf4, 0x00009000}, {0xf8, 5}, {0x100, 1}, {0x104, 0x00008c00},
  };
  for (auto [at, value] : bases) EXPECT_EQ(read_be32(&init->input[at]), value) << "init block at 0x" << std::hex << at;
  ASSERT_TRUE(find(0xffd));
  EXPECT_EQ(read_be32(&find(0xffd)->input[0]), 1u);
  EXPECT_EQ(read_be32(&find(0xffd)->input[4]), 0x0000c000u);
  // The five regions mapped at their virtual bases, one after another in
  // physical memory past the auxiliary area.
  std::vector<uint64_t> region_starts;
  uint64_t aux_end = 0;
  for (const mt_mapping& m : model.mappings) {
    if (m.opcode == 0xffc) aux_end = std::max(aux_end, m.phys + m.size);
    if (m.opcode == 0xffa && (m.virt & 0x3fffffff) == 0) region_starts.push_back(m.virt);
  }
  EXPECT_EQ(region_starts, (std::vector<uint64_t>{0, 1ull << 30, 2ull << 30, 3ull << 30, 4ull << 30}));
  uint64_t lowest_icm = UINT64_MAX;
  for (const mt_mapping& m : model.mappings)
    if (m.opcode == 0xffa) lowest_icm = std::min(lowest_icm, m.phys);
  EXPECT_EQ(lowest_icm, aux_end);
  // Memory key 16 (the reserved count): tag in the entry, key 0x1077.
  const mt_command* mpt = find(0x00d);
  ASSERT_TRUE(mpt && mpt->input.size() == 64);
  EXPECT_EQ(mpt->in_mod, 16u);
  EXPECT_EQ(read_be32(&mpt->input[0x08]), 0x77000010u);
  EXPECT_EQ(read_be32(&mpt->input[0x00]), 0x00007f00u);
  EXPECT_EQ(read_be32(&mpt->input[0x0c]), 0x00123456u);
  EXPECT_EQ(read_be32(&mpt->input[0x28]), 0x00400000u);
  EXPECT_EQ(hca->lkey, 0x1077u);
  // Event queue 6 (the 6 reserved, more than four times the one doorbell
  // page), mapped to every event, unmapped with bit 31 at the stop.
  const mt_command* eq = find(0x013);
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->in_mod, 6u);
  EXPECT_EQ(read_be32(&eq->input[0x00]), 0x00020a00u);
  EXPECT_EQ(read_be32(&eq->input[0x0c]), 0x03000000u);
  ASSERT_TRUE(find(0x012, 0) && find(0x012, 1));
  EXPECT_EQ(find(0x012, 0)->in_mod, 6u);
  EXPECT_EQ(find(0x012, 1)->in_mod, 0x80000006u);
  EXPECT_EQ(find(0x012, 1)->input, std::vector<uint8_t>(8, 0xff)) << "all events unmapped at the stop";
  EXPECT_EQ(find(0x012, 0)->input, std::vector<uint8_t>(8, 0xff));
  // Special queue pairs from 16 ((16 + 7) rounded down to 8).
  ASSERT_TRUE(find(0x023));
  EXPECT_EQ(find(0x023)->in_mod, 16u);
  EXPECT_EQ(hca->qpn_base, 24u);
  vesk::mt25408_adapter_free(hca);
  EXPECT_TRUE(state().page_blocks.empty());
}

TEST_F(Mt25408Test, ReservedEventQueuesComeFromTheirLogWhenNotCounted) {
  model.set_limit(0x18, 3u << 8);  // no count
  model.set_limit(0x1c, 3u << 8);  // 2^3
  ASSERT_EQ(vesk::mt25408_adapter_create(&fn.func, &hca), 0);
  ASSERT_TRUE(find(0x013));
  EXPECT_EQ(find(0x013)->in_mod, 8u);
  EXPECT_EQ(hca->eq.eqn, 0u);  // stopped again
  vesk::mt25408_adapter_free(hca);
}

TEST_F(Mt25408Test, AnEventQueueWhoseDoorbellLiesPastTheBarIsRefused) {
  // 2^9 reserved queues put event queue 512's doorbell at 0x80800 of the
  // 1 MiB doorbell BAR; 2^10 would put 1024's at 0x100800, past its end.
  struct row {
    uint32_t log2;
    int status;
  } rows[] = {{9, 0}, {10, vesk::error_code(vesk::errnum::eproto, vesk::errfile_mt25408)}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.log2);
    model.set_limit(0x18, 3u << 8);
    model.set_limit(0x1c, r.log2 << 8);
    model.commands.clear();
    size_t pages = state().page_blocks.size();
    vesk::mt25408_adapter* made = nullptr;
    EXPECT_EQ(vesk::mt25408_adapter_create(&fn.func, &made), r.status);
    if (r.status == 0) {
      ASSERT_TRUE(find(0x013));
      EXPECT_EQ(find(0x013)->in_mod, 1u << r.log2);
      vesk::mt25408_adapter_free(made);
    } else {
      EXPECT_EQ(made, nullptr);
      EXPECT_EQ(find(0x013), nullptr) << "the queue is never created";
      EXPECT_FALSE(model.firmware_running);
    }
    EXPECT_EQ(state().page_blocks.size(), pages);
  }
}

TEST_F(Mt25408Test, AnOpenPortRunsTheAdapterWithItsManagementQueuePairs) {
  vesk::table_override<vesk::ib_upper_driver> no_uppers{vesk::ib_upper_drivers, vesk::table<vesk::ib_upper_driver>()};
  ASSERT_EQ(fn.probe(), 0);
  auto* adapter = static_cast<vesk::mt25408_adapter*>(fn.func.priv);
  vesk::ib_port_device* port2 = adapter->ports[1].ibdev;
  model.commands.clear();
  ASSERT_EQ(vesk::ibport_open(port2), 0);
  EXPECT_TRUE(model.firmware_running);
  const mt_command* set_port = find(0x00c);
  ASSERT_TRUE(set_port && set_port->input.size() == 1024);
  EXPECT_EQ(set_port->op_mod, 0u);
  EXPECT_EQ(set_port->in_mod, 2u);
  EXPECT_EQ(read_be32(&set_port->input[0x00]), 0x10784012u);
  EXPECT_EQ(read_be32(&set_port->input[0x28]), 0x00010001u);
  EXPECT_EQ(read_be32(&set_port->input[0x70]), 0x00000010u);
  ASSERT_TRUE(find(0x009));
  EXPECT_EQ(find(0x009)->in_mod, 2u);
  // SMI and GSI of port 2 on the special queue pairs 16 + 1 and 16 + 3.
  std::vector<uint32_t> created;
  for (const mt_command& c : model.commands)
    if (c.opcode == 0x019) created.push_back(c.in_mod);
  EXPECT_EQ(created, (std::vector<uint32_t>{17, 19}));
  // Their paths: port 2 in bits 30-31, 0x3f for SMI and 0x83 for GSI.
  std::vector<uint32_t> paths;
  for (const mt_command& c : model.commands)
    if (c.opcode == 0x01a) {
      paths.push_back(read_be32(&c.input[0x40]));
      EXPECT_EQ(read_be32(&c.input[0x10]), 0x9f000000u);
    }
  EXPECT_EQ(paths, (std::vector<uint32_t>{0x7f000000, 0xc3000000}));
  // Each brought to ready-to-send once; a later modify only sets the Q_Key.
  size_t to_rtr = 0, to_rts = 0, qkey = 0;
  for (const mt_command& c : model.commands) {
    to_rtr += c.opcode == 0x01a;
    to_rts += c.opcode == 0x01b;
    if (c.opcode == 0x01c) {
      qkey++;
      EXPECT_EQ(read_be32(&c.input[0x00]), 0x20u);
    }
    if (c.opcode == 0x01b) EXPECT_EQ(read_be32(&c.input[0x78]), 0x0007e000u);
  }
  EXPECT_EQ(to_rtr, 2u);
  EXPECT_EQ(to_rts, 2u);
  EXPECT_EQ(qkey, 2u);
  vesk::ibport_close(port2);
  EXPECT_FALSE(model.firmware_running);
  EXPECT_TRUE(find(0x00a) && find(0x00a)->in_mod == 2u);
  fn.remove();
}

TEST_F(Mt25408Test, AFailureAtEveryCommandUnwindsWithTheFirmwareStoppedOnce) {
  ASSERT_EQ(vesk::mt25408_adapter_create(&fn.func, &hca), 0);
  vesk::mt25408_adapter_free(hca);
  const std::vector<mt_command> whole = model.commands;
  size_t start_end = 0;
  for (size_t i = 0; i < whole.size(); ++i)
    if (whole[i].opcode == 0x023) start_end = i;
  for (size_t k = 0; k < whole.size(); ++k) {
    SCOPED_TRACE("failing command " + std::to_string(k));
    bench_function f(location, 0x15b3, 0x6340);
    f.bar2();
    mt25408_model m(f);
    m.fail_at = static_cast<int64_t>(k);
    f.func.location = location;
    ASSERT_EQ(vesk::pci_function_read_ids(&f.func), 0);
    heap_census census;
    vesk::mt25408_adapter* a = nullptr;
    int rc = vesk::mt25408_adapter_create(&f.func, &a);
    size_t unmaps = 0;
    for (const mt_command& c : m.commands) unmaps += c.opcode == 0xffe;
    EXPECT_FALSE(m.firmware_running);
    if (k <= start_end) {
      EXPECT_EQ(vesk::error_positive(rc), 0x1d724098u);
      // Nothing ran before the firmware query, so there is nothing to stop.
      EXPECT_EQ(unmaps, k == 0 ? 0u : 1u);
      EXPECT_EQ(m.commands[k].opcode, whole[k].opcode);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(unmaps, 1u);
      vesk::mt25408_adapter_free(a);
    }
    EXPECT_TRUE(census.back());
    // A firmware area whose unmap failed is never given back.
    EXPECT_EQ(state().page_blocks.size(), whole[k].opcode == 0xffe ? 1u : 0u);
    state().page_blocks.clear();
  }
}

TEST_F(Mt25408Test, RestartsReuseThePageMemory) {
  ASSERT_EQ(vesk::mt25408_adapter_create(&fn.func, &hca), 0);
  uint64_t allocations = state().page_allocations;
  std::vector<mt_mapping> first = model.mappings;
  // A restart learns no limits again.
  std::vector<uint32_t> restart = bring_up;
  restart.erase(std::find(restart.begin(), restart.end(), 0x003u));
  for (int lap = 0; lap < 2; ++lap) {
    model.commands.clear();
    model.mappings.clear();
    ASSERT_EQ(vesk::mt25408_open_adapter(hca), 0);
    ASSERT_EQ(vesk::mt25408_open_adapter(hca), 0);  // counted: no second start
    EXPECT_EQ(mt_opcode_runs(model.opcodes()), restart);
    EXPECT_TRUE(model.firmware_running);
    vesk::mt25408_close_adapter(hca);
    EXPECT_TRUE(model.firmware_running);
    vesk::mt25408_close_adapter(hca);
    EXPECT_FALSE(model.firmware_running);
    EXPECT_EQ(state().page_allocations, allocations);
    ASSERT_EQ(model.mappings.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(model.mappings[i].phys, first[i].phys);
  }
  EXPECT_EQ(model.toggle_faults, 0u);
  vesk::mt25408_adapter_free(hca);
}

TEST_F(Mt25408Test, TheProbeRegistersBothPortsStopsTheAdapterAndRemoveGivesAllBack) {
  heap_census census;
  ASSERT_EQ(fn.probe(), 0);
  EXPECT_EQ(ib_ports_registered(), 2u);
  EXPECT_FALSE(model.firmware_running);
  EXPECT_EQ(model.resets, 2u);
  // Each port's type asked once; without both capabilities nothing is sensed.
  size_t queries = 0;
  for (const mt_command& c : model.commands) {
    queries += c.opcode == 0x043;
    EXPECT_NE(c.opcode, 0x04du);
  }
  EXPECT_EQ(queries, 2u);
  fn.remove();
  EXPECT_TRUE(ib_adapter_gone(census));
}

TEST_F(Mt25408Test, PortSensingDecidesOrFailsTheProbe) {
  struct sense_case {
    uint32_t caps;
    bool can_sense;
    uint32_t sensed;
    uint32_t expected;  // positive code, 0 for success
    bool senses;
    bool ethernet;
  };
  const sense_case cases[] = {
      {3u << 24, false, 2, 0, false, false},         // both, no sensing: InfiniBand unasked
      {3u << 24, true, 1, 0, true, false},           // sensed InfiniBand
      {3u << 24, true, 0, 0, true, false},           // silent for half a second: InfiniBand
      {3u << 24, true, 3, 0x1c724082, true, false},  // type 3
      {3u << 24, true, 2, 0, true, true},            // sensed Ethernet
      {2u << 24, false, 0, 0, false, true},          // Ethernet only
      {1u << 24, true, 2, 0, false, false},          // InfiniBand only
  };
  state().tick_read_step_ns = 1'000'000;
  for (const sense_case& c : cases) {
    SCOPED_TRACE("caps " + std::to_string(c.caps) + " sensed " + std::to_string(c.sensed));
    bench_function f(vesk::pci_location(4, 0, 0), 0x15b3, 0x673c);
    f.bar2();
    mt25408_model m(f);
    m.port_caps = c.caps;
    m.sensed_type = c.sensed;
    m.set_limit(0x44, c.can_sense ? 1u << 12 : 0);
    heap_census census;
    int rc = f.probe();
    EXPECT_EQ(vesk::error_positive(rc), c.expected);
    bool sensed = false;
    uint64_t first_sense = 0, last_sense = 0;
    for (const mt_command& cmd : m.commands) {
      if (cmd.opcode != 0x04d) continue;
      if (!sensed) first_sense = cmd.at_ns;
      last_sense = cmd.at_ns;
      sensed = true;
    }
    EXPECT_EQ(sensed, c.senses);
    // A silent port is sensed for half a second (per port), no longer.
    if (c.senses && c.sensed == 0) {
      EXPECT_GE(last_sense - first_sense, 2 * 495'000'000ull);
      EXPECT_LE(last_sense - first_sense, 2 * 505'000'000ull) << last_sense - first_sense;
    }
    EXPECT_FALSE(m.firmware_running);
    if (rc == 0) {
      auto* adapter = static_cast<vesk::mt25408_adapter*>(f.func.priv);
      for (const vesk::mt25408_port& port : adapter->ports)
        EXPECT_EQ(port.type, c.ethernet ? &vesk::mt25408_eth_port_type : &vesk::mt25408_ib_port_type);
      EXPECT_EQ(ib_ports_registered(), c.ethernet ? 0u : 2u);
      f.remove();
    }
    EXPECT_TRUE(ib_adapter_gone(census));
  }
}

std::vector<mt_mapping> walked;
int record(vesk::mt25408_adapter*, const uint8_t* e) {
  walked.push_back({0, uint64_t{read_be32(e)} << 32 | read_be32(e + 4), uint64_t{read_be32(e + 8)} << 32 | (read_be32(e + 12) & ~0xfffu),
                    uint64_t{4096} << (read_be32(e + 12) & 0xfff)});
  return 0;
}
int fail_third(vesk::mt25408_adapter* a, const uint8_t* e) {
  (void)record(a, e);
  return walked.size() == 3 ? -1234 : 0;
}

TEST(Mt25408MapWalk, RandomBlocksAreCoveredExactlyWithConsecutiveVirtualAddresses) {
  vesk::heap_init();
  std::mt19937_64 random(25408);
  vesk::mt25408_adapter hca{};
  for (int round = 0; round < 300; ++round) {
    uint64_t start = (random() & 0xffffffffffull) << 12;
    uint64_t length = (random() % 5000 + 1) << 12;
    uint64_t virt = (random() & 0xfffffull) << 12;
    walked.clear();
    ASSERT_EQ(vesk::mt25408_map_chunks(&hca, record, virt, start, length), 0);
    std::vector<mt_mapping> sorted = walked;
    uint64_t next_virt = virt;
    for (const mt_mapping& m : walked) {
      EXPECT_EQ(m.virt, next_virt);
      next_virt += m.size;
      EXPECT_EQ(m.phys % m.size, 0u) << "chunk not naturally aligned";
    }
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.phys < b.phys; });
    uint64_t at = start;
    for (const mt_mapping& m : sorted) {
      ASSERT_EQ(m.phys, at) << "gap or overlap in round " << round;
      at += m.size;
    }
    EXPECT_EQ(at, start + length);
  }
  walked.clear();
  EXPECT_EQ(vesk::mt25408_map_chunks(&hca, fail_third, 0, 0x100000, 0x7000), -1234);
  EXPECT_EQ(walked.size(), 3u);
}

TEST_F(Mt25408Test, ABusyCommandBlockFailsAfterTwoThousandPolls) {
  vesk::mt25408_adapter a{};
  a.func = &fn.func;
  a.regs = fn.regs.region();
  alignas(4096) static uint8_t in[1024], out[1024];
  a.mailbox_in = in;
  a.mailbox_out = out;
  model.stuck = true;
  EXPECT_EQ(vesk::error_positive(vesk::mt25408_cmd(&a, 0xff6, 0, nullptr, 0, nullptr)), 0x0a724090u);
  EXPECT_EQ(fn.regs.reads_of(0x80698), 1u + 2000u);
  size_t before = fn.regs.reads_of(0x80698);
  EXPECT_EQ(vesk::error_positive(vesk::mt25408_cmd(&a, 0xff6, 0, nullptr, 0, nullptr)), 0x0a724090u);
  EXPECT_EQ(fn.regs.reads_of(0x80698) - before, 2000u);
  EXPECT_EQ(model.commands.size(), 1u);
}

TEST(Mt25408Bitmap, RunsAreTakenFromTheLowestFreeBitAndRunOut) {
  uint32_t bitmap[2] = {0x5, 0};  // bits 0 and 2 taken
  EXPECT_EQ(vesk::mt25408_bitmap_alloc(bitmap, 64, 1), 1);
  EXPECT_EQ(vesk::mt25408_bitmap_alloc(bitmap, 64, 3), 3);
  EXPECT_EQ(bitmap[0], 0x3fu);
  EXPECT_EQ(vesk::mt25408_bitmap_alloc(bitmap, 64, 40), 6);  // across the word
  EXPECT_EQ(vesk::error_positive(vesk::mt25408_bitmap_alloc(bitmap, 64, 19)), 0x29724089u);
  vesk::mt25408_bitmap_free(bitmap, 3, 3);
  EXPECT_EQ(vesk::mt25408_bitmap_alloc(bitmap, 64, 3), 3);
}


// The id table, whole and in order, as the adapter family's list gives it.
void expect_ids(const vesk::pci_id_entry* ids, size_t count, const std::vector<std::pair<const char*, uint16_t>>& rows) {
  vesk::test::pci_id_list list{"mt25408", {ids, count}, {}};
  for (auto [name, device] : rows) list.expected.push_back({name, 0x15b3, device, 0});
  vesk::test::expect_pci_ids_whole(list);
}

TEST(Mt25408Ids, TheTableIsTheFamilysListInItsOrder) {
  expect_ids(vesk::mt25408_ids, vesk::mt25408_id_count,
             {{"mt25408", 0x6340}, {"mt25418", 0x634a}, {"mt26418", 0x6732}, {"mt26428", 0x673c},
              {"mt26438", 0x6746}, {"mt26488", 0x6778}, {"mt25448", 0x6368}, {"mt26448", 0x6750},
              {"mt25458", 0x6372}, {"mt26458", 0x675a}, {"mt26468", 0x6764}, {"mt26478", 0x676e}});
}

}  // namespace
