/*
 * Puts modelled PCI functions, memory and a packet log under a network driver so that it can run
 * without hardware. Creating a bench_function claims a range of bus addresses and enters its
 * registers in a map shared by all functions, and the fake mmio_map looks models up there by base
 * address. Register hooks add side effects such as clearing on read. Device models turn the
 * addresses a driver gives them into pointers through dma_at, which fails the test for memory that
 * nobody handed out.
 */
#include "support/driver_bench.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "core/errors.h"
#include "core/heap.h"
#include "support/fake_platform.h"
#include "support/steered_heap.h"

namespace vesk::test {
namespace {

// Eight bytes are a case of their own, since shifting a 64-bit value by 64 is undefined. Four
// bytes give 0xffffffff.
uint64_t width_mask(uint32_t bytes) { return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1; }

// Bus address of each modelled BAR, for mmio_map.
std::map<uint64_t, reg_model*>& bars() {
  // Holds plain pointers; each function removes its own entries before its models go.
  static std::map<uint64_t, reg_model*> map;
  return map;
}

// Matches the exact start of a BAR only; an address inside one finds nothing.
reg_model* model_at(u64 base) {
  auto it = bars().find(base);
  return it == bars().end() ? nullptr : it->second;
}

// Each function on the bench holds 1 MiB of 32-bit bus addresses from
// 0xfe000000 up while it lives and gives it back when it goes, so that
// any number of functions made one after another in a process find room.
constexpr uint64_t bar_window = 0xfe000000;
// The window is 32 MiB, room for 32 functions at once.
constexpr uint64_t bar_window_end = 0x100000000;
constexpr uint64_t bar_slot = 0x100000;
// BAR 1 within a function's 1 MiB of bus addresses, past BAR 0's 128 KiB.
constexpr uint64_t bar1_offset = 0x80000;
// BAR 2 starts with 64 KiB, which ends at 0xd0000, still within the function's 1 MiB.
constexpr uint64_t bar2_offset = 0xc0000;

// A slot is free when no BAR starts at its base. A full window fails the test and gives 0.
uint64_t free_bar_slot() {
  for (uint64_t base = bar_window; base < bar_window_end; base += bar_slot)
    if (!bars().contains(base)) return base;
  ADD_FAILURE() << "more functions on the bench at once than 32-bit memory BARs have room for";
  return 0;
}

struct area {
  uint64_t start;
  size_t size;
};
std::vector<area>& high_areas() {
  static std::vector<area> areas;
  return areas;
}

bool inside(uint64_t address, size_t length, uint64_t start, size_t size) {
  // Compares distances instead of sums, so a huge address or length cannot wrap round. With start
  // 0x1000 and size 0x100, address 0x10f0 leaves 0x10 bytes and a length of 0x20 is refused.
  return address >= start && address - start <= size && length <= size - (address - start);
}

}  // namespace

void read_to_clear(reg_device& dev, uint32_t reg) {
  dev.hooks[reg].read = [](uint64_t& stored, uint32_t) {
    uint64_t v = stored;
    stored = 0;
    return v;
  };
}

void write_one_to_clear(reg_device& dev, uint32_t reg) {
  dev.hooks[reg].write = [](uint64_t& stored, uint64_t value, uint32_t bytes) {
    // Only bits within the width of the access count: with 0x0f stored, writing 0x05 leaves 0x0a.
    stored &= ~(value & width_mask(bytes));
  };
}

void bits_clear_after_reads(reg_device& dev, uint32_t reg, uint64_t bits, uint64_t reads) {
  // Shared by both hooks, which outlive this call: the write sets the count and the reads use it
  // up.
  auto left = std::make_shared<uint64_t>(0);
  dev.hooks[reg].write = [left, bits, reads](uint64_t& stored, uint64_t value, uint32_t) {
    stored = value;
    if (value & bits) *left = reads;
  };
  dev.hooks[reg].read = [left, bits](uint64_t& stored, uint32_t) {
    uint64_t v = stored;
    if (stored & bits) {
      // With reads = 2, two reads after the write still show the bits and the third shows them
      // clear. A count of `never` is not lowered, so the bits stay.
      if (*left == 0) {
        stored &= ~bits;
        v = stored;
      } else if (*left != never) {
        --*left;
      }
    }
    return v;
  };
}

void bits_clear_at(reg_device& dev, uint32_t reg, uint64_t bits, uint64_t at_ns) {
  dev.hooks[reg].read = [bits, at_ns](uint64_t& stored, uint32_t) {
    // The bits go at the first read at or after the time, not at the moment itself.
    if (at_ns != never && state().now_ns >= at_ns) stored &= ~bits;
    return stored;
  };
}

// Bus addresses equal process addresses here. The whole range must lie within one known area;
// otherwise the test fails and the caller gets null.
uint8_t* dma_at(uint64_t address, size_t length) {
  if (inside(address, length, reinterpret_cast<uintptr_t>(heap_area_start()), heap_size))
    return reinterpret_cast<uint8_t*>(address);
  for (const auto& [block, size] : state().page_blocks)
    if (inside(address, length, reinterpret_cast<uintptr_t>(block), size)) return reinterpret_cast<uint8_t*>(address);
  for (const area& a : high_areas())
    if (inside(address, length, a.start, a.size)) return reinterpret_cast<uint8_t*>(address);
  if (steered_heap::holds(address, length)) return reinterpret_cast<uint8_t*>(address);
  ADD_FAILURE() << "the adapter was given address 0x" << std::hex << address << " (" << std::dec << length
                << " bytes), which is no memory the system handed out";
  return nullptr;
}

bool heap_below_4g() {
  // The sum is the end of the heap, one past its last byte, so exactly 4 GiB still counts as
  // below.
  return reinterpret_cast<uintptr_t>(heap_area_start()) + heap_size <= (uint64_t{1} << 32);
}

high_memory::high_memory(size_t size) : data_(nullptr), size_(size) {
  // The kernel's choice lies far above 4 GiB in a 64-bit process.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A mapping at a low address is no use for these tests and is given back at once.
  if (p != MAP_FAILED && reinterpret_cast<uintptr_t>(p) > 0xffffffffu) data_ = static_cast<uint8_t*>(p);
  else if (p != MAP_FAILED) munmap(p, size);
  if (!data_) {
    ADD_FAILURE() << "no memory above 4 GiB could be mapped";
    return;
  }
  high_areas().push_back({address(), size});
}

high_memory::~high_memory() {
  if (!data_) return;
  // Taken off the list before the unmapping, so that dma_at stops accepting the range first.
  std::erase_if(high_areas(), [this](const area& a) { return a.start == address(); });
  munmap(data_, size_);
}

// The chunk only points into the mapping and has no spare room at its end. The caller keeps offset
// + length within the size and this object alive while the chunk is used.
iochunk high_memory::chunk(size_t offset, size_t length, uint8_t fill) {
  iochunk c{};
  c.head = c.data = data_ + offset;
  std::memset(c.data, fill, length);
  c.tail = c.data + length;
  c.end = c.tail;
  return c;
}

bench_function::bench_function(uint16_t location, uint16_t vendor, uint16_t device) : bar_base_(free_bar_slot()) {
  func.location = location;
  pci_function_model& f = pci().add(location, vendor, device);
  f.set32(pci_reg_bar0, static_cast<uint32_t>(bar_base_));
  f.bar_size[0] = 0x20000;
  regs.length = 0x20000;
  bars()[bar_base_] = &regs;
  mmio_model_at = model_at;
}

bench_function::~bench_function() {
  bars().erase(bar_base_);
  if (bar1_) bars().erase(bar_base_ + bar1_offset);
  if (bar2_) bars().erase(bar_base_ + bar2_offset);
}

// Made on first use, so a function has no BAR 2 unless a test asks for it; to be seen by a driver
// it must be asked for before the probe.
reg_device& bench_function::bar2() {
  if (!bar2_) {
    bar2_ = std::make_unique<reg_device>();
    config().set32(pci_reg_bar0 + 8, static_cast<uint32_t>(bar_base_ + bar2_offset));
    config().bar_size[2] = 0x10000;
    bar2_->length = 0x10000;
    bars()[bar_base_ + bar2_offset] = bar2_.get();
  }
  return *bar2_;
}

void bench_function::resize_bar2(uint32_t size) {
  bar2().length = size;
  config().bar_size[2] = size;
}

reg_device& bench_function::bar1() {
  if (!bar1_) {
    bar1_ = std::make_unique<reg_device>();
    config().set32(pci_reg_bar0 + 4, static_cast<uint32_t>(bar_base_ + bar1_offset));
    config().bar_size[1] = 0x1000;
    bar1_->length = 0x1000;
    bars()[bar_base_ + bar1_offset] = bar1_.get();
  }
  return *bar1_;
}

pci_function_model& bench_function::config() { return pci().at(func.location); }

// Clears only the configuration register; the model stays in the map.
void bench_function::drop_bar() { config().set32(pci_reg_bar0, 0); }

void bench_function::move_bar0_above_4g() {
  // BARs 1 and 2 are entered and later erased at offsets from BAR 0's base, so moving that base
  // would lose them. Only the map changes here, not the configuration registers.
  if (bar1_ || bar2_) ADD_FAILURE() << "BAR 0 moved with BAR 1 or 2 beside it";
  bars().erase(bar_base_);
  bar_base_ += uint64_t{1} << 32;
  bars()[bar_base_] = &regs;
}

void bench_function::resize_bar0(uint32_t size) {
  if (size > bar_slot) {
    // Large BARs take aligned room from 2 GiB up; none of them overlaps
    // the 1 MiB slots.
    uint64_t base = 0x80000000;
    // The function's own BAR 0 is ignored, as it is about to leave its place.
    auto overlaps = [&](uint64_t b) {
      for (auto& [at, model] : bars())
        if (model != &regs && at >= b && at < b + size) return true;
      return false;
    };
    while (base + size <= bar_window && overlaps(base)) base += size;
    if (base + size > bar_window) ADD_FAILURE() << "no room for a BAR of " << size << " bytes";
    bars().erase(bar_base_);
    bar_base_ = base;
    bars()[bar_base_] = &regs;
    config().set32(pci_reg_bar0, static_cast<uint32_t>(bar_base_));
  }
  config().bar_size[0] = size;
  regs.length = size;
}

int bench_function::probe(const table<pci_driver_desc>& drivers) {
  uint16_t location = func.location;
  // Starts from a fresh structure that keeps only the location, so nothing from an earlier probe
  // carries over.
  func = pci_function{};
  func.location = location;
  if (int rc = pci_function_read_ids(&func); rc != 0) return rc;
  // In force until this function returns, so matching sees just the given drivers.
  table_override<pci_driver_desc> only(pci_driver_table, drivers);
  if (int rc = pci_driver_match(&func); rc != 0) return rc;
  return pci_function_probe(&func);
}

void bench_function::remove() { pci_function_remove(&func); }

void wire_capture::add(const uint8_t* data, size_t length) {
  // Stamped with the simulated clock, and copied so that the caller may reuse its buffer.
  frames.push_back({state().now_ns, std::vector<uint8_t>(data, data + length)});
}

bool wire_capture::write_pcap(const std::string& path, uint32_t link_type) const {
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) return false;
  // Writes the low byte first whatever the host's byte order, to agree with the magic number
  // below.
  auto u32le = [out](uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    fwrite(b, 1, 4, out);
  };
  u32le(0xa1b2c3d4);
  // The major version is the low half: the bytes are 02 00 04 00.
  u32le(0x00040002);  // version 2.4
  u32le(0);
  u32le(0);
  u32le(65535);
  u32le(link_type);
  for (const frame& f : frames) {
    // Seconds, then the microseconds left over: 1,500,002,000 ns gives 1 and 500002.
    u32le(static_cast<uint32_t>(f.at_ns / 1'000'000'000));
    u32le(static_cast<uint32_t>(f.at_ns / 1000 % 1'000'000));
    u32le(static_cast<uint32_t>(f.bytes.size()));
    // The captured and the original length are equal, as frames are stored whole.
    u32le(static_cast<uint32_t>(f.bytes.size()));
    fwrite(f.bytes.data(), 1, f.bytes.size(), out);
  }
  // Closing flushes the buffer, so a write that fails only then is still reported.
  return fclose(out) == 0;
}

// Slots with a zero count are passed over, and a code that was not counted gives 0.
uint32_t error_count(const ndev_counters& counters, uint32_t positive_code) {
  for (const auto& slot : counters.errors)
    if (slot.count && error_positive(slot.code) == positive_code) return slot.count;
  return 0;
}

}  // namespace vesk::test
