/*
 * Drives the PCI core against a modelled configuration space: reading a function into a record,
 * BAR handling, enabling, capability search, configuration save and restore, driver matching and
 * the scan of the "PCI" root. A test sets up register contents, has the core work on a record,
 * then checks the record, the registers and the log of accesses. Most records come from the
 * fixture's read helper, while the root tests let the scan create them and watch it through probe
 * and remove calls. The model is shared state, so it is reset for each test and for each row of
 * the tables.
 */
#include "drivers/bus/pci.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "support/fake_pci_space.h"

namespace {

using vesk::pci_function;
using vesk::test::pci;

constexpr uint16_t loc(uint32_t bus, uint32_t dev, uint32_t fn) {
  return vesk::pci_location(bus, dev, fn);
}

class PciCore : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::test::pci_reset();
    vesk::heap_init();
  }
  // A record as the creators hand it to the core: zeroed, location set.
  pci_function read(uint16_t location, int* rc = nullptr) {
    // Starting from zero matters to later checks: a base address that no BAR supplies must compare
    // equal to 0, and a record without a match must still have a null driver.
    pci_function f{};
    f.location = location;
    int r = vesk::pci_function_read_ids(&f);
    // Callers that pass no rc go on without learning of a failure, so they must have added a
    // function that can be read.
    if (rc) *rc = r;
    return f;
  }
  vesk::test::pci_platform seam;
};

// ---- reading a function ----

TEST_F(PciCore, ReadingAFunction) {
  // Rows that stop early leave membase and ioaddr at 0. For absent functions the two are not
  // looked at.
  struct row {
    const char* name;
    std::function<void()> setup;
    uint16_t location;
    bool present;
    uint64_t membase;
    uint64_t ioaddr;
  };
  const row rows[] = {
      {"all ones is absent", [] { pci().add(loc(0, 2, 0), 0xffff, 0xffff); }, loc(0, 2, 0), false},
      {"zero is absent", [] { pci().add(loc(0, 2, 0), 0, 0); }, loc(0, 2, 0), false},
      {"nothing there", [] {}, loc(0, 2, 0), false},
      {"function 3 of a single-function device",
       [] {
         // Function 0 leaves bit 7 of its header type at 0x0e clear, so function 3 must be
         // reported absent although the model would answer for it.
         pci().add(loc(0, 3, 0), 0x8086, 0x100e);
         pci().add(loc(0, 3, 3), 0x8086, 0x100f);
       },
       loc(0, 3, 3), false},
      {"function 3 of a multi-function device",
       [] {
         // Bit 7 of the header type in function 0 marks a multi-function device, which is what
         // makes function 3 count here.
         pci().add(loc(0, 3, 0), 0x8086, 0x100e).set8(0x0e, 0x80);
         pci().add(loc(0, 3, 3), 0x8086, 0x100f);
       },
       loc(0, 3, 3), true},
      {"function 3 with function 0 absent reads", [] { pci().add(loc(0, 3, 3), 0x8086, 0x100f); },
       loc(0, 3, 3), true},
      {"64-bit BAR with upper half 0",
       [] {
         auto& f = pci().add(loc(0, 4, 0), 0x1af4, 0x1000);
         // The low bits 0xc mean a 64-bit, prefetchable memory BAR, so it also takes up the
         // register at 0x14. The next BAR is the one at 0x18, whose I/O flag is removed to give
         // 0xc000.
         f.set32(0x10, 0xfebc000c);
         f.set32(0x14, 0x00000000);
         f.set32(0x18, 0x0000c001);
       },
       loc(0, 4, 0), true, 0xfebc0000, 0xc000},
      {"64-bit BAR with upper half set",
       [] {
         auto& f = pci().add(loc(0, 4, 0), 0x1af4, 0x1000);
         // The upper half lands above bit 31, so 0x0000c001 and 0xfebc0000 make
         // 0x0000c001febc0000. The I/O address stays 0 because 0x14 is not a BAR of its own.
         f.set32(0x10, 0xfebc000c);
         f.set32(0x14, 0x0000c001);  // would be an I/O BAR if read as one
       },
       loc(0, 4, 0), true, 0x0000c001febc0000ull, 0},
      {"reserved memory type with the 64-bit bit still has an upper half",
       [] {
         auto& f = pci().add(loc(0, 4, 0), 0x1af4, 0x1000);
         // Bits 2 and 1 are both set, which is the reserved type. Bit 2 alone decides that 0x14 is
         // skipped, but the expected base has only the lower half.
         f.set32(0x10, 0xfebc0006);
         f.set32(0x14, 0x0000c001);  // the upper half, not an I/O BAR
       },
       loc(0, 4, 0), true, 0xfebc0000, 0},
      {"unassigned memory BAR leaves it to the next",
       [] {
         auto& f = pci().add(loc(0, 5, 0), 0x10ec, 0x8139);
         f.set32(0x10, 0x0000e001);
         // An address of 0 counts as not assigned, so the search goes on to 0x18. The BAR at 0x1c
         // is then ignored, because the first assigned memory BAR wins.
         f.set32(0x14, 0x00000000);
         f.set32(0x18, 0xfeb00000);
         f.set32(0x1c, 0xfea00000);
       },
       loc(0, 5, 0), true, 0xfeb00000, 0xe000},
  };
  for (const row& r : rows) {
    // Without this a function added by an earlier row would still answer, and the row that expects
    // nothing there could fail.
    vesk::test::pci_reset();
    r.setup();
    int rc;
    pci_function f = read(r.location, &rc);
    if (!r.present) {
      EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::enodev)) << r.name;
      continue;
    }
    ASSERT_EQ(rc, 0) << r.name;
    EXPECT_EQ(f.membase, r.membase) << r.name;
    EXPECT_EQ(f.ioaddr, r.ioaddr) << r.name;
    EXPECT_EQ(f.dev.desc.io_address, r.ioaddr) << r.name;
  }
}

TEST_F(PciCore, FunctionIsNamedAndDescribed) {
  auto& m = pci().add(loc(0x1f, 0x1a, 7), 0x8086, 0x10d3);
  // The class code is the upper 24 bits of this register: 0x02000003 shifted right by 8 is
  // 0x020000.
  m.set32(0x08, 0x02000003);  // network controller, revision 3
  m.set8(0x3c, 11);
  m.set8(0x0e, 0x00);
  // Function 7 is only accepted because function 0 has the multi-function bit set; the header type
  // of function 7 itself has it clear.
  pci().add(loc(0x1f, 0x1a, 0), 0x8086, 0x10d3).set8(0x0e, 0x80);
  int rc;
  pci_function f = read(loc(0x1f, 0x1a, 7), &rc);
  ASSERT_EQ(rc, 0);
  // Bus and device are printed as two hex digits each, so device 0x1a appears as 1a and not as 26.
  EXPECT_STREQ(f.dev.name, "PCI1f:1a.7");
  EXPECT_EQ(f.vendor, 0x8086);
  EXPECT_EQ(f.device, 0x10d3);
  EXPECT_EQ(f.class_code, 0x020000u);
  EXPECT_EQ(f.irq, 11);
  EXPECT_EQ(f.dev.desc.bus_type, vesk::hw_bus_type::pci);
  EXPECT_EQ(f.dev.desc.location, loc(0x1f, 0x1a, 7));
  EXPECT_EQ(f.dev.desc.vendor, 0x8086u);
  EXPECT_EQ(f.dev.desc.class_code, 0x020000u);
  EXPECT_EQ(f.dev.desc.irq, 11u);
}

// ---- BARs ----

TEST_F(PciCore, BarSizing) {
  struct row {
    const char* name;
    uint32_t bar;
    uint32_t size;
    uint32_t expected;
  };
  const row rows[] = {
      {"I/O BAR of 256 ports", 0x0000c001, 0x100, 0x100},
      {"memory BAR of 128 KiB", 0xfebc0000, 0x20000, 0x20000},
      {"prefetchable 64-bit memory BAR", 0xfe00000c, 0x4000, 0x4000},
      {"unimplemented BAR", 0x00000000, 0, 0},
  };
  for (const row& r : rows) {
    vesk::test::pci_reset();
    auto& m = pci().add(loc(0, 6, 0), 0x8086, 0x1209);
    m.set16(0x04, 0x0007);
    m.set32(0x10, r.bar);
    m.bar_size[0] = r.size;
    pci_function f = read(loc(0, 6, 0));
    EXPECT_EQ(vesk::pci_bar_length(&f, 0x10), r.expected) << r.name;
    // Sizing leaves the register and the command word as they were.
    EXPECT_EQ(m.get32(0x10), r.bar) << r.name;
    EXPECT_EQ(m.get16(0x04), 0x0007) << r.name;
    // Exactly one write to the command register is expected, and it carries the old value, so no
    // write may clear the decode bits during sizing.
    auto command_writes = pci().writes_to(loc(0, 6, 0), 0x04);
    ASSERT_EQ(command_writes.size(), 1u) << r.name;
    EXPECT_EQ(command_writes[0].value, 0x0007u) << r.name;
  }
}

TEST_F(PciCore, BarBaseClearsFlagBits) {
  auto& m = pci().add(loc(0, 7, 0), 0x8086, 0x1209);
  m.set32(0x10, 0xfebf1008);
  m.set32(0x14, 0x0000d0e1);
  pci_function f = read(loc(0, 7, 0));
  // A memory BAR has its flags in the low four bits and an I/O BAR in the low two: 0xfebf1008
  // becomes 0xfebf1000 and 0xd0e1 becomes 0xd0e0. The plain read below keeps them.
  EXPECT_EQ(vesk::pci_bar_base(&f, 0x10), 0xfebf1000u);
  EXPECT_EQ(vesk::pci_bar_base(&f, 0x14), 0xd0e0u);
  EXPECT_EQ(vesk::pci_bar_read(&f, 0x14), 0xd0e1u);
}

// ---- enabling ----

TEST_F(PciCore, EnableWritesOnlyWhatIsMissing) {
  struct row {
    const char* name;
    uint16_t command;
    uint8_t latency;
    int command_writes;
    uint16_t command_after;
    int latency_writes;
    uint8_t latency_after;
  };
  // The bits wanted are 0x0007 and the others must survive: 0x0402 becomes 0x0407. The latency is
  // only ever raised to 32, so 64 stays. Where nothing is missing, no write at all may happen.
  const row rows[] = {
      {"all enabled, latency 32", 0x0107, 32, 0, 0x0107, 0, 32},
      {"memory only, latency 0", 0x0402, 0, 1, 0x0407, 1, 32},
      {"latency high already", 0x0000, 64, 1, 0x0007, 0, 64},
  };
  for (const row& r : rows) {
    vesk::test::pci_reset();
    auto& m = pci().add(loc(0, 8, 0), 0x8086, 0x1229);
    m.set16(0x04, r.command);
    m.set8(0x0d, r.latency);
    pci_function f = read(loc(0, 8, 0));
    vesk::pci_enable_function(&f);
    // The log is not cleared after the read helper, so a write made while reading the function
    // would be counted here too.
    EXPECT_EQ(pci().writes_to(loc(0, 8, 0), 0x04).size(), size_t(r.command_writes)) << r.name;
    EXPECT_EQ(m.get16(0x04), r.command_after) << r.name;
    EXPECT_EQ(pci().writes_to(loc(0, 8, 0), 0x0d).size(), size_t(r.latency_writes)) << r.name;
    EXPECT_EQ(m.get8(0x0d), r.latency_after) << r.name;
  }
}

// ---- capabilities ----

TEST_F(PciCore, CapabilityList) {
  struct row {
    const char* name;
    std::function<void(vesk::test::pci_function_model&)> setup;
    uint8_t wanted;
    uint32_t expected;
  };
  const row rows[] = {
      {"found second in the list",
       [](auto& m) {
         // Bit 4 of the status word says that a capability list exists; without it the pointer at
         // 0x34 would not be followed.
         m.set16(0x06, 0x0010);
         m.set8(0x34, 0x40);
         m.set8(0x40, 0x01);  // power management
         m.set8(0x41, 0x50);
         m.set8(0x50, 0x05);  // MSI
         m.set8(0x51, 0x00);
       },
       0x05, 0x50},
      {"absent ends at a null pointer",
       [](auto& m) {
         m.set16(0x06, 0x0010);
         m.set8(0x34, 0x40);
         m.set8(0x40, 0x01);
         m.set8(0x41, 0x00);
       },
       0x11, 0},
      {"low bits of pointers ignored",
       [](auto& m) {
         m.set16(0x06, 0x0010);
         // The two low bits are dropped, so 0x43 leads to 0x40.
         m.set8(0x34, 0x43);
         m.set8(0x40, 0x09);
       },
       0x09, 0x40},
      {"a pointer into the header ends the walk",
       [](auto& m) {
         m.set16(0x06, 0x0010);
         // 0x3c lies inside the 64-byte header. The wanted id is placed there so that a walk
         // without a lower bound would find it and fail the row.
         m.set8(0x34, 0x3c);
         m.set8(0x3c, 0x05);
       },
       0x05, 0},
      {"an id of 0xff ends the walk",
       [](auto& m) {
         m.set16(0x06, 0x0010);
         m.set8(0x34, 0x40);
         // The entry still links to 0x50, where the wanted id is, so going on past 0xff would give
         // 0x50 instead of 0.
         m.set8(0x40, 0xff);
         m.set8(0x41, 0x50);
         m.set8(0x50, 0x05);
       },
       0x05, 0},
      {"a loop gives up",
       [](auto& m) {
         m.set16(0x06, 0x0010);
         m.set8(0x34, 0x40);
         m.set8(0x40, 0x01);
         // The entry points to itself and never holds the wanted id, so only a limit on the number
         // of steps ends this walk.
         m.set8(0x41, 0x40);
       },
       0x05, 0},
      {"CardBus header keeps its pointer at 0x14",
       [](auto& m) {
         m.set16(0x06, 0x0010);
         // The low seven bits give header type 2, CardBus; bit 7 is the multi-function flag and
         // must be masked off first. The pointer at 0x34 is zero, so looking there would find
         // nothing.
         m.set8(0x0e, 0x82);
         m.set8(0x14, 0x80);
         m.set8(0x34, 0x00);
         m.set8(0x80, 0x10);
       },
       0x10, 0x80},
  };
  for (const row& r : rows) {
    vesk::test::pci_reset();
    auto& m = pci().add(loc(0, 9, 0), 0x14e4, 0x1677);
    r.setup(m);
    pci_function f = read(loc(0, 9, 0));
    // Drops the reads made while the record was filled, so the bound below covers the search
    // alone. It allows 3 + 2 * 48 = 99 reads, and 48 is the number of dwords between 0x40 and
    // 0x100.
    pci().log.clear();
    EXPECT_EQ(vesk::pci_capability_find(&f, r.wanted), r.expected) << r.name;
    // Status, header type and pointer, then two reads per step at most.
    EXPECT_LE(pci().log.size(), 3u + 2 * 48) << r.name;
  }
}

TEST_F(PciCore, NoCapabilityListIsNotRead) {
  auto& m = pci().add(loc(0, 9, 0), 0x14e4, 0x1677);
  // The list bit is clear although a pointer and the wanted id are in place, so a search that
  // ignored the status word would return 0x40.
  m.set16(0x06, 0x0000);
  m.set8(0x34, 0x40);
  m.set8(0x40, 0x05);
  pci_function f = read(loc(0, 9, 0));
  pci().log.clear();
  EXPECT_EQ(vesk::pci_capability_find(&f, 0x05), 0u);
  EXPECT_EQ(pci().reads_of(loc(0, 9, 0), 0x34), 0u);
}

// ---- configuration save and restore ----

TEST_F(PciCore, SaveAndRestoreSkipExcludedDwords) {
  auto& m = pci().add(loc(0, 10, 0), 0x8086, 0x10f5);
  // Each dword repeats its own index in all four bytes, so a value stored in the wrong slot is
  // noticed: register 0x40 is dword 16 and holds 0x10101010. Starting at 0x08 leaves the ids
  // intact for the read below.
  for (uint32_t reg = 0x08; reg < 0x100; reg += 4) m.set32(reg, 0x01010101u * (reg / 4));
  pci_function f = read(loc(0, 10, 0));
  uint32_t saved[vesk::pci_config_save_dwords];
  // A filler that differs from the register contents makes it visible whether the save wrote to an
  // excluded slot.
  std::fill(std::begin(saved), std::end(saved), 0x5a5a5a5au);
  // The list holds register offsets and ends with 0xff.
  const uint8_t exclude[] = {0x04, 0xff};
  vesk::pci_config_save(&f, saved, exclude);
  EXPECT_EQ(saved[0], 0x10f58086u);
  EXPECT_EQ(saved[1], 0x5a5a5a5au);  // excluded slot untouched
  EXPECT_EQ(saved[0x40 / 4], 0x10101010u);

  pci().log.clear();
  vesk::pci_config_restore(&f, saved, exclude);
  std::vector<uint32_t> written;
  for (const auto& a : pci().log) {
    ASSERT_TRUE(a.write);
    written.push_back(a.reg);
  }
  // 256 bytes are 64 dwords, less the one excluded. With 0x00 first and 0x08 second, it is 0x04
  // that was left out, and the filler in its slot never reaches the device.
  ASSERT_EQ(written.size(), 63u);
  EXPECT_EQ(written.front(), 0x00u);
  EXPECT_EQ(written[1], 0x08u);
  EXPECT_EQ(written.back(), 0xfcu);
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
}

TEST_F(PciCore, RestoreWithoutExclusionsWritesAll) {
  pci().add(loc(0, 10, 0), 0x8086, 0x10f5);
  pci_function f = read(loc(0, 10, 0));
  uint32_t saved[vesk::pci_config_save_dwords] = {};
  pci().log.clear();
  // A null list means no exclusions. The log holds reads as well as writes, so 64 entries also
  // rule out reading anything back.
  vesk::pci_config_restore(&f, saved, nullptr);
  EXPECT_EQ(pci().log.size(), 64u);
}

// ---- driver matching ----

int probe_ok(pci_function*) { return 0; }
void remove_nothing(pci_function*) {}

// The last field is different in each entry of these tables, so driver_data tells which entry
// matched. "first-b" has the same ids as "first-a" and must lose to it.
constexpr vesk::pci_id_entry first_ids[] = {
    {"first-a", 0x8086, 0x100e, 1},
    {"first-b", 0x8086, 0x100e, 2},
};
constexpr vesk::pci_id_entry second_ids[] = {
    {"second", 0x8086, 0x100e, 3},
    {"second-any-device", 0x10ec, vesk::pci_any_id, 4},
};
constexpr vesk::pci_id_entry storage_ids[] = {
    {"storage-only", vesk::pci_any_id, vesk::pci_any_id, 5},
};
constexpr vesk::pci_id_entry wildcard_ids[] = {
    {"anything", vesk::pci_any_id, vesk::pci_any_id, 6},
};

// Order decides between overlapping drivers. The storage driver compares only the top class byte,
// so 0x010700 fits 0x010000 under the mask 0xff0000. The wildcard driver has a mask of 0, which
// accepts any class, and therefore has to come last.
constexpr vesk::pci_driver_desc match_drivers[] = {
    {first_ids, 0, 0, probe_ok, remove_nothing, nullptr},
    {second_ids, 0, 0, probe_ok, remove_nothing, nullptr},
    {storage_ids, 0x010000, 0xff0000, probe_ok, remove_nothing, nullptr},
    {wildcard_ids, 0, 0, probe_ok, remove_nothing, nullptr},
};

TEST_F(PciCore, DriverMatchFollowsTableOrder) {
  vesk::table_override<vesk::pci_driver_desc> drivers(vesk::pci_driver_table, match_drivers);
  struct row {
    const char* name;
    uint16_t vendor, device;
    uint32_t class_code;
    const char* driver_name;
    uint64_t driver_data;
  };
  const row rows[] = {
      {"earlier driver, earlier entry", 0x8086, 0x100e, 0x020000, "first-a", 1},
      {"vendor wildcard in a later driver", 0x10ec, 0x8139, 0x020000, "second-any-device", 4},
      {"class mask keeps storage to its driver", 0x1000, 0x0030, 0x010700, "storage-only", 5},
      {"class mask skips a network function", 0x1000, 0x0030, 0x020000, "anything", 6},
  };
  for (const row& r : rows) {
    vesk::test::pci_reset();
    // The low byte of the register is the revision, so the class code moves up by 8: 0x010700 is
    // stored as 0x01070000.
    pci().add(loc(0, 11, 0), r.vendor, r.device).set32(0x08, r.class_code << 8);
    pci_function f = read(loc(0, 11, 0));
    ASSERT_EQ(vesk::pci_driver_match(&f), 0) << r.name;
    EXPECT_STREQ(f.dev.driver_name, r.driver_name) << r.name;
    ASSERT_NE(f.id, nullptr) << r.name;
    EXPECT_EQ(f.id->driver_data, r.driver_data) << r.name;
  }
}

TEST_F(PciCore, NoDriverIsNoSuchFile) {
  // Only the first two drivers are offered, which leaves out both sets of full wildcards, so
  // 0x1234:0x5678 has nothing to match.
  vesk::table_override<vesk::pci_driver_desc> drivers(
      vesk::pci_driver_table, vesk::table<vesk::pci_driver_desc>(match_drivers, 2));
  pci().add(loc(0, 11, 0), 0x1234, 0x5678);
  pci_function f = read(loc(0, 11, 0));
  EXPECT_TRUE(vesk::error_is(vesk::pci_driver_match(&f), vesk::errnum::enoent));
  EXPECT_EQ(f.driver, nullptr);
}

// ---- the "PCI" root ----

std::vector<std::string> journal;

int root_probe(pci_function* f) {
  journal.push_back(std::string("probe ") + f->dev.name);
  // Vendor 0xbad0 stands for a device whose driver fails; the journal entry is made first, so the
  // attempt still shows.
  if (f->vendor == 0xbad0) return vesk::error_code(vesk::errnum::eio, vesk::errfile_pci);
  return 0;
}
void root_remove(pci_function* f) { journal.push_back(std::string("remove ") + f->dev.name); }

constexpr vesk::pci_id_entry root_ids[] = {
    {"test-nic", vesk::pci_any_id, vesk::pci_any_id, 0},
};
constexpr vesk::pci_driver_desc root_drivers[] = {
    {root_ids, 0, 0, root_probe, root_remove, nullptr},
};

// Adds to the base fixture what a scan needs: a table whose single driver accepts any function,
// and a root with no children. The root and the scan limit are globals, so they are put back to a
// known state around each test.
class PciRoot : public PciCore {
 protected:
  void SetUp() override {
    // The override hides the base version, so it has to be called for the model and the heap to be
    // set up.
    PciCore::SetUp();
    journal.clear();
    vesk::list_init(&vesk::pci_root.dev.children);
  }
  // The test without a scan limit relies on finding 0 here, whatever ran before it.
  void TearDown() override { vesk::pci_scan_limit = 0; }
  vesk::table_override<vesk::pci_driver_desc> drivers{vesk::pci_driver_table, root_drivers};
};

TEST_F(PciRoot, NoScanLimitFindsNothing) {
  pci().add(loc(0, 1, 0), 0x8086, 0x100e);
  EXPECT_EQ(vesk::pci_root_probe(&vesk::pci_root), 0);
  EXPECT_TRUE(journal.empty());
  EXPECT_TRUE(vesk::list_empty(&vesk::pci_root.dev.children));
}

TEST_F(PciRoot, ScanBindsAndRemovesNewestFirst) {
  // The limit must lie above each location used. In the usual packing of eight functions to a
  // device, device 3 function 0 is 0x18, below 0x20.
  vesk::pci_scan_limit = 0x20;
  pci().add(loc(0, 1, 0), 0x8086, 0x100e);
  pci().add(loc(0, 2, 0), 0xbad0, 0x0001);
  pci().add(loc(0, 3, 0), 0x1af4, 0x1000);
  // The failed probe of device 2 neither stops the scan nor changes its result: device 3 is still
  // probed and 0 is returned.
  ASSERT_EQ(vesk::pci_root_probe(&vesk::pci_root), 0);
  EXPECT_EQ(journal,
            (std::vector<std::string>{"probe PCI00:01.0", "probe PCI00:02.0", "probe PCI00:03.0"}));
  journal.clear();
  vesk::pci_root_remove(&vesk::pci_root);
  // The function whose probe failed was never kept.
  EXPECT_EQ(journal, (std::vector<std::string>{"remove PCI00:03.0", "remove PCI00:01.0"}));
  EXPECT_TRUE(vesk::list_empty(&vesk::pci_root.dev.children));
}

TEST_F(PciRoot, OutOfMemoryRemovesWhatWasBound) {
  vesk::pci_scan_limit = 0x20;
  pci().add(loc(0, 1, 0), 0x8086, 0x100e);
  pci().add(loc(0, 3, 0), 0x1af4, 0x1000);
  // Fill the heap with blocks the size of a function record, then give
  // exactly one back: the scan gets one record and no second.
  std::vector<void*> blocks;
  while (void* b = vesk::malloc(sizeof(pci_function))) blocks.push_back(b);
  ASSERT_FALSE(blocks.empty());
  // Frees a block of exactly the record's size, so one allocation of a record can succeed while
  // the rest of the heap stays taken.
  vesk::free(blocks.back());
  blocks.pop_back();
  int rc = vesk::pci_root_probe(&vesk::pci_root);
  // The filler blocks go back before the checks, so the result is kept in rc first.
  for (void* b : blocks) vesk::free(b);
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::enomem));
  // Running out of memory for a later function undoes the scan: the function already bound is
  // removed and the list ends empty.
  EXPECT_EQ(journal, (std::vector<std::string>{"probe PCI00:01.0", "remove PCI00:01.0"}));
  EXPECT_TRUE(vesk::list_empty(&vesk::pci_root.dev.children));
}

TEST_F(PciRoot, QuiesceTurnsBusMasteringOff) {
  vesk::pci_scan_limit = 0x20;
  pci().add(loc(0, 1, 0), 0x8086, 0x100e).set16(0x04, 0x0007);
  ASSERT_EQ(vesk::pci_root_probe(&vesk::pci_root), 0);
  vesk::pci_root.ops->quiesce(&vesk::pci_root);
  // Bit 2 is bus mastering: 0x0007 becomes 0x0003, and I/O and memory decoding stay on.
  EXPECT_EQ(pci().at(loc(0, 1, 0)).get16(0x04), 0x0003);
  // Quiescing leaves the function bound, so it still has to be removed before the test ends.
  vesk::pci_root_remove(&vesk::pci_root);
}

}  // namespace
