// A fake PCI configuration space: functions by bus:device.function, each
// with 4096 bytes of configuration space whose base address registers
// answer a write of all ones with their size mask, as hardware does.
// Absent functions read as all ones. Every access is logged, so that tests
// can tell what was written and what was left alone.
//
// The same space sits behind the fake firmware's PCI root bridge and PCI
// I/O protocols, and behind the platform seam when a test of the PCI core
// installs it with `use_as_platform`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform.h"

namespace vesk::test {

struct pci_access {
  bool write;
  uint16_t busdevfn;
  uint32_t reg;
  uint32_t bytes;
  uint32_t value;
};

struct pci_function_model {
  std::vector<uint8_t> config = std::vector<uint8_t>(4096, 0);
  // Per BAR: 0 for a register that ignores writes (it keeps the value a
  // test set, 0 for an unimplemented BAR), else the size of its region (a
  // power of two): the address bits below the size and the flag bits (bit
  // 0 I/O; bits 1-3 memory type and prefetch) are then read only.
  uint32_t bar_size[6] = {};
  // Hardware behind the registers (a capability that answers a command):
  // runs before every read and after every write of the function's space.
  std::function<void(uint32_t reg, uint32_t bytes)> before_read;
  std::function<void(uint32_t reg, uint32_t bytes, uint32_t value)> after_write;

  void set8(uint32_t reg, uint8_t v) { config[reg] = v; }
  void set16(uint32_t reg, uint16_t v) {
    set8(reg, v & 0xff);
    set8(reg + 1, v >> 8);
  }
  void set32(uint32_t reg, uint32_t v) {
    set16(reg, v & 0xffff);
    set16(reg + 2, v >> 16);
  }
  uint8_t get8(uint32_t reg) const { return config[reg]; }
  uint16_t get16(uint32_t reg) const { return uint16_t(get8(reg) | get8(reg + 1) << 8); }
  uint32_t get32(uint32_t reg) const { return get16(reg) | uint32_t(get16(reg + 2)) << 16; }
};

class pci_space {
 public:
  // A function with the ids, everything else 0 (header type 0).
  pci_function_model& add(uint16_t busdevfn, uint16_t vendor, uint16_t device);
  bool present(uint16_t busdevfn) const { return functions.count(busdevfn) != 0; }
  pci_function_model& at(uint16_t busdevfn) { return functions.at(busdevfn); }

  uint32_t read(uint16_t busdevfn, uint32_t reg, uint32_t bytes);
  void write(uint16_t busdevfn, uint32_t reg, uint32_t bytes, uint32_t value);

  // Writes to the register, in order.
  std::vector<pci_access> writes_to(uint16_t busdevfn, uint32_t reg) const;
  size_t reads_of(uint16_t busdevfn, uint32_t reg) const;

  std::map<uint16_t, pci_function_model> functions;
  std::vector<pci_access> log;
};

// The one space of a test process.
pci_space& pci();
void pci_reset();

// Points the platform seam's configuration access at the space, for the
// lifetime of the object (the rest of the seam stays as it was).
class pci_platform {
 public:
  pci_platform();
  ~pci_platform();
  pci_platform(const pci_platform&) = delete;
  pci_platform& operator=(const pci_platform&) = delete;

 private:
  const platform_ops* saved_;
  platform_ops ops_;
};

}  // namespace vesk::test
