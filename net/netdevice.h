// Network devices: every adapter a driver runs, as the rest of the system
// sees it.
//
// A driver creates the device, fills it (operations, parent, addresses,
// maximum frame length), registers it and from then on calls the receive
// and completion functions below from its poll and transmit. The protocol
// layers send through `ndev_send` and find devices by name or address.
//
// Buffers are owned along the way: a buffer handed to `ndev_send` belongs
// to the device until it is completed; a received buffer handed to
// `ndev_queue_received` belongs to the device until the network process
// passes it up the stack.
#pragma once

#include "bus.h"
#include "core.h"
#include "settings.h"

namespace vesk {

struct link_layer;
struct network_device;

constexpr size_t ndev_name_size = 12;
constexpr size_t ndev_hw_address_size = 8;
constexpr size_t ndev_link_address_size = 20;
constexpr size_t ndev_error_slots = 4;

// Bits of network_device::state.
enum : u32 {
  ndev_state_open = 1,
  ndev_state_irq_enabled = 2,
  // Received frames stay queued and are not passed up.
  ndev_state_rx_suspended = 4,
  ndev_state_irq_unsupported = 8,
};

// The transfer counters of one direction.
struct ndev_counters {
  u32 good;
  u32 bad;
  // Up to four distinct error codes (negative) with their counts.
  struct {
    i32 code;
    u32 count;
  } errors[ndev_error_slots];
};

// A transmit buffer lent to a driver. The device keeps owning it (it
// stays on the transmit queue); the driver reads it until it hands it back,
// exactly once, through ndev_finish_send (or ndev_defer_send when its ring
// is full), and never frees it.
class borrowed_chunk {
 public:
  constexpr borrowed_chunk() = default;
  explicit borrowed_chunk(iochunk* chunk) : chunk_(chunk) {}

  iochunk* get() const { return chunk_; }
  iochunk* operator->() const { return chunk_; }
  explicit operator bool() const { return chunk_ != nullptr; }

 private:
  iochunk* chunk_ = nullptr;
};

// The driver's operations.
struct ndev_ops {
  int (*open)(network_device* dev);
  void (*close)(network_device* dev);
  // Borrows a fully framed buffer, which stays on the transmit queue until
  // the driver completes it. 0 when taken (or deferred); an error hands
  // it back, and the device completes it with that code.
  int (*transmit)(network_device* dev, borrowed_chunk chunk);
  // Reaps transmit completions and received frames.
  void (*poll)(network_device* dev);
  // Masks or unmasks the adapter's interrupt; may be absent.
  void (*irq)(network_device* dev, int enable);
};

struct config_method;

// The state of one configuration method on one device.
struct config_slot {
  network_device* dev;
  const config_method* method;
  int status;
  // Towards the running method; its owner's counter is the device's.
  iface job;
};

struct network_device {
  // The free routine is ndev_release.
  refcounter refcnt;
  // In ndev_devices, in registration order.
  list_node link;
  // In ndev_open_devices, most recently opened first.
  list_node open_link;
  // 1-based, assigned at registration.
  u32 index;
  char name[ndev_name_size];
  hw_device* parent;
  const ndev_ops* op;
  const link_layer* ll;
  // The adapter's permanent address.
  u8 hw_address[ndev_hw_address_size];
  // The address used on the wire.
  u8 link_address[ndev_link_address_size];
  const u8* ll_broadcast;
  u32 state;
  // 0 = link up, else an error code.
  int link_status;
  // While it runs, the link counts as blocked.
  backoff_timer link_block;
  // Largest frame, link header included, that the device sends or accepts.
  u64 max_pkt_len;
  // Sent buffers that the driver has borrowed and not yet completed.
  iochunk_queue tx_queue;
  // Sent buffers that wait for room in the driver's ring.
  iochunk_queue tx_deferred;
  // Received buffers that wait for the network process.
  iochunk_queue rx_queue;
  ndev_counters tx_stats;
  ndev_counters rx_stats;
  // Registered under the device's name; its counter is the device's.
  memory_settings_block settings;
  // The driver's private area.
  void* priv;
  // One per configuration method, in table order (as the table stood
  // when the device was created).
  config_slot* configs;
  u32 config_count;
};

// A hook that other subsystems attach to every device (tables/ndev_hooks.cpp).
struct ndev_hook {
  const char* name;
  int (*probe)(network_device* dev);     // may be absent
  void (*notify)(network_device* dev);   // may be absent
  void (*remove)(network_device* dev);   // may be absent
};
extern constinit table<ndev_hook> ndev_hooks;

// A way of configuring a device (tables/config_methods.cpp).
struct config_method {
  const char* name;
  // Non-zero when the method can run on the device; absent = always.
  int (*applies)(network_device* dev);
  // Starts the method, which ends its run by closing its end of `job`.
  int (*start)(iface* job, network_device* dev);
};
extern constinit table<config_method> config_methods;

// Every registered device, in registration order, and the open ones,
// most recently opened first.
extern constinit list_node ndev_devices;
extern constinit list_node ndev_open_devices;

// Link states and configuration-slot states that callers compare against.
inline constexpr int ndev_link_unknown = error_code(errnum::einprogress, errfile_netdevice, 1);
inline constexpr int ndev_link_down = error_code(errnum::enotconn, errfile_netdevice, 1);
inline constexpr int ndev_config_unused = error_code(errnum::einprogress, errfile_netdevice, 2);
inline constexpr int ndev_config_incomplete = error_code(errnum::einprogress, errfile_netdevice, 3);

// ---- Creation and registration ----

// A zero-filled device with a private area of `priv_size` bytes, or none
// when memory runs out. The caller holds the one reference.
[[nodiscard]] network_device* ndev_create(size_t priv_size);
[[nodiscard]] int ndev_attach(network_device* dev);
void ndev_detach(network_device* dev);
void ndev_release(refcounter* counter);

inline network_device* ndev_get(network_device* dev) {
  refcounter_take(&dev->refcnt);
  return dev;
}
inline void ndev_put(network_device* dev) { refcounter_drop(&dev->refcnt); }
inline bool ndev_is_open(const network_device* dev) { return dev->state & ndev_state_open; }
inline bool ndev_link_ok(const network_device* dev) { return dev->link_status == 0; }
inline bool ndev_link_blocked(const network_device* dev) { return dev->link_block.running; }

// ---- Open, close, interrupts, polling ----

[[nodiscard]] int ndev_open_device(network_device* dev);
void ndev_close_device(network_device* dev);
void ndev_set_irq(network_device* dev, int enable);
void ndev_service(network_device* dev);

// ---- Transmit ----

// The device owns the buffer from the call on, whatever the result.
[[nodiscard]] int ndev_send(network_device* dev, iochunk_handle chunk);
// The driver's completion of one buffer it borrowed: the device takes it
// back, counts it and frees it.
void ndev_finish_send(network_device* dev, borrowed_chunk chunk, int status);
// Completes the oldest buffer the driver holds.
void ndev_finish_next_send(network_device* dev, int status);
// From inside the driver's transmit when its ring is full: the device
// takes the buffer back and sends it again after the next completion.
void ndev_defer_send(network_device* dev, borrowed_chunk chunk);
// Counts a transmit (and frees the buffer, when there is one).
void ndev_account_send(network_device* dev, iochunk_handle chunk, int status);
void ndev_flush_sends(network_device* dev);

// ---- Receive ----

void ndev_queue_received(network_device* dev, iochunk_handle chunk);
void ndev_drop_received(network_device* dev, iochunk_handle chunk, int status);
[[nodiscard]] iochunk_handle ndev_take_received(network_device* dev);
void ndev_flush_received(network_device* dev);

// Records one error in a direction's counters.
void ndev_counters_record(ndev_counters* counters, int code);

// ---- Link state ----

void ndev_set_link_status(network_device* dev, int status);
void ndev_report_link_down(network_device* dev);
void ndev_block_link(network_device* dev, u64 ticks);
void ndev_unblock_link(network_device* dev);

// ---- Hooks and lookups ----

void ndev_notify_hooks(network_device* dev);
[[nodiscard]] network_device* ndev_find_by_name(const char* name);
[[nodiscard]] network_device* ndev_most_recent_open();
[[nodiscard]] network_device* ndev_find_by_link_address(const link_layer* ll, const void* ll_address);
[[nodiscard]] network_device* ndev_vlan_lookup(network_device* trunk, u32 tag);

// ---- Configuration methods ----

[[nodiscard]] const config_method* config_method_lookup(const char* name);
[[nodiscard]] int ndev_start_configurator(network_device* dev, const config_method* method);
[[nodiscard]] int ndev_start_all_configurators(network_device* dev);
bool ndev_config_pending(network_device* dev);
bool ndev_config_succeeded(network_device* dev);
void ndev_config_closed(config_slot* slot, int status);

// ---- The network process and memory pressure ----

// The step of the permanent network process: polls every open device and
// passes every queued frame up the stack.
void ndev_receive_all(void* unused);
// A heap reclaimer: frees the first deferred buffer of every device.
size_t ndev_discard_deferred();

// The operations that a driver installs when its device outlives it.
extern const ndev_ops ndev_null_ops;

}  // namespace vesk
