// AR5210-family transmit queue: the one data queue the driver uses, and
// the registers that every chip reset programs for it.
#include "drivers/wireless/ath5210_chip.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 gen0_slot = 0x8010;
constexpr u32 gen0_timing = 0x8020;
constexpr u32 gen0_ifs = 0x8040;
constexpr u32 gen0_ifs2 = 0x8044;
constexpr u32 gen0_retry = 0x801c;
constexpr u32 phy_settling = 0x9844;
constexpr u32 phy_double_rate = 0x9804;
constexpr u32 dcu_window = 0x1040;  // contention window and AIFS
constexpr u32 dcu_retry = 0x1080;
constexpr u32 dcu_misc = 0x1100;
constexpr u32 qcu_misc = 0x09c0;
constexpr u32 qcu_cbr = 0x08c0;
constexpr u32 qcu_ready = 0x0900;
constexpr u32 dcu_burst = 0x10c0;
constexpr u32 imr_s0 = 0x00a4;
constexpr u32 imr_s1 = 0x00a8;
constexpr u32 imr_s2 = 0x00ac;
constexpr u32 imr_s3 = 0x00b0;
constexpr u32 imr_s4 = 0x00b4;
constexpr u32 no_frame = 0x004c;
constexpr u32 dcu_sequence = 0x1000;
}  // namespace reg

// Interrupt flags of a queue record, and the bitmaps they feed.
enum : u32 {
  qmask_tx_ok, qmask_tx_err, qmask_eol, qmask_desc, qmask_underrun,
  qmask_cbr_overflow, qmask_cbr_expired, qmask_trigger, qmask_no_frame, qmask_count
};

u32 round_to_window(u32 value) {
  u32 window = 1;
  while (window < value + 1) window <<= 1;
  return window - 1;
}

u32 apply_shift(u32 value, i32 shift) {
  if (shift < 0) return value >> static_cast<u32>(-shift);
  return (value << static_cast<u32>(shift)) + (1u << static_cast<u32>(shift)) - 1;
}

}  // namespace

int ath5210_txq_set_props(ath5210_chip* chip, const ath5210_queue* record) {
  if (chip->queue.type == 0) return ath5210_err::io;
  u32 type = chip->queue.type;
  chip->queue = *record;
  chip->queue.type = type;
  if ((type == 1 && (record->subtype == 2 || record->subtype == 3)) || type == 5)
    chip->queue.flags = static_cast<u16>(chip->queue.flags | 1u << 12);
  return 0;
}

int ath5210_txq_setup(ath5210_chip* chip, u32 type, const ath5210_queue* record) {
  chip->queue = {};
  chip->queue.type = type;
  if (record) {
    ath5210_queue copy = *record;
    copy.type = type;
    if (int rc = ath5210_txq_set_props(chip, &copy)) return rc;
  }
  chip->queues_in_use |= 1u;
  return 0;
}

void ath5210_txq_release(ath5210_chip* chip) {
  chip->queue.type = 0;
  chip->queues_in_use &= ~1u;
}

int ath5210_txq_reset(ath5210_chip* chip) {
  const ath5210_queue& q = chip->queue;
  if (q.type == 0) return 0;
  const mmio_region& r = chip->regs;
  bool gen0 = chip->generation == 0;
  if (gen0 && q.type == 1) {
    bool t = chip->double_rate;
    i32 a = static_cast<i32>(chip->aifs) + q.aifs_adjust;
    r.write32(reg::gen0_slot, t ? 0x1e0 : 0x18c);
    r.write32(reg::gen0_slot, t ? 0x08000800 : 0x400);
    r.write32(reg::gen0_timing, t ? 0x007d8fcf : 0x007d8fa7);
    r.write32(reg::gen0_ifs, t ? static_cast<u32>((a + 1) * 480) << 11 | 480
                               : static_cast<u32>(a * 396 + 560) << 11 | 560);
    r.write32(reg::gen0_ifs2, t ? 0x05ae03c0 : 0x04d70398);
    r.write32(reg::phy_settling, (r.read32(reg::phy_settling) & ~0x7fu) | (t ? 0x38 : 0x1c));
    r.write32(reg::phy_double_rate, t ? 0x6f002023 : 0x6f001020);
  }
  u32 aifs = 2, cw_min = 15, cw_max = 1023;
  if (chip->generation == 2 && (chip->channel_hw & (1u << 11))) {
    cw_min = 3;
    cw_max = 7;
    aifs = 0;
  } else if (!gen0 && (chip->channel_hw & (ath5210_chan::cck | ath5210_chan::ghz2))) {
    cw_min = 31;
  }
  u32 minimum = apply_shift(round_to_window(cw_min), q.cw_min_shift);
  u32 maximum = apply_shift(cw_max, q.cw_max_shift);
  u32 retry = chip->retry_override ? (chip->retry_limit > 15 ? 15 : chip->retry_limit) : 10;
  u32 retry_bits = 0x82000 | (retry & 0xf) | ((retry << 4) & 0xf0);
  if (gen0) {
    r.write32(reg::gen0_retry, minimum << 20 | retry_bits);
    return 0;
  }
  r.write32(reg::dcu_retry, retry_bits);
  u32 queue_aifs = static_cast<u32>(q.aifs_adjust + static_cast<i32>(aifs));
  r.write32(reg::dcu_window,
            (minimum & 0x3ff) | ((maximum << 10) & 0xffc00) | ((queue_aifs << 20) & 0xff00000));
  r.write32(reg::qcu_misc, r.read32(reg::qcu_misc) | 1u << 11);
  r.write32(reg::dcu_misc, r.read32(reg::dcu_misc) | 1u << 8 | 1u << 24);
  if (q.cbr_period) {
    r.write32(reg::qcu_cbr, (q.cbr_period & 0xffffff) | q.cbr_overflow << 24);
    u32 misc = r.read32(reg::qcu_misc) | 1u;
    if (q.cbr_overflow) misc |= 1u << 8;
    r.write32(reg::qcu_misc, misc);
  }
  if (q.ready_time && q.type != 4) r.write32(reg::qcu_ready, (q.ready_time & 0xffffff) | 0x1000000);
  if (q.burst_time) {
    r.write32(reg::dcu_burst, (q.burst_time & 0xfffff) | 0x100000);
    if (q.flags & (3u << 8)) r.write32(reg::qcu_misc, r.read32(reg::qcu_misc) | 1u << 9);
  }
  if (q.flags & (1u << 9)) r.write32(reg::dcu_misc, 0x200000);
  if (q.flags & (1u << 11)) r.write32(reg::dcu_misc, 0x200);

  for (u32 i = 0; i < qmask_count; i++) {
    if (q.flags & (1u << i)) chip->queue_masks[i] |= 1u;
    else chip->queue_masks[i] &= ~1u;
    chip->queue_masks[i] &= chip->queues_in_use;
  }
  const u32* m = chip->queue_masks;
  r.write32(reg::imr_s0, (m[qmask_tx_ok] & 0x3ff) | (m[qmask_desc] & 0x3ff) << 16);
  r.write32(reg::imr_s1, (m[qmask_tx_err] & 0x3ff) | (m[qmask_eol] & 0x3ff) << 16);
  r.write32(reg::imr_s2, (r.read32(reg::imr_s2) & ~0x3ffu) | (m[qmask_underrun] & 0x3ff));
  r.write32(reg::imr_s3,
            (m[qmask_cbr_overflow] & 0x3ff) | (m[qmask_cbr_expired] & 0x3ff) << 16);
  r.write32(reg::imr_s4, m[qmask_trigger] & 0x3ff);
  r.write32(reg::no_frame, (m[qmask_no_frame] & 0x3ff) << 10);
  r.write32(reg::dcu_sequence, 1);
  return 0;
}

}  // namespace vesk
