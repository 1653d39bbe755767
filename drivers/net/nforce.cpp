// nForce on-board Ethernet controllers.
#include "drivers/net/nforce.h"

#include "drivers/net/pci_netdev.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 irq_status = 0x000;
constexpr u32 irq_mask = 0x004;
constexpr u32 unknown_setup = 0x008;
constexpr u32 poll_interval = 0x00c;
constexpr u32 mac_reset = 0x034;
constexpr u32 misc = 0x080;
constexpr u32 tx_control = 0x084;
constexpr u32 tx_status = 0x088;
constexpr u32 packet_filter = 0x08c;
constexpr u32 rx_buffer_size = 0x090;
constexpr u32 rx_control = 0x094;
constexpr u32 rx_status = 0x098;
constexpr u32 slot_time = 0x09c;
constexpr u32 tx_deferral = 0x0a0;
constexpr u32 rx_deferral = 0x0a4;
constexpr u32 mac_low = 0x0a8;
constexpr u32 mac_high = 0x0ac;
constexpr u32 multicast_address_a = 0x0b0;
constexpr u32 multicast_address_b = 0x0b4;
constexpr u32 multicast_mask_a = 0x0b8;
constexpr u32 multicast_mask_b = 0x0bc;
constexpr u32 phy_interface = 0x0c0;
constexpr u32 tx_ring = 0x100;
constexpr u32 rx_ring = 0x104;
constexpr u32 ring_sizes = 0x108;
// Bit 15 (mac_natural) tells read_mac the byte order of the address registers, so code that clears
// this register keeps that bit.
constexpr u32 tx_poll = 0x10c;
constexpr u32 link_speed = 0x110;
constexpr u32 ring_ready = 0x130;
constexpr u32 tx_watermark = 0x13c;
constexpr u32 txrx_control = 0x144;
constexpr u32 tx_pause_frame = 0x170;
constexpr u32 pause_frame_limit = 0x174;
constexpr u32 mii_status = 0x180;
constexpr u32 mii_mask = 0x184;
constexpr u32 adapter_control = 0x188;
constexpr u32 mii_speed = 0x18c;
constexpr u32 mii_control = 0x190;
constexpr u32 mii_data = 0x194;
constexpr u32 wakeup_flags = 0x200;
constexpr u32 mgmt_command = 0x204;
constexpr u32 mgmt_version = 0x208;
constexpr u32 power_state = 0x26c;
constexpr u32 mgmt_unit_control = 0x278;
constexpr u32 unknown_clear = 0x300;
constexpr u32 power_state2 = 0x600;
}  // namespace reg

// The events that nforce_poll looks for and acknowledges; irq_enabled is the smaller set that may
// raise an interrupt, and it includes the link bit 0x40.
constexpr u32 irq_all = 0x83ff;
constexpr u32 irq_link = 1u << 6;
constexpr u32 irq_enabled = 0xdf;
constexpr u32 control_start = 1u << 0;
constexpr u32 path_enable = 1u << 24;
// Two fields of the transmit control register: the management unit's claim in bits 8 to 11 and the
// driver's in bits 12 to 15.
constexpr u32 mgmt_semaphore = 0xf00;
constexpr u32 host_semaphore = 0xf000;
constexpr u32 data_ready = 1u << 16;
constexpr u32 data_error = 1u << 17;
constexpr u32 mgmt_present = 1u << 18;
constexpr u32 data_start = 1u << 20;
constexpr u32 sync_requested = 1u << 30;
constexpr u32 sync_phy_init = 4;
constexpr u32 mac_natural = 1u << 15;
constexpr u32 adapter_running = 1u << 20;
constexpr u32 mii_busy = 1u << 15;
constexpr u32 mii_write_bit = 1u << 10;
constexpr u32 mii_error = 1u << 0;
constexpr u32 rgmii = 1u << 28;
constexpr u32 misc_full = 0x3b0f3c;
constexpr u32 misc_half = 0x3b0f3e;
constexpr u32 misc_tx_pause = 1u << 0;
constexpr u32 filter_rx_pause = 1u << 3;
constexpr u32 pause_disabled = 0x0fff0080;
constexpr u32 pause_limit_enable = 1u << 16;

// Link speed register values: 0x10000 OR a speed code.
constexpr u32 speed_10 = 0x103e8;
constexpr u32 speed_100 = 0x10064;
constexpr u32 speed_1000 = 0x10032;

// Driver data of the id entry.
enum : u64 {
  // Some of these are masks of several bits, and has() is true when any one is set. The large
  // window mask contains flag_power_control, so a device with that flag has the window that
  // reaches power_state2. Both pause version bits lie inside flag_tx_pause; the third bit,
  // 0x10000, selects the default pause frame.
  flag_large_window = 0xfa0,
  flag_power_control = 0x100,
  flag_mgmt_unit = 0x2000,
  flag_mac_natural = 0x4000,
  flag_tx_deferral = 0x8000,
  flag_tx_pause = 0x70000,
  flag_pause_v2 = 0x20000,
  flag_pause_v3 = 0x40000,
  flag_phy_vendor_fix = 0x400000,
  flag_power_bit0 = 0x800000,
};

// Pause flags.
enum : u32 {
  // The capable, wanted and autoneg bits are set once in the probe; the two "on" bits are worked
  // out again by nforce_update_link when speed or duplex changes.
  pause_rx_capable = 1u << 0,
  pause_tx_capable = 1u << 1,
  pause_rx_on = 1u << 2,
  pause_tx_on = 1u << 3,
  pause_tx_wanted = 1u << 5,
  pause_autoneg = 1u << 6,
};

// PHY registers and bits (the standard MII set plus vendor ones).
constexpr int mii_bmcr = 0x00, mii_bmsr = 0x01, mii_id1 = 0x02, mii_id2 = 0x03, mii_advertise = 0x04,
              mii_partner = 0x05, mii_expansion = 0x06, mii_ctrl1000 = 0x09, mii_stat1000 = 0x0a;
constexpr u32 bmcr_reset = 0x8000, bmcr_anenable = 0x1000, bmcr_anrestart = 0x0200, bmcr_pdown = 0x0800;
constexpr u32 bmsr_link = 0x0004, bmsr_ancomplete = 0x0020, bmsr_estatus = 0x0100;
constexpr u32 oui_realtek = 0x732, oui_cicada = 0x3f1,
              oui_vitesse = 0x1c1, oui_broken = 0x20;

constexpr u32 rx_slots = 16;
constexpr u32 tx_slots = 32;
constexpr u32 desc_bytes = 8;
// One block holds both rings: 16 receive entries of 8 bytes end at 128, and 32 transmit entries
// take the next 256, which makes the 384 of ring_block_bytes.
constexpr u32 tx_ring_offset = rx_slots * desc_bytes;
constexpr size_t ring_block_bytes = 384;
constexpr size_t rx_buffer_bytes = 1578;
constexpr u32 desc_owned = 1u << 31;
constexpr u32 desc_tx_last = 1u << 16;
// Both bits have to be set for a frame to count as bad: flags 0x40010040 are dropped, while
// 0x00010040 is a 64-byte frame.
constexpr u32 desc_rx_bad = (1u << 30) | (1u << 16);
// The shortest Ethernet frame without its 4 check bytes.
constexpr size_t min_frame = 60;

constexpr int err_nomem = error_code(errnum::enomem, errfile_nforce);
constexpr int err_inval = error_code(errnum::einval, errfile_nforce);
constexpr int err_addr = error_code(errnum::eaddrnotavail, errfile_nforce);
constexpr int err_nodev = error_code(errnum::enodev, errfile_nforce);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_nforce);

// The adapter's state. The receive buffers belong to the driver until they are queued or dropped;
// the transmit buffers are borrowed and only remembered here until ndev_finish_send. A non-zero
// mgmt_in_use changes how the two paths are started and stopped, because the management unit
// shares them.
struct nforce_nic {
  pci_function* func;
  network_device* dev;
  mmio_region regs;
  u32 link_speed;
  u32 duplex;
  u32 phy_address;
  u32 phy_oui;
  u32 phy_revision;
  u32 phy_model;
  // Non-zero when the PHY has the extended status register. It does not mean that gigabit is
  // advertised, so nforce_update_link also looks at the PHY's control register.
  u16 gigabit;
  u32 mgmt_in_use;
  u32 mgmt_version;
  u32 mgmt_semaphore_held;
  u8* rx_ring;
  iochunk* rx_buffers[rx_slots];
  int rx_index;
  // Points into the block that rx_ring owns and is not freed on its own.
  u8* tx_ring;
  iochunk* tx_buffers[tx_slots];
  // The producer and consumer indices are equal both when the ring is empty and when it is full;
  // this count tells the two apart.
  int tx_fill;
  int tx_producer;
  int tx_consumer;
  u32 pause_flags;
  u64 driver_data;
};

nforce_nic* nic_of(network_device* dev) { return static_cast<nforce_nic*>(dev->priv); }
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
bool has(const nforce_nic* nic, u64 flags) { return (nic->driver_data & flags) != 0; }
u8* rx_desc(const nforce_nic* nic, int n) { return nic->rx_ring + n * desc_bytes; }
u8* tx_desc(const nforce_nic* nic, int n) { return nic->tx_ring + n * desc_bytes; }
void delay_us(u64 us) { efi_delay_us(us); }

// The read back forces earlier register writes, which the bus may hold, out to the device before
// the code goes on.
void nforce_flush(const nforce_nic* nic) {
  mb();
  (void)nic->regs.read32(reg::irq_status);
}

// 0 when the register's masked bits reach the target, 1 on the time-out.
int nforce_reg_wait(const nforce_nic* nic, u32 r, u32 mask, u32 target, u32 step_us, u32 limit_us) {
  nforce_flush(nic);
  // The register is read after a pause, and the time-out is tested before the read. With a step of
  // 10 and a limit of 10000 it is read 999 times, and the 1000th pause ends in the time-out.
  // Comparing before subtracting keeps the remainder from wrapping.
  u32 left = limit_us;
  for (;;) {
    delay_us(step_us);
    if (left <= step_us) return 1;
    left -= step_us;
    if ((nic->regs.read32(r) & mask) == target) return 0;
  }
}

// One MII access; `value` -1 reads. A read gives the register or -1, a
// write 0 or -1.
int nforce_mii_rw(const nforce_nic* nic, u32 address, int r, int value) {
  const mmio_region& regs = nic->regs;
  // Written before the access so that an error bit found after it belongs to this access and not
  // to an earlier one.
  regs.write32(reg::mii_status, 7);
  // An access left unfinished is ended first, or the new command would meet a busy interface.
  if (regs.read32(reg::mii_control) & mii_busy) {
    regs.write32(reg::mii_control, mii_busy);
    delay_us(50);
  }
  // The PHY address sits above the five register bits: register 4 of PHY 1 gives 0x24, and a write
  // adds 0x400 for 0x424.
  u32 command = (address << 5) | static_cast<u32>(r);
  if (value != -1) {
    regs.write32(reg::mii_data, static_cast<u32>(value));
    command |= mii_write_bit;
  }
  regs.write32(reg::mii_control, command);
  // The busy bit falling ends the access, after 10 milliseconds at most. The error bit is looked
  // at only for reads.
  if (nforce_reg_wait(nic, reg::mii_control, mii_busy, 0, 10, 10000)) return -1;
  if (value != -1) return 0;
  if (regs.read32(reg::mii_status) & mii_error) return -1;
  return static_cast<int>(regs.read32(reg::mii_data));
}

int mii_read(const nforce_nic* nic, int r) { return nforce_mii_rw(nic, nic->phy_address, r, -1); }
// A read that failed counts as all bits clear.
u32 mii_value(const nforce_nic* nic, int r) {
  int v = mii_read(nic, r);
  return v < 0 ? 0 : static_cast<u32>(v);
}
// The mask keeps the value between 0 and 0xffff, so it can never be the -1 that asks nforce_mii_rw
// for a read.
[[nodiscard]] bool mii_write(const nforce_nic* nic, int r, u32 value) {
  return nforce_mii_rw(nic, nic->phy_address, r, static_cast<int>(value & 0xffff)) == 0;
}
// Read, change and write back; false when the write failed.
[[nodiscard]] bool mii_update(const nforce_nic* nic, int r, u32 clear, u32 set) {
  return mii_write(nic, r, (mii_value(nic, r) & ~clear) | set);
}

bool is_model(const nforce_nic* nic, u32 oui, u32 model) { return nic->phy_oui == oui && nic->phy_model == model; }

// The register writes that fix the revision-0 PHY of model 0x110.
[[nodiscard]] bool phy_fix_rev0(const nforce_nic* nic) {
  return mii_write(nic, 0x1f, 0) && mii_write(nic, 0x19, 0x8e00) && mii_write(nic, 0x1f, 1) &&
         mii_write(nic, 0x13, 0xad17) && mii_write(nic, 0x14, 0xfb54) && mii_write(nic, 0x18, 0xf5c7) &&
         mii_write(nic, 0x1f, 0);
}

// Brings the PHY up; a failing write ends it early (the probe goes on).
void phy_init(nforce_nic* nic) {
  const mmio_region& regs = nic->regs;
  if (nic->phy_model == 0x220 && !mii_update(nic, 0x1c, 0x300, 0)) return;
  if (nic->phy_oui == oui_realtek) {
    if (nic->phy_model == 0x110 && nic->phy_revision == 0) {
      if (!phy_fix_rev0(nic)) return;
    } else if (nic->phy_model == 0x110 && nic->phy_revision == 1) {
      regs.write32(reg::power_state2, regs.read32(reg::power_state2) | 4);
      delay_ms(25);
      regs.write32(reg::power_state2, regs.read32(reg::power_state2) & ~u32{4});
      delay_ms(25);
      // Register 0x1f selects the page on a Realtek PHY. The next accesses to register 1 therefore
      // reach page 5, not the standard status register, and page 0 has to be selected again before
      // any standard register is used.
      if (!mii_update(nic, 0x11, 0, 8) || !mii_write(nic, 0x1f, 5)) return;
      u32 bmsr = mii_value(nic, mii_bmsr);
      if (!(bmsr & 0x200) && !mii_write(nic, mii_bmsr, bmsr | 0x200)) return;
      if (!mii_write(nic, 0x1f, 0)) return;
    } else if (nic->phy_model == 0x200 && has(nic, flag_phy_vendor_fix)) {
      if (!mii_update(nic, 0x11, 0, 0x1000)) return;
    }
  }
  // Adds 10 and 100 Mbit/s in both duplex modes (0x1e0) and both pause bits (0xc00). The value is
  // kept because it is written again after the reset.
  u32 advertise = mii_value(nic, mii_advertise) | 0xde0;
  if (!mii_write(nic, mii_advertise, advertise)) return;
  u32 interface = regs.read32(reg::phy_interface);
  if (mii_value(nic, mii_bmsr) & bmsr_estatus) {
    nic->gigabit = 0x100;
    u32 ctrl1000 = mii_value(nic, mii_ctrl1000);
    // Gigabit is offered in full duplex only, and only over RGMII; on another interface both
    // gigabit bits are cleared.
    ctrl1000 = (interface & rgmii) ? (ctrl1000 & ~u32{0x100}) | 0x200 : ctrl1000 & ~u32{0x300};
    if (!mii_write(nic, mii_ctrl1000, ctrl1000)) return;
  } else {
    nic->gigabit = 0;
  }
  // This PHY is not reset: restarting its negotiation is enough, and the settings made above stay
  // in place.
  if (is_model(nic, oui_realtek, 0x110) && nic->phy_revision == 1) {
    if (!mii_update(nic, mii_bmcr, 0, bmcr_anenable | bmcr_anrestart)) return;
  } else {
    if (!mii_update(nic, mii_bmcr, 0, bmcr_reset | bmcr_anenable)) return;
    delay_ms(500);
    u32 tries = 0;
    // After the first half second, up to 101 further waits of 10 milliseconds; a PHY still in
    // reset then is left as it is.
    while (mii_value(nic, mii_bmcr) & bmcr_reset) {
      if (++tries >= 102) return;
      delay_ms(10);
    }
  }
  if (nic->phy_oui == oui_cicada) {
    if (interface & rgmii) {
      if (!mii_write(nic, 0x17, (mii_value(nic, 0x17) & 0x1ff) | 0x1200)) return;
      if (!mii_update(nic, 0x1c, 0, 4)) return;
    }
    if (!mii_update(nic, 0x16, 0, 0x2000)) return;
  }
  if (nic->phy_oui == oui_vitesse) {
    // Reads a register and writes the same value back; the write itself is a step of the sequence
    // below. The chained tests run strictly in order and stop at the first write that fails, and
    // the sequence ends by selecting page 0 again.
    auto rewrite = [nic](int r) { return mii_write(nic, r, mii_value(nic, r)); };
    if (!mii_write(nic, 0x1f, 0x52b5) || !mii_write(nic, 0x10, 0xaf8a) || !rewrite(0x12) ||
        !mii_update(nic, 0x11, 0xc, 8) || !mii_write(nic, 0x10, 0x8f8a) || !mii_write(nic, 0x10, 0xaf86) ||
        !mii_update(nic, 0x12, 0xc, 8) || !rewrite(0x11) || !mii_write(nic, 0x10, 0x8f86) ||
        !mii_write(nic, 0x10, 0xaf82) || !rewrite(0x12) || !mii_update(nic, 0x11, 0x180, 0x100) ||
        !mii_write(nic, 0x10, 0x8f82) || !mii_write(nic, 0x1f, 0))
      return;
  }
  // The reset puts PHY registers back to their defaults, so the fixes made before it are applied
  // once more.
  if (nic->phy_oui == oui_realtek) {
    if (nic->phy_model == 0x110 && nic->phy_revision == 0) {
      if (!phy_fix_rev0(nic)) return;
    } else if (nic->phy_model == 0x200) {
      if (has(nic, flag_phy_vendor_fix) && !mii_update(nic, 0x11, 0, 0x1000)) return;
      // Sets the low two bits of register 0x19 on page 1 to 1; nforce_remove sets them to 3 again.
      if (!mii_write(nic, 0x1f, 1) || !mii_update(nic, 0x19, 3, 1) || !mii_write(nic, 0x1f, 0)) return;
    }
  }
  // Written again for the same reason, and before the restart below so that negotiation offers
  // these abilities.
  if (!mii_write(nic, mii_advertise, advertise)) return;
  (void)mii_update(nic, mii_bmcr, 0, bmcr_anenable | bmcr_anrestart);
}

void nforce_start_rx(nforce_nic* nic) {
  const mmio_region& regs = nic->regs;
  u32 control = regs.read32(reg::rx_control);
  // A running receiver is stopped before its speed register changes, unless the management unit is
  // using the path.
  if ((control & control_start) && !nic->mgmt_in_use) {
    regs.write32(reg::rx_control, control & ~control_start);
    nforce_flush(nic);
  }
  regs.write32(reg::link_speed, nic->link_speed);
  nforce_flush(nic);
  control = regs.read32(reg::rx_control) | control_start;
  // Clears the bit that stop_path set for the management unit; nforce_start_tx does the same for
  // its direction.
  if (nic->mgmt_in_use) control &= ~path_enable;
  regs.write32(reg::rx_control, control);
  nforce_flush(nic);
}

void nforce_start_tx(nforce_nic* nic) {
  u32 control = nic->regs.read32(reg::tx_control) | control_start;
  if (nic->mgmt_in_use) control &= ~path_enable;
  nic->regs.write32(reg::tx_control, control);
  nforce_flush(nic);
}

// Stops one direction: its control register, then its busy bit, bounded.
void stop_path(nforce_nic* nic, u32 control_reg, u32 status_reg) {
  u32 control = nic->regs.read32(control_reg);
  // With a management unit in use the path stays on for it.
  control = nic->mgmt_in_use ? control | path_enable : control & ~control_start;
  nic->regs.write32(control_reg, control);
  (void)nforce_reg_wait(nic, status_reg, 1, 0, 10, 500000);  // a path that keeps busy is left
  delay_us(100);
}

void nforce_stop_rx(nforce_nic* nic) {
  stop_path(nic, reg::rx_control, reg::rx_status);
  // The speed is cleared only when no management unit still depends on the path.
  if (!nic->mgmt_in_use) nic->regs.write32(reg::link_speed, 0);
}

void nforce_stop_tx(nforce_nic* nic) {
  stop_path(nic, reg::tx_control, reg::tx_status);
  // Clears all but the bit that describes the byte order of the address registers.
  if (!nic->mgmt_in_use) nic->regs.write32(reg::tx_poll, nic->regs.read32(reg::tx_poll) & mac_natural);
}

// The pause directions (pause_rx_on, pause_tx_on) that the advertisement
// and the partner's abilities agree on.
u32 negotiated_pause(const nforce_nic* nic, u32 advertise, u32 partner) {
  // Bit 0x400 stands for symmetric and 0x800 for asymmetric pause, as in the standard
  // advertisement register.
  u32 a = advertise & 0xc00, p = partner & 0xc00;
  // Where symmetric pause is agreed, sending pause frames also needs the driver's own wish, set in
  // the probe for devices that can do it.
  u32 tx_too = (nic->pause_flags & pause_tx_wanted) ? pause_tx_on : 0;
  if (a == 0x400) return (p & 0x400) ? pause_rx_on | tx_too : 0;
  if (a == 0x800) return p == 0xc00 ? pause_tx_on : 0;
  // The usual case, since phy_init advertises both bits. A partner with 0x400 gives receive pause
  // and, if wanted, transmit pause; a partner with only 0x800 gives receive pause alone.
  if (a == 0xc00) {
    if (p & 0x400) return pause_rx_on | tx_too;
    if (p == 0x800) return pause_rx_on;
  }
  return 0;
}

// Picks the register value from the speed and duplex in nic, so the caller has to store the new
// ones first. For example, RGMII at 100 Mbit/s half duplex, with a partner that does not negotiate
// and flag_tx_deferral set, gives 0x16300f.
u32 tx_deferral(const nforce_nic* nic, bool rgmii_link, bool partner_autoneg) {
  bool full = nic->duplex != 0;
  if (rgmii_link) {
    if (nic->link_speed == speed_1000) return 0x14050f;
    if (partner_autoneg || full) return 0x16070f;
    if (has(nic, flag_tx_deferral)) return nic->link_speed == speed_10 ? 0x16190f : 0x16300f;
    return 0x16070f;
  }
  if (partner_autoneg || full) return 0x15050f;
  return has(nic, flag_tx_deferral) ? 0x152000 : 0x15050f;
}

// Reads the PHY's link and programs speed, duplex and pause to match;
// 1 when the link is up.
int nforce_update_link(nforce_nic* nic) {
  const mmio_region& regs = nic->regs;
  (void)mii_read(nic, mii_bmsr);  // the link bit latches low: the second read is current
  u32 bmsr = mii_value(nic, mii_bmsr);
  u32 speed = speed_10, duplex = 0, advertise = 0, partner = 0;
  int up = 0;
  // Link without finished negotiation counts as down, and the values stay at 10 Mbit/s half
  // duplex.
  if ((bmsr & bmsr_link) && (bmsr & bmsr_ancomplete)) {
    up = 1;
    advertise = mii_value(nic, mii_advertise);
    partner = mii_value(nic, mii_partner);
    // Gigabit needs both sides: full duplex advertised here (0x200) and reported by the partner
    // (0x800).
    if (nic->gigabit && (mii_value(nic, mii_ctrl1000) & 0x200) && (mii_value(nic, mii_stat1000) & 0x800)) {
      speed = speed_1000;
      duplex = 1;
    } else {
      // The best common ability wins. Advertising 0x0de1 to a partner with 0x45e1 leaves 0x05e1,
      // whose bit 0x100 means 100 Mbit/s full duplex.
      u32 common = advertise & partner;
      if (common & 0x100) {
        speed = speed_100;
        duplex = 1;
      } else if (common & 0x80) {
        speed = speed_100;
      } else if (common & 0x40) {
        duplex = 1;
      }
    }
  }
  // An unchanged speed and duplex leaves the registers and the running paths alone, so this can be
  // called from each poll with little cost.
  if (speed == nic->link_speed && duplex == nic->duplex) return up;
  nic->link_speed = speed;
  nic->duplex = duplex;
  // Remembered so that only the directions found running are stopped for the change and started
  // again at the end. When nforce_open calls this, neither is running.
  bool rx_running = regs.read32(reg::rx_control) & control_start;
  bool tx_running = regs.read32(reg::tx_control) & control_start;
  if (rx_running) nforce_stop_rx(nic);
  if (tx_running) nforce_stop_tx(nic);

  if (nic->gigabit) {
    // Clears bits 8 to 17 for the new value and keeps the low byte, where nforce_open put a random
    // number.
    u32 slot = regs.read32(reg::slot_time) & 0xfffc00ff;
    regs.write32(reg::slot_time, slot | (speed == speed_1000 ? 0x3ff00 : 0x7f00));
  }
  u32 interface = regs.read32(reg::phy_interface);
  // Duplex and speed share this register: 100 Mbit/s half duplex sets 0x101, gigabit full duplex
  // sets 2, and 10 Mbit/s full duplex sets none of the three bits.
  u32 phy_reg = interface & ~u32{0x103};
  if (!duplex) phy_reg |= 0x100;
  if (speed == speed_100) phy_reg |= 1;
  if (speed == speed_1000) phy_reg |= 2;
  regs.write32(reg::phy_interface, phy_reg);
  bool partner_autoneg = mii_value(nic, mii_expansion) & 1;
  regs.write32(reg::tx_deferral, tx_deferral(nic, interface & rgmii, partner_autoneg));
  regs.write32(reg::tx_watermark, 0x200010);
  // This overwrites the transmit pause bit too, so the pause step below has to come after it.
  regs.write32(reg::misc, duplex ? misc_full : misc_half);
  nforce_flush(nic);
  regs.write32(reg::link_speed, speed);
  nforce_flush(nic);

  u32 pause = 0;
  // Pause frames are used in full duplex only; otherwise both directions are turned off below.
  if (up && duplex) {
    if (nic->pause_flags & pause_autoneg)
      pause = negotiated_pause(nic, advertise, partner);
    else
      pause = nic->pause_flags & (pause_rx_on | pause_tx_on);
  }
  // The old result is dropped first, and a bit comes back only when the device can do that
  // direction and it was chosen.
  nic->pause_flags &= ~(pause_rx_on | pause_tx_on);
  if (nic->pause_flags & pause_rx_capable) {
    u32 filter = regs.read32(reg::packet_filter) & ~filter_rx_pause;
    if (pause & pause_rx_on) {
      filter |= filter_rx_pause;
      nic->pause_flags |= pause_rx_on;
    }
    regs.write32(reg::packet_filter, filter);
  }
  if (nic->pause_flags & pause_tx_capable) {
    u32 misc = regs.read32(reg::misc) & ~misc_tx_pause;
    if (pause & pause_tx_on) {
      u32 frame = 0x01800010;
      // The default frame value is replaced for the second version and again for the third, which
      // also needs its limit enabled first.
      if (has(nic, flag_pause_v2)) frame = 0x056003f0;
      if (has(nic, flag_pause_v3)) {
        regs.write32(reg::pause_frame_limit, regs.read32(reg::pause_frame_limit) | pause_limit_enable);
        frame = 0x09f00880;
      }
      regs.write32(reg::tx_pause_frame, frame);
      misc |= misc_tx_pause;
      nic->pause_flags |= pause_tx_on;
    } else {
      regs.write32(reg::tx_pause_frame, pause_disabled);
    }
    regs.write32(reg::misc, misc);
  }
  // The receiver comes back before the transmitter, both with the new speed already stored in nic.
  if (rx_running) nforce_start_rx(nic);
  if (tx_running) nforce_start_tx(nic);
  return up;
}

void nforce_check_link(network_device* dev) {
  nforce_nic* nic = nic_of(dev);
  nic->regs.write32(reg::mii_status, 8);
  if (nforce_update_link(nic))
    ndev_set_link_status(dev, 0);
  else
    ndev_report_link_down(dev);
}

// Gives a buffer to each receive slot that has none and is not the device's. When memory runs out
// the remaining slots stay empty, and a later call tries them again.
void nforce_refill_rx(nforce_nic* nic) {
  for (u32 i = 0; i < rx_slots; i++) {
    u8* d = rx_desc(nic, static_cast<int>(i));
    if ((load_le32(d + 4) & desc_owned) || nic->rx_buffers[i]) continue;
    iochunk* buffer = iochunk_alloc(rx_buffer_bytes);
    if (!buffer) return;
    nic->rx_buffers[i] = buffer;
    store_le32(d, bus_address(buffer->data));
    // The address has to be in memory before the ownership bit, or the device could take the entry
    // and write to an old address. The flags word then is 0x8000062a: owned, with 1578 bytes of
    // room.
    mb();
    store_le32(d + 4, desc_owned | rx_buffer_bytes);
  }
}

void free_rings(nforce_nic* nic) {
  for (iochunk*& buffer : nic->rx_buffers) {
    iochunk_free(buffer);
    buffer = nullptr;
  }
  // One free covers both rings, because tx_ring lies inside this block.
  if (nic->rx_ring) heap_free_sized(nic->rx_ring, ring_block_bytes);
  nic->rx_ring = nullptr;
  nic->tx_ring = nullptr;
}

// The MAC's own reset; the address and poll registers live through it.
void mac_reset(nforce_nic* nic) {
  const mmio_region& regs = nic->regs;
  regs.write32(reg::txrx_control, 0x14);
  nforce_flush(nic);
  u32 low = regs.read32(reg::mac_low), high = regs.read32(reg::mac_high), poll = regs.read32(reg::tx_poll);
  regs.write32(reg::mac_reset, 0xf3);
  nforce_flush(nic);
  delay_us(64);
  regs.write32(reg::mac_reset, 0);
  nforce_flush(nic);
  delay_us(64);
  regs.write32(reg::mac_low, low);
  regs.write32(reg::mac_high, high);
  regs.write32(reg::tx_poll, poll);
  regs.write32(reg::txrx_control, 4);
  nforce_flush(nic);
}

void txrx_reset(nforce_nic* nic) {
  nic->regs.write32(reg::txrx_control, 0x14);
  nforce_flush(nic);
  delay_us(4);
  nic->regs.write32(reg::txrx_control, 4);
  nforce_flush(nic);
}

// Brings the adapter from a stopped state to running: filters and paths off, rings built and
// filled, their addresses programmed, the link registers set, then both directions started. The
// order matters, since the device may use the rings as soon as a path runs.
int nforce_open(network_device* dev) {
  nforce_nic* nic = nic_of(dev);
  const mmio_region& regs = nic->regs;
  (void)mii_update(nic, mii_bmcr, bmcr_pdown, 0);  // a PHY that does not answer shows as no link
  bool power = has(nic, flag_power_control);
  if (power && !nic->mgmt_in_use) regs.write32(reg::power_state2, regs.read32(reg::power_state2) & ~u32{0xf00});
  if (power) mac_reset(nic);

  regs.write32(reg::multicast_address_a, 0);
  regs.write32(reg::multicast_address_b, 0);
  regs.write32(reg::multicast_mask_a, 0xffffffff);
  regs.write32(reg::multicast_mask_b, 0xffff);
  // The paths are off from here until the end, so the rings can be replaced without the device
  // using them.
  regs.write32(reg::packet_filter, 0x80);
  regs.write32(reg::tx_control, 0);
  regs.write32(reg::rx_control, 0);
  regs.write32(reg::adapter_control, 0);
  regs.write32(reg::link_speed, 0);
  regs.write32(reg::tx_poll, regs.read32(reg::tx_poll) & mac_natural);
  txrx_reset(nic);
  regs.write32(reg::unknown_setup, 0);

  auto* block = static_cast<u8*>(heap_alloc_aligned(ring_block_bytes, 32, 0));
  if (!block) return err_nomem;
  memset(block, 0, ring_block_bytes);
  nic->rx_ring = block;
  nic->tx_ring = block + tx_ring_offset;
  for (iochunk*& b : nic->rx_buffers) b = nullptr;
  for (iochunk*& b : nic->tx_buffers) b = nullptr;
  nic->rx_index = 0;
  nic->tx_fill = nic->tx_producer = nic->tx_consumer = 0;
  // Filled before the device learns the ring address, so it finds buffers from the start.
  nforce_refill_rx(nic);

  regs.write32(reg::rx_ring, bus_address(nic->rx_ring));
  regs.write32(reg::tx_ring, bus_address(nic->tx_ring));
  // Both sizes are stored less one: 16 and 32 entries give 0x000f001f.
  regs.write32(reg::ring_sizes, (rx_slots - 1) << 16 | (tx_slots - 1));
  regs.write32(reg::link_speed, nic->link_speed);
  regs.write32(reg::tx_watermark, 0x200010);
  regs.write32(reg::txrx_control, 0);
  regs.write32(reg::unknown_clear, 0);
  nforce_flush(nic);
  regs.write32(reg::txrx_control, 2);
  (void)nforce_reg_wait(nic, reg::ring_ready, 0x80000000, 0x80000000, 5, 50000);  // goes on regardless

  regs.write32(reg::mii_mask, 0);
  regs.write32(reg::irq_status, irq_all);
  regs.write32(reg::mii_status, 0xf);
  regs.write32(reg::misc, misc_half);
  regs.write32(reg::tx_status, regs.read32(reg::tx_status));
  regs.write32(reg::rx_status, regs.read32(reg::rx_status));
  regs.write32(reg::rx_buffer_size, rx_buffer_bytes);
  regs.write32(reg::slot_time, (static_cast<u32>(random()) & 0xff) | 0x7f00);
  regs.write32(reg::tx_deferral, 0x15050f);
  regs.write32(reg::rx_deferral, 0x16);
  regs.write32(reg::poll_interval, 0xffff);
  regs.write32(reg::unknown_setup, 3);
  // The value contains adapter_running (bit 20), which the probe cleared if it was set.
  regs.write32(reg::adapter_control, nic->phy_address << 24 | 0x140000);
  regs.write32(reg::mii_speed, 0x105);
  regs.write32(reg::mii_mask, 8);

  u32 power_state = regs.read32(reg::power_state);
  if (!(power_state & 0x8000)) regs.write32(reg::power_state, power_state | 0x8000);
  nforce_flush(nic);
  delay_us(10);
  regs.write32(reg::power_state, regs.read32(reg::power_state) | 0x100);
  // Interrupts stay masked here; nforce_irq enables them on request.
  regs.write32(reg::irq_mask, 0);
  nforce_flush(nic);
  regs.write32(reg::mii_status, 0xf);
  regs.write32(reg::irq_status, irq_all);
  nforce_flush(nic);
  regs.write32(reg::mii_status, 0xf);

  // No real speed value is zero, so the update below can't return early and has to program the
  // registers.
  nic->link_speed = 0;
  (void)nforce_update_link(nic);  // programs the registers; the first poll reports the state
  nforce_start_rx(nic);
  nforce_start_tx(nic);
  return 0;
}

// Stops and resets the device before its buffers are freed, because until then it could still
// write into them.
void nforce_close(network_device* dev) {
  nforce_nic* nic = nic_of(dev);
  nforce_stop_rx(nic);
  nforce_stop_tx(nic);
  txrx_reset(nic);
  nic->regs.write32(reg::irq_mask, 0);
  nforce_flush(nic);
  free_rings(nic);
  for (iochunk*& b : nic->tx_buffers) b = nullptr;  // the device finishes them
  nic->tx_fill = nic->tx_producer = nic->tx_consumer = 0;
  if (!nic->mgmt_in_use && has(nic, flag_power_control))
    nic->regs.write32(reg::power_state2, nic->regs.read32(reg::power_state2) & ~u32{0xf00});
}

// Takes the next entry and keeps the chunk until nforce_poll sees the device give the entry back.
// A full ring is an error to the caller, not a wait.
int nforce_transmit(network_device* dev, borrowed_chunk chunk) {
  nforce_nic* nic = nic_of(dev);
  if (nic->tx_fill == static_cast<int>(tx_slots)) return err_ring_full;
  // Padding comes before the length is read, so the descriptor describes the padded frame.
  if (int rc = iochunk_pad(chunk.get(), min_frame); rc != 0) return rc;
  u8* d = tx_desc(nic, nic->tx_producer);
  nic->tx_buffers[nic->tx_producer] = chunk.get();
  store_le32(d, bus_address(chunk->data));
  mb();
  // The length is stored less one: a 60-byte frame gives 0x8001003b, with the owned and last bits
  // set.
  store_le32(d + 4, (static_cast<u32>(iochunk_len(chunk.get())) - 1) | desc_owned | desc_tx_last);
  mb();  // the ownership bit is in memory before the kick
  nic->regs.write32(reg::txrx_control, 1);
  nforce_flush(nic);
  nic->tx_fill++;
  nic->tx_producer = (nic->tx_producer + 1) % static_cast<int>(tx_slots);
  return 0;
}

void nforce_poll(network_device* dev) {
  nforce_nic* nic = nic_of(dev);
  u32 status = nic->regs.read32(reg::irq_status);
  if (!(status & irq_all)) return;
  // Acknowledged before the rings are walked, so an event that arrives during the walk sets its
  // bit again and the next poll finds it.
  nic->regs.write32(reg::irq_status, irq_all);
  // While the link is down it is checked on each poll that finds an event, not just on a link
  // event.
  if ((status & irq_link) || !ndev_link_ok(dev)) nforce_check_link(dev);

  // The fill count, not the indices, tells a full ring from an empty one.
  while (nic->tx_fill > 0) {
    u8* d = tx_desc(nic, nic->tx_consumer);
    // Entries finish in ring order, so the first one still owned by the device ends the walk.
    if (load_le32(d + 4) & desc_owned) break;
    ndev_finish_send(dev, borrowed_chunk(nic->tx_buffers[nic->tx_consumer]), 0);
    nic->tx_buffers[nic->tx_consumer] = nullptr;
    store_le32(d, 0);
    store_le32(d + 4, 0);
    nic->tx_fill--;
    nic->tx_consumer = (nic->tx_consumer + 1) % static_cast<int>(tx_slots);
  }

  // At most one round of the ring per poll, so steady traffic can't hold the loop.
  for (u32 n = 0; n < rx_slots; n++) {
    u8* d = rx_desc(nic, nic->rx_index);
    u32 flags = load_le32(d + 4);
    iochunk_handle buffer(nic->rx_buffers[nic->rx_index]);
    // An entry the device still owns, or one left without a buffer, ends the walk. The handle
    // gives the buffer up without freeing it, because the slot still refers to it.
    if ((flags & desc_owned) || !buffer) {
      (void)buffer.release();
      break;
    }
    // The rest of what the device wrote is read only after the ownership bit was seen clear.
    rmb();
    nic->rx_buffers[nic->rx_index] = nullptr;
    store_le32(d, 0);
    store_le32(d + 4, 0);
    nic->rx_index = (nic->rx_index + 1) % static_cast<int>(rx_slots);
    size_t length = flags & 0xffff;
    // A length the adapter wrote beyond the buffer is as bad as a flagged frame.
    if ((flags & desc_rx_bad) == desc_rx_bad || length > iochunk_tailroom(buffer.get())) {
      ndev_drop_received(dev, buffer.take(), err_inval);
      continue;
    }
    iochunk_put(buffer.get(), length);
    ndev_queue_received(dev, buffer.take());
  }
  // Puts new buffers into the slots just emptied and into any that an earlier shortage left empty.
  nforce_refill_rx(nic);
}

void nforce_irq(network_device* dev, int enable) {
  nforce_nic* nic = nic_of(dev);
  nic->regs.write32(reg::irq_mask, enable ? irq_enabled : 0);
  // Flushed when disabling, so the mask has reached the device before the caller goes on.
  if (!enable) nforce_flush(nic);
}

constexpr ndev_ops nforce_ops = {
    .open = nforce_open,
    .close = nforce_close,
    .transmit = nforce_transmit,
    .poll = nforce_poll,
    .irq = nforce_irq,
};

void read_mac(const nforce_nic* nic, u8* mac) {
  u32 low = nic->regs.read32(reg::mac_low), high = nic->regs.read32(reg::mac_high);
  // The registers hold the address in one of two byte orders. For 00:11:22:33:44:55 the natural
  // order has low 0x33221100 and high 0x5544; the reversed one has low 0x22334455 and high 0x0011.
  if (has(nic, flag_mac_natural) || (nic->regs.read32(reg::tx_poll) & mac_natural)) {
    const u8 natural[6] = {u8(low), u8(low >> 8), u8(low >> 16), u8(low >> 24), u8(high), u8(high >> 8)};
    memcpy(mac, natural, 6);
  } else {
    const u8 reversed[6] = {u8(high >> 8), u8(high), u8(low >> 24), u8(low >> 16), u8(low >> 8), u8(low)};
    memcpy(mac, reversed, 6);
  }
}

bool valid_unicast(const u8* mac) {
  // The lowest bit of the first byte marks a group address; the all-zero address is refused as
  // well.
  if (mac[0] & 1) return false;
  for (u32 i = 0; i < 6; i++)
    if (mac[i]) return true;
  return false;
}

// The semaphore and version handshake with the management unit.
void mgmt_handshake(nforce_nic* nic) {
  const mmio_region& regs = nic->regs;
  u32 tries = 0;
  // Waits up to nine times half a second for the management unit to let go of its claim, then
  // gives up without taking the semaphore.
  while (regs.read32(reg::tx_control) & mgmt_semaphore) {
    if (++tries >= 10) return;
    delay_ms(500);
  }
  regs.write32(reg::tx_control, regs.read32(reg::tx_control) | host_semaphore);
  // Granted means that all four driver bits stuck and the unit's own four are clear.
  auto granted = [&regs] { return (regs.read32(reg::tx_control) & (mgmt_semaphore | host_semaphore)) == 0xf000; };
  if (!granted()) {
    delay_us(50);
    if (!granted()) {
      delay_us(50);
      return;
    }
  }
  // Recorded even if the exchange below fails, so that nforce_remove still releases the claim.
  nic->mgmt_semaphore_held = 1;
  regs.write32(reg::mgmt_command, 1);
  u32 before = regs.read32(reg::tx_control);
  regs.write32(reg::tx_control, before ^ data_start);
  u32 now = regs.read32(reg::tx_control);
  // The answer is a change of the ready bit, not a fixed level, so it is compared with the value
  // read before the start bit was flipped. It gets five waits of one second.
  for (u32 waited = 0; ((now ^ before) & data_ready) == 0; waited += 1000) {
    if (waited >= 5000) return;
    delay_ms(1000);
    now = regs.read32(reg::tx_control);
  }
  if (now & data_error) return;
  nic->mgmt_in_use = 1;
  // Without a version bit the unit counts as in use; with one, its control register decides.
  nic->mgmt_version = regs.read32(reg::mgmt_version) & 8;
  if (nic->mgmt_version) nic->mgmt_in_use = regs.read32(reg::mgmt_unit_control) & 0x20000;
}

// The first PHY that answers, at 1 to 31 and then 0.
bool find_phy(nforce_nic* nic) {
  for (u32 i = 1; i <= 32; i++) {
    // Address 0 comes last: 32 & 0x1f is 0.
    u32 address = i & 0x1f;
    int id1 = nforce_mii_rw(nic, address, mii_id1, -1);
    // All ones is what an address without a PHY reads as.
    if (id1 < 0 || id1 == 0xffff) continue;
    int id2 = nforce_mii_rw(nic, address, mii_id2, -1);
    if (id2 < 0 || id2 == 0xffff) continue;
    // Stored before the revision is read, because mii_value uses it.
    nic->phy_address = address;
    // Ids 0x001c and 0xc912 give 0x700 | 0x32 = 0x732, Realtek. The model keeps its place in the
    // second id, here 0x110, which is the form that the model tests use.
    u32 oui = ((static_cast<u32>(id1) << 6) & 0xffff) | ((static_cast<u32>(id2) & 0xfc00) >> 10);
    nic->phy_oui = oui == oui_broken ? oui_realtek : oui;
    nic->phy_model = static_cast<u32>(id2) & 0x3f0;
    if (is_model(nic, oui_realtek, 0x110)) nic->phy_revision = mii_value(nic, 0x17) & 1;
    return true;
  }
  return false;
}

// The larger window ends just after power_state2: 0x600 plus 4 bytes.
u32 window_size(u64 flags) { return (flags & flag_large_window) ? 0x604 : 0x270; }

}  // namespace

int nforce_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &nforce_ops, sizeof(nforce_nic));
  if (!dev) return err_nomem;
  nforce_nic* nic = nic_of(dev);
  *nic = nforce_nic{};
  nic->func = func;
  nic->dev = dev;
  // Set before the search for a register window, whose required size depends on it.
  nic->driver_data = func->id->driver_data;
  pci_enable_function(func);

  auto fail = [func, dev](int rc) {
    pci_netdev_release(func, dev);
    return rc;
  };
  u64 base = 0;
  bool found = false;
  for (u32 bar = pci_reg_bar0; bar <= pci_reg_bar0 + 0x14 && !found; bar += 4) {
    // Skips I/O ranges, marked by bit 0, and memory ranges too small for this device's registers.
    if ((pci_bar_read(func, bar) & 1) || pci_bar_length(func, bar) < window_size(nic->driver_data)) continue;
    base = pci_bar_base(func, bar);
    found = true;
  }
  if (!found) return fail(err_inval);
  if (!base) return fail(err_nomem);
  nic->regs = mmio_map(base);
  const mmio_region& regs = nic->regs;

  // The address is read before any register is written, and a device without a usable one is
  // refused.
  read_mac(nic, dev->hw_address);
  if (!valid_unicast(dev->hw_address)) return fail(err_addr);

  regs.write32(reg::wakeup_flags, 0);
  if (has(nic, flag_power_control)) {
    u32 power = regs.read32(reg::power_state2) & ~u32{0xf15};
    if (has(nic, flag_power_bit0) && (func->class_code & 0xff) > 0xa2) power |= 1;
    regs.write32(reg::power_state2, power);
  }
  regs.write32(reg::mii_mask, 0);
  // The running bit is taken off while the PHY is searched for; it is put back if none is found,
  // and otherwise nforce_open sets it.
  u32 adapter = regs.read32(reg::adapter_control);
  bool was_running = adapter & adapter_running;
  if (was_running) regs.write32(reg::adapter_control, adapter & ~adapter_running);
  regs.write32(reg::mii_status, 0xf);

  bool phy_by_mgmt = false;
  u32 tx_control = regs.read32(reg::tx_control);
  if (has(nic, flag_mgmt_unit) && (tx_control & sync_requested) && (tx_control & mgmt_present)) {
    mgmt_handshake(nic);
    // True when bit 18 of the four status bits 16 to 19 is the only one set; the PHY is then left
    // as the management unit set it up.
    phy_by_mgmt = nic->mgmt_in_use && ((regs.read32(reg::tx_control) >> 16) & 0xf) == sync_phy_init;
  }

  if (!find_phy(nic)) {
    if (was_running) regs.write32(reg::adapter_control, regs.read32(reg::adapter_control) | adapter_running);
    return fail(err_nodev);
  }
  if (phy_by_mgmt) {
    nic->gigabit = (mii_value(nic, mii_bmsr) & bmsr_estatus) ? 0x100 : 0;
  } else {
    phy_init(nic);
  }

  // 0x73 marks both directions as capable, with transmit pause wanted and negotiation on; 0x51 has
  // receive and negotiation only.
  nic->pause_flags = has(nic, flag_tx_pause) ? 0x73 : 0x51;
  if (nic->pause_flags & pause_tx_capable) regs.write32(reg::tx_pause_frame, pause_disabled);
  nic->link_speed = speed_10;
  nic->duplex = 0;

  // The link is reported after this, once the network layer knows the device.
  if (int rc = ndev_attach(dev); rc != 0) return fail(rc);
  nforce_check_link(dev);
  return 0;
}

void nforce_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  nforce_nic* nic = nic_of(dev);
  // Detached first, so the network layer no longer uses the device while its PHY and semaphore are
  // handed back.
  ndev_detach(dev);
  if (is_model(nic, oui_realtek, 0x200)) {
    // The PHY's own power saving back on, autonegotiation restarted.
    (void)(mii_write(nic, 0x1f, 1) && mii_update(nic, 0x19, 0x0003, 3) && mii_write(nic, 0x1f, 0) &&
           mii_update(nic, mii_bmcr, 0, bmcr_anenable | bmcr_anrestart));
  }
  // Depends on the claim, not on mgmt_in_use, because the handshake can fail after the claim was
  // taken.
  if (has(nic, flag_mgmt_unit) && nic->mgmt_semaphore_held)
    nic->regs.write32(reg::tx_control, nic->regs.read32(reg::tx_control) & ~host_semaphore);
  // Last, because nic and its register mapping are used up to this point.
  pci_netdev_release(func, dev);
}

// Name, vendor, device and the flags that has() tests. For example, 0x8021e of the CK804 selects
// the large window alone, while 0x10937fe of the MCP55 adds power control, the management unit and
// transmit pause with the default frame.
const pci_id_entry nforce_ids[nforce_id_count] = {
    {"nForce", 0x10de, 0x01c3, 0x3},      {"nForce2", 0x10de, 0x0066, 0x3},
    {"nForce3", 0x10de, 0x00d6, 0x3},     {"nForce3", 0x10de, 0x0086, 0x17},
    {"nForce3", 0x10de, 0x008c, 0x17},    {"nForce3", 0x10de, 0x00e6, 0x17},
    {"nForce3", 0x10de, 0x00df, 0x17},    {"CK804", 0x10de, 0x0056, 0x8021e},
    {"CK804", 0x10de, 0x0057, 0x8021e},   {"MCP04", 0x10de, 0x0037, 0x8021e},
    {"MCP04", 0x10de, 0x0038, 0x8021e},   {"MCP51", 0x10de, 0x0268, 0x80030a},
    {"MCP51", 0x10de, 0x0269, 0x80030a},  {"MCP55", 0x10de, 0x0372, 0x10937fe},
    {"MCP55", 0x10de, 0x0373, 0x10937fe}, {"MCP61", 0x10de, 0x03e5, 0x101774a},
    {"MCP61", 0x10de, 0x03e6, 0x101774a}, {"MCP61", 0x10de, 0x03ee, 0x101774a},
    {"MCP61", 0x10de, 0x03ef, 0x101774a}, {"MCP65", 0x10de, 0x0450, 0x129774e},
    {"MCP65", 0x10de, 0x0451, 0x129774e}, {"MCP65", 0x10de, 0x0452, 0x129774e},
    {"MCP65", 0x10de, 0x0453, 0x129774e}, {"MCP67", 0x10de, 0x054c, 0x121774a},
    {"MCP67", 0x10de, 0x054d, 0x121774a}, {"MCP67", 0x10de, 0x054e, 0x121774a},
    {"MCP67", 0x10de, 0x054f, 0x121774a}, {"MCP73", 0x10de, 0x07dc, 0x121f74a},
    {"MCP73", 0x10de, 0x07dd, 0x121f74a}, {"MCP73", 0x10de, 0x07de, 0x121f74a},
    {"MCP73", 0x10de, 0x07df, 0x121f74a}, {"MCP77", 0x10de, 0x0760, 0x17aff5a},
    {"MCP77", 0x10de, 0x0761, 0x17aff5a}, {"MCP77", 0x10de, 0x0762, 0x17aff5a},
    {"MCP77", 0x10de, 0x0763, 0x17aff5a}, {"MCP79", 0x10de, 0x0ab0, 0x17cdf5e},
    {"MCP79", 0x10de, 0x0ab1, 0x17cdf5e}, {"MCP79", 0x10de, 0x0ab2, 0x17cdf5e},
    {"MCP79", 0x10de, 0x0ab3, 0x17cdf5e}, {"MCP89", 0x10de, 0x0d7d, 0x64df5e},
};

}  // namespace vesk
