/*
 * Plays the device side of a legacy virtio network adapter. Register hooks answer the driver's
 * setup and note its page frame numbers, notifies and resets. The test then moves the data:
 * `take_available` reads new descriptor chains from driver memory and keeps them in `held`, and
 * `complete` returns one through the used ring. `deliver` does this for receive queue 0 and
 * `drain_transmits` for transmit queue 1. The rings are reachable only once the driver has written
 * a page frame number and `locate` finds the queue.
 */
#include "support/fake_virtio.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"

namespace vesk::test {
namespace {

// The legacy virtio PCI interface as the device implements it (I/O BAR
// offsets), and the split rings' layout in memory.
namespace io {
constexpr uint32_t device_features = 0x00;
constexpr uint32_t queue_pfn = 0x08;
constexpr uint32_t queue_size = 0x0c;
constexpr uint32_t queue_select = 0x0e;
constexpr uint32_t queue_notify = 0x10;
constexpr uint32_t device_status = 0x12;
constexpr uint32_t isr_status = 0x13;  // reading acknowledges
constexpr uint32_t device_config = 0x14;  // the network device's MAC address first
}  // namespace io
namespace ring {
constexpr uint64_t align = 4096;  // of the used ring
constexpr uint32_t desc_size = 16;
constexpr uint32_t desc_addr = 0;
constexpr uint32_t desc_len = 8;
constexpr uint32_t desc_flags = 12;
constexpr uint32_t desc_next = 14;
constexpr uint16_t flag_next = 1;
constexpr uint16_t flag_write = 2;
constexpr uint32_t index = 2;  // both rings: flags u16, then index u16, then the entries
constexpr uint32_t entries = 4;
constexpr uint32_t used_elem_size = 8;
constexpr uint32_t used_elem_id = 0;
constexpr uint32_t used_elem_len = 4;
}  // namespace ring

}  // namespace

fake_virtio::fake_virtio() : window_(regs, io_base, 0x20) {
  regs.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
    if (reg == io::device_features) return features;
    // A queue missing from `queue_sizes` reads as size 0.
    if (reg == io::queue_size) return queue_sizes.count(selected_) ? queue_sizes[selected_] : 0;
    if (reg == io::queue_pfn) return pfn.count(selected_) ? pfn[selected_] : 0;
    if (reg == io::isr_status) {
      // Copied first because the read itself clears the register; a second read returns 0 until
      // another completion.
      uint8_t pending = isr;
      isr = 0;
      return pending;
    }
    if (reg >= io::device_config && reg < io::device_config + 6)
      return mac[reg - io::device_config];
    return std::nullopt;
  };
  regs.on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
    if (reg == io::queue_select) selected_ = static_cast<uint16_t>(value);
    if (reg == io::queue_pfn) {
      pfn[selected_] = static_cast<uint32_t>(value);
      // A newly placed ring starts at index 0, so the old position and the chains of the old ring
      // must go.
      seen_avail_[selected_] = 0;
      held[selected_].clear();
    }
    if (reg == io::queue_notify) notifies[static_cast<uint32_t>(value)]++;
    if (reg == io::device_status) {
      status_writes.push_back(static_cast<uint8_t>(value));
      // Writing 0 is the reset: all rings are forgotten, and `take_available` finds nothing until
      // the driver writes a page frame number again. Sizes and notify counts stay.
      if (value == 0) {
        resets++;
        pfn.clear();
        seen_avail_.clear();
        held.clear();
      }
    }
  };
}

size_t fake_virtio::reads_of_mac() const {
  size_t n = 0;
  for (uint32_t i = 0; i < 6; i++) n += regs.reads_of(io::device_config + i);
  return n;
}

bool fake_virtio::rings(uint32_t index, layout& out) {
  vring_queue* q = locate ? locate(index) : nullptr;
  EXPECT_NE(q, nullptr) << "queue " << index << " not located";
  if (!q) return false;
  // The device finds the descriptor table at the page frame number (the
  // record only supplies the address bits above the 44 that it holds), and
  // the two rings behind it as the legacy layout places them.
  uint64_t high = reinterpret_cast<uintptr_t>(q->desc) & ~((uint64_t{1} << 44) - 1);
  // The register holds 32 bits and the page shift adds 12, hence the 44 bits above.
  uint64_t desc = high | uint64_t{pfn[index]} << 12;
  EXPECT_EQ(desc, reinterpret_cast<uintptr_t>(q->desc))
      << "queue " << index << ": page frame number does not name the descriptor table";
  if (desc != reinterpret_cast<uintptr_t>(q->desc)) return false;
  out.size = queue_sizes.count(index) ? queue_sizes[index] : 0;
  out.desc = reinterpret_cast<uint8_t*>(desc);
  out.avail = out.desc + ring::desc_size * out.size;
  // For 256 entries the descriptors take 4096 bytes and the available ring 4 + 512, so it ends at
  // 4612 and the used ring starts at 8192.
  uint64_t avail_end = reinterpret_cast<uintptr_t>(out.avail) + ring::entries + 2 * out.size;
  out.used = reinterpret_cast<uint8_t*>((avail_end + ring::align - 1) & ~uint64_t{ring::align - 1});
  // Size 0 is refused because the callers divide by it to find a ring slot.
  return out.size != 0;
}

std::vector<fake_virtio::chain> fake_virtio::take_available(uint32_t index) {
  std::vector<chain> out;
  if (!pfn.count(index) || pfn[index] == 0) return out;
  layout q;
  if (!rings(index, q)) return out;
  uint16_t avail = load_le16(q.avail + ring::index);
  // A reference, so the position persists between calls and each entry is taken once.
  uint16_t& seen = seen_avail_[index];
  // Both are free-running 16-bit counters, so the test is for inequality: 65535 is followed by 0.
  // The modulo turns them into a slot, e.g. 257 into slot 1 of 256.
  for (; seen != avail; seen++) {
    chain c;
    c.head = load_le16(q.avail + ring::entries + 2 * (seen % q.size));
    uint32_t d = c.head;
    // The bound ends the walk if the descriptors form a loop.
    for (uint32_t n = 0; n <= q.size; n++) {
      EXPECT_LT(d, q.size);
      // `EXPECT_LT` only records the failure and goes on, so the break is what prevents a read
      // outside the table.
      if (d >= q.size) break;
      const uint8_t* desc = q.desc + d * ring::desc_size;
      uint16_t flags = load_le16(desc + ring::desc_flags);
      c.segments.push_back({load_le64(desc + ring::desc_addr),
                            load_le32(desc + ring::desc_len),
                            (flags & ring::flag_write) != 0});
      if (!(flags & ring::flag_next)) break;
      d = load_le16(desc + ring::desc_next);
    }
    out.push_back(c);
    held[index].push_back(c);
  }
  return out;
}

void fake_virtio::complete(uint32_t index, const chain& c, uint32_t written) {
  layout q;
  if (!rings(index, q)) return;
  auto& h = held[index];
  // Chains can be completed in any order; the head index identifies the one to drop.
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (it->head == c.head) {
      h.erase(it);
      break;
    }
  }
  uint16_t used = load_le16(q.used + ring::index);
  uint8_t* elem = q.used + ring::entries + (used % q.size) * ring::used_elem_size;
  store_le32(elem + ring::used_elem_id, c.head);
  store_le32(elem + ring::used_elem_len, written);
  // The index comes after the element it announces, the order in which the driver relies on them.
  store_le16(q.used + ring::index, static_cast<uint16_t>(used + 1));
  isr |= 1;
}

bool fake_virtio::deliver(const std::vector<uint8_t>& frame, int64_t written) {
  // The result is not needed: new chains join those already in `held`, and the oldest is used.
  take_available(0);
  auto& h = held[0];
  if (h.empty()) return false;
  // A copy, because `complete` erases the original from `held`.
  chain c = h.front();
  EXPECT_EQ(c.segments.size(), 2u);
  if (c.segments.size() != 2) return false;
  EXPECT_TRUE(c.segments[0].device_writes && c.segments[1].device_writes);
  EXPECT_EQ(c.segments[0].length, 10u);
  std::memset(reinterpret_cast<void*>(c.segments[0].address), 0, c.segments[0].length);
  // A frame longer than the buffer is cut to fit. By default the reported length includes the
  // header: a 60-byte frame gives 70. A `written` of 0 or more is reported instead, whatever was
  // copied.
  size_t n = std::min<size_t>(frame.size(), c.segments[1].length);
  if (n) std::memcpy(reinterpret_cast<void*>(c.segments[1].address), frame.data(), n);
  complete(0, c, written >= 0 ? static_cast<uint32_t>(written)
                              : static_cast<uint32_t>(c.segments[0].length + n));
  return true;
}

// Returns every segment's bytes joined, so anything the driver places ahead of the frame is
// included. With `complete_them` false the chains stay in `held`, and the test can complete them
// later.
std::vector<std::vector<uint8_t>> fake_virtio::drain_transmits(bool complete_them) {
  std::vector<std::vector<uint8_t>> frames;
  for (const chain& c : take_available(1)) {
    std::vector<uint8_t> bytes;
    for (const segment& s : c.segments) {
      EXPECT_FALSE(s.device_writes);
      auto* p = reinterpret_cast<const uint8_t*>(s.address);
      bytes.insert(bytes.end(), p, p + s.length);
    }
    frames.push_back(bytes);
    if (complete_them) complete(1, c, 0);
  }
  return frames;
}

}  // namespace vesk::test
