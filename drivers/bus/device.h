// The device model: the generic record at the head of every bus device,
// and the root devices, one per bus kind, that find them.
//
// Devices hang in a tree: the roots whose probe succeeded sit on
// `hw_device_list`, and each root's children are the devices its bus found
// and bound to a driver. Nothing is hot-plugged: each bus is scanned once,
// at start-up, and removed once, at shutdown.
#pragma once

#include "core.h"

namespace vesk {

enum class hw_bus_type : u32 {
  none = 0,
  pci = 1,
  isapnp = 2,
  eisa = 3,
  mca = 4,
  isa = 5,
  tap = 6,
  efi = 7,
  xen = 8,
  hyperv = 9,
  usb = 10,
};

// What a bus knows of a device; fields it does not know stay 0.
struct hw_device_desc {
  hw_bus_type bus_type;
  u32 location;
  u32 vendor;
  u32 device;
  u64 class_code;
  u64 io_address;
  u32 irq;
};

constexpr size_t hw_device_name_size = 32;

// First member of every bus device record and of every root.
struct hw_device {
  char name[hw_device_name_size];
  // The matched id entry's name (or driver's name); none before matching.
  const char* driver_name;
  hw_device_desc desc;
  // Place in the parent's children list (a root: in hw_device_list).
  list_node siblings;
  list_node children;
  hw_device* parent;
};

struct bus_root;

struct bus_root_ops {
  // Finds the bus's devices and binds them; 0 on success. A failing probe
  // leaves nothing bound.
  int (*probe)(bus_root* root);
  // Removes every device the probe bound, newest first.
  void (*remove)(bus_root* root);
  // While an operating system is being booted: stops every device's DMA
  // and resets the adapters, without freeing anything or calling any
  // firmware memory or event service. None when the bus has nothing to
  // stop.
  void (*quiesce)(bus_root* root);
};

struct bus_root {
  hw_device dev;
  const bus_root_ops* ops;
  // The bus's own state, set by its probe.
  void* priv;
};

// A root record for constant initialisation, with its lists self-linked.
//   constinit bus_root pci_root = bus_root_static(pci_root, "PCI", &pci_root_ops);
template <size_t N>
constexpr bus_root bus_root_static(bus_root& self, const char (&name)[N], const bus_root_ops* ops) {
  static_assert(N <= hw_device_name_size);
  bus_root r{};
  for (size_t i = 0; i < N; i++) r.dev.name[i] = name[i];
  r.dev.siblings = list_self(self.dev.siblings);
  r.dev.children = list_self(self.dev.children);
  r.ops = ops;
  return r;
}

// The roots in probe order (tables/bus_roots.cpp). The records change
// as they are probed, so the table lists them by address.
extern constinit table<bus_root*> bus_root_table;

// The roots whose probe succeeded, the most recently probed first.
extern constinit list_node hw_device_list;

// The start and stop functions of the device model's start-up entry.
void hwdev_probe_roots();
void hwdev_remove_roots(u32 flags);

// Links a device as the newest child of its parent, with no children of
// its own.
void hwdev_link_child(hw_device* dev, hw_device* parent);
// Unlinks a device from its parent's children list.
void hwdev_unlink(hw_device* dev);

inline hw_device* hwdev_from_siblings(list_node* node) {
  return list_entry(node, hw_device, siblings);
}

}  // namespace vesk
