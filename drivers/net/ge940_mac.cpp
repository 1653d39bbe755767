// The older Marvell gigabit family: the two MAC kinds, PHY access, bring-up,
// shutdown, LEDs and the link state.
#include "drivers/net/ge940_priv.h"

namespace vesk::ge940 {
namespace {

// MAC1 registers (numbers; the window is 16-bit registers, 2 bytes each).
namespace mac1 {
constexpr u32 command = 0x00;
constexpr u32 reg_1b = 0x1b;
constexpr u32 rx_command = 0x20;
constexpr u32 tx_command = 0x30;
constexpr u32 phy_select = 0x34;
constexpr u32 phy_data = 0x38;
constexpr u32 gp_port = 0x40;
constexpr u32 irq_mask = 0x44;
constexpr u32 irq_status = 0x48;
constexpr u32 reg_4c = 0x4c;
constexpr u32 reg_64 = 0x64;
constexpr u32 reg_76 = 0x76;
constexpr u32 exact_match = 0x80;
constexpr u32 source_address = 0x108;
constexpr u32 hash = 0x110;
constexpr u32 rx_high_watermark = 0x11a;
constexpr u32 mode = 0x124;
constexpr u32 reg_200 = 0x200;
constexpr u32 reg_20c = 0x20c;
constexpr u32 reg_210 = 0x210;
// These two bits turn on the receiver and transmitter; mac1_link_up sets them as its last MAC
// write, and mac_stop clears them with the mask 0xfffc.
constexpr u16 cmd_rx_tx = 3;
constexpr u16 cmd_full_duplex = 1u << 4;
constexpr u16 cmd_copper = 1u << 5;
constexpr u16 cmd_ignore_pause = 1u << 10;
constexpr u16 cmd_phy_busy = 1u << 11;
constexpr u16 cmd_phy_ready = 1u << 12;
constexpr u32 mode_flush_rx = 1;
constexpr u32 mode_flush_tx = 2;
constexpr u32 mode_pause = 0x02060000;
}  // namespace mac1

// MAC2 registers (byte offsets in its window).
namespace mac2 {
constexpr u32 gp_control = 0x04;
constexpr u32 tx_control = 0x08;
constexpr u32 rx_control = 0x0c;
constexpr u32 tx_flow = 0x10;
constexpr u32 tx_parameters = 0x14;
constexpr u32 serial_mode = 0x18;
constexpr u32 source_1 = 0x1c;
constexpr u32 source_2 = 0x28;
constexpr u32 hash = 0x34;
constexpr u32 irq_masks = 0x50;
constexpr u32 smi_control = 0x80;
constexpr u32 smi_data = 0x84;
constexpr u32 phy_address_reg = 0x88;
constexpr u32 stats_first = 0x100;
constexpr u32 stats_last = 0x258;
constexpr u16 smi_read = 0x20;
constexpr u16 smi_read_valid = 0x10;
constexpr u16 smi_busy = 0x08;
}  // namespace mac2

// Per-port control registers.
constexpr u32 r_c18 = 0x0c18;
constexpr u32 r_c1c = 0x0c1c;
constexpr u32 r_c24 = 0x0c24;
constexpr u32 r_c28 = 0x0c28;
constexpr u32 r_rx_fifo = 0x0c48;
constexpr u32 r_rx_fifo_mask = 0x0c4c;
constexpr u32 r_rx_fifo_threshold = 0x0c50;
constexpr u32 r_d18 = 0x0d18;
constexpr u32 r_d1c = 0x0d1c;
constexpr u32 r_d24 = 0x0d24;
constexpr u32 r_d28 = 0x0d28;
constexpr u32 r_tx_fifo = 0x0d48;
constexpr u32 r_mac2_control = 0x0f00;
constexpr u32 r_phy_reset = 0x0f04;
constexpr u32 r_mac2_irq_source = 0x0f08;
constexpr u32 r_mac2_irq_mask = 0x0f0c;

// The PHY loops delay 1 us per try, so a stuck interface costs roughly a millisecond per wait
// before the caller goes on.
constexpr u32 phy_tries = 1000;

// A register number is doubled into a byte offset: mode, 0x124, of port 1 is 0x3000 + 0x248 =
// 0x3248. MAC2 registers are byte offsets already, so the two helpers must not be swapped.
u32 mac1_at(u32 n, u32 r) { return 0x2000 + 0x1000 * n + 2 * r; }
u32 mac2_at(u32 n, u32 r) { return 0x2800 + 0x1000 * n + r; }
u32 port_reg(u32 n, u32 r) { return r + port_stride * n; }

u16 m1_read(adapter* nic, u32 n, u32 r) { return nic->regs.read16(mac1_at(n, r)); }
void m1_write(adapter* nic, u32 n, u32 r, u16 v) { nic->regs.write16(mac1_at(n, r), v); }
// The upper half sits two register numbers on, which is four bytes: mode of port 0 is read at
// 0x2248 and 0x2250 minus 4, that is 0x224c. The halves are separate 16-bit accesses, so the pair
// is not atomic.
u32 m1_read32(adapter* nic, u32 n, u32 r) { return u32{m1_read(nic, n, r)} | u32{m1_read(nic, n, r + 2)} << 16; }
void m1_write32(adapter* nic, u32 n, u32 r, u32 v) {
  m1_write(nic, n, r, static_cast<u16>(v));
  m1_write(nic, n, r + 2, static_cast<u16>(v >> 16));
}
u16 m2_read(adapter* nic, u32 n, u32 r) { return nic->regs.read16(mac2_at(n, r)); }
void m2_write(adapter* nic, u32 n, u32 r, u16 v) { nic->regs.write16(mac2_at(n, r), v); }

bool m1_wait_clear(adapter* nic, u32 n, u16 bit) {
  for (u32 i = 0; i < phy_tries; i++) {
    if (!(m1_read(nic, n, mac1::command) & bit)) return true;
    efi_delay_us(1);
  }
  return false;
}

// The first read of the data register comes before the result is ready, so its value is dropped.
// With phy_type 0 a second read follows at once; other PHYs must first raise the ready bit. On a
// timeout the early value is returned with no sign of failure.
u16 mac1_phy_read(adapter* nic, u32 n, u32 r) {
  // The address is ORed in unshifted, so for MAC1 phy_address must already lie above the register
  // number; the MAC2 functions shift it left by 11 themselves.
  m1_write(nic, n, mac1::phy_select, static_cast<u16>(r | nic->phy_address));
  u16 v = m1_read(nic, n, mac1::phy_data);
  if (nic->phy_type == 0) return m1_read(nic, n, mac1::phy_data);
  for (u32 i = 0; i < phy_tries; i++) {
    if (m1_read(nic, n, mac1::command) & mac1::cmd_phy_ready) return m1_read(nic, n, mac1::phy_data);
    efi_delay_us(1);
  }
  return v;
}

// Waits for the interface to go idle before handing over the data, then again for the write to
// finish. The error tells the two apart: err_io means the value was never written, err_timeout
// that it was written but completion was not seen.
int mac1_phy_write(adapter* nic, u32 n, u32 r, u16 value) {
  m1_write(nic, n, mac1::phy_select, static_cast<u16>(r | nic->phy_address));
  if (!m1_wait_clear(nic, n, mac1::cmd_phy_busy)) return err_io;
  m1_write(nic, n, mac1::phy_data, value);
  if (!m1_wait_clear(nic, n, mac1::cmd_phy_busy)) return err_timeout;
  return 0;
}

// The control word carries address, register and the read bit: register 17 at address 0 gives 17
// << 6 | 0x20 = 0x460. A timeout returns 0, which callers cannot tell from a register that reads
// zero.
u16 mac2_phy_read(adapter* nic, u32 n, u32 r) {
  m2_write(nic, n, mac2::smi_control, static_cast<u16>((nic->phy_address << 11) | (r << 6) | mac2::smi_read));
  for (u32 i = 0; i < phy_tries; i++) {
    efi_delay_us(1);
    if (m2_read(nic, n, mac2::smi_control) & mac2::smi_read_valid) return m2_read(nic, n, mac2::smi_data);
  }
  return 0;
}

// The data must be in place first, because the control write without the read bit starts the
// transfer.
int mac2_phy_write(adapter* nic, u32 n, u32 r, u16 value) {
  m2_write(nic, n, mac2::smi_data, value);
  m2_write(nic, n, mac2::smi_control, static_cast<u16>((nic->phy_address << 11) | (r << 6)));
  for (u32 i = 0; i < phy_tries; i++) {
    efi_delay_us(1);
    if (!(m2_read(nic, n, mac2::smi_control) & mac2::smi_busy)) return 0;
  }
  return err_io;
}

u16 phy_read(adapter* nic, u32 n, u32 r) {
  return nic->chip_id == chip_mac1 ? mac1_phy_read(nic, n, r) : mac2_phy_read(nic, n, r);
}
// The callers go on whatever a stuck PHY interface answers.
void phy_write(adapter* nic, u32 n, u32 r, u16 v) {
  if (nic->chip_id == chip_mac1) (void)mac1_phy_write(nic, n, r, v);
  else (void)mac2_phy_write(nic, n, r, v);
}

void link_up(port* p) {
  p->nic->regs.write8(port_reg(p->number, reg_link_led), 0x16);
  ndev_set_link_status(p->dev, 0);
}

void link_down(port* p) {
  p->nic->regs.write8(port_reg(p->number, reg_link_led), 1);
  ndev_report_link_down(p->dev);
}

// Safe to repeat while the link stays down: the mask is written again, but the network device
// hears of the loss just once, because link_down runs only while it still counts as up.
void mac1_link_lost(adapter* nic, port* p) {
  m1_write(nic, p->number, mac1::irq_mask, 0xffff);
  if (ndev_link_ok(p->dev)) link_down(p);
}

// Programs the MAC from flow_status and duplex, which the caller must have set. As used here,
// flow_status 1 means no pause frames, 2 obey received ones, 3 send them but ignore received ones,
// and 4 do both.
void mac1_link_up(port* p) {
  adapter* nic = p->nic;
  u32 n = p->number;
  u16 command = m1_read(nic, n, mac1::command);
  if (p->flow_status == 1 || p->flow_status == 3) command |= mac1::cmd_ignore_pause;
  else command &= static_cast<u16>(~mac1::cmd_ignore_pause);
  m1_write(nic, n, mac1::command, command);
  u32 mode = m1_read32(nic, n, mac1::mode);
  if (p->flow_status == 3 || p->flow_status == 4) {
    m1_write(nic, n, mac1::reg_76, 0xffff);
    nic->regs.write16(port_reg(n, r_c18), 128);
    mode |= mac1::mode_pause;
  } else {
    nic->regs.write16(port_reg(n, r_c18), 64);
    mode &= ~mac1::mode_pause;
  }
  m1_write32(nic, n, mac1::mode, mode);
  // Set bits block interrupts: mac1_link_lost writes 0xffff, and clearing bit 2 here opens one
  // source while the others keep their state.
  m1_write(nic, n, mac1::irq_mask, static_cast<u16>(m1_read(nic, n, mac1::irq_mask) & ~4u));
  (void)m1_read(nic, n, mac1::irq_status);
  u16 value = m1_read(nic, n, mac1::command);
  if (nic->phy_type != 0) {
    // A link that renegotiated to half duplex must not keep the bit.
    if (p->duplex == 1) value |= mac1::cmd_full_duplex;
    else value &= static_cast<u16>(~mac1::cmd_full_duplex);
    // Takes back bit 0x20 of PHY register 24, which mac1_start sets for the time until the link is
    // up.
    if (nic->phy_type == 1) {
      phy_write(nic, n, 24, static_cast<u16>(phy_read(nic, n, 24) & ~0x20u));
      phy_write(nic, n, 27, 0xbbf1);
    }
  }
  // Receiver and transmitter start after pause and duplex are settled, so no frame passes under
  // the old settings.
  m1_write(nic, n, mac1::command, value | mac1::cmd_rx_tx);
  link_up(p);
}

// Opens the MAC2 interrupt mask and sets the 0x1800 bits of gp_control, which mac_stop and a lost
// link clear again with 0xe7ff.
void mac2_link_up(port* p) {
  adapter* nic = p->nic;
  u32 n = p->number;
  nic->regs.write8(port_reg(n, r_mac2_irq_mask), 0x0a);
  m2_write(nic, n, mac2::gp_control, static_cast<u16>(m2_read(nic, n, mac2::gp_control) | 0x1820));
  // Register 18 selects the PHY's interrupt causes, in the bit positions phy_event tests in
  // register 19. The new value trades 0x800, negotiation done, for 0x400, link changed;
  // mac2_phy_init switches back.
  phy_write(nic, n, 18, 0xc480);
  link_up(p);
}

// Reads the negotiation result of the external copper PHY and brings the MAC up if the device was
// down. The early returns leave the recorded state alone, and a later PHY event has to finish the
// job.
void copper_check_link(port* p) {
  adapter* nic = p->nic;
  u32 n = p->number;
  (void)phy_read(nic, n, 1);
  // The link bit of register 1 latches low, so the first read may show an old loss; the second
  // gives the present state.
  u16 status = phy_read(nic, n, 1);
  if (!(status & 4)) {
    mac1_link_lost(nic, p);
    return;
  }
  if (!(status & 0x20)) return;
  if (phy_read(nic, n, 5) & 0x2000) return;
  // Bits 8 to 10 hold the resolved mode and the low two bits index the flow table: 0x0703 gives 7,
  // full duplex, and flow_status 4; 0x0601 gives half duplex and flow_status 3.
  u16 aux = phy_read(nic, n, 25);
  u32 resolved = (aux >> 8) & 7;
  if (resolved == 6) p->duplex = 0;
  else if (resolved == 7) p->duplex = 1;
  else return;
  constexpr u32 flow[4] = {1, 3, 2, 4};
  p->flow_status = flow[aux & 3];
  p->speed = 1000;
  if (!ndev_link_ok(p->dev)) mac1_link_up(p);
}

// Resets the PHY, sets what it offers and restarts negotiation; it does not wait for the result,
// which arrives through phy_event. It serves both bring-up and recovery after a lost link.
void mac2_phy_init(port* p) {
  adapter* nic = p->nic;
  u32 n = p->number;
  phy_write(nic, n, 20, static_cast<u16>((phy_read(nic, n, 20) & 0xf08f) | 0x0170));
  phy_write(nic, n, 0, static_cast<u16>(phy_read(nic, n, 0) | 0x8000));
  // Bits 0 to 3 stand for 10 half, 10 full, 100 half and 100 full, bits 4 and 5 for 1000 half and
  // full. With copper and 0x3f, gigabit becomes 0x300 and advertisement 0x0de1. On fibre the
  // gigabit modes move to register 4, so 0x30 gives 0x01e1.
  u32 a = p->advertised;
  u16 gigabit, advertisement;
  if (nic->copper) {
    gigabit = static_cast<u16>(((a & 0x20) ? 0x200 : 0) | ((a & 0x10) ? 0x100 : 0));
    advertisement = static_cast<u16>(0x01 | ((a & 1) ? 0x20 : 0) | ((a & 2) ? 0x40 : 0) | ((a & 4) ? 0x80 : 0) |
                                     ((a & 8) ? 0x100 : 0) | 0x0c00);
  } else {
    gigabit = 0;
    advertisement = static_cast<u16>(((a & 0x20) ? 0x21 : 0x01) | ((a & 0x10) ? 0x40 : 0) | 0x0180);
  }
  phy_write(nic, n, 9, gigabit);
  phy_write(nic, n, 4, advertisement);
  // Enables and restarts negotiation, so the offers in registers 4 and 9 must be written before
  // it.
  phy_write(nic, n, 0, 0x1200);
  phy_write(nic, n, 18, 0x8800);
}

// Packs the six address bytes into three words, low byte first: bytes 02 11 become 0x1102. The
// step is in the window's own units, so 2 for MAC1 and 4 for MAC2 both move four bytes.
void write_link_address(adapter* nic, u32 n, u32 first, u32 step, const u8* a, bool mac1_window) {
  for (u32 i = 0; i < 3; i++) {
    u16 word = static_cast<u16>(a[2 * i] | a[2 * i + 1] << 8);
    if (mac1_window) m1_write(nic, n, first + step * i, word);
    else m2_write(nic, n, first + step * i, word);
  }
}

// Pairs of PHY register and value, written in table order. Registers 0x17 and 0x15 recur with
// different values, so pairs must not be sorted or merged.
constexpr u16 fixups_6044[][2] = {{0x18, 0x0c20}, {0x17, 0x0012}, {0x15, 0x1204},
                                  {0x17, 0x0013}, {0x15, 0x0a04}, {0x18, 0x0420}};
constexpr u16 fixups_6041[][2] = {{0x18, 0x0c20}, {0x17, 0x0012}, {0x15, 0x1104}, {0x17, 0x0013},
                                  {0x15, 0x0404}, {0x17, 0x8006}, {0x15, 0x0132}, {0x17, 0x8006},
                                  {0x15, 0x0232}, {0x17, 0x800d}, {0x15, 0x000f}, {0x18, 0x0420}};

// Brings up a MAC1 port: PHY first, then address, filters, MAC modes and the FIFOs. It needs
// advertised, duplex and the device's link address set beforehand.
void mac1_start(port* p) {
  adapter* nic = p->nic;
  const mmio_region& regs = nic->regs;
  u32 n = p->number;
  regs.write16(port_reg(n, r_d18), 1);
  // Waits at most ten rounds for the bit to read back, and goes on even if it never does.
  for (u32 i = 0; i < 10 && !(regs.read16(port_reg(n, r_d18)) & 1); i++) efi_delay_us(1);
  regs.write16(port_reg(n, r_d18), 2);
  if (nic->phy_type != 0) {
    // Port 0 owns bits 0 and 16, port 1 bits 2 and 18. The register is shared, so it is read and
    // modified to keep the other port's bits; mac_stop clears the low bit and leaves the high one
    // set.
    regs.write32(reg_gpio, regs.read32(reg_gpio) | (n == 0 ? 0x00010001u : 0x00040004u));
    m1_write(nic, n, mac1::reg_4c, 1);
  }
  u32 a = p->advertised;
  if (nic->phy_type == 0) {
    phy_write(nic, n, 4, static_cast<u16>(((a & 0x10) ? 0x40 : 0) | ((a & 0x20) ? 0x20 : 0) | 0x0180));
    phy_write(nic, n, 0, 0x1200);
    // phy_event ignores this PHY type, so the link is found by fibre_link_poll instead.
    p->fibre_poll = 1;
  } else if (nic->phy_type == 1) {
    // The identifier picks the fixup table; a PHY with another value gets none and continues with
    // the common setup.
    u16 id = phy_read(nic, n, 3);
    m1_write(nic, n, mac1::command, static_cast<u16>(m1_read(nic, n, mac1::command) | mac1::cmd_copper));
    if (id == 0x6044)
      for (const auto& w : fixups_6044) phy_write(nic, n, w[0], w[1]);
    else if (id == 0x6041)
      for (const auto& w : fixups_6041) phy_write(nic, n, w[0], w[1]);
    phy_write(nic, n, 24, static_cast<u16>(phy_read(nic, n, 24) | 0x20));
    (void)m1_read(nic, n, mac1::irq_status);
    phy_write(nic, n, 9, static_cast<u16>(0x400 | ((a & 0x10) ? 0x100 : 0) | ((a & 0x20) ? 0x200 : 0)));
    phy_write(nic, n, 4, 0x0c01);
    phy_write(nic, n, 16, 0x20);
    phy_write(nic, n, 0, 0x1240);
    phy_write(nic, n, 27, 0xbbf1);
    copper_check_link(p);
  }
  write_link_address(nic, n, mac1::source_address, 2, p->dev->link_address, true);
  // Clears match slots 1 to 15 and leaves slot 0 untouched. A slot spans eight register numbers,
  // so the last word written is 0x80 + 120 + 4 = 0xfc, below source_address.
  for (u32 slot = 1; slot < 16; slot++)
    for (u32 w = 0; w < 3; w++) m1_write(nic, n, mac1::exact_match + 8 * slot + 2 * w, 0);
  m1_write(nic, n, mac1::reg_200, 3);
  m1_write(nic, n, mac1::reg_200, 3);
  m1_write(nic, n, mac1::rx_high_watermark, 0x5aa);
  m1_write(nic, n, mac1::tx_command, p->duplex == 0 ? 0x111 : 0x110);
  m1_write(nic, n, mac1::rx_command, 1);
  m1_write(nic, n, mac1::reg_64, 0x200);
  m1_write32(nic, n, mac1::mode, 0x4f80);
  m1_write32(nic, n, mac1::reg_20c, 6);
  m1_write32(nic, n, mac1::reg_210, 6);
  regs.write16(reg_mac_arbiter, 2);
  for (u32 i = 0; i < 4; i++) {
    regs.write8(reg_mac_arbiter_timeouts + i, 0x48);
    regs.write8(reg_mac_arbiter_recovery + i, 0);
  }
  regs.write8(port_reg(n, r_c1c), 2);
  regs.write16(port_reg(n, r_c18), 0x0800);
  regs.write8(port_reg(n, r_c1c), 8);
  regs.write8(port_reg(n, r_d1c), 2);
  regs.write16(port_reg(n, r_d18), 0x2820);
  regs.write8(port_reg(n, r_d1c), 8);
  regs.write16(reg_packet_arbiter, n == 0 ? 0x80 : 0x200);
}

void mac2_start(port* p) {
  adapter* nic = p->nic;
  const mmio_region& regs = nic->regs;
  u32 n = p->number;
  // For revisions 7 and up of this chip, GPIO bit 9 is high just while the PHY and MAC are put
  // into reset; bit 25 stays set afterwards.
  bool late_b1 = nic->chip_id == chip_b1 && nic->chip_revision > 6;
  if (late_b1) regs.write32(reg_gpio, regs.read32(reg_gpio) | 0x02000200);
  // The bring-up resets and releases MAC2 with 32-bit writes; the other
  // commands of the register are single bytes.
  regs.write32(port_reg(n, r_phy_reset), 1);
  regs.write32(port_reg(n, r_mac2_control), 1);
  if (late_b1) regs.write32(reg_gpio, (regs.read32(reg_gpio) & ~0x200u) | 0x02000000);
  u32 x = nic->copper ? 0x00f00000 : 0x00700000;
  // The same configuration bits are written twice, first with 1 to keep the PHY in reset and then
  // with 2 to release it.
  regs.write32(port_reg(n, r_phy_reset), x | 0x0b0de001);
  regs.write32(port_reg(n, r_phy_reset), x | 0x0b0de002);
  // Combines the release, 2, with 8, the pause-on command phy_event also uses.
  regs.write32(port_reg(n, r_mac2_control), 0x0a);
  m2_write(nic, n, mac2::gp_control, 0xa8);
  (void)regs.read8(port_reg(n, r_mac2_irq_source));
  mac2_phy_init(p);
  // While bit 0x20 is set, reading a counter clears it. The loop reads 44 registers for that
  // effect, and the saved value is then restored so that later reads leave the counters alone.
  u16 address_reg = m2_read(nic, n, mac2::phy_address_reg);
  m2_write(nic, n, mac2::phy_address_reg, address_reg | 0x20);
  for (u32 r = mac2::stats_first; r <= mac2::stats_last; r += 8) (void)m2_read(nic, n, r);
  m2_write(nic, n, mac2::phy_address_reg, address_reg);
  m2_write(nic, n, mac2::tx_control, 0x1000);
  m2_write(nic, n, mac2::rx_control, 0xe000);
  m2_write(nic, n, mac2::tx_flow, 0xffff);
  m2_write(nic, n, mac2::tx_parameters, 0xd7c0);
  m2_write(nic, n, mac2::serial_mode, 0x221e);
  write_link_address(nic, n, mac2::source_1, 4, p->dev->link_address, false);
  write_link_address(nic, n, mac2::source_2, 4, p->dev->link_address, false);
  for (u32 i = 0; i < 3; i++) m2_write(nic, n, mac2::irq_masks + 4 * i, 0);
  regs.write32(port_reg(n, r_rx_fifo_mask), 0x1863);
  u16 operation = 0x88;
  // Some chips with this id keep a value written to the probe byte. For those the 0x80 bit is
  // dropped from the FIFO operation, 0x88 becoming 8; the probed register is put back afterwards.
  if (nic->chip_id == chip_b0) {
    u32 saved = regs.read32(reg_probe);
    regs.write8(reg_probe_byte, 0xff);
    if (regs.read8(reg_probe_byte)) operation = 8;
    regs.write32(reg_probe, saved);
  }
  regs.write8(port_reg(n, r_rx_fifo), 2);
  regs.write16(port_reg(n, r_rx_fifo), operation);
  regs.write8(port_reg(n, r_rx_fifo_threshold), 0x0b);
  regs.write8(port_reg(n, r_tx_fifo), 2);
  regs.write16(port_reg(n, r_tx_fifo), 8);
}

}  // namespace

// Quiets a MAC1: interrupts masked, modes and hash filter zeroed, then both FIFOs flushed. It
// leaves the receive and transmit enable bits alone, so mac_stop clears those first.
void mac1_reset(adapter* nic, u32 n) {
  nic->regs.write8(port_reg(n, r_mac2_irq_mask), 0);
  m1_write32(nic, n, mac1::gp_port, 4);
  m1_write(nic, n, mac1::irq_mask, 0xffff);
  m1_write32(nic, n, mac1::mode, 0);
  m1_write(nic, n, mac1::rx_command, 0);
  m1_write(nic, n, mac1::tx_command, 0);
  if (nic->phy_type == 1) m1_write(nic, n, mac1::reg_1b, 0xffff);
  for (u32 i = 0; i < 4; i++) m1_write(nic, n, mac1::hash + 2 * i, 0);
  u32 mode = m1_read32(nic, n, mac1::mode);
  m1_write32(nic, n, mac1::mode, mode | mac1::mode_flush_tx);
  // Built from the saved mode, so this write requests the receive flush without repeating the
  // transmit one.
  m1_write32(nic, n, mac1::mode, mode | mac1::mode_flush_rx);
}

// Silences the PHY's interrupts and empties the hash filter; it does not touch the 0x1800 bits of
// gp_control, which mac_stop clears after it.
void mac2_reset(adapter* nic, u32 n) {
  phy_write(nic, n, 18, 0);
  for (u32 i = 0; i < 4; i++) m2_write(nic, n, mac2::hash + 4 * i, 0);
  m2_write(nic, n, mac2::rx_control, static_cast<u16>(m2_read(nic, n, mac2::rx_control) | 0xc000));
}

// Returning does not mean the link is up: that is reported later through phy_event or
// fibre_link_poll, or during the start itself if a copper PHY already has a link.
void mac_start(port* p) {
  if (p->nic->chip_id == chip_mac1) mac1_start(p);
  else mac2_start(p);
}

void mac_leds_on(port* p) {
  adapter* nic = p->nic;
  u32 n = p->number;
  if (nic->chip_id == chip_mac1) {
    nic->regs.write8(port_reg(n, reg_link_led), 2);
    nic->regs.write8(port_reg(n, reg_link_led), 8);
    nic->regs.write8(port_reg(n, r_c28), 4);
    nic->regs.write8(port_reg(n, r_d28), 4);
  } else {
    // On the second MAC kind the LEDs hang on the PHY, so they are set through its registers, with
    // a separate value for 100 Mbit/s.
    phy_write(nic, n, 24, 0x4105);
    phy_write(nic, n, 25, p->speed == 100 ? 0xc8 : 8);
  }
}

void mac_stop(port* p) {
  adapter* nic = p->nic;
  const mmio_region& regs = nic->regs;
  u32 n = p->number;
  if (nic->chip_id == chip_mac1) {
    // Traffic stops before the reset flushes the FIFOs, so they do not fill again behind it.
    m1_write(nic, n, mac1::command, static_cast<u16>(m1_read(nic, n, mac1::command) & 0xfffc));
    mac1_reset(nic, n);
    regs.write16(reg_packet_arbiter, n == 0 ? 0x1000 : 0x2000);
    regs.write16(port_reg(n, r_d18), 2);
    for (u32 i = 0; i < 1000; i++) {
      regs.write16(port_reg(n, r_d18), 1);
      if (!(regs.read16(port_reg(n, r_d18)) & 1)) break;
    }
    if (nic->phy_type != 0) {
      u32 gpio = regs.read32(reg_gpio);
      gpio = n == 0 ? (gpio & ~1u) | 0x10000 : (gpio & ~4u) | 0x40000;
      regs.write32(reg_gpio, gpio);
    }
    m1_write(nic, n, mac1::command, static_cast<u16>(m1_read(nic, n, mac1::command) & 0xfffc));
  } else {
    regs.write8(port_reg(n, r_mac2_irq_mask), 0);
    mac2_reset(nic, n);
    m2_write(nic, n, mac2::gp_control, static_cast<u16>(m2_read(nic, n, mac2::gp_control) & 0xe7ff));
    phy_write(nic, n, 16, static_cast<u16>(phy_read(nic, n, 16) | 2));
    phy_write(nic, n, 0, static_cast<u16>(phy_read(nic, n, 0) | 0x8000));
    // Power-down comes after the PHY reset and is a write of its own; the reset lines are asserted
    // last because the PHY is reached through this MAC.
    phy_write(nic, n, 0, static_cast<u16>(phy_read(nic, n, 0) | 0x0800));
    regs.write32(port_reg(n, r_phy_reset), 1);
    regs.write8(port_reg(n, r_mac2_control), 1);
  }
}

void mac_leds_off(port* p) {
  adapter* nic = p->nic;
  const mmio_region& regs = nic->regs;
  u32 n = p->number;
  if (nic->chip_id != chip_mac1) {
    phy_write(nic, n, 24, 0);
    phy_write(nic, n, 25, 0x0aa8);
    return;
  }
  if (nic->phy_type == 1) {
    phy_write(nic, n, 16, 8);
  } else {
    regs.write32(port_reg(n, r_d24), 0);
    regs.write8(port_reg(n, r_d28), 2);
  }
  regs.write8(port_reg(n, reg_link_led), 1);
  regs.write32(port_reg(n, r_c24), 0);
  regs.write8(port_reg(n, r_c28), 2);
}

// Handles a PHY interrupt for port n; a port that does not exist is ignored. On MAC1 only the
// external copper PHY is served, on MAC2 the cause register decides between negotiation done,
// speed or duplex change and link change.
void phy_event(adapter* nic, u32 n) {
  port* p = port_at(nic, n);
  if (!p) return;
  if (nic->chip_id == chip_mac1) {
    if (nic->phy_type != 1) return;
    u16 cause = phy_read(nic, n, 26);
    if (cause & 0x200) {
      u16 control = phy_read(nic, n, 0);
      // Pulses bit 0x4000 of the control register; the second write uses the saved value, so the
      // other bits come back unchanged.
      phy_write(nic, n, 0, control | 0x4000);
      phy_write(nic, n, 0, static_cast<u16>(control & ~0x4000u));
    }
    if (cause & 0x402) copper_check_link(p);
    return;
  }
  u16 cause = phy_read(nic, n, 19);
  // One reading of register 17 supplies speed, duplex, pause and link. For example 0xac0c means
  // 1000 Mbit/s, full duplex, resolved, link up and flow_status 4.
  u16 status = phy_read(nic, n, 17);
  u32 speed_code = (status >> 14) & 3;
  u16 speed = speed_code == 1 ? 100 : speed_code == 2 ? 1000 : 10;
  if (cause & 0x800) {
    // A remote fault, a master/slave fault or an unresolved result leaves the port as it was.
    if ((phy_read(nic, n, 5) & 0x2000) || (phy_read(nic, n, 10) & 0x8000) || !(status & 0x800)) return;
    p->duplex = (status & 0x2000) ? 1 : 0;
    p->speed = speed;
    switch (status & 0xc) {
      case 0x8: p->flow_status = 3; break;
      case 0xc: p->flow_status = 4; break;
      case 0x4: p->flow_status = 2; break;
      default: p->flow_status = 1; break;
    }
    // Pause is also turned off for half duplex below gigabit, whatever was negotiated: 100 half
    // with flow_status 4 still writes 4.
    bool no_pause = p->flow_status == 1 || (p->speed != 1000 && p->duplex == 0);
    nic->regs.write8(port_reg(n, r_mac2_control), no_pause ? 4 : 8);
    mac2_link_up(p);
    return;
  }
  if (cause & 0x4000) p->speed = speed;
  if (cause & 0x2000) p->duplex = (status & 0x2000) ? 1 : 0;
  if (cause & 0x400) {
    if (status & 0x400) {
      mac2_link_up(p);
    } else {
      // Stops the MAC before reporting the loss; mac2_phy_init then negotiates anew and re-arms
      // the negotiation-done interrupt, which leads back to mac2_link_up.
      m2_write(nic, n, mac2::gp_control, static_cast<u16>(m2_read(nic, n, mac2::gp_control) & 0xe7ff));
      if (p->flow_status == 2) phy_write(nic, n, 4, static_cast<u16>(phy_read(nic, n, 4) | 0x800));
      link_down(p);
      mac2_phy_init(p);
    }
  }
}

// Stands in for link interrupts on the fibre PHY. Input bit 0 must read clear three times running
// before the PHY is asked, so a flickering signal waits for a later call.
void fibre_link_poll(port* p) {
  adapter* nic = p->nic;
  u32 n = p->number;
  for (u32 i = 0; i < 3; i++)
    if (m1_read(nic, n, mac1::gp_port) & 1) return;
  (void)phy_read(nic, n, 1);
  u16 status = phy_read(nic, n, 1);
  if (!(status & 4)) {
    mac1_link_lost(nic, p);
  } else if (status & 0x20) {
    u16 partner = phy_read(nic, n, 5);
    if (partner & 0x2000) return;
    u16 mode = phy_read(nic, n, 16) & 0x60;
    if (mode == 0x20) p->duplex = 1;
    else if (mode == 0x40) p->duplex = 0;
    else return;
    // Partner bit 0x80 gives pause both ways, 0x100 alone gives receive only: 0x01a0 yields 4,
    // 0x0120 yields 2.
    if (partner & 0x80) p->flow_status = 4;
    else if ((partner & 0x180) == 0x100) p->flow_status = 2;
    else p->flow_status = 1;
    p->speed = 1000;
    if (!ndev_link_ok(p->dev)) mac1_link_up(p);
  } else {
    return;
  }
  // Has to follow the link handling, since mac1_link_lost sets the whole mask: 0xffff becomes
  // 0xf7ff, opening the 0x800 source again.
  m1_write(nic, n, mac1::irq_mask, m1_read(nic, n, mac1::irq_mask) & 0xf7ff);
  (void)m1_read(nic, n, mac1::irq_status);
}

}  // namespace vesk::ge940
