// The falcon MAC and PHY part: the MDIO master, the six PHY types, the
// 10G and 1G MAC set-ups, the XGXS reset and the link wait.
#include "drivers/net/falcon_nic.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 mdio_write_data = 0xc00;
constexpr u32 mdio_read_data = 0xc10;
constexpr u32 mdio_command = 0xc20;
constexpr u32 mdio_address = 0xc30;
constexpr u32 mdio_target = 0xc40;
constexpr u32 mdio_status = 0xc50;
constexpr u32 mac_speed = 0xc80;
constexpr u32 mac1g = 0xe00;
constexpr u32 mac10g = 0x1200;
}  // namespace reg

enum : u32 {
  // Command codes for the two MDIO framings. nic->ten_g selects clause 45, with separate device
  // and register numbers; otherwise clause 22 is used, which has registers only.
  mdio_c45_write = 1,
  mdio_c45_read = 2,
  mdio_c22_write = 0x11,
  mdio_c22_read = 0x14,
  mdio_abort = 0x10,
};
constexpr u32 mdio_busy = 1u << 0;
constexpr u32 mdio_errors = 3u << 1;
constexpr u32 mdio_tries = 1000;

// Link mode bits. The low ones follow the clause 22 advertisement register, the gigabit ones are
// moved up to bits 16 and 17 by phy_copper, and 10G sits above them.
constexpr u32 mode_10g = 0x40000;
constexpr u32 full_duplex_modes = 0x60140;
constexpr u32 mode_pause = 0x400;
constexpr u32 mode_1000 = 0x30000;
constexpr u32 speed_fixed = 0xffff0014;

constexpr int err_timeout = error_code(errnum::etimedout, errfile_falcon_mac);
constexpr int err_io = error_code(errnum::eio, errfile_falcon_mac);
constexpr int err_again = error_code(errnum::eagain, errfile_falcon_mac);

// Tests the fastest group first and returns 3 for 10G, 2 for gigabit, 1 for 100 Mbit and 0 for the
// rest; a mode of 0x20401 gives 2.
u32 speed_code(u32 mode) {
  if (mode & 0xc0000) return 3;
  if (mode & 0x30000) return 2;
  if (mode & 0x380) return 1;
  return 0;
}

// MAC registers are numbered and lie 16 bytes apart, so register 22 is at 0x1200 + 0x160.
u32 mac10g_read(falcon_nic* nic, u32 n) { return falcon_read_dword(nic, reg::mac10g + 16 * n); }
void mac1g_write(falcon_nic* nic, u32 n, u32 value) {
  falcon_write_dword(nic, reg::mac1g + 16 * n, value);
  efi_delay_us(10);
}

// Waits up to about 10 ms for the MDIO master. The error bits are looked at only once the busy bit
// has cleared.
[[nodiscard]] int mdio_idle(falcon_nic* nic) {
  for (u32 i = 0; i < mdio_tries; i++) {
    u32 status = falcon_read_dword(nic, reg::mdio_status);
    if (!(status & mdio_busy)) return status & mdio_errors ? err_io : 0;
    efi_delay_us(10);
  }
  return err_timeout;
}

// The PHY address goes above a five-bit field that holds the device for clause 45 and the register
// for clause 22. PHY 1 with clause 22 register 17 gives 0x800 | 0x440 = 0xc40.
u32 mdio_target_of(falcon_nic* nic, u32 device, u32 reg) {
  return nic->phy_address << 11 | (nic->ten_g ? device : reg) << 6;
}

[[nodiscard]] int mdio_run(falcon_nic* nic, u32 command) {
  falcon_write_dword(nic, reg::mdio_command, command);
  int rc = mdio_idle(nic);
  if (rc != 0) {
    // Aborts the failed command so that the master is not left in it for the next caller, who
    // still gets the first error.
    falcon_write_dword(nic, reg::mdio_command, mdio_abort);
    efi_delay_us(10);
  }
  return rc;
}

// Clears, then sets, so a bit in both masks ends up set. If the read fails nothing is written.
int mdio_modify(falcon_nic* nic, u32 device, u32 reg, u32 clear, u32 set) {
  int v = falcon_mdio_read(nic, device, reg);
  if (v < 0) return v;
  return falcon_mdio_write(nic, device, reg, (static_cast<u32>(v) & ~clear) | set);
}

// Sets the reset bit of the control register and waits up to a second for the device to clear it.
// The write's result can be ignored because this poll decides; a failed read counts as not ready
// yet.
[[nodiscard]] int device_reset(falcon_nic* nic, u32 device) {
  (void)falcon_mdio_write(nic, device, 0, 0x8000);
  for (u32 i = 0; i < 100; i++) {
    efi_delay_us(10000);
    int v = falcon_mdio_read(nic, device, 0);
    if (v >= 0 && !(v & 0x8000)) return 0;
  }
  return err_timeout;
}

// Confirms that the PHY has every device in its mask: first in the devices-present register, then
// by each device's status register, where the top two bits must read binary 10.
[[nodiscard]] int device_check(falcon_nic* nic) {
  int present = falcon_mdio_read(nic, 4, 5);
  u32 mask = nic->phy->devices;
  if (present < 0 || (static_cast<u32>(present) & mask) != mask) return err_io;
  for (u32 d = 0; d < 32; d++) {
    if (!(mask & (1u << d))) continue;
    int v = falcon_mdio_read(nic, d, 8);
    if (v < 0 || ((v >> 14) & 3) != 2) return err_io;
  }
  return 0;
}

int phy_type1(falcon_nic* nic) {
  nic->link_mode = mode_10g;
  if (int rc = device_reset(nic, 1); rc != 0) return rc;
  if (int rc = device_check(nic); rc != 0) return rc;
  (void)falcon_mdio_write(nic, 4, 0xc043, 0);
  (void)falcon_mdio_write(nic, 4, 0xc044, 0);
  (void)falcon_mdio_write(nic, 4, 0xc041, 0xc8c8);
  (void)falcon_mdio_write(nic, 4, 0xc042, 0xc8c8);
  (void)falcon_mdio_write(nic, 1, 0xc043, 0x1010);
  (void)falcon_mdio_write(nic, 1, 0xc044, 0x1010);
  (void)falcon_mdio_write(nic, 1, 0xc041, 0x6060);
  (void)falcon_mdio_write(nic, 1, 0xc042, 0x6060);
  (void)mdio_modify(nic, 3, 0xc004, 0, 0x4000);
  // Bit 14, set just above, clears itself when the PHY is done; a failed read merely uses up one
  // try.
  for (u32 i = 0; i < 50; i++) {
    int v = falcon_mdio_read(nic, 3, 0xc004);
    if (v >= 0 && !(v & 0x4000)) return 0;
    efi_delay_us(1);
  }
  return err_timeout;
}

// Issues no reset of its own: it waits for one already under way to finish on every device in the
// mask, up to about a second, then checks the devices and starts the PHY.
int phy_type3(falcon_nic* nic) {
  nic->link_mode = mode_10g;
  u32 mask = nic->phy->devices;
  bool settled = false;
  for (u32 pass = 0; pass < 100 && !settled; pass++) {
    // Each pass begins afresh, so all devices have to be out of reset within the same pass.
    settled = true;
    for (u32 d = 0; d < 32; d++) {
      if (!(mask & (1u << d))) continue;
      int v = falcon_mdio_read(nic, d, 0);
      if (v < 0 || (v & 0x8000)) settled = false;
    }
    if (!settled) efi_delay_us(10000);
  }
  if (!settled) return err_timeout;
  if (int rc = device_check(nic); rc != 0) return rc;
  (void)falcon_mdio_write(nic, 3, 0xd807, 8);
  efi_delay_us(200000);
  for (u32 i = 0; i < 10; i++) {
    int v = falcon_mdio_read(nic, 3, 0xd000);
    if (v >= 0 && (v & 8)) return 0;
    efi_delay_us(10);
  }
  return err_timeout;
}

int phy_type4(falcon_nic* nic) {
  nic->link_mode = mode_10g;
  return device_reset(nic, 4);
}

int phy_type5(falcon_nic* nic) {
  nic->link_mode = mode_10g;
  return 0;
}

// The adjustments are made even when the reset timed out, but its result is what is returned.
int phy_type6(falcon_nic* nic) {
  nic->link_mode = mode_10g;
  int rc = device_reset(nic, 5);
  (void)mdio_modify(nic, 5, 0xd000, 0, 0x800);
  // Sets the two-bit field at bit 8 to 2 in registers 0xd025, 0xd02d and 0xd035.
  for (u32 k = 0; k < 3; k++) (void)mdio_modify(nic, 5, 0xd025 + 8 * k, 0x300, 0x200);
  (void)mdio_modify(nic, 5, 0xd002, 0xc, 4);
  return rc;
}

// Clause 22: the link and the best mode both ends offer.
int phy_copper(falcon_nic* nic) {
  (void)falcon_mdio_read(nic, 0, 1);
  // The link bit latches low, so the read before this one clears an old link loss and this one
  // shows the present state.
  int status = falcon_mdio_read(nic, 0, 1);
  int extended = falcon_mdio_read(nic, 0, 17);
  nic->link_up = status >= 0 && extended >= 0 && (status & 4) && (extended & 0x400);
  if (!nic->link_up) return err_io;
  // A failed read counts as an end that offers nothing.
  auto value = [&](u32 r) {
    int v = falcon_mdio_read(nic, 0, r);
    return v < 0 ? 0u : static_cast<u32>(v);
  };
  // Registers 9 and 10 hold the gigabit modes at different places, bits 8 and 9 against 10 and 11;
  // the two shifts bring both to bits 16 and 17 so they can be compared.
  u32 local = value(4) | ((value(9) << 8) & 0x30000);
  u32 partner = value(5) | ((value(10) << 6) & 0x30000);
  u32 common = local & partner;
  constexpr u32 preferred[] = {0x20000, 0x10000, 0x100, 0x200, 0x80, 0x40};
  u32 best = 0x20;
  for (u32 m : preferred)
    if (common & m) {
      best = m;
      break;
    }
  // Replaces the offered speeds by the chosen one while keeping other common bits such as pause: a
  // common 0x205e1 becomes 0x20401.
  nic->link_mode = (common & 0xfffcfe1f) | best;
  return 0;
}

// Indexed by PHY type minus one. The second value is a mask of MDIO devices: 0x1a names devices 1,
// 3 and 4, and 0x20 device 5. With 0 the link check asks no device.
constexpr falcon_phy phys[] = {
    {phy_type1, 0x1a}, {phy_copper, 0}, {phy_type3, 0x1a}, {phy_type4, 0x1a}, {phy_type5, 0}, {phy_type6, 0x20},
};

// Does nothing unless the controller's identity reads 0. If the reset bit has not cleared after
// about 10 ms it simply returns, and the link check shows the outcome.
void xgxs_reset(falcon_nic* nic) {
  if (!nic->id_zero) return;
  falcon_mac10g_write(nic, 16, 1);
  for (u32 i = 0; i < 1000; i++) {
    if (!(mac10g_read(nic, 16) & 1)) {
      falcon_mac10g_write(nic, 17, mac10g_read(nic, 17) & ~0xff00u);
      falcon_mac10g_write(nic, 18, 0xeeee5555);
      return;
    }
    efi_delay_us(10);
  }
}

// One pass of the 10G link check.
bool link_10g(falcon_nic* nic) {
  u32 mask = nic->phy->devices;
  bool up = true;
  for (u32 d = 0; d < 32; d++) {
    if (!(mask & (1u << d))) continue;
    (void)falcon_mdio_read(nic, d, 1);
    // Second read of the latched status, as in phy_copper; every device in the mask must report
    // link.
    int v = falcon_mdio_read(nic, d, 1);
    if (v < 0 || !(v & 4)) up = false;
  }
  bool lanes = true;
  u32 lane_word = mac10g_read(nic, 22);
  // Bit 20 and all four of bits 16 to 19 are needed: 0x1f0000 passes, 0x1e0000 does not.
  if (nic->id_zero) lanes = (lane_word & (1u << 20)) && (lane_word & 0xf0000) == 0xf0000;
  falcon_mac10g_write(nic, 22, lane_word | 0xf0ff);
  if (lanes && (mask & (1u << 4))) {
    int v = falcon_mdio_read(nic, 4, 0x18);
    lanes = v >= 0 && (v & 0x1000);
  }
  bool link = false;
  // Without good lanes this pass reports no link, and the reset gives the next pass a fresh start.
  if (!lanes) {
    xgxs_reset(nic);
  } else if (nic->revision < 2) {
    link = true;
  } else {
    (void)mac10g_read(nic, 15);
    link = (mac10g_read(nic, 15) & 3) == 0;
  }
  return up && link;
}

}  // namespace

void falcon_mac10g_write(falcon_nic* nic, u32 n, u32 value) { falcon_write_dword(nic, reg::mac10g + 16 * n, value); }

// Types run from 1 to 6; the null for any other makes the probe refuse the board.
const falcon_phy* falcon_phy_of(u32 type) { return type >= 1 && type <= 6 ? &phys[type - 1] : nullptr; }

// Returns the 16-bit value, or -1 on failure, so callers can test for a negative result.
int falcon_mdio_read(falcon_nic* nic, u32 device, u32 reg) {
  if (mdio_idle(nic) != 0) return -1;
  if (nic->ten_g) falcon_write_dword(nic, reg::mdio_address, reg);
  falcon_write_dword(nic, reg::mdio_target, mdio_target_of(nic, device, reg));
  if (mdio_run(nic, nic->ten_g ? mdio_c45_read : mdio_c22_read) != 0) return -1;
  return static_cast<int>(falcon_read_dword(nic, reg::mdio_read_data) & 0xffff);
}

// Address, target and data have to be in place before mdio_run writes the command, which starts
// the transfer.
int falcon_mdio_write(falcon_nic* nic, u32 device, u32 reg, u32 value) {
  if (int rc = mdio_idle(nic); rc != 0) return rc;
  falcon_write_dword(nic, reg::mdio_address, reg);
  falcon_write_dword(nic, reg::mdio_target, mdio_target_of(nic, device, reg));
  falcon_write_dword(nic, reg::mdio_write_data, value & 0xffff);
  return mdio_run(nic, nic->ten_g ? mdio_c45_write : mdio_c22_write);
}

// Sets up the PHY, resets and programs the MAC, then waits for the link. Success is returned only
// with link_up set.
int falcon_mac10g_setup(falcon_nic* nic) {
  if (nic->revision >= 2) falcon_mac10g_write(nic, 5, 3);
  if (int rc = nic->phy->setup(nic); rc != 0) return rc;
  xgxs_reset(nic);
  efi_delay_us(100000);
  falcon_mac10g_write(nic, 2, 1);
  bool reset = false;
  for (u32 i = 0; i < 1000 && !reset; i++) {
    efi_delay_us(10);
    reset = !(mac10g_read(nic, 2) & 1);
  }
  if (!reset) return err_timeout;
  const u8* mac = nic->mac;
  falcon_mac10g_write(nic, 2, 0xc40);
  falcon_mac10g_write(nic, 3, 0x30526);
  falcon_mac10g_write(nic, 4, 0x2000802);
  falcon_mac10g_write(nic, 14, 0x5f0);
  falcon_mac10g_write(nic, 13, 0x85f00000);
  falcon_mac10g_write(nic, 7, 0xfffe0000);
  // The address goes in low byte first: bytes 1 to 6 give 0x04030201 here and 0x0605 in the next
  // register.
  falcon_mac10g_write(nic, 0, load_le32(mac));
  falcon_mac10g_write(nic, 1, load_le16(mac + 4));
  falcon_write_dword(nic, reg::mac_speed, speed_code(nic->link_mode) | speed_fixed);
  // Fifty looks 100 ms apart, a little over 5 seconds, with a dot printed on every fifth pass from
  // the first.
  for (u32 pass = 1; pass <= 50; pass++) {
    efi_delay_us(100000);
    if (pass % 5 == 1) printf(".");
    nic->link_up = link_10g(nic);
    if (nic->link_up) {
      if (nic->revision >= 2) {
        (void)mac10g_read(nic, 15);
        // Undoes the value 3 written to this register at the start, now that the link is up.
        falcon_mac10g_write(nic, 5, 0);
      }
      return 0;
    }
  }
  return err_timeout;
}

int falcon_mac1g_setup(falcon_nic* nic) {
  falcon_write_dword(nic, reg::mac1g, 0x80000000);
  efi_delay_us(1000);
  falcon_write_dword(nic, reg::mac1g, 0);
  efi_delay_us(1000);
  mac1g_write(nic, 8, 4);
  (void)nic->phy->setup(nic);
  // The PHY's return value was dropped; link_up alone decides whether the MAC is programmed.
  if (!nic->link_up) return err_again;
  u32 mode = nic->link_mode;
  bool full = mode & full_duplex_modes;
  bool gigabit = mode & mode_1000;
  u32 x = full ? (mode & mode_pause ? 1 : 0) : 1;
  mac1g_write(nic, 0, 0x25 | x << 4);
  // Speed and duplex as negotiated: gigabit full duplex gives 0x7205, a slower half-duplex link
  // 0x7104.
  mac1g_write(nic, 1, 0x7004 | (gigabit ? 2u : 1u) << 8 | (full ? 1u : 0u));
  mac1g_write(nic, 4, 0x5f0);
  mac1g_write(nic, 0x12, 0x1f00);
  mac1g_write(nic, 0x13, 0x12ffff);
  mac1g_write(nic, 0x14, 0x3f000a);
  mac1g_write(nic, 0x15, 0x1c0008);
  mac1g_write(nic, 0x16, 0x1000);
  u32 v = falcon_read_dword(nic, reg::mac1g + 16 * 0x17);
  // All four bits are cleared first so that nothing from an earlier, different link mode remains.
  v &= ~(1u << 12 | 1u << 18 | 1u << 19 | 1u << 22);
  if (gigabit) v |= 1u << 19;
  if (!full) v |= 1u << 18 | 1u << 22;
  mac1g_write(nic, 0x17, v);
  const u8* mac = nic->mac;
  // Laid out differently from the 10G MAC: bytes 1 to 6 give 0x06050403 here, and the first two
  // bytes go to the upper half of the next register as 0x02010000.
  mac1g_write(nic, 0x10, load_le32(mac + 2));
  mac1g_write(nic, 0x11, u32{mac[0]} << 16 | u32{mac[1]} << 24);
  falcon_write_dword(nic, reg::mac_speed, speed_code(mode) | speed_fixed);
  return 0;
}

}  // namespace vesk
