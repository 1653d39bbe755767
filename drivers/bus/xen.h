// The Xen platform: the PCI driver of the Xen platform device, which sets
// up the hypervisor interface (hypercall pages, the shared-info page and
// the grant table mapped into the device's memory window), the grant-table
// allocator, the client of the Xen store (the key-value directory through
// which front ends and back ends meet) and the Xen bus, whose devices are
// the store's "device" entries with their state handshake.
//
// Everything the back end and the store daemon write is another domain's
// input: ring indices, reply lengths and ids are checked before use, and
// every wait on them is bounded.
#pragma once

#include "core.h"
#include "drivers/bus/device.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/xen_hypercall.h"

namespace vesk {

// Domain id that names the calling domain itself.
constexpr u16 xen_domid_self = 0x7ff0;

constexpr size_t xen_page_size = 4096;

// Device states of the bus handshake.
enum : u32 {
  xenbus_initialising = 1,
  xenbus_init_wait = 2,
  xenbus_initialised = 3,
  xenbus_connected = 4,
  xenbus_closing = 5,
  xenbus_closed = 6,
};

// How long a peer has to reach a state, and the store daemon to answer.
constexpr u64 xen_wait_seconds = 5;

// Memory shared with another domain: every access is one volatile load or
// store, so that nothing is read twice or kept in a register.
inline u16 xen_read16(const u8* p) { return *reinterpret_cast<const volatile u16*>(p); }
inline u32 xen_read32(const u8* p) { return *reinterpret_cast<const volatile u32*>(p); }
inline void xen_write16(u8* p, u16 v) { *reinterpret_cast<volatile u16*>(p) = v; }
inline void xen_write32(u8* p, u32 v) { *reinterpret_cast<volatile u32*>(p) = v; }
inline void xen_write64(u8* p, u64 v) { *reinterpret_cast<volatile u64*>(p) = v; }

// The platform device's private state.
struct xen_host {
  u8* hypercall_pages;
  size_t hypercall_length;
  u8* shared_info;
  u8* grant_table;
  size_t grant_length;
  u32 grant_shift;  // 0 for v1 (8-byte entries), 1 for v2 (16 bytes)
  u32 grants_in_use;
  u32 grant_next;
  u8* store;  // the store ring page
  u32 store_port;
  u32 store_request_id;
  u32 cpuid_base;
  u64 window_base;
  u64 window_used;
  u64 window_length;
  // The Xen bus's devices hang here.
  hw_device* bus;
};

struct xenbus_driver_desc;

// One bound Xen device.
struct xenbus_node {
  hw_device dev;
  xen_host* host;
  // The device key "device/<type>/<instance>", stored after the record.
  char* key;
  char* backend;
  u64 backend_id;
  const xenbus_driver_desc* driver;
  void* priv;
};

struct xenbus_driver_desc {
  const char* name;
  const char* type;
  int (*probe)(xenbus_node* node);
  void (*remove)(xenbus_node* node);
};

// The Xen drivers, in match order (tables/xen_drivers.cpp).
extern constinit table<xenbus_driver_desc> xenbus_driver_table;

// The platform device's PCI entry points and ids ("hvm", "hvm2").
[[nodiscard]] int xen_platform_probe(pci_function* func);
void xen_platform_remove(pci_function* func);
extern constinit const pci_id_entry xen_platform_ids[2];

// Hypercalls with one argument record; a negative result -e becomes the
// platform error whose low byte is e.
[[nodiscard]] int xen_call(xen_host* host, u32 number, u32 command, void* argument, u64 count = 0);
[[nodiscard]] int xen_event_send(xen_host* host, u32 port);
[[nodiscard]] int xen_event_alloc_unbound(xen_host* host, u16 remote, u32* port);
void xen_event_close(xen_host* host, u32 port);

[[nodiscard]] u8* xen_window_map(xen_host* host, u32 space, size_t length);
void xen_window_unmap(xen_host* host, u8* address, size_t length);

[[nodiscard]] int xen_grants_setup(xen_host* host);
[[nodiscard]] int xen_grants_take(xen_host* host, u32* references, u32 count);
void xen_grants_release(xen_host* host, const u32* references, u32 count);
// Lets the domain reach the page at `address` through the reference, or
// takes the access back (the entry stays claimed).
[[nodiscard]] int xen_grant_access(xen_host* host, u32 reference, u16 domain, uptr address);
void xen_grant_revoke(xen_host* host, u32 reference);

// The store. Key components are texts joined by "/", ended by none.
[[nodiscard]] int xenstore_transact(xen_host* host, u32 type, char** reply, size_t* length,
                                    const char* value, const char* const* components);
[[nodiscard]] int xenstore_get(xen_host* host, char** value, ...);
[[nodiscard]] int xenstore_get_number(xen_host* host, u64* value, ...);
[[nodiscard]] int xenstore_put_number(xen_host* host, i64 value, ...);
[[nodiscard]] int xenstore_remove(xen_host* host, ...);
[[nodiscard]] int xenstore_list(xen_host* host, char** names, size_t* length, ...);

// The bus.
[[nodiscard]] int xenbus_state_set(xenbus_node* node, u32 state);
// The peer's state (positive) or an error.
[[nodiscard]] int xenbus_peer_state(xenbus_node* node);
[[nodiscard]] int xenbus_peer_state_wait(xenbus_node* node, u32 state);
[[nodiscard]] int xenbus_enumerate(xen_host* host, hw_device* parent);
void xenbus_unbind_all(xen_host* host, hw_device* parent);

inline xenbus_node* xenbus_node_from_dev(hw_device* dev) {
  return owner_at<xenbus_node>(dev, offsetof(xenbus_node, dev));
}

}  // namespace vesk
