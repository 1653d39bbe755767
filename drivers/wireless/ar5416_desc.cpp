// AR5416-family DMA descriptors, transmit status and interrupt status, in
// the two layouts: the 24-word descriptor of the chips before the AR9300,
// and the AR9300's checksummed transmit descriptor with its separate
// transmit-status ring.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

namespace reg {
constexpr u32 cr = 0x0008;
constexpr u32 isr = 0x0080;
constexpr u32 isr_s0 = 0x0084;
constexpr u32 isr_s1 = 0x0088;
constexpr u32 isr_s2 = 0x008c;
constexpr u32 isr_s5 = 0x0098;
constexpr u32 isr_rac = 0x00c0;
constexpr u32 isr_s0_s = 0x00c4;
constexpr u32 isr_s1_s = 0x00c8;
constexpr u32 isr_s5_s = 0x00d8;
constexpr u32 ar9300_isr_s5_s = 0x00dc;
constexpr u32 rc = 0x4000;
constexpr u32 intr_sync_cause = 0x4028;
constexpr u32 intr_async_cause = 0x4038;
constexpr u32 rtc_status = 0x7044;
}  // namespace reg

constexpr u32 cr_rxe = 4;
constexpr u32 isr_bcnmisc = 1u << 23;
constexpr u32 isr_gentmr = 1u << 28;
// Cause bits that keep their position in the caller's mask. The other causes are folded or
// translated bit by bit in the two read_interrupts functions.
constexpr u32 isr_direct = 0x0105d8ba;
constexpr u32 sync_default = 0x23f60;

// Descriptor words, pre-AR9300.
enum : u32 {
  w_link = 0,
  w_data = 1,
  w_ctl0 = 2,
  w_ctl1 = 3,
  w_tries = 4,
  w_rates = 5,
  w_dur01 = 6,
  w_dur23 = 7,
  w_aggr = 8,
  w_rate_flags = 9,
  w_extra = 10,
  // Ten status words follow from here, so s[9] with the done bit is word 23, the last of the
  // descriptor.
  w_status = 14,
  w_rx_done = 12,
};
// AR9300 transmit descriptor words.
enum : u32 {
  x_info = 0,
  x_link = 1,
  x_buf0 = 2,
  x_len0 = 3,
  // Holds the checksum over words 0 to 9; a change to one of those words calls for a new sum.
  x_checksum = 10,
  x_ctl0 = 11,
  x_ctl1 = 12,
  x_tries = 13,
  x_rates = 14,
  x_dur01 = 15,
  x_dur23 = 16,
  x_aggr = 17,
  x_rate_flags = 18,
  x_ctl19 = 19,
};
// Bits 8 to 11 are zero here, which lets ar9300_fill_tx_segment OR the queue number in. The upper
// half is the same marker that status entries are checked for.
constexpr u32 ar9300_desc_info = 0x168cc017;
constexpr u32 ar9300_marker = 0x168c;

// Frame control 0 and 1.
constexpr u32 ctl0_rts = 1u << 22;
constexpr u32 ctl0_cts = 1u << 31;
constexpr u32 ctl0_dest_reset = 1u << 24;
constexpr u32 ctl0_key_valid = 1u << 30;
constexpr u32 ctl1_more = 1u << 12;
constexpr u32 ctl1_more_aggr = 1u << 29;
constexpr u32 ctl1_aggr = 1u << 30;
constexpr u32 aggr_delims = 0xffu << 18;

// One translation from a driver flag bit to the bit it occupies in a chip word, or from a status
// bit to a mask bit.
struct flag_place {
  u32 from, to;
};
// The frame control tables must keep three entries, because frame_ctl0 and frame_ctl1 pass a fixed
// count of 3.
constexpr flag_place ctl0_flags[] = {{1u << 8, 1u << 12}, {1u << 5, 1u << 23}, {1u << 4, 1u << 29}};
constexpr flag_place ar9300_ctl0_flags[] = {{1u << 8, 1u << 12}, {1u << 5, 1u << 23}, {1u << 10, 1u << 14}};
constexpr flag_place ctl1_flags[] = {{1u << 1, 1u << 24}, {1u << 6, 1u << 27}, {1u << 7, 1u << 28}};

// Flags without a table entry are dropped. With ctl0_flags, 0x120 has bits 8 and 5 set and yields
// bits 12 and 23, 0x801000.
u32 place(u32 flags, const flag_place* table, size_t n) {
  u32 v = 0;
  for (size_t i = 0; i < n; ++i)
    if (flags & table[i].from) v |= table[i].to;
  return v;
}

// Keeps the low 32 bits only, so the caller must make sure the address fits; ar9300_txs_ring_alloc
// checks its ring before using this.
u32 bus32(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }

// ---- Both layouts ----

u32 frame_ctl0(u32 length, u32 power, int key_index, u32 flags, const flag_place* table) {
  // Length takes bits 0 to 11 and power bits 16 to 21: length 1500 at power 63 without flags or
  // key gives 0x3f05dc. Values are masked, not clamped, so callers limit the power first.
  u32 v = (length & 0xfff) | (power & 0x3f) << 16 | place(flags, table, 3);
  if (key_index != -1) v |= ctl0_key_valid;
  return v;
}

// The key index goes here in bits 13 to 19 while its valid bit sits in control word 0, so both
// words must be built from the same key_index. -1 means no key.
u32 frame_ctl1(int key_index, u32 type, u32 flags) {
  u32 v = (type & 0xf) << 20 | place(flags, ctl1_flags, 3);
  if (key_index != -1) v |= (static_cast<u32>(key_index) & 0x7f) << 13;
  return v;
}

void series_words(u32* tries, u32* rates, u32* dur01, u32* dur23, u32* rate_flags, bool duration_update,
                  u32 rtscts_rate, const ar5416_tx_series* s, u32 count) {
  // Series the caller did not supply stay zero and thus have no tries; entries past the fourth are
  // ignored.
  ar5416_tx_series four[4] = {};
  for (u32 i = 0; i < count && i < 4; ++i) four[i] = s[i];
  *tries = (four[0].tries & 0xf) << 16 | (four[1].tries & 0xf) << 20 | (four[2].tries & 0xf) << 24 |
           (four[3].tries & 0xf) << 28 | (duration_update ? 1u << 15 : 0);
  *rates = (four[0].rate & 0xff) | (four[1].rate & 0xff) << 8 | (four[2].rate & 0xff) << 16 |
           (four[3].rate & 0xff) << 24;
  // A duration has 15 bits; bit 15 carries flag bit 0 of the series. Two such halves share one
  // word.
  auto dur = [](const ar5416_tx_series& x) { return (x.duration & 0x7fff) | (x.flags & 1 ? 0x8000u : 0); };
  *dur01 = dur(four[0]) | dur(four[1]) << 16;
  *dur23 = dur(four[2]) | dur(four[3]) << 16;
  u32 f = (rtscts_rate & 0xff) << 20;
  // Each series owns five bits from 5 * n: flag bits 1 and 2, then three chain bits. Flag bit 3
  // goes to bit 28 + n, above the RTS/CTS rate in bits 20 to 27. Series 1 with flags 0x0a and
  // chains 3 adds 0x20, 0x180 and 0x20000000.
  for (u32 n = 0; n < 4; ++n) {
    f |= (four[n].flags >> 1 & 3) << (5 * n);
    f |= (four[n].chains & 7) << (5 * n + 2);
    f |= (four[n].flags >> 3 & 1) << (28 + n);
  }
  *rate_flags = f;
}

u32 protection_ctl0(u32 ctl0, u32 protection) {
  // Both bits are cleared first so that a setting from an earlier call cannot survive. If both are
  // requested, RTS wins; with neither, the frame goes out unprotected.
  ctl0 &= ~(ctl0_rts | ctl0_cts);
  if (protection & 4)
    ctl0 |= ctl0_rts;
  else if (protection & 8)
    ctl0 |= ctl0_cts;
  return ctl0;
}

// Status words shared by both layouts: s0 (chain signals), s1 (result),
// s5 (extension signals), s9 (done word).
void fill_status(ar5416_hw* hw, ar5416_tx_status* ts, u32 s0, u32 s1, u32 s5, u32 s9, bool sent_counts) {
  // The status starts afresh, whereas flags is only added to below and keeps what the caller left
  // in it.
  ts->status = 0;
  if (s9 & (1u << 17)) ts->status |= ar5416_txs_cause_e;
  ts->final_series = static_cast<u8>(s9 >> 21 & 3);
  ts->tid = static_cast<u8>(s9 >> 28 & 0xf);
  ts->seqnum = static_cast<u16>(s9 >> 1 & 0xfff);
  ts->rssi_ctl[0] = static_cast<u8>(s0);
  ts->rssi_ctl[1] = static_cast<u8>(s0 >> 8);
  ts->rssi_ctl[2] = static_cast<u8>(s0 >> 16);
  // The older layout passes sent_counts as true, and a set bit 0 then skips the three error bits.
  // The AR9300 passes false, so bit 0 is ignored and the error bits are examined every time.
  if (sent_counts && (s1 & 1)) {
    ts->status |= ar5416_txs_sent;
  } else {
    if (s1 & 2) ts->status |= ar5416_txs_cause_a;
    if (s1 & 8) ts->status |= ar5416_txs_cause_b;
    if (s1 & 4) {
      ts->status |= ar5416_txs_underrun;
      (void)ar5416_tx_trigger_adjust(hw, true);
    }
  }
  if (s1 & (1u << 19)) ts->status |= ar5416_txs_cause_d;
  if (s1 & (1u << 18)) ts->flags |= ar5416_txf_cause_c;
  // Each underrun bit asks for a trigger adjustment of its own, so one status can request up to
  // three.
  if (s1 & (1u << 17)) {
    ts->flags |= ar5416_txf_underrun_17;
    (void)ar5416_tx_trigger_adjust(hw, true);
  }
  if (s1 & (1u << 16)) {
    ts->flags |= ar5416_txf_underrun_16;
    (void)ar5416_tx_trigger_adjust(hw, true);
  }
  ts->retries[0] = static_cast<u8>(s1 >> 4 & 0xf);
  ts->retries[1] = static_cast<u8>(s1 >> 8 & 0xf);
  ts->retries[2] = static_cast<u8>(s1 >> 12 & 0xf);
  ts->rssi_ext[0] = static_cast<u8>(s5);
  ts->rssi_ext[1] = static_cast<u8>(s5 >> 8);
  ts->rssi_ext[2] = static_cast<u8>(s5 >> 16);
  ts->rssi = static_cast<u8>(s5 >> 24);
}

// ---- Pre-AR9300 ----

void ar5416_start_receive(ar5416_hw* hw) { wr(hw, reg::cr, cr_rxe); }
void ar5416_set_link(u32* d, u32 link) { d[w_link] = link; }
void ar5416_link_address(u32* d, u32** out) { *out = &d[w_link]; }

void ar5416_setup_tx_frame(ar5416_hw* hw, u32* d, u32 length, u32 type, u32 power, int key_index, u32 key_type,
                           u32 flags) {
  // The field is six bits wide: without this cap a power of 64 would be masked to 0.
  if (power > 63) power = 63;
  // Control words 0 and 1 and the aggregate word are overwritten as a whole, so this must run
  // before the segment, series and aggregate functions, which add to them.
  d[w_ctl0] = frame_ctl0(length, power, key_index, flags, ctl0_flags);
  d[w_ctl1] = frame_ctl1(key_index, type, flags);
  d[w_aggr] = (key_type & 3) << 26;
  if (hw->mac_version == ar5416_mac_9285 || hw->mac_version == ar5416_mac_9271)
    for (u32 i = w_extra; i < w_extra + 4; ++i) d[i] = 0;
}

void ar5416_fill_tx_segment(ar5416_hw*, u32* d, u32 seglen, bool first, bool last, const u32* first_desc, u32 buf,
                            u32) {
  d[w_data] = buf;
  if (first) {
    // The first segment keeps the type and key bits that ar5416_setup_tx_frame put into this word,
    // so the length is ORed in. Later segments have no frame control and are written outright.
    d[w_ctl1] |= seglen & 0xfff;
    if (!last) d[w_ctl1] |= ctl1_more;
  } else if (last) {
    d[w_ctl0] = 0;
    d[w_ctl1] = seglen & 0xfff;
    // The last segment repeats the tries and rates of the first; middle segments carry zeros.
    d[w_tries] = first_desc[w_tries];
    d[w_rates] = first_desc[w_rates];
  } else {
    d[w_ctl0] = 0;
    d[w_ctl1] = (seglen & 0xfff) | ctl1_more;
    d[w_tries] = 0;
    d[w_rates] = 0;
  }
  // Clears the done bit along with the rest, or ar5416_read_tx_status would take an old result for
  // this frame's.
  for (u32 i = w_status; i < w_status + 10; ++i) d[i] = 0;
}

void ar5416_setup_tx_series(ar5416_hw*, u32* d, u32* last, bool duration_update, u32 rtscts_rate, u32,
                            const ar5416_tx_series* series, u32 count, u32 protection) {
  d[w_ctl0] = protection_ctl0(d[w_ctl0], protection);
  series_words(&d[w_tries], &d[w_rates], &d[w_dur01], &d[w_dur23], &d[w_rate_flags], duration_update, rtscts_rate,
               series, count);
  // Refreshes the copy in the last segment, which may have been taken before the series was known.
  // For a frame of one segment, last may be d itself.
  last[w_tries] = d[w_tries];
  last[w_rates] = d[w_rates];
}

void ar5416_aggregate_first(ar5416_hw*, u32* d, u32 length) {
  d[w_ctl1] |= ctl1_more_aggr | ctl1_aggr;
  // The low 16 bits take the length of the aggregate; the key type in bits 26 and 27 stays.
  d[w_aggr] = (d[w_aggr] & ~0xffffu) | (length & 0xffff);
}
void ar5416_aggregate_middle(ar5416_hw*, u32* d, u32 delims) {
  d[w_ctl1] |= ctl1_more_aggr | ctl1_aggr;
  // The delimiter count lies in bits 18 to 25, so only that field is replaced.
  d[w_aggr] = (d[w_aggr] & ~aggr_delims) | (delims & 0xff) << 18;
}
void ar5416_aggregate_last(ar5416_hw*, u32* d) {
  // Keeping the aggregate bit while clearing the more bit marks the end of the aggregate.
  d[w_ctl1] = (d[w_ctl1] & ~ctl1_more_aggr) | ctl1_aggr;
  d[w_aggr] &= ~aggr_delims;
}
void ar5416_aggregate_clear(ar5416_hw*, u32* d) { d[w_ctl1] &= ~(ctl1_more_aggr | ctl1_aggr); }
void ar5416_set_dest_mask_reset(ar5416_hw*, u32* d, bool on) {
  if (on)
    d[w_ctl0] |= ctl0_dest_reset;
  else
    d[w_ctl0] &= ~ctl0_dest_reset;
}

int ar5416_read_tx_status(ar5416_hw* hw, u32* d, ar5416_tx_status* ts) {
  const u32* s = &d[w_status];
  // Until the done bit is set nothing is written to ts, so the caller can simply ask again later.
  if (!(s[9] & 1)) return ar5416_err_inprogress;
  ts->tstamp = s[2];
  // The block-ack bitmap is copied only when the chip marks it valid; otherwise ba_bitmap keeps
  // its previous content.
  if (s[0] & (1u << 30)) {
    ts->flags |= ar5416_txf_ba_valid;
    ts->ba_bitmap[0] = s[3];
    ts->ba_bitmap[1] = s[4];
  }
  fill_status(hw, ts, s[0], s[1], s[5], s[9], true);
  ts->status_words[0] = s[5];
  ts->status_words[1] = s[6];
  ts->status_words[2] = s[7];
  return 0;
}

u32 s2_map(u32 s2, const flag_place* table, size_t n) { return place(s2, table, n); }

constexpr flag_place s2_older[] = {{1u << 24, 1u << 21}, {1u << 29, 1u << 22}, {1u << 26, 1u << 23},
                                   {1u << 25, 1u << 25}, {1u << 23, 1u << 29}, {1u << 22, 1u << 28},
                                   {1u << 30, 1u << 26}};
// Differs from the older table in two places: bit 26 maps to 19 instead of 23, and bit 16 is
// reported as bit 10.
constexpr flag_place s2_9300[] = {{1u << 24, 1u << 21}, {1u << 29, 1u << 22}, {1u << 25, 1u << 25},
                                  {1u << 26, 1u << 19}, {1u << 23, 1u << 29}, {1u << 22, 1u << 28},
                                  {1u << 30, 1u << 26}, {1u << 16, 1u << 10}};

// Ten queues are reported in bits 0 to 9 and again in bits 16 to 25. Either half marks the queue:
// 0x00040001 folds to 0x5, queues 0 and 2.
u32 fold_queues(u32 v) { return (v & 0x3ff) | (v >> 16 & 0x3ff); }

// The synchronous cause: bits 5-6 (bus errors) and 12 (host-interface
// time-out) are fatal.
void sync_cause(ar5416_hw* hw, u32 sync, u32* mask, bool bus_errors_fatal) {
  if (!sync) return;
  if (bus_errors_fatal && (sync & 0x60)) *mask |= 1u << 30;
  if (sync & (1u << 12)) {
    wr(hw, reg::rc, 0x100);
    wr(hw, reg::rc, 0);
    *mask |= 1u << 30;
  }
  // Writing the bits back acknowledges them, and the read that follows pushes the posted write out
  // to the chip.
  wr(hw, reg::intr_sync_cause, sync);
  (void)rd(hw, reg::intr_sync_cause);
}

bool ar5416_read_interrupts(ar5416_hw* hw, u32* mask) {
  u32 isr = 0;
  u32 sync = 0;
  *mask = 0;
  if (hw->intr_enable) {
    const u32 async = rd(hw, reg::intr_async_cause);
    if ((async & 2) && (rd(hw, reg::rtc_status) & 0xf) == 2) isr = rd(hw, reg::isr);
    sync = rd(hw, reg::intr_sync_cause) & sync_default;
    // False tells the caller that this device raised nothing. With intr_enable zero this test is
    // skipped, and an empty mask can come back with true.
    if (!isr && !sync) return false;
  } else {
    isr = rd(hw, reg::isr);
  }
  if (isr) {
    u32 s2bits = 0;
    // Must precede the read of isr_rac, which also acknowledges the interrupt. The details of the
    // other causes are taken afterwards from the _s registers.
    if (isr & isr_bcnmisc) s2bits = s2_map(rd(hw, reg::isr_s2), s2_older, 7);
    isr = rd(hw, reg::isr_rac);
    // All ones is what a PCI read returns when the device no longer answers, so no bit of it may
    // be passed on.
    if (isr == ~0u) {
      *mask = 0;
      return false;
    }
    *mask = isr & isr_direct;
    if (isr & 0x81000005) *mask |= 1;
    if (isr & 0x5c0) {
      *mask |= 1u << 6;
      const u32 s0 = rd(hw, reg::isr_s0_s);
      const u32 s1 = rd(hw, reg::isr_s1_s);
      // Queues accumulate here across interrupts; this function does not clear them.
      hw->intr_txqs |= fold_queues(s0) | fold_queues(s1);
    }
    *mask |= s2bits;
    if (isr & isr_gentmr) {
      const u32 s5 = rd(hw, reg::isr_s5_s);
      hw->gen_timer_trigger = s5 & 0xff80;
      // Moves the threshold bits 23 to 31 down to 7 to 15, so that a timer has the same bit in
      // both fields: 0x01000100 gives 0x100 for trigger and threshold alike.
      hw->gen_timer_thresh = (s5 & 0xff800000) >> 16;
      if (hw->gen_timer_trigger) *mask |= 1u << 27;
      if ((s5 & (1u << 4)) && !(hw->caps & ar5416_cap_bit4)) *mask |= 1u << 8;
    }
  }
  sync_cause(hw, sync, mask, true);
  return true;
}

void ar5416_attach_ops(ar5416_generic_ops& ops) {
  ops.start_receive = ar5416_start_receive;
  ops.set_link = ar5416_set_link;
  ops.link_address = ar5416_link_address;
  ops.read_interrupts = ar5416_read_interrupts;
  ops.fill_tx_segment = ar5416_fill_tx_segment;
  ops.read_tx_status = ar5416_read_tx_status;
  ops.setup_tx_frame = ar5416_setup_tx_frame;
  ops.setup_tx_series = ar5416_setup_tx_series;
  ops.aggregate_first = ar5416_aggregate_first;
  ops.aggregate_middle = ar5416_aggregate_middle;
  ops.aggregate_last = ar5416_aggregate_last;
  ops.aggregate_clear = ar5416_aggregate_clear;
  ops.set_dest_mask_reset = ar5416_set_dest_mask_reset;
}

// ---- AR9300 ----

void ar9300_start_receive(ar5416_hw* hw) { wr(hw, reg::cr, 0); }
void ar9300_set_link(u32* d, u32 link) {
  d[x_link] = link;
  // The link word is part of the checksummed range, so the sum is renewed with each change. The
  // upper half of the word is left alone.
  d[x_checksum] = (d[x_checksum] & 0xffff0000) | ar9300_desc_checksum(d);
}
// A write through this pointer leaves the checksum as it was, unlike ar9300_set_link.
void ar9300_link_address(u32* d, u32** out) { *out = &d[x_link]; }

void ar9300_setup_tx_frame(ar5416_hw* hw, u32* d, u32 length, u32 type, u32 power, int key_index, u32 key_type,
                           u32 flags) {
  // The regulatory limit applies in addition to the 63 that the six-bit field can hold.
  const u32 limit = hw->regulatory.power_limit < 63 ? hw->regulatory.power_limit : 63;
  if (power > limit) power = limit;
  d[x_ctl0] = frame_ctl0(length, power, key_index, flags, ar9300_ctl0_flags);
  d[x_ctl1] = frame_ctl1(key_index, type, flags);
  d[x_aggr] = (key_type & 3) << 26 | (flags & (1u << 16) ? 1u << 31 : 0);
  d[x_rate_flags] = 0;
  d[x_ctl19] = 0x20000000;
  d[20] = d[21] = d[22] = 0;
}

void ar9300_fill_tx_segment(ar5416_hw*, u32* d, u32 seglen, bool first, bool last, const u32* first_desc, u32 buf,
                            u32 qnum) {
  d[x_info] = ar9300_desc_info | (qnum & 0xf) << 8;
  d[x_buf0] = buf;
  // In this layout the segment length has a word of its own, so control word 1 needs only the more
  // bit.
  d[x_len0] = (seglen & 0xfff) << 16;
  d[4] = d[6] = d[8] = 0;
  // Has to come after the writes to words 0 to 9 above. The link in word 1 is summed as it stands;
  // ar9300_set_link redoes the sum if it changes later.
  d[x_checksum] = ar9300_desc_checksum(d);
  if (first) {
    if (!last) d[x_ctl1] |= ctl1_more;
  } else if (last) {
    d[x_ctl0] = 0;
    d[x_ctl1] = 0;
    d[x_tries] = first_desc[x_tries];
    d[x_rates] = first_desc[x_rates];
  } else {
    d[x_ctl0] = 0;
    d[x_ctl1] = ctl1_more;
    d[x_tries] = 0;
    d[x_rates] = 0;
  }
}

void ar9300_setup_tx_series(ar5416_hw*, u32* d, u32* last, bool duration_update, u32 rtscts_rate, u32,
                            const ar5416_tx_series* series, u32 count, u32 protection) {
  d[x_ctl0] = protection_ctl0(d[x_ctl0], protection);
  series_words(&d[x_tries], &d[x_rates], &d[x_dur01], &d[x_dur23], &d[x_rate_flags], duration_update, rtscts_rate,
               series, count);
  d[x_ctl19] = 0x20000000;
  last[x_tries] = d[x_tries];
  last[x_rates] = d[x_rates];
}

void ar9300_aggregate_first(ar5416_hw* hw, u32* d, u32 length) {
  d[x_ctl1] |= ctl1_more_aggr | ctl1_aggr;
  // Chips with the pad-delimiter fault need at least 60 delimiters.
  u32 delims = d[x_aggr] >> 18 & 0xff;
  // Each delimiter takes four bytes, so the aggregate length grows with the padding: a count of 10
  // becomes 60 and adds 200 to the length. The count is read from the descriptor and must
  // therefore be stored there before this call.
  if ((hw->ar9300_40d8 & (1u << 23)) && delims < 60) {
    length += 4 * (60 - delims);
    delims = 60;
  }
  d[x_aggr] = (d[x_aggr] & ~(0xffffu | aggr_delims)) | (length & 0xffff) | delims << 18;
}
void ar9300_aggregate_middle(ar5416_hw*, u32* d, u32 delims) {
  d[x_ctl1] |= ctl1_more_aggr | ctl1_aggr;
  d[x_aggr] = (d[x_aggr] & ~aggr_delims) | (delims & 0xff) << 18;
}
void ar9300_aggregate_last(ar5416_hw*, u32* d) {
  d[x_ctl1] = (d[x_ctl1] & ~ctl1_more_aggr) | ctl1_aggr;
  d[x_aggr] &= ~aggr_delims;
}
void ar9300_aggregate_clear(ar5416_hw*, u32* d) { d[x_ctl1] &= ~(ctl1_more_aggr | ctl1_aggr); }
void ar9300_set_dest_mask_reset(ar5416_hw*, u32* d, bool on) {
  if (on)
    d[x_ctl0] |= ctl0_dest_reset;
  else
    d[x_ctl0] &= ~ctl0_dest_reset;
}

// The descriptor argument is unused: results arrive in the status ring in order, and qid and
// desc_id tell the caller which frame an entry belongs to.
int ar9300_read_tx_status(ar5416_hw* hw, u32*, ar5416_tx_status* ts) {
  if (!hw->txs_ring || !hw->txs_count) return ar5416_err_inprogress;
  u32* e = hw->txs_ring + hw->txs_index * ar9300_txs_words;
  if (!(e[8] & 1)) return ar5416_err_inprogress;
  // The index moves on before the entry is checked, so a malformed one is cleared and skipped
  // instead of blocking the ring. An unfinished entry returns earlier and is looked at again.
  hw->txs_index = static_cast<u16>((hw->txs_index + 1) % hw->txs_count);
  if ((e[0] >> 16) != ar9300_marker || !(e[0] & (1u << 15))) {
    for (u32 i = 0; i < ar9300_txs_words; ++i) e[i] = 0;
    return ar5416_err_io;
  }
  ts->qid = static_cast<u8>(e[0] >> 8 & 0xf);
  ts->desc_id = static_cast<u16>(e[1] >> 16);
  ts->tstamp = e[4];
  if (e[2] & (1u << 30)) {
    ts->flags |= ar5416_txf_ba_valid;
    ts->ba_bitmap[0] = e[5];
    ts->ba_bitmap[1] = e[6];
  }
  fill_status(hw, ts, e[2], e[3], e[7], e[8], false);
  // The slot is used again on the next lap; a done bit left behind would pass for a new result.
  for (u32 i = 0; i < ar9300_txs_words; ++i) e[i] = 0;
  return 0;
}

bool ar9300_read_interrupts(ar5416_hw* hw, u32* mask) {
  // With this capability, reading isr_rac acknowledges the causes. Without it, each register is
  // written back by hand, details first and the primary register last.
  const bool rac = hw->caps & ar5416_cap_rac_status;
  u32 isr = 0;
  u32 sync = 0;
  *mask = 0;
  if (hw->intr_enable) {
    const u32 async = rd(hw, reg::intr_async_cause);
    if ((async & 2) && (rd(hw, reg::rtc_status) & 0xf) == 2) isr = rd(hw, reg::isr);
    sync = rd(hw, reg::intr_sync_cause) & sync_default;
    if (!isr && !sync) return false;
  } else {
    isr = rd(hw, reg::isr);
  }
  if (isr) {
    u32 s2bits = 0;
    if (isr & isr_bcnmisc) {
      const u32 s2 = rd(hw, reg::isr_s2);
      if (!rac) {
        wr(hw, reg::isr_s2, s2);
        // Causes acknowledged through their detail register are removed from isr, so the final
        // write covers just the remaining ones.
        isr &= ~isr_bcnmisc;
      }
      s2bits = s2_map(s2, s2_9300, 8);
    }
    if (rac) isr = rd(hw, reg::isr_rac);
    if (isr == ~0u) {
      *mask = 0;
      return false;
    }
    *mask = isr & isr_direct;
    // Bits 24 and 31 count as receive work only with receive mitigation on; bits 19 and 30 are
    // treated likewise for transmit.
    if (hw->rx_mitigation && (isr & 0x81000000)) *mask |= 2;
    if (hw->tx_mitigation && (isr & 0x40080000)) *mask |= 1u << 6;
    if (isr & 6) *mask |= 2;
    if (isr & 1) *mask |= 1;
    if (isr & 0x540) {
      *mask |= 1u << 6;
      if (!rac) {
        wr(hw, reg::isr_s0, rd(hw, reg::isr_s0));
        wr(hw, reg::isr_s1, rd(hw, reg::isr_s1));
        isr &= ~0x540u;
      }
    }
    *mask |= s2bits;
    if (isr & isr_gentmr) {
      u32 s5;
      if (rac) {
        s5 = rd(hw, reg::ar9300_isr_s5_s);
      } else {
        s5 = rd(hw, reg::isr_s5);
        wr(hw, reg::isr_s5, s5);
        isr &= ~isr_gentmr;
      }
      hw->gen_timer_trigger = s5 & 0xff80;
      hw->gen_timer_thresh = (s5 & 0xff800000) >> 16;
      if (hw->gen_timer_trigger) *mask |= 1u << 27;
    }
    if (!rac) {
      wr(hw, reg::isr, isr);
      (void)rd(hw, reg::isr);
    }
  }
  // Unlike on the older chips, bus errors are acknowledged here without being reported as fatal;
  // the host-interface time-out still is.
  sync_cause(hw, sync, mask, false);
  return true;
}

}  // namespace

u16 ar9300_desc_checksum(const u32* d) {
  u32 sum = 0;
  for (u32 i = 0; i < 10; ++i) sum += d[i];
  // Adds the upper half of the sum to the lower and keeps 16 bits: 0x00012345 gives 0x2346. The
  // sign extension touches only bits that are cut off, and a carry out of this addition is
  // dropped.
  sum += static_cast<u32>(static_cast<i32>(sum) >> 16);
  return static_cast<u16>(sum);
}

void ar5416_attach_desc_ops(ar5416_hw* hw) { ar5416_attach_ops(hw->ops); }

// All the entries must come from one layout, since they share word positions; mixing the two sets
// would write fields into the wrong words.
void ar9300_attach_desc_ops(ar5416_hw* hw) {
  ar5416_generic_ops& ops = hw->ops;
  ops.start_receive = ar9300_start_receive;
  ops.set_link = ar9300_set_link;
  ops.link_address = ar9300_link_address;
  ops.read_interrupts = ar9300_read_interrupts;
  ops.fill_tx_segment = ar9300_fill_tx_segment;
  ops.read_tx_status = ar9300_read_tx_status;
  ops.setup_tx_frame = ar9300_setup_tx_frame;
  ops.setup_tx_series = ar9300_setup_tx_series;
  ops.aggregate_first = ar9300_aggregate_first;
  ops.aggregate_middle = ar9300_aggregate_middle;
  ops.aggregate_last = ar9300_aggregate_last;
  ops.aggregate_clear = ar9300_aggregate_clear;
  ops.set_dest_mask_reset = ar9300_set_dest_mask_reset;
}

void ar5416_setup_rx_desc(ar5416_hw* hw, u32* d, u32 size, u32 flags) {
  (void)hw;
  d[w_ctl1] = (size & 0xfff) | (flags & (1u << 5) ? 1u << 13 : 0);
  d[w_rx_done] &= ~1u;
  // Clears words 4 to 23, the done bit in word 12 included. Words 0 to 3 stay, so the link and
  // buffer address are not affected.
  for (u32 i = w_tries; i < w_tries + 20; ++i) d[i] = 0;
}

// The ring is the chip's own: it writes one status entry per finished
// frame and the driver reads them in order. Addresses are 32 bits wide.
int ar9300_txs_ring_alloc(ar5416_hw* hw) {
  // An existing ring is kept as it is, without a reset, so repeated calls are harmless.
  if (hw->txs_ring) return 0;
  const size_t bytes = ar9300_txs_entries * ar9300_txs_words * 4;
  auto* ring = static_cast<u32*>(heap_alloc_aligned(bytes, 64, 0));
  if (!ring) return ar5416_err_nomem;
  // Its start and its end (the address past the last entry) both go to
  // 32-bit registers: a ring ending on 4 GiB has no end the chip can take.
  if (reinterpret_cast<uptr>(ring) + bytes >= 0x100000000ull) {
    heap_free_sized(ring, bytes);
    printf("ar5416: no memory below 4 GiB for the transmit-status ring\n");
    return ar5416_err_nomem;
  }
  hw->txs_ring = ring;
  hw->txs_count = ar9300_txs_entries;
  hw->txs_start = bus32(ring);
  hw->txs_end = bus32(ring + ar9300_txs_entries * ar9300_txs_words);
  // Needs the pointer, count and bus addresses set above, as it clears the entries and writes the
  // addresses to the chip.
  ar9300_txs_ring_reset(hw);
  return 0;
}

// The chip's address registers are not changed here, so it must have stopped writing status before
// the memory is released. The size must match the one used for the allocation.
void ar9300_txs_ring_free(ar5416_hw* hw) {
  if (!hw->txs_ring) return;
  heap_free_sized(hw->txs_ring, ar9300_txs_entries * ar9300_txs_words * 4);
  hw->txs_ring = nullptr;
  hw->txs_count = 0;
  hw->txs_start = hw->txs_end = 0;
}

void ar9300_txs_ring_reset(ar5416_hw* hw) {
  // Reading restarts at entry 0, and all entries are zeroed before the chip is given the ring, so
  // no old done bit is taken for a result. Without a ring, only the index and the two registers
  // are written.
  hw->txs_index = 0;
  if (hw->txs_ring)
    for (u32 i = 0; i < hw->txs_count * ar9300_txs_words; ++i) hw->txs_ring[i] = 0;
  wr(hw, 0x0830, hw->txs_start);
  wr(hw, 0x0834, hw->txs_end);
}

}  // namespace vesk
