// The fixture an adapter driver's test derives from. It holds the bench
// function the test's model is built on, brings the adapter up through the
// drivers' table and the network-device layer, runs the ARP and UDP
// exchange through the whole stack with the model's wire checked in
// tshark, and tears down: every device it opened closed, the driver
// removed, routes and the neighbour cache emptied, and the heap back where
// the test began.
//
// What is the chip's own stays in the test: the model (registers, rings,
// the frames it puts on its wire and how a frame arrives), and any step of
// the exchange that differs, given to it as a parameter.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/iochunk.h"
#include "net/neighbour.h"
#include "net/net_fixture.h"
#include "net/netdevice.h"
#include "support/driver_bench.h"
#include "support/fake_pci_space.h"
#include "support/stack_exchange.h"

namespace vesk::test {

class steered_heap;

class DriverTest : public net_test::NetTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The adapter's PCI function at `location` with the ids and BAR 0 of
  // `bar0_size` bytes: made on the first call and kept for the test's
  // later calls (the bench hands out a limited number of BAR addresses in
  // one run), with BAR 0 at its bus address again, the revision byte 0
  // and the register file emptied of values, hooks, log and declarations,
  // so that the model is built on it afresh.
  bench_function& bench(uint16_t location, uint16_t vendor, uint16_t device, uint32_t bar0_size);
  // Drops the function (a later bench call makes a new one).
  void drop_bench();

  // The device the driver made, whether a driver is bound, and taking
  // it away: the bench function's by default; a fixture whose adapter
  // comes up another way (an I/O BAR behind a wrapper, a bus of its own)
  // says how.
  virtual network_device* dev() const { return pci_->netdev(); }
  virtual bool probed() const { return pci_ && pci_->func.priv; }
  virtual void unbind() { pci_->remove(); }
  reg_device& regs() { return pci_->regs; }

  // A fresh configuration space holding one function at `location` with
  // the ids, and `record` as the PCI layer leaves it after reading the
  // function's I/O BAR at `ioaddr`, for a driver probed on the record
  // directly; the function's configuration space is the test's to fill.
  static pci_function_model& io_function(pci_function& record, uint16_t location, uint16_t vendor, uint16_t device,
                                         uint16_t ioaddr);

  // Matches and probes the function; the test fails unless that works.
  void probe();
  // Opens a device (the bench function's by default), probing first when
  // nothing is bound yet; the teardown closes it.
  void open(network_device* device = nullptr);
  void close(network_device* device = nullptr);
  bool is_open(network_device* device = nullptr) const;
  // Opens and closes the device `cycles` times, probing first when
  // nothing is bound, with `while_open` run each time it is open: every
  // close must give back all that its open took.
  void open_close_cycles(int cycles, const std::function<void()>& while_open = {});
  // Closes every device opened, removes the driver, empties the routes
  // and the neighbour cache, and expects the heap back at its baseline.
  void release();

  // A test frame: broadcast from a fixed station, of `length` bytes with
  // the payload filled with `fill`.
  static std::vector<uint8_t> test_frame(uint8_t fill, size_t length = 60);
  // Hands a copy of the frame to the device's transmit path.
  [[nodiscard]] static int send(network_device* device, const std::vector<uint8_t>& frame);
  // One poll of the device (the bench function's by default), as the
  // network process makes it.
  void poll(network_device* device = nullptr);
  // The frames the device handed up since the last call, taken (and so
  // freed) in order.
  std::vector<std::vector<uint8_t>> received(network_device* device = nullptr);
  // How many errors of one kind (any file, any detail) the counters hold.
  static uint32_t errors_of(const ndev_counters& counters, errnum kind);
  // Services the device `polls` times and takes every frame it handed up
  // meanwhile, in order.
  static std::vector<std::vector<uint8_t>> take_received(network_device* device, int polls);
  // The heap allocations `operation` asks for, counted with `steer`: the
  // length of an allocation-failure walk over it.
  static uint64_t allocations_of(steered_heap& steer, const std::function<void()>& operation);

  // How the exchange meets the model.
  struct exchange_link {
    // The frames the adapter put on its wire so far.
    std::function<std::vector<std::vector<uint8_t>>()> sent;
    // A frame arriving from the wire.
    std::function<void(const std::vector<uint8_t>&)> arrive;
    // The capture tshark dissects afterwards.
    const wire_capture* wire = nullptr;
    // The peer first asks for our address and the reply must be exact,
    // padded with zeros to `reply_padded_to` bytes when the adapter pads
    // short frames (stack_test::peer_asks_first).
    bool peer_asks_first = false;
    size_t reply_padded_to = 0;
    // tshark dissects the arriving frames too, each in its place among
    // the sent ones (`wire` is then not needed).
    bool capture_arrivals = false;
  };
  // The frames of a capture, as the exchange reads them.
  static std::function<std::vector<std::vector<uint8_t>>()> frames_of(const wire_capture& wire);

  // ARP and a UDP exchange through the stack on an open device, given our
  // address in a /24; the capture must then dissect cleanly under `name`.
  // The device is closed afterwards, and the routes and neighbours it
  // left are gone.
  void exchange_through_stack(network_device* device, const exchange_link& link, const std::string& name);
  // The same over the capture's own frames.
  void exchange_through_stack(network_device* device, const wire_capture& wire,
                              const std::function<void(const std::vector<uint8_t>&)>& arrive,
                              const std::string& name);

  std::unique_ptr<bench_function> pci_;

 private:
  // Routes rebuilt from the devices left and the neighbour cache emptied,
  // so that nothing a closed device left holds memory.
  static void forget_routes_and_neighbours();
  static void take_handed_up(network_device* device, std::vector<std::vector<uint8_t>>& out);

  std::set<network_device*> opened_;
};

// The fixture for an adapter that takes 32-bit bus addresses: the set-up
// also makes sure the test binary's heap, where every ring and buffer
// comes from, lies below 4 GiB.
class DriverTest32 : public DriverTest {
 protected:
  void SetUp() override;
};

}  // namespace vesk::test
