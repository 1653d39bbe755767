// A fake UEFI firmware for host tests of the EFI platform layer: a real
// system table with boot and runtime services, a handle database with the
// open-protocol and connect/disconnect rules of the driver model, events
// and task priority levels on the virtual clock, page and pool ledgers, a
// configuration table, a PCI root bridge and PCI I/O handles over the fake
// configuration space, console input and output, and LoadImage/StartImage
// where a started image is a test callback.
//
// Every service speaks the firmware's calling convention (EFIAPI), so the
// system calls it exactly as it calls the real one. One `firmware` exists
// at a time; creating it makes it the one the services act on, `install`
// makes it the system's firmware (systab, image handle and the platform
// seam answered through it), and destroying it puts everything back.
//
// This is the one header tests include. The fake is built from parts, one
// file each (fake_firmware_handles.cpp, _events, _memory, _config, _pci,
// _console, _images, and fake_firmware.cpp for the tables); a new service
// goes into its part and is wired into the tables by that part's
// wire_*_services (fake_firmware_parts.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "efi/firmware.h"
#include "efi/firmware_protocols.h"
#include "platform.h"
#include "support/fake_pci_space.h"
#include "support/fake_snp.h"

namespace vesk::test::fw {

// One open-protocol record: who opened the protocol, for which controller,
// how, and how often.
struct open_record {
  efi::handle agent;
  efi::handle controller;
  uint32_t attributes;
  uint32_t count;
};

struct protocol_entry {
  efi::guid guid;
  void* interface;
  std::vector<open_record> opens;
};

struct handle_record {
  std::vector<protocol_entry> protocols;
  bool alive = true;
};

struct event_record {
  uint32_t type;
  efi::tpl notify_tpl;
  efi::event_notify notify;
  void* context;
  bool signaled = false;
  // Armed timers fire at this virtual time (nanoseconds).
  bool armed = false;
  uint64_t trigger_ns = 0;
  uint64_t period_ns = 0;
  bool closed = false;
  // Ready without signalling (the console's key event).
  std::function<bool()> ready;
};

// A console output call as the firmware saw it.
struct con_call {
  enum kind_t { text, attribute, cursor, clear, cursor_visible } kind;
  std::u16string string;  // text
  uint64_t a = 0;         // attribute, column, visible flag
  uint64_t b = 0;         // row
  bool operator==(const con_call&) const = default;
};

struct watchdog_call {
  uint64_t timeout;
  uint64_t code;
  uint64_t data_size;
  std::u16string data;
};

struct reset_call {
  efi::reset_type type;
  efi::status status;
};

// A PCI I/O instance over the fake configuration space.
struct fake_pci_io {
  efi::pci_io protocol;  // first: the interface pointer is this record
  uint16_t busdevfn;
  uint32_t segment = 0;
  efi::status location_status = efi::success;
  // Attribute operations in the order they came: (operation, attributes).
  std::vector<std::pair<uint32_t, uint64_t>> attribute_calls;
  // GetBarAttributes: the resource type of each implemented BAR (0 memory,
  // 1 I/O); the others answer EFI_UNSUPPORTED.
  std::map<uint8_t, uint8_t> bar_types;
};

// A driver of the firmware's own (such as its virtio-net driver): a driver
// binding on an image handle of its own that takes every handle carrying
// `protocol` (and passing `accepts`) by opening it BY_DRIVER.
struct fake_driver {
  efi::driver_binding binding;  // first
  std::string name;
  efi::guid protocol;
  std::function<bool(efi::handle)> accepts;
  efi::handle image = nullptr;
  std::set<efi::handle> bound;
  int starts = 0;
  int stops = 0;
};

// The firmware's network driver of an adapter (such as its virtio-net
// driver): it takes a PCI handle it accepts by opening its PCI I/O by
// driver, and makes a child handle below it that carries the adapter's
// Simple Network interface and a device path ending in a MAC node, with the
// adapter's PCI I/O opened by child controller. Stopping it destroys the
// child, which it refuses while the child's interface is not Stopped.
struct fake_nic_driver {
  efi::driver_binding binding;  // first
  efi::handle image = nullptr;
  std::function<bool(efi::handle)> accepts;
  uint8_t mac[6] = {};
  // adapter -> its child, while started
  std::map<efi::handle, efi::handle> children;
  // One interface and device path per child ever made, and the child each
  // belongs to.
  std::deque<fake_snp> interfaces;
  std::deque<std::vector<uint8_t>> paths;
  std::map<efi::handle, fake_snp*> interface_of;
  int refused_stops = 0;
};

// The firmware's network stack above a Simple Network interface (its
// managed network driver with what sits on it): it opens the interface by
// driver and starts and initialises it; when stopped it shuts the interface
// down and stops it, or (stops_interface false) leaves it running.
struct fake_net_stack {
  efi::driver_binding binding;  // first
  efi::handle image = nullptr;
  bool stops_interface = true;
  // The next this many requests to stop are refused.
  int refusals = 0;
  std::set<efi::handle> bound;
};

class firmware {
 public:
  firmware();
  ~firmware();
  firmware(const firmware&) = delete;
  firmware& operator=(const firmware&) = delete;

  // Makes this the system's firmware: efi::systab and efi::image_handle,
  // and the platform seam answered by the EFI layer over it (halting and
  // the processor primitives stay fake). Undone by the destructor.
  void install();

  // ---- the tables the system sees ----
  efi::system_table st{};
  efi::boot_services bs{};
  efi::runtime_services rt{};
  efi::simple_text_output con_out{};
  efi::simple_text_output_mode con_out_mode{};
  efi::simple_text_input con_in{};

  // Our image: its handle carries the loaded image protocol.
  efi::handle image = nullptr;
  efi::loaded_image loaded{};

  // ---- handle database ----
  efi::handle create_handle();
  void add_protocol(efi::handle h, const efi::guid& g, void* interface);
  void remove_protocol(efi::handle h, const efi::guid& g);
  bool has_protocol(efi::handle h, const efi::guid& g) const;
  void* interface_of(efi::handle h, const efi::guid& g) const;
  bool valid(efi::handle h) const;
  handle_record* record(efi::handle h) const;
  // Open records of a protocol on a handle (empty when none).
  std::vector<open_record> opens(efi::handle h, const efi::guid& g) const;
  // Agents holding the protocol open by driver.
  std::set<efi::handle> driver_agents(efi::handle h, const efi::guid& g) const;
  // Handles in creation order; destroyed ones are skipped.
  std::vector<efi::handle> handles() const;

  // A device path for a handle: PciRoot(0) followed by Pci(device, function)
  // nodes, one per entry, then the end node.
  void add_pci_device_path(efi::handle h, std::vector<std::pair<uint8_t, uint8_t>> nodes);
  // A handle with a device path and a PCI I/O protocol for the function,
  // and the function in the configuration space.
  efi::handle add_pci_device(uint16_t busdevfn, uint16_t vendor, uint16_t device);
  fake_pci_io* pci_io_of(efi::handle h);

  // A driver of the firmware's own; connect_controller finds it like any
  // other binding.
  fake_driver& add_driver(const std::string& name, const efi::guid& protocol,
                          std::function<bool(efi::handle)> accepts = nullptr,
                          uint32_t version = 0x10);

  // The firmware's network driver for the adapters `accepts` takes, and
  // the network stack that binds every Simple Network interface.
  fake_nic_driver& add_nic_driver(std::function<bool(efi::handle)> accepts, const uint8_t* mac,
                                  uint32_t version = 0x10);
  fake_net_stack& add_net_stack(bool stops_interface, uint32_t version = 0x10);

  // LocateHandle(Buffer) hands out the handles newest first (another
  // firmware's order) instead of in creation order.
  bool newest_handles_first = false;

  // ---- protocols the firmware offers (installed by the constructor) ----
  efi::cpu_arch cpu{};
  efi::handle cpu_handle = nullptr;
  // Rate of the CPU timer that GetTimerValue counts, per second.
  uint64_t cpu_timer_hz = 2'000'000'000;
  // Extra time the next Stalls take, one entry each: the machine was busy
  // elsewhere (another process, a management interrupt) while they waited.
  std::vector<uint64_t> stall_overruns_ns;
  efi::status cpu_timer_status = efi::success;

  efi::pci_root_bridge_io root_bridge{};
  efi::handle root_bridge_handle = nullptr;
  efi::status root_bridge_status = efi::success;
  // Root-bridge calls: (write, width, address).
  struct bridge_access {
    bool write;
    uint32_t width;
    uint64_t address;
  };
  std::vector<bridge_access> bridge_log;

  // Optional ones, installed on demand.
  void install_console_control(efi::console_control_screen_mode mode);
  efi::console_control console_control{};
  efi::console_control_screen_mode console_mode = efi::console_control_screen_mode::text;
  std::vector<efi::console_control_screen_mode> console_set_modes;

  void install_rng(std::vector<uint8_t> bytes);
  efi::rng rng{};
  std::vector<uint8_t> rng_bytes;
  efi::status rng_status = efi::success;
  int rng_calls = 0;

  // A Simple Network protocol (only its mode matters so far).
  efi::handle add_simple_network(const uint8_t* mac, uint32_t size);
  std::deque<efi::simple_network> networks;
  std::deque<efi::simple_network_mode> network_modes;

  // ---- configuration table ----
  void add_configuration_table(const efi::guid& g, void* table);

  // ---- clock ----
  uint64_t now_ns() const;
  void advance_ns(uint64_t ns);

  // ---- events ----
  efi::tpl current_tpl = efi::tpl_application;
  std::map<efi::event, std::unique_ptr<event_record>> events;
  event_record* event_of(efi::event ev);
  // Runs every exit-boot-services notification, as ExitBootServices would.
  void signal_exit_boot_services();
  bool boot_services_exited = false;
  // Set when a WaitForEvent could never have returned.
  int waits_forever = 0;

  // ---- memory ----
  std::map<efi::physical_address, uint64_t> pages;  // address -> page count
  std::map<void*, uint64_t> pool;
  // The n-th allocation from now fails (-1: none does).
  int page_fail_countdown = -1;
  int pool_fail_countdown = -1;
  uint64_t page_allocations = 0;
  // Frees the firmware could not match to an allocation.
  int bad_frees = 0;

  // ---- console ----
  std::vector<con_call> con_calls;
  // Text written with OutputString, as 8-bit characters.
  std::string screen;
  std::deque<efi::input_key> keys;
  efi::event key_event = nullptr;

  // ---- images ----
  // What a started image does; it gets its own image handle.
  std::function<efi::status(efi::handle image, efi::system_table* table)> image_main;
  std::set<efi::handle> images;
  // LoadImage's verdict on the images it is given from now on. Any error
  // loads nothing, except EFI_SECURITY_VIOLATION, which loads the image
  // (a handle with its loaded image protocol, as the firmware's
  // verification leaves it) and refuses to start it.
  efi::status load_verdict = efi::success;
  // Handles loaded under a security violation; StartImage refuses them.
  std::set<efi::handle> refused_images;
  // The device path of each LoadImage call, bytes up to and including the
  // first end node (empty for none).
  std::vector<std::vector<uint8_t>> load_paths;

  // ---- recorders ----
  std::vector<watchdog_call> watchdog_calls;
  std::vector<reset_call> resets;
  // Every boot and runtime service call, by name, in order.
  std::vector<std::string> calls;
  size_t count_calls(const std::string& name) const;

  // Configuration tables, as st.configuration points at them.
  std::vector<efi::configuration_table> config_tables;

 private:
  std::vector<std::unique_ptr<handle_record>> records_;
  std::deque<fake_pci_io> pci_ios_;
  std::map<efi::handle, fake_pci_io*> pci_io_by_handle_;
  std::deque<fake_driver> drivers_;
  std::deque<fake_nic_driver> nic_drivers_;
  std::deque<fake_net_stack> net_stacks_;
  std::vector<std::vector<uint8_t>> paths_;
  std::vector<std::vector<uint8_t>> image_copies_;
  bool installed_ = false;
  const platform_ops* saved_platform_ = nullptr;
  platform_ops hybrid_{};
};

// The firmware the services act on.
firmware& current();

// Device-path helpers for tests.
std::vector<uint8_t> pci_path(std::vector<std::pair<uint8_t, uint8_t>> nodes);

}  // namespace vesk::test::fw
