// The NetXtreme II PHY side: MDIO through the MAC, PHY set-up for copper
// and SerDes parts, the link set-up, the link state with its messages, the
// pause resolution of IEEE 802.3 Annex 28B, the MAC mode and the link
// status word for the firmware.
#include "drivers/net/legacy/bnx2.h"

#include "platform.h"

namespace vesk {

namespace {

// Both MDIO accessors return this when the busy bit outlasts the polling; `rd` and `wr` below drop
// it.
constexpr int mdio_busy = error_code(errnum::ebusy, errfile_bnx2_phy, 1);

// PHY registers.
namespace mii {
constexpr u32 control = 0x00;
constexpr u32 status = 0x01;
constexpr u32 advertise = 0x04;
constexpr u32 partner = 0x05;
constexpr u32 gig_control = 0x09;
constexpr u32 gig_status = 0x0a;
constexpr u32 r0b = 0x0b;
constexpr u32 r10 = 0x10;
constexpr u32 r11 = 0x11;
constexpr u32 serdes_status = 0x14;
constexpr u32 dsp_rw = 0x15;
constexpr u32 dsp_address = 0x17;
constexpr u32 aux_control = 0x18;
constexpr u32 shadow = 0x1c;
constexpr u32 block = 0x1f;
}  // namespace mii
namespace bmcr {
constexpr u32 reset = 0x8000;
constexpr u32 loopback = 0x4000;
constexpr u32 speed100 = 0x2000;
constexpr u32 autoneg = 0x1000;
constexpr u32 restart = 0x0200;
constexpr u32 full = 0x0100;
constexpr u32 speed1000 = 0x0040;
}  // namespace bmcr
namespace bmsr {
constexpr u32 link = 0x0004;
constexpr u32 an_complete = 0x0020;
}  // namespace bmsr
// Copper advertisement (and partner) bits.
namespace adv {
constexpr u32 csma = 0x0001;
constexpr u32 t10_half = 0x0020;
constexpr u32 t10_full = 0x0040;
constexpr u32 t100_half = 0x0080;
constexpr u32 t100_full = 0x0100;
constexpr u32 pause = 0x0400;
constexpr u32 asym = 0x0800;
// Covers the bits `set_link_copper_autoneg` may set: csma, the four 10/100 modes, pause and asym,
// or 0x0001 + 0x01e0 + 0x0c00 = 0x0de1. Bits outside the mask are ignored when old and new
// advertisements are compared.
constexpr u32 kept = 0x0de1;
constexpr u32 gig_full = 0x0200;
constexpr u32 gig_half = 0x0100;
constexpr u32 gig_kept = 0x0300;
// 1000BASE-X.
constexpr u32 x_full = 0x0020;
// The same register holds different meanings by PHY type: 0x0040 is half duplex here but 10 Mb/s
// full duplex on copper.
constexpr u32 x_half = 0x0040;
constexpr u32 x_pause = 0x0080;
constexpr u32 x_asym = 0x0100;
}  // namespace adv

namespace mdio {
constexpr u32 write_command = 0x64000000;
constexpr u32 read_command = 0x68000000;
constexpr u32 busy = 1u << 29;
constexpr u32 polls = 50;
}  // namespace mdio

namespace emac {
constexpr u32 link = 1u << 11;
constexpr u32 link_change = 1u << 12;
// Clears bits 1 to 5 and bit 11, so that the duplex bit and any port mode below can be ORed in
// without leftovers from the previous link.
constexpr u32 mode_mask = 0xfffff7c1;
constexpr u32 mode_25g = 0x28;
constexpr u32 mode_1000 = 0x08;
constexpr u32 mode_mii = 0x04;
constexpr u32 mode_mii_10 = 0x0c;
constexpr u32 half = 0x02;
constexpr u32 rx_pause = 1u << 2;
constexpr u32 tx_pause = 1u << 4;
}  // namespace emac

bnx2_state& st() { return bnx2_nic; }

// A failed read yields 0, because `bnx2_mii_read` clears the value before it starts; a timed-out
// status read thus looks like a lost link.
u32 rd(u32 reg) {
  u32 v = 0;
  (void)bnx2_mii_read(reg, &v);
  return v;
}
void wr(u32 reg, u32 value) { (void)bnx2_mii_write(reg, value); }

bool serdes() { return st().phy_flags & bnx2_phy_serdes; }
bool autoneg_speed() { return st().autoneg & bnx2_autoneg_speed; }

// Polls at 10 us intervals, up to 50 times, so a stuck access costs roughly 500 us plus the
// register reads. `last` holds the final register value even on failure.
[[nodiscard]] bool mdio_wait(u32* last) {
  for (u32 i = 0; i < mdio::polls; i++) {
    efi_delay_us(10);
    *last = bnx2_rd(bnx2_reg::mdio_comm);
    if (!(*last & mdio::busy)) {
      efi_delay_us(5);
      return true;
    }
  }
  return false;
}

// All codes are even, which leaves bit 0 free for the link-up flag that `bnx2_link_word` adds. An
// unknown speed gives 0.
u32 speed_code(u16 speed, u8 full) {
  switch (speed) {
    case 10: return full ? 0x04 : 0x02;
    case 100: return full ? 0x0a : 0x06;
    case 1000: return full ? 0x0e : 0x0c;
    case 2500: return full ? 0x12 : 0x10;
    default: return 0;
  }
}

// Bits 3 and 4 select the speed and bit 2 the duplex: 0x14 gives 1000 Mb/s full duplex, 0x18 gives
// 2500 half.
void serdes_5708_speed(u32 r14) {
  bnx2_state& s = st();
  switch (r14 & 0x18) {
    case 0x00: s.line_speed = 10; break;
    case 0x08: s.line_speed = 100; break;
    case 0x10: s.line_speed = 1000; break;
    default: s.line_speed = 2500; break;
  }
  s.duplex = (r14 & 4) ? 1 : 0;
}

// Forces 1000 Mb/s with the requested duplex. Autonegotiation is switched off in the control word,
// yet the advertisement is still rewritten to match the chosen duplex.
void set_link_serdes_forced() {
  bnx2_state& s = st();
  bool changed = false;
  if (bnx2_chip_num() == bnx2_chip_5708) {
    u32 r = rd(mii::r0b);
    if (r & 1) {
      // Undoes the bit that the autonegotiating path sets. The change must be remembered, since
      // the control word alone may already match and would end the call early.
      wr(mii::r0b, r & ~1u);
      changed = true;
    }
  }
  u32 advertised = rd(mii::advertise) & ~u32(adv::x_full | adv::x_half);
  u32 control = rd(mii::control), fresh;
  if (s.req_duplex) {
    advertised |= adv::x_full;
    fresh = (control & ~bmcr::autoneg) | bmcr::full | bmcr::speed1000;
  } else {
    advertised |= adv::x_half;
    fresh = (control & ~(bmcr::autoneg | bmcr::full)) | bmcr::speed1000;
  }
  if (fresh == control && !changed) return;
  // With a live link, advertise no duplex mode and restart negotiation first, so the partner sees
  // the link go away before the forced mode takes over. Clearing `link_up` also makes
  // `bnx2_link_update` report the link anew if it comes back.
  if (s.link_up) {
    wr(mii::advertise, advertised & ~u32(adv::x_full | adv::x_half));
    wr(mii::control, control | bmcr::autoneg | bmcr::restart);
    s.link_up = 0;
    wr(mii::control, fresh);
  }
  wr(mii::advertise, advertised);
  wr(mii::control, fresh);
  bnx2_link_update();
}

void set_link_serdes_autoneg() {
  bnx2_state& s = st();
  if (s.phy_flags & bnx2_phy_5708_option) wr(mii::r0b, rd(mii::r0b) | 1);
  u32 fresh = (s.advertising & bnx2_adv_1000_full ? adv::x_full : 0) | bnx2_flow_adv(s.phy_flags, s.req_flow);
  u32 control = rd(mii::control);
  // Nothing to renegotiate: returning here keeps an established link from being dropped on a
  // repeated call.
  if (rd(mii::advertise) == fresh && (control & bmcr::autoneg)) return;
  if (s.link_up) {
    // Loop-back drops the link, so the partner sees it restart.
    wr(mii::control, bmcr::loopback);
    // Holds the loop-back for about 11 ms (110 times 100 us) before negotiation restarts.
    for (u32 i = 0; i < 110; i++) efi_delay_us(100);
  }
  wr(mii::advertise, fresh);
  wr(mii::control, control | bmcr::autoneg | bmcr::restart);
  bnx2_link_update();
}

// Builds both advertisement registers from the `advertising` bits and restarts negotiation only if
// they differ from what the PHY holds or autonegotiation is off.
void set_link_copper_autoneg() {
  bnx2_state& s = st();
  u32 advertised = rd(mii::advertise) & adv::kept;
  u32 advertised1000 = rd(mii::gig_control) & adv::gig_kept;
  u32 fresh = adv::csma | (s.advertising & bnx2_adv_10_half ? adv::t10_half : 0) |
              (s.advertising & bnx2_adv_10_full ? adv::t10_full : 0) |
              (s.advertising & bnx2_adv_100_half ? adv::t100_half : 0) |
              (s.advertising & bnx2_adv_100_full ? adv::t100_full : 0) | bnx2_flow_adv(s.phy_flags, s.req_flow);
  u32 fresh1000 = s.advertising & bnx2_adv_1000_full ? adv::gig_full : 0;
  if (advertised == fresh && advertised1000 == fresh1000 && (rd(mii::control) & bmcr::autoneg)) {
    // The PHY needs no change, but the requested pause setting or the MAC may still be out of step
    // with the running link, so both are refreshed without a restart.
    if (s.link_up) {
      bnx2_resolve_flow();
      (void)bnx2_set_mac_mode();
    }
    return;
  }
  wr(mii::advertise, fresh);
  wr(mii::gig_control, fresh1000);
  // The restart comes after both advertisement registers are written, because the PHY offers what
  // they hold when negotiation begins.
  wr(mii::control, bmcr::autoneg | bmcr::restart);
  bnx2_link_update();
}

// Writes the control word from the requested speed and duplex; a speed other than 100 leaves the
// speed bit clear, which selects 10 Mb/s.
void set_link_copper_forced() {
  bnx2_state& s = st();
  u32 fresh = (s.req_speed == 100 ? bmcr::speed100 : 0) | (s.req_duplex ? bmcr::full : 0);
  if (fresh == rd(mii::control)) return;
  (void)rd(mii::status);
  // The link bit latches low until read, so the first read discards an old drop and the second
  // gives the present state. The loop below reads in pairs for the same reason.
  u32 status = rd(mii::status);
  if (status & bmsr::link) {
    wr(mii::control, bmcr::loopback);
    // Waits for loop-back to bring the link down, for at most 620 rounds of 100 us, or 62 ms plus
    // the MDIO time.
    for (u32 i = 0; i < 620 && (status & bmsr::link); i++) {
      efi_delay_us(100);
      (void)rd(mii::status);
      status = rd(mii::status);
    }
  }
  wr(mii::control, fresh);
  // If the link never dropped, no down and up transition will announce the new mode, so speed,
  // duplex, pause and MAC mode are set here directly.
  if (status & bmsr::link) {
    s.line_speed = s.req_speed;
    s.duplex = s.req_duplex;
    bnx2_resolve_flow();
    (void)bnx2_set_mac_mode();
  }
  bnx2_link_update();
}

}  // namespace

// Packs PHY address, register and data into one command word. With address 1, register 0 and value
// 0x8000 it writes 0x64000000 + 0x00200000 + 0x8000 = 0x64208000.
int bnx2_mii_write(u32 reg, u32 value) {
  u32 address = st().phy_address;
  bnx2_wr(bnx2_reg::mdio_comm, mdio::write_command | address << 21 | (reg & 0x1f) << 16 | (value & 0xffff));
  u32 last = 0;
  return mdio_wait(&last) ? 0 : mdio_busy;
}

// On a timeout `*value` stays 0 and the error is returned. On success the data is the low 16 bits
// of a fresh register read, made after the wait's extra 5 us.
int bnx2_mii_read(u32 reg, u32* value) {
  u32 address = st().phy_address;
  *value = 0;
  bnx2_wr(bnx2_reg::mdio_comm, mdio::read_command | address << 21 | (reg & 0x1f) << 16);
  u32 last = 0;
  if (!mdio_wait(&last)) return mdio_busy;
  *value = bnx2_rd(bnx2_reg::mdio_comm) & 0xffff;
  return 0;
}

// Turns the wanted pause directions into advertisement bits for the PHY type. Receive alone must
// advertise pause and asym together, so against a partner offering symmetric pause it can resolve
// to both directions.
u32 bnx2_flow_adv(u32 phy_flags, u8 requested) {
  bool x = phy_flags & bnx2_phy_serdes;
  switch (requested & (bnx2_flow_tx | bnx2_flow_rx)) {
    case bnx2_flow_tx | bnx2_flow_rx: return x ? adv::x_pause : adv::pause;
    case bnx2_flow_tx: return x ? adv::x_asym : adv::asym;
    case bnx2_flow_rx: return x ? adv::x_pause | adv::x_asym : adv::pause | adv::asym;
    default: return 0;
  }
}

// Resets the PHY, then applies the register sequence for its kind. Order matters throughout:
// several writes select what the following access to another register, or to the same one,
// reaches.
void bnx2_phy_init() {
  bnx2_state& s = st();
  wr(mii::control, bmcr::reset);
  // The reset bit clears itself when the PHY is done. If it is still set after 100 polls, set-up
  // carries on regardless.
  for (u32 i = 0; i < 100; i++) {
    efi_delay_us(10);
    if (!(rd(mii::control) & bmcr::reset)) {
      efi_delay_us(20);
      break;
    }
  }
  if (bnx2_is_5706_serdes()) {
    bnx2_wr(bnx2_reg::serdes_8bc, 0x300);
    wr(mii::aux_control, 7);
    wr(mii::aux_control, rd(mii::aux_control) & ~0x4007u);
    wr(mii::shadow, 0x6c00);
    wr(mii::shadow, (rd(mii::shadow) & 0x3fd) | 0xec00);
  } else if (bnx2_is_5708_serdes()) {
    // Register 0x1f selects a register block. Each excursion to another block returns to block 0,
    // which the later plain accesses in this file rely on.
    wr(mii::block, 2);
    wr(mii::r10, 1);
    wr(mii::block, 0);
    wr(mii::r10, rd(mii::r10) | 0x11);
    wr(mii::r11, rd(mii::r11) | 1);
    if (s.phy_flags & bnx2_phy_5708_option) wr(mii::r0b, rd(mii::r0b) | 1);
    // The first mask ignores bit 12 and the low four bits, so 0x5708000x and 0x5708100x both
    // match; the second test adds 0x5708101x.
    if ((s.chip_id & 0xffffeff0) == 0x57080000 || (s.chip_id & 0xfffffff0) == 0x57081010) {
      wr(mii::block, 5);
      wr(mii::dsp_rw, rd(mii::dsp_rw) & ~0x30u);
      wr(mii::block, 0);
    }
    u32 value = bnx2_shmem_rd(bnx2_shm::serdes_config) & 0xffff;
    // The adapter's own SerDes value from shared memory is applied only if it is nonzero and bit 6
    // of the configuration word is set.
    if (value && (bnx2_shmem_rd(bnx2_shm::config) & (1u << 6))) {
      wr(mii::block, 5);
      wr(mii::dsp_address, value);
      wr(mii::block, 0);
    }
  } else if (!serdes()) {
    wr(mii::aux_control, 0x0c00);
    wr(mii::dsp_address, 0x000a);
    wr(mii::dsp_rw, 0x310b);
    wr(mii::dsp_address, 0x201f);
    wr(mii::dsp_rw, 0x9506);
    wr(mii::dsp_address, 0x401f);
    wr(mii::dsp_rw, 0x14e2);
    wr(mii::aux_control, 0x0400);
    wr(mii::aux_control, 7);
    wr(mii::aux_control, rd(mii::aux_control) & ~0x4007u);
    wr(mii::r10, rd(mii::r10) & ~1u);
    wr(mii::aux_control, 0x7007);
    wr(mii::aux_control, rd(mii::aux_control) | 0x8010);
  }
}

// Entry point for applying the requested link settings: picks one of four paths by PHY type and by
// whether speed is negotiated. All of them read the state's request fields and can end in
// `bnx2_link_update`.
void bnx2_set_link() {
  if (serdes()) {
    if (autoneg_speed()) set_link_serdes_autoneg();
    else set_link_serdes_forced();
  } else {
    if (autoneg_speed()) set_link_copper_autoneg();
    else set_link_copper_forced();
  }
}

// Gives 0 for a link that is down. At 1000 full with negotiation complete the word is 0x0e + 1 +
// 0x60 = 0x6f; while incomplete it is 0xaf. A forced 100 full link gives 0x0b.
u32 bnx2_link_word(u32 status_register) {
  bnx2_state& s = st();
  if (!s.link_up) return 0;
  u32 word = speed_code(s.line_speed, s.duplex) | 1;
  if (autoneg_speed()) word |= (status_register & bmsr::an_complete) ? 0x60 : 0xa0;
  return word;
}

// Reads the link from the hardware into the state, resolves pause, and on a change prints a
// message and tells the firmware. The MAC mode is programmed on every call, since duplex or pause
// can change while the link stays up.
void bnx2_link_update() {
  bnx2_state& s = st();
  u8 was = s.link_up;
  (void)rd(mii::status);
  u32 status = rd(mii::status);
  if (bnx2_is_5706_serdes()) {
    // On this part the MAC's link bit replaces the PHY's, which is cleared first so that it cannot
    // leak through.
    status &= ~bmsr::link;
    if (bnx2_rd(bnx2_reg::emac_status) & emac::link) status |= bmsr::link;
  }
  if (status & bmsr::link) {
    s.link_up = 1;
    u32 control = rd(mii::control);
    if (bnx2_is_5706_serdes()) {
      s.line_speed = 1000;
      s.duplex = (control & bmcr::full) ? 1 : 0;
      if (control & bmcr::autoneg) {
        // The duplex both ends offer overrides the control bit, full before half. With no common
        // mode, the control bit's duplex stands.
        u32 common = rd(mii::advertise) & rd(mii::partner);
        if (common & (adv::x_full | adv::x_half)) s.duplex = (common & adv::x_full) ? 1 : 0;
      }
    } else if (bnx2_is_5708_serdes()) {
      serdes_5708_speed(rd(mii::serdes_status));
    } else if (control & bmcr::autoneg) {
      // The partner's gigabit bits sit two places above ours: 0x0800 shifted right by 2 is 0x0200,
      // the `gig_full` bit, so one AND finds the common modes.
      u32 common1000 = (rd(mii::gig_status) >> 2) & rd(mii::gig_control);
      if (common1000 & adv::gig_full) {
        s.line_speed = 1000;
        s.duplex = 1;
      } else if (common1000 & adv::gig_half) {
        s.line_speed = 1000;
        s.duplex = 0;
      } else {
        // Without a common gigabit mode, the 10/100 modes are tried from fastest to slowest, full
        // duplex before half at each speed.
        u32 common = rd(mii::advertise) & rd(mii::partner);
        if (common & adv::t100_full) {
          s.line_speed = 100;
          s.duplex = 1;
        } else if (common & adv::t100_half) {
          s.line_speed = 100;
          s.duplex = 0;
        } else if (common & adv::t10_full) {
          s.line_speed = 10;
          s.duplex = 1;
        } else if (common & adv::t10_half) {
          s.line_speed = 10;
          s.duplex = 0;
        } else {
          // The PHY has a link but no mode is shared, so the link counts as down and the MAC is
          // later set for a down link.
          s.line_speed = 0;
          s.link_up = 0;
        }
      }
    } else {
      s.line_speed = (control & bmcr::speed100) ? 100 : 10;
      s.duplex = (control & bmcr::full) ? 1 : 0;
    }
    bnx2_resolve_flow();
  } else {
    if (serdes() && autoneg_speed()) {
      // Switches negotiation back on if it was found off, so a SerDes link set to negotiate can
      // come up again.
      u32 control = rd(mii::control);
      if (!(control & bmcr::autoneg)) wr(mii::control, control | bmcr::autoneg);
    }
    s.link_up = 0;
  }
  // Comparing with the state on entry keeps repeated calls from printing or rewriting the
  // firmware's status word.
  if (s.link_up != was) {
    if (s.link_up) {
      printf("NIC Link is Up, ");
      printf("%d Mbps ", s.line_speed);
      printf(s.duplex ? "full duplex" : "half duplex");
      if (s.flow) {
        if (s.flow & bnx2_flow_rx) {
          printf(", receive ");
          if (s.flow & bnx2_flow_tx) printf("& transmit ");
        } else {
          printf(", transmit ");
        }
        printf("flow control ON");
      }
      printf("\n");
    } else {
      printf("NIC Link is Down\n");
    }
    u32 seen = 0;
    if (s.link_up && autoneg_speed()) {
      (void)rd(mii::status);
      seen = rd(mii::status);
    }
    bnx2_shmem_wr(bnx2_shm::link_status, bnx2_link_word(seen));
  }
  (void)bnx2_set_mac_mode();
}

// Sets `flow` to the pause directions in force. It depends on `duplex` being current and on the
// advertisement registers, so it runs after the link mode is known; half duplex always gives none.
void bnx2_resolve_flow() {
  bnx2_state& s = st();
  s.flow = 0;
  constexpr u8 both = bnx2_autoneg_speed | bnx2_autoneg_flow;
  // Unless both speed and flow control are negotiated, the requested directions are used as they
  // stand, on full duplex.
  if ((s.autoneg & both) != both) {
    if (s.duplex) s.flow = s.req_flow;
    return;
  }
  if (!s.duplex) return;
  if (bnx2_is_5708_serdes()) {
    // This part reports the negotiated result itself, in bits 5 and 6, so the advertisements need
    // not be compared.
    u32 r14 = rd(mii::serdes_status);
    if (r14 & (1u << 5)) s.flow |= bnx2_flow_tx;
    if (r14 & (1u << 6)) s.flow |= bnx2_flow_rx;
    return;
  }
  u32 local = rd(mii::advertise), remote = rd(mii::partner);
  if (serdes()) {
    // Rewrites the 1000BASE-X pause bits as the copper ones, so one set of comparisons below
    // serves both kinds.
    auto to_copper = [](u32 v) { return (v & adv::x_pause ? adv::pause : 0) | (v & adv::x_asym ? adv::asym : 0); };
    local = to_copper(local);
    remote = to_copper(remote);
  }
  if (local & adv::pause) {
    // Offering both bits accepts receive-only pause: if the partner offers asym without pause, it
    // will send pause frames but not honour ours.
    if (local & adv::asym) {
      if (remote & adv::pause) s.flow = bnx2_flow_tx | bnx2_flow_rx;
      else if (remote & adv::asym) s.flow = bnx2_flow_rx;
    } else if (remote & adv::pause) {
      s.flow = bnx2_flow_tx | bnx2_flow_rx;
    }
  } else if (local & adv::asym) {
    // The mirror case: we offer asym alone, and a partner offering both bits lets us send pause
    // frames without having to obey its own.
    if ((remote & adv::pause) && (remote & adv::asym)) s.flow = bnx2_flow_tx;
  }
}

// Programs the MAC from the link state, so speed, duplex and flow must be settled first. It
// returns 0 on every path.
int bnx2_set_mac_mode() {
  bnx2_state& s = st();
  bool gig_half = s.link_up && s.line_speed == 1000 && !s.duplex;
  bnx2_wr(bnx2_reg::tx_lengths, gig_half ? 0x26ff : 0x2620);
  u32 mode = bnx2_rd(bnx2_reg::emac_mode) & emac::mode_mask;
  if (s.link_up) {
    switch (s.line_speed) {
      case 10: mode |= bnx2_chip_num() == bnx2_chip_5708 ? emac::mode_mii_10 : emac::mode_mii; break;
      case 100: mode |= emac::mode_mii; break;
      case 1000: mode |= emac::mode_1000; break;
      case 2500: mode |= emac::mode_25g; break;
      default: break;
    }
  } else {
    // A down link uses the 1000 Mb/s port mode as its default.
    mode |= emac::mode_1000;
  }
  if (!s.duplex) mode |= emac::half;
  bnx2_wr(bnx2_reg::emac_mode, mode);
  // The receive mode is kept in the state and written whole, so its other bits survive; the
  // transmit mode is read back from the chip instead.
  s.rx_mode = (s.rx_mode & ~emac::rx_pause) | (s.flow & bnx2_flow_rx ? emac::rx_pause : 0);
  bnx2_wr(bnx2_reg::rx_mode, s.rx_mode);
  u32 tx = bnx2_rd(bnx2_reg::tx_mode) & ~emac::tx_pause;
  bnx2_wr(bnx2_reg::tx_mode, tx | (s.flow & bnx2_flow_tx ? emac::tx_pause : 0));
  // Acknowledges the link change that led here or that the new mode caused.
  bnx2_wr(bnx2_reg::emac_status, emac::link_change);
  return 0;
}

// Polled link check: a difference between the attention bit and its acknowledged copy in the
// status block means an unhandled change. Returns the link state after handling it.
u8 bnx2_link_attention() {
  bnx2_state& s = st();
  const u8* sb = bnx2_status_block();
  rmb();
  u32 fresh = load_le32(sb + bnx2_sb::attn_bits) & 1, acked = load_le32(sb + bnx2_sb::attn_ack) & 1;
  // Both bits clear may mean that the block is stale, so the PHY and, on one part, the MAC are
  // read before looking again.
  if (!fresh && !acked) {
    (void)rd(mii::status);
    (void)rd(mii::status);
    if (bnx2_is_5706_serdes()) (void)bnx2_rd(bnx2_reg::emac_status);
    rmb();
    fresh = load_le32(sb + bnx2_sb::attn_bits) & 1;
    acked = load_le32(sb + bnx2_sb::attn_ack) & 1;
    if (!fresh && !acked) {
      u32 v = bnx2_rd(bnx2_reg::emac_status);
      // A pending change is acknowledged and left to a later call; otherwise the MAC's own link
      // bit stands in for the status block.
      if (v & emac::link_change) {
        bnx2_wr(bnx2_reg::emac_status, emac::link_change);
        fresh = 0;
      } else {
        fresh = (v & emac::link) ? 1 : 0;
      }
    }
  }
  if (fresh != acked) {
    // Brings the acknowledged copy in line with the new state; without this the same change would
    // be seen on the next call.
    bnx2_wr(fresh ? bnx2_reg::attn_set : bnx2_reg::attn_clear, 1);
    bnx2_link_update();
    // Asks the host coalescing block for a fresh status block; the read that follows pushes the
    // write out to the chip.
    bnx2_wr(bnx2_reg::hc_command, s.hc_command | 0x20000);
    (void)bnx2_rd(bnx2_reg::hc_command);
  }
  return s.link_up;
}

}  // namespace vesk
