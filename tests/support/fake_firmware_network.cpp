// The fake firmware: its own network drivers, an adapter driver that makes
// a Simple Network child below the PCI handle it drives, and the network
// stack that runs on such an interface. Both go through the firmware's boot
// services as real drivers do.
#include "support/fake_firmware_parts.h"

#include <cstring>

namespace vesk::test::fw {

using namespace detail;

namespace {

// The firmware hands back only the binding pointer, so this cast holds only while the binding is
// the first member of the driver structure. The stack's cast below relies on the same layout.
fake_nic_driver* nic_driver_of(efi::driver_binding* self) {
  return reinterpret_cast<fake_nic_driver*>(self);
}
fake_net_stack* stack_of(efi::driver_binding* self) { return reinterpret_cast<fake_net_stack*>(self); }

// Whether the agent may open the protocol by driver, left as it was.
efi::status can_open(efi::handle controller, const efi::guid& g, efi::handle agent) {
  efi::boot_services& bs = fw().bs;
  void* interface = nullptr;
  // A failing status goes back unchanged, so the caller can tell a busy controller from an
  // unsupported one.
  efi::status s = bs.open_protocol(controller, &g, &interface, agent, controller, efi::open_by_driver);
  if (s != efi::success) return s;
  // The trial open has to be undone, or it would stand in the way of the real open in the start
  // function.
  bs.close_protocol(controller, &g, agent, controller);
  return efi::success;
}

efi::status EFIAPI nic_supported(efi::driver_binding* self, efi::handle controller, efi::device_path*) {
  fake_nic_driver* d = nic_driver_of(self);
  if (!fw().has_protocol(controller, efi::pci_io_protocol_guid)) return efi::unsupported;
  // An empty filter accepts any PCI handle. The filter runs before the trial open, so a rejected
  // adapter is never opened.
  if (d->accepts && !d->accepts(controller)) return efi::unsupported;
  return can_open(controller, efi::pci_io_protocol_guid, d->image);
}

// The adapter's device path with a MAC node for the interface.
std::vector<uint8_t> child_path(efi::handle adapter, const uint8_t* mac) {
  std::vector<uint8_t> path;
  const auto* p = static_cast<const uint8_t*>(fw().interface_of(adapter, efi::device_path_protocol_guid));
  // Copies the adapter's nodes up to its end node, which must come after the new MAC node. An ACPI
  // node of 12 bytes and a PCI node of 6 give n = 18, and the result is 18 + 37 + 4 = 59 bytes.
  // Without an adapter path it is 41 bytes.
  if (p) {
    size_t n = 0;
    while (p[n] != efi::device_path_type_end) n += p[n + 2] | p[n + 3] << 8;
    path.assign(p, p + n);
  }
  // The MAC node has a 4-byte header, a 32-byte address field and one type byte. The 6 address
  // bytes fill the front of the field and the rest stays zero.
  uint8_t node[37] = {0x03, 0x0b, 37, 0};
  std::memcpy(node + 4, mac, 6);
  node[36] = 1;  // Ethernet
  path.insert(path.end(), node, node + sizeof(node));
  const uint8_t end[] = {efi::device_path_type_end, efi::device_path_subtype_end_entire, 4, 0};
  path.insert(path.end(), end, end + sizeof(end));
  return path;
}

efi::status EFIAPI nic_start(efi::driver_binding* self, efi::handle controller, efi::device_path*) {
  fake_nic_driver* d = nic_driver_of(self);
  efi::boot_services& bs = fw().bs;
  void* io = nullptr;
  // This open claims the adapter for the driver. If it fails, no interface or child has been
  // created yet, so there is nothing to undo.
  efi::status s = bs.open_protocol(controller, &efi::pci_io_protocol_guid, &io, d->image, controller,
                                   efi::open_by_driver);
  if (s != efi::success) return s;
  // The child's protocols point into this interface and into the path bytes below, so both must
  // stay in place for as long as the child exists.
  fake_snp& snp = d->interfaces.emplace_back(d->mac);
  std::vector<uint8_t>& path = d->paths.emplace_back(child_path(controller, d->mac));
  // A null handle makes the first install create the child. The second install then adds the
  // network protocol to that same handle.
  efi::handle child = nullptr;
  bs.install_protocol_interface(&child, &efi::device_path_protocol_guid, efi::interface_type::native,
                                path.data());
  bs.install_protocol_interface(&child, &efi::simple_network_protocol_guid, efi::interface_type::native,
                                &snp.protocol);
  // Opening the adapter's protocol on behalf of the child is what links the two as parent and
  // child in the firmware's records.
  bs.open_protocol(controller, &efi::pci_io_protocol_guid, &io, d->image, child,
                   efi::open_by_child_controller);
  d->children[controller] = child;
  d->interface_of[child] = &snp;
  return efi::success;
}

efi::status EFIAPI nic_stop(efi::driver_binding* self, efi::handle controller, uint64_t count,
                            efi::handle* children) {
  fake_nic_driver* d = nic_driver_of(self);
  efi::boot_services& bs = fw().bs;
  // UEFI stops a bus driver first with its children and then with a count of zero. Only this last
  // call gives up the driver's own claim on the adapter.
  if (count == 0) {
    bs.close_protocol(controller, &efi::pci_io_protocol_guid, d->image, controller);
    return efi::success;
  }
  for (uint64_t i = 0; i < count; i++) {
    efi::handle child = children[i];
    // An unknown child yields a null entry, which the check below refuses.
    fake_snp* snp = d->interface_of[child];
    // The interface must be Stopped before its handle may go.
    if (!snp || snp->mode.state != efi::simple_network_state::stopped) {
      // A refusal here comes before any close, so this child stays fully connected. Tests can read
      // the count.
      d->refused_stops++;
      return efi::device_error;
    }
    bs.close_protocol(controller, &efi::pci_io_protocol_guid, d->image, child);
    // UEFI refuses this uninstall while a driver will not let go of the interface, for example
    // when the network stack rejects its stop. The parent link closed just above is then opened
    // again, so the child remains attached.
    if (bs.uninstall_protocol_interface(child, &efi::simple_network_protocol_guid, &snp->protocol) !=
        efi::success) {
      void* io = nullptr;
      bs.open_protocol(controller, &efi::pci_io_protocol_guid, &io, d->image, child,
                       efi::open_by_child_controller);
      d->refused_stops++;
      return efi::device_error;
    }
    // The path goes last. With no protocol left on it, the child handle ceases to exist under
    // UEFI.
    bs.uninstall_protocol_interface(child, &efi::device_path_protocol_guid,
                                    fw().interface_of(child, efi::device_path_protocol_guid));
    d->children.erase(controller);
  }
  return efi::success;
}

efi::status EFIAPI stack_supported(efi::driver_binding* self, efi::handle controller, efi::device_path*) {
  if (!fw().has_protocol(controller, efi::simple_network_protocol_guid)) return efi::unsupported;
  // The trial open runs as the stack's own image, the same agent that later opens the interface in
  // earnest.
  return can_open(controller, efi::simple_network_protocol_guid, stack_of(self)->image);
}

efi::status EFIAPI stack_start(efi::driver_binding* self, efi::handle controller, efi::device_path*) {
  fake_net_stack* st = stack_of(self);
  void* interface = nullptr;
  efi::status s = fw().bs.open_protocol(controller, &efi::simple_network_protocol_guid, &interface,
                                        st->image, controller, efi::open_by_driver);
  if (s != efi::success) return s;
  auto* snp = static_cast<efi::simple_network*>(interface);
  // The state is read again between the steps, so a stopped interface is started and then
  // initialized, a started one is only initialized, and an initialized one is left alone.
  if (snp->mode->state == efi::simple_network_state::stopped) snp->start(snp);
  if (snp->mode->state == efi::simple_network_state::started) snp->initialize(snp, 0, 0);
  st->bound.insert(controller);
  return efi::success;
}

efi::status EFIAPI stack_stop(efi::driver_binding* self, efi::handle controller, uint64_t, efi::handle*) {
  fake_net_stack* st = stack_of(self);
  // Each refusal uses up one count and changes nothing. With 2 set, two stops fail and the third
  // goes through.
  if (st->refusals > 0) {
    st->refusals--;
    return efi::device_error;
  }
  auto* snp = static_cast<efi::simple_network*>(
      fw().interface_of(controller, efi::simple_network_protocol_guid));
  // Without this flag the interface keeps its state after the stack lets go, and the adapter
  // driver then refuses to remove a child that is not stopped.
  if (snp && st->stops_interface) {
    // Winding down mirrors the start: shutdown takes initialized back to started, and stop takes
    // that to stopped.
    if (snp->mode->state == efi::simple_network_state::initialized) snp->shutdown(snp);
    if (snp->mode->state == efi::simple_network_state::started) snp->stop(snp);
  }
  fw().bs.close_protocol(controller, &efi::simple_network_protocol_guid, st->image, controller);
  st->bound.erase(controller);
  return efi::success;
}

}  // namespace

// Registers an adapter driver on a new handle that serves as both its image and its binding
// handle. The MAC's 6 bytes are copied, so the caller's array may go away.
fake_nic_driver& firmware::add_nic_driver(std::function<bool(efi::handle)> accepts, const uint8_t* mac,
                                          uint32_t version) {
  fake_nic_driver& d = nic_drivers_.emplace_back();
  d.accepts = std::move(accepts);
  std::memcpy(d.mac, mac, 6);
  d.image = create_handle();
  d.binding.supported = nic_supported;
  d.binding.start = nic_start;
  d.binding.stop = nic_stop;
  d.binding.version = version;
  d.binding.image_handle = d.image;
  d.binding.driver_binding_handle = d.image;
  // The firmware keeps the address of the binding inside the stored driver, so that element must
  // not move. Publishing comes last, once the binding is filled in.
  add_protocol(d.image, efi::driver_binding_protocol_guid, &d.binding);
  return d;
}

// Registers a network stack the same way. Under UEFI a higher version is tried before a lower one
// when several drivers could take a controller.
fake_net_stack& firmware::add_net_stack(bool stops_interface, uint32_t version) {
  fake_net_stack& st = net_stacks_.emplace_back();
  st.stops_interface = stops_interface;
  st.image = create_handle();
  st.binding.supported = stack_supported;
  st.binding.start = stack_start;
  st.binding.stop = stack_stop;
  st.binding.version = version;
  st.binding.image_handle = st.image;
  st.binding.driver_binding_handle = st.image;
  add_protocol(st.image, efi::driver_binding_protocol_guid, &st.binding);
  return st;
}

}  // namespace vesk::test::fw
