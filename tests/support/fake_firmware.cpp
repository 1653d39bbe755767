#include "support/fake_firmware.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "efi/firmware_platform.h"
#include "efi/globals.h"
#include "support/fake_platform.h"

namespace vesk::test::fw {
namespace {

constinit firmware* the_firmware = nullptr;

firmware& fw() { return *the_firmware; }

void note(const char* name) { fw().calls.emplace_back(name); }

// ---- handle database -------------------------------------------------------

protocol_entry* find_protocol(efi::handle h, const efi::guid* g) {
  handle_record* r = fw().record(h);
  if (!r || !g) return nullptr;
  for (protocol_entry& p : r->protocols)
    if (p.guid == *g) return &p;
  return nullptr;
}

bool by_driver(uint32_t attributes) { return (attributes & efi::open_by_driver) != 0; }
bool exclusive(uint32_t attributes) { return (attributes & efi::open_exclusive) != 0; }

efi::status EFIAPI disconnect_controller(efi::handle controller, efi::handle driver_image,
                                         efi::handle child);

// The agents that hold any protocol of the handle open by driver.
std::vector<efi::handle> managing_agents(efi::handle controller) {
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
  note("OpenProtocol");
  firmware& f = fw();
  if (!g) return efi::invalid_parameter;
  if (attributes != efi::open_test_protocol && !interface) return efi::invalid_parameter;
  if (!f.valid(h)) return efi::invalid_parameter;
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
      for (open_record& o : p->opens)
        if (by_driver(o.attributes) && o.agent != agent) others.push_back(o.agent);
      for (efi::handle other : others) disconnect_controller(h, other, nullptr);
      p = find_protocol(h, g);
      if (!p) return efi::unsupported;
      for (open_record& o : p->opens)
        if (by_driver(o.attributes)) return efi::access_denied;
    } else {
      for (open_record& o : p->opens)
        if (by_driver(o.attributes)) return efi::access_denied;
    }
  }

  if (interface) *interface = attributes == efi::open_test_protocol ? nullptr : p->interface;
  if (attributes == efi::open_test_protocol) return efi::success;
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
  opens.erase(std::remove_if(opens.begin(), opens.end(),
                             [&](const open_record& o) {
                               return o.agent == agent && o.controller == controller;
                             }),
              opens.end());
  return opens.size() == before ? efi::not_found : efi::success;
}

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
  if (!*h) *h = f.create_handle();
  if (!f.valid(*h)) return efi::invalid_parameter;
  if (find_protocol(*h, g)) return efi::invalid_parameter;
  f.record(*h)->protocols.push_back({*g, interface, {}});
  return efi::success;
}

efi::status uninstall_one(efi::handle h, const efi::guid* g, void* interface) {
  firmware& f = fw();
  if (!f.valid(h) || !g) return efi::invalid_parameter;
  protocol_entry* p = find_protocol(h, g);
  if (!p || p->interface != interface) return efi::not_found;
  // Drivers that hold it are asked to let go first.
  std::vector<efi::handle> agents;
  for (open_record& o : p->opens)
    if (by_driver(o.attributes)) agents.push_back(o.agent);
  for (efi::handle agent : agents) disconnect_controller(h, agent, nullptr);
  p = find_protocol(h, g);
  if (!p) return efi::not_found;
  for (open_record& o : p->opens)
    if (by_driver(o.attributes) || exclusive(o.attributes)) return efi::access_denied;
  handle_record* r = f.record(h);
  r->protocols.erase(r->protocols.begin() + (p - r->protocols.data()));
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
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, h);
  for (;;) {
    const efi::guid* g = __builtin_va_arg(ap, const efi::guid*);
    if (!g) break;
    void* interface = __builtin_va_arg(ap, void*);
    pairs.emplace_back(g, interface);
  }
  __builtin_ms_va_end(ap);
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
  for (efi::handle h : fw().handles())
    if (search == efi::all_handles || find_protocol(h, g)) found.push_back(h);
  return found;
}

efi::status EFIAPI locate_handle(efi::locate_search_type search, const efi::guid* g, void*,
                                 uint64_t* size, efi::handle* buffer) {
  note("LocateHandle");
  if (!size || (search == efi::by_protocol && !g) || search == efi::by_register_notify)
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

efi::status EFIAPI allocate_pool(efi::memory_type, uint64_t size, void** buffer);

efi::status EFIAPI locate_handle_buffer(efi::locate_search_type search, const efi::guid* g, void*,
                                        uint64_t* count, efi::handle** buffer) {
  note("LocateHandleBuffer");
  if (!count || !buffer || (search == efi::by_protocol && !g) || search == efi::by_register_notify)
    return efi::invalid_parameter;
  std::vector<efi::handle> found = handles_with(search, g);
  if (found.empty()) return efi::not_found;
  void* block = nullptr;
  efi::status s =
      allocate_pool(efi::boot_services_data, found.size() * sizeof(efi::handle), &block);
  fw().calls.pop_back();  // the pool allocation is the firmware's own
  if (s != efi::success) return efi::out_of_resources;
  std::memcpy(block, found.data(), found.size() * sizeof(efi::handle));
  *count = found.size();
  *buffer = static_cast<efi::handle*>(block);
  return efi::success;
}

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

size_t path_bytes_before_end(const uint8_t* path) {
  size_t n = 0;
  while (path[n] != efi::device_path_type_end) n += path[n + 2] | path[n + 3] << 8;
  return n;
}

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
      size_t at = 0;
      while (at < size) at += wanted[at + 2] | wanted[at + 3] << 8;
      if (at != size) continue;
    }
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
  std::stable_sort(
      bindings.begin(), bindings.end(),
      [](efi::driver_binding* a, efi::driver_binding* b) { return a->version > b->version; });
  return bindings;
}

efi::status EFIAPI connect_controller(efi::handle controller, efi::handle* driver_images,
                                      efi::device_path* remaining, efi::boolean) {
  note("ConnectController");
  firmware& f = fw();
  if (!f.valid(controller)) return efi::invalid_parameter;
  std::vector<efi::driver_binding*> bindings;
  if (driver_images) {
    for (efi::handle* d = driver_images; *d; d++)
      if (protocol_entry* p = find_protocol(*d, &efi::driver_binding_protocol_guid))
        bindings.push_back(static_cast<efi::driver_binding*>(p->interface));
  } else {
    bindings = all_bindings();
  }
  bool started = false;
  std::set<efi::driver_binding*> tried;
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
  return started ? efi::success : efi::not_found;
}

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
    if (!bp) continue;
    auto* b = static_cast<efi::driver_binding*>(bp->interface);
    std::vector<efi::handle> children = children_of(controller, agent);
    efi::status s = efi::success;
    if (child) {
      if (std::find(children.begin(), children.end(), child) == children.end()) continue;
      s = b->stop(b, controller, 1, &child);
      // Stopping the last child stops the controller too.
      if (s == efi::success && children.size() == 1) s = b->stop(b, controller, 0, nullptr);
    } else {
      if (!children.empty()) s = b->stop(b, controller, children.size(), children.data());
      if (s == efi::success) s = b->stop(b, controller, 0, nullptr);
    }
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
  allocate_pool(efi::boot_services_data, std::max<size_t>(1, p->opens.size()) * 24, &block);
  fw().calls.pop_back();
  auto* out = static_cast<efi::open_protocol_information_entry*>(block);
  for (size_t i = 0; i < p->opens.size(); i++)
    out[i] = {p->opens[i].agent, p->opens[i].controller, p->opens[i].attributes, p->opens[i].count};
  *entries = out;
  *count = p->opens.size();
  return efi::success;
}

// ---- memory ----------------------------------------------------------------

bool countdown_fails(int& countdown) {
  if (countdown < 0) return false;
  if (countdown == 0) {
    countdown = -1;
    return true;
  }
  countdown--;
  return false;
}

efi::status EFIAPI allocate_pages(efi::allocate_type type, efi::memory_type, uint64_t count,
                                  efi::physical_address* memory) {
  note("AllocatePages");
  firmware& f = fw();
  if (!memory || count == 0) return efi::invalid_parameter;
  if (type != efi::allocate_any_pages) return efi::unsupported;
  if (countdown_fails(f.page_fail_countdown)) return efi::out_of_resources;
  if (count > (uint64_t(1) << 20)) return efi::out_of_resources;
  void* block = std::aligned_alloc(efi::page_size, count * efi::page_size);
  if (!block) return efi::out_of_resources;
  std::memset(block, 0xcc, count * efi::page_size);
  *memory = reinterpret_cast<uintptr_t>(block);
  f.pages[*memory] = count;
  f.page_allocations++;
  return efi::success;
}

efi::status EFIAPI free_pages(efi::physical_address memory, uint64_t count) {
  note("FreePages");
  firmware& f = fw();
  auto it = f.pages.find(memory);
  if (it == f.pages.end() || it->second != count) {
    f.bad_frees++;
    return efi::not_found;
  }
  std::free(reinterpret_cast<void*>(memory));
  f.pages.erase(it);
  return efi::success;
}

efi::status EFIAPI allocate_pool(efi::memory_type, uint64_t size, void** buffer) {
  note("AllocatePool");
  firmware& f = fw();
  if (!buffer) return efi::invalid_parameter;
  if (countdown_fails(f.pool_fail_countdown)) return efi::out_of_resources;
  void* block = std::malloc(size ? size : 1);
  if (!block) return efi::out_of_resources;
  f.pool[block] = size;
  *buffer = block;
  return efi::success;
}

efi::status EFIAPI free_pool(void* buffer) {
  note("FreePool");
  firmware& f = fw();
  auto it = f.pool.find(buffer);
  if (it == f.pool.end()) {
    f.bad_frees++;
    return efi::invalid_parameter;
  }
  std::free(buffer);
  f.pool.erase(it);
  return efi::success;
}

// ---- events ----------------------------------------------------------------

efi::status EFIAPI create_event(uint32_t type, efi::tpl notify_tpl, efi::event_notify notify,
                                void* context, efi::event* out) {
  note("CreateEvent");
  firmware& f = fw();
  if (!out) return efi::invalid_parameter;
  bool wait = (type & efi::evt_notify_wait) != 0;
  bool signal = (type & efi::evt_notify_signal) != 0;
  if (wait && signal) return efi::invalid_parameter;
  if ((wait || signal) &&
      (!notify || notify_tpl <= efi::tpl_application || notify_tpl > efi::tpl_high_level))
    return efi::invalid_parameter;
  auto rec = std::make_unique<event_record>();
  rec->type = type;
  rec->notify_tpl = notify_tpl;
  rec->notify = notify;
  rec->context = context;
  efi::event ev = rec.get();
  f.events[ev] = std::move(rec);
  *out = ev;
  return efi::success;
}

void fire_due_timers(firmware& f) {
  for (auto& [ev, rec] : f.events) {
    if (rec->closed || !rec->armed || f.now_ns() < rec->trigger_ns) continue;
    rec->signaled = true;
    if (rec->period_ns)
      rec->trigger_ns += rec->period_ns;
    else
      rec->armed = false;
    if ((rec->type & efi::evt_notify_signal) && rec->notify) rec->notify(ev, rec->context);
  }
}

efi::status EFIAPI set_timer(efi::event ev, efi::timer_delay type, uint64_t trigger) {
  note("SetTimer");
  firmware& f = fw();
  event_record* rec = f.event_of(ev);
  if (!rec || !(rec->type & efi::evt_timer)) return efi::invalid_parameter;
  switch (type) {
    case efi::timer_cancel:
      rec->armed = false;
      return efi::success;
    case efi::timer_relative:
    case efi::timer_periodic:
      rec->armed = true;
      rec->trigger_ns = f.now_ns() + trigger * 100;
      rec->period_ns = type == efi::timer_periodic ? std::max<uint64_t>(trigger * 100, 1) : 0;
      return efi::success;
  }
  return efi::invalid_parameter;
}

// Takes the event's signal when it has one.
bool take_signal(event_record* rec, efi::event ev) {
  if (!rec->signaled && (rec->type & efi::evt_notify_wait) && rec->notify)
    rec->notify(ev, rec->context);
  if (rec->signaled) {
    rec->signaled = false;
    return true;
  }
  return rec->ready && rec->ready();
}

efi::status EFIAPI check_event(efi::event ev) {
  note("CheckEvent");
  firmware& f = fw();
  event_record* rec = f.event_of(ev);
  if (!rec || (rec->type & efi::evt_notify_signal)) return efi::invalid_parameter;
  fire_due_timers(f);
  return take_signal(rec, ev) ? efi::success : efi::not_ready;
}

efi::status EFIAPI wait_for_event(uint64_t count, efi::event* list, uint64_t* index) {
  note("WaitForEvent");
  firmware& f = fw();
  if (f.current_tpl != efi::tpl_application) return efi::unsupported;
  if (!count || !list || !index) return efi::invalid_parameter;
  for (uint64_t i = 0; i < count; i++) {
    event_record* rec = f.event_of(list[i]);
    if (!rec || (rec->type & efi::evt_notify_signal)) {
      *index = i;
      return efi::invalid_parameter;
    }
  }
  for (;;) {
    fire_due_timers(f);
    for (uint64_t i = 0; i < count; i++) {
      if (take_signal(f.event_of(list[i]), list[i])) {
        *index = i;
        return efi::success;
      }
    }
    // Sleep until the earliest armed timer among them.
    uint64_t next = UINT64_MAX;
    for (uint64_t i = 0; i < count; i++) {
      event_record* rec = f.event_of(list[i]);
      if (rec->armed) next = std::min(next, rec->trigger_ns);
    }
    if (next == UINT64_MAX) {
      f.waits_forever++;
      return efi::device_error;
    }
    if (next > f.now_ns()) f.advance_ns(next - f.now_ns());
  }
}

efi::status EFIAPI signal_event(efi::event ev) {
  note("SignalEvent");
  firmware& f = fw();
  event_record* rec = f.event_of(ev);
  if (!rec) return efi::invalid_parameter;
  rec->signaled = true;
  if ((rec->type & efi::evt_notify_signal) && rec->notify) rec->notify(ev, rec->context);
  return efi::success;
}

efi::status EFIAPI close_event(efi::event ev) {
  note("CloseEvent");
  firmware& f = fw();
  event_record* rec = f.event_of(ev);
  if (!rec) return efi::invalid_parameter;
  rec->closed = true;
  return efi::success;
}

efi::tpl EFIAPI raise_tpl(efi::tpl new_tpl) {
  note("RaiseTPL");
  efi::tpl old = fw().current_tpl;
  fw().current_tpl = new_tpl;
  return old;
}

void EFIAPI restore_tpl(efi::tpl old) {
  note("RestoreTPL");
  fw().current_tpl = old;
}

// ---- images ----------------------------------------------------------------

efi::status EFIAPI load_image(efi::boolean, efi::handle parent, efi::device_path*, void* source,
                              uint64_t size, efi::handle* out) {
  note("LoadImage");
  firmware& f = fw();
  if (!out || !f.valid(parent)) return efi::invalid_parameter;
  if (!source) return efi::not_found;
  if (size < 2 || std::memcmp(source, "MZ", 2) != 0) return efi::load_error;
  efi::handle h = f.create_handle();
  auto* li = new efi::loaded_image{};
  li->revision = 0x1000;
  li->parent_handle = parent;
  li->system = &f.st;
  li->image_base = source;
  li->image_size = size;
  f.add_protocol(h, efi::loaded_image_protocol_guid, li);
  f.images.insert(h);
  *out = h;
  return efi::success;
}

void drop_image(firmware& f, efi::handle h) {
  if (protocol_entry* p = find_protocol(h, &efi::loaded_image_protocol_guid))
    delete static_cast<efi::loaded_image*>(p->interface);
  f.record(h)->protocols.clear();
  f.record(h)->alive = false;
  f.images.erase(h);
}

efi::status EFIAPI start_image(efi::handle h, uint64_t* exit_data_size, efi::char16** exit_data) {
  note("StartImage");
  firmware& f = fw();
  if (!f.images.count(h)) return efi::invalid_parameter;
  if (exit_data_size) *exit_data_size = 0;
  if (exit_data) *exit_data = nullptr;
  efi::status s = f.image_main ? f.image_main(h, &f.st) : efi::success;
  // A started application is unloaded when it returns.
  drop_image(f, h);
  return s;
}

efi::status EFIAPI unload_image(efi::handle h) {
  note("UnloadImage");
  firmware& f = fw();
  if (!f.images.count(h)) return efi::invalid_parameter;
  auto* li = static_cast<efi::loaded_image*>(f.interface_of(h, efi::loaded_image_protocol_guid));
  if (li && li->unload) {
    efi::status s = li->unload(h);
    if (s != efi::success) return s;
  }
  drop_image(f, h);
  return efi::success;
}

efi::status EFIAPI exit_image(efi::handle, efi::status, uint64_t, efi::char16*) {
  note("Exit");
  return efi::unsupported;
}

// ---- miscellaneous ---------------------------------------------------------

efi::status EFIAPI stall(uint64_t us) {
  note("Stall");
  fw().advance_ns(us * 1000);
  return efi::success;
}

efi::status EFIAPI set_watchdog_timer(uint64_t timeout, uint64_t code, uint64_t size,
                                      const efi::char16* data) {
  note("SetWatchdogTimer");
  std::u16string text;
  if (data)
    for (uint64_t i = 0; i + 1 < size / 2 + 1 && data[i]; i++) text.push_back(data[i]);
  fw().watchdog_calls.push_back({timeout, code, size, text});
  return efi::success;
}

efi::status EFIAPI get_next_monotonic_count(uint64_t* count) {
  note("GetNextMonotonicCount");
  static uint64_t next = 0;
  *count = next++;
  return efi::success;
}

efi::status EFIAPI install_configuration_table(const efi::guid* g, void* table) {
  note("InstallConfigurationTable");
  fw().add_configuration_table(*g, table);
  return efi::success;
}

efi::status EFIAPI calculate_crc32(const void* data, uint64_t size, uint32_t* crc) {
  note("CalculateCrc32");
  uint32_t c = 0xffffffffu;
  auto* p = static_cast<const uint8_t*>(data);
  for (uint64_t i = 0; i < size; i++) {
    c ^= p[i];
    for (int b = 0; b < 8; b++) c = (c >> 1) ^ ((c & 1) ? 0xedb88320u : 0);
  }
  *crc = ~c;
  return efi::success;
}

void EFIAPI copy_mem(void* dest, const void* src, uint64_t length) {
  std::memmove(dest, src, length);
}
void EFIAPI set_mem(void* buffer, uint64_t size, uint8_t value) {
  std::memset(buffer, value, size);
}

efi::status EFIAPI unsupported_service() { return efi::unsupported; }

template <typename F>
F unsupported_as() {
  return reinterpret_cast<F>(&unsupported_service);
}

// ---- runtime ---------------------------------------------------------------

void EFIAPI reset_system(efi::reset_type type, efi::status status, uint64_t, const void*) {
  note("ResetSystem");
  fw().resets.push_back({type, status});
}

// ---- console ---------------------------------------------------------------

efi::status EFIAPI output_string(efi::simple_text_output*, const efi::char16* text) {
  firmware& f = fw();
  con_call c{con_call::text, {}, 0, 0};
  for (const efi::char16* p = text; *p; p++) {
    c.string.push_back(*p);
    f.screen.push_back(static_cast<char>(*p));
  }
  f.con_calls.push_back(c);
  return efi::success;
}

efi::status EFIAPI set_attribute(efi::simple_text_output*, uint64_t attribute) {
  fw().con_calls.push_back({con_call::attribute, {}, attribute, 0});
  fw().con_out_mode.attribute = static_cast<int32_t>(attribute);
  return efi::success;
}

efi::status EFIAPI clear_screen(efi::simple_text_output*) {
  fw().con_calls.push_back({con_call::clear, {}, 0, 0});
  return efi::success;
}

efi::status EFIAPI set_cursor_position(efi::simple_text_output*, uint64_t column, uint64_t row) {
  fw().con_calls.push_back({con_call::cursor, {}, column, row});
  return efi::success;
}

efi::status EFIAPI enable_cursor(efi::simple_text_output*, efi::boolean visible) {
  fw().con_calls.push_back({con_call::cursor_visible, {}, visible, 0});
  return efi::success;
}

efi::status EFIAPI read_key_stroke(efi::simple_text_input*, efi::input_key* key) {
  firmware& f = fw();
  if (f.keys.empty()) return efi::not_ready;
  *key = f.keys.front();
  f.keys.pop_front();
  return efi::success;
}

// ---- protocol fakes ----------------------------------------------------------

efi::status EFIAPI cpu_get_timer_value(efi::cpu_arch*, uint32_t index, uint64_t* value,
                                       uint64_t* period) {
  firmware& f = fw();
  if (index != 0 || !value) return efi::invalid_parameter;
  if (f.cpu_timer_status != efi::success) return f.cpu_timer_status;
  *value = static_cast<uint64_t>(static_cast<unsigned __int128>(f.now_ns()) * f.cpu_timer_hz /
                                 1'000'000'000u);
  if (period) *period = 1'000'000'000'000'000ull / f.cpu_timer_hz;  // femtoseconds
  return efi::success;
}

uint32_t width_bytes(uint32_t width) { return 1u << width; }

efi::status EFIAPI bridge_read(efi::pci_root_bridge_io*, efi::pci_width width, uint64_t address,
                               uint64_t count, void* buffer) {
  firmware& f = fw();
  f.bridge_log.push_back({false, width, address});
  if (f.root_bridge_status != efi::success) return f.root_bridge_status;
  if (width > efi::pci_width_uint32 || count != 1 || !buffer) return efi::invalid_parameter;
  uint32_t reg = (address >> 32) ? static_cast<uint32_t>(address >> 32) : address & 0xff;
  uint16_t bdf = static_cast<uint16_t>((address >> 24 & 0xff) << 8 | (address >> 16 & 0x1f) << 3 |
                                       (address >> 8 & 7));
  uint32_t bytes = width_bytes(width);
  uint32_t value = test::pci().read(bdf, reg, bytes);
  std::memcpy(buffer, &value, bytes);
  return efi::success;
}

efi::status EFIAPI bridge_write(efi::pci_root_bridge_io*, efi::pci_width width, uint64_t address,
                                uint64_t count, void* buffer) {
  firmware& f = fw();
  f.bridge_log.push_back({true, width, address});
  if (f.root_bridge_status != efi::success) return f.root_bridge_status;
  if (width > efi::pci_width_uint32 || count != 1 || !buffer) return efi::invalid_parameter;
  uint32_t reg = (address >> 32) ? static_cast<uint32_t>(address >> 32) : address & 0xff;
  uint16_t bdf = static_cast<uint16_t>((address >> 24 & 0xff) << 8 | (address >> 16 & 0x1f) << 3 |
                                       (address >> 8 & 7));
  uint32_t bytes = width_bytes(width);
  uint32_t value = 0;
  std::memcpy(&value, buffer, bytes);
  test::pci().write(bdf, reg, bytes, value);
  return efi::success;
}

fake_pci_io* pci_io_record(efi::pci_io* self) { return reinterpret_cast<fake_pci_io*>(self); }

efi::status EFIAPI pci_io_get_location(efi::pci_io* self, uint64_t* segment, uint64_t* bus,
                                       uint64_t* device, uint64_t* function) {
  fake_pci_io* io = pci_io_record(self);
  if (io->location_status != efi::success) return io->location_status;
  *segment = io->segment;
  *bus = io->busdevfn >> 8;
  *device = (io->busdevfn >> 3) & 0x1f;
  *function = io->busdevfn & 7;
  return efi::success;
}

efi::status EFIAPI pci_io_attributes(efi::pci_io* self, efi::pci_io_attribute_operation op,
                                     uint64_t attributes, uint64_t* result) {
  fake_pci_io* io = pci_io_record(self);
  io->attribute_calls.emplace_back(op, attributes);
  if (result) *result = 0;
  return efi::success;
}

efi::status EFIAPI pci_io_config_read(efi::pci_io* self, efi::pci_width width, uint32_t offset,
                                      uint64_t count, void* buffer) {
  fake_pci_io* io = pci_io_record(self);
  uint32_t bytes = width_bytes(width);
  for (uint64_t i = 0; i < count; i++) {
    uint32_t v = test::pci().read(io->busdevfn, offset + uint32_t(i) * bytes, bytes);
    std::memcpy(static_cast<uint8_t*>(buffer) + i * bytes, &v, bytes);
  }
  return efi::success;
}

efi::status EFIAPI pci_io_config_write(efi::pci_io* self, efi::pci_width width, uint32_t offset,
                                       uint64_t count, void* buffer) {
  fake_pci_io* io = pci_io_record(self);
  uint32_t bytes = width_bytes(width);
  for (uint64_t i = 0; i < count; i++) {
    uint32_t v = 0;
    std::memcpy(&v, static_cast<uint8_t*>(buffer) + i * bytes, bytes);
    test::pci().write(io->busdevfn, offset + uint32_t(i) * bytes, bytes, v);
  }
  return efi::success;
}

efi::status EFIAPI console_get_mode(efi::console_control*, efi::console_control_screen_mode* mode,
                                    efi::boolean* gop, efi::boolean* locked) {
  *mode = fw().console_mode;
  if (gop) *gop = 0;
  if (locked) *locked = 0;
  return efi::success;
}

efi::status EFIAPI console_set_mode(efi::console_control*, efi::console_control_screen_mode mode) {
  fw().console_set_modes.push_back(mode);
  fw().console_mode = mode;
  return efi::success;
}

efi::status EFIAPI rng_get_rng(efi::rng*, const efi::guid*, uint64_t length, uint8_t* value) {
  firmware& f = fw();
  f.rng_calls++;
  if (f.rng_status != efi::success) return f.rng_status;
  for (uint64_t i = 0; i < length; i++)
    value[i] = f.rng_bytes.empty() ? 0 : f.rng_bytes[i % f.rng_bytes.size()];
  return efi::success;
}

// ---- the firmware's own drivers --------------------------------------------

fake_driver* driver_record(efi::driver_binding* self) {
  return reinterpret_cast<fake_driver*>(self);
}

efi::status EFIAPI driver_supported(efi::driver_binding* self, efi::handle controller,
                                    efi::device_path*) {
  fake_driver* d = driver_record(self);
  if (!fw().has_protocol(controller, d->protocol)) return efi::unsupported;
  if (d->accepts && !d->accepts(controller)) return efi::unsupported;
  // As a real driver does: test whether the protocol can be had.
  void* interface = nullptr;
  efi::status s = open_protocol(controller, &d->protocol, &interface, d->image, controller,
                                efi::open_by_driver);
  fw().calls.pop_back();
  if (s != efi::success) return s;
  close_protocol(controller, &d->protocol, d->image, controller);
  fw().calls.pop_back();
  return efi::success;
}

efi::status EFIAPI driver_start(efi::driver_binding* self, efi::handle controller,
                                efi::device_path*) {
  fake_driver* d = driver_record(self);
  void* interface = nullptr;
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
  close_protocol(controller, &d->protocol, d->image, controller);
  fw().calls.pop_back();
  d->bound.erase(controller);
  d->stops++;
  return efi::success;
}

}  // namespace

// ---- firmware ----------------------------------------------------------------

firmware& current() { return fw(); }

firmware::firmware() {
  the_firmware = this;
  test::pci_reset();

  bs.hdr.signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  bs.hdr.header_size = sizeof(bs);
  bs.raise_tpl = raise_tpl;
  bs.restore_tpl = restore_tpl;
  bs.allocate_pages = allocate_pages;
  bs.free_pages = free_pages;
  bs.get_memory_map = unsupported_as<decltype(bs.get_memory_map)>();
  bs.allocate_pool = allocate_pool;
  bs.free_pool = free_pool;
  bs.create_event = create_event;
  bs.set_timer = set_timer;
  bs.wait_for_event = wait_for_event;
  bs.signal_event = signal_event;
  bs.close_event = close_event;
  bs.check_event = check_event;
  bs.install_protocol_interface = install_protocol_interface;
  bs.reinstall_protocol_interface = unsupported_as<decltype(bs.reinstall_protocol_interface)>();
  bs.uninstall_protocol_interface = uninstall_protocol_interface;
  bs.handle_protocol = handle_protocol;
  bs.register_protocol_notify = unsupported_as<decltype(bs.register_protocol_notify)>();
  bs.locate_handle = locate_handle;
  bs.locate_device_path = locate_device_path;
  bs.install_configuration_table = install_configuration_table;
  bs.load_image = load_image;
  bs.start_image = start_image;
  bs.exit = exit_image;
  bs.unload_image = unload_image;
  bs.exit_boot_services = unsupported_as<decltype(bs.exit_boot_services)>();
  bs.get_next_monotonic_count = get_next_monotonic_count;
  bs.stall = stall;
  bs.set_watchdog_timer = set_watchdog_timer;
  bs.connect_controller = connect_controller;
  bs.disconnect_controller = disconnect_controller;
  bs.open_protocol = open_protocol;
  bs.close_protocol = close_protocol;
  bs.open_protocol_information = open_protocol_information;
  bs.protocols_per_handle = unsupported_as<decltype(bs.protocols_per_handle)>();
  bs.locate_handle_buffer = locate_handle_buffer;
  bs.locate_protocol = locate_protocol;
  bs.install_multiple_protocol_interfaces = install_multiple;
  bs.uninstall_multiple_protocol_interfaces = uninstall_multiple;
  bs.calculate_crc32 = calculate_crc32;
  bs.copy_mem = copy_mem;
  bs.set_mem = set_mem;
  bs.create_event_ex = unsupported_as<decltype(bs.create_event_ex)>();

  rt.hdr.signature = 0x56524553544e5552ull;  // "RUNTSERV"
  rt.hdr.header_size = sizeof(rt);
  rt.get_time = unsupported_as<decltype(rt.get_time)>();
  rt.set_time = unsupported_as<decltype(rt.set_time)>();
  rt.get_wakeup_time = unsupported_as<decltype(rt.get_wakeup_time)>();
  rt.set_wakeup_time = unsupported_as<decltype(rt.set_wakeup_time)>();
  rt.set_virtual_address_map = unsupported_as<decltype(rt.set_virtual_address_map)>();
  rt.convert_pointer = unsupported_as<decltype(rt.convert_pointer)>();
  rt.get_variable = unsupported_as<decltype(rt.get_variable)>();
  rt.get_next_variable_name = unsupported_as<decltype(rt.get_next_variable_name)>();
  rt.set_variable = unsupported_as<decltype(rt.set_variable)>();
  rt.get_next_high_monotonic_count = unsupported_as<decltype(rt.get_next_high_monotonic_count)>();
  rt.reset_system = reset_system;
  rt.update_capsule = unsupported_as<decltype(rt.update_capsule)>();
  rt.query_capsule_capabilities = unsupported_as<decltype(rt.query_capsule_capabilities)>();
  rt.query_variable_info = unsupported_as<decltype(rt.query_variable_info)>();

  con_out.output_string = output_string;
  con_out.set_attribute = set_attribute;
  con_out.clear_screen = clear_screen;
  con_out.set_cursor_position = set_cursor_position;
  con_out.enable_cursor = enable_cursor;
  con_out.mode = &con_out_mode;
  con_out_mode.attribute = 0x07;
  con_in.read_key_stroke = read_key_stroke;
  create_event(0, 0, nullptr, nullptr, &key_event);
  events[key_event]->ready = [this] { return !keys.empty(); };
  con_in.wait_for_key = key_event;

  st.hdr.signature = 0x5453595320494249ull;  // "IBI SYST"
  st.hdr.header_size = sizeof(st);
  st.con_in = &con_in;
  st.con_out = &con_out;
  st.std_err = &con_out;
  st.runtime = &rt;
  st.boot = &bs;
  st.number_of_table_entries = 0;
  st.configuration = nullptr;

  image = create_handle();
  loaded.revision = 0x1000;
  loaded.system = &st;
  add_protocol(image, efi::loaded_image_protocol_guid, &loaded);

  cpu.get_timer_value = cpu_get_timer_value;
  cpu.number_of_timers = 1;
  cpu_handle = create_handle();
  add_protocol(cpu_handle, efi::cpu_arch_protocol_guid, &cpu);

  root_bridge.pci.read = bridge_read;
  root_bridge.pci.write = bridge_write;
  root_bridge_handle = create_handle();
  add_protocol(root_bridge_handle, efi::pci_root_bridge_io_protocol_guid, &root_bridge);

  calls.clear();
}

firmware::~firmware() {
  if (installed_) {
    platform = saved_platform_;
    efi::systab = nullptr;
    efi::image_handle = nullptr;
    efi::loaded = nullptr;
    efi::exit_boot_event = nullptr;
    efi::console_control_interface = nullptr;
    efi::root_bridge_interface = nullptr;
    efi::hii_database_interface = nullptr;
    efi::cpu_arch_interface = nullptr;
    efi::rng_interface = nullptr;
    efi::smbios_entry = nullptr;
    efi_tick_rate_cache = 0;
  }
  for (efi::handle h : std::set<efi::handle>(images)) drop_image(*this, h);
  for (auto& [address, count] : pages) std::free(reinterpret_cast<void*>(address));
  for (auto& [block, size] : pool) std::free(block);
  the_firmware = nullptr;
}

void firmware::install() {
  installed_ = true;
  efi::systab = &st;
  efi::image_handle = image;
  saved_platform_ = platform;
  hybrid_ = efi_platform_ops;
  // Halting and the processor's own instructions cannot run on the host.
  hybrid_.halt = test::ops.halt;
  hybrid_.cpuid_present = test::ops.cpuid_present;
  hybrid_.cpuid = test::ops.cpuid;
  hybrid_.port_in = test::ops.port_in;
  hybrid_.port_out = test::ops.port_out;
  hybrid_.read_msr = test::ops.read_msr;
  hybrid_.write_msr = test::ops.write_msr;
  platform = &hybrid_;
}

efi::handle firmware::create_handle() {
  records_.push_back(std::make_unique<handle_record>());
  return records_.back().get();
}

void firmware::add_protocol(efi::handle h, const efi::guid& g, void* interface) {
  handle_record* r = record(h);
  r->alive = true;
  r->protocols.push_back({g, interface, {}});
}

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

void* firmware::interface_of(efi::handle h, const efi::guid& g) const {
  handle_record* r = record(h);
  if (!r) return nullptr;
  for (const protocol_entry& p : r->protocols)
    if (p.guid == g) return p.interface;
  return nullptr;
}

handle_record* firmware::record(efi::handle h) const {
  for (const auto& r : records_)
    if (r.get() == h && r->alive) return r.get();
  return nullptr;
}

bool firmware::valid(efi::handle h) const { return h && record(h) != nullptr; }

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

std::vector<efi::handle> firmware::handles() const {
  std::vector<efi::handle> out;
  for (const auto& r : records_)
    if (r->alive) out.push_back(r.get());
  return out;
}

std::vector<uint8_t> pci_path(std::vector<std::pair<uint8_t, uint8_t>> nodes) {
  // PciRoot(0): an ACPI node with the PNP0A03 id.
  std::vector<uint8_t> path = {0x02, 0x01, 12, 0, 0xd0, 0x41, 0x03, 0x0a, 0, 0, 0, 0};
  for (auto [device, function] : nodes) {
    uint8_t node[] = {
        efi::device_path_type_hardware, efi::device_path_subtype_pci, 6, 0, function, device};
    path.insert(path.end(), node, node + sizeof(node));
  }
  uint8_t end[] = {efi::device_path_type_end, efi::device_path_subtype_end_entire, 4, 0};
  path.insert(path.end(), end, end + sizeof(end));
  return path;
}

void firmware::add_pci_device_path(efi::handle h, std::vector<std::pair<uint8_t, uint8_t>> nodes) {
  paths_.push_back(pci_path(std::move(nodes)));
  add_protocol(h, efi::device_path_protocol_guid, paths_.back().data());
}

efi::handle firmware::add_pci_device(uint16_t busdevfn, uint16_t vendor, uint16_t device) {
  test::pci().add(busdevfn, vendor, device);
  efi::handle h = create_handle();
  add_pci_device_path(h, {{uint8_t((busdevfn >> 3) & 0x1f), uint8_t(busdevfn & 7)}});
  pci_ios_.emplace_back();
  fake_pci_io& io = pci_ios_.back();
  io.busdevfn = busdevfn;
  io.protocol.get_location = pci_io_get_location;
  io.protocol.attributes = pci_io_attributes;
  io.protocol.pci.read = pci_io_config_read;
  io.protocol.pci.write = pci_io_config_write;
  add_protocol(h, efi::pci_io_protocol_guid, &io.protocol);
  pci_io_by_handle_[h] = &io;
  return h;
}

fake_pci_io* firmware::pci_io_of(efi::handle h) {
  auto it = pci_io_by_handle_.find(h);
  return it == pci_io_by_handle_.end() ? nullptr : it->second;
}

fake_driver& firmware::add_driver(const std::string& name, const efi::guid& protocol,
                                  std::function<bool(efi::handle)> accepts, uint32_t version) {
  drivers_.emplace_back();
  fake_driver& d = drivers_.back();
  d.name = name;
  d.protocol = protocol;
  d.accepts = std::move(accepts);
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

void firmware::install_console_control(efi::console_control_screen_mode mode) {
  console_mode = mode;
  console_control.get_mode = console_get_mode;
  console_control.set_mode = console_set_mode;
  add_protocol(create_handle(), efi::console_control_protocol_guid, &console_control);
}

void firmware::install_rng(std::vector<uint8_t> bytes) {
  rng_bytes = std::move(bytes);
  rng.get_rng = rng_get_rng;
  add_protocol(create_handle(), efi::rng_protocol_guid, &rng);
}

efi::handle firmware::add_simple_network(const uint8_t* mac, uint32_t size) {
  network_modes.emplace_back();
  efi::simple_network_mode& mode = network_modes.back();
  mode.state = efi::simple_network_started;
  mode.hw_address_size = size;
  std::memcpy(mode.current_address.addr, mac, std::min<uint32_t>(size, 32));
  networks.emplace_back();
  efi::simple_network& snp = networks.back();
  snp.revision = efi::simple_network_revision;
  snp.mode = &mode;
  efi::handle h = create_handle();
  add_protocol(h, efi::simple_network_protocol_guid, &snp);
  return h;
}

void firmware::add_configuration_table(const efi::guid& g, void* table) {
  config_tables.push_back({g, table});
  st.configuration = config_tables.data();
  st.number_of_table_entries = config_tables.size();
}

uint64_t firmware::now_ns() const { return test::state().now_ns; }

void firmware::advance_ns(uint64_t ns) {
  test::advance_ns(ns);
  fire_due_timers(*this);
}

event_record* firmware::event_of(efi::event ev) {
  auto it = events.find(ev);
  if (it == events.end() || it->second->closed) return nullptr;
  return it->second.get();
}

void firmware::signal_exit_boot_services() {
  efi::tpl saved = current_tpl;
  current_tpl = efi::tpl_callback;
  for (auto& [ev, rec] : events)
    if (!rec->closed && rec->type == efi::evt_signal_exit_boot_services && rec->notify)
      rec->notify(ev, rec->context);
  current_tpl = saved;
  boot_services_exited = true;
}

size_t firmware::count_calls(const std::string& name) const {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
}

}  // namespace vesk::test::fw
