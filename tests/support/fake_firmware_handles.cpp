// The fake firmware: the handle database, protocol services and the driver
// model (connect and disconnect, the firmware's own drivers), and the small
// protocols the firmware offers.
#include "support/fake_firmware_parts.h"

#include <algorithm>
#include <cstring>

namespace vesk::test::fw {

using namespace detail;

namespace detail {

// The result points into the handle's protocol vector, so adding or removing a protocol on that
// handle invalidates it. Callers that run driver code in between look the entry up again. A dead
// handle or null GUID gives null.
protocol_entry* find_protocol(efi::handle h, const efi::guid* g) {
  handle_record* r = fw().record(h);
  if (!r || !g) return nullptr;
  for (protocol_entry& p : r->protocols)
    if (p.guid == *g) return &p;
  return nullptr;
}

}  // namespace detail

namespace {

// Tests the bit rather than the whole value, so an open that is both by driver and exclusive
// satisfies this and the next predicate.
bool by_driver(uint32_t attributes) { return (attributes & efi::open_by_driver) != 0; }
bool exclusive(uint32_t attributes) { return (attributes & efi::open_exclusive) != 0; }

// Declared early because open_protocol and uninstall_one call into the driver model, whose
// functions in turn call the protocol services.
efi::status EFIAPI disconnect_controller(efi::handle controller, efi::handle driver_image,
                                         efi::handle child);
efi::status EFIAPI connect_controller(efi::handle controller, efi::handle* driver_images,
                                      efi::device_path* remaining, efi::boolean recursive);

// The agents that hold any protocol of the handle open by driver.
std::vector<efi::handle> managing_agents(efi::handle controller) {
  // An agent that holds two protocols of the controller is listed once, so disconnect_controller
  // handles it once. The list is a copy, because stopping a driver edits the open records it is
  // built from.
  std::vector<efi::handle> agents;
  handle_record* r = fw().record(controller);
  if (!r) return agents;
  for (protocol_entry& p : r->protocols)
    for (open_record& o : p.opens)
      if (by_driver(o.attributes) &&
          std::find(agents.begin(), agents.end(), o.agent) == agents.end())
        agents.push_back(o.agent);
  return agents;
}

// Children that the agent created below the controller: the handles its
// BY_CHILD_CONTROLLER opens name.
std::vector<efi::handle> children_of(efi::handle controller, efi::handle agent) {
  // A child named by opens of several protocols appears once, so its count can be used to tell
  // whether it is the last one.
  std::vector<efi::handle> children;
  handle_record* r = fw().record(controller);
  if (!r) return children;
  for (protocol_entry& p : r->protocols)
    for (open_record& o : p.opens)
      if ((o.attributes & efi::open_by_child_controller) && o.agent == agent &&
          std::find(children.begin(), children.end(), o.controller) == children.end())
        children.push_back(o.controller);
  return children;
}

efi::status EFIAPI open_protocol(efi::handle h, const efi::guid* g, void** interface,
                                 efi::handle agent, efi::handle controller, uint32_t attributes) {
  // Works in three stages: check the arguments for the requested mode, settle conflicts with
  // existing driver and exclusive opens, then record the open. An exclusive request can stop other
  // drivers on the way.
  note("OpenProtocol");
  firmware& f = fw();
  if (!g) return efi::invalid_parameter;
  if (attributes != efi::open_test_protocol && !interface) return efi::invalid_parameter;
  if (!f.valid(h)) return efi::invalid_parameter;
  // The value is matched as a whole, so a combination of bits that is not listed is refused.
  // Driver, exclusive and child opens need live agent and controller handles, and a child cannot
  // be the handle it is opened on.
  switch (attributes) {
    case efi::open_by_child_controller:
      if (!f.valid(agent) || !f.valid(controller) || controller == h) return efi::invalid_parameter;
      break;
    case efi::open_by_driver:
    case efi::open_by_driver | efi::open_exclusive:
    case efi::open_exclusive:
      if (!f.valid(agent) || !f.valid(controller)) return efi::invalid_parameter;
      break;
    case efi::open_by_handle_protocol:
    case efi::open_get_protocol:
    case efi::open_test_protocol:
      break;
    default:
      return efi::invalid_parameter;
  }
  protocol_entry* p = find_protocol(h, g);
  if (!p) {
    if (interface) *interface = nullptr;
    return efi::unsupported;
  }

  if (by_driver(attributes) || exclusive(attributes)) {
    // The agent's own driver open is tested before the exclusive check. Otherwise a driver that
    // repeats its exclusive open would get access_denied instead of already_started. Repeating it
    // with a different exclusivity is denied.
    for (open_record& o : p->opens) {
      if (by_driver(o.attributes) && by_driver(attributes) && o.agent == agent)
        return (exclusive(o.attributes) == exclusive(attributes)) ? efi::already_started
                                                                  : efi::access_denied;
      if (exclusive(o.attributes)) return efi::access_denied;
    }
    if (exclusive(attributes)) {
      // An exclusive open takes the protocol away from every other driver
      // that holds it, when they let go.
      std::vector<efi::handle> others;
      // The agents are collected first because stopping a driver closes its opens, which would
      // change the vector under the loop.
      for (open_record& o : p->opens)
        if (by_driver(o.attributes) && o.agent != agent) others.push_back(o.agent);
      for (efi::handle other : others) disconnect_controller(h, other, nullptr);
      // The stopped drivers may have changed the handle's protocols, so the old pointer cannot be
      // used any more.
      p = find_protocol(h, g);
      if (!p) return efi::unsupported;
      // A driver that refused to stop still blocks the request. So does the requesting agent
      // itself when it holds the protocol by driver and now asks for a purely exclusive open,
      // since it was left out of the disconnects.
      for (open_record& o : p->opens)
        if (by_driver(o.attributes)) return efi::access_denied;
    } else {
      for (open_record& o : p->opens)
        if (by_driver(o.attributes)) return efi::access_denied;
    }
  }

  // A test open reports presence through the status alone: the interface pointer, if given,
  // becomes null and no open record is made.
  if (interface) *interface = attributes == efi::open_test_protocol ? nullptr : p->interface;
  if (attributes == efi::open_test_protocol) return efi::success;
  // An identical open raises the count of its record instead of adding one. A driver that repeats
  // its open does not get this far, as it was answered above.
  for (open_record& o : p->opens) {
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      o.count++;
      return efi::success;
    }
  }
  p->opens.push_back({agent, controller, attributes, 1});
  return efi::success;
}

efi::status EFIAPI close_protocol(efi::handle h, const efi::guid* g, efi::handle agent,
                                  efi::handle controller) {
  note("CloseProtocol");
  if (!fw().valid(h) || !g) return efi::invalid_parameter;
  protocol_entry* p = find_protocol(h, g);
  if (!p) return efi::not_found;
  auto& opens = p->opens;
  size_t before = opens.size();
  // Drops the matching records whatever their attributes or count, so a single close ends an open
  // that was repeated three times. When nothing matched, the unchanged size gives not_found.
  opens.erase(std::remove_if(opens.begin(), opens.end(),
                             [&](const open_record& o) {
                               return o.agent == agent && o.controller == controller;
                             }),
              opens.end());
  return opens.size() == before ? efi::not_found : efi::success;
}

// Unlike open_protocol, this leaves no open record, so the use does not show up in opens and
// cannot block a later driver open.
efi::status EFIAPI handle_protocol(efi::handle h, const efi::guid* g, void** interface) {
  note("HandleProtocol");
  if (!fw().valid(h) || !g || !interface) return efi::invalid_parameter;
  protocol_entry* p = find_protocol(h, g);
  if (!p) return efi::unsupported;
  *interface = p->interface;
  return efi::success;
}

efi::status install_one(efi::handle* h, const efi::guid* g, void* interface) {
  firmware& f = fw();
  if (!h || !g) return efi::invalid_parameter;
  // A null handle asks for a new one, written back through h so that the caller, or the next pair
  // of install_multiple, uses the same handle.
  if (!*h) *h = f.create_handle();
  if (!f.valid(*h)) return efi::invalid_parameter;
  // A handle carries a GUID at most once through this path; a second install is refused and leaves
  // the first interface in place.
  if (find_protocol(*h, g)) return efi::invalid_parameter;
  f.record(*h)->protocols.push_back({*g, interface, {}});
  return efi::success;
}

efi::status uninstall_one(efi::handle h, const efi::guid* g, void* interface) {
  firmware& f = fw();
  if (!f.valid(h) || !g) return efi::invalid_parameter;
  protocol_entry* p = find_protocol(h, g);
  // The caller must name the interface that is installed, so a stale pointer cannot remove
  // somebody else's protocol.
  if (!p || p->interface != interface) return efi::not_found;
  // Drivers that hold it are asked to let go first.
  std::vector<efi::handle> agents;
  for (open_record& o : p->opens)
    if (by_driver(o.attributes)) agents.push_back(o.agent);
  for (efi::handle agent : agents) disconnect_controller(h, agent, nullptr);
  // Looked up again because the stop callbacks may have altered or removed the protocol.
  p = find_protocol(h, g);
  if (!p) return efi::not_found;
  // Opens by driver or exclusive that remain veto the removal, whereas plain get or
  // handle-protocol opens do not and vanish with the entry.
  for (open_record& o : p->opens) {
    if (by_driver(o.attributes) || exclusive(o.attributes)) {
      // The drivers that did let go are connected again, to every driver,
      // as the firmware restores a handle it could not strip.
      if (!agents.empty()) connect_controller(h, nullptr, nullptr, true);
      return efi::access_denied;
    }
  }
  handle_record* r = f.record(h);
  // The offset from data() turns the entry pointer into an index for erase.
  r->protocols.erase(r->protocols.begin() + (p - r->protocols.data()));
  // A handle dies with its last protocol. Its record stays allocated, so its address is not given
  // to a new handle and stale copies fail the valid check.
  if (r->protocols.empty()) r->alive = false;
  return efi::success;
}

efi::status EFIAPI install_protocol_interface(efi::handle* h, const efi::guid* g,
                                              efi::interface_type, void* interface) {
  note("InstallProtocolInterface");
  return install_one(h, g, interface);
}

efi::status EFIAPI uninstall_protocol_interface(efi::handle h, const efi::guid* g,
                                                void* interface) {
  note("UninstallProtocolInterface");
  return uninstall_one(h, g, interface);
}

efi::status EFIAPI install_multiple(efi::handle* h, ...) {
  note("InstallMultipleProtocolInterfaces");
  if (!h) return efi::invalid_parameter;
  std::vector<std::pair<const efi::guid*, void*>> pairs;
  // The services use the Microsoft calling convention, whose variable arguments are laid out
  // differently from the host's own, so the matching builtins are needed instead of va_list.
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, h);
  for (;;) {
    const efi::guid* g = __builtin_va_arg(ap, const efi::guid*);
    // A null GUID ends the list, and no interface follows it.
    if (!g) break;
    void* interface = __builtin_va_arg(ap, void*);
    pairs.emplace_back(g, interface);
  }
  __builtin_ms_va_end(ap);
  // Conflicts with protocols already on the handle are found before the first install, so such a
  // call changes nothing.
  if (*h && fw().valid(*h))
    for (auto& [g, interface] : pairs)
      if (find_protocol(*h, g)) return efi::invalid_parameter;
  for (auto& [g, interface] : pairs) {
    efi::status s = install_one(h, g, interface);
    if (s != efi::success) return s;
  }
  return efi::success;
}

efi::status EFIAPI uninstall_multiple(efi::handle h, ...) {
  note("UninstallMultipleProtocolInterfaces");
  std::vector<std::pair<const efi::guid*, void*>> pairs;
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, h);
  for (;;) {
    const efi::guid* g = __builtin_va_arg(ap, const efi::guid*);
    if (!g) break;
    void* interface = __builtin_va_arg(ap, void*);
    pairs.emplace_back(g, interface);
  }
  __builtin_ms_va_end(ap);
  // Holds the pairs already removed, so that a failure can put them back. If the third of three
  // pairs does not match, the first two return at the end of the list, without their former open
  // records, and the caller gets invalid_parameter whatever the inner error was.
  std::vector<std::pair<const efi::guid*, void*>> done;
  for (auto& [g, interface] : pairs) {
    if (uninstall_one(h, g, interface) != efi::success) {
      // All or nothing.
      for (auto& [dg, di] : done) {
        handle_record* r = fw().record(h);
        r->alive = true;
        r->protocols.push_back({*dg, di, {}});
      }
      return efi::invalid_parameter;
    }
    done.emplace_back(g, interface);
  }
  return efi::success;
}

std::vector<efi::handle> handles_with(efi::locate_search_type search, const efi::guid* g) {
  std::vector<efi::handle> found;
  // A search for all handles skips the protocol test, so it needs no GUID.
  for (efi::handle h : fw().handles())
    if (search == efi::locate_search_type::all_handles || find_protocol(h, g)) found.push_back(h);
  if (fw().newest_handles_first) std::reverse(found.begin(), found.end());
  return found;
}

efi::status EFIAPI protocols_per_handle(efi::handle h, efi::guid*** protocols, uint64_t* count) {
  note("ProtocolsPerHandle");
  handle_record* r = fw().record(h);
  if (!r || !protocols || !count) return efi::invalid_parameter;
  void* block = nullptr;
  // The array comes from the pool, so the caller frees it and the pool ledger sees it. At least
  // one slot is requested even when the handle has no protocols.
  efi::status s = allocate_pool(efi::memory_type::boot_services_data,
                                std::max<size_t>(1, r->protocols.size()) * sizeof(efi::guid*), &block);
  fw().calls.pop_back();
  if (s != efi::success) return efi::out_of_resources;
  auto* out = static_cast<efi::guid**>(block);
  // The entries point at the GUIDs inside the handle's own records, so they hold until its
  // protocol list changes.
  for (size_t i = 0; i < r->protocols.size(); i++) out[i] = &r->protocols[i].guid;
  *protocols = out;
  *count = r->protocols.size();
  return efi::success;
}

// The handles that drivers created below the controller, as its
// BY_CHILD_CONTROLLER opens name them.
std::vector<efi::handle> all_children_of(efi::handle controller) {
  // Unlike children_of, this ignores which agent made the child, because a recursive connect has
  // to go down below all drivers of the controller.
  std::vector<efi::handle> children;
  handle_record* r = fw().record(controller);
  if (!r) return children;
  for (protocol_entry& p : r->protocols)
    for (open_record& o : p.opens)
      if ((o.attributes & efi::open_by_child_controller) &&
          std::find(children.begin(), children.end(), o.controller) == children.end())
        children.push_back(o.controller);
  return children;
}

// Meant for the usual two calls, with size in bytes: for three 8-byte handles a size of 0 yields
// buffer_too_small and 24, and a second call with 24 fills the buffer. Searches by registration
// key are refused.
efi::status EFIAPI locate_handle(efi::locate_search_type search, const efi::guid* g, void*,
                                 uint64_t* size, efi::handle* buffer) {
  note("LocateHandle");
  if (!size || (search == efi::locate_search_type::by_protocol && !g) || search == efi::locate_search_type::by_register_notify)
    return efi::invalid_parameter;
  std::vector<efi::handle> found = handles_with(search, g);
  if (found.empty()) return efi::not_found;
  uint64_t needed = found.size() * sizeof(efi::handle);
  if (*size < needed) {
    *size = needed;
    return efi::buffer_too_small;
  }
  *size = needed;
  std::memcpy(buffer, found.data(), needed);
  return efi::success;
}

efi::status EFIAPI locate_handle_buffer(efi::locate_search_type search, const efi::guid* g, void*,
                                        uint64_t* count, efi::handle** buffer) {
  note("LocateHandleBuffer");
  if (!count || !buffer || (search == efi::locate_search_type::by_protocol && !g) || search == efi::locate_search_type::by_register_notify)
    return efi::invalid_parameter;
  // Snapshots the matches before allocating, so an empty result returns not_found without touching
  // the pool.
  std::vector<efi::handle> found = handles_with(search, g);
  if (found.empty()) return efi::not_found;
  void* block = nullptr;
  efi::status s =
      allocate_pool(efi::memory_type::boot_services_data, found.size() * sizeof(efi::handle), &block);
  fw().calls.pop_back();  // the pool allocation is the firmware's own
  if (s != efi::success) return efi::out_of_resources;
  std::memcpy(block, found.data(), found.size() * sizeof(efi::handle));
  *count = found.size();
  *buffer = static_cast<efi::handle*>(block);
  return efi::success;
}

// Returns the first match in creation order; newest_handles_first does not affect it.
efi::status EFIAPI locate_protocol(const efi::guid* g, void*, void** interface) {
  note("LocateProtocol");
  if (!g || !interface) return efi::invalid_parameter;
  for (efi::handle h : fw().handles()) {
    if (protocol_entry* p = find_protocol(h, g)) {
      *interface = p->interface;
      return efi::success;
    }
  }
  *interface = nullptr;
  return efi::not_found;
}

// Adds up node lengths, stored low byte first at offsets 2 and 3, so bytes 0x0C 0x00 mean 12. The
// path must contain an end node and no node of length 0, or the walk would not stop where it
// should.
size_t path_bytes_before_end(const uint8_t* path) {
  size_t n = 0;
  while (path[n] != efi::device_path_type_end) n += path[n + 2] | path[n + 3] << 8;
  return n;
}

// Finds the handle that has both the protocol and the longest device path that is a prefix of the
// wanted one, then moves the caller's path pointer to the part left over. With no match, neither
// output is changed.
efi::status EFIAPI locate_device_path(const efi::guid* g, efi::device_path** path,
                                      efi::handle* device) {
  note("LocateDevicePath");
  if (!g || !path || !*path || !device) return efi::invalid_parameter;
  const auto* wanted = reinterpret_cast<const uint8_t*>(*path);
  size_t wanted_size = path_bytes_before_end(wanted);
  efi::handle best = nullptr;
  size_t best_size = 0;
  bool found = false;
  for (efi::handle h : fw().handles()) {
    if (!find_protocol(h, g)) continue;
    protocol_entry* dp = find_protocol(h, &efi::device_path_protocol_guid);
    if (!dp) continue;
    const auto* mine = static_cast<const uint8_t*>(dp->interface);
    size_t size = path_bytes_before_end(mine);
    if (size > wanted_size || std::memcmp(mine, wanted, size) != 0) continue;
    // A prefix must end on a node boundary of the wanted path.
    if (size < wanted_size) {
      // Steps through the wanted path node by node. With nodes of 12, 6 and 6 bytes the boundaries
      // are 12, 18 and 24, so a match of 18 bytes is kept and one of 15 is skipped.
      size_t at = 0;
      while (at < size) at += wanted[at + 2] | wanted[at + 3] << 8;
      if (at != size) continue;
    }
    // The found flag is needed because an empty path matches with size 0, which is not larger than
    // the initial best. On equal lengths the older handle stays.
    if (!found || size > best_size) {
      best = h;
      best_size = size;
      found = true;
    }
  }
  if (!found) return efi::not_found;
  *device = best;
  *path = reinterpret_cast<efi::device_path*>(const_cast<uint8_t*>(wanted + best_size));
  return efi::success;
}

std::vector<efi::driver_binding*> all_bindings() {
  std::vector<efi::driver_binding*> bindings;
  for (efi::handle h : fw().handles())
    if (protocol_entry* p = find_protocol(h, &efi::driver_binding_protocol_guid))
      bindings.push_back(static_cast<efi::driver_binding*>(p->interface));
  // Higher versions are tried first, and the stable sort keeps creation order among equals:
  // versions 0x10, 0x20, 0x10 give the 0x20 binding, then the two others in their old order.
  std::stable_sort(
      bindings.begin(), bindings.end(),
      [](efi::driver_binding* a, efi::driver_binding* b) { return a->version > b->version; });
  return bindings;
}

// Offers the controller to the bindings, starts those that support it, and with recursive set
// continues into the children. It returns success only if a driver started on this controller in
// this call; starts on children do not count.
efi::status EFIAPI connect_controller(efi::handle controller, efi::handle* driver_images,
                                      efi::device_path* remaining, efi::boolean recursive) {
  note("ConnectController");
  firmware& f = fw();
  if (!f.valid(controller)) return efi::invalid_parameter;
  std::vector<efi::driver_binding*> bindings;
  if (driver_images) {
    // The list ends with a null handle. When given, it replaces the search for bindings and its
    // order is kept; handles without a driver binding are skipped.
    for (efi::handle* d = driver_images; *d; d++)
      if (protocol_entry* p = find_protocol(*d, &efi::driver_binding_protocol_guid))
        bindings.push_back(static_cast<efi::driver_binding*>(p->interface));
  } else {
    bindings = all_bindings();
  }
  bool started = false;
  // A binding is marked once it claims support, so it is started at most once per call even if the
  // start fails. One that declined stays unmarked and is asked again on the next pass.
  std::set<efi::driver_binding*> tried;
  // Another pass runs after a successful start, because that driver may have added a protocol that
  // a binding which declined earlier was waiting for.
  for (bool progress = true; progress && f.valid(controller);) {
    progress = false;
    for (efi::driver_binding* b : bindings) {
      if (tried.count(b)) continue;
      if (b->supported(b, controller, remaining) != efi::success) continue;
      tried.insert(b);
      if (b->start(b, controller, remaining) == efi::success) {
        started = true;
        progress = true;
      }
    }
  }
  // Recursively, the children the drivers made are connected in turn (to
  // every driver).
  if (recursive && f.valid(controller))
    for (efi::handle child : all_children_of(controller))
      if (f.valid(child)) connect_controller(child, nullptr, nullptr, true);
  return started ? efi::success : efi::not_found;
}

// Asks the agents that hold the controller by driver to stop, or just driver_image when it is
// given. With a child, it stops that child alone unless it was the agent's last. If no agent
// matches, the result is success.
efi::status EFIAPI disconnect_controller(efi::handle controller, efi::handle driver_image,
                                         efi::handle child) {
  note("DisconnectController");
  firmware& f = fw();
  if (!f.valid(controller)) return efi::invalid_parameter;
  if (driver_image && !f.valid(driver_image)) return efi::invalid_parameter;
  if (child && !f.valid(child)) return efi::invalid_parameter;
  std::vector<efi::handle> agents = managing_agents(controller);
  efi::status result = efi::success;
  for (efi::handle agent : agents) {
    if (driver_image && agent != driver_image) continue;
    protocol_entry* bp = find_protocol(agent, &efi::driver_binding_protocol_guid);
    // An agent that opened by driver but has no binding cannot be asked to stop, so its open
    // remains and can still block the caller.
    if (!bp) continue;
    auto* b = static_cast<efi::driver_binding*>(bp->interface);
    std::vector<efi::handle> children = children_of(controller, agent);
    efi::status s = efi::success;
    if (child) {
      if (std::find(children.begin(), children.end(), child) == children.end()) continue;
      // The child count was taken before this stop, so a count of 1 means none are left below the
      // controller afterwards.
      s = b->stop(b, controller, 1, &child);
      // Stopping the last child stops the controller too.
      if (s == efi::success && children.size() == 1) s = b->stop(b, controller, 0, nullptr);
    } else {
      // Children go first, then a stop with zero children releases the controller itself. That
      // second call is skipped when the children could not be stopped.
      if (!children.empty()) s = b->stop(b, controller, children.size(), children.data());
      if (s == efi::success) s = b->stop(b, controller, 0, nullptr);
    }
    // A refusal is remembered, but the remaining agents are still asked to stop.
    if (s != efi::success) result = efi::device_error;
  }
  return result;
}

efi::status EFIAPI open_protocol_information(efi::handle h, const efi::guid* g,
                                             efi::open_protocol_information_entry** entries,
                                             uint64_t* count) {
  note("OpenProtocolInformation");
  protocol_entry* p = find_protocol(h, g);
  if (!p) return efi::not_found;
  void* block = nullptr;
  allocate_pool(efi::memory_type::boot_services_data, std::max<size_t>(1, p->opens.size()) * 24, &block);
  fw().calls.pop_back();
  auto* out = static_cast<efi::open_protocol_information_entry*>(block);
  // The entries are copies, so later opens and closes do not change what the caller holds.
  for (size_t i = 0; i < p->opens.size(); i++)
    out[i] = {p->opens[i].agent, p->opens[i].controller, p->opens[i].attributes, p->opens[i].count};
  *entries = out;
  *count = p->opens.size();
  return efi::success;
}

efi::status EFIAPI rng_get_rng(efi::rng*, const efi::guid*, uint64_t length, uint8_t* value) {
  firmware& f = fw();
  // Counted before the status check, so failed requests are included.
  f.rng_calls++;
  if (f.rng_status != efi::success) return f.rng_status;
  // Repeats the configured bytes and starts from the first one in each call: bytes 1, 2, 3 and a
  // length of 5 give 1, 2, 3, 1, 2. With no bytes configured the output is zeros.
  for (uint64_t i = 0; i < length; i++)
    value[i] = f.rng_bytes.empty() ? 0 : f.rng_bytes[i % f.rng_bytes.size()];
  return efi::success;
}

// ---- the firmware's own drivers --------------------------------------------

fake_driver* driver_record(efi::driver_binding* self) {
  // The cast relies on binding being the first member of fake_driver; moving it would make the
  // callbacks read the wrong memory.
  return reinterpret_cast<fake_driver*>(self);
}

efi::status EFIAPI driver_supported(efi::driver_binding* self, efi::handle controller,
                                    efi::device_path*) {
  fake_driver* d = driver_record(self);
  if (!fw().has_protocol(controller, d->protocol)) return efi::unsupported;
  if (d->accepts && !d->accepts(controller)) return efi::unsupported;
  // As a real driver does: test whether the protocol can be had.
  void* interface = nullptr;
  // For a controller this driver already holds, the open gives already_started, which
  // connect_controller treats as not supported, so the driver is not started twice.
  efi::status s = open_protocol(controller, &d->protocol, &interface, d->image, controller,
                                efi::open_by_driver);
  // Removes the name that the nested service call noted, so the call list shows what the system
  // called and not the driver's own work.
  fw().calls.pop_back();
  if (s != efi::success) return s;
  // The trial open must be undone, or driver_start would find the protocol already held.
  close_protocol(controller, &d->protocol, d->image, controller);
  fw().calls.pop_back();
  return efi::success;
}

efi::status EFIAPI driver_start(efi::driver_binding* self, efi::handle controller,
                                efi::device_path*) {
  fake_driver* d = driver_record(self);
  void* interface = nullptr;
  // This open is kept while the driver is bound; its record is what managing_agents later finds in
  // order to stop the driver.
  efi::status s = open_protocol(controller, &d->protocol, &interface, d->image, controller,
                                efi::open_by_driver);
  fw().calls.pop_back();
  if (s != efi::success) return s;
  d->bound.insert(controller);
  d->starts++;
  return efi::success;
}

efi::status EFIAPI driver_stop(efi::driver_binding* self, efi::handle controller, uint64_t,
                               efi::handle*) {
  fake_driver* d = driver_record(self);
  // Closing the protocol removes the record that made this driver a manager, which frees the
  // protocol for others. The child arguments are ignored because driver_start creates no children.
  close_protocol(controller, &d->protocol, d->image, controller);
  fw().calls.pop_back();
  d->bound.erase(controller);
  d->stops++;
  return efi::success;
}

}  // namespace

void detail::wire_handles_services(firmware& f) {
  f.bs.install_protocol_interface = install_protocol_interface;
  f.bs.uninstall_protocol_interface = uninstall_protocol_interface;
  f.bs.handle_protocol = handle_protocol;
  f.bs.locate_handle = locate_handle;
  f.bs.locate_device_path = locate_device_path;
  f.bs.connect_controller = connect_controller;
  f.bs.disconnect_controller = disconnect_controller;
  f.bs.open_protocol = open_protocol;
  f.bs.close_protocol = close_protocol;
  f.bs.open_protocol_information = open_protocol_information;
  f.bs.locate_handle_buffer = locate_handle_buffer;
  f.bs.locate_protocol = locate_protocol;
  f.bs.install_multiple_protocol_interfaces = install_multiple;
  f.bs.uninstall_multiple_protocol_interfaces = uninstall_multiple;
  f.bs.protocols_per_handle = protocols_per_handle;
}

efi::handle firmware::create_handle() {
  // The handle is the address of the record. Holding records by unique_ptr keeps that address
  // fixed while the vector grows.
  records_.push_back(std::make_unique<handle_record>());
  return records_.back().get();
}

// The handle must be alive, as the record is used without a check. Unlike install_one, this does
// not look for a duplicate GUID; lookups return the first entry.
void firmware::add_protocol(efi::handle h, const efi::guid& g, void* interface) {
  handle_record* r = record(h);
  r->alive = true;
  r->protocols.push_back({g, interface, {}});
}

// Drops the protocol with its open records and asks no driver to stop. The handle stays alive even
// if this was its last protocol, unlike after uninstall_one.
void firmware::remove_protocol(efi::handle h, const efi::guid& g) {
  handle_record* r = record(h);
  r->protocols.erase(std::remove_if(r->protocols.begin(), r->protocols.end(),
                                    [&](const protocol_entry& p) { return p.guid == g; }),
                     r->protocols.end());
}

bool firmware::has_protocol(efi::handle h, const efi::guid& g) const {
  handle_record* r = record(h);
  if (!r) return false;
  for (const protocol_entry& p : r->protocols)
    if (p.guid == g) return true;
  return false;
}

// Null can mean a dead handle, a missing protocol or one installed with a null interface;
// has_protocol tells the last case apart.
void* firmware::interface_of(efi::handle h, const efi::guid& g) const {
  handle_record* r = record(h);
  if (!r) return nullptr;
  for (const protocol_entry& p : r->protocols)
    if (p.guid == g) return p.interface;
  return nullptr;
}

// Compares addresses without reading through h, so a stale or foreign pointer is simply not found.
handle_record* firmware::record(efi::handle h) const {
  for (const auto& r : records_)
    if (r.get() == h && r->alive) return r.get();
  return nullptr;
}

bool firmware::valid(efi::handle h) const { return h && record(h) != nullptr; }

// Returns a copy, so a test can keep it and compare it with the state after a later connect or
// disconnect.
std::vector<open_record> firmware::opens(efi::handle h, const efi::guid& g) const {
  handle_record* r = record(h);
  if (!r) return {};
  for (const protocol_entry& p : r->protocols)
    if (p.guid == g) return p.opens;
  return {};
}

std::set<efi::handle> firmware::driver_agents(efi::handle h, const efi::guid& g) const {
  std::set<efi::handle> agents;
  for (const open_record& o : opens(h, g))
    if (by_driver(o.attributes)) agents.insert(o.agent);
  return agents;
}

// Also a snapshot, so callers may create or destroy handles while they walk the result.
std::vector<efi::handle> firmware::handles() const {
  std::vector<efi::handle> out;
  for (const auto& r : records_)
    if (r->alive) out.push_back(r.get());
  return out;
}

fake_driver& firmware::add_driver(const std::string& name, const efi::guid& protocol,
                                  std::function<bool(efi::handle)> accepts, uint32_t version) {
  // A deque keeps its existing elements in place when it grows at the end. That matters because
  // the binding's address is installed as an interface and the returned reference is held by the
  // test.
  drivers_.emplace_back();
  fake_driver& d = drivers_.back();
  d.name = name;
  d.protocol = protocol;
  d.accepts = std::move(accepts);
  // One handle serves as image, binding handle and agent, so disconnect_controller can go from an
  // open record's agent straight to its binding, and a test can pass it as driver_image.
  d.image = create_handle();
  d.binding.supported = driver_supported;
  d.binding.start = driver_start;
  d.binding.stop = driver_stop;
  d.binding.version = version;
  d.binding.image_handle = d.image;
  d.binding.driver_binding_handle = d.image;
  add_protocol(d.image, efi::driver_binding_protocol_guid, &d.binding);
  return d;
}

void firmware::install_rng(std::vector<uint8_t> bytes) {
  // Installing again replaces the bytes for handles made earlier too, since they share the one rng
  // member.
  rng_bytes = std::move(bytes);
  rng.get_rng = rng_get_rng;
  add_protocol(create_handle(), efi::rng_protocol_guid, &rng);
}

efi::handle firmware::add_simple_network(const uint8_t* mac, uint32_t size) {
  network_modes.emplace_back();
  efi::simple_network_mode& mode = network_modes.back();
  mode.state = efi::simple_network_state::started;
  mode.hw_address_size = size;
  // The copy is capped at 32 bytes while hw_address_size keeps the requested size: a size of 40
  // copies 32 bytes but still reports 40.
  std::memcpy(mode.current_address.addr, mac, std::min<uint32_t>(size, 32));
  networks.emplace_back();
  efi::simple_network& snp = networks.back();
  snp.revision = efi::simple_network_revision;
  // The mode lives in a deque as well, so this pointer survives the addition of further networks.
  snp.mode = &mode;
  efi::handle h = create_handle();
  add_protocol(h, efi::simple_network_protocol_guid, &snp);
  return h;
}

}  // namespace vesk::test::fw
