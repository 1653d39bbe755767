// The driver bench itself: register behaviours, the address check, the
// function handed to a probe through a test driver table, and memory
// above 4 GiB.
#include "support/driver_bench.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/heap.h"
#include "drivers/net/intel.h"
#include "inic_model.h"
#include "net/net_fixture.h"
#include "support/fake_platform.h"
#include "support/steered_heap.h"

namespace {

using namespace vesk::test;

TEST(DriverBench, RegisterBehaviours) {
  struct row {
    const char* name;
    void (*install)(reg_device&);
    uint64_t write;
    std::vector<uint64_t> reads;  // successive reads
    uint64_t advance_ms_between = 0;
  };
  const row rows[] = {
      {"read to clear", [](reg_device& d) { read_to_clear(d, 0x10); }, 0x85, {0x85, 0, 0}},
      {"write 1 to clear",
       [](reg_device& d) {
         d.regs[0x10] = 0xff;
         write_one_to_clear(d, 0x10);
       },
       0x0f, {0xf0, 0xf0}},
      {"bits that clear after two reads", [](reg_device& d) { bits_clear_after_reads(d, 0x10, 0x4, 2); }, 0x5,
       {0x5, 0x5, 0x1, 0x1}},
      {"bits that never clear", [](reg_device& d) { bits_clear_after_reads(d, 0x10, 0x4, never); }, 0x5,
       {0x5, 0x5, 0x5, 0x5}},
      {"bits that clear at 2 ms", [](reg_device& d) { bits_clear_at(d, 0x10, 0x4, 2'000'000); }, 0x5,
       {0x5, 0x5, 0x1}, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    reg_device dev;
    r.install(dev);
    vesk::mmio_region regs = dev.region();
    regs.write32(0x10, static_cast<uint32_t>(r.write));
    std::vector<uint64_t> got;
    for (size_t i = 0; i < r.reads.size(); i++) {
      got.push_back(regs.read32(0x10));
      advance_ms(r.advance_ms_between);
    }
    EXPECT_EQ(got, r.reads);
  }
}

TEST(DriverBench, AnAddressOutsideHandedOutMemoryFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(dma_at(0x1000, 16), nullptr), "no memory the system handed out");
  EXPECT_NONFATAL_FAILURE(
      EXPECT_EQ(dma_at(reinterpret_cast<uintptr_t>(vesk::heap_area_start()) + vesk::heap_size - 8, 16), nullptr),
      "no memory the system handed out");
  EXPECT_TRUE(heap_below_4g());
}

int probed_location = -1;
int test_probe(vesk::pci_function* func) {
  probed_location = func->location;
  return func->membase == 0 ? -1 : 0;
}
void test_remove(vesk::pci_function*) {}
constexpr vesk::pci_id_entry test_ids[] = {{"test-nic", 0x1234, 0x5678, 7}};
constexpr vesk::pci_driver_desc test_drivers[] = {{.ids = test_ids, .probe = test_probe, .remove = test_remove}};

// The register file is as strict as the hardware: outside the BAR, at an
// offset the model never declared, with another width, or setting a bit the
// register does not have, an access fails the test with the offset named.
TEST(DriverBench, AStrictModelFailsAccessesTheHardwareDoesNotHave) {
  bench_function f(vesk::pci_location(0, 30, 0), 0x8086, 0x100e);
  vesk::mmio_region r = f.regs.region();
  EXPECT_NONFATAL_FAILURE(r.write32(0x20000, 1), "at 0x20000 lies outside the region's 0x20000 bytes");
  EXPECT_NONFATAL_FAILURE(r.read32(0x1fffe), "at 0x1fffe lies outside");
  f.regs.declare(0x10, reg_device::w32, 0x0000ffff);
  f.regs.declare_block(0x100, 4, 8, reg_device::w32 | reg_device::w64);
  r.write32(0x10, 0x1234);
  r.write64(0x118, 7);
  EXPECT_EQ(f.regs.read(0x10, 4), 0x1234u);
  EXPECT_NONFATAL_FAILURE(r.write32(0x14, 1), "at 0x14: the model has no register there");
  EXPECT_NONFATAL_FAILURE(r.read32(0x104), "at 0x104: the model has no register there");
  EXPECT_NONFATAL_FAILURE(r.write16(0x10, 1), "at 0x10: the register is not accessed with that width");
  EXPECT_NONFATAL_FAILURE(r.write32(0x10, 0x10000), "sets bits 0x10000 the register does not act on");
  EXPECT_NONFATAL_FAILURE(reg_device::check_bits("receive descriptor word 1", 0x4000, 0x80000003, 0x3),
                          "receive descriptor word 1 at 0x4000 carries bits 0x80000000");
  // A refused write is not stored.
  EXPECT_EQ(f.regs.read(0x10, 4), 0x1234u);
  EXPECT_EQ(f.regs.refusals.size(), 6u);
}

// The steered heap fails exactly the allocation asked for, counts every
// request, and gives the heap back as it was.
TEST(SteeredHeap, FailsTheNthAllocationOnlyOrEveryOneFromIt) {
  vesk::heap_init();
  heap_census census;
  steered_heap steer;
  steer.fail_at(2);
  void* blocks[4];
  for (void*& b : blocks) b = vesk::malloc(40);
  EXPECT_NE(blocks[0], nullptr);
  EXPECT_NE(blocks[1], nullptr);
  EXPECT_EQ(blocks[2], nullptr);
  EXPECT_NE(blocks[3], nullptr);
  EXPECT_TRUE(steer.failed());
  EXPECT_EQ(steer.allocations(), 4u);
  for (void* b : blocks) vesk::free(b);
  EXPECT_TRUE(census.back());

  steer.fail_from(1);
  void* first = vesk::heap_alloc_aligned(64, 64, 0);
  EXPECT_NE(first, nullptr);
  for (int i = 0; i < 3; i++) EXPECT_EQ(vesk::heap_alloc_aligned(64, 64, 0), nullptr) << i;
  vesk::heap_free_sized(first, 64);
  steer.fail_at(-1);
  void* again = vesk::malloc(8);
  EXPECT_NE(again, nullptr);
  vesk::free(again);
  EXPECT_TRUE(census.back());
}

// A placed block starts where the test said, is memory a model may reach,
// straddles 4 GiB or lies above 1 GiB as asked, and goes back through the
// heap's own free; a request of another size is not the one placed.
TEST(SteeredHeap, PlacesTheNamedBlockWhereTheTestSays) {
  vesk::heap_init();
  heap_census census;
  steered_heap steer;
  struct row {
    uint64_t address;
    size_t size;
  };
  for (const row& r : {row{0xfffff800, 0x1000}, row{0x40000000, 1536}, row{0x50000ff0, 64}}) {
    SCOPED_TRACE(r.address);
    steer.place_next(r.address, r.size);
    void* other = vesk::heap_alloc_aligned(r.size + 32, 8, 0);
    EXPECT_TRUE(steer.placement_waiting());
    void* placed = vesk::heap_alloc_aligned(r.size, 8, 0);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(placed), r.address);
    EXPECT_FALSE(steer.placement_waiting());
    uint8_t* bytes = dma_at(r.address, r.size);
    ASSERT_EQ(bytes, placed);
    std::memset(bytes, 0xa5, r.size);
    EXPECT_EQ(bytes[r.size - 1], 0xa5);
    EXPECT_EQ(steer.placed_live(), 1u);
    vesk::heap_free_sized(placed, r.size);
    EXPECT_EQ(steer.placed_live(), 0u);
    EXPECT_FALSE(steered_heap::holds(r.address, 1));
    vesk::heap_free_sized(other, r.size + 32);
  }
  EXPECT_TRUE(census.back());
}

TEST(DriverBench, AFunctionReachesTheProbeAsTheEfiDriverHandsItOver) {
  // Function 1 is seen only beside a multi-function function 0: none from
  // an earlier test may stand at 00:06.0.
  pci_reset();
  bench_function pci(vesk::pci_location(0, 6, 1), 0x1234, 0x5678);
  pci.config().set8(0x08, 0x03);  // revision
  ASSERT_EQ(pci.probe(test_drivers), 0);
  EXPECT_EQ(probed_location, vesk::pci_location(0, 6, 1));
  EXPECT_EQ(pci.func.membase, pci.bar_base());
  EXPECT_EQ(pci.func.id->driver_data, 7u);
  EXPECT_STREQ(pci.func.dev.driver_name, "test-nic");
  // The BAR's registers are the modelled ones.
  vesk::mmio_map(pci.func.membase).write32(0x40, 0xabcd);
  EXPECT_EQ(pci.regs.writes_to(0x40), std::vector<uint64_t>{0xabcd});
}

TEST(DriverBench, FunctionsMadeOneAfterAnotherEachGetAMemoryBarBelow4GiB) {
  // More than the 32 slots of bus addresses there are: a function that
  // went gives its slot back.
  for (int i = 0; i < 40; i++) {
    bench_function pci(vesk::pci_location(0, 6, 0), 0x1234, 0x5678);
    uint32_t bar0 = pci.config().get32(0x10);
    ASSERT_NE(bar0, 0u) << "function " << i;
    ASSERT_EQ(bar0, pci.bar_base()) << "function " << i;
    ASSERT_EQ(pci.probe(test_drivers), 0) << "function " << i;
  }
}

TEST(DriverBench, FunctionsOnTheBenchAtOnceHaveBarsApart) {
  bench_function a(vesk::pci_location(0, 6, 0), 0x1234, 0x5678);
  bench_function b(vesk::pci_location(0, 7, 0), 0x1234, 0x5678);
  EXPECT_NE(a.bar_base(), b.bar_base());
  EXPECT_GE(b.bar_base() > a.bar_base() ? b.bar_base() - a.bar_base() : a.bar_base() - b.bar_base(), 0x20000u);
}

class HighMemory : public net_test::NetTest {};

// A transmit buffer above 4 GiB reaches the gigabit adapter with its whole
// 64-bit address.
TEST_F(HighMemory, TheGigabitDriverHandsOverTheWholeAddress) {
  high_memory high;
  ASSERT_GT(high.address(), uint64_t{0xffffffff});
  bench_function pci(vesk::pci_location(0, 7, 0), 0x8086, 0x100e);
  inic_test::ring_model rings(pci.regs, inic_test::gigabit_rings);
  pci.regs.regs[0x5400] = 0x211b0000;
  pci.regs.regs[0x5404] = 0x80000201;
  ASSERT_EQ(pci.probe(), 0);
  vesk::network_device* dev = pci.netdev();
  ASSERT_EQ(dev->op->open(dev), 0);
  vesk::iochunk c = high.chunk(128, 60, 0x77);
  ASSERT_EQ(dev->op->transmit(dev, vesk::borrowed_chunk(&c)), 0);
  ASSERT_EQ(rings.wire.frames.size(), 1u);
  EXPECT_EQ(rings.wire.frames[0].bytes, std::vector<uint8_t>(60, 0x77));
  dev->op->close(dev);
  pci.remove();
  expect_heap_back();
}

}  // namespace
