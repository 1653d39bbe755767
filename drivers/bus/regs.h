// Device registers: the one way a driver reads and writes its adapter.
//
// A driver holds an `mmio_region` over a memory BAR or a `port_region` over
// an I/O BAR and reaches every register through it, by name. Its register
// map sits at the top of the driver, one name per offset and per bit:
//
//   namespace nic_reg {  // offsets in the memory BAR
//   constexpr u32 ctrl = 0x0000;
//   constexpr u32 status = 0x0008;
//   constexpr u32 rx_ring = 0x2800;  // 64 bits
//   }  // namespace nic_reg
//   namespace nic_ctrl {  // bits of nic_reg::ctrl
//   constexpr u32 reset = 1u << 26;
//   }  // namespace nic_ctrl
//
//   regs.write32(nic_reg::ctrl, regs.read32(nic_reg::ctrl) | nic_ctrl::reset);
//   regs.write64(nic_reg::rx_ring, ring_phys);
//
// Registers are little-endian, as the processor is: a region hands values
// over as they are, and a driver of a big-endian device swaps them itself.
//
// Host tests hand the driver a region over a modelled device instead
// (tests/support/fake_regs.h). A memory region then carries a pointer to
// the model and every access goes to it; for real hardware the pointer is
// null. The EFI image never models a device, so there the check is a
// constant false, the model path folds away, and an access is exactly one
// volatile load or store (the benchmark build counts it too). In the host
// build it is one predictable branch.
// Port regions need no such pointer: port I/O already goes through the
// platform seam, which the host tests fake.
#pragma once

#include "core.h"
#include "platform.h"

namespace vesk {

// A modelled device behind a memory region. `bytes` is the access width:
// 1, 2, 4 or 8; values are zero-extended to 64 bits.
struct reg_model;
struct reg_model_ops {
  u64 (*read)(reg_model* model, u32 reg, u32 bytes);
  void (*write)(reg_model* model, u32 reg, u32 bytes, u64 value);
};
struct reg_model {
  const reg_model_ops* ops;
};

class mmio_region {
 public:
  // No registers: a region for a device not yet mapped.
  constexpr mmio_region() = default;
  // Device memory at the address (identity-mapped while the firmware runs).
  explicit mmio_region(uptr base) : base_(base) {}
  explicit mmio_region(volatile void* base) : base_(reinterpret_cast<uptr>(base)) {}
#ifndef VESK_BUILD_EFI
  // Registers of a modelled device; offsets reach the model unchanged.
  explicit mmio_region(reg_model* model) : model_(model) {}
#endif

  u8 read8(u32 reg) const { return static_cast<u8>(read<u8>(reg)); }
  u16 read16(u32 reg) const { return static_cast<u16>(read<u16>(reg)); }
  u32 read32(u32 reg) const { return static_cast<u32>(read<u32>(reg)); }
  u64 read64(u32 reg) const { return read<u64>(reg); }
  void write8(u32 reg, u8 value) const { write<u8>(reg, value); }
  void write16(u32 reg, u16 value) const { write<u16>(reg, value); }
  void write32(u32 reg, u32 value) const { write<u32>(reg, value); }
  void write64(u32 reg, u64 value) const { write<u64>(reg, value); }

 private:
  bool modelled() const {
#ifdef VESK_BUILD_EFI
    return false;
#else
    return model_ != nullptr;
#endif
  }

  template <typename T>
  u64 read(u32 reg) const {
    bench_count(bench_counter::mmio_reads);
    if (modelled()) [[unlikely]]
      return model_->ops->read(model_, reg, sizeof(T));
    return *reinterpret_cast<const volatile T*>(base_ + reg);
  }
  template <typename T>
  void write(u32 reg, T value) const {
    bench_count(bench_counter::mmio_writes);
    if (modelled()) [[unlikely]]
      return model_->ops->write(model_, reg, sizeof(T), value);
    *reinterpret_cast<volatile T*>(base_ + reg) = value;
  }

  uptr base_ = 0;
  reg_model* model_ = nullptr;
};

#ifndef VESK_BUILD_EFI
// Host tests: the model that answers for device memory at a bus address,
// none for plain memory (tests/support/driver_bench.h installs it).
inline constinit reg_model* (*mmio_model_at)(u64 base) = nullptr;
#endif

// The registers of a memory BAR at its bus address: the memory itself on
// the machine, the device model a host test placed there otherwise.
inline mmio_region mmio_map(u64 base) {
#ifndef VESK_BUILD_EFI
  if (mmio_model_at)
    if (reg_model* model = mmio_model_at(base)) return mmio_region(model);
#endif
  return mmio_region(static_cast<uptr>(base));
}

// Registers in I/O port space, from a base port: through the platform
// seam's port I/O, which host tests fake (tests/support/fake_regs.h maps a
// modelled device into it).
class port_region {
 public:
  constexpr port_region() = default;
  constexpr explicit port_region(u16 base) : base_(base) {}

  u16 base() const { return base_; }

  u8 read8(u32 reg) const { return inb(port(reg)); }
  u16 read16(u32 reg) const { return inw(port(reg)); }
  u32 read32(u32 reg) const { return inl(port(reg)); }
  void write8(u32 reg, u8 value) const { outb(value, port(reg)); }
  void write16(u32 reg, u16 value) const { outw(value, port(reg)); }
  void write32(u32 reg, u32 value) const { outl(value, port(reg)); }

 private:
  u16 port(u32 reg) const { return static_cast<u16>(base_ + reg); }

  u16 base_ = 0;
};

// Ordering between descriptor writes, ownership bits and doorbells: `wmb`
// before the register write that hands descriptors to the device, `rmb`
// after reading an ownership bit and before reading what it guards, `mb`
// where both directions matter.
inline void mb() { __asm__ __volatile__("mfence" ::: "memory"); }
inline void rmb() { __asm__ __volatile__("lfence" ::: "memory"); }
inline void wmb() { __asm__ __volatile__("sfence" ::: "memory"); }

}  // namespace vesk
