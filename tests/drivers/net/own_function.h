// A driver test whose adapter comes up on a PCI function record of its
// own, as the PCI layer leaves it after reading the I/O BAR (the base in
// the record), and is handed to the driver's probe directly; the model
// answers the port accesses. Everything else is the driver fixture's:
// opening, the frames in and out, and the teardown with its heap check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "drivers/bus/pci.h"
#include "support/driver_test.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/world.h"

namespace own_function {

class OwnFunctionTest : public vesk::test::DriverTest {
 protected:
  using probe_fn = int (*)(vesk::pci_function*);
  using remove_fn = void (*)(vesk::pci_function*);
  OwnFunctionTest(probe_fn probe, remove_fn remove) : probe_(probe), remove_(remove) {}

  void TearDown() override {
    DriverTest::TearDown();
    vesk::test::settings_reset();
  }
  // The function at `location` with the ids, its I/O space at `ioaddr`,
  // in a fresh configuration space.
  void function(uint16_t location, uint16_t vendor, uint16_t device, uint16_t ioaddr) {
    io_function(func, location, vendor, device, ioaddr);
  }
  // The driver's probe on the function.
  [[nodiscard]] int probe_function() { return probe_(&func); }
  void probe_and_open() {
    ASSERT_EQ(probe_function(), 0);
    ASSERT_NO_FATAL_FAILURE(open());
  }
  vesk::network_device* dev() const override { return static_cast<vesk::network_device*>(func.priv); }
  bool probed() const override { return func.priv != nullptr; }
  void unbind() override {
    remove_(&func);
    func.priv = nullptr;
  }
  int send(const std::vector<uint8_t>& frame) { return DriverTest::send(dev(), frame); }

  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform;
  vesk::test::pci_platform pci_seam;
  vesk::pci_function func{};

 private:
  probe_fn probe_;
  remove_fn remove_;
};

}  // namespace own_function
