// What the benches for the drivers behind the legacy NIC wrapper share:
// the bus record the driver's attach and detach glue take (a PCI function,
// an ISA card), the device the wrapper makes on it, frames in and out
// through that device. Open, close, the exchange through the stack,
// teardown and the heap check are the driver fixture's.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/netdevice.h"
#include "support/driver_test.h"
#include "support/fake_console.h"
#include "support/world.h"

namespace legacy_bench {

using bytes = std::vector<uint8_t>;
using vesk::network_device;

// A frame to `destination` of `length` bytes, byte i `seed + i * step`,
// with the IPv4 type.
inline bytes frame_to(const uint8_t* destination, size_t length, uint8_t seed, uint8_t step) {
  bytes f(length);
  for (size_t i = 0; i < length; i++) f[i] = static_cast<uint8_t>(seed + i * step);
  std::memcpy(f.data(), destination, 6);
  if (length >= 14) f[12] = 0x08, f[13] = 0x00;
  return f;
}

template <class Record>
class Wrapped : public vesk::test::DriverTest {
 protected:
  using attach_fn = int (*)(Record*);
  using detach_fn = void (*)(Record*);

  // `polls`: how often received() services the device by default.
  Wrapped(attach_fn attach, detach_fn detach, int polls) : attach_(attach), detach_(detach), polls_(polls) {}

  void TearDown() override {
    if (probed()) detach();
    vesk::test::settings_reset();
    DriverTest::TearDown();
  }

  network_device* dev() const override { return static_cast<network_device*>(record_.priv); }
  bool probed() const override { return record_.priv != nullptr; }
  void unbind() override {
    detach_(&record_);
    record_.priv = nullptr;
  }
  // The driver's attach glue alone, and with the device opened.
  [[nodiscard]] int try_attach() { return attach_(&record_); }
  void attach() {
    ASSERT_EQ(attach_(&record_), 0);
    ASSERT_NO_FATAL_FAILURE(open(dev()));
  }
  void detach() {
    if (is_open()) close();
    unbind();
  }
  int send(const bytes& frame) { return DriverTest::send(dev(), frame); }
  std::vector<bytes> received(int polls = 0) { return take_received(dev(), polls ? polls : polls_); }

  Record record_{};

 private:
  attach_fn attach_;
  detach_fn detach_;
  int polls_;
};

// A driver behind the wrapper that binds through the PCI drivers' table:
// the fixture's bench function, and the console its probe prints on.
class TableBound : public vesk::test::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    consoles.reset();
    consoles = std::make_unique<vesk::test::console_install>();
  }
  std::string output() { return vesk::test::console().take_output(); }
  // Runs the device's poll `times` times; what it handed up meanwhile.
  std::vector<bytes> poll(int times = 1) {
    std::vector<bytes> out;
    for (int i = 0; i < times; i++) {
      DriverTest::poll();
      for (bytes& f : received()) out.push_back(std::move(f));
    }
    return out;
  }

  std::unique_ptr<vesk::test::console_install> consoles;
};

}  // namespace legacy_bench
