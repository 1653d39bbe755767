// What the tests of the two Marvell gigabit families share: an adapter
// of one or two ports, each port a device of its own found by its parent
// and its factory address, a wire per port, the registers of the second
// MAC kind that both families have, and the PHY behind that MAC's serial
// management interface. What differs (the control block, the rings, how
// a frame arrives, how the PHY raises its event) stays in each test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/driver_test.h"
#include "support/steered_heap.h"

namespace vesk::test {

// The registers of the second MAC kind that both families' MACs have,
// in the window at `base`: transmit and receive control, flow control
// and parameters, serial mode, the two source addresses, the hash, the
// interrupt masks, and the management interface's data and PHY address
// registers. Its general-purpose control, event registers, management
// control and statistics differ and are each family's own.
inline void declare_mac2_common(reg_device& r, uint32_t base) {
  constexpr uint64_t all = reg_device::all_bits;
  const std::pair<uint32_t, uint64_t> common[] = {
      {0x08, all}, {0x0c, 0xe000}, {0x10, all}, {0x14, all}, {0x18, all},  // control, flow, parameters, mode
      {0x1c, all}, {0x20, all},    {0x24, all},                            // source address 1
      {0x28, all}, {0x2c, all},    {0x30, all},                            // source address 2
      {0x34, all}, {0x38, all},    {0x3c, all}, {0x40, all},               // hash
      {0x50, all}, {0x54, all},    {0x58, all},                            // interrupt masks
      {0x84, all}, {0x88, 0x3f},                                           // SMI data, PHY address
  };
  for (const auto& [offset, bits] : common) r.declare(base + offset, reg_device::w16, bits);
}

// A port's factory address.
using marvell_station = std::array<uint8_t, 6>;

class MarvellTest : public DriverTest32 {
 protected:
  explicit MarvellTest(const marvell_station (&stations)[2]) : stations_(stations) {}

  // The adapter record is the function's private data; its ports are the
  // devices whose parent is the function.
  network_device* dev() const override { return port(0); }
  std::vector<network_device*> devices() const {
    std::vector<network_device*> out;
    if (!pci_) return out;
    list_for_each(node, &ndev_devices) {
      network_device* d = list_entry(node, network_device, link);
      if (d->parent == &pci_->func.dev) out.push_back(d);
    }
    return out;
  }
  network_device* port(uint32_t p) const {
    for (network_device* d : devices())
      if (std::memcmp(d->hw_address, stations_[p].data(), 6) == 0) return d;
    return nullptr;
  }
  size_t port_count() const { return devices().size(); }
  void poll(uint32_t p) { port(p)->op->poll(port(p)); }
  void open(uint32_t p) { DriverTest::open(port(p)); }
  void close(uint32_t p) { DriverTest::close(port(p)); }

  // A frame arriving on port p, as the chip's receive path takes it.
  virtual void arrive(uint32_t p, const bytes& f) = 0;

  // The ARP and UDP exchange through the stack on each port in turn, once
  // `link_up` has had the port's PHY report a link (the poll serves it).
  void exchange_on_each_port(const std::string& name, const std::function<void(uint32_t)>& link_up) {
    for (uint32_t p = 0; p < 2; p++) {
      SCOPED_TRACE(p);
      ASSERT_NO_FATAL_FAILURE(open(p));
      link_up(p);
      poll(p);
      ASSERT_TRUE(ndev_link_ok(port(p)));
      exchange_through_stack(port(p), wire[p], [this, p](const bytes& f) { arrive(p, f); },
                             name + "_wire_" + std::to_string(p));
    }
  }

  // An open port sends a frame onto its wire and receives one.
  void expect_frames_both_ways(uint32_t p, uint8_t fill) {
    size_t sent = wire[p].frames.size();
    ASSERT_EQ(send(port(p), test_frame(fill)), 0);
    poll(p);
    ASSERT_EQ(wire[p].frames.size(), sent + 1);
    EXPECT_EQ(wire[p].frames.back().bytes, test_frame(fill));
    arrive(p, test_frame(uint8_t(fill + 1), 70));
    poll(p);
    iochunk_handle c = ndev_take_received(port(p));
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(fill + 1), 70));
  }

  // The allocations an open of port p asks of the heap; the port is
  // closed again.
  uint64_t allocations_of_open(steered_heap& steer, uint32_t p) {
    uint64_t count = allocations_of(steer, [&] { open(p); });
    close(p);
    return count;
  }
  // With no allocation failed any more, port p opens, moves a frame each
  // way and closes, and the heap is back at `baseline`.
  void expect_port_works(steered_heap& steer, uint32_t p, uint8_t fill, size_t baseline) {
    steer.fail_at(-1);
    ASSERT_NO_FATAL_FAILURE(open(p));
    expect_frames_both_ways(p, fill);
    close(p);
    EXPECT_EQ(heap_in_use(), baseline);
  }

  // Three rounds of opening both ports (port 1 first) with a frame left
  // on each ring, then closing them in `close_order`: the heap is back at
  // what probe left each time, and `after_round` checks what else a
  // close leaves.
  void cycle_both_ports(std::array<uint32_t, 2> close_order, const std::function<void(int)>& after_round = {}) {
    size_t baseline = heap_in_use();
    for (int i = 0; i < 3; i++) {
      for (uint32_t p : {1u, 0u}) {
        ASSERT_NO_FATAL_FAILURE(open(p));
        hold_tx = true;
        ASSERT_EQ(send(port(p), test_frame(1)), 0);
        arrive(p, test_frame(2));
      }
      for (uint32_t p : close_order) close(p);
      hold_tx = false;
      EXPECT_EQ(heap_in_use(), baseline) << i;
      if (after_round) after_round(i);
    }
  }

  // The PHY at address 0 behind port p's management interface, whose
  // control register (at `base` + 0x80) keeps `control_bits` of a write.
  // An access takes two reads of the control register to finish: a write
  // shows busy until then, a read sets read valid with the data (all
  // ones from another address); the interface takes no new access
  // before. With `smi_gone` the control register reads all ones, as from
  // an adapter gone from the bus.
  void install_smi(uint32_t p, uint32_t base, uint16_t control_bits) {
    reg_device& r = regs();
    uint32_t control = base + 0x80, data = base + 0x84;
    smi_busy[p] = 0;
    r.hooks[control].write = [this, p, data, control_bits](uint64_t& s, uint64_t v, uint32_t) {
      EXPECT_EQ(smi_busy[p], 0u) << "SMI access while the previous one runs";
      smi_busy[p] = 2;
      s = v & control_bits;
      if (!(s & 0x20)) {
        uint32_t n = uint32_t(s >> 6) & 0x1f, address = uint32_t(s >> 11) & 0x1f;
        if (address == 0) phy_write(p, n, uint16_t(regs().regs[data]));
        s |= 0x08;
      }
    };
    r.hooks[control].read = [this, p, data](uint64_t& s, uint32_t) -> uint64_t {
      if (smi_gone) {
        smi_busy[p] = 0;
        return 0xffff;
      }
      if (smi_busy[p] && --smi_busy[p] == 0) {
        if (s & 0x20) {
          uint32_t n = uint32_t(s >> 6) & 0x1f, address = uint32_t(s >> 11) & 0x1f;
          regs().regs[data] = address == 0 ? phy[p][n] : 0xffff;
          if (address == 0 && n == 19) phy[p][19] = 0;  // interrupt status clears when read
          s |= 0x10;
        } else {
          s &= ~uint64_t{0x08};
        }
      }
      return s;
    };
    r.hooks[data].write = [this, p](uint64_t& s, uint64_t v, uint32_t) {
      EXPECT_EQ(smi_busy[p], 0u) << "SMI data written while an access runs";
      s = v;
    };
  }
  void phy_write(uint32_t p, uint32_t n, uint16_t v) {
    phy_log[p].push_back({n, v});
    phy[p][n] = v;
  }
  // The integrated PHY's auto-negotiation done, with its status word.
  void phy_negotiated(uint32_t p, uint16_t status) {
    phy[p][19] = 0x0800;
    phy[p][17] = status;
  }

  uint16_t phy[2][32] = {};
  std::vector<std::pair<uint32_t, uint16_t>> phy_log[2];
  wire_capture wire[2];
  bool hold_tx = false;
  uint32_t smi_busy[2] = {};
  bool smi_gone = false;

 private:
  const marvell_station (&stations_)[2];
};

}  // namespace vesk::test
