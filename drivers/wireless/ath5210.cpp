// Atheros AR5210, AR5211 and AR5212-family 802.11 adapters: the PCI
// driver and its 802.11 operations over the chip layer.
//
// The driver owns 16 receive and 16 transmit descriptors in one DMA area,
// one data transmit queue and the rate codes; the 802.11 stack polls it,
// and every ten seconds the poll runs the gain check and the periodic
// calibration.
#include "drivers/wireless/ath5210.h"

#include "core.h"
#include "drivers/wireless/ath5210_nic.h"

namespace vesk {
namespace {

namespace cfg {
constexpr u32 cache_line = 0x0c;
constexpr u32 latency = 0x0d;
constexpr u32 retry_timeout = 0x41;
}  // namespace cfg
namespace reg {
constexpr u32 irq_enable = 0x0024;
}  // namespace reg

constexpr u32 rx_filter_open = 0x17;
constexpr u32 irq_mask_open = 0x800804b5;
constexpr u32 rx_size = 0x930;  // 2352: the largest frame with its FCS
constexpr u32 calibration_seconds = 10;
// Caps the event loop in op_poll, so an interrupt source that never goes quiet cannot hold the
// caller forever.
constexpr u32 poll_passes = 1001;
// Completions and receive errors carry the negative codes every other
// driver hands the stack: rate control counts a transmit as failed only
// when its status is negative.
constexpr int canceled_status = -0x0b504095;
constexpr int io_status = -0x1d504098;
// Marks the absence of a key, both in transmit descriptors and in the key index of received
// frames.
constexpr u8 no_key = 0xff;

constexpr int err_nobufs = error_code(errnum::enobufs, errfile_ath5210);
constexpr int err_io = error_code(errnum::eio, errfile_ath5210);
constexpr int err_nomem = error_code(errnum::enomem, errfile_ath5210);
constexpr int err_inval = error_code(errnum::einval, errfile_ath5210);

// Links a rate in units of 100 kbit/s (10 is 1 Mbit/s, 540 is 54 Mbit/s) to the chip's code for it
// and the preambles it may be sent with.
struct rate_row {
  u16 rate;
  u8 preamble;  // bit 0 long, bit 1 short
  u8 code;
};
// Row order matters: describe_bands takes rows 0 to 3 as the 11b rates and 4 to 11 as the OFDM
// rates. The last three repeat 2, 5.5 and 11 Mbit/s for the short preamble and must stay behind
// the long ones, which the first-match search in ath5210_rate_to_code should find.
constexpr rate_row rate_map[15] = {
    {10, 3, 0x1b},  {20, 1, 0x1a},  {55, 1, 0x19},  {110, 1, 0x18}, {60, 3, 0x0b},
    {90, 3, 0x0f},  {120, 3, 0x0a}, {180, 3, 0x0e}, {240, 3, 0x09}, {360, 3, 0x0d},
    {480, 3, 0x08}, {540, 3, 0x0c}, {20, 2, 0x1e},  {55, 2, 0x1d},  {110, 2, 0x1c},
};

// The adapter is given the low 32 bits of the pointer as the bus address, so DMA memory must lie
// below 4 GB and be mapped one to one.
u32 bus_of(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }

ath5210_nic* nic_of(wlan_device* dev) { return static_cast<ath5210_nic*>(dev->priv); }

ath5210_buf* buf_of(list_node* node) { return owner_at<ath5210_buf>(node, offsetof(ath5210_buf, links)); }

bool ready(const ath5210_nic* nic) { return !(nic->flags & ath5210_not_ready); }

// Maps a channel number to MHz in four ranges: 1 is 2412, 14 is the odd one out at 2484, 15 is
// 2512 and 36 is 5180.
u16 channel_freq(u32 n) {
  if (n <= 13) return static_cast<u16>(2407 + 5 * n);
  if (n == 14) return 2484;
  if (n <= 26) return static_cast<u16>(2212 + 20 * n);
  return static_cast<u16>(5000 + 5 * n);
}

// ---- buffers ----

iochunk* rx_buf_alloc(ath5210_nic* nic, u32* bus) {
  iochunk* c = iochunk_alloc_rx(nic->rx_buf_size + nic->cache_line - 1);
  if (!c) return nullptr;
  uptr at = reinterpret_cast<uptr>(c->data);
  // Rounds up with a mask, which needs a power-of-two line size. With 64, an address ending in
  // 0x10 moves up 48 bytes to end in 0x40.
  uptr aligned = (at + nic->cache_line - 1) & ~uptr{nic->cache_line - 1u};
  c->data += aligned - at;
  // The tail moves along with the start; otherwise the skipped bytes would count as received data.
  c->tail = c->data;
  *bus = bus_of(c->data);
  return c;
}

// Gives a buffer a chunk if it has none, prepares its descriptor and appends it to the hardware's
// chain. A chunk already present is reused, which is how a dropped frame's buffer goes back into
// service.
[[nodiscard]] int rx_buf_setup(ath5210_nic* nic, ath5210_buf* b) {
  if (!b->chunk) {
    b->chunk = rx_buf_alloc(nic, &b->chunk_bus);
    if (!b->chunk) return err_nomem;
  }
  // The last descriptor points to itself, so the adapter has a valid address to stay on instead of
  // running off the end of the chain.
  b->desc[0] = b->desc_bus;
  b->desc[1] = b->chunk_bus;
  u32 room = static_cast<u32>(b->chunk->end - b->chunk->tail);
  if (nic->chip->desc.setup_rx(nic->chip, b->desc, room, 0)) return err_inval;
  // Only now, with the descriptor complete, is the previous tail pointed at it. A null rx_link
  // means the chain starts here.
  if (nic->rx_link) *nic->rx_link = b->desc_bus;
  nic->rx_link = &b->desc[0];
  return 0;
}

// Returns the unfinished frames to the stack as cancelled and their buffers to the free list. DMA
// is stopped first, so the adapter is not reading a chunk while it is handed back.
void tx_drain(ath5210_nic* nic) {
  if (ready(nic) && nic->queue_ready) (void)ath5210_tx_dma_stop(nic->chip, nic->tx_queue);
  while (!list_empty(&nic->tx_pending)) {
    ath5210_buf* b = buf_of(nic->tx_pending.next);
    list_unlink(&b->links);
    iochunk* chunk = b->chunk;
    // The pointer is dropped before the stack gets the chunk, so free_buffers cannot complete the
    // same frame a second time.
    b->chunk = nullptr;
    wlan_transmit_done(nic->dev, borrowed_chunk(chunk), 0, canceled_status);
    list_insert_back(&b->links, &nic->tx_free);
    nic->tx_free_count++;
  }
  // With no tail left, the next transmit loads the queue's start address instead of linking to an
  // old descriptor.
  nic->tx_link = nullptr;
}

// Quiets the adapter in order: interrupts, transmit, then receive. While the not-ready flag is set
// most of the register work is skipped, but pending frames are still returned and the radio is
// still disabled.
void stop(ath5210_nic* nic) {
  ath5210_chip* chip = nic->chip;
  if (ready(nic)) (void)ath5210_set_irq_mask(chip, 0);
  tx_drain(nic);
  if (ready(nic)) {
    ath5210_rx_unit_stop(chip);
    ath5210_set_rx_filter(chip, 0);
    (void)ath5210_rx_dma_stop(chip);
    nic->rx_link = nullptr;
    (void)ath5210_phy_off(chip);
  }
  ath5210_radio_disable(chip);
}

// Brings the chip in line with irq_enabled and irq_mask. chan_reset calls it at the end, so the
// stack's interrupt choice survives a reset.
void apply_irq(ath5210_nic* nic) {
  nic->chip->irq_enable = nic->irq_enabled ? 1 : 0;
  nic->regs.write32(reg::irq_enable, nic->chip->irq_enable);
  (void)ath5210_set_irq_mask(nic->chip, nic->irq_mask);
}

// Resets the chip and restarts reception. With a channel it first stops traffic and switches to
// it; with null it resets on the channel already stored, which must exist. An error returns before
// reception is started.
[[nodiscard]] int chan_reset(ath5210_nic* nic, const wlan_channel* channel) {
  ath5210_chip* chip = nic->chip;
  if (channel) {
    (void)ath5210_set_irq_mask(chip, 0);
    tx_drain(nic);
    ath5210_rx_unit_stop(chip);
    ath5210_set_rx_filter(chip, 0);
    (void)ath5210_rx_dma_stop(chip);
    nic->rx_link = nullptr;
    nic->channel = channel;
  }
  if (!nic->channel) return err_inval;
  if (int rc = ath5210_reset(chip, nic->channel, true)) return rc;
  // Rounds the buffer size up to whole cache lines: 2352 with 64-byte lines becomes 37 * 64 =
  // 2368.
  nic->rx_buf_size = (rx_size + nic->cache_line - 1) / nic->cache_line * nic->cache_line;
  // The whole chain is rebuilt below, so the first buffer must not be linked to the old tail.
  nic->rx_link = nullptr;
  for (list_node* n = nic->rx_list.next; n != &nic->rx_list; n = n->next)
    if (int rc = rx_buf_setup(nic, buf_of(n))) return rc;
  ath5210_buf* first = buf_of(nic->rx_list.next);
  // The adapter needs the address of the first descriptor before receive DMA is started.
  ath5210_set_rx_desc_ptr(chip, first->desc_bus);
  ath5210_rx_dma_start(chip);
  ath5210_set_rx_filter(chip, nic->rx_filter);
  if (ath5210_get_capability(chip, 13, 0, nullptr) == 0)
    (void)ath5210_set_bssid_mask(chip, nic->bssid_mask);
  (void)ath5210_set_station_mode(chip);
  ath5210_set_mcast_filter(chip, 0, 0);
  ath5210_rx_unit_start(chip);
  apply_irq(nic);
  return 0;
}

// Releases the chunks still held, the buffer records and the descriptor area. Cleared pointers
// make a second call harmless.
void free_buffers(ath5210_nic* nic) {
  if (!nic->bufs) return;
  for (u32 i = 0; i < ath5210_rx_bufs + ath5210_tx_bufs; i++) {
    ath5210_buf* b = &nic->bufs[i];
    if (!b->chunk) continue;
    // Receive chunks belong to the driver and are freed. Transmit chunks are only borrowed from
    // the stack, so they go back through a completion with the cancelled status.
    if (i < ath5210_rx_bufs) {
      iochunk_free(b->chunk);
    } else {
      wlan_transmit_done(nic->dev, borrowed_chunk(b->chunk), 0, canceled_status);
    }
    b->chunk = nullptr;
  }
  free(nic->bufs);
  nic->bufs = nullptr;
  if (nic->desc_area) heap_free_sized(nic->desc_area, nic->desc_size);
  nic->desc_area = nullptr;
}

// ---- 802.11 operations ----

int op_open(wlan_device* dev) {
  ath5210_nic* nic = nic_of(dev);
  stop(nic);
  nic->channel = &dev->channels[dev->channel];
  // Must be set before chan_reset, which writes the mask to the chip as its last step.
  nic->irq_mask = irq_mask_open;
  if (int rc = chan_reset(nic, nullptr)) return rc;
  ath5210_chip* chip = nic->chip;
  ath5210_radio_enable(chip);
  nic->rfkill_pin = chip->eeprom.rfkill_pin;
  nic->rfkill_polarity = chip->eeprom.rfkill_polarity;
  // Generation 0 has a key cache of 64 entries, the later ones 128.
  u32 entries = chip->generation == 0 ? 64 : 128;
  for (u32 i = 0; i < entries; i++) (void)ath5210_keycache_reset(chip, i);
  __sync_synchronize();
  ath5210_set_sta_bits(chip, false);
  ath5210_set_rx_filter(chip, rx_filter_open);
  ath5210_set_mcast_filter(chip, 0xffffffff, 0xffffffff);
  // The filter is remembered because chan_reset writes nic->rx_filter back after each reset.
  nic->rx_filter = rx_filter_open;
  (void)ath5210_set_station_address(chip, dev->netdev->link_address);
  return 0;
}

void op_close(wlan_device* dev) {
  ath5210_nic* nic = nic_of(dev);
  static constexpr u8 zero[6] = {};
  (void)ath5210_set_station_address(nic->chip, zero);
  stop(nic);
}

// Queues one frame. The chunk stays the caller's on an error; on success the driver holds it until
// transmit_done or tx_drain returns it.
int op_transmit(wlan_device* dev, borrowed_chunk chunk) {
  ath5210_nic* nic = nic_of(dev);
  if (list_empty(&nic->tx_free)) return err_nobufs;
  ath5210_buf* b = buf_of(nic->tx_free.next);
  list_unlink(&b->links);
  nic->tx_free_count--;
  iochunk* c = chunk.get();
  u32 length = static_cast<u32>(c->tail - c->data);
  u32 flags = 0x11, rts_code = 0, duration = 0;
  if (dev->phy_flags & wlan_phy_use_protection) {
    rts_code = nic->rts_rate_code;
    u16 rts_rate = dev->rates[dev->rtscts_rate];
    u16 rate = dev->rates[dev->rate];
    // With protection, the announced duration covers a ten-byte frame at the protection rate plus
    // the data frame at its own rate.
    duration = wlan_frame_duration(dev, 10, rts_rate) + wlan_frame_duration(dev, static_cast<int>(length), rate);
    flags = 0x19;
  }
  int rc = nic->chip->desc.setup_tx(nic->chip, b->desc, length, 24, 0, 2 * nic->tx_power,
                                    nic->rate_code, 4, no_key, 0, flags, rts_code, duration);
  if (rc) {
    // The buffer goes back to the free list untouched, since its chunk pointer is set only after
    // the descriptor was accepted.
    list_insert_back(&b->links, &nic->tx_free);
    nic->tx_free_count++;
    return rc;
  }
  b->chunk = c;
  b->chunk_bus = bus_of(c->data);
  // A zero link ends the chain until another frame is appended.
  b->desc[0] = 0;
  b->desc[1] = b->chunk_bus;
  list_insert_back(&b->links, &nic->tx_pending);
  // An idle queue gets the descriptor as its start address. A running one is extended by writing
  // the address into the previous descriptor's link word.
  if (!nic->tx_link)
    (void)ath5210_set_tx_desc_ptr(nic->chip, nic->tx_queue, b->desc_bus);
  else
    *nic->tx_link = b->desc_bus;
  nic->tx_link = &b->desc[0];
  (void)ath5210_tx_dma_start(nic->chip, nic->tx_queue);
  __sync_synchronize();
  return 0;
}

// Moves a buffer to the back of the receive list and re-arms it, keeping list order equal to chain
// order. If that fails, stop_rx ends the caller's loop.
void recycle(ath5210_nic* nic, ath5210_buf* b, bool* stop_rx) {
  list_unlink(&b->links);
  list_insert_back(&b->links, &nic->rx_list);
  if (rx_buf_setup(nic, b)) *stop_rx = true;
}

// An unknown code is reported as 1 Mbit/s, so the stack is given a valid rate in each case.
u16 rate_of_code(u32 code) {
  for (const rate_row& row : rate_map)
    if (row.code == code) return row.rate;
  return 10;
}

// Takes finished frames from the front of the receive list, passes good ones to the stack and puts
// each buffer back at the end. It stops at the first descriptor the adapter still owns, because
// those behind it cannot be finished earlier.
void receive(ath5210_nic* nic) {
  ath5210_chip* chip = nic->chip;
  bool stop_rx = false;
  // Each record is seen at most once a pass: a ring of 16.
  for (u32 n = 0; n < ath5210_rx_bufs && !stop_rx && !list_empty(&nic->rx_list); n++) {
    ath5210_buf* b = buf_of(nic->rx_list.next);
    ath5210_rx_status st{};
    int rc = chip->desc.rx_status(chip, b->desc, &st);
    if (rc == ath5210_err::in_progress) break;
    if (rc) {
      wlan_receive_error(nic->dev, nullptr, rc);
      break;
    }
    bool accept = false;
    // The frame continues in another descriptor. Buffers hold the largest frame, so such a piece
    // is dropped.
    if (st.more) {
      accept = false;
    } else if (st.flags == 0) {
      accept = true;
    } else if (st.flags & ath5210_rxerr::phy) {
      wlan_receive_error(nic->dev, nullptr, io_status);
    } else if (st.flags & ath5210_rxerr::crc) {
    } else if ((st.flags & ath5210_rxerr::decrypt_crc) && st.key_index == no_key) {
      accept = true;
    }
    // A length the buffer cannot hold is the adapter's fault: drop it.
    u32 room = static_cast<u32>(b->chunk->end - b->chunk->tail);
    if (accept && st.length > room) accept = false;
    if (!accept) {
      recycle(nic, b, &stop_rx);
      continue;
    }
    u32 bus = 0;
    // The replacement is allocated before the full chunk is given away. If memory is short the
    // frame is lost, but the ring keeps its buffer.
    iochunk* fresh = rx_buf_alloc(nic, &bus);
    if (!fresh) {
      recycle(nic, b, &stop_rx);
      continue;
    }
    // From here the old chunk is on its way to the stack. The buffer gets the new one before
    // recycle, so rx_buf_setup finds a chunk and does not allocate another.
    iochunk* full = b->chunk;
    (void)iochunk_put(full, st.length);
    b->chunk = fresh;
    b->chunk_bus = bus;
    wlan_receive(nic->dev, iochunk_handle(full), st.signal, rate_of_code(st.rate));
    recycle(nic, b, &stop_rx);
  }
}

// Completes frames from the oldest on and stops at the first one still being sent, so the stack
// gets its completions in queue order.
void transmit_done(ath5210_nic* nic) {
  ath5210_chip* chip = nic->chip;
  while (!list_empty(&nic->tx_pending)) {
    ath5210_buf* b = buf_of(nic->tx_pending.next);
    ath5210_tx_status st{};
    if (chip->desc.tx_status(chip, b->desc, &st)) break;
    int status = st.flags ? io_status : 0;
    list_unlink(&b->links);
    iochunk* chunk = b->chunk;
    b->chunk = nullptr;
    // The buffer is free again before the stack is told, so a transmit made from the completion
    // can already use it.
    list_insert_back(&b->links, &nic->tx_free);
    nic->tx_free_count++;
    wlan_transmit_done(nic->dev, borrowed_chunk(chunk), st.long_retries, status);
  }
  // The link is kept while frames are pending, since new ones must still be appended to the last
  // of them.
  if (list_empty(&nic->tx_pending)) nic->tx_link = nullptr;
}

// Does the periodic calibration when it is due, then handles events until none is pending. The
// status is read anew on each pass, so events that arrive during the work are picked up in the
// same call.
void op_poll(wlan_device* dev) {
  ath5210_nic* nic = nic_of(dev);
  ath5210_chip* chip = nic->chip;
  u64 now = efi_ticks();
  if (now - nic->last_calibration > calibration_seconds * efi_tick_rate()) {
    // A gain check result of 3 calls for a reset on the current channel before calibrating.
    if (ath5210_rf_gain_check(chip) == 3) (void)chan_reset(nic, nullptr);
    (void)ath5210_calibrate(chip);
    nic->last_calibration = now;
  }
  if (!ready(nic)) return;
  // This early exit applies only when interrupts are enabled. In pure polling mode the status is
  // read at least once.
  if (nic->irq_enabled && !ath5210_irq_pending(chip)) return;
  for (u32 pass = 0; pass < poll_passes; pass++) {
    u32 status = 0;
    int rc = ath5210_irq_status(chip, &status);
    if (rc == ath5210_err::nodev) return;  // the card is gone
    // After a fatal error or a receive overrun the reset rebuilds the receive chain, so the other
    // status bits of this pass are not acted on.
    if (status & (ath5210_int::fatal | ath5210_int::rx_overrun)) {
      (void)chan_reset(nic, nullptr);
      return;
    }
    // The adapter has reached the end of the chain. Forgetting the tail keeps the next re-armed
    // buffer from being linked to it.
    if (status & ath5210_int::rx_eol) nic->rx_link = nullptr;
    if (status & ath5210_int::tx_underrun) (void)ath5210_raise_tx_trigger(chip, true);
    if (status & (ath5210_int::rx_ok | ath5210_int::rx_desc)) receive(nic);
    if (status & (ath5210_int::tx_ok | ath5210_int::tx_desc | ath5210_int::tx_err | ath5210_int::tx_eol))
      transmit_done(nic);
    if (!ath5210_irq_pending(chip)) return;
  }
}

void op_irq(wlan_device* dev, int enable) {
  ath5210_nic* nic = nic_of(dev);
  nic->irq_enabled = enable ? 1 : 0;
  apply_irq(nic);
}

// Applies the settings named in `changed`. A failed channel switch returns at once, leaving rate
// and association changes of the same call unapplied.
int op_config(wlan_device* dev, u32 changed) {
  ath5210_nic* nic = nic_of(dev);
  const wlan_channel* selected = &dev->channels[dev->channel];
  if (changed & wlan_changed_channel) {
    nic->tx_power = selected->max_power;
    // Channels are compared by frequency and hardware value, so selecting an equal one costs no
    // reset. The transmit power is updated in either case.
    if (!nic->channel || selected->center_freq != nic->channel->center_freq ||
        selected->hw_value != nic->channel->hw_value)
      if (int rc = chan_reset(nic, selected)) return rc;
  }
  if (changed & (wlan_changed_rate | wlan_changed_phy)) {
    u8 preamble = (dev->phy_flags & wlan_phy_short_preamble) ? 2 : 1;
    u16 rate = dev->rates[dev->rate], rts = dev->rates[dev->rtscts_rate];
    for (const rate_row& row : rate_map) {
      // Picks the code that suits the preamble: 5.5 Mbit/s gives 0x1d with the short one and 0x19
      // with the long one. A rate missing from the table leaves the earlier code in place.
      if (!(row.preamble & preamble)) continue;
      if (row.rate == rate) nic->rate_code = row.code;
      if (row.rate == rts) nic->rts_rate_code = row.code;
    }
  }
  if (changed & wlan_changed_assoc) {
    if (dev->state & wlan_state_associated)
      memcpy(nic->chip->bssid, dev->bssid, 6);
    else
      memset(nic->chip->bssid, 0xff, 6);
    ath5210_set_bssid(nic->chip, nic->chip->bssid, 0);
  }
  return 0;
}

constexpr wlan_device_ops ops = {op_open, op_close, op_transmit, op_poll, op_irq, op_config};

// Adds the channels the chip accepts for one mode and returns how many. An unsupported mode or a
// full list adds none; `room` bounds the writes.
u32 build_channels(const ath5210_chip* chip, wlan_channel* list, u32 mode, u32 room) {
  if (!(chip->modes & (1u << mode)) || room == 0) return 0;
  static constexpr u16 mode_bits[5] = {0x40, 0x50, 0x20, 0x40, 0x50};
  // Modes 0 and 1 lie in the 5 GHz band, 2 to 4 in the 2.4 GHz band. mode_bits is indexed by the
  // same number.
  bool five = mode <= 1;
  u16 band = five ? ath5210_chan::ghz5 : ath5210_chan::ghz2;
  u32 last = five ? 220 : 26;
  u32 added = 0;
  for (u32 n = 1; n <= last && added < room; n++) {
    u16 f = channel_freq(n);
    u16 hw = static_cast<u16>(band | mode_bits[mode]);
    if (!ath5210_channel_ok(chip, f, hw)) continue;
    wlan_channel& c = list[added++];
    c = {};
    c.band = five ? wlan_band_5ghz : wlan_band_2ghz;
    c.channel = static_cast<u8>(n);
    c.center_freq = f;
    c.hw_value = hw;
    c.max_power = 0;
  }
  return added;
}

// Fills in bands, rates and channels from the chip's mode bits. Mode 3 is preferred to mode 2
// because its twelve rates include the four of 11b. The running count makes each band's channels
// follow the last and shrinks the room left.
void describe_bands(const ath5210_chip* chip, wlan_hardware* hw) {
  u32 count = 0;
  if (chip->modes & (1u << 3)) {
    hw->bands |= wlan_bands_2ghz;
    hw->modes |= wlan_phy_b | wlan_phy_g;
    for (u32 i = 0; i < 12; i++) hw->rates[wlan_band_2ghz][i] = rate_map[i].rate;
    hw->rate_count[wlan_band_2ghz] = 12;
    count += build_channels(chip, hw->channels + count, 3, wlan_max_channels - count);
  } else if (chip->modes & (1u << 2)) {
    hw->bands |= wlan_bands_2ghz;
    hw->modes |= wlan_phy_b;
    for (u32 i = 0; i < 4; i++) hw->rates[wlan_band_2ghz][i] = rate_map[i].rate;
    hw->rate_count[wlan_band_2ghz] = 4;
    count += build_channels(chip, hw->channels + count, 2, wlan_max_channels - count);
  }
  if (chip->modes & (1u << 0)) {
    hw->bands |= wlan_bands_5ghz;
    hw->modes |= wlan_phy_a;
    for (u32 i = 0; i < 8; i++) hw->rates[wlan_band_5ghz][i] = rate_map[4 + i].rate;
    hw->rate_count[wlan_band_5ghz] = 8;
    count += build_channels(chip, hw->channels + count, 0, wlan_max_channels - count);
  }
  hw->channel_count = count;
}

// Takes everything down in reverse order. The flags tell how far the probe got, so that only what
// was set up is undone.
void release(ath5210_nic* nic, bool queue, bool registered) {
  wlan_device* dev = nic->dev;
  // Unregistering comes first, while the buffers and the chip that the device operations use still
  // exist.
  if (registered) wlan_device_unregister(dev);
  free_buffers(nic);
  if (queue) ath5210_txq_release(nic->chip);
  ath5210_detach(nic->chip);
  nic->chip = nullptr;
  free(nic->hw);
  nic->hw = nullptr;
  nic->func->priv = nullptr;
  // nic lives inside the device's private area, so this call must be last; nic is invalid after
  // it.
  wlan_device_free(dev);
}

}  // namespace

// The first match wins, so rates listed twice give the long-preamble code: 20 returns 0x1a. An
// unknown rate gives the 1 Mbit/s code.
u8 ath5210_rate_to_code(u16 rate) {
  for (const rate_row& row : rate_map)
    if (row.rate == rate) return row.code;
  return 0x1b;
}

// Sets up one adapter: PCI registers, device, chip, descriptors, transmit queue, address and
// registration. Each failure undoes the steps before it and leaves func->priv null.
int ath5210_probe(pci_function* func) {
  pci_enable_function(func);
  u8 line = 0xff;
  if (pci_read_config_byte(func, cfg::cache_line, &line)) line = 0xff;
  // The PCI cache-line register counts 4-byte words. Zero means it was never set, so 16 words, or
  // 64 bytes, are written and used.
  if (line == 0) {
    line = 0x10;
    (void)pci_write_config_byte(func, cfg::cache_line, line);
  }
  (void)pci_write_config_byte(func, cfg::latency, 0xa8);
  (void)pci_write_config_byte(func, cfg::retry_timeout, 0);
  if (!func->membase) return err_io;

  wlan_device* dev = wlan_device_alloc(sizeof(ath5210_nic));
  if (!dev) return err_nomem;
  auto* nic = static_cast<ath5210_nic*>(dev->priv);
  *nic = ath5210_nic{};
  nic->func = func;
  nic->dev = dev;
  nic->regs = mmio_map(func->membase);
  dev->netdev->parent = &func->dev;
  func->priv = dev;
  nic->hw = static_cast<wlan_hardware*>(malloc_zeroed(sizeof(wlan_hardware)));
  if (!nic->hw) {
    func->priv = nullptr;
    wlan_device_free(dev);
    return err_nomem;
  }
  nic->hw->flags = wlan_hw_rx_has_fcs;
  nic->hw->signal_unit = wlan_signal_db;
  nic->hw->signal_max = 40;
  nic->hw->channel_switch_us = 5000;
  // Set until the very end, so a stop or poll that comes too early keeps away from the interrupt
  // and DMA registers.
  nic->flags = ath5210_not_ready;
  nic->cache_line = static_cast<u16>(line * 4);
  list_init(&nic->rx_list);
  list_init(&nic->tx_free);
  list_init(&nic->tx_pending);

  u32 generation = static_cast<u32>(func->id ? func->id->driver_data : 0);
  int rc = ath5210_attach(nic, nic->regs, func, generation, &nic->chip);
  if (rc) {
    // release cannot be used yet, as it detaches a chip that was never attached.
    free(nic->hw);
    func->priv = nullptr;
    wlan_device_free(dev);
    return rc;
  }
  describe_bands(nic->chip, nic->hw);

  nic->desc_size = ath5210_bufs * ath5210_desc_size;
  nic->desc_area = static_cast<u8*>(heap_alloc_aligned(nic->desc_size, 16, 0));
  nic->bufs = static_cast<ath5210_buf*>(malloc_zeroed(ath5210_bufs * sizeof(ath5210_buf)));
  if (!nic->desc_area || !nic->bufs) {
    rc = err_nomem;
    release(nic, false, false);
    return rc;
  }
  memset(nic->desc_area, 0, nic->desc_size);
  nic->desc_bus = bus_of(nic->desc_area);
  // Cuts the descriptor area into equal slices, one per buffer. The first ath5210_rx_bufs go to
  // the receive list and the next ath5210_tx_bufs to the free transmit list; free_buffers relies
  // on this split.
  for (u32 i = 0; i < ath5210_bufs; i++) {
    ath5210_buf* b = &nic->bufs[i];
    b->desc = reinterpret_cast<u32*>(nic->desc_area + i * ath5210_desc_size);
    b->desc_bus = nic->desc_bus + i * ath5210_desc_size;
    list_init(&b->links);
    if (i < ath5210_rx_bufs) list_insert_back(&b->links, &nic->rx_list);
    else if (i < ath5210_rx_bufs + ath5210_tx_bufs) list_insert_back(&b->links, &nic->tx_free);
  }
  nic->tx_free_count = ath5210_tx_bufs;

  ath5210_queue q{};
  q.subtype = 1;
  q.flags = 0x000c;
  q.aifs_adjust = q.cw_min_shift = q.cw_max_shift = -1;
  if (ath5210_txq_setup(nic->chip, 1, &q)) {
    release(nic, false, false);
    return err_io;
  }
  nic->tx_queue = 0;
  nic->tx_link = nullptr;
  // From now on tx_drain may stop the queue's DMA; before the queue exists it must not try.
  nic->queue_ready = 1;

  // Starts the calibration clock, so the first periodic run comes ten seconds after the probe and
  // not on the first poll.
  nic->last_calibration = efi_ticks();
  rc = ath5210_eeprom_mac(nic->chip, nic->hw->hw_address);
  if (rc == 0) {
    memset(nic->bssid_mask, 0xff, 6);
    (void)ath5210_set_bssid_mask(nic->chip, nic->bssid_mask);
    rc = wlan_device_register(dev, &ops, nic->hw);
  }
  if (rc) {
    release(nic, true, false);
    return rc;
  }
  nic->flags &= ~ath5210_not_ready;
  return 0;
}

// Does nothing when the probe failed or the device was already removed, as func->priv is null in
// both cases.
void ath5210_remove(pci_function* func) {
  auto* dev = static_cast<wlan_device*>(func->priv);
  if (!dev) return;
  release(nic_of(dev), true, true);
}

// The last number is the generation, which the probe passes to ath5210_attach: 0 for the AR5210, 1
// for the AR5211 and 2 for the AR5212 family. The number of rows must agree with ath5210_id_count.
const pci_id_entry ath5210_ids[ath5210_id_count] = {
    {"ath5210e", 0x168c, 0x0207, 0},   {"ath5210", 0x168c, 0x0007, 0},
    {"ath5311", 0x168c, 0x0011, 1},    {"ath5211", 0x168c, 0x0012, 1},
    {"ath5212", 0x168c, 0x0013, 2},    {"ath5212c", 0xa727, 0x0013, 2},
    {"rdag675", 0x10b7, 0x0013, 2},    {"ath5212m", 0x168c, 0x1014, 2},
    {"ath5212x14", 0x168c, 0x0014, 2}, {"ath5212x15", 0x168c, 0x0015, 2},
    {"ath5212x16", 0x168c, 0x0016, 2}, {"ath5212x17", 0x168c, 0x0017, 2},
    {"ath5212x18", 0x168c, 0x0018, 2}, {"ath5212x19", 0x168c, 0x0019, 2},
    {"ath2413", 0x168c, 0x001a, 2},    {"ath5413", 0x168c, 0x001b, 2},
    {"ath5212e", 0x168c, 0x001c, 2},   {"ath2417", 0x168c, 0x001d, 2},
};

}  // namespace vesk
