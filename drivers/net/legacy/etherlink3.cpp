/*
 * Brings an EtherLink III adapter up, moves frames through its FIFO by port I/O and shuts it down
 * again, all by polling. The probe checks the product word and the fitted medium, puts the adapter
 * in a known state through etherlink3_disable, programs it and installs the ops table last. From
 * then on poll and transmit reach el3_take and el3_send, which get their register offsets as an
 * argument so that other layouts can share them. The selected register window is hidden shared
 * state: EEPROM and configuration need window 0, the data path window 1.
 */
#include "drivers/net/legacy/etherlink3.h"

#include "platform.h"

namespace vesk {

// These offsets are valid only while window 1 is selected. The probe ends in that window, while
// etherlink3_eeprom_read and etherlink3_disable leave window 0 behind.
constexpr el3_layout el3_window1 = {
    .fifo = el3_reg::fifo,
    .rx_status = el3_reg::rx_status,
    .tx_status = el3_reg::tx_status,
    .tx_free = el3_reg::tx_free,
    .tx_errors = el3_tx::errors,
};

// Holds tp until a probe has run. A probe that fails returns before the assignment, so the
// previous value survives it.
constinit el3_media etherlink3_media = el3_media::tp;

namespace {

constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_etherlink3, 1);
constexpr int fifo_full = error_code(errnum::etimedout, errfile_etherlink3, 2);

constexpr u32 max_frame = legacy_packet_size;
// The status stack holds at most this many entries.
constexpr u32 tx_status_depth = 31;
// Every entry of the transmit status stack is popped within these.
constexpr u32 tx_status_pops = 32;
constexpr u32 eeprom_polls = 1000;
// A command finishes within microseconds; one that does not is given up
// after this.
constexpr u64 command_wait_us = 10'000;
// The FIFO drains a full frame onto a 10 Mbit/s wire in under 2 ms.
constexpr u64 fifo_wait_us = 50'000;
// A frame still coming in off the wire is read on for this long at most:
// a 10 Mbit/s wire brings a whole frame in about 1.2 ms.
constexpr u32 rx_continue_polls = 20;
constexpr u64 media_tp_settle_ms = 2000;

// Includes rx_complete (0x10), the bit the poll tests, but not the latch bit (0x01), which is why
// the poll acknowledges the latch with a command of its own.
constexpr u16 irq_mask_all = 0x3e;
constexpr u16 rx_filter_station_broadcast_group = 0x07;
constexpr u16 resource_config_reset = 0x0f00;
constexpr u16 media_tp_on = 0xc0;
// The connector type in bits 14-15 of the address configuration.
constexpr u32 connector_shift = 14;
enum : u16 { connector_tp = 0, connector_aui = 1, connector_unknown = 2, connector_coax = 3 };

void command(u16 base, u16 value) { outw(value, static_cast<u16>(base + el3_reg::command)); }
u16 status(u16 base) { return inw(static_cast<u16>(base + el3_reg::command)); }
// The window number is the command's argument: window 4 is sent as 0x0804. The selection lasts
// until the next call, so code that switches windows must switch back for whoever runs next.
void select_window(u16 base, u16 w) { command(base, static_cast<u16>(el3_cmd::window + w)); }

// Gives up after about 1 ms, 1000 polls with 1 us between them.
bool eeprom_ready(port_region io) {
  for (u32 i = 0; i < eeprom_polls; i++) {
    if (!(io.read16(el3_reg::eeprom_command) & el3_eeprom_busy)) return true;
    efi_delay_us(1);
  }
  return false;
}

// Takes whole words first and a single byte last, so an odd count does not pull a byte too many
// from the FIFO: 61 bytes are 30 words and one byte.
void read_fifo(port_region io, u32 fifo, legacy_packet_writer& out, u32 count) {
  for (u32 i = 0; i < count / 2; i++) out.put16(io.read16(fifo));
  if (count & 1) out.put8(io.read8(fifo));
}

int etherlink3_poll(wrapped_nic* nic, int retrieve);

int etherlink3_transmit(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  return el3_send(static_cast<u16>(nic->ioaddr), el3_window1, nic, destination, type, length, payload);
}

void etherlink3_irq_stub(wrapped_nic*, int) {}

constexpr wrapped_nic_ops etherlink3_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = etherlink3_poll,
    .transmit = etherlink3_transmit,
    .irq = etherlink3_irq_stub,
};

int etherlink3_poll(wrapped_nic* nic, int retrieve) {
  u16 base = static_cast<u16>(nic->ioaddr);
  u16 s = status(base);
  if (!(s & el3_status::rx_complete)) {
    // Only the bits seen in this status read are acknowledged, so an event that arrives in between
    // stays visible to the next poll.
    command(base, static_cast<u16>(el3_cmd::ack_irq + (s & irq_mask_all)));
    command(base, static_cast<u16>(el3_cmd::ack_irq + el3_status::latch));
    return 0;
  }
  // A peek answers from the receive status alone and leaves the frame in the FIFO for a later call
  // with retrieve set.
  if (!retrieve) {
    u16 rx = port_region(base).read16(el3_reg::rx_status);
    return !(rx & el3_rx::error) && (rx & el3_rx::count) ? 1 : 0;
  }
  return el3_take(base, el3_window1, nic, false);
}

}  // namespace

// The result of the wait is dropped: after the time limit callers go on as if the command had
// finished.
void el3_wait_command(u16 base) {
  (void)legacy_wait_us(command_wait_us, [base] { return !(status(base) & el3_status::in_progress); });
}

int el3_send(u16 base, const el3_layout& at, wrapped_nic* nic, const u8* destination, u16 type, u32 length,
             const u8* payload) {
  port_region io(base);
  u32 frame = length + eth_header_length;
  // Bytes up to the next multiple of four: a 47-byte payload makes a 61-byte frame and 3 bytes of
  // padding, while a 60-byte frame needs none.
  u32 padding = (4 - frame % 4) % 4;
  // The limit is the frame's: the padding only rounds what goes into the
  // FIFO up to whole double words, so a full 1514-byte frame is sent.
  if (frame > max_frame) return frame_too_long;

  // Results of earlier frames are popped here, before the new one. A failed transmission is
  // therefore noticed only by the next send, and no caller is told of it.
  for (u32 i = 0; i < tx_status_pops; i++) {
    u8 tx = io.read8(at.tx_status);
    if (!(tx & el3_tx::present)) break;
    if (tx & at.tx_errors) {
      // An error stops the transmitter, and the reset leaves it disabled, so it has to be enabled
      // again before the new frame can go out.
      command(base, el3_cmd::tx_reset);
      command(base, el3_cmd::tx_enable);
    }
    // Writing the status register pops the top entry and brings up the next one.
    io.write8(at.tx_status, 0);
  }
  // The extra 4 bytes are the two words written ahead of the frame: 61 + 3 + 4 = 68. Waiting for
  // the full amount first means a timeout returns with nothing of the frame in the FIFO.
  u32 needed = frame + padding + 4;
  if (!legacy_wait_us(fifo_wait_us, [&] { return io.read16(at.tx_free) >= needed; })) return fifo_full;

  // The length given to the adapter excludes the padding, so the padding bytes fill the FIFO but
  // are not part of the frame.
  io.write16(at.fifo, static_cast<u16>(frame));
  io.write16(at.fifo, 0);
  for (u32 i = 0; i < eth_address_length; i += 2) io.write16(at.fifo, load_le16(destination + i));
  for (u32 i = 0; i < eth_address_length; i += 2) io.write16(at.fifo, load_le16(nic->node_addr + i));
  u8 type_bytes[2];
  // The port sends the low byte first, so the type is laid out in network order and loaded back
  // little-endian: 0x0800 becomes the word 0x0008 and leaves as 08 00.
  store_be16(type_bytes, type);
  io.write16(at.fifo, load_le16(type_bytes));
  for (u32 i = 0; i + 1 < length; i += 2) io.write16(at.fifo, load_le16(payload + i));
  if (length & 1) io.write8(at.fifo, payload[length - 1]);
  for (u32 i = 0; i < padding; i++) io.write8(at.fifo, 0);
  el3_wait_command(base);
  return 0;
}

int el3_take(u16 base, const el3_layout& at, wrapped_nic* nic, bool report_errors) {
  port_region io(base);
  u16 rx = io.read16(at.rx_status);
  if (rx & el3_rx::error) {
    if (report_errors) printf("RxDError\n");
    // A damaged frame is dropped here, otherwise it would stay at the head of the FIFO and hide
    // the frames behind it.
    command(base, el3_cmd::rx_discard);
    el3_wait_command(base);
    return 0;
  }
  u32 count = rx & el3_rx::count;
  // Nothing has arrived yet, so nothing is discarded and a later poll can still pick the frame up.
  if (count == 0) return 0;
  legacy_packet_writer out{nic};
  read_fifo(io, at.fifo, out, count);
  // The rest of a frame still coming in: read on while the adapter says
  // more is due, but never longer than a frame takes, nor past the room
  // (what is left is discarded with the frame).
  for (u32 i = 0; i < rx_continue_polls && !out.full(); i++) {
    rx = io.read16(at.rx_status);
    u32 more = rx & el3_rx::count;
    if (more) read_fifo(io, at.fifo, out, more);
    // Tested after the read, so the bytes reported together with the final status are taken before
    // the loop ends.
    if (!(rx & el3_rx::incomplete)) break;
    delay_ms(1);
  }
  out.finish();
  command(base, el3_cmd::rx_discard);
  el3_wait_command(base);
  return 1;
}

u16 etherlink3_eeprom_read(u16 base, u8 word) {
  port_region io(base);
  select_window(base, 0);
  // The EEPROM must be idle to accept the read command, and idle again before the data register
  // holds the word.
  if (!eeprom_ready(io)) return 0xffff;
  io.write16(el3_reg::eeprom_command, static_cast<u16>(el3_eeprom_read + word));
  if (!eeprom_ready(io)) return 0xffff;
  return io.read16(el3_reg::eeprom_data);
}

void etherlink3_disable(wrapped_nic* nic) {
  u16 base = static_cast<u16>(nic->ioaddr);
  port_region io(base);
  command(base, el3_cmd::rx_disable);
  command(base, el3_cmd::rx_discard);
  el3_wait_command(base);
  command(base, el3_cmd::tx_disable);
  command(base, el3_cmd::stop_coax);
  delay_ms(1);
  command(base, el3_cmd::rx_reset);
  command(base, el3_cmd::tx_reset);
  command(base, static_cast<u16>(el3_cmd::ack_irq + el3_status::latch));
  command(base, el3_cmd::set_status_enable);
  command(base, el3_cmd::set_irq_enable);
  command(base, el3_cmd::set_rx_filter);
  el3_wait_command(base);
  // The two configuration registers below exist only in window 0.
  select_window(base, 0);
  io.write16(el3_reg::config_control, 0);
  io.write16(el3_reg::resource_config, resource_config_reset);
}

int etherlink3_probe_common(wrapped_nic* nic, u16 product, u16 mask) {
  u16 base = static_cast<u16>(nic->ioaddr);
  port_region io(base);
  u16 word = etherlink3_eeprom_read(base, el3_word::product);
  if ((word & mask) != product) {
    printf("EEPROM Product ID is incorrect (%hx & %hx != %hx)\n", word, mask, product);
    return 0;
  }

  select_window(base, 0);
  u16 config = io.read16(el3_reg::config_control);
  // The top two bits select the connector: 0xc000 >> 14 is 3, coax. The choice is then checked
  // against the media bits in config.
  u16 connector = static_cast<u16>(io.read16(el3_reg::address_config) >> connector_shift);
  el3_media media;
  switch (connector) {
    case connector_tp:
      if (!(config & el3_config::tp)) {
        printf("10baseT not present\n");
        return 0;
      }
      printf("10baseT\n");
      media = el3_media::tp;
      break;
    case connector_aui:
      if (!(config & el3_config::aui)) {
        printf("10base5 not present\n");
        return 0;
      }
      printf("10base5\n");
      media = el3_media::aui;
      break;
    case connector_coax:
      if (!(config & el3_config::coax)) {
        printf("10base2 not present\n");
        return 0;
      }
      printf("10base2\n");
      media = el3_media::coax;
      break;
    default:
      printf("unknown connector\n");
      return 0;
  }
  etherlink3_media = media;

  for (u8 i = 0; i < 3; i++) {
    u16 w = etherlink3_eeprom_read(base, static_cast<u8>(el3_word::station + i));
    // Each EEPROM word holds two address bytes, high byte first: 0x1234 in word 0 gives
    // node_addr[0] = 0x12 and node_addr[1] = 0x34.
    store_be16(nic->node_addr + 2 * i, w);
  }

  etherlink3_disable(nic);
  select_window(base, 0);
  io.write16(el3_reg::config_control, el3_config::enable);
  select_window(base, 2);
  for (u32 i = 0; i < eth_address_length; i++) io.write8(el3_reg::station_address + i, nic->node_addr[i]);

  command(base, el3_cmd::rx_reset);
  command(base, el3_cmd::tx_reset);
  select_window(base, 1);
  for (u32 i = 0; i < tx_status_depth; i++) (void)io.read8(el3_reg::tx_status);

  command(base, static_cast<u16>(el3_cmd::ack_irq + 0xff));
  // Status bits are enabled so that the poll can see them, while the next command enables no
  // interrupt at all.
  command(base, static_cast<u16>(el3_cmd::set_status_enable + irq_mask_all));
  command(base, el3_cmd::set_irq_enable);
  command(base, static_cast<u16>(el3_cmd::set_rx_filter + rx_filter_station_broadcast_group));

  switch (media) {
    case el3_media::coax:
      command(base, el3_cmd::start_coax);
      delay_ms(1);
      break;
    case el3_media::tp:
      select_window(base, 4);
      io.write16(el3_reg::media_status, media_tp_on);
      delay_ms(media_tp_settle_ms);
      // Back to window 1, where the data path expects to find its registers.
      select_window(base, 1);
      break;
    case el3_media::aui: break;
  }

  command(base, el3_cmd::rx_enable);
  command(base, el3_cmd::tx_enable);
  // Both threshold constants already carry their argument in the low bits, so nothing is added
  // here.
  command(base, el3_cmd::rx_early_threshold);
  command(base, el3_cmd::tx_start_threshold);
  nic->ops = &etherlink3_ops;
  return 1;
}

}  // namespace vesk
