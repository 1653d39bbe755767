/*
 * Plays the Xen host for a driver under test, inside the test process. The constructor hooks
 * CPUID, MSR writes and the hypercall entry, and the driver's hypercalls then arrive at one
 * dispatcher that maps pages, hands out event ports and runs the store. Guest frame numbers are
 * taken as process addresses divided by the page size, so rings and grant tables are read straight
 * from the driver's memory. A store write to the front end's state key drives the network back
 * end, which connects through the granted rings and then moves frames on each notification.
 * Everything runs synchronously within the hypercall that caused it.
 */
#include "support/fake_xen.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "drivers/bus/xen_hypercall.h"
#include "support/fake_platform.h"

namespace vesk::test {
namespace {

// The host's own numbers, from the public interface description.
constexpr uint32_t hc_memory_op = 12, hc_xen_version = 17, hc_grant_table_op = 20, hc_event_channel_op = 32,
                   hc_hvm_op = 34;
constexpr uint32_t xen_einval = 22, xen_enosys = 38, xen_enoent = 2;
constexpr uint16_t self_domain = 0x7ff0;
constexpr size_t page = 4096;
// The store ring page.
constexpr uint32_t ring_size = 1024, req_at = 0, rsp_at = 1024, req_cons_at = 2048, req_prod_at = 2052,
                   rsp_cons_at = 2056, rsp_prod_at = 2060;
// A netif ring page: indices, then entries.
constexpr uint32_t ring_req_prod = 0, ring_req_event = 4, ring_rsp_prod = 8, ring_entries = 64, ring_slots = 256;

// The hypercall hook is a plain function with no context argument, so it finds its host here. Each
// constructor overwrites the pointer and the destructor nulls it, so one instance can be alive at
// a time.
fake_xen* current = nullptr;

// Copying bytes instead of casting the pointer keeps reads at any offset free of alignment and
// aliasing trouble.
template <typename T>
T get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
void put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}
// Guest addresses are process addresses here, so a frame number times the page size can be used as
// a pointer directly.
uint8_t* at(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

int64_t hypercall_hook(const void* pages, uint32_t number, uint64_t a1, uint64_t a2, uint64_t a3);

}  // namespace

fake_xen::fake_xen(uint16_t device_id) {
  current = this;
  // The window's address goes into a 32-bit BAR register below, so the mapping has to lie where 32
  // bits can reach it.
  window_ = static_cast<uint8_t*>(mmap(nullptr, window_pages * page, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  if (window_ == MAP_FAILED) {
    ADD_FAILURE() << "no memory below 4 GiB for the window";
    window_ = nullptr;
  }
  // Page alignment matters because the driver is told this page's frame number, the address
  // divided by 4096, which would lose any offset within a page.
  store_page_ = static_cast<uint8_t*>(std::aligned_alloc(page, page));
  std::memset(store_page_, 0, page);

  pci_function_model& f = pci().add(pci_location(0, 3, 0), 0x5853, device_id);
  f.set32(0x14, static_cast<uint32_t>(window_address()));
  f.bar_size[1] = window_pages * page;

  // With `signature` off every leaf reads as zero, so the same object can also stand for a machine
  // without the hypervisor. The flag is read on each call, so a test may change it after
  // construction.
  state().cpuid = [this](uint32_t leaf, uint32_t, uint32_t regs[4]) {
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    if (!signature) return;
    if (leaf == cpuid_base) {
      // The base leaf reports the highest leaf in EAX, here five above the base, beside the
      // signature.
      regs[0] = cpuid_base + 5;
      // "XenVMMXenVMM" in EBX, ECX, EDX.
      std::memcpy(&regs[1], "XenV", 4);
      std::memcpy(&regs[2], "MMXe", 4);
      std::memcpy(&regs[3], "nVMM", 4);
    } else if (leaf == cpuid_base + 2) {
      regs[0] = hypercall_page_count;
      regs[1] = hypercall_msr;
    }
  };
  // Every MSR write is recorded, but just the one to the hypercall MSR, with the signature on,
  // sets the page address that later hypercalls are checked against.
  state().write_msr = [this](uint32_t msr, uint64_t value) {
    msr_writes.push_back({msr, value});
    if (signature && msr == hypercall_msr) installed_pages_ = at(value);
  };
  vesk::xen_hypercall_host = hypercall_hook;

  // The function record is filled in by hand rather than by a bus scan, so its location, vendor
  // and device must agree with the model added above.
  func.location = pci_location(0, 3, 0);
  func.vendor = 0x5853;
  func.device = device_id;
  std::snprintf(func.dev.name, sizeof(func.dev.name), "PCI00:03.0");
  list_init(&func.dev.children);
  list_init(&func.dev.siblings);

  store["name"] = "guest";
  // The toolstack makes the device directory of every guest.
  store["device"] = "";
}

// The hooks hold `this`, so they are cleared before the memory behind them goes.
fake_xen::~fake_xen() {
  vesk::xen_hypercall_host = nullptr;
  state().cpuid = nullptr;
  state().write_msr = nullptr;
  pci().functions.erase(pci_location(0, 3, 0));
  if (window_) munmap(window_, window_pages * page);
  std::free(store_page_);
  current = nullptr;
}

// Matching has to come first: the probe call goes through `func.driver`, which is used only when
// the match returned 0. Returns -1 when no driver matches, otherwise the driver's own result.
int fake_xen::probe() {
  if (pci_driver_match(&func) != 0) return -1;
  return func.driver->probe(&func);
}

void fake_xen::remove() {
  if (func.driver) func.driver->remove(&func);
}

// Resolves a grant reference as the given domain would: finds the entry in the mapped table pages,
// checks that it is in force for that domain, and turns its frame into a pointer. A reference that
// fails a check fails the test and yields null, so callers must handle null.
uint8_t* fake_xen::granted(uint32_t ref, uint16_t domain, size_t offset, size_t length) {
  // v1 entries are 8 bytes with a 32-bit frame at 4; v2 ones 16 with a
  // 64-bit frame at 8.
  size_t entry_size = grant_version == 2 ? 16 : 8;
  // A page holds 512 v1 entries or 256 v2 ones. Reference 600 is therefore entry 88 of page 1 at
  // byte 704 in v1, and entry 88 of page 2 at byte 1408 in v2.
  uint32_t per_page = static_cast<uint32_t>(page / entry_size);
  if (ref / per_page >= grant_pages.size() || !grant_pages[ref / per_page]) {
    ADD_FAILURE() << "grant reference " << ref << " outside the table";
    return nullptr;
  }
  const uint8_t* entry = grant_pages[ref / per_page] + (ref % per_page) * entry_size;
  uint16_t flags = get<uint16_t>(entry);
  uint16_t dom = get<uint16_t>(entry + 2);
  uint64_t frame = entry_size == 16 ? get<uint64_t>(entry + 8) : get<uint32_t>(entry + 4);
  // Bit 0 of the flags must be set for the entry to grant access, and the entry must name the
  // asking domain.
  if (!(flags & 1) || dom != domain) {
    ADD_FAILURE() << "grant reference " << ref << " does not grant domain " << domain << " (flags " << flags
                  << ", domain " << dom << ")";
    return nullptr;
  }
  // An access may end exactly at the page's end: offset 4000 with 96 bytes passes, with 97 it
  // fails.
  if (offset + length > page) {
    ADD_FAILURE() << "a grant reaches one page; asked for " << length << " bytes at " << offset;
    return nullptr;
  }
  return dma_at(frame * page + offset, length);
}

// Walks the table as 8-byte entries, 512 to a page, and rebuilds each reference from its position:
// entry 3 of page 1 is 515. Pages not mapped are skipped but still count towards the numbering.
std::vector<uint32_t> fake_xen::live_grants() const {
  std::vector<uint32_t> out;
  for (size_t p = 0; p < grant_pages.size(); p++)
    for (uint32_t i = 0; i < page / 8; i++)
      if (grant_pages[p] && (get<uint16_t>(grant_pages[p] + i * 8) & 1)) out.push_back(p * (page / 8) + i);
  return out;
}

// Unlike `live_grants`, this also counts entries that name the guest's own domain without the
// access bit, so entries marked in that way count as taken too.
size_t fake_xen::claimed_grants() const {
  size_t n = 0;
  for (uint8_t* p : grant_pages)
    for (uint32_t i = 0; p && i < page / 8; i++)
      if ((get<uint16_t>(p + i * 8) & 1) || get<uint16_t>(p + i * 8 + 2) == self_domain) n++;
  return n;
}

namespace {
int64_t hypercall_hook(const void* pages, uint32_t number, uint64_t a1, uint64_t a2, uint64_t a3) {
  if (!current) return -xen_enosys;
  return current->hypercall_dispatch(pages, number, a1, a2, a3);
}
}  // namespace

// Refuses calls made through any page other than the one installed by the MSR write, so a driver
// has to install its page before the first hypercall.
int64_t fake_xen::hypercall_dispatch(const void* pages, uint32_t number, uint64_t a1, uint64_t a2, uint64_t a3) {
  if (!installed_pages_ || pages != installed_pages_) {
    ADD_FAILURE() << "hypercall " << number << " through pages the host never installed";
    return -xen_enosys;
  }
  return hypercall(number, a1, a2, a3);
}

// Serves one hypercall, with `arg` pointing at the argument structure in the caller's memory;
// results are written back into that structure.
int64_t fake_xen::hypercall(uint32_t number, uint64_t cmd, uint64_t arg, uint64_t count) {
  hypercalls.push_back(number);
  // The injected failure comes after the call is recorded but before any state changes, and it
  // repeats for as long as `fail_hypercall` holds this number.
  if (fail_hypercall == number) return -fail_error;
  uint8_t* a = at(arg);
  switch (number) {
    case hc_xen_version:
      if (cmd == 0) return 0x0004000e;
      if (cmd == 1) {
        std::memcpy(a, "-fake\0", 6);
        return 0;
      }
      return -xen_einval;
    case hc_memory_op:
      // Maps a host page at a guest frame: space 0 index 0 is the shared-info page, space 1 holds
      // the grant table pages by index.
      if (cmd == 7) {
        uint16_t dom = get<uint16_t>(a);
        uint32_t space = get<uint32_t>(a + 4);
        uint64_t index = get<uint64_t>(a + 8);
        uint64_t frame = get<uint64_t>(a + 16);
        uint8_t* where = at(frame * page);
        // The frame must lie inside the device's window; a page anywhere else in the process is
        // refused before it could be cleared below.
        if (dom != self_domain || where < window_ || where >= window_ + window_pages * page) return -xen_einval;
        if (space == 0 && index == 0) {
          shared_info = where;
        } else if (space == 1 && index < grant_frames) {
          // Pages may be mapped in any order. Index 2 arriving first leaves 0 and 1 null, which is
          // why the readers of the table test each page pointer.
          if (grant_pages.size() <= index) grant_pages.resize(index + 1, nullptr);
          grant_pages[index] = where;
        } else {
          return -xen_einval;
        }
        // A newly mapped page starts out zeroed, so no entry is in force until the driver writes
        // one.
        std::memset(where, 0, page);
        return 0;
      }
      // Undoes a mapping by forgetting every pointer to the page. The window memory itself stays,
      // and a page that was not mapped still gives success.
      if (cmd == 15) {
        if (get<uint16_t>(a) != self_domain) return -xen_einval;
        uint8_t* where = at(get<uint64_t>(a + 8) * page);
        if (where == shared_info) shared_info = nullptr;
        for (uint8_t*& g : grant_pages)
          if (g == where) g = nullptr;
        return 0;
      }
      return -xen_enosys;
    case hc_grant_table_op:
      // Grant table operations are batches in the interface; a batch of exactly one is accepted
      // here.
      if (count != 1) return -xen_einval;
      if (cmd == 6) {
        put<uint32_t>(a + 4, grant_frames);
        put<uint32_t>(a + 8, grant_max_frames);
        put<int16_t>(a + 12, 0);
        return 0;
      }
      // The version set here decides the entry size and frame width that `granted` uses from then
      // on. A fixed version still accepts a request for itself.
      if (cmd == 8) {
        uint32_t wanted = get<uint32_t>(a);
        if (wanted != 1 && wanted != 2) return -xen_einval;
        if (grant_version_fixed && wanted != grant_version) return -xen_einval;
        grant_version = wanted;
        return 0;
      }
      if (cmd == 10) {
        put<uint32_t>(a + 4, grant_version);
        return 0;
      }
      return -xen_enosys;
    case hc_event_channel_op:
      // Hands out the next port and remembers the remote domain, which the back end later compares
      // with its own before it connects.
      if (cmd == 6) {
        uint32_t port = next_port_++;
        ports[port] = get<uint16_t>(a + 2);
        put<uint32_t>(a + 4, port);
        return 0;
      }
      // A notification runs its receiver before the hypercall returns, so replies and ring
      // responses may already be in place when the driver continues. The store port is handled
      // first because it is not kept in `ports`; an open port without a handler succeeds quietly.
      if (cmd == 4) {
        uint32_t port = get<uint32_t>(a);
        if (port == store_port) {
          serve_store();
          return 0;
        }
        if (!ports.count(port)) return -xen_einval;
        if (port_handlers.count(port)) port_handlers[port]();
        return 0;
      }
      // Closing drops the handler with the port, so a second close or a later notification on it
      // gets an error.
      if (cmd == 3) {
        uint32_t port = get<uint32_t>(a);
        if (!ports.erase(port)) return -xen_einval;
        closed_ports.push_back(port);
        port_handlers.erase(port);
        return 0;
      }
      return -xen_enosys;
    case hc_hvm_op:
      if (cmd == 1) {
        uint32_t index = get<uint32_t>(a + 4);
        // Index 2 gives the store's event port and index 1 its ring page as a frame number, or 0
        // while `store_present` is off.
        if (index == 2) put<uint64_t>(a + 8, store_port);
        else if (index == 1) put<uint64_t>(a + 8, store_present ? reinterpret_cast<uintptr_t>(store_page_) / page : 0);
        else return -xen_einval;
        return 0;
      }
      return -xen_enosys;
  }
  return -xen_enosys;
}

// Lists the direct children of a path, each ended by a NUL. The store's sorted order keeps all
// keys below one child together, so `device/vif/0/mac` and `device/vif/0/state` give `vif` once
// when `device` is listed.
std::string fake_xen::directory(const std::string& path) const {
  std::string prefix = path + "/", out, last;
  for (const auto& [key, value] : store) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    std::string child = key.substr(prefix.size());
    child = child.substr(0, child.find('/'));
    if (child == last) continue;
    last = child;
    out += child;
    out.push_back('\0');
  }
  return out;
}

// Puts one message, a 16-byte header and its payload, on the response ring, bent by the fault the
// test has armed.
void fake_xen::reply(uint32_t type, uint32_t id, const std::string& payload) {
  uint32_t prod = get<uint32_t>(store_page_ + rsp_prod_at);
  uint32_t length = static_cast<uint32_t>(payload.size());
  std::string body = payload;
  reply_fault f = fault;
  // A fault is spent on one reply, so the next one is normal unless the test arms it again.
  fault = reply_fault::none;
  if (f == reply_fault::silent) return;
  if (f == reply_fault::wrong_id) id++;
  // The header claims 2000 bytes, more than the ring holds, while the 1008 sent fill it exactly
  // together with the 16-byte header.
  if (f == reply_fault::oversized) {
    length = 2000;
    body.assign(ring_size - 16, 'x');
  }
  // The header keeps the full length while half the body follows, so a reader waits for bytes that
  // this reply does not bring.
  if (f == reply_fault::truncated) body.resize(body.size() / 2);
  uint32_t header[4] = {type, id, 0, length};
  std::string bytes(reinterpret_cast<const char*>(header), 16);
  bytes += body;
  // A late reply is held and goes out ahead of the next one that is sent, so the driver then meets
  // an answer to an older request first.
  if (f == reply_fault::late) {
    held_reply_ += bytes;
    return;
  }
  bytes = held_reply_ + bytes;
  held_reply_.clear();
  // The producer index runs freely and is masked at each access: index 1030 lands in byte 6. The
  // index is published after the bytes are written.
  for (char c : bytes) store_page_[rsp_at + (prod++ & (ring_size - 1))] = static_cast<uint8_t>(c);
  // Adding three whole rings leaves the masked position unchanged but makes the index claim more
  // data than the ring can hold.
  if (f == reply_fault::overrun_index) prod += 3 * ring_size;
  put<uint32_t>(store_page_ + rsp_prod_at, prod);
  // The store port's pending bit in the shared-info page.
  if (shared_info) shared_info[2048 + store_port / 8] |= static_cast<uint8_t>(1u << (store_port % 8));
}

// Answers every complete request on the ring. A partial header or payload is left unconsumed until
// a later notification, and the unsigned difference of the indices stays right when they wrap.
void fake_xen::serve_store() {
  for (;;) {
    uint32_t cons = get<uint32_t>(store_page_ + req_cons_at);
    uint32_t prod = get<uint32_t>(store_page_ + req_prod_at);
    if (prod - cons < 16) return;
    uint8_t header[16];
    for (uint32_t i = 0; i < 16; i++) header[i] = store_page_[req_at + ((cons + i) & (ring_size - 1))];
    uint32_t type = get<uint32_t>(header), id = get<uint32_t>(header + 4), length = get<uint32_t>(header + 12);
    if (prod - cons < 16 + length) return;
    std::string payload;
    for (uint32_t i = 0; i < length; i++)
      payload.push_back(static_cast<char>(store_page_[req_at + ((cons + 16 + i) & (ring_size - 1))]));
    // The request is consumed before it is answered, so its ring space is free by the time a reply
    // or an `on_change` callback runs.
    put<uint32_t>(store_page_ + req_cons_at, cons + 16 + length);
    requests.push_back({type, payload});

    // The payload is the path, a NUL, then the value for a write; without any NUL the request is
    // answered with EINVAL.
    size_t nul = payload.find('\0');
    std::string path = payload.substr(0, nul);
    std::string value = nul == std::string::npos ? "" : payload.substr(nul + 1);
    std::string error = std::string("ENOENT") + '\0';
    if (nul == std::string::npos) {
      reply(16, id, std::string("EINVAL") + '\0');
    } else if (type == 2) {
      auto it = store.find(path);
      if (it == store.end()) reply(16, id, error);
      else reply(2, id, it->second);
    } else if (type == 1) {
      // A path exists if it has children or is a key itself, so a key without children gives an
      // empty listing rather than an error.
      std::string names = directory(path);
      if (names.empty() && !store.count(path)) reply(16, id, error);
      else reply(1, id, names);
    } else if (type == 11) {
      store[path] = value;
      changes.push_back("w " + path + "=" + value);
      reply(11, id, std::string("OK") + '\0');
      // The callback comes after the reply is queued, so whatever the back end does in response
      // follows the answer to the write.
      if (on_change) on_change(path);
    } else if (type == 13) {
      bool found = store.erase(path) != 0;
      // Removal takes the whole subtree. Searching from the path plus a slash spares neighbours:
      // removing `a/b` deletes `a/b/c` but keeps `a/bc`.
      for (auto it = store.lower_bound(path + "/"); it != store.end() && it->first.rfind(path + "/", 0) == 0;) {
        it = store.erase(it);
        found = true;
      }
      changes.push_back("r " + path);
      reply(found ? 13 : 16, id, found ? std::string("OK") + '\0' : error);
      if (found && on_change) on_change(path);
    } else {
      reply(16, id, std::string("ENOSYS") + '\0');
    }
  }
}

// ---- The network back end ----

fake_netback::fake_netback(fake_xen& xen, const std::string& mac, uint16_t dom, int instance)
    : domain(dom), xen_(xen) {
  // Domain 0, instance 0 gives `device/vif/0` and `backend/vif/0/0`; the two directories carry the
  // state keys that both sides step through.
  frontend = "device/vif/" + std::to_string(instance);
  backend = "backend/vif/" + std::to_string(dom) + "/" + std::to_string(instance);
  xen.store[frontend + "/backend"] = backend;
  xen.store[frontend + "/backend-id"] = std::to_string(dom);
  xen.store[frontend + "/mac"] = mac;
  xen.store[frontend + "/state"] = "1";
  xen.store[backend + "/state"] = "2";
  // There is a single `on_change` slot, so a second back end on the same host would replace this
  // one.
  xen.on_change = [this](const std::string& path) {
    if (path == frontend + "/state") frontend_changed();
  };
}

fake_netback::~fake_netback() { xen_.on_change = nullptr; }

uint32_t fake_netback::state() const {
  auto it = xen_.store.find(backend + "/state");
  return it == xen_.store.end() ? 0 : static_cast<uint32_t>(std::stoul(it->second));
}

// Writes the map directly, not through a store request, so it neither calls `on_change` nor adds
// to the recorded changes.
void fake_netback::set_state(uint32_t s) { xen_.store[backend + "/state"] = std::to_string(s); }

// Steps the back end in answer to the front end's state: 1 returns it to 2, 4 connects, and 5 or 6
// drops the rings and goes to 6. Other states are ignored.
void fake_netback::frontend_changed() {
  // A non-zero `stuck_in` freezes the back end once it reaches that state, for testing how the
  // driver waits.
  if (stuck_in && state() == stuck_in) return;
  uint32_t front = static_cast<uint32_t>(std::stoul(xen_.store[frontend + "/state"]));
  switch (front) {
    case 1:
      set_state(2);
      break;
    case 4:
      connect();
      break;
    case 5:
    case 6:
      // The handler is removed while `event_port` still names it; zeroing the port first would
      // leave the handler behind.
      if (event_port) xen_.port_handlers.erase(event_port);
      tx_ring = rx_ring = nullptr;
      event_port = 0;
      set_state(6);
      break;
  }
}

// Connects when the front end has published both ring references, its event port and a request for
// copied receive. Any failed check fails the test and returns before state 4, so the front end
// does not see a connection.
void fake_netback::connect() {
  auto key = [this](const char* name) -> int64_t {
    auto it = xen_.store.find(frontend + "/" + name);
    return it == xen_.store.end() ? -1 : std::stoll(it->second);
  };
  int64_t tx = key("tx-ring-ref"), rx = key("rx-ring-ref"), port = key("event-channel");
  if (tx < 0 || rx < 0 || port < 0 || key("request-rx-copy") != 1) {
    ADD_FAILURE() << "the front end connected without its ring keys";
    return;
  }
  // Each ring is a whole granted page, which needs both grants in force for this domain before the
  // front end announces state 4.
  tx_ring = xen_.granted(static_cast<uint32_t>(tx), domain, 0, 4096);
  rx_ring = xen_.granted(static_cast<uint32_t>(rx), domain, 0, 4096);
  if (!tx_ring || !rx_ring || !xen_.ports.count(static_cast<uint32_t>(port)) ||
      xen_.ports[static_cast<uint32_t>(port)] != domain) {
    ADD_FAILURE() << "the front end's rings or event channel are not ours";
    return;
  }
  // Both rings as set up: producers 0, events 1, the rest of the header 0.
  for (uint8_t* ring : {tx_ring, rx_ring}) {
    bool fresh = get<uint32_t>(ring + ring_req_prod) == 0 && get<uint32_t>(ring + ring_req_event) == 1 &&
                 get<uint32_t>(ring + ring_rsp_prod) == 0 && get<uint32_t>(ring + 12) == 1;
    for (uint32_t i = 16; i < ring_entries; i++) fresh = fresh && ring[i] == 0;
    if (!fresh) {
      ADD_FAILURE() << "a ring page not set up as a fresh ring";
      return;
    }
  }
  event_port = static_cast<uint32_t>(port);
  tx_cons_ = rx_cons_ = 0;
  xen_.port_handlers[event_port] = [this] {
    notifications++;
    service();
  };
  // State 4 comes last, once the rings, the indices and the notification handler are all in place.
  set_state(4);
}

void fake_netback::resume() {
  paused = false;
  service();
}

// Takes all waiting transmit requests, then fills posted receive buffers from `pending_rx`. It
// does nothing while paused or unconnected, and queued work waits for the next call.
void fake_netback::service() {
  if (!tx_ring || !rx_ring || paused) return;
  uint32_t prod = get<uint32_t>(tx_ring + ring_req_prod);
  uint32_t rsp = get<uint32_t>(tx_ring + ring_rsp_prod);
  std::vector<std::vector<uint8_t>> frames;
  while (tx_cons_ != prod) {
    // Indices run freely and are reduced to one of 256 slots: index 258 is slot 2, at byte 64 + 24
    // = 88. Requests and responses share the slot, so all fields are read before the response
    // overwrites it.
    uint8_t* slot = tx_ring + ring_entries + (tx_cons_ % ring_slots) * 12;
    uint32_t gref = get<uint32_t>(slot);
    uint16_t offset = get<uint16_t>(slot + 4), id = get<uint16_t>(slot + 8), size = get<uint16_t>(slot + 10);
    tx_flags.push_back(get<uint16_t>(slot + 6));
    tx_cons_++;
    uint8_t* data = xen_.granted(gref, domain, offset, size);
    int16_t status = -1;
    if (data) {
      // The frame is copied out because the guest may reuse its buffer once the response is
      // published.
      frames.emplace_back(data, data + size);
      status = 0;
    }
    uint8_t* out = tx_ring + ring_entries + (rsp % ring_slots) * 12;
    put<uint16_t>(out, id);
    put<int16_t>(out + 2, status);
    rsp++;
  }
  put<uint32_t>(tx_ring + ring_rsp_prod, rsp);
  // Asks to be notified at the very next request; left unchanged, the front end could see no need
  // to signal.
  put<uint32_t>(tx_ring + ring_req_event, tx_cons_ + 1);
  // Callbacks run after the transmit ring is fully updated, so one that calls `deliver`, and so
  // enters this function again, finds consistent indices.
  for (const auto& f : frames) {
    wire.add(f.data(), f.size());
    if (on_frame) on_frame(f);
  }

  // Read after the callbacks, since they may have delivered frames and moved these indices.
  uint32_t rx_prod = get<uint32_t>(rx_ring + ring_req_prod);
  uint32_t rx_rsp = get<uint32_t>(rx_ring + ring_rsp_prod);
  // Frames without a posted buffer stay queued for a later call.
  while (!pending_rx.empty() && rx_cons_ != rx_prod) {
    uint8_t* slot = rx_ring + ring_entries + (rx_cons_ % ring_slots) * 8;
    uint16_t id = get<uint16_t>(slot);
    uint32_t gref = get<uint32_t>(slot + 4);
    rx_cons_++;
    const std::vector<uint8_t>& f = pending_rx.front();
    uint8_t* data = xen_.granted(gref, domain, rx_offset, f.size());
    int16_t status = -1;
    if (data) {
      std::memcpy(data, f.data(), f.size());
      wire.add(f.data(), f.size());
      status = static_cast<int16_t>(f.size());
    }
    // The frame leaves the queue even when the grant was bad, in which case the response carries
    // -1. `f` refers to the front element, so it must not be used past this point.
    pending_rx.erase(pending_rx.begin());
    uint8_t* out = rx_ring + ring_entries + (rx_rsp % ring_slots) * 8;
    put<uint16_t>(out, id);
    put<uint16_t>(out + 2, rx_offset);
    put<uint16_t>(out + 4, 0);
    put<int16_t>(out + 6, status);
    rx_rsp++;
  }
  put<uint32_t>(rx_ring + ring_rsp_prod, rx_rsp);
  put<uint32_t>(rx_ring + ring_req_event, rx_cons_ + 1);
}

void fake_netback::deliver(const std::vector<uint8_t>& frame) {
  pending_rx.push_back(frame);
  service();
}

// Lets the test put an arbitrary response on the ring, even for an id never sent. No request is
// consumed; `service` rereads the producer index and carries on behind it. The ring must be
// connected.
void fake_netback::push_tx_response(uint16_t id, int16_t status) {
  uint32_t rsp = get<uint32_t>(tx_ring + ring_rsp_prod);
  uint8_t* out = tx_ring + ring_entries + (rsp % ring_slots) * 12;
  put<uint16_t>(out, id);
  put<int16_t>(out + 2, status);
  put<uint32_t>(tx_ring + ring_rsp_prod, rsp + 1);
}

void fake_netback::push_rx_response(uint16_t id, uint16_t offset, uint16_t flags, int16_t status) {
  uint32_t rsp = get<uint32_t>(rx_ring + ring_rsp_prod);
  uint8_t* out = rx_ring + ring_entries + (rsp % ring_slots) * 8;
  put<uint16_t>(out, id);
  put<uint16_t>(out + 2, offset);
  put<uint16_t>(out + 4, flags);
  put<int16_t>(out + 6, status);
  put<uint32_t>(rx_ring + ring_rsp_prod, rsp + 1);
  // Uses up one posted request, whatever id was given, so that `service` does not fill that slot's
  // buffer as well.
  rx_cons_++;
}

// Lists the receive buffers posted but not yet used, oldest first, without consuming them, so a
// test can pick a real id for `push_rx_response`. The ring must be connected.
std::vector<fake_netback::rx_request> fake_netback::rx_requests() const {
  std::vector<rx_request> out;
  uint32_t prod = get<uint32_t>(rx_ring + ring_req_prod);
  for (uint32_t i = rx_cons_; i != prod; i++) {
    const uint8_t* slot = rx_ring + ring_entries + (i % ring_slots) * 8;
    out.push_back({get<uint16_t>(slot), get<uint32_t>(slot + 4)});
  }
  return out;
}

}  // namespace vesk::test
