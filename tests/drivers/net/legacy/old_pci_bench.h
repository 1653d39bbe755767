// The bench for the old PCI descriptor-ring drivers behind the legacy NIC
// wrapper: a PCI function in the fake configuration space with an I/O
// BAR at which the test's model answers, the driver's attach and detach
// glue, frames in and out through the network device, the ARP and UDP
// exchange through the whole stack, and the console the drivers print on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/heap.h"
#include "dma_area.h"
#include "drivers/bus/pci.h"
#include "drivers/net/legacy/wrapper.h"
#include "legacy_bench.h"
#include "net/netdevice.h"
#include "support/driver_bench.h"
#include "support/driver_test.h"
#include "support/fake_console.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/world.h"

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

// The adapter comes up through the wrapper: the driver's attach glue on
// the function in the fake configuration space, not the drivers' table.
class OldPci : public legacy_bench::Wrapped<vesk::pci_function> {
 protected:
  OldPci(attach_fn attach, detach_fn detach) : Wrapped(attach, detach, 8) {}

  // The function's configuration space: ids, revision, the I/O BAR.
  vesk::test::pci_function_model& card(uint16_t vendor, uint16_t device, uint8_t revision = 0x10) {
    vesk::test::pci_function_model& f = io_function(func, pci_loc, vendor, device, io_base);
    f.set8(8, revision);
    f.set32(vesk::pci_reg_bar0, io_base | 1u);
    return f;
  }
  bytes address() const { return bytes(dev()->hw_address, dev()->hw_address + 6); }
  std::string console_text() { return vesk::test::console().take_output(); }

  // The stack refuses a frame over 1514 bytes; the driver's own transmit
  // refuses a payload over 1500 before it reaches a buffer (with
  // `refusal` when that is given, with some error otherwise).
  using transmit_fn = int (*)(vesk::wrapped_nic*, const uint8_t*, uint16_t, uint32_t, const uint8_t*);
  void expect_oversized_refused(transmit_fn transmit, const std::function<size_t()>& sent, int refusal = 0) {
    size_t before = sent();
    EXPECT_NE(send(frame_of(1515, 1)), 0);
    bytes payload = frame_of(1501, 3);
    const uint8_t to[6] = {0x02, 0, 0, 0, 0, 1};
    int rc = transmit(&vesk::legacy_wrapped_nic, to, 0x0800, 1501, payload.data());
    if (refusal)
      EXPECT_EQ(rc, refusal);
    else
      EXPECT_NE(rc, 0);
    EXPECT_EQ(sent(), before);
  }
  // After frames the driver dropped, a good one arrives whole; then the
  // oversized ones are refused.
  template <class Model>
  void expect_ring_goes_on_and_oversized_refused(Model& model, transmit_fn transmit) {
    bytes frame = frame_of(100, 2);
    ASSERT_TRUE(model.receive(frame));
    EXPECT_EQ(received(), std::vector<bytes>{frame});
    expect_oversized_refused(transmit, [&model] { return model.sent.size(); });
  }

  // Frames of each length out and in through a model that keeps what it
  // sent in `sent` and takes a frame with `receive`.
  struct traffic {
    std::vector<size_t> out, in;
    // The frames handed out carry the IPv4 type.
    bool ip_type = false;
    // Received frames come up with their CRC, four bytes past the frame.
    bool crc_kept = false;
    // Added to an incoming frame's length for its fill.
    uint8_t in_seed = 3;
    // A check after each frame out, given its length.
    std::function<void(size_t)> after_send;
  };
  template <class Model>
  void expect_frames_both_ways(Model& model, const uint8_t* station, const traffic& t) {
    uint64_t good = dev()->tx_stats.good;
    for (size_t length : t.out) {
      SCOPED_TRACE(length);
      bytes frame = frame_of(length, uint8_t(length));
      if (t.ip_type) frame[12] = 0x08, frame[13] = 0x00;
      model.sent.clear();
      ASSERT_EQ(send(frame), 0);
      ASSERT_EQ(model.sent.size(), 1u);
      EXPECT_EQ(model.sent[0], on_wire(frame, station));
      if (t.after_send) t.after_send(length);
    }
    EXPECT_EQ(dev()->tx_stats.good, good + t.out.size());
    for (size_t length : t.in) {
      SCOPED_TRACE(length);
      bytes frame = frame_of(length, uint8_t(length + t.in_seed));
      ASSERT_TRUE(model.receive(frame));
      std::vector<bytes> got = received();
      ASSERT_EQ(got.size(), 1u);
      if (!t.crc_kept) {
        EXPECT_EQ(got[0], frame) << "the CRC is dropped";
        continue;
      }
      ASSERT_EQ(got[0].size(), length + 4);
      EXPECT_EQ(bytes(got[0].begin(), got[0].begin() + long(length)), frame);
    }
  }

  // Frames arriving with the length the receive status claims (0: the
  // frame's own and its CRC) and the status's other bits: each comes up
  // with `arrives` bytes, the frame's own as far as they reach, or is
  // refused (`arrives` 0). `fill` gives a frame's fill from its length.
  struct arrival {
    const char* name;
    size_t length;
    uint32_t claimed;
    uint32_t status;
    size_t arrives;
  };
  template <class Model>
  void expect_arrivals(Model& model, const std::vector<arrival>& rows, uint8_t (*fill)(size_t length)) {
    for (const arrival& r : rows) {
      SCOPED_TRACE(r.name);
      bytes frame = frame_of(r.length, fill(r.length));
      ASSERT_TRUE(model.receive(frame, r.status, r.claimed));
      std::vector<bytes> got = received();
      if (r.arrives == 0) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(got[0].size(), r.arrives);
      size_t same = std::min(r.length, r.arrives);
      EXPECT_EQ(bytes(got[0].begin(), got[0].begin() + long(same)), bytes(frame.begin(), frame.begin() + long(same)));
    }
  }

  // A frame the controller never finishes: the send still reports 0, and
  // takes between `at_least_ms` and `at_most_ms` of virtual time; the
  // console then holds each of `printed`.
  template <class Model>
  void expect_stuck_transmit_bounded(Model& model, uint64_t at_least_ms, uint64_t at_most_ms,
                                     std::initializer_list<const char*> printed) {
    model.tx_stuck = true;
    uint64_t before = vesk::test::now_ms();
    EXPECT_EQ(send(frame_of(100, 1)), 0);
    uint64_t took = vesk::test::now_ms() - before;
    EXPECT_GE(took, at_least_ms);
    EXPECT_LE(took, at_most_ms);
    std::string text = console_text();
    for (const char* p : printed) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
  }

  // ARP and UDP through the stack over the model's wire, which must then
  // dissect cleanly; the device is detached afterwards.
  void exchange(const std::function<std::vector<bytes>()>& sent, const std::function<void(const bytes&)>& arrive,
                const vesk::test::wire_capture& wire, const std::string& name) {
    exchange_through_stack(dev(), exchange_link{.sent = sent, .arrive = arrive, .wire = &wire}, name);
    detach();
  }
  template <class Model>
  void exchange_with(Model& model, const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(attach());
    exchange([&model] { return model.sent; }, [&model](const bytes& f) { ASSERT_TRUE(model.receive(f)); }, model.wire,
             name);
  }

  // Opening and closing leaves the heap as it was; so does the detach
  // (the teardown's check).
  void expect_cycles_give_memory_back() {
    size_t baseline = net_test::heap_in_use();
    for (int i = 0; i < 3; i++) {
      close();
      ASSERT_NO_FATAL_FAILURE(open(dev()));
      EXPECT_EQ(net_test::heap_in_use(), baseline) << i;
    }
  }
  // Attached, cycled, and detached: what the controller is left with is
  // the test's to check.
  void cycle_and_detach() {
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_NO_FATAL_FAILURE(expect_cycles_give_memory_back());
    detach();
  }
  // The same for a model that counts its resets: the detach resets the
  // controller once.
  template <class Model>
  void cycle_and_detach_resetting(Model& model) {
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_NO_FATAL_FAILURE(expect_cycles_give_memory_back());
    int resets = model.resets;
    detach();
    EXPECT_EQ(model.resets, resets + 1);
  }

  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform;
  vesk::test::pci_platform pci_seam;
  vesk::test::console_install consoles;
  vesk::pci_function& func = record_;
};

}  // namespace old_pci
