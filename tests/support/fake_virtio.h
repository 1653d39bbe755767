// A fake legacy virtio PCI device: its registers behind a port window, and
// a device side that walks the split rings in host memory as the
// hypervisor would (takes published chains, writes into device-writable
// buffers, returns used elements).
//
// The queue's page frame number holds only the low 44 bits of the ring's
// address, which host heap addresses exceed; the test tells the device
// where each queue's record lies (`locate`), and the device checks the
// page frame number against it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "drivers/bus/virtio_ring.h"
#include "support/fake_regs.h"

namespace vesk::test {

class fake_virtio {
 public:
  static constexpr uint16_t io_base = 0xc040;

  fake_virtio();
  fake_virtio(const fake_virtio&) = delete;
  fake_virtio& operator=(const fake_virtio&) = delete;

  port_region io() const { return window_.region(); }

  struct segment {
    uint64_t address;
    uint32_t length;
    bool device_writes;
  };
  struct chain {
    uint32_t head;
    std::vector<segment> segments;
  };

  // Device configuration that tests set.
  std::map<uint32_t, uint16_t> queue_sizes{{0, 256}, {1, 256}};
  uint32_t features = 0;
  uint8_t mac[6] = {};
  // Where the record of a queue lies, for the ring walk.
  std::function<vring_queue*(uint32_t queue)> locate;

  // Observations.
  std::map<uint32_t, uint32_t> pfn;  // per queue, as written
  std::map<uint32_t, int> notifies;  // per queue
  std::vector<uint8_t> status_writes;
  // Reads of the MAC bytes in the device configuration.
  size_t reads_of_mac() const;
  int resets = 0;
  // The interrupt status: bit 0 set by every used element, cleared when read.
  uint8_t isr = 0;

  // Takes every chain published since the last call, in ring order.
  std::vector<chain> take_available(uint32_t queue);
  // Chains taken and not yet returned, oldest first.
  std::map<uint32_t, std::vector<chain>> held;
  // Returns a held chain (the oldest by default) as used, with the length
  // the device wrote.
  void complete(uint32_t queue, const chain& c, uint32_t written);

  // Receive side: fills the oldest posted receive chain (taking newly
  // published ones first) with a zero header and the frame, and returns it
  // with `written` (by default header + frame). False when none is posted.
  bool deliver(const std::vector<uint8_t>& frame, int64_t written = -1);
  // Transmit side: takes the published transmit chains, returns each as
  // used, and gives every chain's bytes (header included) in order.
  std::vector<std::vector<uint8_t>> drain_transmits(bool complete_them = true);

  reg_device regs;

 private:
  uint16_t selected_ = 0;
  std::map<uint32_t, uint16_t> seen_avail_;
  port_window window_;
  // Where a queue's descriptor table and rings lie, as the device finds them.
  struct layout {
    uint8_t* desc;
    uint8_t* avail;
    uint8_t* used;
    uint32_t size;
  };
  bool rings(uint32_t index, layout& out);
};

}  // namespace vesk::test
