/*
 * Drives an ISA Ethernet controller through a pointer port and a data port up to the point where a
 * working cable is found. `cs89x0_probe` checks the signature and hands `cs89x0_start` to the
 * legacy wrapper; that reads the EEPROM, takes station address, interrupt and media settings from
 * it, and calls `configure` to try the fitted connectors. The single `cs89x0` record carries these
 * settings between the steps, so it must be filled before the chip is set up. `cs89x0_chip_setup`
 * serves both bring-up and quiescing.
 */
#include "drivers/net/legacy/cs89x0.h"

#include "platform.h"

namespace vesk {

constinit cs89x0_state cs89x0 = {};

namespace {

constexpr int not_present = error_code(errnum::enodev, errfile_cs89x0, 1);

// The product word mixes chip type and revision: bits 8 to 12 are the revision and the rest the
// type. An id of 0x6300 gives type 0x6000 and revision 3, printed as D.
constexpr u16 chip_mask = 0xe0ff;
constexpr u16 chip_cs8900 = 0x0000;
constexpr u16 chip_cs8920m = 0x6000;
constexpr u32 revision_shift = 8;
constexpr u16 revision_mask = 0x1f;
constexpr u16 pointer_signature = 0x3000;
constexpr u16 self_status_init_done = 1u << 7;
constexpr u16 self_status_eeprom_busy = 1u << 8;
constexpr u16 self_status_eeprom_present = 1u << 9;
constexpr u16 self_control_reset = 0x0040;
constexpr u16 supply_same = 0x2000;
constexpr u16 supply_other = 0xa000;
constexpr u16 line_aui_only = 0x0100;
constexpr u16 line_auto = 0x0200;
constexpr u16 line_media = 0x0300;
constexpr u16 line_tx_on = 0x0080;
constexpr u16 line_rx_tx_on = 0x00c0;
constexpr u16 line_extra = 0x4000;
constexpr u16 line_status_link = 1u << 7;
constexpr u16 bus_status_ready = 1u << 8;
// Two bits are examined but only 0x0100 may be set; with 0x0040 also set the frame counts as
// failed.
constexpr u16 tx_event_mask = 0x0140;
constexpr u16 tx_event_sent = 0x0100;
constexpr u16 aneg_busy = 1u << 7;
constexpr u16 aneg_full_duplex = 1u << 15;
constexpr u16 aneg_mask = 0x83c0;
// Bits of the negotiation setting that decide whether `try_tp` waits: exactly 0x0100 within this
// mask means duplex is to be negotiated.
constexpr u16 aneg_duplex_mask = 0x8300;
constexpr u16 aneg_duplex_negotiate = 0x0100;
constexpr u16 rx_control_value = 0x0d00;
constexpr u16 eeprom_read = 0x0200;
// Word number of the first EEPROM word read. The indices below count from here, so `w_isa_config`
// is EEPROM word 0x1c + 3 = 0x1f.
constexpr u16 eeprom_first = 0x1c;
constexpr u32 eeprom_words = 20;
constexpr u16 tx_command_value = 0x00c0;
constexpr u32 test_frame_length = 60;
constexpr u16 no_irq = 0xffff;
constexpr u64 eeprom_wait_ms = 4000;
constexpr u64 supply_settle_ms = 1000;
constexpr u64 aneg_wait_ms = 40'000;
constexpr u32 line_width = 79;

// EEPROM words, from the first word read.
enum : u32 { w_isa_config = 3, w_memory_base = 4, w_adapter_config = 7, w_xcvr_config = 8 };
namespace xcvr {
constexpr u16 tp = 1u << 0, aui = 1u << 1, bnc = 1u << 2;
constexpr u16 medium_mask = 0x60;
constexpr u16 coax_supply = 1u << 7;
constexpr u16 extra_mask = 0xc000;
}  // namespace xcvr
enum : u16 { medium_none = 0, medium_tp = 0x20, medium_aui = 0x40, medium_bnc = 0x60 };
constexpr u16 adapter_use_anyway = 1u << 6;

// Indexed by the low four bits of the ISA configuration word, on the CS8900 only: code 0 is
// interrupt 10, code 3 is interrupt 5.
constexpr u16 cs8900_irqs[4] = {10, 11, 12, 5};

port_region regs() { return port_region(cs89x0.ioaddr); }
// Every register access takes two port operations, so the pointer port is left at the register
// last used. Code that needs it elsewhere must set it again.
u16 pp_read(u16 reg) {
  regs().write16(cs_port::pp_pointer, reg);
  return regs().read16(cs_port::pp_data);
}
void pp_write(u16 reg, u16 value) {
  regs().write16(cs_port::pp_pointer, reg);
  regs().write16(cs_port::pp_data, value);
}
bool is_cs8900() { return cs89x0.chip_type == chip_cs8900; }
// A wait the old code counted in timer ticks, now a time.
void tick_wait(u32 ticks) { delay_ms(ticks * cs89x0_tick_ms); }

// Waits up to four seconds for the EEPROM to go idle; false means it stayed busy.
[[nodiscard]] bool eeprom_ready() {
  return legacy_wait_us(eeprom_wait_ms * 1000, [] { return !(pp_read(cs_pp::self_status) & self_status_eeprom_busy); });
}

// Bit 7 of the transceiver word gives the supply polarity for coax. With the bit set, coax gets
// 0x2000 and other media 0xa000; with it clear the two swap. The one-second wait lets the supply
// settle before the medium is tested.
void select_supply(bool coax) {
  bool bit7 = cs89x0.xcvr_config & xcvr::coax_supply;
  pp_write(cs_pp::self_control, bit7 == coax ? supply_same : supply_other);
  delay_ms(supply_settle_ms);
}

void clear_line() {
  printf("\r");
  for (u32 i = 0; i < line_width; i++) printf(" ");
  printf("\rcs: ");
}

// Tests a medium without a link indicator by sending one frame and checking that it left without
// error. The transmitter is turned on here and stays on, whatever the result.
[[nodiscard]] bool send_test_frame(const u8* node) {
  pp_write(cs_pp::line_control, static_cast<u16>(pp_read(cs_pp::line_control) | line_tx_on));
  // An IEEE 802.2 TEST frame to ourselves: a length of 46, null SAPs.
  u8 frame[test_frame_length] = {};
  memcpy(frame, node, eth_address_length);
  memcpy(frame + eth_address_length, node, eth_address_length);
  // The length field is big-endian, so 46 goes in the second byte; with the 14-byte header this
  // makes the 60 bytes announced to the chip.
  frame[13] = 0x2e;
  frame[16] = 0xf3;
  port_region io = regs();
  // The chip expects command, then length, then a ready bus before any data. Giving up at the
  // ready check means no data has been written.
  io.write16(cs_port::tx_command, tx_command_value);
  io.write16(cs_port::tx_length, test_frame_length);
  if (!legacy_wait_us(2 * cs89x0_tick_ms * 1000, [] { return pp_read(cs_pp::bus_status) & bus_status_ready; }))
    return false;
  // The data port takes 16-bit words, so the 60 bytes go out in 30 writes, low byte first.
  for (u32 i = 0; i < test_frame_length; i += 2) io.write16(cs_port::data, load_le16(frame + i));
  printf(" sending test packet ");
  tick_wait(2);
  if ((pp_read(cs_pp::tx_event) & tx_event_mask) == tx_event_sent) {
    printf("succeeded");
    return true;
  }
  printf("failed");
  return false;
}

// Twisted pair has a link bit, so no test frame is needed; it is read after four ticks to give the
// link time to appear.
u16 try_tp() {
  clear_line();
  printf("attempting %s:", "TP");
  pp_write(cs_pp::line_control, static_cast<u16>(cs89x0.line_base & ~line_aui_only));
  select_supply(false);
  tick_wait(4);
  if (!(pp_read(cs_pp::line_status) & line_status_link)) return medium_none;
  // The CS8900 has no negotiation registers to set, so the link alone decides.
  if (is_cs8900()) return medium_tp;
  pp_write(cs_pp::aneg_control, static_cast<u16>(cs89x0.adapter_config & aneg_mask));
  if ((cs89x0.adapter_config & aneg_duplex_mask) == aneg_duplex_negotiate) {
    printf(" negotiating duplex... ");
    // Can last 40 seconds. A timeout is only reported: the medium is still accepted, with
    // whichever duplex the status register then shows.
    if (!legacy_wait_us(aneg_wait_ms * 1000, [] { return !(pp_read(cs_pp::aneg_status) & aneg_busy); }))
      printf("time out ");
  }
  printf("%s", pp_read(cs_pp::aneg_status) & aneg_full_duplex ? "using full duplex" : "using half duplex");
  return medium_tp;
}

// AUI and BNC use the same line setting and differ only in the supply selected, so the test frame
// is what tells whether the cable works.
u16 try_port(const u8* node, bool coax) {
  clear_line();
  printf("attempting %s:", coax ? "BNC" : "AUI");
  select_supply(coax);
  pp_write(cs_pp::line_control, static_cast<u16>((cs89x0.line_base & ~line_media) | line_aui_only));
  if (!send_test_frame(node)) return medium_none;
  return coax ? medium_bnc : medium_aui;
}

// Resets the chip and rewrites what it needs, with receive, transmit and buffer configuration at
// zero. It does not turn the receiver or transmitter on; `configure` does that once a medium is
// chosen.
void cs89x0_chip_setup(const u8* node) {
  pp_write(cs_pp::self_control, static_cast<u16>(pp_read(cs_pp::self_control) | self_control_reset));
  tick_wait(2);
  if (!is_cs8900()) {
    // `no_irq` marks a card whose EEPROM gave no settings; the interrupt register is then left
    // alone.
    if (cs89x0.irq != no_irq) pp_write(cs_pp::irq_number, static_cast<u16>(cs89x0.irq & 0xff));
    if (cs89x0.memory_base) {
      regs().write16(cs_port::pp_pointer, cs_pp::memory_base);
      regs().write8(cs_port::pp_data, static_cast<u8>(cs89x0.memory_base >> 8));
      regs().write8(cs_port::pp_data_high, static_cast<u8>(cs89x0.memory_base >> 24));
    }
  }
  (void)legacy_wait_us(2 * cs89x0_tick_ms * 1000, [] { return pp_read(cs_pp::self_status) & self_status_init_done; });
  pp_write(cs_pp::bus_control, 0);
  // The station address goes in as three little-endian words at consecutive even registers.
  for (u32 i = 0; i < 3; i++) pp_write(static_cast<u16>(cs_pp::station + 2 * i), load_le16(node + 2 * i));
  pp_write(cs_pp::rx_control, rx_control_value);
  pp_write(cs_pp::rx_config, 0);
  pp_write(cs_pp::tx_config, 0);
  pp_write(cs_pp::buffer_config, 0);
  // Leaves the pointer at register 0, where the signature is. `cs89x0_present` reads the data port
  // at an even address without setting the pointer, so a later probe depends on this.
  regs().write16(cs_port::pp_pointer, 0);
}

const char* medium_text(u16 medium) {
  switch (medium) {
    case medium_aui: return "10Base-5 (AUI";
    case medium_bnc: return "10Base-2 (BNC";
    default: return "10Base-T (RJ-45";
  }
}

// Finds the medium and leaves the chip on it; false with the receiver and
// transmitter off when none serves.
bool configure(const u8* node) {
  u16 fitted = cs89x0.xcvr_config;
  // The medium bits name one connector or, when zero, ask for a search. Either way the transceiver
  // word must also list a matching connector as fitted.
  u16 wanted = fitted & xcvr::medium_mask;
  bool available = (wanted == medium_aui && (fitted & xcvr::aui)) || (wanted == medium_bnc && (fitted & xcvr::bnc)) ||
                   (wanted == medium_tp && (fitted & xcvr::tp)) ||
                   (wanted == medium_none && (fitted & (xcvr::tp | xcvr::aui | xcvr::bnc)));
  if (!available) {
    printf("cs: EEPROM is configured for unavailable media\n");
    return false;
  }
  cs89x0_chip_setup(node);
  u16 medium = medium_none;
  if (wanted != medium_none) {
    medium = wanted == medium_tp ? try_tp() : try_port(node, wanted == medium_bnc);
    if (medium == medium_none) {
      clear_line();
      printf("%s%s", medium_text(wanted), ") has no cable\n");
      // The adapter setting can insist on the configured medium even when the test failed, for
      // instance with the cable not yet plugged in.
      if (cs89x0.adapter_config & adapter_use_anyway) medium = wanted;
    }
  } else {
    pp_write(cs_pp::line_control, static_cast<u16>(cs89x0.line_base | line_auto));
    // Tries the fitted connectors in the order TP, AUI, BNC and stops at the first that works;
    // each coax or AUI attempt costs at least the one-second supply wait.
    if (fitted & xcvr::tp) medium = try_tp();
    if (medium == medium_none && (fitted & xcvr::aui)) medium = try_port(node, false);
    if (medium == medium_none && (fitted & xcvr::bnc)) medium = try_port(node, true);
    if (medium == medium_none) {
      clear_line();
      printf("no media detected\n");
      return false;
    }
  }
  clear_line();
  if (medium == medium_none) {
    printf("no network cable attached to configured media\n");
    return false;
  }
  printf("using %s)\n", medium_text(medium));
  // Adds to the line setting that the last attempt wrote, so the chosen medium's bits are kept.
  pp_write(cs_pp::line_control, static_cast<u16>(pp_read(cs_pp::line_control) | line_rx_tx_on));
  return true;
}

// Identifies and sets up the chip; it is never reported as a device.
int cs89x0_start(wrapped_nic* nic, hw_device* dev) {
  isa_card* card = isa_card_from_dev(dev);
  nic->ioaddr = card->ioaddr;
  cs89x0 = {};
  // An odd address is only a probing hint, so bit 0 is dropped before any register access.
  cs89x0.ioaddr = static_cast<u16>(nic->ioaddr & ~1u);
  cs89x0.irq = no_irq;
  u16 id = pp_read(cs_pp::product_id);
  cs89x0.chip_type = id & chip_mask;
  char revision = static_cast<char>('A' + ((id >> revision_shift) & revision_mask));
  bool is_m = cs89x0.chip_type == chip_cs8920m;
  printf("\ncs: cs89%c0%s rev %c, base %#hX", is_cs8900() ? '0' : '2', is_m ? "M" : "", revision, cs89x0.ioaddr);

  if (!(pp_read(cs_pp::self_status) & self_status_eeprom_present)) {
    printf("\ncs: no EEPROM...\n");
  } else {
    u16 words[eeprom_words];
    u16 sum = 0;
    bool read = true;
    for (u32 i = 0; i < eeprom_words && read; i++) {
      // The EEPROM must be idle before the command and again before its data is read. A timeout
      // ends the loop at that word.
      read = eeprom_ready();
      if (read) pp_write(cs_pp::eeprom_command, static_cast<u16>(eeprom_read + eeprom_first + i));
      read = read && eeprom_ready();
      words[i] = read ? pp_read(cs_pp::eeprom_data) : 0;
      sum = static_cast<u16>(sum + words[i]);
    }
    if (!read) {
      // The 20 words, including the stored checksum, must add up to zero modulo 65536; otherwise
      // none of them is used.
      printf("\ncs: EEPROM read failed...\n");
    } else if (sum != 0) {
      printf("\ncs: EEPROM checksum bad...\n");
    } else {
      cs89x0.adapter_config = words[w_adapter_config];
      // The EEPROM word holds the address in units of 256 bytes: 0x0d00 becomes 0xd0000.
      cs89x0.memory_base = u64{words[w_memory_base]} * 256;
      cs89x0.xcvr_config = words[w_xcvr_config];
      u16 x = cs89x0.xcvr_config;
      printf("%s%s%s, addr ", x & xcvr::tp ? ", RJ-45" : "", x & xcvr::aui ? ", AUI" : "", x & xcvr::bnc ? ", BNC" : "");
      u16 irq = 0;
      // Chips other than the CS8900 may already hold an interrupt number; outside 1 to 14 it is
      // ignored and the EEPROM's low four bits are taken as the number itself.
      if (!is_cs8900()) irq = pp_read(cs_pp::irq_number);
      if (is_cs8900() || irq < 1 || irq > 14) {
        u16 code = words[w_isa_config] & 0x0f;
        if (!is_cs8900()) {
          irq = code;
        } else if (code < 4) {
          irq = cs8900_irqs[code];
        } else {
          printf("\ncs: BUG: isa_config is %d\n", code);
          irq = code;
        }
      }
      cs89x0.irq = irq;
      nic->irqno = static_cast<u8>(irq);
      // The address must be stored before `configure`, which loads it into the chip and uses it as
      // both ends of the test frame.
      for (u32 i = 0; i < 3; i++) store_le16(nic->node_addr + 2 * i, words[i]);
      cs89x0.line_base = (x & xcvr::extra_mask) == xcvr::extra_mask ? line_extra : 0;
      if (configure(nic->node_addr)) return 0;
      // A failed test frame leaves the transmitter enabled, so both directions are switched off
      // here when no medium was accepted.
      pp_write(cs_pp::line_control, static_cast<u16>(pp_read(cs_pp::line_control) & ~line_rx_tx_on));
    }
  }
  regs().write16(cs_port::pp_pointer, 0);
  return 0;
}

// Repeats the set-up: its reset stops the chip, and the line is not enabled again afterwards.
void cs89x0_quiesce(wrapped_nic* nic, hw_device*) { cs89x0_chip_setup(nic->node_addr); }

void cs89x0_store(hw_device* dev, network_device* netdev) { isa_card_from_dev(dev)->priv = netdev; }
network_device* cs89x0_fetch(hw_device* dev) { return static_cast<network_device*>(isa_card_from_dev(dev)->priv); }

// An address with bit 0 set asks for the PacketPage pointer's signature
// bits first; the chip itself answers at the even address.
[[nodiscard]] int cs89x0_present(u16 offered) {
  port_region io(static_cast<u16>(offered & ~1u));
  if (offered & 1) {
    // Both signature bits must be set before anything is written, so an odd offer does not write
    // to a port that fails the check.
    if ((io.read16(cs_port::pp_pointer) & pointer_signature) != pointer_signature) return not_present;
    io.write16(cs_port::pp_pointer, 0);
  }
  if (io.read16(cs_port::pp_data) != cs89x0_signature) return not_present;
  return 0;
}

}  // namespace

// The even addresses come first and are probed by reading alone; the same eleven follow with bit 0
// set, for a chip whose pointer is not at register 0.
constinit const u16 cs89x0_addresses[22] = {
    0x300, 0x320, 0x340, 0x200, 0x220, 0x240, 0x260, 0x280, 0x2a0, 0x2c0, 0x2e0,
    0x301, 0x321, 0x341, 0x201, 0x221, 0x241, 0x261, 0x281, 0x2a1, 0x2c1, 0x2e1,
};

int cs89x0_probe(isa_card* card) {
  // This check comes before any port access, so a busy wrapper ends the probe without touching
  // hardware.
  if (int rc = legacy_wrap_check_free(); rc != 0) return rc;
  if (int rc = cs89x0_present(card->ioaddr); rc != 0) return rc;
  return legacy_wrap_attach(&card->dev, cs89x0_store, &card->dev, cs89x0_start, cs89x0_quiesce);
}

void cs89x0_remove(isa_card* card) { legacy_wrap_detach(&card->dev, cs89x0_fetch, cs89x0_quiesce); }

}  // namespace vesk
