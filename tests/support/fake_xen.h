// A fake Xen host: what a guest sees of the hypervisor (the CPUID leaves,
// the MSR that installs the hypercall pages, the hypercalls, the shared-info
// page and the grant table placed into the platform device's memory
// window), the store daemon on its ring page, and a network back end that
// maps the guest's grants and moves frames through the shared rings.
//
// The host keeps its own reading of the public Xen interfaces, written
// here from their description: it never includes the guest's headers for
// an offset, a number or a bit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drivers/bus/pci.h"
#include "support/driver_bench.h"
#include "support/fake_pci_space.h"

namespace vesk::test {

class fake_xen {
 public:
  // Installs the host behind the platform seam and the hypercall hook, and
  // the platform PCI function 5853:0001 with its memory window as BAR 1.
  explicit fake_xen(uint16_t device_id = 0x0001);
  ~fake_xen();
  fake_xen(const fake_xen&) = delete;
  fake_xen& operator=(const fake_xen&) = delete;

  // ---- What the host offers (set before the probe) ----
  bool signature = true;
  uint32_t cpuid_base = 0x40000100;
  uint32_t hypercall_page_count = 1;
  uint32_t hypercall_msr = 0x40000000;
  uint32_t grant_frames = 1;
  uint32_t grant_max_frames = 4;
  // The table version a get-version query reports; a set-version request
  // changes it unless the host keeps its version.
  uint32_t grant_version = 1;
  bool grant_version_fixed = false;
  uint32_t store_port = 3;
  bool store_present = true;
  // A hypercall number that fails with this Xen error (0: none).
  uint32_t fail_hypercall = 0;
  int64_t fail_error = 22;

  // The store's keys and values, by full path.
  std::map<std::string, std::string> store;
  // The store daemon's misbehaviour for the next reply: `late` holds the
  // reply back until the daemon answers the request after it, and writes
  // both then, the late one first.
  enum class reply_fault { none, oversized, truncated, wrong_id, silent, overrun_index, late };
  reply_fault fault = reply_fault::none;
  // Every request the daemon took: type, payload as sent (NUL kept).
  struct store_request {
    uint32_t type;
    std::string payload;
  };
  std::vector<store_request> requests;
  // Paths written and removed, in order: "w path=value", "r path".
  std::vector<std::string> changes;
  // Called after every write or remove, with the path.
  std::function<void(const std::string& path)> on_change;

  // ---- What the guest did ----
  std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
  std::vector<uint32_t> hypercalls;
  uint8_t* window() const { return window_; }
  uint64_t window_address() const { return reinterpret_cast<uintptr_t>(window_); }
  static constexpr size_t window_pages = 16;
  uint8_t* shared_info = nullptr;
  std::vector<uint8_t*> grant_pages;
  std::map<uint32_t, uint16_t> ports;  // port -> remote domain of unbound ports
  std::vector<uint32_t> closed_ports;
  std::map<uint32_t, std::function<void()>> port_handlers;

  // ---- The grant table, as the host reads it ----
  // The guest memory that reference `ref` grants `domain`, `length` bytes
  // from `offset`; a test failure and none when the entry does not grant it.
  uint8_t* granted(uint32_t ref, uint16_t domain, size_t offset, size_t length);
  // References whose entry grants access (flags bit 0 set).
  std::vector<uint32_t> live_grants() const;
  // References claimed by the guest (domain 0x7ff0 or access granted).
  size_t claimed_grants() const;

  // The platform function, read and probed as the PCI driver does.
  pci_function func{};
  [[nodiscard]] int probe();
  void remove();

  // The hypercall hook's way in: checks the pages are the installed ones.
  int64_t hypercall_dispatch(const void* pages, uint32_t number, uint64_t a1, uint64_t a2, uint64_t a3);

 private:
  int64_t hypercall(uint32_t number, uint64_t a1, uint64_t a2, uint64_t a3);
  void serve_store();
  void reply(uint32_t type, uint32_t id, const std::string& payload);
  std::string directory(const std::string& path) const;

  uint8_t* window_ = nullptr;
  uint8_t* store_page_ = nullptr;
  std::string held_reply_;
  const void* installed_pages_ = nullptr;
  uint32_t next_port_ = 10;
  pci_platform seam_;
};

// The network back end of one "vif" device: it follows the front end's
// state, maps the rings it names and moves frames through them.
class fake_netback {
 public:
  // Puts device/vif/<instance> and its back-end directory into the store.
  fake_netback(fake_xen& xen, const std::string& mac = "00:16:3e:01:02:03", uint16_t domain = 0,
               int instance = 0);
  ~fake_netback();

  std::string frontend;  // "device/vif/0"
  std::string backend;   // "backend/vif/0/0"
  uint16_t domain;
  // The back end stays in this state once there (0: never stuck).
  uint32_t stuck_in = 0;
  // The offset in the page at which received frames are written.
  uint16_t rx_offset = 0;
  uint32_t state() const;

  // Frames the guest sent, as read through its grants, and the flags of
  // each request.
  wire_capture wire;
  std::vector<uint16_t> tx_flags;
  // A paused back end takes notifications but looks at no ring until
  // resumed.
  bool paused = false;
  void resume();
  // Called with each frame the guest sent.
  std::function<void(const std::vector<uint8_t>&)> on_frame;
  // Frames waiting for a posted receive buffer.
  std::vector<std::vector<uint8_t>> pending_rx;
  void deliver(const std::vector<uint8_t>& frame);

  // Raw responses, for a guest that must cope with what a back end writes.
  void push_tx_response(uint16_t id, int16_t status);
  void push_rx_response(uint16_t id, uint16_t offset, uint16_t flags, int16_t status);
  // Requests posted and not yet answered, oldest first.
  struct rx_request {
    uint16_t id;
    uint32_t gref;
  };
  std::vector<rx_request> rx_requests() const;
  uint8_t* tx_ring = nullptr;
  uint8_t* rx_ring = nullptr;
  uint32_t event_port = 0;
  int notifications = 0;

 private:
  void frontend_changed();
  void set_state(uint32_t s);
  void connect();
  void service();
  fake_xen& xen_;
  uint32_t tx_cons_ = 0, rx_cons_ = 0;
};

}  // namespace vesk::test
