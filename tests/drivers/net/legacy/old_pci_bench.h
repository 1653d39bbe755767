// The bench for the old PCI descriptor-ring drivers behind the legacy NIC
// wrapper: a PCI function in the fake configuration space with an I/O
// BAR at which the test's model answers, the driver's attach and detach
// glue, frames in and out through the network device, the ARP and UDP
// exchange through the whole stack, and the console the drivers print on.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/heap.h"
#include "drivers/net/legacy/wrapper.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"
#include "support/driver_bench.h"
#include "support/fake_console.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/world.h"
#include "support/stack_exchange.h"

namespace old_pci {

using bytes = std::vector<uint8_t>;
using vesk::network_device;

inline constexpr uint16_t io_base = 0xc000;
inline constexpr uint16_t pci_loc = vesk::pci_location(0, 3, 0);

inline bytes frame_of(size_t length, uint8_t seed) {
  bytes f(length);
  for (size_t i = 0; i < length; i++) f[i] = uint8_t(seed + i * 5);
  return f;
}

// What a frame handed to the device looks like on the wire: the source
// address is the adapter's, short frames are padded with zeros to 60.
inline bytes on_wire(const bytes& frame, const uint8_t* station, size_t at_least = 60) {
  bytes out(frame.begin(), frame.begin() + 6);
  out.insert(out.end(), station, station + 6);
  out.insert(out.end(), frame.begin() + 12, frame.end());
  if (out.size() < at_least) out.resize(at_least, 0);
  return out;
}

class OldPci : public net_test::NetTest {
 protected:
  using attach_fn = int (*)(vesk::pci_function*);
  using detach_fn = void (*)(vesk::pci_function*);

  OldPci(attach_fn attach, detach_fn detach) : attach_(attach), detach_(detach) {}

  void SetUp() override {
    NetTest::SetUp();
    vesk::test::pci_reset();
  }
  void TearDown() override {
    if (func.priv) detach();
    vesk::test::settings_reset();
    expect_heap_back();
  }

  // The function's configuration space: ids, revision, the I/O BAR.
  vesk::test::pci_function_model& card(uint16_t vendor, uint16_t device, uint8_t revision = 0x10) {
    vesk::test::pci_reset();
    auto& f = vesk::test::pci().add(pci_loc, vendor, device);
    f.set8(8, revision);
    f.set32(vesk::pci_reg_bar0, io_base | 1u);
    func = {};
    func.location = pci_loc;
    func.vendor = vendor;
    func.device = device;
    func.ioaddr = io_base;
    return f;
  }
  network_device* dev() const { return static_cast<network_device*>(func.priv); }
  [[nodiscard]] int try_attach() { return attach_(&func); }
  void attach() {
    ASSERT_EQ(attach_(&func), 0);
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
  }
  void detach() {
    detach_(&func);
    func.priv = nullptr;
  }
  bytes address() const { return bytes(dev()->hw_address, dev()->hw_address + 6); }
  int send(const bytes& frame) {
    vesk::iochunk_handle chunk(vesk::iochunk_alloc(frame.size()));
    std::memcpy(vesk::iochunk_put(chunk.get(), frame.size()), frame.data(), frame.size());
    return vesk::ndev_send(dev(), chunk.take());
  }
  std::vector<bytes> received(int polls = 8) {
    std::vector<bytes> out;
    for (int i = 0; i < polls; i++) {
      vesk::ndev_service(dev());
      while (vesk::iochunk_handle c = vesk::ndev_take_received(dev())) out.emplace_back(c->data, c->tail);
    }
    return out;
  }
  std::string console_text() { return vesk::test::console().take_output(); }

  // The stack refuses a frame over 1514 bytes; the driver's own transmit
  // refuses a payload over 1500 before it reaches a buffer.
  using transmit_fn = int (*)(vesk::wrapped_nic*, const uint8_t*, uint16_t, uint32_t, const uint8_t*);
  void expect_oversized_refused(transmit_fn transmit, const std::function<size_t()>& sent) {
    size_t before = sent();
    EXPECT_NE(send(frame_of(1515, 1)), 0);
    bytes payload = frame_of(1501, 3);
    const uint8_t to[6] = {0x02, 0, 0, 0, 0, 1};
    EXPECT_NE(transmit(&vesk::legacy_wrapped_nic, to, 0x0800, 1501, payload.data()), 0);
    EXPECT_EQ(sent(), before);
  }

  // ARP and UDP through the stack over the model's wire, which must then
  // dissect cleanly; the device is detached afterwards.
  void exchange(const std::function<std::vector<bytes>()>& sent, const std::function<void(const bytes&)>& arrive,
                const vesk::test::wire_capture& wire, const std::string& name) {
    configure(dev(), stack_test::our_ip, net_test::ip4(255, 255, 255, 0));
    stack_test::peer_link link{.sent = sent, .arrive = arrive};
    stack_test::udp_exchange(dev(), link);
    stack_test::expect_clean_pcap(wire, name);
    detach();
    ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
    while (vesk::nbcache_evict_oldest()) {
    }
  }

  // Opening and closing leaves the heap as it was; so does the detach.
  void expect_cycles_give_memory_back() {
    size_t baseline = net_test::heap_in_use();
    for (int i = 0; i < 3; i++) {
      vesk::ndev_close_device(dev());
      ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
      EXPECT_EQ(net_test::heap_in_use(), baseline) << i;
    }
  }

  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform;
  vesk::test::pci_platform pci_seam;
  vesk::test::console_install consoles;
  vesk::pci_function func{};

 private:
  attach_fn attach_;
  detach_fn detach_;
};

}  // namespace old_pci
