// AR5416-family interrupt masks and the chip's transmit queues (QCU/DCU).
//
// Nothing arrives asynchronously: the driver's poll asks whether a cause
// is pending and reads the causes; these masks only say which causes the
// chip raises.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

namespace reg {
constexpr u32 txcfg = 0x0030;
constexpr u32 ier = 0x0024;
constexpr u32 imr = 0x00a0;
constexpr u32 imr_s0 = 0x00a4;
constexpr u32 imr_s1 = 0x00a8;
constexpr u32 imr_s2 = 0x00ac;
constexpr u32 imr_s5 = 0x00b8;
constexpr u32 q_txd = 0x0840;
constexpr u32 q_cbr = 0x08c0;
constexpr u32 q_rdytime = 0x0900;
constexpr u32 q_misc = 0x09c0;
constexpr u32 q_sts = 0x0a00;
constexpr u32 ar9300_qcu_kick = 0x0a44;
constexpr u32 d_lcl_ifs = 0x1040;
constexpr u32 d_retry = 0x1080;
constexpr u32 d_chnltime = 0x10c0;
constexpr u32 d_misc = 0x1100;
constexpr u32 intr_sync_cause = 0x4028;
constexpr u32 intr_sync_enable = 0x402c;
constexpr u32 intr_async_mask = 0x4030;
constexpr u32 intr_sync_mask = 0x4034;
constexpr u32 intr_async_cause = 0x4038;
constexpr u32 intr_async_enable = 0x403c;
}  // namespace reg

constexpr u32 imask_global = 1u << 31;
constexpr u32 imask_rx = 1u << 0;
constexpr u32 imask_tx = 1u << 6;
constexpr u32 imask_timer = 1u << 8;
constexpr u32 imask_gentimer = 1u << 27;
// Mask bits that have the same position in imr and are copied straight across. Bits 0, 6 and 8
// (rx, tx, timer) are absent because ar5416_intr_set expands each of them into other bits or
// registers.
constexpr u32 imr_direct = 0x0105d8ba;
constexpr u32 sync_default = 0x23f60;
constexpr u32 async_mac = 2;
constexpr u32 imr_bcnmisc = 0x800000;
constexpr u32 txcfg_trigger = 0x3f0;  // bits 4-9

struct bit_map {
  u32 from, to;
};
// The `from` bits here add up to 0x6e00000 and those of s2_timer_bits to 0x30000000, the two tests
// in ar5416_intr_set. A new pair needs its `from` bit in that test and its `to` bit in the range
// cleared from imrs2.
constexpr bit_map s2_bits[] = {
    {1u << 21, 0x1000000}, {1u << 22, 0x20000000}, {1u << 23, 0x4000000}, {1u << 25, 0x2000000}, {1u << 26, 0x40000000}};
constexpr bit_map s2_timer_bits[] = {{1u << 29, 0x800000}, {1u << 28, 0x400000}};

void mask_bit(u32* mask, u32 q, bool on) {
  if (on)
    *mask |= 1u << q;
  else
    *mask &= ~(1u << q);
}

// The smallest 2^n - 1 (n >= 1) not below v.
u32 window(u32 v) {
  // An input of 20 gives 31, and 0 gives 1. The cap limits the result to 2047, which the ten-bit
  // fields in ar5416_hwq_reset cut to 1023.
  if (v > 1024) v = 1024;
  u32 w = 1;
  while (w < v) w = w << 1 | 1;
  return w;
}

}  // namespace

bool ar5416_intr_pending(ar5416_hw* hw) {
  // Polled: every poll reads the causes.
  if (!(hw->intr_enable & 1)) return true;
  const u32 async = rd(hw, reg::intr_async_cause);
  // All ones is what a read returns when the device does not answer, so it is not taken as a
  // cause.
  if (async != ~0u && (async & async_mac)) return true;
  const u32 sync = rd(hw, reg::intr_sync_cause);
  return sync != ~0u && (sync & sync_default);
}

// Each write is read back so that it has reached the chip before the next step. hw->imask stays as
// it was, which lets ar5416_intr_enable restore the former state.
void ar5416_intr_disable(ar5416_hw* hw) {
  wr(hw, reg::ier, hw->intr_enable);
  (void)rd(hw, reg::ier);
  wr(hw, reg::intr_async_enable, 0);
  (void)rd(hw, reg::intr_async_enable);
  wr(hw, reg::intr_sync_enable, 0);
  (void)rd(hw, reg::intr_sync_enable);
}

void ar5416_intr_enable(ar5416_hw* hw) {
  // Callers may pair disable and enable freely: with the global bit clear in hw->imask, interrupts
  // stay off.
  if (!(hw->imask & imask_global)) return;
  wr(hw, reg::ier, hw->intr_enable);
  wr(hw, reg::intr_async_enable, async_mac);
  wr(hw, reg::intr_async_mask, async_mac);
  wr(hw, reg::intr_sync_enable, sync_default);
  wr(hw, reg::intr_sync_mask, sync_default);
}

// Translates the driver's mask into imr, imr_s2 and imr_s5. The closing enable tests hw->imask,
// not the argument, and nothing here stores the argument, so the caller must keep hw->imask in
// step.
void ar5416_intr_set(ar5416_hw* hw, u32 mask) {
  if (!(mask & imask_global)) ar5416_intr_disable(hw);
  u32 imr = mask & imr_direct;
  if (mask & imask_tx) {
    if (hw->tx_mitigation) {
      imr |= 0x40080000;
    } else {
      // A transmit cause is raised only if at least one queue asks for it. The txq masks change in
      // ar5416_hwq_reset and ar5416_hwq_release, which leave imr alone, so this function must run
      // again after them.
      if (hw->txq_ok) imr |= 0x40;
      if (hw->txq_desc) imr |= 0x80;
    }
    if (hw->txq_err) imr |= 0x100;
    if (hw->txq_eol) imr |= 0x400;
  }
  if (mask & imask_rx) {
    if (ar5416_is_ar9300(hw)) {
      // Bit 1 may already have come through imr_direct, so mitigation has to clear it as well as
      // set its own bits.
      if (hw->rx_mitigation)
        imr = (imr & ~2u) | 0x81000005;
      else
        imr |= 7;
    } else {
      imr |= hw->rx_mitigation ? 0x81000000 : 3;
    }
    if (!(hw->caps & ar5416_cap_bit4)) imr |= 0x10000000;
  }
  if (mask & imask_gentimer) imr |= 0x10000000;
  u32 collected = 0;
  if (mask & 0x6e00000) {
    imr |= imr_bcnmisc;
    for (const bit_map& b : s2_bits)
      if (mask & b.from) collected |= b.to;
  }
  if (mask & 0x30000000) {
    imr |= imr_bcnmisc;
    for (const bit_map& b : s2_timer_bits)
      if (mask & b.from) collected |= b.to;
  }
  wr(hw, reg::imr, imr);
  // Drops the old bits 22-26 and 28-30 before adding the new ones. The low ten bits survive, as
  // they hold the per-queue underrun mask from ar5416_hwq_masks_write.
  hw->imrs2 = (hw->imrs2 & 0x883fffff) | collected;
  wr(hw, reg::imr_s2, hw->imrs2);
  if (mask & imask_timer)
    set_bits(hw, reg::imr_s5, 1u << 4);
  else
    clear_bits(hw, reg::imr_s5, 1u << 4);
  if (mask & imask_global) ar5416_intr_enable(hw);
}

// Narrows the request to queues that are pending, then clears just those. With intr_txqs 0b1010
// and a request of 0b0110, the caller gets 0b0010 and 0b1000 stays pending.
void ar5416_txq_intr_take(ar5416_hw* hw, u32* queues) {
  *queues &= hw->intr_txqs;
  hw->intr_txqs &= ~*queues;
}

// Moves the trigger level by one step, between 1 and tx_trigger_max, and returns whether it
// changed. Interrupts are off during the read-modify-write of txcfg.
bool ar5416_tx_trigger_adjust(ar5416_hw* hw, bool raise) {
  if (hw->tx_trigger >= hw->tx_trigger_max) return false;
  ar5416_intr_disable(hw);
  const u32 txcfg = rd(hw, reg::txcfg);
  u32 level = (txcfg & txcfg_trigger) >> 4;
  const u32 old = level;
  if (raise) {
    if (level < hw->tx_trigger_max) ++level;
  } else if (level > 1) {
    --level;
  }
  if (level != old) wr(hw, reg::txcfg, (txcfg & ~txcfg_trigger) | (level << 4 & txcfg_trigger));
  ar5416_intr_enable(hw);
  hw->tx_trigger = static_cast<u16>(level);
  return level != old;
}

int ar5416_hwq_setup(ar5416_hw* hw, u32 type, const ar5416_hwq_desc* desc) {
  ar5416_hwq& q = hw->hwq[0];
  if (q.type != 0) return -1;
  q = {};
  // Must come before ar5416_hwq_set_props, which rejects a queue of type 0, the mark of a free
  // one.
  q.type = type;
  if (desc) {
    (void)ar5416_hwq_set_props(hw, 0, desc);
  } else {
    q.flags = ar5416_hwq_int_ok_err | ar5416_hwq_int_desc | ar5416_hwq_int_underrun;
    q.aifs = 2;
    // Left open here; ar5416_hwq_reset picks the value from the channel mode.
    q.cwmin = ~0u;
    q.cwmax = 0x3ff;
    q.short_retry = 10;
    q.long_retry = 10;
  }
  return 0;
}

// Only records the properties, with defaults for ~0u or zero and clamps to the register field
// widths; ar5416_hwq_reset writes them to the chip.
bool ar5416_hwq_set_props(ar5416_hw* hw, u32 n, const ar5416_hwq_desc* desc) {
  ar5416_hwq& q = hw->hwq[n];
  if (q.type == 0) return false;
  q.subtype = desc->subtype;
  q.flags = desc->flags;
  q.aifs = desc->aifs == ~0u ? 2 : desc->aifs > 255 ? 255 : desc->aifs;
  if (desc->cwmin == ~0u) {
    q.cwmin = ~0u;
  } else {
    q.cwmin = window(desc->cwmin);
  }
  q.cwmax = desc->cwmax == ~0u ? 0x3ff : window(desc->cwmax);
  q.short_retry = desc->short_retry == 0 ? 10 : desc->short_retry > 15 ? 15 : desc->short_retry;
  q.long_retry = desc->long_retry == 0 ? 10 : desc->long_retry > 15 ? 15 : desc->long_retry;
  q.cbr_period = desc->cbr_period;
  q.cbr_overflow = desc->cbr_overflow;
  q.burst_time = desc->burst_time;
  q.ready_time = desc->ready_time;
  return true;
}

bool ar5416_hwq_release(ar5416_hw* hw, u32 n) {
  if (hw->hwq[n].type == 0) return false;
  hw->hwq[n].type = 0;
  u32* masks[] = {&hw->txq_ok, &hw->txq_err, &hw->txq_desc, &hw->txq_eol, &hw->txq_underrun};
  for (u32* m : masks) mask_bit(m, n, false);
  ar5416_hwq_masks_write(hw);
  return true;
}

void ar5416_hwq_masks_write(ar5416_hw* hw) {
  burst_begin(hw);
  wr(hw, reg::imr_s0, (hw->txq_desc & 0x3ff) << 16 | (hw->txq_ok & 0x3ff));
  wr(hw, reg::imr_s1, (hw->txq_eol & 0x3ff) << 16 | (hw->txq_err & 0x3ff));
  // imr_s2 is shared with ar5416_intr_set, so only the low ten bits are replaced in the cached
  // copy.
  hw->imrs2 = (hw->imrs2 & ~0x3ffu) | (hw->txq_underrun & 0x3ff);
  wr(hw, reg::imr_s2, hw->imrs2);
  burst_end(hw);
}

bool ar5416_hwq_reset(ar5416_hw* hw, u32 n) {
  const ar5416_hwq& q = hw->hwq[n];
  if (q.type == 0) return true;
  u32 cwmin = q.cwmin;
  if (cwmin == ~0u) cwmin = hw->current && hw->current->mode == ar5416_mode_b ? 31 : 15;
  // Each queue has its own 32-bit register in every bank, four bytes apart.
  const u32 at = 4 * n;
  burst_begin(hw);
  // With aifs 2, cwmax 0x3ff and cwmin 15 this writes 0x002ffc0f.
  wr(hw, reg::d_lcl_ifs + at, (q.aifs << 20 & 0x0ff00000) | (q.cwmax << 10 & 0x000ffc00) | (cwmin & 0x3ff));
  wr(hw, reg::d_retry + at, 0x82000 | (q.short_retry & 0xf));
  // The whole register is written first, so optional bits from an earlier setup are gone before
  // set_bits adds the current ones.
  wr(hw, reg::q_misc + at, 0x800);
  wr(hw, reg::d_misc + at, 0x1102);
  if (q.cbr_period) {
    wr(hw, reg::q_cbr + at, q.cbr_overflow << 24 | (q.cbr_period & 0xffffff));
    set_bits(hw, reg::q_misc + at, q.cbr_overflow ? 0x101 : 0x1);
  }
  if (q.ready_time) wr(hw, reg::q_rdytime + at, (q.ready_time & 0xffffff) | 0x1000000);
  wr(hw, reg::d_chnltime + at, (q.burst_time & 0xfffff) | (q.burst_time ? 0x100000 : 0));
  if (q.burst_time && (q.flags & ar5416_hwq_burst_qcu)) set_bits(hw, reg::q_misc + at, 0x200);
  if (q.flags & ar5416_hwq_dcu_misc_frag) set_bits(hw, reg::d_misc + at, 0x200000);
  burst_end(hw);
  if (q.flags & ar5416_hwq_dcu_misc_200) set_bits(hw, reg::d_misc + at, 0x200);
  if (ar5416_is_ar9300(hw)) wr(hw, reg::ar9300_qcu_kick, 1);
  // The queue's interrupt flags go into the shared masks first, then one call writes them all out.
  mask_bit(&hw->txq_ok, n, q.flags & ar5416_hwq_int_ok_err);
  mask_bit(&hw->txq_err, n, q.flags & ar5416_hwq_int_ok_err);
  mask_bit(&hw->txq_desc, n, q.flags & ar5416_hwq_int_desc);
  mask_bit(&hw->txq_eol, n, q.flags & ar5416_hwq_int_eol);
  mask_bit(&hw->txq_underrun, n, q.flags & ar5416_hwq_int_underrun);
  ar5416_hwq_masks_write(hw);
  return true;
}

bool ar5416_hwq_pending(ar5416_hw* hw, u32 n) {
  // A nonzero count in the low two bits settles it; otherwise the queue's bit in q_txd decides.
  if (rd(hw, reg::q_sts + 4 * n) & 3) return true;
  return rd(hw, reg::q_txd) & (1u << n);
}

}  // namespace vesk
