// The newer Marvell gigabit family: PHY access, set-up and shutdown, the
// link from PHY interrupts, MAC and hardware-error events.
#include "drivers/net/sk9sxx_priv.h"

namespace vesk::sk9sxx {
namespace {

// MAC window offsets.
constexpr u32 m_gp_control = 0x04;
constexpr u32 m_rx_control = 0x0c;
constexpr u32 m_hash = 0x34;
constexpr u32 m_event_a = 0x44;
constexpr u32 m_event_b = 0x48;
constexpr u32 m_smi_control = 0x80;
constexpr u32 m_smi_data = 0x84;
constexpr u16 smi_read = 0x20;
constexpr u16 smi_read_valid = 0x10;
constexpr u16 smi_busy = 0x08;
constexpr u32 smi_tries = 1000;

// PHY registers.
constexpr u32 p_control = 0;
constexpr u32 p_advertise = 4;
constexpr u32 p_partner = 5;
constexpr u32 p_gigabit = 9;
constexpr u32 p_specific = 16;
constexpr u32 p_status = 17;
constexpr u32 p_irq_mask = 18;
constexpr u32 p_irq_status = 19;
constexpr u32 p_extended = 20;
constexpr u32 p_page = 22;
constexpr u16 st_link = 1u << 10;
constexpr u16 st_resolved = 1u << 11;
constexpr u16 st_full = 1u << 13;
constexpr u16 st_speed_100 = 1u << 14;
constexpr u16 irq_link = 1u << 10;
constexpr u16 irq_negotiated = 1u << 11;
constexpr u16 irq_duplex = 1u << 13;
constexpr u16 irq_speed = 1u << 14;
constexpr u16 ability_pause = 1u << 10;
constexpr u16 ability_asym = 1u << 11;
constexpr u16 partner_fault = 1u << 13;

// Each port has a 0x1000-byte MAC window starting at 0x2800, so register 0x04 of port 1 sits at
// 0x3804.
u32 mac_at(u32 n, u32 r) { return 0x2800 + 0x1000 * n + r; }
u32 port_reg(u32 n, u32 r) { return r + port_stride * n; }
u16 m_read(adapter* nic, u32 n, u32 r) { return nic->regs.read16(mac_at(n, r)); }
void m_write(adapter* nic, u32 n, u32 r, u16 v) { nic->regs.write16(mac_at(n, r), v); }

// Read-modify-write that keeps the other bits of the register; it acts on whatever page is
// selected at the time.
void phy_or(adapter* nic, u32 n, u32 r, u16 bits) {
  (void)phy_write(nic, n, r, static_cast<u16>(phy_read(nic, n, r) | bits));
}
void phy_set(adapter* nic, u32 n, u32 r, u16 v) { (void)phy_write(nic, n, r, v); }

// Sets the two MAC control bits that phy_init and the link-down path clear, then moves the PHY
// interrupt mask from waiting for negotiation to watching an established link: 0x6400 is irq_link,
// irq_duplex and irq_speed together.
void link_up(adapter* nic, port* p) {
  u32 n = p->number;
  m_write(nic, n, m_gp_control, static_cast<u16>(m_read(nic, n, m_gp_control) | 0x1800));
  phy_set(nic, n, p_irq_mask, 0x6400);
  ndev_set_link_status(p->dev, 0);
  nic->regs.write8(port_reg(n, reg_link_led), 0x16);
}

}  // namespace

// Starts a read by writing the register number, shifted left by six, with the read flag, then
// polls for the valid flag for up to 1000 rounds of 10 microseconds, about 10 ms. A failure
// returns 0, which callers can't tell from a register that really holds 0.
u16 phy_read(adapter* nic, u32 n, u32 r) {
  m_write(nic, n, m_smi_control, static_cast<u16>((r << 6) | smi_read));
  for (u32 i = 0; i < smi_tries; i++) {
    u16 v = m_read(nic, n, m_smi_control);
    // All ones is what a PCI device that has stopped answering reads as. This test has to come
    // first, because 0xffff also has the valid flag set and would pass for a finished read.
    if (v == 0xffff) return 0;
    if (v & smi_read_valid) return m_read(nic, n, m_smi_data);
    efi_delay_us(10);
  }
  return 0;
}

// The value goes into the data register before the control write that names the target register
// and starts the cycle. Success means the busy flag has dropped; all ones gives err_io at once
// instead of polling on to err_timeout, since 0xffff has the busy flag set too.
int phy_write(adapter* nic, u32 n, u32 r, u16 value) {
  m_write(nic, n, m_smi_data, value);
  m_write(nic, n, m_smi_control, static_cast<u16>(r << 6));
  for (u32 i = 0; i < smi_tries; i++) {
    u16 v = m_read(nic, n, m_smi_control);
    if (v == 0xffff) return err_io;
    if (!(v & smi_busy)) return 0;
    efi_delay_us(10);
  }
  return err_timeout;
}

// Decodes the PHY status word to Mb/s. Fibre is fixed at 1000; a PHY without gigabit has a single
// speed bit; the others use the top two bits, so 0x8000 gives code 2 and 1000, 0x4000 gives code 1
// and 100, and codes 0 and 3 both fall to 10.
u16 link_speed(u16 status, u64 features) {
  if (features & feature_fibre) return 1000;
  if (!(features & feature_gigabit)) return (status & st_speed_100) ? 100 : 10;
  u32 code = (status >> 14) & 3;
  return code == 1 ? 100 : code == 2 ? 1000 : 10;
}

void mac_reset(adapter* nic, u32 n) {
  nic->regs.write8(port_reg(n, reg_mac_irq_mask), 0);
  // The four hash registers are 16 bits wide but 4 bytes apart: 0x34, 0x38, 0x3c and 0x40.
  for (u32 i = 0; i < 4; i++) m_write(nic, n, m_hash + 4 * i, 0);
  m_write(nic, n, m_rx_control, static_cast<u16>(m_read(nic, n, m_rx_control) | 0xc000));
}

// Programs the PHY for the chip and restarts negotiation with the port's advertised modes. It ends
// with just the negotiation interrupt armed, so phy_event carries on from there; phy_event also
// calls it again after a lost link.
void phy_init(adapter* nic, u32 n) {
  port* p = port_at(nic, n);
  if (!p) return;
  u64 f = nic->features;
  u8 chip = nic->chip_id;
  if (!(f & feature_newer_phy))
    phy_set(nic, n, p_extended,
            static_cast<u16>((phy_read(nic, n, p_extended) & 0xf08f) | (chip == chip_b6 ? 0x0570 : 0x0170)));
  u16 v = phy_read(nic, n, p_specific);
  if (f & feature_fibre) {
    v &= static_cast<u16>(~0x60u);
  } else if (f & feature_gigabit) {
    v = (f & feature_newer_phy) ? static_cast<u16>((v & 0x8cff) | 0x2860) : static_cast<u16>((v & 0xfcff) | 0x60);
  } else {
    v |= 0x30;
    if (chip == chip_b8 && nic->chip_revision == 0) phy_or(nic, n, 28, 1);
  }
  phy_set(nic, n, p_specific, v);
  if (chip == chip_b3 && (f & feature_fibre)) {
    // Register numbers such as p_specific reach different registers on different pages, so the
    // current page is saved here and put back after the detour.
    u16 page = phy_read(nic, n, p_page);
    phy_set(nic, n, p_page, 2);
    phy_or(nic, n, p_specific, 0x380);
    if (nic->media == 'P') {
      phy_set(nic, n, p_page, 1);
      phy_or(nic, n, p_specific, 0x200);
    }
    phy_set(nic, n, p_page, page);
  }
  u32 a = p->advertised;
  u16 gigabit, advertisement;
  if (!(f & feature_fibre)) {
    // Maps the port's mode bits to the standard MII layout. With a = 0x3f, gigabit becomes 0x0300
    // and advertisement 0x0de1, where 0x0c00 offers both pause abilities.
    gigabit = static_cast<u16>(((a & 0x20) ? 0x200 : 0) | ((a & 0x10) ? 0x100 : 0));
    advertisement = static_cast<u16>(0x01 | ((a & 1) ? 0x20 : 0) | ((a & 2) ? 0x40 : 0) | ((a & 4) ? 0x80 : 0) |
                                     ((a & 8) ? 0x100 : 0) | 0x0c00);
  } else {
    gigabit = 0;
    // Fibre uses another layout, with full duplex in bit 5 and half duplex in bit 6: a = 0x30
    // gives 0x01e1.
    advertisement = static_cast<u16>(((a & 0x20) ? 0x21 : 0x01) | ((a & 0x10) ? 0x40 : 0) | 0x0180);
  }
  // Clears the bits link_up sets, so they stay off until a link is reported again.
  m_write(nic, n, m_gp_control, 0);
  if (f & feature_gigabit) phy_set(nic, n, p_gigabit, gigabit);
  phy_set(nic, n, p_advertise, advertisement);
  // 0x9200 is reset, negotiation enable and negotiation restart in the standard control register.
  // It follows the advertisement writes so that the new round offers the new abilities.
  phy_set(nic, n, p_control, 0x9200);

  u16 led = 0, override_value = 0;
  bool adjusted = true;
  switch (chip) {
    case chip_b3: {
      u16 page = phy_read(nic, n, p_page);
      phy_set(nic, n, p_page, 3);
      phy_set(nic, n, p_specific, 0x1777);
      phy_set(nic, n, p_status, 0x44aa);
      phy_set(nic, n, p_page, page);
      led = 0x4000;
      break;
    }
    case chip_b4:
    case chip_b5:
    case chip_b9: {
      u16 page = phy_read(nic, n, p_page);
      phy_set(nic, n, p_page, 3);
      phy_set(nic, n, p_specific, 0x1877);
      phy_set(nic, n, p_irq_mask, 0x4100);
      phy_set(nic, n, p_page, page);
      led = 0x4000;
      break;
    }
    case chip_b7:
      phy_set(nic, n, p_page, static_cast<u16>((phy_read(nic, n, p_page) & 0xff0f) | 0xb0));
      led = 0x4200;
      break;
    case chip_b8:
      phy_set(nic, n, p_specific, static_cast<u16>((phy_read(nic, n, p_specific) & 0xadff) | 0x1000));
      phy_set(nic, n, p_page, 0x0b54);
      led = 0x4000;
      break;
    case chip_b6:
      led = 0x4101;
      override_value = 8;
      break;
    default:
      adjusted = false;
      break;
  }
  if (chip == chip_ba || chip == chip_b4) {
    phy_set(nic, n, p_page, 0xff);
    phy_set(nic, n, 24, 0xaa99);
    phy_set(nic, n, 23, 0x2011);
    if (chip == chip_b4) {
      phy_set(nic, n, 24, 0xa204);
      phy_set(nic, n, 23, 0x2002);
    }
    phy_set(nic, n, p_page, 0);
  } else if (chip == chip_b8 && nic->chip_revision == 0) {
    phy_set(nic, n, 29, 0x11);
    phy_set(nic, n, 30, 0x3f60);
  } else if (adjusted && (chip == chip_b3 || chip == chip_b6 || chip == chip_b7 || chip == chip_b8)) {
    phy_set(nic, n, 24, led);
    // The speed is the last one phy_event stored. On chip_b6 at 100 Mb/s the value becomes 8 |
    // 0xc0 = 0xc8; a value of zero leaves register 25 untouched.
    if (p->speed == 100) override_value |= 0xc0;
    if (override_value) phy_set(nic, n, 25, override_value);
  }
  // 0x0800 is irq_negotiated alone; link_up swaps it for the link, speed and duplex causes.
  phy_set(nic, n, p_irq_mask, 0x0800);
}

// A finished negotiation is handled first and ends the call, as it settles speed, duplex and flow
// together. Otherwise speed and duplex are refreshed before the link cause, so they are current
// when link_up reports the link.
void phy_event(adapter* nic, u32 n) {
  port* p = port_at(nic, n);
  if (!p) return;
  u16 cause = phy_read(nic, n, p_irq_status);
  u16 status = phy_read(nic, n, p_status);
  if (cause & irq_negotiated) {
    u16 a = phy_read(nic, n, p_advertise);
    u16 partner = phy_read(nic, n, p_partner);
    // A partner fault or an unresolved result leaves the port's state and the interrupt mask as
    // they were, so a later negotiation event can still complete the link.
    if ((partner & partner_fault) || !(status & st_resolved)) return;
    p->speed = link_speed(status, nic->features);
    p->duplex = (status & st_full) ? 1 : 0;
    u32 flow;
    if ((a & ability_pause) && (partner & ability_pause)) flow = 3;
    else if ((a & ability_pause) && (a & ability_asym)) flow = 2;
    else if (a & ability_pause) flow = 0;
    else if ((a & ability_asym) && (partner & (ability_pause | ability_asym)) == (ability_pause | ability_asym))
      flow = 1;
    else flow = 0;
    // Pause frames are defined for full duplex, so a half-duplex link at 10 or 100 drops flow
    // control, except on chip_b4 and chip_b5.
    if (p->duplex == 0 && p->speed < 1000 && nic->chip_id != chip_b4 && nic->chip_id != chip_b5) flow = 0;
    p->flow_status = flow;
    // Bit 0 of flow is set for 1 and 3, which write 8; 0 and 2 write 4.
    nic->regs.write8(port_reg(n, reg_mac_control), (flow & 1) ? 8 : 4);
    link_up(nic, p);
    return;
  }
  if (cause & irq_speed) p->speed = link_speed(status, nic->features);
  if (cause & irq_duplex) p->duplex = (status & st_full) ? 1 : 0;
  if (cause & irq_link) {
    if (status & st_link) {
      link_up(nic, p);
    } else {
      // Silences the PHY while the link is torn down; phy_init at the end arms the negotiation
      // interrupt again, so it must come last.
      phy_set(nic, n, p_irq_mask, 0);
      m_write(nic, n, m_gp_control, static_cast<u16>(m_read(nic, n, m_gp_control) & 0xe7ff));
      ndev_report_link_down(p->dev);
      nic->regs.write8(port_reg(n, reg_link_led), 1);
      phy_init(nic, n);
    }
  }
}

void mac_event(adapter* nic, u32 n) {
  u8 s = nic->regs.read8(port_reg(n, reg_mac_irq_source));
  // The event registers are read for the effect of the read itself, and the values are dropped.
  if (s & 0x10) (void)m_read(nic, n, m_event_b);
  if (s & 0x20) (void)m_read(nic, n, m_event_a);
  if (s & 0x02) nic->regs.write8(port_reg(n, reg_rx_fifo), 0x20);
  if (s & 0x08) nic->regs.write8(port_reg(n, reg_tx_fifo), 0x40);
}

// Both ports share one bit layout here, and n picks the registers. It must be 0 or 1, because it
// indexes the queue tables unchecked. RAM control has its own stride of 0x40, so port 1 uses
// 0x01e0.
void hw_error(adapter* nic, u32 n, u32 bits) {
  const mmio_region& regs = nic->regs;
  u32 ram = reg_ram_control + 0x40 * n;
  if (bits & 0x20) regs.write16(ram, 0x200);
  if (bits & 0x10) regs.write16(ram, 0x100);
  if (bits & 0x08) regs.write8(port_reg(n, reg_tx_fifo), 0x10);
  if (bits & 0x04) regs.write32(rx_queue[n] + q_control, 0x800);
  if (bits & 0x01) regs.write32(tx_queue[n] + q_control, 0x800);
}

void phy_shutdown(adapter* nic, u32 n) {
  if (nic->features & feature_newer_phy) {
    phy_set(nic, n, p_page, 2);
    phy_set(nic, n, p_specific, static_cast<u16>(phy_read(nic, n, p_specific) & 0xfff7));
    phy_set(nic, n, p_page, 0);
  }
  // 0x4f has neither of the 0x1800 bits from link_up, so the MAC side goes down before the PHY.
  m_write(nic, n, m_gp_control, 0x4f);
  if (nic->chip_id == chip_b6) return;
  if (nic->chip_id == chip_b4) {
    phy_set(nic, n, p_page, 2);
    phy_or(nic, n, p_specific, 4);
    phy_set(nic, n, p_page, 0);
  }
  // 0x0800 is the power-down bit of the standard control register; the 0x9200 written by phy_init
  // clears it. The paged steps above return to page 0 first.
  phy_set(nic, n, p_control, 0x0800);
}

}  // namespace vesk::sk9sxx
