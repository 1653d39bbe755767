/*
 * Drives an ISA Ethernet adapter whose registers are banked and whose packets live in the chip's
 * own memory, moved through a data port. smc9000_probe checks that a chip answers at the card's
 * address and hands smc9000_start to the wrapper, which reads the station address, resets the
 * chip, enables both directions and sets up a PHY if there is one. Sending allocates chip memory,
 * fills it, queues it and waits for completion; receiving copies out the packet at the head of the
 * queue and releases it. The selected bank is state shared by all routines: each one selects what
 * it needs, and the PHY accesses restore what they found.
 */
#include "drivers/net/legacy/smc9000.h"

#include "platform.h"

namespace vesk {

namespace {

constexpr int not_present = error_code(errnum::enodev, errfile_smc9000, 1);
constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_smc9000, 2);
constexpr int no_memory = error_code(errnum::enobufs, errfile_smc9000, 3);
constexpr int tx_timed_out = error_code(errnum::etimedout, errfile_smc9000, 4);

constexpr u16 rcr_soft_reset = 0x8000;
constexpr u16 rcr_rx_on_strip = 0x0300;
constexpr u16 tcr_tx_on_pad = 0x0081;
constexpr u16 tcr_tx_on = 0x0001;
constexpr u16 config_aui = 1u << 8;
constexpr u16 fifo_rx_empty = 0x8000;
constexpr u16 fifo_tx_done = 0x007f;
constexpr u8 alloc_failed = 0x80;
constexpr u16 rx_errors = 0xac00;
constexpr u16 rx_count = 0x07ff;
constexpr u8 control_odd = 0x20;
constexpr u16 tx_status_ok = 0x0001;
// Byte count and status words plus the control word.
constexpr u32 packet_overhead = 6;
// The allocation size goes into a three-bit field of the MMU command, in units of 256 bytes.
constexpr u32 max_pages = 7;
// With the 5 second wait for each attempt, a chip that never answers holds the sender for about
// 150 seconds.
constexpr u32 alloc_attempts = 30;
constexpr u64 alloc_wait_us = 5'000'000;
constexpr u64 tx_wait_us = 5'000'000;
constexpr u64 mii_half_bit_us = 50;
constexpr u32 phy_count = 32;
constexpr u32 reset_reads = 3;

namespace phy {
constexpr u32 control = 0, status = 1, id1 = 2, id2 = 3, advertise = 4, config1 = 18, config2 = 19;
constexpr u16 reset = 0x8000;
constexpr u16 restart_aneg = 0x1200;
constexpr u16 restart_after_fault = 0x3300;
constexpr u16 status_aneg_done = 1u << 5;
constexpr u16 status_remote_fault = 1u << 4;
constexpr u16 config2_value = 0x3fc0;
constexpr u32 reset_looks = 5;
constexpr u32 aneg_looks = 20;
constexpr u64 look_ms = 500;
}  // namespace phy
constexpr u16 mcr_phy_setup = 0x38ac;
constexpr u16 mcr_phy_done = 0x08ac;

struct chip_name {
  u16 id;
  const char* name;
};
constexpr chip_name chip_names[] = {
    {3, "SMC91C90/91C92"}, {4, "SMC91C94"}, {5, "SMC91C95"}, {7, "SMC91C100"}, {8, "SMC91C100FD"}, {9, "SMC91C11xFD"},
};

// The bank-selected registers of the adapter the wrapper holds.
struct smc_io {
  u16 base;
  port_region regs() const { return port_region(base); }
  // A register offset means different things in different banks, so the bank has to be right
  // before each access; the accessors below do not select one themselves.
  void bank(u16 b) const { regs().write16(smc_reg::bank_select, b); }
  u16 read16(u32 reg) const { return regs().read16(reg); }
  u8 read8(u32 reg) const { return regs().read8(reg); }
  void write16(u32 reg, u16 value) const { regs().write16(reg, value); }
  void write8(u32 reg, u8 value) const { regs().write8(reg, value); }
};

// Leaves bank 2 selected, both directions off and all interrupts masked. Whoever wants traffic
// afterwards has to set the transmit and receive control registers again.
void smc9000_chip_reset(u16 base) {
  smc_io io{base};
  io.bank(0);
  io.write16(smc_reg::rcr, rcr_soft_reset);
  // The values do not matter; the reads give the reset time to take effect before it is lifted.
  for (u32 i = 0; i < reset_reads; i++) (void)io.read16(smc_reg::rcr);
  io.write16(smc_reg::rcr, 0);
  io.write16(smc_reg::tcr, 0);
  io.bank(2);
  io.write16(smc_reg::mmu, smc_mmu::reset);
  io.write8(smc_reg::irq_mask, 0);
}

// Clocks the patterns out on the management lines and samples the data
// line after each rising clock edge; the samples, most significant first.
u32 mii_cycle(u16 base, const u8* patterns, u32 count) {
  smc_io io{base};
  // Callers such as phy_setup work in another bank, so theirs is remembered and put back at the
  // end.
  u16 saved_bank = io.read16(smc_reg::bank_select);
  io.bank(3);
  // The register's other bits are kept and only the management lines change.
  u16 keep = static_cast<u16>(io.read16(smc_reg::mgmt) & ~smc_mii::lines);
  u32 samples = 0;
  for (u32 i = 0; i < count; i++) {
    io.write16(smc_reg::mgmt, static_cast<u16>(keep | patterns[i]));
    efi_delay_us(mii_half_bit_us);
    io.write16(smc_reg::mgmt, static_cast<u16>(keep | patterns[i] | smc_mii::clock));
    efi_delay_us(mii_half_bit_us);
    // Only the last 32 samples fit. In a 64-pattern read the earlier ones are shifted out, and
    // they precede the data anyway.
    samples = samples << 1 | ((io.read16(smc_reg::mgmt) & smc_mii::data_in) ? 1 : 0);
  }
  io.write16(smc_reg::mgmt, keep);
  efi_delay_us(mii_half_bit_us);
  // The upper byte of the bank register reads as a signature, so only the bank number is written
  // back.
  io.bank(static_cast<u16>(saved_bank & 7));
  return samples;
}

// Appends the low bits of a value, top bit first, and returns the next free index. The value 5 in
// 4 bits becomes zero, one, zero, one.
u32 put_bits(u8* patterns, u32 at, u32 value, u32 bits) {
  for (u32 i = bits; i-- > 0;) patterns[at++] = static_cast<u8>((value >> i) & 1 ? smc_mii::drive_one : smc_mii::drive_zero);
  return at;
}

// Fills 32 ones, 4 start and operation bits, 5 address bits and 5 register bits, so it returns 46.
// The caller's array must have room for these and for its own tail.
u32 mii_frame_start(u8* patterns, u32 op_bits, u32 phy_address, u32 reg) {
  u32 at = 0;
  for (; at < 32; at++) patterns[at] = smc_mii::drive_one;
  at = put_bits(patterns, at, op_bits, 4);
  at = put_bits(patterns, at, phy_address, 5);
  return put_bits(patterns, at, reg, 5);
}

// Resets the PHY, offers the modes it supports and waits for negotiation. If the reset does not
// end within five looks of 500 ms, it returns with the chip's mode register untouched.
void phy_setup(u16 base, u32 address) {
  smc_io io{base};
  smc9000_mii_write(base, address, phy::control, phy::reset);
  bool ready = false;
  for (u32 i = 0; i < phy::reset_looks && !ready; i++) {
    if (!(smc9000_mii_read(base, address, phy::control) & phy::reset)) {
      ready = true;
      break;
    }
    delay_ms(phy::look_ms);
  }
  if (!ready) return;
  u16 config1 = smc9000_mii_read(base, address, phy::config1);
  smc9000_mii_write(base, address, phy::config2, phy::config2_value);
  io.bank(0);
  io.write16(smc_reg::mcr, mcr_phy_setup);

  u16 status = smc9000_mii_read(base, address, phy::status);
  // Bit 0 marks the advertisement as Ethernet. A status of 0x7800 has bits 11 to 14 set, which
  // become bits 5 to 8 and give 0x01e1.
  u16 advertise = 0x0001;
  // Status bits 15 to 11 (100baseT4, 100baseTX full and half, 10baseT
  // full and half) map onto advertisement bits 9 to 5.
  for (u32 bit = 11; bit <= 15; bit++)
    if (status & (1u << bit)) advertise = static_cast<u16>(advertise | 1u << (bit - 6));
  smc9000_mii_write(base, address, phy::advertise, advertise);
  smc9000_mii_write(base, address, phy::control, phy::restart_aneg);
  // Waits up to 10 seconds. Running out is not an error: the mode register is written all the
  // same.
  for (u32 i = 0; i < phy::aneg_looks; i++) {
    status = smc9000_mii_read(base, address, phy::status);
    if (status & phy::status_aneg_done) break;
    delay_ms(phy::look_ms);
    // A remote fault starts the negotiation over, and the loop goes on with the looks that are
    // left.
    if (status & phy::status_remote_fault) smc9000_mii_write(base, address, phy::control, phy::restart_after_fault);
  }
  u16 mcr = mcr_phy_done;
  if (config1 & 0x80) mcr |= 0x2000;
  if (config1 & 0x40) mcr |= 0x1000;
  io.bank(0);
  io.write16(smc_reg::mcr, mcr);
}

// Values read where no PHY drives the line, or where the answer is no usable identifier.
bool phy_absent(u16 value) { return value == 0 || value == 0xffff || value == 0x8000; }

// Sets up the first address that answers, known or not; the identifiers only decide whether a name
// is printed.
void find_phy(u16 base) {
  for (u32 address = 0; address < phy_count; address++) {
    u16 id1 = smc9000_mii_read(base, address, phy::id1);
    u16 id2 = smc9000_mii_read(base, address, phy::id2);
    if (phy_absent(id1) || phy_absent(id2)) continue;
    if (id1 == 0x0016 && (id2 & 0xfff0) == 0xf840) printf("PHY=LAN83C183 (LAN91C111 Internal)\n");
    if (id1 == 0x0282 && (id2 & 0xfff0) == 0x1c50) printf("PHY=LAN83C180\n");
    phy_setup(base, address);
    return;
  }
  printf("No PHY found\n");
}

// Sends one frame and waits for the chip to finish with it. Only a frame that is too long, a
// failed allocation or a timeout gives an error.
int smc9000_send_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  smc_io io{static_cast<u16>(nic->ioaddr)};
  u32 frame = length + eth_header_length;
  u32 even = (frame + 1) & ~1u;
  // A 1514-byte frame asks for size 5, since 1514 / 256 rounds down to 5. Anything above 7 would
  // spill into the command bits.
  if ((even >> 8) > max_pages) return frame_too_long;

  bool allocated = false;
  for (u32 attempt = 0; attempt < alloc_attempts && !allocated; attempt++) {
    io.bank(2);
    io.write16(smc_reg::mmu, static_cast<u16>(smc_mmu::allocate + (even >> 8)));
    allocated = legacy_wait_us(alloc_wait_us, [&] { return io.read8(smc_reg::irq_status) & smc_irq::alloc_done; });
    if (allocated) {
      // Acknowledged at once, so that the next send does not take this completion for its own.
      io.write8(smc_reg::irq_status, smc_irq::alloc_done);
    } else {
      printf("SMC9000: Memory allocation timed out, resetting MMU.\n");
      // Frees all packet memory in the chip, received packets included, before the next attempt.
      io.write16(smc_reg::mmu, smc_mmu::reset);
    }
  }
  if (!allocated) return no_memory;
  u8 packet = io.read8(smc_reg::alloc_result);
  if (packet & alloc_failed) {
    printf("SMC9000: Memory allocation failed. \n");
    return no_memory;
  }
  // Selects the allocated packet, so that the pointer and data registers below refer to it.
  io.write8(smc_reg::packet_number, packet);

  io.write16(smc_reg::pointer, smc_ptr::write);
  // Everything from here to the enqueue goes through the same data register, so the order of the
  // writes is the layout of the packet.
  io.write16(smc_reg::data, 0);
  // The count covers what the packet holds: the status and count words,
  // the frame's even part and the control word, which carries an odd
  // frame's last byte (as the chip's own receive packets do).
  u32 count = (frame & ~1u) + packet_overhead;
  io.write8(smc_reg::data, static_cast<u8>(count));
  io.write8(smc_reg::data, static_cast<u8>(count >> 8));
  for (u32 i = 0; i < eth_address_length; i += 2) io.write16(smc_reg::data, load_le16(destination + i));
  for (u32 i = 0; i < eth_address_length; i += 2) io.write16(smc_reg::data, load_le16(nic->node_addr + i));
  u8 type_bytes[2];
  store_be16(type_bytes, type);
  // A word is written low byte first, so the big-endian bytes are loaded as little-endian: type
  // 0x0800 is written as 0x0008 and leaves as 08 00.
  io.write16(smc_reg::data, load_le16(type_bytes));
  for (u32 i = 0; i + 1 < length; i += 2) io.write16(smc_reg::data, load_le16(payload + i));
  if (length & 1) {
    io.write8(smc_reg::data, payload[length - 1]);
    io.write8(smc_reg::data, control_odd);
  } else {
    io.write16(smc_reg::data, 0);
  }
  io.write16(smc_reg::mmu, smc_mmu::enqueue);

  if (!legacy_wait_us(tx_wait_us, [&] { return io.read8(smc_reg::irq_status) & smc_irq::tx_done; })) {
    printf("SMC9000: TX timed out, resetting board\n");
    smc9000_chip_reset(io.base);
    return tx_timed_out;
  }
  io.write8(smc_reg::irq_status, smc_irq::tx_done);
  // The low 7 bits name the packet that has completed. It has to be selected before its status can
  // be read and its memory released.
  io.write8(smc_reg::packet_number, static_cast<u8>(io.read16(smc_reg::fifo_ports) & fifo_tx_done));
  io.write16(smc_reg::pointer, smc_ptr::tx_read);
  u16 status = io.read16(smc_reg::data);
  if (!(status & tx_status_ok)) {
    // A failed transmission turns the transmitter off.
    io.bank(0);
    io.write16(smc_reg::tcr, static_cast<u16>(io.read16(smc_reg::tcr) | tcr_tx_on));
    // The MMU register used for the release is in bank 2.
    io.bank(2);
  }
  // Releases the packet after a failed transmission too, or each failure would cost chip memory.
  io.write16(smc_reg::mmu, smc_mmu::release);
  return 0;
}

// Returns 1 when a packet is waiting. Without retrieve it stays in the queue, and a later call can
// still fetch it.
int smc9000_take_frame(wrapped_nic* nic, int retrieve) {
  smc_io io{static_cast<u16>(nic->ioaddr)};
  io.bank(2);
  if (io.read16(smc_reg::fifo_ports) & fifo_rx_empty) return 0;
  if (!retrieve) return 1;
  io.write16(smc_reg::pointer, smc_ptr::rx_read);
  u16 status = io.read16(smc_reg::data);
  u32 count = io.read16(smc_reg::data) & rx_count;
  // A count too short for its own words is as bad as a reported error.
  if ((status & rx_errors) || count < packet_overhead) {
    printf("SMC9000: RX error\n");
    // A bad packet has to be released as well, or it would stay at the head and block those behind
    // it.
    io.write16(smc_reg::mmu, smc_mmu::rx_release);
    return 0;
  }
  legacy_packet_writer out{nic};
  // A count of 66 gives 30 words, or 60 bytes. The last word is the control word: with its odd
  // flag set, its low byte is byte 61 of the frame.
  for (u32 i = 0; i < (count - packet_overhead) / 2; i++) out.put16(io.read16(smc_reg::data));
  u16 last = io.read16(smc_reg::data);
  if ((last >> 8) & control_odd) out.put8(static_cast<u8>(last));
  out.finish();
  io.write16(smc_reg::mmu, smc_mmu::rx_release);
  return 1;
}

constexpr wrapped_nic_ops smc9000_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = smc9000_take_frame,
    .transmit = smc9000_send_frame,
    .irq = legacy_wrap_irq_stub,
};

// The wrapper's start routine: returns 1 with the adapter running, or 0 for an unknown chip, which
// is left without a reset.
int smc9000_start(wrapped_nic* nic, hw_device* dev) {
  isa_card* card = isa_card_from_dev(dev);
  nic->irqno = 0;
  nic->ioaddr = card->ioaddr;
  smc_io io{card->ioaddr};
  io.bank(1);
  for (u32 i = 0; i < eth_address_length; i++) nic->node_addr[i] = io.read8(smc_reg::station + i);
  io.bank(0);
  // A multiplier from 0 to 7 times a count of units of 256 bytes: multiplier 1 and count 0x18 give
  // 6144. The result is only printed.
  u32 ram = ((io.read16(smc_reg::mcr) >> 9) & 7) * (io.read16(smc_reg::mir) & 0xff) * 256;
  io.bank(3);
  u16 revision = io.read16(smc_reg::revision);
  const char* name = smc9000_chip_name(revision);
  if (!name) return 0;
  io.bank(1);
  // Read before the reset and written back after it, so that the choice of connector survives.
  u16 config = io.read16(smc_reg::config);
  const char* interface = config & config_aui ? "AUI" : "TP";

  smc9000_chip_reset(card->ioaddr);
  printf("SMC9000 %s\n", "Version 0.99 98-09-30");
  printf("%s rev:%d I/O port:%hX Interface:%s RAM:%d bytes \n", name, revision & 0x0f, card->ioaddr, interface, ram);
  io.bank(0);
  io.write16(smc_reg::tcr, tcr_tx_on_pad);
  io.write16(smc_reg::rcr, rcr_rx_on_strip);
  io.bank(1);
  io.write16(smc_reg::config, config);
  find_phy(card->ioaddr);
  nic->ops = &smc9000_ops;
  return 1;
}

void smc9000_stop(wrapped_nic* nic, hw_device*) {
  smc_io io{static_cast<u16>(nic->ioaddr)};
  smc9000_chip_reset(io.base);
  io.bank(2);
  io.write8(smc_reg::irq_mask, 0);
  io.bank(0);
  io.write8(smc_reg::rcr, 0);
  io.write8(smc_reg::tcr, 0);
}

// These two keep the wrapper's network device in the card's private pointer, where detaching finds
// it again.
void smc9000_store(hw_device* dev, network_device* netdev) { isa_card_from_dev(dev)->priv = netdev; }
network_device* smc9000_fetch(hw_device* dev) { return static_cast<network_device*>(isa_card_from_dev(dev)->priv); }

// The first check only reads, so ports without the signature are never written. The signature must
// still be there after a bank write, then the chip must report its own address and a known
// revision.
[[nodiscard]] int smc9000_present(u16 base) {
  smc_io io{base};
  if ((io.read16(smc_reg::bank_select) >> 8) != smc_bank_signature) return not_present;
  io.bank(0);
  if ((io.read16(smc_reg::bank_select) >> 8) != smc_bank_signature) return not_present;
  io.bank(1);
  // The chip holds its address shifted up by three: 0x1800 gives 0x300. The mask keeps bits 5 to
  // 9.
  if (((io.read16(smc_reg::base) >> 3) & 0x3e0) != base) return not_present;
  io.bank(3);
  if (!smc9000_chip_name(io.read16(smc_reg::revision))) return not_present;
  return 0;
}

}  // namespace

const char* smc9000_chip_name(u16 revision) {
  // The upper nibble is the chip and the lower its revision: 0x45 is found in the table as id 4,
  // while 0x46 is an SMC91C96. An unknown id gives null, which callers take as no chip.
  u16 id = (revision >> 4) & 0x0f;
  if (id == 4 && (revision & 0x0f) > 5) return "SMC91C96";
  for (const chip_name& c : chip_names)
    if (c.id == id) return c.name;
  return nullptr;
}

u16 smc9000_mii_read(u16 base, u32 phy_address, u32 reg) {
  u8 patterns[64];
  // 0x6 is 0110, start bits and then read. After the 46 driven bits the line is released for the
  // remaining 18, in which the PHY answers.
  u32 at = mii_frame_start(patterns, 0x6, phy_address, reg);
  while (at < 64) patterns[at++] = smc_mii::release;
  u32 samples = mii_cycle(base, patterns, 64);
  // The value is in the 16 samples before the last one.
  return static_cast<u16>(samples >> 1);
}

void smc9000_mii_write(u16 base, u32 phy_address, u32 reg, u16 value) {
  u8 patterns[65];
  // 0x5 is 0101, start bits and then write. Two turnaround bits, 16 data bits and a final release
  // bring the 46 patterns to 65, exactly the size of the array.
  u32 at = mii_frame_start(patterns, 0x5, phy_address, reg);
  patterns[at++] = smc_mii::release;
  patterns[at++] = smc_mii::release;
  at = put_bits(patterns, at, value, 16);
  patterns[at++] = smc_mii::release;
  (void)mii_cycle(base, patterns, at);
}

// Steps of 0x20, the spacing that the address comparison in smc9000_present can tell apart.
constinit const u16 smc9000_addresses[16] = {
    0x200, 0x220, 0x240, 0x260, 0x280, 0x2a0, 0x2c0, 0x2e0,
    0x300, 0x320, 0x340, 0x360, 0x380, 0x3a0, 0x3c0, 0x3e0,
};

int smc9000_probe(isa_card* card) {
  // A busy wrapper would refuse the card anyway: leave the ports alone
  // (another old driver may run an adapter at this address).
  if (int rc = legacy_wrap_check_free(); rc != 0) return rc;
  // Comes before attaching, so the wrapper is taken only when a chip has answered at this address.
  if (int rc = smc9000_present(card->ioaddr); rc != 0) return rc;
  return legacy_wrap_attach(&card->dev, smc9000_store, &card->dev, smc9000_start, smc9000_stop);
}

void smc9000_remove(isa_card* card) { legacy_wrap_detach(&card->dev, smc9000_fetch, smc9000_stop); }

}  // namespace vesk
