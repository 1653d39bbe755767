/*
 * Plays the host side of Hyper-V for a guest driver running in the test process. The constructor
 * hooks CPUID, MSR access and the hypercall entry, and the destructor unhooks them. A posted
 * control message is decoded by control_message, which updates the GPADL and channel maps and
 * queues replies in pending. deliver moves one reply at a time into the guest's message slot,
 * after a post or an end-of-message write. The ring functions then work directly on the memory
 * that the guest described in its GPADLs.
 */
#include "support/fake_hyperv.h"

#include <cstring>

#include "drivers/bus/hyperv_hypercall.h"
#include "support/driver_bench.h"
#include "support/fake_platform.h"

namespace vesk::test {
namespace {

// The hypercall hook is a plain function and reaches the host through this pointer, so one
// fake_hyperv at a time can be live.
fake_hyperv* active = nullptr;

// The hypervisor's MSR numbers and hypercall codes.
constexpr uint32_t guest_os_id = 0x40000000, hypercall_msr = 0x40000001, simp = 0x40000083, eom = 0x40000084;
constexpr uint16_t post_message = 0x5c, signal_event = 0x5d;
constexpr uint16_t status_invalid_code = 2, status_invalid_parameter = 5;

uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t rd16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
// Grows the message when the field lies past its end.
void wr32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
  if (m.size() < at + 4) m.resize(at + 4);
  memcpy(&m[at], &v, 4);
}

std::vector<uint8_t> reply(uint32_t type, size_t size) {
  std::vector<uint8_t> m(size);
  wr32(m, 0, type);
  return m;
}

uint64_t hook(const void* page, uint64_t control, uint64_t input, uint64_t) {
  if (!active) return status_invalid_code;
  // A call through anything but the enabled hypercall page would fault.
  uint64_t msr = active->msrs[hypercall_msr];
  // Bit 0 enables the page and the low 12 bits are not part of its address, so both are split off
  // before the comparison.
  if (!(msr & 1) || (msr & ~uint64_t{0xfff}) != reinterpret_cast<uintptr_t>(page)) return status_invalid_code;
  return active->hypercall(control, input);
}

}  // namespace

fake_hyperv::fake_hyperv() {
  active = this;
  // A fresh partition: nothing claimed or enabled, every source masked.
  for (uint32_t msr : {0x40000000u, 0x40000001u, 0x40000080u, 0x40000082u, 0x40000083u}) msrs[msr] = 0;
  for (uint32_t n = 0; n < 16; n++) msrs[0x40000090 + n] = 0x10000;
  auto& s = state();
  s.cpuid = [this](uint32_t leaf, uint32_t, uint32_t regs[4]) {
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    if (leaf == 1) regs[2] = hypervisor_bit ? 1u << 31 : 0;
    if (leaf == 0x40000000) regs[0] = max_leaf;
    if (leaf == 0x40000001) regs[0] = signature;
    if (leaf == 0x40000003) {
      regs[0] = features;
      regs[1] = privileges;
    }
  };
  // The count test keeps a read of an unknown MSR from adding an entry to the map.
  s.read_msr = [this](uint32_t msr) { return msrs.count(msr) ? msrs[msr] : 0; };
  s.write_msr = [this](uint32_t msr, uint64_t value) { msr_write(msr, value); };
  vesk::hyperv_hypercall_host = hook;
}

fake_hyperv::~fake_hyperv() {
  vesk::hyperv_hypercall_host = nullptr;
  auto& s = state();
  s.cpuid = nullptr;
  s.read_msr = nullptr;
  s.write_msr = nullptr;
  active = nullptr;
}

void fake_hyperv::msr_write(uint32_t msr, uint64_t value) {
  msr_writes.emplace_back(msr, value);
  // The hypercall page is only enabled for an identified guest.
  if (msr == hypercall_msr && msrs[guest_os_id] == 0) value &= ~uint64_t{1};
  // An end-of-message write is a trigger, not a stored value: it lets the next queued message in.
  if (msr == eom) {
    deliver();
    return;
  }
  msrs[msr] = value;
}

// Null until the guest has set the enable bit, bit 0, of the message page MSR.
uint8_t* fake_hyperv::message_page() const {
  auto it = msrs.find(simp);
  if (it == msrs.end() || !(it->second & 1)) return nullptr;
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(it->second & ~uint64_t{0xfff}));
}

// Needs an enabled message page. Slots are 256 bytes, a 16-byte header and up to 240 of payload;
// longer payloads are cut while the size byte stays as given.
void fake_hyperv::put_slot(uint32_t source, uint32_t type, uint8_t size, const std::vector<uint8_t>& payload) {
  uint8_t* slot = message_page() + 256 * source;
  memset(slot, 0, 256);
  memcpy(slot + 4, &size, 1);
  memcpy(slot + 16, payload.data(), payload.size() < 240 ? payload.size() : 240);
  // The type goes in last because a nonzero type marks the slot as full.
  memcpy(slot, &type, 4);
}

// Only queues. The guest sees the message at a later deliver.
void fake_hyperv::send_control(const std::vector<uint8_t>& payload) { pending.push_back(payload); }

// A message goes to source 2's slot when that slot is free.
void fake_hyperv::deliver() {
  uint8_t* page = message_page();
  // A message that cannot be placed stays queued. The guest has to clear the slot's type and then
  // write end-of-message to get the next one.
  if (silent || !page || pending.empty() || rd32(page + 2 * 256) != 0) return;
  std::vector<uint8_t> m = pending.front();
  pending.pop_front();
  put_slot(2, 1, static_cast<uint8_t>(m.size()), m);
}

// The input is a host pointer, as guest physical addresses are here. The result is the hypercall
// status, 0 for success.
uint64_t fake_hyperv::hypercall(uint64_t control, uint64_t input) {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(input));
  uint16_t code = control & 0xffff;
  if (code == signal_event) {
    log.push_back("signal " + std::to_string(rd32(in)) + " " + std::to_string(rd16(in + 4)));
    if (on_signal) on_signal();
    return 0;
  }
  if (code != post_message) return status_invalid_code;
  // Counts refused posts too. A nonzero post_status is not reset here, so it holds for further
  // posts until it is changed.
  posts++;
  if (post_status) return post_status;
  uint32_t size = rd32(in + 12);
  if (size > 240 || rd32(in + 4) != 0) return status_invalid_parameter;
  // Only connection 1 with message type 1 reaches the control handler; other well-formed posts
  // succeed without effect.
  if (rd32(in) == 1 && rd32(in + 8) == 1) control_message(in + 16, size);
  // Runs after the handler so that a reply queued just now can arrive before the post returns.
  deliver();
  return 0;
}

void fake_hyperv::control_message(const uint8_t* m, uint32_t size) {
  if (size < 8) return;
  uint32_t type = rd32(m);
  switch (type) {
    case 14: {  // initiate contact
      uint32_t version = rd32(m + 8);
      char text[32];
      snprintf(text, sizeof text, "contact %x", version);
      log.push_back(text);
      // The interrupt page at 16, monitor pages 1 and 2 at 24 and 32: three
      // pages of the guest's, each of its own. The host refuses a contact
      // that names anything else.
      uint64_t pages[3] = {size >= 40 ? rd64(m + 16) : 0, size >= 40 ? rd64(m + 24) : 0, size >= 40 ? rd64(m + 32) : 0};
      bool pages_ok = size >= 40 && rd32(m + 12) == 0 && pages[0] != pages[1] && pages[1] != pages[2] &&
                      pages[0] != pages[2];
      // Each page must be 4096-aligned and lie wholly in memory that dma_at knows. A short message
      // leaves the addresses at zero and has already failed.
      for (uint64_t a : pages) pages_ok = pages_ok && a % 4096 == 0 && dma_at(a, 4096) != nullptr;
      if (!pages_ok) log.push_back("contact with bad pages");
      interrupt_page_ = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pages[0]));
      monitor_page1_ = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pages[1]));
      monitor_page2_ = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pages[2]));
      auto r = reply(15, 16);
      // The contact is answered either way; this byte is 1 only for an accepted version with good
      // pages.
      r[8] = versions.count(version) && pages_ok ? 1 : 0;
      wr32(r, 12, version);
      send_control(r);
      break;
    }
    case 16:
      log.push_back("unload");
      send_control(reply(17, 8));
      break;
    case 3:
      log.push_back("offers");
      for (const offer& o : offers) {
        auto r = reply(1, 196);
        memcpy(&r[8], o.type, 16);
        wr32(r, 184, o.relid);
        r[188] = o.monitor_id;
        r[189] = o.monitor_allocated;
        send_control(r);
      }
      // The end marker follows even when there are no offers, so the guest can tell that the list
      // is complete.
      send_control(reply(4, 8));
      break;
    case 8: {  // GPADL header
      uint32_t relid = rd32(m + 8), id = rd32(m + 12);
      uint16_t range_len = rd16(m + 16), ranges = rd16(m + 18);
      // The range holds 8 bytes of count and offset, then 8 per page: a range_len of 24 means 2
      // pages and a message of 44 bytes.
      uint32_t pages = (range_len - 8) / 8;
      uint32_t status = gpadl_status;
      if (ranges != 1 || range_len < 16 || size != 28 + 8 * pages) status = 0xc000000d;
      gpadl g{relid, rd32(m + 20), rd32(m + 24), {}};
      // The size bound keeps the reads inside the message even when range_len claims more pages.
      for (uint32_t i = 0; i < pages && 28 + 8 * i + 8 <= size; i++) g.pfns.push_back(rd64(m + 28 + 8 * i));
      if (status == 0) gpadls[id] = g;
      log.push_back("gpadl " + std::to_string(id) + " " + std::to_string(pages));
      auto r = reply(10, 20);
      wr32(r, 8, relid);
      wr32(r, 12, id);
      wr32(r, 16, status);
      send_control(r);
      break;
    }
    case 11: {
      uint32_t id = rd32(m + 12);
      log.push_back("teardown " + std::to_string(id));
      gpadls.erase(id);
      auto r = reply(12, 12);
      wr32(r, 8, id);
      send_control(r);
      break;
    }
    case 5: {
      uint32_t relid = rd32(m + 8), gpadl_id = rd32(m + 16);
      log.push_back("open " + std::to_string(relid));
      uint32_t status = open_status;
      // A channel opens only over a GPADL that is registered now. On failure the reply carries the
      // status and no channel is recorded.
      if (size != 148 || !gpadls.count(gpadl_id)) status = 0xc0000001;
      if (status == 0) channels[relid] = {gpadl_id, rd32(m + 24)};
      auto r = reply(6, 20);
      wr32(r, 8, relid);
      wr32(r, 12, rd32(m + 12));
      wr32(r, 16, status);
      send_control(r);
      break;
    }
    case 7:
      log.push_back("close " + std::to_string(rd32(m + 8)));
      // Unlike the other requests, a close gets no reply.
      channels.erase(rd32(m + 8));
      break;
    default:
      log.push_back("unknown " + std::to_string(type));
  }
}

// Treats the GPADL's pages as contiguous from the first one. The at() calls throw for a channel
// that is not open.
uint8_t* fake_hyperv::ring_base(uint32_t relid) const {
  const gpadl& g = gpadls.at(channels.at(relid).gpadl);
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(g.pfns[0] * 4096 + g.offset));
}
// The ring memory is a control page, outbound data, a second control page and inbound data. With
// inbound_page 5 and 40960 bytes, each data area has 16384.
uint32_t fake_hyperv::outbound_size(uint32_t relid) const { return (channels.at(relid).inbound_page - 1) * 4096; }
uint32_t fake_hyperv::inbound_size(uint32_t relid) const {
  const gpadl& g = gpadls.at(channels.at(relid).gpadl);
  return g.bytes - channels.at(relid).inbound_page * 4096 - 4096;
}
uint32_t* fake_hyperv::outbound_control(uint32_t relid) const {
  return reinterpret_cast<uint32_t*>(ring_base(relid));
}
uint32_t* fake_hyperv::inbound_control(uint32_t relid) const {
  return reinterpret_cast<uint32_t*>(ring_base(relid) + channels.at(relid).inbound_page * 4096);
}

// Index 0 of the control page is the write position and index 1 the read position. The caller must
// know that the packet fits.
void fake_hyperv::ring_write(uint32_t relid, const std::vector<uint8_t>& packet) {
  uint32_t* control = inbound_control(relid);
  uint8_t* data = reinterpret_cast<uint8_t*>(control) + 4096;
  uint32_t size = inbound_size(relid);
  std::vector<uint8_t> bytes = packet;
  // Packets fill whole 8-byte units: 20 bytes become 24, and the trailer moves the write position
  // on by 32.
  bytes.resize((bytes.size() + 7) / 8 * 8);
  uint32_t start = control[0];
  uint64_t trailer = uint64_t{start} << 32;
  bytes.resize(bytes.size() + 8);
  memcpy(&bytes[bytes.size() - 8], &trailer, 8);
  uint32_t at = start;
  for (uint8_t b : bytes) {
    data[at] = b;
    at = (at + 1) % size;
  }
  // Published after the data, so a guest that sees the new position finds the whole packet.
  __atomic_store_n(&control[0], at, __ATOMIC_SEQ_CST);
}

std::vector<uint8_t> fake_hyperv::ring_read(uint32_t relid) {
  uint32_t* control = outbound_control(relid);
  uint8_t* data = reinterpret_cast<uint8_t*>(control) + 4096;
  uint32_t size = outbound_size(relid);
  uint32_t read = control[1];
  if (control[0] == read) return {};
  auto byte_at = [&](uint32_t i) { return data[(read + i) % size]; };
  // Bytes 4 and 5 hold the packet length in 8-byte units, so 3 means 24 bytes.
  uint32_t total = (byte_at(4) | byte_at(5) << 8) * 8u;
  std::vector<uint8_t> packet(total);
  for (uint32_t i = 0; i < total; i++) packet[i] = byte_at(i);
  uint64_t trailer = 0;
  for (uint32_t i = 0; i < 8; i++) trailer |= uint64_t{byte_at(total + i)} << (8 * i);
  // The trailer must repeat the packet's start offset in its upper half. A mismatch returns an
  // empty packet, yet the read position still moves past it.
  if (trailer != uint64_t{read} << 32) packet.clear();
  control[1] = (read + total + 8) % size;
  return packet;
}

}  // namespace vesk::test
