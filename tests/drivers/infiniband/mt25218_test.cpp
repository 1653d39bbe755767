// The mt25218 command interface against the mt25408 firmware model in its
// no-toggle mode: commands through the shared engine with no toggle bit,
// an input mailbox left as it was beyond the input, failing and busy
// commands, and the reset that waits for configuration space to answer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband/mt25218.h"
#include "drivers/infiniband/mt25408.h"
#include "support/driver_bench.h"
#include "support/fake_mt25408.h"
#include "support/heap_census.h"
#include "support/fake_wire.h"

namespace {

using namespace vesk::test;

constexpr uint16_t location = vesk::pci_location(4, 0, 0);


// Opcode words as the firmware's command table packs them: opcode, bit 12
// input in the mailbox, bit 13 output in the mailbox, input and output
// lengths in dwords at bits 14 and 23.
constexpr uint32_t query_fw = 0x004 | 1u << 13 | 64u << 23;
constexpr uint32_t query_ff8 = 0xff8 | 1u << 13 | 8u << 23;
constexpr uint32_t set_icm_size = 0xffd | 2u << 14 | 2u << 23;
constexpr uint32_t map_fa = 0xfff | 1u << 12 | 4u << 14;
constexpr uint32_t init_hca = 0x007 | 1u << 12 | 128u << 14;

class Mt25218Test : public ::testing::Test {
 protected:
  Mt25218Test() : fn((vesk::heap_init(), location), 0x15b3, 0x6282), model(fn) {
    fn.func.location = location;
    EXPECT_EQ(vesk::pci_function_read_ids(&fn.func), 0);
    model.no_toggle = true;
    EXPECT_EQ(vesk::mt25218_adapter_alloc(&fn.func, &hca), 0);
    page = static_cast<uint8_t*>(vesk::heap_alloc_aligned(4096, 4096, 0));
  }
  ~Mt25218Test() override {
    vesk::heap_free_sized(page, 4096);
    if (hca) vesk::mt25218_adapter_free(hca);
  }
  uint8_t* page = nullptr;
  // A map entry for one 4 KiB chunk at `page`, virtual address 0.
  void map_entry(uint8_t entry[16]) {
    uint64_t at = reinterpret_cast<uintptr_t>(page);
    std::memset(entry, 0, 16);
    for (int i = 0; i < 8; ++i) entry[8 + i] = static_cast<uint8_t>(at >> (56 - 8 * i));
  }
  bench_function fn;
  mt25408_model model;
  vesk::mt25218_adapter* hca = nullptr;
};

TEST_F(Mt25218Test, CommandsRunWithoutTheToggleAndCarryTheirBlocks) {
  model.firmware_pages = 7;
  model.aux_pages = 9;
  uint8_t fw[256];
  ASSERT_EQ(vesk::mt25218_cmd(hca, query_fw, 0, nullptr, 0, fw), 0);
  EXPECT_EQ(read_be32(fw), 7u << 16);
  uint8_t ignored[32];
  ASSERT_EQ(vesk::mt25218_cmd(hca, query_ff8, 1, nullptr, 0, ignored), 0);
  const uint8_t span[8] = {0, 0, 0, 0, 0x00, 0x12, 0x30, 0x00};
  uint8_t answer[8];
  ASSERT_EQ(vesk::mt25218_cmd(hca, set_icm_size, 0, span, 0, answer), 0);
  EXPECT_EQ(read_be32(answer + 4), 9u);
  uint8_t entry[16];
  map_entry(entry);
  ASSERT_EQ(vesk::mt25218_cmd(hca, map_fa, 0, entry, 1, nullptr), 0);

  ASSERT_EQ(model.commands.size(), 4u);
  EXPECT_EQ(model.opcodes(), (std::vector<uint32_t>{0x004, 0xff8, 0xffd, 0xfff}));
  EXPECT_EQ(model.commands[1].op_mod, 1u);
  EXPECT_EQ(model.commands[2].input, std::vector<uint8_t>(span, span + 8));
  EXPECT_EQ(model.commands[3].input, std::vector<uint8_t>(entry, entry + 16));
  EXPECT_EQ(model.commands[3].in_mod, 1u);
  EXPECT_EQ(model.toggle_faults, 0u);
  ASSERT_EQ(model.mappings.size(), 1u);
  EXPECT_EQ(model.mappings[0].phys, reinterpret_cast<uintptr_t>(page));

  // A second adapter's record and mailboxes go back whole.
  heap_census census;
  vesk::mt25218_adapter* other = nullptr;
  ASSERT_EQ(vesk::mt25218_adapter_alloc(&fn.func, &other), 0);
  vesk::mt25218_adapter_free(other);
  fn.func.priv = hca;
  EXPECT_TRUE(census.back());
}

TEST_F(Mt25218Test, InlineBlocksCarryNoMoreThanTheirTwoRegisters) {
  // Set-context-size with 16 bytes claimed each way: the command block has
  // room for 8 inline bytes in and out, and no more is read or written.
  const uint8_t span[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t answer[16];
  std::memset(answer, 0xee, sizeof answer);
  ASSERT_EQ(vesk::mt25218_cmd(hca, 0xffd | 4u << 14 | 4u << 23, 0, span, 0, answer), 0);
  ASSERT_EQ(model.commands.size(), 1u);
  EXPECT_EQ(model.commands[0].input, std::vector<uint8_t>(span, span + 8));
  EXPECT_EQ(read_be32(answer + 4), model.aux_pages);
  EXPECT_EQ(answer[8], 0xee);
}

TEST_F(Mt25218Test, OnlyTheInputsBytesOfTheMailboxAreWritten) {
  std::vector<uint8_t> block(512, 0xab);
  ASSERT_EQ(vesk::mt25218_cmd(hca, init_hca, 0, block.data(), 0, nullptr), 0);
  uint8_t entry[16];
  map_entry(entry);
  ASSERT_EQ(vesk::mt25218_cmd(hca, map_fa, 0, entry, 1, nullptr), 0);
  EXPECT_EQ(hca->mailbox_in[15], entry[15]);
  EXPECT_EQ(hca->mailbox_in[16], 0xab);
  EXPECT_EQ(hca->mailbox_in[511], 0xab);

  // The mt25408 family, through the same engine, clears the mailbox first.
  vesk::mt25408_adapter a{};
  a.func = &fn.func;
  a.regs = fn.regs.region();
  auto* in = static_cast<uint8_t*>(vesk::heap_alloc_aligned(1024, 4096, 0));
  a.mailbox_in = in;
  a.mailbox_out = hca->mailbox_out;
  model.no_toggle = false;
  std::memset(in, 0xab, 1024);
  ASSERT_EQ(vesk::mt25408_cmd(&a, map_fa, 0, entry, 1, nullptr), 0);
  EXPECT_EQ(in[16], 0);
  EXPECT_EQ(in[1023], 0);
  vesk::heap_free_sized(in, 1024);
}

TEST_F(Mt25218Test, AFailingCommandIsAnIoErrorAndABusyBlockIsBounded) {
  model.fail_at = 0;
  EXPECT_EQ(vesk::error_positive(vesk::mt25218_cmd(hca, 0xff6, 0, nullptr, 0, nullptr)), 0x1d714098u);
  ASSERT_EQ(vesk::mt25218_cmd(hca, 0xff6, 0, nullptr, 0, nullptr), 0);

  model.stuck = true;
  size_t before = fn.regs.reads_of(0x80698);
  EXPECT_EQ(vesk::error_positive(vesk::mt25218_cmd(hca, 0xff6, 0, nullptr, 0, nullptr)), 0x0a714090u);
  EXPECT_EQ(fn.regs.reads_of(0x80698) - before, 1u + 2000u);
  EXPECT_EQ(vesk::error_positive(vesk::mt25218_cmd(hca, 0xff6, 0, nullptr, 0, nullptr)), 0x0a714090u);
  EXPECT_EQ(model.commands.size(), 3u);  // the busy block is not written again
  EXPECT_EQ(model.toggle_faults, 0u);
}

// A reset that clears configuration space and answers vendor-id reads with
// 0xffff until `silent` reads have passed.
struct resetting_config {
  explicit resetting_config(bench_function& fn, mt25408_model& model, uint32_t silent) {
    pci_function_model& c = fn.config();
    c.set32(0x04, 0x00100006);
    c.set32(0x58, 0x11111111);
    c.set32(0x60, 0x22222222);
    c.before_read = [&c, &model, silent, this](uint32_t reg, uint32_t) {
      if (model.resets == 0 || reg != 0) return;
      if (vendor_reads == 0) std::fill(c.config.begin() + 4, c.config.begin() + 256, 0);
      ++vendor_reads;
      c.set16(0, vendor_reads > silent ? 0x15b3 : 0xffff);
    };
  }
  uint32_t vendor_reads = 0;
};

TEST_F(Mt25218Test, ResetWaitsForTheFunctionAndRestoresItsConfiguration) {
  struct { uint32_t silent, reads; } cases[] = {{0, 1}, {5, 6}, {5000, 1000}};
  for (auto [silent, reads] : cases) {
    model.resets = 0;
    resetting_config reset(fn, model, silent);
    vesk::mt25218_reset(hca);
    EXPECT_EQ(model.resets, 1u);
    EXPECT_EQ(reset.vendor_reads, reads) << silent;
    EXPECT_EQ(fn.config().get32(0x04), 0x00100006u) << silent;
    EXPECT_EQ(fn.config().get32(0x60), 0x22222222u) << silent;
    EXPECT_EQ(fn.config().get32(0x58), 0u) << silent;  // not restored
    fn.config().before_read = nullptr;
  }
}

}  // namespace
