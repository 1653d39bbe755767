/*
 * Drives an ISA Ethernet adapter whose frames lie in on-board memory, reached by setting a host
 * address and then streaming words through one data port. Probing checks the ID register; starting
 * picks a register layout from what the EEPROM answers, programs the three register banks and
 * enables the receiver. After that, sending and polling keep their cursors in the one global
 * state, so the code serves a single adapter. Banks reuse the same offsets, so code that leaves
 * bank 0 has to select it again before a frame is sent or polled.
 */
#include "drivers/net/legacy/eepro.h"

#include "platform.h"

namespace vesk {

constinit eepro_state eepro = {};

namespace {

constexpr int not_present = error_code(errnum::enodev, errfile_eepro, 1);
constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_eepro, 2);

constexpr u8 id_mask = 0x2c;
constexpr u8 id_value = 0x24;
constexpr u32 id_counter_shift = 6;
constexpr u32 memory_size = 0x8000;
constexpr u16 read_command = 0x180;  // + word: start bit, read, six address bits
constexpr u32 command_bits = 9;
constexpr u32 word_bits = 16;
constexpr u64 eeprom_half_us = 40;
constexpr u16 event_complete = 8;
constexpr u16 status_mask = 0x2d81;
constexpr u16 status_good = 0x2000;
constexpr u16 count_mask = 0x3fff;
constexpr u16 block_command = 4;
constexpr u32 block_header = 8;
constexpr u32 settle_rounds = 20;
// Reads of the data port in one round of the settling after a send: the
// adapter may never show the bit, so the loop needs an end of its own.
constexpr u32 settle_reads = 64;
constexpr u16 settle_done_bit = 0x80;
constexpr u16 pause_port = 0x80;
constexpr u64 stop_wait_us = 255;
constexpr u8 b0_config_value = 0x0f;
constexpr u8 b2_config1_set = 0xe0;
constexpr u8 b2_config2_set = 0x14;
constexpr u8 b2_config3_keep = 0x3f;

port_region regs(u16 base) { return port_region(base); }
u16 io_base(wrapped_nic* nic) { return static_cast<u16>(nic->ioaddr); }
void command(u16 base, u8 value) { regs(base).write8(eepro_reg::command, value); }
// Transmit blocks get the memory the receive area leaves. With 24 KiB for receiving, layout 0
// starts them at 0x6000; in layout 3 the sum is 0x8000, which the mask wraps to 0.
u32 tx_area_start() { return (eepro.rx_base + eepro.rx_size) & 0x7f00; }
// The last page a block may reach before the next goes to the start.
u32 tx_last_page() { return (((eepro.rx_base + eepro.rx_size) % memory_size) + 0x7ffe - eepro.rx_size) & ~0xffu; }

// Has to run before eepro_read_word, which takes the EEPROM register's offset from here. The
// transmit limit registers trade places between the two layouts.
void use_layout(u8 variant) {
  eepro.variant = variant;
  eepro.eeprom_reg = variant ? 0x0b : 0x0a;
  eepro.tx_lower_reg = variant ? 0x0b : 0x0a;
  eepro.tx_upper_reg = variant ? 0x0a : 0x0b;
  eepro.rx_size = eepro_rx_size;
  // Layout 0 receives at the bottom of the memory, the other at the top: 0x8000 - 0x6000 = 0x2000
  // for 24 KiB.
  eepro.rx_base = variant ? memory_size - eepro_rx_size : 0;
  eepro.rx_end = eepro.rx_base + eepro.rx_size;
}

// Where the receiver starts: the receive area's first page, empty.
void rx_start(u16 base) {
  port_region io = regs(base);
  command(base, eepro_cmd::bank0);
  eepro.current_rx = eepro.rx_base & ~0xffu;
  io.write16(eepro_reg::rx_start, static_cast<u16>(eepro.current_rx));
  // The stop lies in the area's last page: for a 24 KiB area at 0, 0x5ffe is cut to 0x5f00 and
  // becomes 0x5ffe again.
  io.write16(eepro_reg::rx_stop, static_cast<u16>(((eepro.rx_base + eepro.rx_size - 2) & ~0xffu) + 0xfe));
  io.write16(eepro_reg::host_address, static_cast<u16>(eepro.current_rx));
  // Clears the first record's event word through the host address just set; otherwise a poll could
  // take leftover memory for a finished frame.
  io.write16(eepro_reg::data, 0);
}

int eepro_send_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  u16 base = io_base(nic);
  port_region io = regs(base);
  if (length + eth_header_length > legacy_packet_size) return frame_too_long;
  // Eight bytes of block header, the Ethernet header, the payload rounded up to a word and a
  // closing zero word. A payload of 46 gives 62 + 8 = 70 bytes, of 47 gives 64 + 8 = 72.
  u32 block = ((length + 16 + 1) & ~1u) + block_header;
  u32 at = eepro.next_tx;
  u32 end = at + block;
  // A block is never split across the end of the transmit area. With 24 KiB for receiving the
  // limit is 0x7f00 in layout 0 and 0x1f00 in layout 3; a block that would reach it moves to the
  // start whole.
  if (end >= tx_last_page()) {
    at = tx_area_start();
    end = at + block;
  }
  io.write16(eepro_reg::host_address, static_cast<u16>(at));
  io.write16(eepro_reg::data, block_command);
  io.write16(eepro_reg::data, 0);
  io.write16(eepro_reg::data, static_cast<u16>(end));
  io.write16(eepro_reg::data, static_cast<u16>(length + eth_header_length));
  for (u32 i = 0; i < eth_address_length; i += 2) io.write16(eepro_reg::data, load_le16(destination + i));
  for (u32 i = 0; i < eth_address_length; i += 2) io.write16(eepro_reg::data, load_le16(nic->node_addr + i));
  u8 type_bytes[2];
  store_be16(type_bytes, type);
  io.write16(eepro_reg::data, load_le16(type_bytes));
  for (u32 i = 0; i + 1 < length; i += 2) io.write16(eepro_reg::data, load_le16(payload + i));
  // The last odd byte goes out as the low half of a word with a zero above it, so nothing is read
  // past the payload.
  if (length & 1) io.write16(eepro_reg::data, payload[length - 1]);
  io.write16(eepro_reg::data, 0);

  (void)io.read16(eepro_reg::data);
  io.write16(eepro_reg::tx_start, static_cast<u16>(at));
  command(base, eepro_cmd::transmit);
  eepro.next_tx = end;
  // The break leaves just the inner loop, so all 20 rounds run and the wait is at least 20 * 40 =
  // 800 us. The result is 0 whether or not the bit ever cleared.
  for (u32 round = 0; round < settle_rounds; round++) {
    for (u32 i = 0; i < settle_reads; i++)
      if (!(io.read16(eepro_reg::data) & settle_done_bit)) break;
    efi_delay_us(eeprom_half_us);
  }
  return 0;
}

// A record starts on a word, with its header inside the receive area.
bool in_rx_area(u32 address) {
  return !(address & 1) && address >= eepro.rx_base && address + block_header <= eepro.rx_end;
}

int eepro_take_frame(wrapped_nic* nic, int retrieve) {
  u16 base = io_base(nic);
  port_region io = regs(base);
  // Set again on each poll, because sending moves the same host address. The reads below then step
  // through the record in order: event, status, link, count, data.
  io.write16(eepro_reg::host_address, static_cast<u16>(eepro.current_rx));
  if (io.read16(eepro_reg::data) != event_complete) return 0;
  // Nothing has advanced yet, so a later call with retrieve set finds the same record.
  if (!retrieve) return 1;
  u16 status = io.read16(eepro_reg::data);
  u32 next = io.read16(eepro_reg::data);
  u32 count = io.read16(eepro_reg::data) & count_mask;
  u32 old = eepro.current_rx;
  bool good = (status & status_mask) == status_good;
  if (!good) {
    printf("Receive error %hX\n", status);
  } else {
    legacy_packet_writer out{nic};
    // The port gives whole words, low byte first. A count of 61 takes 31 reads, and the high byte
    // of the last one is dropped.
    for (u32 i = 0; i < (count + 1) / 2; i++) {
      u16 word = io.read16(eepro_reg::data);
      out.put8(static_cast<u8>(word));
      if (2 * i + 1 < count) out.put8(static_cast<u8>(word >> 8));
    }
    out.finish();
  }
  // On to the next record when its link, which the adapter wrote, lies in
  // the receive area; else the receiver starts again on an empty area, so
  // that no record outside it is ever read as one.
  if (in_rx_area(next)) {
    eepro.current_rx = next;
    // Moves the stop to the last byte of the record just consumed, so that its memory can be
    // filled again. A record at 0 with 60 bytes puts it at 67. A bad frame gives its space back
    // the same way.
    io.write16(eepro_reg::rx_stop, static_cast<u16>(old + count + block_header - 1));
  } else {
    command(base, eepro_cmd::rx_stop);
    rx_start(base);
    command(base, eepro_cmd::rx_enable);
  }
  return good ? 1 : 0;
}

constexpr wrapped_nic_ops eepro_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = eepro_take_frame,
    .transmit = eepro_send_frame,
    .irq = legacy_wrap_irq_stub,
};

int eepro_start(wrapped_nic* nic, hw_device* dev) {
  isa_card* card = isa_card_from_dev(dev);
  nic->irqno = 0;
  nic->ioaddr = card->ioaddr;
  u16 base = card->ioaddr;
  port_region io = regs(base);
  // Clears the cursors of an earlier run. The layout has to be chosen after this and before the
  // first EEPROM read.
  eepro = {};
  use_layout(0);
  u16 word2 = eepro_read_word(base, 2);
  // All zeros or all ones means the EEPROM did not answer at layout 0's register, so the word is
  // read again through the other layout.
  if (word2 == 0 || word2 == 0xffff) {
    use_layout(3);
    word2 = eepro_read_word(base, 2);
  }
  u16 word3 = eepro_read_word(base, 3);
  u16 word4 = eepro_read_word(base, 4);
  // The EEPROM holds the address backwards: word 4 has the first two bytes, high byte first, and
  // word 2 the last two.
  store_be16(nic->node_addr, word4);
  store_be16(nic->node_addr + 2, word3);
  store_be16(nic->node_addr + 4, word2);
  u16 word5 = eepro_read_word(base, 5);
  printf(", Rx mem %dK, if %s\n", (eepro.rx_end - eepro.rx_base) / 1024, word5 & 1 ? "BNC" : "TP");

  // The EEPROM reads left bank 0 selected, while the station address and the three configuration
  // registers below are in bank 2.
  command(base, eepro_cmd::bank2);
  u8 ee = io.read8(eepro.eeprom_reg);
  if (ee & eepro_ee::turn_off) io.write8(eepro.eeprom_reg, static_cast<u8>(ee & ~eepro_ee::turn_off));
  for (u32 i = 0; i < eth_address_length; i++) io.write8(eepro_reg::station + i, nic->node_addr[i]);
  io.write8(eepro_reg::b2_config1, static_cast<u8>(io.read8(eepro_reg::b2_config1) | b2_config1_set));
  io.write8(eepro_reg::b2_config2, static_cast<u8>(io.read8(eepro_reg::b2_config2) | b2_config2_set));
  io.write8(eepro_reg::b2_config3, static_cast<u8>(io.read8(eepro_reg::b2_config3) & b2_config3_keep));

  command(base, eepro_cmd::bank1);
  // The limits are written as page numbers. With 24 KiB for receiving, layout 0 gets receive 0x00
  // to 0x5f and transmit 0x60 to 0x7f; layout 3 gets receive 0x20 to 0x7f and transmit 0x00 to
  // 0x1f.
  u32 t = (eepro.rx_base + eepro.rx_size) % memory_size;
  io.write8(eepro_reg::rx_lower, static_cast<u8>(eepro.rx_base >> 8));
  io.write8(eepro_reg::rx_upper, static_cast<u8>((eepro.rx_base + eepro.rx_size - 2) >> 8));
  io.write8(eepro.tx_lower_reg, static_cast<u8>(t >> 8));
  io.write8(eepro.tx_upper_reg, static_cast<u8>((t - eepro.rx_size + 0x7ffe) >> 8));

  command(base, eepro_cmd::bank0);
  io.write8(eepro_reg::b0_config, b0_config_value);
  rx_start(base);
  io.write16(eepro_reg::tx_start, static_cast<u16>(tx_area_start()));
  // The two port reads after the reset only pass time before the receiver is enabled.
  command(base, eepro_cmd::selective_reset);
  (void)inb(pause_port);
  (void)inb(pause_port);
  eepro.next_tx = tx_area_start();
  command(base, eepro_cmd::rx_enable);
  nic->ops = &eepro_ops;
  return 1;
}

void eepro_stop(wrapped_nic* nic, hw_device*) {
  u16 base = io_base(nic);
  command(base, eepro_cmd::bank0);
  command(base, eepro_cmd::rx_stop);
  eepro.next_tx = tx_area_start();
  command(base, eepro_cmd::reset);
  efi_delay_us(stop_wait_us);
}

void eepro_store(hw_device* dev, network_device* netdev) { isa_card_from_dev(dev)->priv = netdev; }
network_device* eepro_fetch(hw_device* dev) { return static_cast<network_device*>(isa_card_from_dev(dev)->priv); }

// The ID register's counter moves on at every read: an empty port or
// another adapter does not count.
[[nodiscard]] int eepro_present(u16 base) {
  u8 first = regs(base).read8(eepro_reg::id);
  u8 second = regs(base).read8(eepro_reg::id);
  if ((first & id_mask) != id_value) return not_present;
  // The counter has two bits and wraps: a first read of 0xe4 holds 3, so the second must hold 0,
  // as 0x24 does.
  if (((second >> id_counter_shift) & 3) != (((first >> id_counter_shift) + 1) & 3)) return not_present;
  return 0;
}

}  // namespace

// Clocks one word out of the EEPROM bit by bit, which takes about 2 ms of delays, and leaves bank
// 0 selected whatever bank was set before. The word number must stay below 64, or it would spill
// into the read opcode.
u16 eepro_read_word(u16 base, u32 word) {
  port_region io = regs(base);
  if (eepro.variant) {
    command(base, eepro_cmd::bank1);
    io.write8(eepro_reg::b1_config, 0);
  }
  command(base, eepro_cmd::bank2);
  u32 reg = eepro.eeprom_reg;
  io.write8(reg, eepro_ee::select);
  u32 bits = read_command + word;
  // Sent from the highest bit down: word 2 makes 0x182, or 110000010. Each data bit is set before
  // the clock rises and held until after it falls.
  for (u32 i = command_bits; i-- > 0;) {
    u8 v = (bits >> i) & 1 ? eepro_ee::select | eepro_ee::data_in : eepro_ee::select;
    io.write8(reg, v);
    io.write8(reg, static_cast<u8>(v | eepro_ee::clock));
    efi_delay_us(eeprom_half_us);
    io.write8(reg, v);
    efi_delay_us(eeprom_half_us);
  }
  io.write8(reg, eepro_ee::select);
  u16 value = 0;
  for (u32 i = 0; i < word_bits; i++) {
    io.write8(reg, eepro_ee::select | eepro_ee::clock);
    efi_delay_us(eeprom_half_us);
    value = static_cast<u16>(value << 1 | ((io.read8(reg) & eepro_ee::data_out) ? 1 : 0));
    io.write8(reg, eepro_ee::select);
    efi_delay_us(eeprom_half_us);
  }
  // One clock pulse with select dropped ends the read, so the next one begins from an idle EEPROM.
  io.write8(reg, eepro_ee::clock);
  efi_delay_us(eeprom_half_us);
  io.write8(reg, 0);
  efi_delay_us(eeprom_half_us);
  command(base, eepro_cmd::bank0);
  return value;
}

constinit const u16 eepro_addresses[9] = {0x300, 0x210, 0x240, 0x280, 0x2c0, 0x200, 0x320, 0x340, 0x360};

int eepro_probe(isa_card* card) {
  // Comes before any port access, so a refusal here leaves the hardware untouched.
  if (int rc = legacy_wrap_check_free(); rc != 0) return rc;
  if (int rc = eepro_present(card->ioaddr); rc != 0) return rc;
  return legacy_wrap_attach(&card->dev, eepro_store, &card->dev, eepro_start, eepro_stop);
}

void eepro_remove(isa_card* card) { legacy_wrap_detach(&card->dev, eepro_fetch, eepro_stop); }

}  // namespace vesk
