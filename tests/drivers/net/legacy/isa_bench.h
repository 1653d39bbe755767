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
#include "legacy_bench.h"
#include "support/driver_test.h"
#include "support/fake_console.h"
#include "support/world.h"

namespace isa_bench {

using legacy_bench::bytes;
using vesk::network_device;

class IsaCard : public legacy_bench::Wrapped<vesk::isa_card> {
 protected:
  IsaCard(uint16_t base, attach_fn probe, detach_fn remove) : Wrapped(probe, remove, 4), base_(base) {}

  void SetUp() override {
    Wrapped::SetUp();
    card.ioaddr = base_;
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
  vesk::isa_card& card = record_;

 private:
  uint16_t base_;
};

}  // namespace isa_bench
