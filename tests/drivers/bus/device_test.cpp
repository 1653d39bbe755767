/*
 * Runs the bus root probe and remove passes over a substituted table of four fake roots and checks
 * which callbacks run, and in what order. Each callback appends its verb and the root's name to
 * one shared journal, which the tests compare whole and clear between passes. The fixture swaps
 * the table in for one test and resets the list links afterwards, since the roots are static and
 * would otherwise carry old links into the next test. One test stands apart and pins the order of
 * the real table.
 */
#include "drivers/bus/device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errfile.h"
#include "core/errors.h"
#include "core/lifecycle.h"

namespace {

using vesk::bus_root;

std::vector<std::string> journal;

int probe_ok(bus_root* r) {
  journal.push_back(std::string("probe ") + r->dev.name);
  return 0;
}
int probe_fails(bus_root* r) {
  journal.push_back(std::string("probe ") + r->dev.name);
  return vesk::error_code(vesk::errnum::enoent, vesk::errfile_device);
}
void remove_root(bus_root* r) { journal.push_back(std::string("remove ") + r->dev.name); }
void quiesce_root(bus_root* r) { journal.push_back(std::string("quiesce ") + r->dev.name); }

constexpr vesk::bus_root_ops ok_ops = {probe_ok, remove_root, quiesce_root};
constexpr vesk::bus_root_ops failing_ops = {probe_fails, remove_root, quiesce_root};
constexpr vesk::bus_root_ops quiet_ops = {probe_ok, remove_root, nullptr};

constinit bus_root first = vesk::bus_root_static(first, "first", &ok_ops);
constinit bus_root broken = vesk::bus_root_static(broken, "broken", &failing_ops);
constinit bus_root second = vesk::bus_root_static(second, "second", &ok_ops);
constinit bus_root quiet = vesk::bus_root_static(quiet, "quiet", &quiet_ops);

// The failing root sits between good ones, so a pass that stopped at the first error would miss
// "second" and "quiet".
bus_root* const test_roots[] = {&first, &broken, &second, &quiet};

class DeviceModel : public ::testing::Test {
 protected:
  void SetUp() override { journal.clear(); }
  void TearDown() override {
    vesk::list_init(&vesk::hw_device_list);
    for (bus_root* r : test_roots) vesk::list_init(&r->dev.siblings);
  }
  vesk::table_override<bus_root*> roots{vesk::bus_root_table, test_roots};
};

TEST(DeviceModelTable, RootsProbeInTheOrderTheSystemFixes) {
  std::vector<std::string> names;
  for (bus_root* r : vesk::bus_root_table) names.push_back(r->dev.name);
  EXPECT_EQ(names, (std::vector<std::string>{"3c509", "EFI", "EISA", "Hyper-V", "ISA", "ISAPnP",
                                             "MCA", "PCI"}));
}

TEST_F(DeviceModel, FailedRootIsUnlinkedAndNeverRemoved) {
  vesk::hwdev_probe_roots();
  EXPECT_EQ(journal, (std::vector<std::string>{"probe first", "probe broken", "probe second",
                                               "probe quiet"}));
  journal.clear();
  vesk::hwdev_remove_roots(0);
  // Reverse of table order, without the root whose probe failed.
  EXPECT_EQ(journal, (std::vector<std::string>{"remove quiet", "remove second", "remove first"}));
  EXPECT_TRUE(vesk::list_empty(&vesk::hw_device_list));
}

TEST_F(DeviceModel, BootingOnlyQuiescesAndKeepsEveryRecord) {
  vesk::hwdev_probe_roots();
  journal.clear();
  vesk::hwdev_remove_roots(vesk::stop_flag_booting);
  // Four roots give two entries: "broken" was dropped at probe, and "quiet" has a null quiesce
  // callback that must be skipped.
  EXPECT_EQ(journal, (std::vector<std::string>{"quiesce second", "quiesce first"}));
  EXPECT_FALSE(vesk::list_empty(&vesk::hw_device_list));
}

}  // namespace
