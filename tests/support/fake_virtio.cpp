#include "support/fake_virtio.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/byteorder.h"

namespace vesk::test {

fake_virtio::fake_virtio() : window_(regs, io_base, 0x20) {
  regs.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
    if (reg == virtio_reg::device_features) return features;
    if (reg == virtio_reg::queue_size) return queue_sizes.count(selected_) ? queue_sizes[selected_] : 0;
    if (reg == virtio_reg::queue_pfn) return pfn.count(selected_) ? pfn[selected_] : 0;
    if (reg >= virtio_reg::device_config && reg < virtio_reg::device_config + 6)
      return mac[reg - virtio_reg::device_config];
    return std::nullopt;
  };
  regs.on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
    if (reg == virtio_reg::queue_select) selected_ = static_cast<uint16_t>(value);
    if (reg == virtio_reg::queue_pfn) {
      pfn[selected_] = static_cast<uint32_t>(value);
      seen_avail_[selected_] = 0;
      held[selected_].clear();
    }
    if (reg == virtio_reg::queue_notify) notifies[static_cast<uint32_t>(value)]++;
    if (reg == virtio_reg::device_status) {
      status_writes.push_back(static_cast<uint8_t>(value));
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
  for (uint32_t i = 0; i < 6; i++) n += regs.reads_of(virtio_reg::device_config + i);
  return n;
}

vring_queue* fake_virtio::queue(uint32_t index) {
  vring_queue* q = locate ? locate(index) : nullptr;
  EXPECT_NE(q, nullptr) << "queue " << index << " not located";
  if (!q) return nullptr;
  EXPECT_EQ(pfn[index], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(q->desc) >> 12))
      << "queue " << index << ": page frame number does not name the descriptor table";
  return q;
}

std::vector<fake_virtio::chain> fake_virtio::take_available(uint32_t index) {
  std::vector<chain> out;
  if (!pfn.count(index) || pfn[index] == 0) return out;
  vring_queue* q = queue(index);
  if (!q) return out;
  uint16_t avail = load_le16(q->avail + vring_layout::ring_index);
  uint16_t& seen = seen_avail_[index];
  for (; seen != avail; seen++) {
    chain c;
    c.head = load_le16(q->avail + vring_layout::ring_entries + 2 * (seen % q->size));
    uint32_t d = c.head;
    for (uint32_t n = 0; n <= q->size; n++) {
      EXPECT_LT(d, q->size);
      const uint8_t* desc = q->desc + d * vring_layout::desc_size;
      uint16_t flags = load_le16(desc + vring_layout::desc_flags);
      c.segments.push_back({load_le64(desc + vring_layout::desc_addr),
                            load_le32(desc + vring_layout::desc_len),
                            (flags & vring_desc_flag::write) != 0});
      if (!(flags & vring_desc_flag::next)) break;
      d = load_le16(desc + vring_layout::desc_next);
    }
    out.push_back(c);
    held[index].push_back(c);
  }
  return out;
}

void fake_virtio::complete(uint32_t index, const chain& c, uint32_t written) {
  vring_queue* q = queue(index);
  if (!q) return;
  auto& h = held[index];
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (it->head == c.head) {
      h.erase(it);
      break;
    }
  }
  uint16_t used = load_le16(q->used + vring_layout::ring_index);
  uint8_t* elem = q->used + vring_layout::ring_entries + (used % q->size) * vring_layout::used_elem_size;
  store_le32(elem + vring_layout::used_elem_id, c.head);
  store_le32(elem + vring_layout::used_elem_len, written);
  store_le16(q->used + vring_layout::ring_index, static_cast<uint16_t>(used + 1));
}

bool fake_virtio::deliver(const std::vector<uint8_t>& frame, int64_t written) {
  take_available(0);
  auto& h = held[0];
  if (h.empty()) return false;
  chain c = h.front();
  EXPECT_EQ(c.segments.size(), 2u);
  if (c.segments.size() != 2) return false;
  EXPECT_TRUE(c.segments[0].device_writes && c.segments[1].device_writes);
  EXPECT_EQ(c.segments[0].length, 10u);
  std::memset(reinterpret_cast<void*>(c.segments[0].address), 0, c.segments[0].length);
  size_t n = std::min<size_t>(frame.size(), c.segments[1].length);
  if (n) std::memcpy(reinterpret_cast<void*>(c.segments[1].address), frame.data(), n);
  complete(0, c, written >= 0 ? static_cast<uint32_t>(written)
                              : static_cast<uint32_t>(c.segments[0].length + n));
  return true;
}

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
