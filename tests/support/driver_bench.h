// The bench that adapter drivers run on in host tests: a PCI function
// over the fake configuration space whose memory BAR is a modelled
// register file, register behaviour that hardware shows (clear on read,
// write 1 to clear, bits that clear after some reads or at a virtual time,
// or never), a check that every address a model follows is memory the
// system handed out below 4 GiB, and a capture of the frames a model puts
// on its wire, with a pcap writer.
//
// Models act as the adapter does: they walk the rings the driver set up,
// take frames from them and write received frames and status back, so
// that tests assert frames, counters and codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/iochunk.h"
#include "core/table.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"
#include "support/fake_pci_space.h"
#include "support/fake_regs.h"

namespace vesk::test {

inline constexpr uint64_t never = UINT64_MAX;

// ---- Register behaviour ----

// A read answers the value and clears it (interrupt causes).
void read_to_clear(reg_device& dev, uint32_t reg);
// A written 1 clears that bit; written 0s leave bits alone.
void write_one_to_clear(reg_device& dev, uint32_t reg);
// Bits that, once set by a write, read set `reads` times and then clear by
// themselves (never: they stay); other bits behave as stored.
void bits_clear_after_reads(reg_device& dev, uint32_t reg, uint64_t bits, uint64_t reads);
// Bits that read set until the virtual clock reaches `at_ns` (never: for ever).
void bits_clear_at(reg_device& dev, uint32_t reg, uint64_t bits, uint64_t at_ns);

// ---- Memory the adapter reaches ----

// The memory at a bus address that a model reads or writes: it must lie
// inside the system heap (where rings and I/O buffers come from), a
// live page block or a block a steered heap placed (steered_heap.h). A
// test failure and none otherwise, so a driver that programs a cut or
// stale address is caught where it happens.
uint8_t* dma_at(uint64_t address, size_t length);
// Whether the system's heap, and so every ring and I/O buffer, lies below
// 4 GiB in this test binary (adapters that take 32-bit addresses need it).
bool heap_below_4g();

// Memory above 4 GiB that models may reach too: for handing a driver a
// buffer that an adapter with 32-bit addresses could not see. The buffer
// is the test's own (the system never frees it): hand it to a driver's
// transmit operation directly, not through ndev_send.
class high_memory {
 public:
  explicit high_memory(size_t size = 65536);
  ~high_memory();
  high_memory(const high_memory&) = delete;
  high_memory& operator=(const high_memory&) = delete;

  uint8_t* data() const { return data_; }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(data_); }
  // A buffer record over `length` bytes at `offset`, filled with `fill`.
  iochunk chunk(size_t offset, size_t length, uint8_t fill);

 private:
  uint8_t* data_;
  size_t size_;
};

// ---- A PCI function with a modelled memory BAR ----

class bench_function {
 public:
  // A function at the location with the ids, a 128 KiB memory BAR 0 at a
  // bus address of its own, and the other header fields 0.
  bench_function(uint16_t location, uint16_t vendor, uint16_t device);
  ~bench_function();
  bench_function(const bench_function&) = delete;
  bench_function& operator=(const bench_function&) = delete;

  pci_function_model& config();
  // The registers behind BAR 0.
  reg_device regs;
  uint64_t bar_base() const { return bar_base_; }
  // Makes BAR 0 read 0 (a function without memory space).
  void drop_bar();
  // Gives BAR 0 another size (a power of two): BARs up to 1 MiB stay
  // where they are, larger ones move to bus addresses aligned to their
  // size below the 1 MiB slots, as firmware would place them.
  void resize_bar0(uint32_t size);
  // Moves the registers behind BAR 0 to the same offset above 4 GiB (its
  // bus address plus 2^32), where only a 64-bit BAR reaches them; the
  // caller writes the BAR's two dwords. For a function without BARs 1
  // and 2, after any resize.
  void move_bar0_above_4g();
  // The registers behind BAR 1, a 4 KiB memory BAR beside BAR 0, for
  // adapters with a second register block; the BAR reads 0 until asked for.
  reg_device& bar1();
  // The registers behind BAR 2 (configuration offset 0x18), a 64 KiB
  // memory BAR past BAR 1, for adapters that keep doorbells apart.
  reg_device& bar2();
  // Sets BAR 2's size (as PCI sizing reports it) and the register file's
  // length together.
  void resize_bar2(uint32_t size);

  // Reads the function as the EFI "PCI" driver does, matches it against
  // the drivers' table (the real one unless given) and probes it.
  [[nodiscard]] int probe(const table<pci_driver_desc>& drivers = pci_driver_table);
  void remove();
  pci_function func{};
  network_device* netdev() const { return static_cast<network_device*>(func.priv); }

 private:
  uint64_t bar_base_;
  std::unique_ptr<reg_device> bar1_;
  std::unique_ptr<reg_device> bar2_;
  pci_platform seam_;
};

// ---- The wire ----

// Frames a model sent, in order, with the virtual time of each.
struct wire_capture {
  struct frame {
    uint64_t at_ns;
    std::vector<uint8_t> bytes;
  };
  std::vector<frame> frames;
  void add(const uint8_t* data, size_t length);
  // Writes the frames as a pcap file (Ethernet link type unless given);
  // false on failure.
  bool write_pcap(const std::string& path, uint32_t link_type = 1) const;
};

// The device's receive and transmit counters: good, bad, and the count of
// one error code (positive form).
uint32_t error_count(const ndev_counters& counters, uint32_t positive_code);

}  // namespace vesk::test
