// AR5210-family descriptors, DMA control and interrupts.
//
// Descriptors are little-endian words: link, buffer, two or four control
// words, then two status words. The AR5212 family has the four-word
// transmit form; receive descriptors are alike on every generation, their
// status words are not.
#include "drivers/wireless/ath5210_chip.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 command = 0x0008;
constexpr u32 rx_desc_ptr = 0x000c;
constexpr u32 gen0_tx_desc_ptr = 0x0000;
constexpr u32 tx_desc_ptr = 0x0800;  // + 4 q
// The enable and disable registers hold one bit per queue. Generation 0 is driven through the
// command register instead.
constexpr u32 tx_enable = 0x0840;
constexpr u32 tx_disable = 0x0880;
constexpr u32 tx_pending = 0x0a00;  // + 4 q
constexpr u32 irq_pending = 0x4008;
constexpr u32 gen0_irq_status = 0x001c;
constexpr u32 irq_status = 0x00c0;
constexpr u32 irq_status_s2 = 0x00cc;
constexpr u32 gen0_irq_mask = 0x0020;
constexpr u32 irq_mask = 0x00a0;
constexpr u32 irq_mask_s2 = 0x00ac;
constexpr u32 irq_enable = 0x0024;
constexpr u32 rx_desc_int = 0x0048;  // cleared when the mask lacks the receive-descriptor bit
constexpr u32 tx_config = 0x0030;
constexpr u32 gen0_trigger = 0x8064;
constexpr u32 quiet_period = 0x8100;
constexpr u32 quiet_control = 0x80fc;
constexpr u32 tsf_low = 0x804c;
constexpr u32 diag = 0x8048;
}  // namespace reg
namespace command_bit {
constexpr u32 gen0_tx_enable = 1u << 0;
constexpr u32 rx_enable = 1u << 2;
constexpr u32 gen0_tx_disable = 1u << 3;
constexpr u32 rx_disable = 1u << 5;
}  // namespace command_bit

// Interrupt bits that have the same position in the driver's mask and in the hardware registers: 0
// to 18, 24 and 31. The others are moved one by one in ath5210_irq_status and
// ath5210_set_irq_mask, so a bit added here must not be one of those.
constexpr u32 primary_bits = 0x8107ffff;
constexpr u32 rx_interrupt = 0x20;  // receive set-up flag: interrupt on completion
constexpr u32 max_length = 0xfff;

// The count must stay below 32, because a shift by the full word width is undefined. For example,
// field(0x5000, 12, 4) gives 5.
u32 field(u32 value, u32 low, u32 count) { return (value >> low) & ((1u << count) - 1); }

// Word indexes in a descriptor.
constexpr u32 w_ctl0 = 2, w_ctl1 = 3, w_ctl2 = 4, w_ctl3 = 5;

// ---- receive ----

int setup_rx(ath5210_chip*, u32* d, u32 size, u32 flags) {
  // Words 4 and 5 are the status words of a receive descriptor. Clearing them removes the done bit
  // of an earlier frame, which rx_status2 and rx_status4 would otherwise take for a new
  // completion.
  d[w_ctl0] = 0;
  d[w_ctl1] = 0;
  d[4] = 0;
  d[5] = 0;
  d[w_ctl1] = size & max_length;
  if (size > max_length) return ath5210_err::inval;
  if (flags & rx_interrupt) d[w_ctl1] |= 1u << 13;
  return 0;
}

// Status decoder for generations 0 and 1. Until the done bit, bit 0 of the second word, is set, it
// returns in_progress and leaves the caller's structure untouched, so it can be polled.
int rx_status2(ath5210_chip*, const u32* d, ath5210_rx_status* s) {
  u32 s0 = d[4], s1 = d[5];
  if (!(s1 & 1u)) return ath5210_err::in_progress;
  *s = {};
  s->length = static_cast<u16>(field(s0, 0, 12));
  s->more = static_cast<u8>(field(s0, 12, 1));
  s->rate = static_cast<u8>(field(s0, 15, 4));
  // The eight bits are a signed value: 0xf0 becomes -16.
  s->signal = static_cast<i8>(field(s0, 19, 8));
  s->antenna = static_cast<u8>(field(s0, 27, 3));
  s->timestamp = static_cast<u16>(field(s1, 15, 13));
  s->key_index = 0xff;
  // Bit 1 marks a good frame, so the error bits are looked at only when it is clear. Here the
  // three-bit PHY code is itself the indication: any nonzero code sets the flag.
  if (!(s1 & (1u << 1))) {
    if (s1 & (1u << 2)) s->flags |= ath5210_rxerr::crc;
    if (s1 & (1u << 3)) s->flags |= ath5210_rxerr::fifo;
    if (s1 & (1u << 4)) s->flags |= ath5210_rxerr::decrypt_crc;
    if (field(s1, 5, 3)) {
      s->flags |= ath5210_rxerr::phy;
      s->phy_error = static_cast<u8>(field(s1, 5, 3));
    }
  }
  return 0;
}

// Same contract as rx_status2 with another bit layout: the rate has five bits, which moves signal
// and antenna up by one, and bit 3 of the second word means a decryption error instead of a FIFO
// error.
int rx_status4(ath5210_chip*, const u32* d, ath5210_rx_status* s) {
  u32 s0 = d[4], s1 = d[5];
  if (!(s1 & 1u)) return ath5210_err::in_progress;
  *s = {};
  s->length = static_cast<u16>(field(s0, 0, 12));
  s->more = static_cast<u8>(field(s0, 12, 1));
  s->rate = static_cast<u8>(field(s0, 15, 5));
  s->signal = static_cast<i8>(field(s0, 20, 8));
  s->antenna = static_cast<u8>(field(s0, 28, 4));
  s->timestamp = static_cast<u16>(field(s1, 16, 15));
  s->key_index = 0xff;
  if (!(s1 & (1u << 1))) {
    if (s1 & (1u << 2)) s->flags |= ath5210_rxerr::crc;
    if (s1 & (1u << 3)) s->flags |= ath5210_rxerr::decrypt_crc;
    // A PHY error has its own flag bit here, so it is reported even when the eight-bit code is
    // zero.
    if (s1 & (1u << 4)) {
      s->flags |= ath5210_rxerr::phy;
      s->phy_error = static_cast<u8>(field(s1, 8, 8));
    }
    if (s1 & (1u << 5)) s->flags |= ath5210_rxerr::mic;
  }
  return 0;
}

// ---- transmit ----

// Flag bits shared by both transmit forms: control 0 and control 1.
u32 flag_bits0(u32 flags) {
  u32 bits = 0;
  if (flags & ath5210_txflag::rts) bits |= 1u << 22;
  if (flags & ath5210_txflag::veol) bits |= 1u << 23;
  if (flags & ath5210_txflag::clear_dest_mask) bits |= 1u << 24;
  if (flags & ath5210_txflag::interrupt) bits |= 1u << 29;
  return bits;
}

// Builds the two-control-word form. A zero try count or rate is refused before the descriptor is
// touched; the later refusals leave it cleared, with no done bit set. The unnamed parameters exist
// because both transmit forms share one slot in chip->desc.
int setup_tx2(ath5210_chip* chip, u32* d, u32 length, u32 header_length, u32 frame_type, u32,
              u32 rate, u32 tries, u32, u32 antenna, u32 flags, u32, u32 rts_duration) {
  if (tries == 0 || rate == 0) return ath5210_err::inval;
  for (u32 i = w_ctl0; i < 6; i++) d[i] = 0;
  // The frame length counts the four-byte frame check sequence, while the buffer length in control
  // 1 does not. The longest accepted buffer is thus 4091 bytes, giving 4095.
  u32 frame_length = length + 4;
  // The second test catches wrap-around: a length of 0xfffffffe plus 4 is 2, which would pass the
  // first test.
  if (frame_length > max_length || length > max_length) return ath5210_err::inval;
  bool gen0 = chip->generation == 0;
  // The header length goes into six bits at bit 12, directly below the rate at bit 18; 64 would
  // spill into the rate.
  if (gen0 && header_length > 63) return ath5210_err::inval;
  u32 c0 = frame_length | (rate & 0xf) << 18 | flag_bits0(flags);
  u32 c1 = length;
  // Generation 0 keeps the header length and frame type in control 0. Generation 1 uses bits 25 to
  // 28 there for the antenna, so its frame type moves to control 1.
  if (gen0) {
    c0 |= header_length << 12 | (frame_type & 7) << 26;
    if (flags & (ath5210_txflag::rts | ath5210_txflag::cts)) c1 |= rts_duration << 19;
  } else {
    c0 |= (antenna & 0xf) << 25;
    c1 |= (frame_type & 7) << 20;
  }
  if (flags & ath5210_txflag::no_ack) c1 |= 1u << 23;
  d[w_ctl0] = c0;
  d[w_ctl1] = c1;
  return 0;
}

// Builds the four-control-word form. Control words 2 and 3 carry tries, rates and the protection
// duration; the status words follow at 6 and 7.
int setup_tx4(ath5210_chip* chip, u32* d, u32 length, u32, u32 frame_type, u32 power, u32 rate,
              u32 tries, u32, u32 antenna, u32 flags, u32 rts_rate, u32 rts_duration) {
  if (tries == 0 || rate == 0) return ath5210_err::inval;
  // The sum is signed so that a negative offset cannot wrap: power 3 with offset -5 gives -2,
  // which is clamped to 0. The upper clamp keeps the level within its six bits below the RTS flag
  // at bit 22.
  i32 level = static_cast<i32>(power) + chip->power_offset;
  if (level > 63) level = 63;
  if (level < 0) level = 0;
  for (u32 i = w_ctl0; i < 8; i++) d[i] = 0;
  u32 frame_length = length + 4;
  if (frame_length > max_length || length > max_length) return ath5210_err::inval;
  u32 c0 = frame_length | static_cast<u32>(level) << 16 | (antenna & 0xf) << 25 |
           flag_bits0(flags);
  if (flags & ath5210_txflag::cts) c0 |= 1u << 31;
  u32 c1 = length | (frame_type & 0xf) << 20;
  if (flags & ath5210_txflag::no_ack) c1 |= 1u << 24;
  u32 c2 = ((tries + 4) & 0xf) << 16;
  u32 c3 = rate & 0x1f;
  u32 protect = flags & (ath5210_txflag::rts | ath5210_txflag::cts);
  // RTS and CTS protection exclude each other, since there is one rate and one duration field for
  // both. This test comes before the control words are stored, so a refused descriptor stays
  // cleared.
  if (protect == (ath5210_txflag::rts | ath5210_txflag::cts)) return ath5210_err::inval;
  if (protect) {
    c2 |= rts_duration & 0x7fff;
    c3 |= (rts_rate & 0x1f) << 20;
  }
  d[w_ctl0] = c0;
  d[w_ctl1] = c1;
  d[w_ctl2] = c2;
  d[w_ctl3] = c3;
  return 0;
}

// Decodes the parts that both transmit forms share; the callers have already checked the done bit.
// The structure is reset first, so the form-specific fields must be filled in after this call.
void tx_status_common(u32 s0, u32 s1, ath5210_tx_status* s) {
  *s = {};
  // Bit 0 reports success, and the failure causes are read only without it. The retry counts are
  // filled in either way.
  if (!(s0 & 1u)) {
    if (s0 & (1u << 1)) s->flags |= ath5210_txerr::excessive_retries;
    if (s0 & (1u << 3)) s->flags |= ath5210_txerr::filtered;
    if (s0 & (1u << 2)) s->flags |= ath5210_txerr::fifo_underrun;
  }
  s->short_retries = static_cast<u8>(field(s0, 4, 4));
  s->long_retries = static_cast<u8>(field(s0, 8, 4));
  s->final_retries = s->long_retries;
  s->timestamp = static_cast<u16>(field(s0, 16, 16));
  s->seq = static_cast<u16>(field(s1, 1, 12));
  s->ack_signal = static_cast<u8>(field(s1, 13, 8));
  s->virtual_collision = 1;
}

int tx_status2(ath5210_chip*, const u32* d, ath5210_tx_status* s) {
  if (!(d[5] & 1u)) return ath5210_err::in_progress;
  tx_status_common(d[4], d[5], s);
  // The status words do not carry the rate, so it is read back from the control word where
  // setup_tx2 put it. The control words must therefore survive until the status has been read.
  s->rate = static_cast<u8>(field(d[w_ctl0], 18, 4));
  return 0;
}

int tx_status4(ath5210_chip*, const u32* d, ath5210_tx_status* s) {
  if (!(d[7] & 1u)) return ath5210_err::in_progress;
  tx_status_common(d[6], d[7], s);
  s->rate = static_cast<u8>(field(d[w_ctl3], 0, 5));
  // The rate read back above is the one setup_tx4 stored; this index comes from the hardware's
  // status word.
  s->final_rate_index = static_cast<u8>(field(d[7], 21, 2));
  if (d[7] & (1u << 24)) s->virtual_collision = 2;
  return 0;
}

u32 pending_frames(ath5210_chip* chip, u32 q) {
  return chip->regs.read32(reg::tx_pending + 4 * q) & 3;
}

// Waits for the queue to empty: 40 reads 100 microseconds apart.
u32 wait_pending(ath5210_chip* chip, u32 q) {
  u32 pending = 0;
  for (u32 i = 0; i < 40; i++) {
    pending = pending_frames(chip, q);
    if (!pending) break;
    efi_delay_us(100);
  }
  return pending;
}

}  // namespace

// Fills the table through which descriptors are built and decoded. The initializers are
// positional: receive set-up, transmit set-up, transmit status, receive status. An unknown
// generation leaves the table as it was.
int ath5210_install_desc_ops(ath5210_chip* chip) {
  switch (chip->generation) {
    case 0:
    case 1:
      chip->desc = {setup_rx, setup_tx2, tx_status2, rx_status2};
      return 0;
    case 2:
      chip->desc = {setup_rx, setup_tx4, tx_status4, rx_status4};
      return 0;
    default: return ath5210_err::notsup;
  }
}

void ath5210_rx_dma_start(ath5210_chip* chip) {
  chip->regs.write32(reg::command, command_bit::rx_enable);
  (void)chip->regs.read32(reg::command);
}

// Requests the stop, then polls until the enable bit reads back as clear, for about 10 ms at most.
// On busy the receiver may still be writing to its buffers, so they must not be reused yet.
int ath5210_rx_dma_stop(ath5210_chip* chip) {
  chip->regs.write32(reg::command, command_bit::rx_disable);
  for (u32 i = 0; i < 1000; i++) {
    if (!(chip->regs.read32(reg::command) & command_bit::rx_enable)) return 0;
    efi_delay_us(10);
  }
  return ath5210_err::busy;
}

void ath5210_set_rx_desc_ptr(ath5210_chip* chip, u32 address) {
  chip->regs.write32(reg::rx_desc_ptr, address);
}

// The descriptor pointer has to be set first, as ath5210_set_tx_desc_ptr refuses a queue that is
// already enabled. A queue of type 0 is not set up and gives an error.
int ath5210_tx_dma_start(ath5210_chip* chip, u32 q) {
  if (chip->queue.type == 0) return ath5210_err::io;
  const mmio_region& r = chip->regs;
  if (chip->generation == 0) {
    r.write32(reg::command, r.read32(reg::command) | command_bit::gen0_tx_enable);
    (void)r.read32(reg::command);
    return 0;
  }
  // A disable bit still set means that a stop of this queue is in progress.
  if (r.read32(reg::tx_disable) & (1u << q)) return ath5210_err::io;
  r.write32(reg::tx_enable, 1u << q);
  return 0;
}

int ath5210_tx_dma_stop(ath5210_chip* chip, u32 q) {
  if (chip->queue.type == 0) return ath5210_err::io;
  const mmio_region& r = chip->regs;
  if (chip->generation == 0) {
    r.write32(reg::command, r.read32(reg::command) | command_bit::gen0_tx_disable);
    (void)r.read32(reg::command);
    return 0;
  }
  r.write32(reg::tx_disable, 1u << q);
  u32 pending = wait_pending(chip, q);
  if (pending && chip->mac_version >= 7) {
    // Force a quiet period so that the frames still queued can leave.
    r.write32(reg::quiet_period, 0x000a0064);
    // The TSF counts microseconds, so the shift by 10 gives units of 1024 microseconds: a low word
    // of 0x00500000 becomes 0x1400. Bit 16 turns the quiet period on and is cleared again below,
    // before the second wait.
    r.write32(reg::quiet_control, ((r.read32(reg::tsf_low) >> 10) & 0xffff) | 0x10000);
    r.write32(reg::diag, r.read32(reg::diag) | (1u << 18));
    efi_delay_us(200);
    r.write32(reg::quiet_control, r.read32(reg::quiet_control) & ~(1u << 16));
    pending = wait_pending(chip, q);
    r.write32(reg::diag, r.read32(reg::diag) & ~(1u << 18));
  }
  // The disable bits are released even when frames remain, because ath5210_tx_dma_start refuses a
  // queue whose bit is set.
  r.write32(reg::tx_disable, 0);
  return pending ? ath5210_err::busy : 0;
}

int ath5210_set_tx_desc_ptr(ath5210_chip* chip, u32 q, u32 address) {
  const mmio_region& r = chip->regs;
  if (chip->generation == 0) {
    r.write32(reg::gen0_tx_desc_ptr, address);
    return 0;
  }
  // The pointer of a running queue must not change under the hardware, so stop the queue first.
  // Generation 0 has a single pointer register and no such check.
  if (r.read32(reg::tx_enable) & (1u << q)) return ath5210_err::io;
  r.write32(reg::tx_desc_ptr + 4 * q, address);
  return 0;
}

int ath5210_irq_pending(ath5210_chip* chip) {
  // The comparison is exact because a device that has gone away reads as all ones, which must not
  // count as a pending interrupt.
  return chip->regs.read32(reg::irq_pending) == 1 ? 1 : 0;
}

// Translates the hardware status into the bit positions that ath5210_set_irq_mask accepts. Bits
// with equal positions are filtered by the stored mask; the moved ones are taken straight from the
// status registers.
int ath5210_irq_status(ath5210_chip* chip, u32* out) {
  const mmio_region& r = chip->regs;
  bool gen0 = chip->generation == 0;
  u32 status = r.read32(gen0 ? reg::gen0_irq_status : reg::irq_status);
  if (status == 0xffffffff) {
    *out = 0xffffffff;
    return ath5210_err::nodev;
  }
  u32 bits = status & chip->irq_mask & primary_bits;
  if (gen0) {
    if (status & (0xfu << 19)) bits |= ath5210_int::fatal;
    *out = bits;
    return 0;
  }
  u32 s2 = r.read32(reg::irq_status_s2);
  auto on = [](u32 value, u32 bit) { return (value >> bit) & 1u; };
  if (on(status, 19)) bits |= 1u << 19;
  if (on(status, 20)) bits |= 1u << 20;
  // Three second-level bits are folded into bit 19, matching the mask routine, which opens the
  // same three for that bit.
  if (s2 & (7u << 20)) bits |= 1u << 19;
  // First-level bit 23 is a summary; the second-level register tells which events are behind it.
  if (on(status, 23)) {
    bits |= 1u << 21;
    if (on(s2, 29)) bits |= 1u << 22;
    if (on(s2, 26)) bits |= 1u << 23;
    if (on(s2, 27)) bits |= 1u << 25;
    if (on(s2, 28)) bits |= 1u << 26;
  }
  if (on(status, 22)) bits |= 1u << 27;
  if (on(status, 25)) bits |= 1u << 28;
  if (on(status, 26)) bits |= 1u << 29;
  if (on(status, 27)) bits |= 1u << 30;
  *out = bits;
  return 0;
}

// Returns the previous mask so that a caller can restore it, as ath5210_raise_tx_trigger does.
// Delivery is switched off while the registers change, so no interrupt arrives under a
// half-written mask, and comes back only if the new bits contain the global one.
u32 ath5210_set_irq_mask(ath5210_chip* chip, u32 bits) {
  const mmio_region& r = chip->regs;
  u32 old = chip->irq_mask;
  if (old & ath5210_int::global) {
    r.write32(reg::irq_enable, 0);
    (void)r.read32(reg::irq_enable);
  }
  u32 value = bits & primary_bits;
  if (chip->generation == 0) {
    if (bits & (1u << 19)) value |= 0xfu << 19;
    r.write32(reg::gen0_irq_mask, value);
  } else {
    // The low ten bits of the second-level mask belong to other settings and are kept; the rest is
    // rebuilt from the request.
    u32 s = r.read32(reg::irq_mask_s2) & 0x3ff;
    if (bits & (1u << 19)) {
      value |= 1u << 19;
      s |= 7u << 20;
    }
    if (bits & (1u << 20)) value |= 1u << 20;
    // This is the bit that opens the first-level summary; bits 22, 23, 25 and 26 below add
    // second-level sources only.
    if (bits & (1u << 21)) {
      value |= 1u << 23;
      s |= 1u << 24;
    }
    if (bits & (1u << 22)) s |= 1u << 29;
    if (bits & (1u << 23)) s |= 1u << 26;
    if (bits & (1u << 25)) s |= 1u << 27;
    if (bits & (1u << 26)) s |= 1u << 28;
    if (bits & (1u << 27)) value |= 1u << 22;
    r.write32(reg::irq_mask, value);
    r.write32(reg::irq_mask_s2, s);
  }
  if (!(bits & (1u << 3))) r.write32(reg::rx_desc_int, 0);
  chip->irq_mask = bits;
  if (bits & ath5210_int::global) {
    r.write32(reg::irq_enable, chip->irq_enable);
    (void)r.read32(reg::irq_enable);
  }
  return old;
}

int ath5210_raise_tx_trigger(ath5210_chip* chip, bool increase) {
  const mmio_region& r = chip->regs;
  u32 old = ath5210_set_irq_mask(chip, chip->irq_mask & ~ath5210_int::global);
  u32 config = r.read32(reg::tx_config);
  u32 level = field(config, 4, 6);
  int rc = 0;
  if (increase) {
    // Goes half of the remaining way towards 37, rounded down: 5 becomes 21, then 29, 33, 35 and
    // 36, where it stays. The call still returns 0 when nothing changes.
    level += (37 - level) / 2;
  } else if (level <= 1) {
    // Nothing lower to go to; 0 - 1 would wrap round to the highest level.
    rc = ath5210_err::io;
  } else {
    level -= 1;
  }
  if (rc == 0) {
    if (chip->generation == 0)
      r.write32(reg::gen0_trigger, level);
    else
      r.write32(reg::tx_config, (config & ~(0x3fu << 4)) | (level & 0x3f) << 4);
  }
  (void)ath5210_set_irq_mask(chip, old);
  return rc;
}

}  // namespace vesk
