// The bench for the ISA card drivers behind the legacy NIC wrapper: a
// card record at the I/O base the test's model answers at, the driver's
// probe and remove, frames in and out through the network device, and
// the console the drivers print on. Open, close, the exchange through the
// stack, teardown and the heap check are the driver fixture's.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/bus/isa.h"
#include "net/netdevice.h"
#include "support/driver_test.h"
#include "support/fake_console.h"
#include "support/world.h"

namespace isa_bench {

using bytes = std::vector<uint8_t>;
using vesk::network_device;

class IsaCard : public vesk::test::DriverTest {
 protected:
  using probe_fn = int (*)(vesk::isa_card*);
  using remove_fn = void (*)(vesk::isa_card*);

  IsaCard(uint16_t base, probe_fn probe, remove_fn remove) : base_(base), probe_(probe), remove_(remove) {}

  void SetUp() override {
    DriverTest::SetUp();
    card.ioaddr = base_;
  }
  void TearDown() override {
    if (probed()) detach();
    vesk::test::settings_reset();
    DriverTest::TearDown();
  }

  network_device* dev() const override { return static_cast<network_device*>(card.priv); }
  bool probed() const override { return card.priv != nullptr; }
  void unbind() override {
    remove_(&card);
    card.priv = nullptr;
  }
  [[nodiscard]] int try_attach() { return probe_(&card); }
  void attach() {
    ASSERT_EQ(probe_(&card), 0);
    ASSERT_NO_FATAL_FAILURE(open(dev()));
  }
  void detach() {
    if (is_open()) close();
    unbind();
  }
  int send(const bytes& frame) { return DriverTest::send(dev(), frame); }
  std::vector<bytes> received(int polls = 4) {
    std::vector<bytes> out;
    for (int i = 0; i < polls; i++) {
      vesk::ndev_service(dev());
      while (vesk::iochunk_handle c = vesk::ndev_take_received(dev())) out.emplace_back(c->data, c->tail);
    }
    return out;
  }
  // What the drivers printed since the last call, line ends as "\n".
  std::string console() {
    std::string out = vesk::test::console().take_output();
    for (size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
    return out;
  }

  // ARP and UDP through the stack over the model's wire (`sent` the frames
  // it put there, `wire` their capture, `arrive` a frame coming in), which
  // must then dissect cleanly; the device is open again afterwards.
  template <class Model>
  void exchange_with(Model& model, const std::string& name) {
    exchange_through_stack(dev(),
                           exchange_link{.sent = [&model] { return model.sent; },
                                         .arrive = [&model](const bytes& f) { model.arrive(f); },
                                         .wire = &model.wire},
                           name);
    ASSERT_NO_FATAL_FAILURE(open(dev()));
  }

  vesk::test::console_install consoles;
  vesk::isa_card card{};

 private:
  uint16_t base_;
  probe_fn probe_;
  remove_fn remove_;
};

}  // namespace isa_bench
