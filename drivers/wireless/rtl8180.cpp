// The RTL8180/8185 MAC: probe through the three-wire EEPROM, the descriptor
// rings, the baseband and the 802.11 driver operations. The radio chip is
// programmed by one of the RF modules (rtl8180_rf.cpp).
#include "drivers/wireless/rtl8180.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 mac0 = 0x00;  // 32 bits, then 16 bits at 0x04
constexpr u32 mac4 = 0x04;
constexpr u32 multicast0 = 0x08;
constexpr u32 multicast1 = 0x0c;
constexpr u32 tx_ring = 0x24;
constexpr u32 bssid = 0x2e;  // six bytes
constexpr u32 command = 0x37;
constexpr u32 int_mask = 0x3c;
constexpr u32 int_status = 0x3e;
constexpr u32 rx_config = 0x44;
constexpr u32 timer_int = 0x48;
constexpr u32 msr = 0x58;
constexpr u32 config4 = 0x5a;
constexpr u32 config5 = 0x5f;
constexpr u32 phy_delay = 0x78;
constexpr u32 carrier_sense = 0x79;
constexpr u32 wpa_config = 0xb0;
constexpr u32 rate_fallback = 0xbe;
constexpr u32 tx_agc_mode = 0x34;
constexpr u32 cw_config = 0xbc;
constexpr u32 tx_antenna = 0x9c;
constexpr u32 retry_ctr = 0xec;
constexpr u32 tx_poll = 0xd9;
constexpr u32 rx_ring = 0xe4;
constexpr u32 int_timeout = 0xf4;
}  // namespace reg

namespace cmd {
constexpr u8 tx_enable = 0x04;
constexpr u8 rx_enable = 0x08;
constexpr u8 reset = 0x10;
}  // namespace cmd

namespace irq {
// Either of these bits sends rtl8180_poll to the receive ring, and either of tx_bits to the
// transmit ring.
constexpr u16 rx_bits = 0x0003;
constexpr u16 tx_bits = 0x00c0;
}  // namespace irq

// Register 0x50 besides unlock and lock.
constexpr u8 eeprom_program = 0x80;
constexpr u8 eeprom_autoload = 0x40;
// Indexed by the line number that the bit-bashing code passes in, so the order of the entries
// matters.
constexpr u8 eeprom_line_bits[4] = {0x04, 0x02, 0x01, 0x08};  // clock, to it, from it, select

constexpr u32 rx_config_93c66 = 0x40;
// Three revision bits start here, and tx_config_rtl8185 is the topmost of them. Revisions 4 and 5
// therefore read as RTL8185, 2 and 3 as RTL8180.
constexpr u32 tx_config_hw_rev_shift = 25;
constexpr u32 tx_config_rtl8185 = 1u << 27;
constexpr u8 msr_associated = 0x08;
constexpr u32 tx_poll_normal = 0x20;

// Descriptors.
constexpr u32 rx_desc_size = 16;
constexpr u32 tx_desc_size = 32;
// Has to fit the low 12 bits of the descriptor's first word, which carry the size to the card and
// the frame length back.
constexpr u32 rx_buffer_size = 2352;
constexpr u32 desc_owned = 1u << 31;
constexpr u32 rx_desc_end_of_ring = 1u << 30;
constexpr u32 rx_desc_given = desc_owned | rx_buffer_size;
constexpr u32 rx_desc_crc_error = 1u << 13;
constexpr u32 rx_desc_drop_bits = 1u << 15 | 1u << 26 | 1u << 27;
// Each frame uses one descriptor, so it is first and last segment at once.
constexpr u32 tx_desc_first_last = desc_owned | 1u << 29 | 1u << 28;
constexpr u32 tx_desc_8185 = 1u << 30 | 1u << 15;
constexpr u32 tx_desc_rts = 1u << 18;
// Set by the card when it returns a descriptor. The bit has the same position as one of the
// receive drop bits, but the two rings give it different meanings.
constexpr u32 tx_desc_sent = 1u << 15;
constexpr u16 tx_desc_length_ext = 0x8000;

// In units of 100 kbit/s. The index is the rate code used in the descriptors, so the order is
// fixed: the four CCK rates come first, and they are all that the RTL8180 offers.
constexpr u16 rtl_rates[12] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
constexpr u32 rtl8180_rate_count = 4;
constexpr u32 rtl8185_rate_count = 12;

constexpr u32 eeprom_rf_chip = 0x06;
constexpr u32 eeprom_mac = 0x07;
constexpr u32 eeprom_rf_param = 0x0d;
constexpr u32 eeprom_cck_power = 0x10;
constexpr u32 eeprom_baseband = 0x17;
constexpr u32 eeprom_board = 0x19;
constexpr u32 eeprom_ofdm_power = 0x20;

// The card takes 32-bit addresses and gets the pointer value itself, so whatever is passed here
// must lie below 4 GB at a bus address equal to its pointer.
u32 bus32(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }

// Steps back from the embedded basher to the structure around it, so the port must be the one
// inside a rtl8180_priv.
rtl8180_priv* priv_of(bitbash_port* port) {
  return owner_at<rtl8180_priv>(port, offsetof(rtl8180_priv, eeprom_bus.basher));
}

// Changes one line and keeps the other bits, among them the program mode that read_eeprom switched
// on. The read-back gets the write to the chip before the delay, which sets the pace of the serial
// clock.
void rtl8180_eeprom_line_write(bitbash_port* port, u32 line, u64 value) {
  const port_region& io = priv_of(port)->io;
  u8 v = io.read8(rtl_reg::eeprom_cmd) & ~eeprom_line_bits[line];
  io.write8(rtl_reg::eeprom_cmd, value ? v | eeprom_line_bits[line] : v);
  (void)io.read8(rtl_reg::eeprom_cmd);
  efi_delay_us(10);
}

// Returns the masked bit, so a high line is nonzero but not necessarily 1.
int rtl8180_eeprom_line_read(bitbash_port* port, u32 line) {
  return priv_of(port)->io.read8(rtl_reg::eeprom_cmd) & eeprom_line_bits[line];
}

constexpr bitbash_port_ops rtl8180_eeprom_ops = {
    .open = nullptr, .close = nullptr, .write = rtl8180_eeprom_line_write, .read = rtl8180_eeprom_line_read};

// Addresses count 16-bit words. It works only after read_eeprom has set up the target and put
// register 0x50 into program mode.
u16 eeprom_word(rtl8180_priv* p, u32 address) {
  u16 word = 0;
  // A failed read leaves 0, which the RF chip lookup refuses.
  (void)nvstore_read(&p->eeprom.nvs, address, &word, sizeof(word));
  return word;
}

// Both helpers overwrite the whole register and keep no count. A helper that locks at its end,
// such as rtl8180_rf_param_write, also ends an unlock made by its caller.
void unlock(const port_region& io) { io.write8(rtl_reg::eeprom_cmd, rtl8180_config_unlock); }
void lock(const port_region& io) { io.write8(rtl_reg::eeprom_cmd, rtl8180_config_lock); }

u8* rx_desc(rtl8180_priv* p, u32 n) { return p->rx_ring + n * rx_desc_size; }
u8* tx_desc(rtl8180_priv* p, u32 n) { return p->tx_ring + n * tx_desc_size; }

// Hands slot n, which must hold a buffer, to the card. The address is stored before the barrier
// and the ownership bit after it; otherwise the card could take the descriptor and write a frame
// to a stale address. Slot 7 also gets the end-of-ring bit, so its first word is 0xc0000930, while
// the others get 0x80000930.
void give_rx(rtl8180_priv* p, u32 n) {
  u8* d = rx_desc(p, n);
  store_le32(d + 8, bus32(p->rx_buffers[n]->data));
  wmb();
  store_le32(d, rx_desc_given | (n == rtl8180_ring_slots - 1 ? rx_desc_end_of_ring : 0));
}

// Also runs when open fails half way, so the rings may be missing, and all pointers are cleared
// for the next open. The card must have stopped using the rings by then. Transmit buffers are not
// touched here: close reports those to the stack first.
void free_rings(rtl8180_priv* p) {
  for (iochunk*& buffer : p->rx_buffers) {
    iochunk_free(buffer);
    buffer = nullptr;
  }
  if (p->rx_ring) heap_free_sized(p->rx_ring, rtl8180_ring_slots * rx_desc_size);
  if (p->tx_ring) heap_free_sized(p->tx_ring, rtl8180_ring_slots * tx_desc_size);
  p->rx_ring = p->tx_ring = nullptr;
}

void write_ring_addresses(rtl8180_priv* p) {
  p->io.write32(reg::rx_ring, p->rx_ring_bus);
  p->io.write32(reg::tx_ring, p->tx_ring_bus);
}

// Builds both rings in memory, resets the card, loads its configuration, lets the RF module set up
// radio and baseband, and enables the receiver and transmitter last. Interrupts stay masked until
// rtl8180_irq turns them on.
[[nodiscard]] int rtl8180_open(wlan_device* dev) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  const port_region& io = p->io;
  p->rx_ring = static_cast<u8*>(heap_alloc_aligned(rtl8180_ring_slots * rx_desc_size, 256, 0));
  p->tx_ring = static_cast<u8*>(heap_alloc_aligned(rtl8180_ring_slots * tx_desc_size, 256, 0));
  if (!p->rx_ring || !p->tx_ring) {
    free_rings(p);
    return error_code(errnum::enomem, errfile_rtl8180);
  }
  memset(p->rx_ring, 0, rtl8180_ring_slots * rx_desc_size);
  memset(p->tx_ring, 0, rtl8180_ring_slots * tx_desc_size);
  p->rx_ring_bus = bus32(p->rx_ring);
  p->tx_ring_bus = bus32(p->tx_ring);
  // Every receive slot owns a buffer from here until close; take_receives only ever swaps one for
  // another.
  for (u32 n = 0; n < rtl8180_ring_slots; n++) {
    p->rx_buffers[n] = iochunk_alloc(rx_buffer_size);
    if (!p->rx_buffers[n]) {
      free_rings(p);
      return error_code(errnum::enomem, errfile_rtl8180);
    }
    give_rx(p, n);
  }
  p->rx_index = 0;
  p->tx_done_index = p->tx_queue_index = 0;
  // Transmit descriptors are chained by address: the word at byte 16 points to the next one, and
  // slot 7 points back to slot 0. The receive ring has no such links and relies on its end-of-ring
  // bit.
  for (u32 n = 0; n < rtl8180_ring_slots; n++) {
    p->tx_buffers[n] = nullptr;
    store_le32(tx_desc(p, n) + 16, p->tx_ring_bus + ((n + 1) % rtl8180_ring_slots) * tx_desc_size);
  }

  // Receiver and transmitter are stopped and given time to settle before the reset.
  io.write8(reg::command, 0);
  (void)io.read8(reg::command);
  delay_ms(10);
  io.write16(reg::int_mask, 0);
  io.write8(reg::command, cmd::reset);
  delay_ms(200);
  // The card clears the reset bit itself when it is done. If the bit is still set after 200 ms,
  // open gives up and releases what it has allocated.
  if (io.read8(reg::command) & cmd::reset) {
    free_rings(p);
    return error_code(errnum::etimedout, errfile_rtl8180);
  }

  // Makes the card load its configuration registers from the EEPROM again after the reset. The
  // settings below must wait for that, or they would be overwritten.
  io.write8(rtl_reg::eeprom_cmd, eeprom_autoload);
  delay_ms(200);
  if (io.read8(rtl_reg::config3) & 0x08) {
    io.write8(rtl_reg::config3, io.read8(rtl_reg::config3) | 0x02);
    io.write16(reg::int_timeout, io.read16(reg::int_timeout) | 0xc010);
  }
  io.write8(reg::msr, 0);
  // The parameter register takes a write only unlocked, with its enable
  // bit in configuration 3 set.
  if (!p->is_8185) rtl8180_rf_param_write(p, p->rf_param);

  write_ring_addresses(p);
  unlock(io);
  // Configuration registers take writes only between unlock and lock.
  u8 config2 = io.read8(rtl_reg::config2) & ~0x08;
  io.write8(rtl_reg::config2, p->is_8185 ? config2 | 0x10 : config2);
  lock(io);
  io.write32(reg::timer_int, 0);

  if (p->is_8185) {
    io.write8(reg::wpa_config, 0);
    io.write8(reg::rate_fallback, 0x81);
    io.write8(reg::tx_agc_mode, 0x80);
    io.write16(rtl_reg::cw_retry, 0x01f3);
    io.write8(rtl_reg::gp_enable, io.read8(rtl_reg::gp_enable) & ~0x40);
    unlock(io);
    io.write8(rtl_reg::config3, io.read8(rtl_reg::config3) | 0x04);
    lock(io);
  } else {
    io.write16(rtl_reg::cw_retry, 1);
    io.write8(reg::config5, 0);
    io.write8(reg::phy_delay, 6);
    io.write8(reg::carrier_sense, 0x4c);
  }

  // The module finds the MAC reset but not yet running. The RTL8225 module leaves 0xffff in the
  // retry register, which is why the RTL8185 value is written once more after it.
  p->rf->init(dev);
  if (p->is_8185) io.write16(rtl_reg::cw_retry, 0x01f3);

  unlock(io);
  const u8* mac = dev->netdev->hw_address;
  // The six address bytes go out as one 32-bit and one 16-bit little-endian word:
  // 00:11:22:33:44:55 becomes 0x33221100 and 0x5544.
  io.write32(reg::mac0, load_le32(mac));
  io.write16(reg::mac4, load_le16(mac + 4));
  lock(io);
  write_ring_addresses(p);
  io.write16(reg::int_mask, 0);
  // All hash bits set: every multicast group is let through.
  io.write32(reg::multicast0, 0xffffffff);
  io.write32(reg::multicast1, 0xffffffff);

  if (p->is_8185) {
    p->rx_config = 0xf014070a;
  } else {
    // On the RTL8180 bits 29 and 30 depend on the board flags from the EEPROM. With both flags set
    // the result is 0xf014070a, the same value the RTL8185 always gets.
    p->rx_config = 0x9014070a;
    if (p->board_flags & 0x08) p->rx_config |= 1u << 30;
    if (p->board_flags & 0x04) p->rx_config |= 1u << 29;
  }
  io.write32(reg::rx_config, p->rx_config);

  if (p->is_8185) {
    io.write8(reg::cw_config, (io.read8(reg::cw_config) & ~0x01) | 0x02);
    io.write8(reg::tx_antenna, (io.read8(reg::tx_antenna) & ~0x03) | 0x04);
    io.write8(reg::retry_ctr, 0x3f);
  }
  u32 tx_config = io.read32(rtl_reg::tx_config) & ~(p->is_8185 ? 1u << 29 : 1u << 30);
  tx_config = (tx_config | 1u << 19 | 1u << 22 | 1u << 23) & ~(1u << 24);
  io.write32(rtl_reg::tx_config, tx_config);
  // Comes last, because from here on the card reads and writes the rings on its own.
  io.write8(reg::command, io.read8(reg::command) | cmd::rx_enable | cmd::tx_enable);
  return 0;
}

// Stops the card before any memory goes away: interrupts off, receiver and transmitter off, radio
// down. Only then are waiting frames handed back as canceled and the rings freed.
void rtl8180_close(wlan_device* dev) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  const port_region& io = p->io;
  io.write16(reg::int_mask, 0);
  io.write8(reg::command, io.read8(reg::command) & ~(cmd::rx_enable | cmd::tx_enable));
  p->rf->stop(dev);
  unlock(io);
  io.write8(reg::config4, io.read8(reg::config4) | 0x80);
  lock(io);
  // Starts at the oldest frame so that completions keep the order of sending: with tx_done_index
  // at 6 the slots are visited as 6, 7, 0 and on to 5.
  for (u32 n = 0; n < rtl8180_ring_slots; n++) {
    u32 slot = (p->tx_done_index + n) % rtl8180_ring_slots;
    if (!p->tx_buffers[slot]) continue;
    wlan_transmit_done(dev, borrowed_chunk(p->tx_buffers[slot]), 0, error_code(errnum::ecanceled, errfile_rtl8180));
    p->tx_buffers[slot] = nullptr;
  }
  free_rings(p);
}

// Air time of an RTL8180 frame at a CCK rate, with the length-extension
// bit the PLCP header needs when the last symbol is short.
u16 rtl8180_air_time(u32 length, u16 rate) {
  // Microseconds, rounded up, for the frame plus its 4-byte checksum. For 102 bytes at rate 110
  // the divisor is 22 and bits is 106 * 16 = 1696, which gives 78 with remainder 2.
  u32 divisor = rate / 5;
  u32 bits = (length + 4) * 16;
  u32 time = (bits + divisor - 1) / divisor;
  u32 remainder = bits % divisor;
  // Rounding up can make a receiver count one byte too many: 78 us at 11 Mbit/s is room for 107
  // bytes, not 106. The extension bit tells it to drop that byte, so the example returns 0x804e.
  return static_cast<u16>(time | (remainder >= 1 && remainder <= 6 ? tx_desc_length_ext : 0));
}

// Queues one frame in the next slot and returns at once; reap_transmits reports the outcome later.
// On a busy ring nothing has been changed.
[[nodiscard]] int rtl8180_transmit(wlan_device* dev, borrowed_chunk chunk) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  u32 length = static_cast<u32>(chunk->tail - chunk->data);
  u16 rate = rtl_rates[p->rate_code];
  u32 flags = tx_desc_first_last | p->rate_code << 24 | length;
  if (p->is_8185) flags |= tx_desc_8185;
  u16 air_time = p->is_8185 ? 0 : rtl8180_air_time(length, rate);
  u16 rts_duration = 0;
  // With protection on, the card sends an RTS first. The duration covers a 10-byte control frame
  // at the RTS rate plus the data frame itself.
  if (dev->phy_flags & wlan_phy_use_protection) {
    flags |= p->rts_rate_code << 19 | tx_desc_rts;
    rts_duration = static_cast<u16>(wlan_frame_duration(dev, 10, rtl_rates[p->rts_rate_code]) +
                                    wlan_frame_duration(dev, static_cast<int>(length), rate));
  }
  u32 slot = p->tx_queue_index;
  u8* d = tx_desc(p, slot);
  // Both tests are needed. The card clears the ownership bit when it is done, but the buffer stays
  // until reap_transmits has reported it, and reusing the slot earlier would lose that completion.
  if (load_le32(d) & desc_owned || p->tx_buffers[slot]) return error_code(errnum::ebusy, errfile_rtl8180);
  p->tx_buffers[slot] = chunk.get();
  p->tx_queue_index = (slot + 1) % rtl8180_ring_slots;
  store_le16(d + 4, rts_duration);
  store_le16(d + 6, air_time);
  store_le32(d + 8, bus32(chunk->data));
  store_le32(d + 12, length);
  // Bytes 20-31 stay as open zeroed them, but for the retry limit.
  d[21] = 4;
  // The other fields must be in memory before the ownership bit, since the card may fetch the
  // descriptor as soon as it sees that bit.
  wmb();
  store_le32(d, flags);
  p->io.write8(reg::tx_poll, tx_poll_normal);
  return 0;
}

// Reports finished frames in sending order and stops at the first slot that is empty or still with
// the card. The buffer test matters because a slot that was never used also has its ownership bit
// clear.
void reap_transmits(wlan_device* dev, rtl8180_priv* p) {
  for (u32 n = 0; n < rtl8180_ring_slots; n++) {
    u32 slot = p->tx_done_index;
    u32 flags = load_le32(tx_desc(p, slot));
    if (!p->tx_buffers[slot] || flags & desc_owned) return;
    // Keeps later reads of shared memory behind the read that showed the descriptor to be ours.
    rmb();
    int status = flags & tx_desc_sent ? 0 : error_code(errnum::eio, errfile_rtl8180);
    wlan_transmit_done(dev, borrowed_chunk(p->tx_buffers[slot]), static_cast<int>(flags & 0xff), status);
    p->tx_buffers[slot] = nullptr;
    p->tx_done_index = (slot + 1) % rtl8180_ring_slots;
  }
}

// Empties the receive ring from rx_index on, at most one full round per call. Whatever happens to
// a frame, its slot goes back to the card with a buffer in it, so errors never shrink the ring.
void take_receives(wlan_device* dev, rtl8180_priv* p) {
  for (u32 n = 0; n < rtl8180_ring_slots; n++) {
    u32 slot = p->rx_index;
    u8* d = rx_desc(p, slot);
    u32 flags = load_le32(d);
    if (flags & desc_owned) return;
    rmb();
    u32 length = flags & 0xfff;
    if (flags & rx_desc_drop_bits) {
      // Dropped without a word: the hardware marks these for itself.
    } else if (flags & rx_desc_crc_error || length > rx_buffer_size) {
      wlan_receive_error(dev, nullptr, error_code(errnum::eio, errfile_rtl8180));
    } else if (iochunk* fresh = iochunk_alloc(rx_buffer_size); !fresh) {
      wlan_receive_error(dev, nullptr, error_code(errnum::enomem, errfile_rtl8180));
    } else {
      // The replacement is already at hand when the full buffer leaves the slot. Had the
      // allocation failed, the frame would be dropped and its old buffer used again.
      iochunk_handle frame(p->rx_buffers[slot]);
      p->rx_buffers[slot] = fresh;
      (void)iochunk_put(frame.get(), length);
      int signal = static_cast<int>(load_le32(d + 4) >> 8 & 0x7f);
      // Four bits can hold 12 to 15, which are no rates; those are passed on as 0.
      u32 rate_code = flags >> 20 & 0xf;
      wlan_receive(dev, frame.take(), signal, rate_code < 12 ? rtl_rates[rate_code] : 0);
    }
    give_rx(p, slot);
    p->rx_index = (slot + 1) % rtl8180_ring_slots;
  }
}

void rtl8180_poll(wlan_device* dev) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  u16 status = p->io.read16(reg::int_status);
  // All ones: the adapter is gone from the bus.
  if (status == 0xffff) return;
  // Acknowledges just the bits that were read, and does so before the rings are walked. An event
  // that arrives during the walk sets its bit again and is seen by the next poll.
  p->io.write16(reg::int_status, status);
  if (status & irq::tx_bits) reap_transmits(dev, p);
  if (status & irq::rx_bits) take_receives(dev, p);
}

void rtl8180_irq(wlan_device* dev, int enable) { rtl8180_priv_of(dev)->io.write16(reg::int_mask, enable ? 0xffff : 0); }

// Searches the full table for either chip and returns -1 for a rate that is not in it.
[[nodiscard]] int rate_code_of(u16 rate) {
  for (u32 n = 0; n < rtl8185_rate_count; n++)
    if (rtl_rates[n] == rate) return static_cast<int>(n);
  return -1;
}

// Applies only what the mask names. An unknown data rate is refused before the stored codes
// change, while an unknown RTS rate falls back to the data rate.
[[nodiscard]] int rtl8180_config(wlan_device* dev, u32 changed) {
  rtl8180_priv* p = rtl8180_priv_of(dev);
  const port_region& io = p->io;
  if (changed & wlan_changed_channel) p->rf->set_channel(dev, &wlan_current_channel(dev));
  if (changed & wlan_changed_assoc) {
    for (u32 n = 0; n < wlan_address_length; n++) io.write8(reg::bssid + n, dev->bssid[n]);
    io.write8(reg::msr, wlan_associated(dev) ? msr_associated : 0);
  }
  if (changed & wlan_changed_phy && p->rf->configure_erp) p->rf->configure_erp(dev);
  if (changed & wlan_changed_rate) {
    int code = rate_code_of(dev->rates[dev->rate]);
    if (code < 0) return error_code(errnum::einval, errfile_rtl8180);
    p->rate_code = static_cast<u32>(code);
    int rts = rate_code_of(dev->rates[dev->rtscts_rate]);
    p->rts_rate_code = rts < 0 ? p->rate_code : static_cast<u32>(rts);
  }
  return 0;
}

constexpr wlan_device_ops rtl8180_ops = {rtl8180_open,  rtl8180_close, rtl8180_transmit,
                                         rtl8180_poll, rtl8180_irq,   rtl8180_config};

void describe(wlan_hardware* hw, bool is_8185) {
  hw->bands = wlan_bands_2ghz;
  hw->flags = wlan_hw_rx_has_fcs;
  hw->signal_unit = wlan_signal_arbitrary;
  hw->signal_max = 65;
  hw->channel_switch_us = 1000;
  hw->modes = is_8185 ? wlan_phy_b | wlan_phy_g : wlan_phy_b;
  hw->rate_count[wlan_band_2ghz] = is_8185 ? rtl8185_rate_count : rtl8180_rate_count;
  for (u32 n = 0; n < hw->rate_count[wlan_band_2ghz]; n++) hw->rates[wlan_band_2ghz][n] = rtl_rates[n];
}

// Sets up bit-banged access to the EEPROM, picks the RF module and reads the address, the power
// levels and the board settings. is_8185 must be set beforehand, as it decides which words are
// read.
[[nodiscard]] int read_eeprom(rtl8180_priv* p, wlan_hardware* hw) {
  const port_region& io = p->io;
  p->eeprom_bus.port.mode = spi_mode_select_active_high;
  p->eeprom_bus.basher.ops = &rtl8180_eeprom_ops;
  spibb_setup(&p->eeprom_bus);
  // The card reports which EEPROM is fitted: 256 words need 8 address bits, 64 words need 6. A
  // wrong address length would shift every bit that follows.
  bool large = io.read32(reg::rx_config) & rx_config_93c66;
  p->eeprom = {.nvs = {.word_shift = 1, .size = large ? 256u : 64u, .block_size = 0, .read = mwire_eeprom_read,
                       .write = mwire_eeprom_write},
               .port = &p->eeprom_bus.port,
               .slave = 0,
               .command_len = mwire_command_len,
               .address_len = large ? 8u : 6u,
               .quirks = 0};
  // Program mode must be on before the first word is read, because the line routine only preserves
  // this bit and never sets it.
  io.write8(rtl_reg::eeprom_cmd, eeprom_program);
  (void)io.read8(rtl_reg::eeprom_cmd);
  efi_delay_us(10);

  u8 chip = static_cast<u8>(eeprom_word(p, eeprom_rf_chip));
  p->rf = nullptr;
  for (const rf_module& rf : rtl8180_rf_modules)
    if (rf.id == chip) p->rf = &rf;
  if (!p->rf) return error_code(errnum::enosys, errfile_rtl8180, 1);

  p->baseband = static_cast<u8>(eeprom_word(p, eeprom_baseband) >> 8);
  if (!p->is_8185) {
    p->rf_param = eeprom_word(p, eeprom_rf_param) | u32{eeprom_word(p, eeprom_rf_param + 1)} << 16;
    p->board_flags = eeprom_word(p, eeprom_board);
  }
  for (u32 n = 0; n < 3; n++) store_le16(hw->hw_address + 2 * n, eeprom_word(p, eeprom_mac + n));
  // Each word holds two neighboring channels, the lower one in its low byte. With a CCK word of
  // 0x1412 and an OFDM word of 0x1816 for n = 0, channel 1 gets 0x1612 and channel 2 gets 0x1814.
  for (u32 n = 0; n < rtl8180_channels / 2; n++) {
    u16 cck = eeprom_word(p, eeprom_cck_power + n);
    p->tx_power[2 * n] = cck & 0xff;
    p->tx_power[2 * n + 1] = cck >> 8;
    if (!p->is_8185) continue;
    u16 ofdm = eeprom_word(p, eeprom_ofdm_power + n);
    p->tx_power[2 * n] |= static_cast<u16>((ofdm & 0xff) << 8);
    p->tx_power[2 * n + 1] |= static_cast<u16>(ofdm & 0xff00);
  }
  io.write8(rtl_reg::eeprom_cmd, 0);
  return 0;
}

}  // namespace

// Puts the register in the low byte and the value above it, so the CCK flag lands in bit 24:
// register 0x10 with 0x9b in the CCK bank is 0x01009b10. That word goes out once with bit 7 set
// and then without it until the value reads back. After ten tries it returns without reporting
// anything.
void rtl8180_bb_write(wlan_device* dev, u8 reg, u32 value) {
  const port_region& io = rtl8180_priv_of(dev)->io;
  u32 word = value << 8 | reg;
  io.write32(rtl_reg::bb_data, word | 0x80);
  // The baseband takes a write only now and then: read it back until it holds.
  for (u32 n = 0; n < 10; n++) {
    io.write32(rtl_reg::bb_data, word);
    if (io.read8(rtl_reg::bb_readback) == static_cast<u8>(value)) return;
  }
}

// Opens the parameter register for this one write, puts configuration 3 back as it was and locks
// again. Callers that need the registers unlocked afterwards must unlock them anew.
void rtl8180_rf_param_write(rtl8180_priv* p, u32 word) {
  const port_region& io = p->io;
  unlock(io);
  u8 config3 = io.read8(rtl_reg::config3);
  io.write8(rtl_reg::config3, config3 | rtl8180_config3_anaparam_write);
  io.write32(rtl_reg::rf_param, word);
  io.write8(rtl_reg::config3, config3);
  lock(io);
}

// Identifies the chip, reads its EEPROM and registers the device. The hardware description is
// needed only until registration returns, so both exits free it.
int rtl8180_probe(pci_function* func) {
  wlan_hardware* hw = static_cast<wlan_hardware*>(malloc_zeroed(sizeof(wlan_hardware)));
  if (!hw) return error_code(errnum::enomem, errfile_rtl8180);
  pci_enable_function(func);
  wlan_device* dev = wlan_device_alloc(sizeof(rtl8180_priv));
  if (!dev) {
    free(hw);
    return error_code(errnum::enomem, errfile_rtl8180);
  }
  rtl8180_priv* p = rtl8180_priv_of(dev);
  *p = rtl8180_priv{};
  p->func = func;
  dev->netdev->parent = &func->dev;
  int rc = 0;
  u32 revision = 0;
  if (!func->ioaddr) {
    rc = error_code(errnum::enxio, errfile_rtl8180);
    goto fail;
  }
  p->io = port_region(static_cast<u16>(func->ioaddr));
  // Bits 25 to 27 hold the revision. Values outside 2 to 5 are refused before the EEPROM is
  // touched.
  revision = p->io.read32(rtl_reg::tx_config) >> tx_config_hw_rev_shift & 7;
  if (revision < 2 || revision > 5) {
    rc = error_code(errnum::enosys, errfile_rtl8180, 2);
    goto fail;
  }
  p->is_8185 = (p->io.read32(rtl_reg::tx_config) & tx_config_rtl8185) ? 1 : 0;
  describe(hw, p->is_8185);
  if ((rc = read_eeprom(p, hw)) != 0) goto fail;
  if ((rc = wlan_device_register(dev, &rtl8180_ops, hw)) != 0) goto fail;
  // Set only on success. rtl8180_remove takes a null here to mean that there is nothing to undo.
  func->priv = dev->netdev;
  free(hw);
  return 0;
fail:
  func->priv = nullptr;
  wlan_device_free(dev);
  free(hw);
  return rc;
}

void rtl8180_remove(pci_function* func) {
  network_device* netdev = static_cast<network_device*>(func->priv);
  if (!netdev) return;
  wlan_device* dev = wlan_from_netdev(netdev);
  wlan_device_unregister(dev);
  wlan_device_free(dev);
  func->priv = nullptr;
}

constinit const pci_id_entry rtl8180_ids[4] = {
    {"rtl8180", 0x10ec, 0x8180, 0},
    {"f5d6001", 0x1799, 0x6001, 0},
    {"f5d6020", 0x1799, 0x6020, 0},
    {"dwl510", 0x1186, 0x3300, 0},
};
// The tables only match cards to the driver. Whether a card is treated as an RTL8185 is read from
// its revision bits in the probe.
constinit const pci_id_entry rtl8185_ids[3] = {
    {"rtl8185", 0x10ec, 0x8185, 0},
    {"f5d7000", 0x1799, 0x700f, 0},
    {"f5d7010", 0x1799, 0x701f, 0},
};

}  // namespace vesk
