// The AR5416/AR9xxx PCI driver: attaches the chip through its hardware
// record, describes the radio and registers an 802.11 device whose six
// operations the stack then drives. Nothing runs on its own: the chip's
// cause registers are read when the stack polls.
#include "drivers/wireless/ar5416.h"

#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

const pci_id_entry ar5416_ids[ar5416_id_count] = {
    {"ar5416", 0x168c, 0x0023, 0}, {"ar5416", 0x168c, 0x0024, 0}, {"ar9160", 0x168c, 0x0027, 0},
    {"ar9280", 0x168c, 0x0029, 0}, {"ar9280", 0x168c, 0x002a, 0}, {"ar9285", 0x168c, 0x002b, 0},
    {"ar2427", 0x168c, 0x002c, 0}, {"ar9287", 0x168c, 0x002d, 0}, {"ar9287", 0x168c, 0x002e, 0},
    {"ar9300", 0x168c, 0x0030, 0}, {"ar9485", 0x168c, 0x0032, 0},
};

struct ar5416_rate {
  u16 rate;
  u16 reserved;
  u32 flags;
  u16 code;
  u16 short_code;
};

constexpr size_t ar5416_rates = 12;
constexpr ar5416_rate ar5416_rate_table[ar5416_rates] = {
    {10, 0, 0, 0x1b, 0},     {20, 0, 4, 0x1a, 0x1e},  {55, 0, 4, 0x19, 0x1d}, {110, 0, 4, 0x18, 0x1c},
    {60, 0, 0, 0x0b, 0},     {90, 0, 0, 0x0f, 0},     {120, 0, 0, 0x0a, 0},   {180, 0, 0, 0x0e, 0},
    {240, 0, 0, 0x09, 0},    {360, 0, 0, 0x0d, 0},    {480, 0, 0, 0x08, 0},   {540, 0, 0, 0x0c, 0},
};

// Driver flags.
enum : u32 {
  priv_stopped = 1u << 0,
  priv_short_preamble = 1u << 5,
  priv_protection = 1u << 6,
  priv_rx_flush = 1u << 7,
  priv_cal_running = 1u << 14,
  priv_associated = 1u << 16,
};

// One buffer and its descriptor; receive and transmit share the record.
struct ar5416_rxbuf {
  list_node links;
  ar5416_rxbuf* last;
  iochunk* chunk;
  u32* desc;
  u32 desc_bus;
  u32 buf_bus;
  u32 stale;
  u16 tx_flags;
  u8 tx_state;
  u64 tstamp;
};

struct ar5416_ring {
  u8* block;
  u32 bus;
  u32 size;
  ar5416_rxbuf* bufs;
  u32 count;
};

// The data queue as the driver keeps it.
struct ar5416_txq {
  u32 qnum;
  // The link word of the last descriptor on the chain, or none.
  u32* link;
  list_node pending;
  u32 depth;
  u32 stuck;
};

struct ar5416_priv {
  wlan_device* dev;
  pci_function* func;
  void (*intr_work)(ar5416_priv* priv);
  ar5416_hw* hw;
  u64 membase;
  u32 irq;
  u32 cause;
  u32 flags;
  u16 power_limit;
  u16 power_limit_requested;
  u8 default_antenna;
  u8 other_antenna_count;
  int data_queue;
  ar5416_rate rates[ar5416_rates];
  u32 rate_index;
  wlan_hardware* hwdesc;
  ar5416_caldata caldata;
  void (*tx_watchdog)(ar5416_priv* priv);
  u64 tx_watchdog_due;
  bool tx_stuck;
  void (*pll_check)(ar5416_priv* priv);
  u64 pll_check_due;
  // Consecutive bad PLL measurements, kept per adapter.
  u32 pll_faults;
  ar5416_ring rx_ring;
  list_node rx_list;
  // The descriptor last handed to the chip, or none.
  u32* rx_link;
  u32 rx_bufsize;
  // The buffers from here up to one without the more flag continue a
  // frame that is being dropped.
  bool rx_continued;
  ar5416_ring tx_ring;
  list_node tx_free;
  ar5416_txq txq;
  u32 txq_setup;
};

namespace {

namespace reg {
constexpr u32 eeprom_base = 0x2000;
constexpr u32 eeprom_status = 0x407c;
constexpr u32 eeprom_status_9300 = 0x4084;
constexpr u32 def_antenna = 0x8058;
}  // namespace reg

namespace cfg {
constexpr u32 cache_line = 0x0c;
constexpr u32 latency = 0x0d;
constexpr u32 retry = 0x40;
constexpr u32 subsystem = 0x2e;
}  // namespace cfg

constexpr u32 open_imask = 0xc0000071;
constexpr u32 work_causes = 0x5c040473;
constexpr u32 cause_fatal = 1u << 30;
constexpr u32 cause_bit5 = 1u << 5;
constexpr u32 cause_bit10 = 1u << 10;
constexpr u32 cause_underrun = 1u << 11;
constexpr u32 cause_timer = 1u << 8;
constexpr u32 cause_rx = 0x31;
constexpr u32 cause_tx = 1u << 6;
constexpr u64 watchdog_ms = 1000;
constexpr u64 pll_check_ms = 200;
constexpr u64 chip_reset_check_ms = 500;
constexpr u32 pll_fault_limit = 3;
constexpr u32 pll_bad = 0x3ffff;

ar5416_priv* priv_of(wlan_device* dev) { return static_cast<ar5416_priv*>(dev->priv); }

u64 now_ms() { return efi_ticks() * 1000 / efi_tick_rate(); }

// ---- PCI bus operations of the record ----

void pci_read_cachesize(ar5416_common* common, u32* words) {
  u8 v = 0;
  (void)pci_read_config_byte(common->priv->func, cfg::cache_line, &v);
  *words = v ? v : 8;
}

bool pci_eeprom_read(ar5416_common* common, u32 offset, u16* data) {
  ar5416_hw* hw = common->hw;
  (void)rd(hw, reg::eeprom_base + 4 * offset);
  const u32 status = ar5416_is_ar9300(hw) ? reg::eeprom_status_9300 : reg::eeprom_status;
  if (!ar5416_wait_reg(hw, status, 0x50000, 0, 100000)) return false;
  *data = static_cast<u16>(rd(hw, status));
  return true;
}

void pci_set_power_save(ar5416_common* common) {
  ar5416_hw* hw = common->hw;
  if (!hw->power_save_offset) return;
  u8 v = 0;
  (void)pci_read_config_byte(common->priv->func, hw->power_save_offset, &v);
  (void)pci_write_config_byte(common->priv->func, hw->power_save_offset, static_cast<u8>(v | 0x80));
}

constexpr ar5416_bus_ops pci_bus_ops = {
    .kind = 0,
    .read_cachesize = pci_read_cachesize,
    .eeprom_read = pci_eeprom_read,
    .unused = nullptr,
    .set_power_save = pci_set_power_save,
};

// ---- Channels ----

constexpr u16 channels_2ghz[] = {2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462, 2467, 2472, 2484};
constexpr u16 channels_5ghz[] = {5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320, 5500, 5520, 5540, 5560,
                                 5580, 5600, 5620, 5640, 5660, 5680, 5700, 5745, 5765, 5785, 5805, 5825};
constexpr u16 hw_value_5ghz = 14;

void add_channels(wlan_hardware* d, u8 band, const u16* freqs, size_t n, u16 first_hw_value) {
  for (size_t i = 0; i < n && d->channel_count < wlan_max_channels; ++i)
    d->channels[d->channel_count++] = {
        .band = band, .channel = 0, .center_freq = freqs[i], .hw_value = static_cast<u16>(first_hw_value + i),
        .max_power = 20, .reserved = 0};
}

void power_limit_apply(ar5416_priv* priv) {
  ar5416_power_limit_apply(priv->hw, priv->power_limit, priv->power_limit_requested, &priv->power_limit);
}

void tx_watchdog_run(ar5416_priv* priv);
void pll_check_run(ar5416_priv* priv);

// ---- Receive and transmit paths ----

namespace dma {
constexpr u32 cr = 0x0008;
constexpr u32 rx_desc = 0x000c;
constexpr u32 station_cfg = 0x0014;
constexpr u32 qcu_disable = 0x0880;
constexpr u32 rx_dma_ctl = 0x0058;
constexpr u32 diag = 0x00fc;
constexpr u32 sta_id1 = 0x8004;
constexpr u32 rx_filter = 0x803c;
constexpr u32 mcast0 = 0x8040;
constexpr u32 mcast1 = 0x8044;
constexpr u32 pcu_diag = 0x8048;
constexpr u32 bssid_mask0 = 0x80e0;
constexpr u32 bssid_mask1 = 0x80e4;
constexpr u32 phy_err = 0x810c;
constexpr u32 quiet = 0x8120;
constexpr u32 txq_desc0 = 0x0800;
constexpr u32 txq_start = 0x0840;
constexpr u32 pcu_10f0 = 0x10f0;
constexpr u32 filter_bits = 0x0034;
}  // namespace dma

constexpr u32 desc_bytes = 96;
constexpr u32 ring_buffers = 16;
constexpr u32 rx_frame_room = 1926;
constexpr u32 pcu_rx_disable = 0x2000020;
constexpr u32 tx_tries = 13;
constexpr u32 tx_power = 63;
constexpr u32 tx_flag_interrupt = 0x10;
constexpr int err_canceled = error_code(errnum::ecanceled, errfile_ar5416);

u32 bus32(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
// The chip's DMA addresses are 32 bits wide: memory it reads or writes
// must end at or below 4 GiB.
bool below_4g(const void* p, u64 bytes) { return reinterpret_cast<uptr>(p) + bytes <= 0x100000000ull; }
ar5416_rxbuf* buf_of(list_node* n) { return list_entry(n, ar5416_rxbuf, links); }

void ring_free(ar5416_ring* ring, list_node* head) {
  if (ring->block) heap_free_sized(ring->block, ring->size);
  list_init(head);
  free(ring->bufs);
  *ring = {};
}

int ring_alloc(ar5416_priv* priv, ar5416_ring* ring, list_node* head, u32 count, u32 per_buffer, bool tx_size) {
  ar5416_hw* hw = priv->hw;
  list_init(head);
  const u32 size = tx_size ? hw->tx_desc_len : desc_bytes;
  if (size % 4) return ar5416_err_nomem;
  const bool avoid_split = !(hw->caps & ar5416_cap_no_4k_split);
  ring->size = count * per_buffer * size + (avoid_split ? size : 0);
  ring->block = static_cast<u8*>(heap_alloc_aligned(ring->size, 16, 0));
  if (!ring->block) {
    *ring = {};
    return ar5416_err_nomem;
  }
  if (!below_4g(ring->block, ring->size)) {
    heap_free_sized(ring->block, ring->size);
    *ring = {};
    return ar5416_err_nomem;
  }
  ring->bus = bus32(ring->block);
  ring->bufs = static_cast<ar5416_rxbuf*>(malloc_zeroed(count * sizeof(ar5416_rxbuf)));
  if (!ring->bufs) {
    heap_free_sized(ring->block, ring->size);
    *ring = {};
    return ar5416_err_nomem;
  }
  ring->count = count;
  u8* d = ring->block;
  for (u32 i = 0; i < count; ++i) {
    // A descriptor starting in the last 96 bytes of a 4 KiB page (one
    // that reaches the page end or crosses it) is one the chip's DMA
    // cannot fetch: skip to the next slot.
    if (avoid_split)
      while ((bus32(d) & 0xfff) > 0xf9f) d += per_buffer * size;
    ar5416_rxbuf* b = &ring->bufs[i];
    b->desc = reinterpret_cast<u32*>(d);
    b->desc_bus = bus32(d);
    list_insert_back(&b->links, head);
    d += per_buffer * size;
  }
  return 0;
}

iochunk* rxbuf_alloc(ar5416_common* common, u32 size, u32* bus) {
  const u32 line = common->cachelsz ? common->cachelsz : 1;
  iochunk* c = iochunk_alloc_rx(size + line - 1);
  if (!c) return nullptr;
  const uptr at = reinterpret_cast<uptr>(c->data);
  const uptr aligned = (at + line - 1) / line * line;
  c->data += aligned - at;
  c->tail = c->data;
  if (!below_4g(c->data, size)) {
    iochunk_free(c);
    return nullptr;
  }
  *bus = bus32(c->data);
  return c;
}

u32 rx_filter_read(ar5416_hw* hw) {
  u32 v = rd(hw, dma::rx_filter);
  const u32 phy = rd(hw, dma::phy_err);
  if (phy & 0x20) v |= 0x2000;
  if (phy & 0x2020000) v |= 0x100;
  return v;
}

void rx_filter_write(ar5416_hw* hw, u32 value) {
  burst_begin(hw);
  wr(hw, dma::rx_filter, value);
  u32 phy = 0;
  if (value & (1u << 13)) phy |= 0x20;
  if (value & (1u << 8)) phy |= 0x2020000;
  wr(hw, dma::phy_err, phy);
  if (phy)
    set_bits(hw, dma::filter_bits, 0x10);
  else
    clear_bits(hw, dma::filter_bits, 0x10);
  burst_end(hw);
}

void rx_link(ar5416_priv* priv, ar5416_rxbuf* b) {
  ar5416_hw* hw = priv->hw;
  b->stale = 0;
  b->desc[0] = 0;
  b->desc[1] = b->buf_bus;
  ar5416_setup_rx_desc(hw, b->desc, priv->rx_bufsize, 0);
  if (!priv->rx_link)
    wr(hw, dma::rx_desc, b->desc_bus);
  else
    *priv->rx_link = b->desc_bus;
  priv->rx_link = b->desc;
}

void rx_cleanup(ar5416_priv* priv) {
  for (u32 i = 0; i < priv->rx_ring.count; ++i) {
    ar5416_rxbuf* b = &priv->rx_ring.bufs[i];
    iochunk_free(b->chunk);
    b->chunk = nullptr;
    b->buf_bus = 0;
  }
  if (priv->rx_ring.block) ring_free(&priv->rx_ring, &priv->rx_list);
}

int rx_setup(ar5416_priv* priv) {
  ar5416_hw* hw = priv->hw;
  priv->flags &= ~priv_rx_flush;
  priv->rx_bufsize = rx_frame_room + hw->rx_status_len;
  hw->common.rx_bufsize = priv->rx_bufsize;
  if (int rc = ring_alloc(priv, &priv->rx_ring, &priv->rx_list, ring_buffers, 1, false); rc != 0) return rc;
  for (u32 i = 0; i < priv->rx_ring.count; ++i) {
    ar5416_rxbuf* b = &priv->rx_ring.bufs[i];
    b->chunk = rxbuf_alloc(&hw->common, priv->rx_bufsize, &b->buf_bus);
    if (!b->chunk) {
      rx_cleanup(priv);
      return ar5416_err_nomem;
    }
  }
  priv->rx_link = nullptr;
  return 0;
}

void rx_start(ar5416_priv* priv) {
  ar5416_hw* hw = priv->hw;
  // The chip starts on a fresh chain: no frame continues across it.
  priv->rx_continued = false;
  if (!list_empty(&priv->rx_list)) {
    priv->rx_link = nullptr;
    for (list_node* n = priv->rx_list.next; n != &priv->rx_list; n = n->next) rx_link(priv, buf_of(n));
    wr(hw, dma::rx_desc, buf_of(priv->rx_list.next)->desc_bus);
    if (hw->ops.start_receive) hw->ops.start_receive(hw);
  }
  rx_filter_write(hw, (rx_filter_read(hw) & 0x2100) | 0x17);
  const u8* m = hw->common.bssidmask;
  wr(hw, dma::bssid_mask0, u32{m[0]} | u32{m[1]} << 8 | u32{m[2]} << 16 | u32{m[3]} << 24);
  wr(hw, dma::bssid_mask1, u32{m[4]} | u32{m[5]} << 8);
  clear_bits(hw, dma::station_cfg, 1u << 5);
  rmw(hw, dma::sta_id1, 1u << 28, 3u << 16);
  wr(hw, dma::mcast0, 0xffffffff);
  wr(hw, dma::mcast1, 0xffffffff);
  ar5416_ani_restart(hw, false);
  clear_bits(hw, dma::pcu_diag, pcu_rx_disable);
}

bool rx_stop(ar5416_priv* priv) {
  ar5416_hw* hw = priv->hw;
  set_bits(hw, dma::pcu_diag, pcu_rx_disable);
  rx_filter_write(hw, 0);
  bool reset = false;
  const bool stopped = ar5416_rx_dma_stop(hw, &reset);
  priv->rx_link = nullptr;
  return stopped && !reset;
}

void rx_recycle(ar5416_priv* priv, ar5416_rxbuf* b) {
  list_unlink(&b->links);
  list_insert_back(&b->links, &priv->rx_list);
  rx_link(priv, b);
  if (priv->hw->ops.start_receive) priv->hw->ops.start_receive(priv->hw);
}

// The rate table entry of a received rate code, or none.
const ar5416_rate* rx_rate(ar5416_priv* priv, u8 code) {
  for (const ar5416_rate& r : priv->rates)
    if (r.code == code || (r.short_code && r.short_code == code)) return &r;
  return nullptr;
}

void rx_antenna_note(ar5416_priv* priv, u8 antenna) {
  if (antenna == priv->default_antenna) {
    priv->other_antenna_count = 0;
    return;
  }
  if (++priv->other_antenna_count >= 3) {
    priv->default_antenna = antenna;
    wr(priv->hw, reg::def_antenna, antenna & 7u);
    priv->other_antenna_count = 0;
  }
}

void rx_process(ar5416_priv* priv, bool flush) {
  ar5416_hw* hw = priv->hw;
  for (;;) {
    if ((priv->flags & priv_rx_flush) && !flush) return;
    if (list_empty(&priv->rx_list)) {
      priv->rx_link = nullptr;
      return;
    }
    ar5416_rxbuf* b = buf_of(priv->rx_list.next);
    ar5416_rx_status rs{};
    if (ar5416_rx_decode(hw, b->desc, &rs) != 0) {
      if (b->links.next == &priv->rx_list) {
        priv->rx_link = nullptr;
        return;
      }
      ar5416_rx_status next{};
      if (ar5416_rx_decode(hw, buf_of(b->links.next)->desc, &next) != 0) return;
      // The chip went past this one: it holds nothing.
      rs = {};
    }
    // A frame the chip spread over several buffers is dropped whole: the
    // stack takes single-buffer frames only, and a part of one would go up
    // truncated. Its last buffer is the first one without the more flag.
    if (rs.more || priv->rx_continued) {
      priv->rx_continued = rs.more;
      rx_recycle(priv, b);
      continue;
    }
    if (flush || rs.length == 0 || rs.length > priv->rx_bufsize - hw->rx_status_len) {
      rx_recycle(priv, b);
      continue;
    }
    // Decryption and MIC failures go up: the stack decrypts itself.
    if (rs.errors & ar5416_rxe_phy) {
      rx_recycle(priv, b);
      continue;
    }
    if (rs.errors & 0xe7) {
      rx_recycle(priv, b);
      continue;
    }
    const ar5416_rate* r = rx_rate(priv, rs.rate);
    if (!r) {
      rx_recycle(priv, b);
      continue;
    }
    u32 bus = 0;
    iochunk* fresh = rxbuf_alloc(&hw->common, priv->rx_bufsize, &bus);
    if (!fresh) {
      rx_recycle(priv, b);
      continue;
    }
    iochunk* full = b->chunk;
    full->tail += rs.length + hw->rx_status_len;
    full->data += hw->rx_status_len;
    b->chunk = fresh;
    b->buf_bus = bus;
    rx_antenna_note(priv, rs.antenna);
    wlan_receive(priv->dev, iochunk_handle(full), rs.rssi, r->rate);
    rx_recycle(priv, b);
  }
}

void rx_flush(ar5416_priv* priv) {
  priv->flags |= priv_rx_flush;
  rx_process(priv, true);
  priv->flags &= ~priv_rx_flush;
}

// -- Transmit --

int tx_setup(ar5416_priv* priv) {
  if (int rc = ring_alloc(priv, &priv->tx_ring, &priv->tx_free, ring_buffers, 1, true); rc != 0) {
    ring_free(&priv->tx_ring, &priv->tx_free);
    return rc;
  }
  priv->tx_watchdog = tx_watchdog_run;
  return 0;
}

void tx_cleanup(ar5416_priv* priv) {
  if (priv->tx_ring.block) ring_free(&priv->tx_ring, &priv->tx_free);
}

int txq_setup(ar5416_priv* priv) {
  ar5416_hw* hw = priv->hw;
  ar5416_hwq_desc desc{};
  desc.subtype = 0;
  desc.flags = ar5416_hwq_int_desc | ar5416_hwq_int_eol;
  desc.aifs = ~0u;
  desc.cwmin = ~0u;
  desc.cwmax = ~0u;
  const int q = ar5416_hwq_setup(hw, 1, &desc);
  if (q < 0) return -1;
  if (q != 0) {
    (void)ar5416_hwq_release(hw, static_cast<u32>(q));
    return -1;
  }
  if (!(priv->txq_setup & 1)) {
    priv->txq = {};
    list_init(&priv->txq.pending);
    priv->txq_setup |= 1;
  }
  return q;
}

u32 key_type_of(const wlan_device* dev) {
  if (!dev->crypto) return 0;
  switch (dev->crypto->algorithm) {
    case wlan_cipher_wep: return 1;
    case wlan_cipher_tkip: return 3;
    case wlan_cipher_ccmp: return 2;
    default: return 0;
  }
}

int tx_start(ar5416_priv* priv, iochunk* c) {
  ar5416_hw* hw = priv->hw;
  if (list_empty(&priv->tx_free)) return ar5416_err_nomem;
  ar5416_rxbuf* b = buf_of(priv->tx_free.next);
  list_unlink(&b->links);
  b->stale = 0;
  b->tx_flags = tx_flag_interrupt;
  b->last = b;
  b->chunk = c;
  b->buf_bus = bus32(c->data);
  const u32 length = static_cast<u32>(c->tail - c->data);
  const u32 fc = length ? c->data[0] & 0xfc : 0;
  const u32 type = fc == 0x80 ? 3 : fc == 0x50 ? 4 : 0;
  hw->ops.set_link(b->desc, 0);
  hw->ops.setup_tx_frame(hw, b->desc, length + 4, type, tx_power, -1, key_type_of(priv->dev), b->tx_flags);
  hw->ops.fill_tx_segment(hw, b->desc, length, true, true, b->desc, b->buf_bus, priv->txq.qnum);
  hw->ops.set_dest_mask_reset(hw, b->desc, true);

  const ar5416_rate& r = priv->rates[priv->rate_index];
  const bool short_pre = priv->flags & priv_short_preamble;
  const bool protect = priv->flags & priv_protection;
  const u32 rtscts = r.code | (short_pre ? r.short_code : 0);
  const bool use_short = r.short_code && short_pre && (r.flags & 4);
  const bool cck = hw->current && (hw->current->flags & ar5416_chan_2ghz);
  ar5416_tx_series series[4];
  for (ar5416_tx_series& s : series) {
    s.tries = tx_tries;
    s.rate = r.code | (use_short ? r.short_code : 0);
    s.flags = protect ? 1 : 0;
    s.chains = hw->common.tx_chainmask;
    s.duration = ar5416_frame_duration(hw, cck ? ar5416_chan_cck : ar5416_chan_ofdm, r.rate * 100u, length + 4, use_short);
  }
  hw->ops.setup_tx_series(hw, b->desc, b->desc, true, rtscts, 0, series, 4, protect ? 8 : 0);

  ar5416_txq& q = priv->txq;
  list_insert_back(&b->links, &q.pending);
  if (!q.link)
    wr(hw, dma::txq_desc0 + 4 * q.qnum, b->desc_bus);
  else
    *q.link = b->desc_bus;
  hw->ops.link_address(b->desc, &q.link);
  wr(hw, dma::txq_start, 1u << q.qnum);
  ++q.depth;
  return 0;
}

void tx_complete(ar5416_priv* priv) {
  ar5416_hw* hw = priv->hw;
  u32 queues = priv->txq_setup;
  ar5416_txq_intr_take(hw, &queues);
  if (!(priv->txq_setup & 1)) return;
  // The AR9300 reports no queue bits: each entry of its status ring names
  // its queue, and only the data queue is in use.
  if (!(queues & 1) && !ar5416_is_ar9300(hw)) return;
  ar5416_txq& q = priv->txq;
  for (;;) {
    if (list_empty(&q.pending)) {
      q.link = nullptr;
      return;
    }
    ar5416_rxbuf* first = buf_of(q.pending.next);
    ar5416_rxbuf* stale = nullptr;
    if (first->stale) {
      if (first->links.next == &q.pending) return;
      stale = first;
      first = buf_of(first->links.next);
    }
    ar5416_tx_status ts{};
    if (hw->ops.read_tx_status(hw, first->last->desc, &ts) == ar5416_err_inprogress) return;
    first->last->stale = 1;
    --q.depth;
    q.stuck = 0;
    priv->tx_stuck = false;
    if (stale) {
      list_unlink(&stale->links);
      list_insert_back(&stale->links, &priv->tx_free);
    }
    iochunk* c = first->chunk;
    first->chunk = nullptr;
    const int status = ts.status & 0x1f ? ar5416_err_io : 0;
    wlan_transmit_done(priv->dev, borrowed_chunk(c), ts.retries[1], status);
    // Records before the frame's last stay with it; one descriptor per
    // frame leaves none to detach here.
  }
}

bool tx_drain(ar5416_priv* priv) {
  if (priv->flags & priv_stopped) return true;
  ar5416_hw* hw = priv->hw;
  wr(hw, dma::qcu_disable, 0x3ff);
  set_bits(hw, dma::quiet, 0x1040000);
  set_bits(hw, dma::pcu_diag, 0x400000);
  set_bits(hw, dma::pcu_10f0, 0x10000000);
  for (u32 n = 0; n < ar5416_hw_queues; ++n)
    for (u32 i = 0; i < 1000 && ar5416_hwq_pending(hw, n); ++i) efi_delay_us(5);
  clear_bits(hw, dma::quiet, 0x1040000);
  clear_bits(hw, dma::pcu_diag, 0x400000);
  clear_bits(hw, dma::pcu_10f0, 0x10000000);
  wr(hw, dma::qcu_disable, 0);
  const bool pending = ar5416_hwq_pending(hw, 0);
  ar5416_txq& q = priv->txq;
  if (priv->txq_setup & 1) {
    while (!list_empty(&q.pending)) {
      ar5416_rxbuf* b = buf_of(q.pending.next);
      list_unlink(&b->links);
      if (!b->stale && b->chunk) {
        iochunk* c = b->chunk;
        b->chunk = nullptr;
        // Never sent: the stack learns it was cancelled.
        wlan_transmit_done(priv->dev, borrowed_chunk(c), 0, err_canceled);
        --q.depth;
      }
      list_insert_back(&b->links, &priv->tx_free);
    }
    q.link = nullptr;
    q.stuck = 0;
  }
  priv->tx_stuck = false;
  return !pending;
}

}  // namespace

int ar5416_rx_decode(ar5416_hw* hw, const u32* d, ar5416_rx_status* rs) {
  const u32* s = d + 4;
  if (!(s[8] & 1)) return ar5416_err_inprogress;
  *rs = {};
  rs->tstamp = s[2];
  rs->length = static_cast<u16>(s[1] & 0xfff);
  rs->rssi = static_cast<i8>(s[4] >> 24);
  rs->key_index = s[8] & (1u << 8) ? static_cast<u8>(s[8] >> 9 & 0x7f) : 0xff;
  const bool old_mac = (hw->mac_version == ar5416_mac_5416 || hw->mac_version == ar5416_mac_5418) && hw->mac_rev == 0;
  rs->rate = static_cast<u8>(old_mac ? s[3] >> 2 : s[0] >> 24);
  rs->antenna = static_cast<u8>(s[3] >> 8);
  rs->more = s[1] >> 12 & 1;
  for (u32 i = 0; i < 3; ++i) {
    rs->rssi_ctl[i] = static_cast<u8>(s[0] >> (8 * i));
    rs->rssi_ext[i] = static_cast<u8>(s[4] >> (8 * i));
  }
  rs->in_aggregate = s[8] >> 17 & 1;
  rs->more_aggregate = s[8] >> 16 & 1;
  rs->flags = static_cast<u8>((s[3] & 1 ? 0x04 : 0) | (s[3] & 2 ? 0x08 : 0) | (s[8] & (1u << 6) ? 0x10 : 0) |
                              (s[8] & (1u << 18) ? 0x20 : 0) | (s[8] & (1u << 30) ? 0x40 : 0));
  if (s[8] & (1u << 18)) {
    rs->rssi = static_cast<i8>(0x80);
    for (u32 i = 0; i < 3; ++i) rs->rssi_ctl[i] = rs->rssi_ext[i] = 0x80;
  }
  // Status word 8: bit 1 the frame is good; otherwise bit 2 CRC, bit 3
  // decryption, bit 4 PHY (its code in bits 8-15), bit 5 MIC.
  if (!(s[8] & 2)) {
    if (s[8] & (1u << 2)) rs->errors |= ar5416_rxe_crc;
    if (s[8] & (1u << 3)) rs->errors |= ar5416_rxe_decrypt;
    if (s[8] & (1u << 4)) {
      rs->errors |= ar5416_rxe_phy;
      rs->phy_error = static_cast<u8>(s[8] >> 8);
    }
    if (s[8] & (1u << 5)) rs->errors |= ar5416_rxe_mic;
  }
  return 0;
}

bool ar5416_rx_dma_stop(ar5416_hw* hw, bool* reset_needed) {
  wr(hw, dma::rx_dma_ctl, 0x8100);
  wr(hw, dma::cr, 0x20);
  const bool older = hw->mac_version < ar5416_mac_9300;
  const u32 enable = older ? 0x4 : 0xc;
  bool stuck_once = false;
  for (u32 i = 0; i < 1000; ++i) {
    if (!(rd(hw, dma::cr) & enable)) return true;
    if (older) {
      const bool stuck = (rd(hw, dma::diag) & 0x7f0) == 0x1c0;
      if (stuck && stuck_once) {
        *reset_needed = true;
        return true;
      }
      stuck_once = stuck;
    }
    efi_delay_us(10);
  }
  return false;
}

u32 ar5416_frame_duration(const ar5416_hw* hw, u32 phy, u32 kbps, u32 length, bool short_preamble) {
  if (kbps == 0) return 0;
  if (phy == ar5416_chan_cck) return 8000 * length / kbps + 106 + (short_preamble ? 0 : 96);
  if (phy != ar5416_chan_ofdm) return 0;
  const u32 flags = hw->current ? hw->current->flags : 0;
  const u32 bits = 8 * length + 22;
  if (flags & ar5416_chan_quarter) {
    const u32 b = kbps * 16 / 1000;
    return b ? 16 * ((bits + b - 1) / b) + 144 : 0;
  }
  if (flags & ar5416_chan_half) {
    const u32 b = kbps / 125;
    return b ? 8 * ((bits + b - 1) / b) + 72 : 0;
  }
  const u32 b = kbps / 250;
  return b ? 4 * ((bits + b - 1) / b) + 36 : 0;
}

namespace {

void cal_timer_stop(ar5416_priv* priv) { ar5416_calib_timer_stop(&priv->hw->common); }
// The calibration timer runs only while associated.
void cal_timer_restart(ar5416_priv* priv) {
  if (priv->flags & priv_cal_running) ar5416_calib_timers_restart(&priv->hw->common);
}
bool tx_queue_busy(ar5416_priv* priv) { return (priv->txq_setup & 1) && priv->txq.depth > 0; }

void stop_dma(ar5416_priv* priv) {
  (void)tx_drain(priv);
  (void)rx_stop(priv);
}

int reset_and_restart(ar5416_priv* priv, bool restart_tx) {
  (void)restart_tx;
  ar5416_hw* hw = priv->hw;
  cal_timer_stop(priv);
  ar5416_intr_disable(hw);
  stop_dma(priv);
  rx_flush(priv);
  const int rc = ar5416_hw_reset(hw, hw->current, hw->caldata, false);
  rx_start(priv);
  power_limit_apply(priv);
  ar5416_intr_set(hw, hw->imask);
  cal_timer_restart(priv);
  return rc;
}

void tx_watchdog_run(ar5416_priv* priv) {
  if (tx_queue_busy(priv)) {
    if (priv->tx_stuck) {
      priv->tx_stuck = false;
      (void)reset_and_restart(priv, true);
    } else {
      priv->tx_stuck = true;
    }
  }
  priv->tx_watchdog_due = now_ms() + watchdog_ms;
}

void pll_check_run(ar5416_priv* priv) {
  ar5416_hw* hw = priv->hw;
  if (hw->mac_version != ar5416_mac_9485) return;
  if (ar5416_pll_measure(hw) > pll_bad) {
    if (++priv->pll_faults >= pll_fault_limit) {
      priv->pll_faults = 0;
      (void)reset_and_restart(priv, true);
    }
  } else {
    priv->pll_faults = 0;
  }
  priv->pll_check_due = now_ms() + pll_check_ms;
}

void intr_work(ar5416_priv* priv) {
  ar5416_hw* hw = priv->hw;
  if (priv->cause & (cause_fatal | cause_bit10)) {
    (void)reset_and_restart(priv, true);
    return;
  }
  if (priv->cause & cause_rx) rx_process(priv, false);
  if (priv->cause & cause_tx) tx_complete(priv);
  ar5416_intr_enable(hw);
}

int chip_reset(ar5416_priv* priv, ar5416_channel* chan) {
  if (priv->flags & priv_stopped) return ar5416_err_io;
  ar5416_hw* hw = priv->hw;
  cal_timer_stop(priv);
  priv->tx_watchdog_due = 0;
  priv->pll_check_due = 0;
  ar5416_intr_disable(hw);
  stop_dma(priv);
  if (int rc = ar5416_hw_reset(hw, chan, &priv->caldata, true); rc != 0) return rc;
  rx_start(priv);
  power_limit_apply(priv);
  ar5416_intr_set(hw, hw->imask);
  priv->tx_watchdog(priv);
  priv->pll_check_due = now_ms() + chip_reset_check_ms;
  cal_timer_restart(priv);
  return 0;
}

void hw_stop(ar5416_priv* priv) {
  ar5416_hw* hw = priv->hw;
  priv->pll_check_due = 0;
  ar5416_intr_disable(hw);
  stop_dma(priv);
  rx_flush(priv);
  ar5416_channel* chan = hw->current ? hw->current : ar5416_channel_current(priv->dev, hw);
  if (chan) (void)ar5416_hw_reset(hw, chan, hw->caldata, false);
  (void)ar5416_warm_reset(hw);
  hw->ops.pcie_power_config(hw, true, true);
}

// ---- The 802.11 operations ----

int ar5416_open(wlan_device* dev) {
  ar5416_priv* priv = priv_of(dev);
  ar5416_hw* hw = priv->hw;
  ar5416_channel* chan = ar5416_channel_current(dev, hw);
  if (!chan) return ar5416_err_inval;
  hw->ops.pcie_power_config(hw, false, false);
  if (int rc = ar5416_hw_reset(hw, chan, hw->caldata, false); rc != 0) return rc;
  power_limit_apply(priv);
  rx_start(priv);
  hw->imask = open_imask;
  priv->flags &= ~priv_stopped;
  ar5416_intr_set(hw, hw->imask);
  priv->tx_watchdog(priv);
  if (hw->mac_version == ar5416_mac_9485 && hw->mac_rev == 0) hw->bus_ops->set_power_save(&hw->common);
  return 0;
}

void ar5416_close(wlan_device* dev) {
  ar5416_priv* priv = priv_of(dev);
  ar5416_hw* hw = priv->hw;
  priv->tx_watchdog_due = 0;
  priv->pll_check_due = 0;
  if (priv->flags & priv_stopped) return;
  hw->imask &= ~(1u << 31);
  ar5416_intr_disable(hw);
  stop_dma(priv);
  (void)ar5416_warm_reset(hw);
  (void)ar5416_cold_reset(hw);
  hw->ops.pcie_power_config(hw, true, true);
  hw_stop(priv);
  priv->flags |= priv_stopped;
}

int ar5416_transmit(wlan_device* dev, borrowed_chunk chunk) {
  ar5416_priv* priv = priv_of(dev);
  if (priv->data_queue < 0) return ar5416_err_io;
  return tx_start(priv, chunk.get());
}

void ar5416_poll(wlan_device* dev) {
  ar5416_priv* priv = priv_of(dev);
  if (priv->flags & priv_stopped) return;
  ar5416_hw* hw = priv->hw;
  const u64 now = now_ms();
  if (ar5416_calib_due(&hw->common, now)) ar5416_calib_step(hw);
  if (priv->tx_watchdog_due && now >= priv->tx_watchdog_due) priv->tx_watchdog(priv);
  if (priv->pll_check_due && now >= priv->pll_check_due) priv->pll_check(priv);
  if (!ar5416_intr_pending(hw)) return;
  u32 cause = 0;
  if (!hw->ops.read_interrupts(hw, &cause)) return;
  cause &= hw->imask;
  if (!cause) return;
  priv->cause = cause;
  if (!(cause & (cause_fatal | cause_bit5))) {
    if (cause & cause_underrun) (void)ar5416_tx_trigger_adjust(hw, true);
    if ((cause & cause_timer) && !(hw->caps & ar5416_cap_bit4)) {
      (void)ar5416_set_power_mode(hw, ar5416_power_awake);
      clear_bits(hw, dma::pcu_diag, pcu_rx_disable);
    }
  }
  if (cause & work_causes) {
    ar5416_intr_disable(hw);
    priv->intr_work(priv);
  }
}

void ar5416_irq(wlan_device* dev, int enable) {
  ar5416_hw* hw = priv_of(dev)->hw;
  hw->intr_enable = enable != 0;
  ar5416_intr_set(hw, hw->imask);
}

int ar5416_config(wlan_device* dev, u32 changed) {
  ar5416_priv* priv = priv_of(dev);
  ar5416_hw* hw = priv->hw;
  if (changed & (wlan_changed_rate | wlan_changed_phy)) {
    const u16 want = dev->rate < dev->rate_count ? dev->rates[dev->rate] : 0;
    for (u32 i = 0; i < ar5416_rates; ++i)
      if (priv->rates[i].rate == want) priv->rate_index = i;
  }
  if (changed & wlan_changed_assoc) {
    if (wlan_associated(dev)) {
      priv->flags |= priv_associated;
      memcpy(hw->common.bssid, dev->bssid, 6);
      hw->common.aid = dev->aid;
      ar5416_bssid_write(hw);
      hw->avg_signal = 0x127;
      priv->flags |= priv_cal_running;
      cal_timer_restart(priv);
    } else {
      priv->flags &= ~priv_associated;
      memset(hw->common.bssid, 0, 6);
      hw->common.aid = 0;
    }
    if (!(priv->flags & priv_associated)) {
      ar5416_bssid_write(hw);
      priv->flags &= ~priv_cal_running;
      cal_timer_stop(priv);
    }
  }
  if (changed & wlan_changed_phy) {
    hw->slot_time = dev->phy_flags & wlan_phy_short_slot ? 9 : 20;
    ar5416_mac_timing_set(hw);
    priv->flags = (priv->flags & ~priv_short_preamble) | (dev->phy_flags & wlan_phy_short_preamble ? priv_short_preamble : 0);
    const bool protect = (dev->phy_flags & wlan_phy_use_protection) && hw->current && hw->current->chan &&
                         hw->current->chan->band == wlan_band_2ghz;
    priv->flags = (priv->flags & ~priv_protection) | (protect ? priv_protection : 0);
  }
  if (changed & wlan_changed_channel) {
    ar5416_channel* chan = ar5416_channel_current(dev, hw);
    if (!chan || chip_reset(priv, chan) < 0) return ar5416_err_inval;
    priv->power_limit_requested = static_cast<u16>(2 * wlan_current_channel(dev).max_power);
    power_limit_apply(priv);
  }
  return 0;
}

constexpr wlan_device_ops ar5416_ops = {
    .open = ar5416_open,
    .close = ar5416_close,
    .transmit = ar5416_transmit,
    .poll = ar5416_poll,
    .irq = ar5416_irq,
    .config = ar5416_config,
};

// ---- Initialisation ----

void free_hw(ar5416_priv* priv) {
  if (priv->hw) {
    ar5416_hw_detach(priv->hw);
    free(priv->hw);
    priv->hw = nullptr;
  }
  free(priv->hwdesc);
  priv->hwdesc = nullptr;
}

int device_init(u16 device_id, ar5416_priv* priv, u16 subsystem_id, const ar5416_bus_ops* bus) {
  auto* hw = static_cast<ar5416_hw*>(malloc_zeroed(sizeof(ar5416_hw)));
  if (!hw) return ar5416_err_nomem;
  ar5416_hw_init(hw, mmio_map(priv->membase), device_id, bus);
  hw->subsystem_id = subsystem_id;
  hw->dev = priv->dev;
  priv->hw = hw;
  auto* d = static_cast<wlan_hardware*>(malloc_zeroed(sizeof(wlan_hardware)));
  if (!d) {
    free_hw(priv);
    return ar5416_err_nomem;
  }
  priv->hwdesc = d;
  hw->common.priv = priv;
  hw->common.dev = priv->dev;
  priv->intr_work = intr_work;
  priv->tx_watchdog = tx_watchdog_run;
  priv->pll_check = pll_check_run;
  u32 words = 0;
  bus->read_cachesize(&hw->common, &words);
  hw->common.cachelsz = static_cast<u16>(words * 4);

  if (int rc = ar5416_hw_attach(hw); rc != 0) {
    free_hw(priv);
    return rc;
  }
  // The chip writes transmit status into a ring of its own.
  if (ar5416_is_ar9300(hw)) {
    if (int rc = ar9300_txs_ring_alloc(hw); rc != 0) {
      free_hw(priv);
      return rc;
    }
  }
  memcpy(d->hw_address, hw->common.macaddr, 6);
  if (int rc = rx_setup(priv); rc != 0) {
    free_hw(priv);
    return rc;
  }
  if (int rc = tx_setup(priv); rc != 0) {
    rx_cleanup(priv);
    free_hw(priv);
    return rc;
  }
  priv->data_queue = txq_setup(priv);
  memcpy(priv->rates, ar5416_rate_table, sizeof(priv->rates));

  const bool has_2g = hw->caps & ar5416_cap_2ghz;
  const bool has_5g = hw->caps & ar5416_cap_5ghz;
  if (has_2g) {
    add_channels(d, wlan_band_2ghz, channels_2ghz, 14, 0);
    for (u32 i = 0; i < ar5416_rates; ++i) d->rates[wlan_band_2ghz][i] = ar5416_rate_table[i].rate;
    d->rate_count[wlan_band_2ghz] = ar5416_rates;
  }
  if (has_5g) {
    add_channels(d, wlan_band_5ghz, channels_5ghz, 24, hw_value_5ghz);
    for (u32 i = 0; i < 8; ++i) d->rates[wlan_band_5ghz][i] = ar5416_rate_table[4 + i].rate;
    d->rate_count[wlan_band_5ghz] = 8;
  }

  hw->common.keymax = 128;
  for (u32 e = 0; e < hw->common.keymax; ++e) (void)ar5416_key_reset(&hw->common, e);
  if (hw->misc_mode & (1u << 2)) hw->common.keyflags |= 2;

  cal_timer_stop(priv);
  priv->power_limit_requested = 100;
  hw->common.tx_chainmask = hw->tx_chainmask;
  hw->common.rx_chainmask = hw->rx_chainmask;
  if (hw->priv_ops.phy_set_antenna_diversity) hw->priv_ops.phy_set_antenna_diversity(hw, true);
  priv->default_antenna = static_cast<u8>(rd(hw, reg::def_antenna) & 7);
  for (u8& b : hw->common.bssidmask) b = 0xff;

  d->flags = wlan_hw_rx_has_fcs;
  d->signal_unit = wlan_signal_db;
  d->signal_max = 40;
  d->channel_switch_us = 5000;
  if (has_2g) {
    d->bands |= wlan_bands_2ghz;
    d->modes |= wlan_phy_b | wlan_phy_g;
  }
  if (has_5g) {
    d->bands |= wlan_bands_5ghz;
    d->modes |= wlan_phy_a;
  }

  // Each channel's maximum power is what the chip can give there.
  ar5416_channel* saved = hw->current;
  for (u32 i = 0; i < d->channel_count; ++i) {
    wlan_channel& c = d->channels[i];
    ar5416_channel* entry = &hw->channels[c.hw_value];
    ar5416_channel_init(entry, &c);
    hw->current = entry;
    ar5416_set_power_limit(hw, 63, true);
    c.max_power = static_cast<u8>(hw->regulatory.max_power / 2);
  }
  hw->current = saved;

  if (int rc = wlan_device_register(priv->dev, &ar5416_ops, d); rc != 0) {
    tx_cleanup(priv);
    rx_cleanup(priv);
    free_hw(priv);
    return rc;
  }
  printf("ar5416: %s MAC 0x%x revision %d\n", ar5416_chip_name(hw->mac_version), hw->mac_version, hw->mac_rev);
  return 0;
}

void device_exit(ar5416_priv* priv) {
  wlan_device_unregister(priv->dev);
  if (priv->data_queue >= 0) {
    (void)ar5416_hwq_release(priv->hw, static_cast<u32>(priv->data_queue));
    priv->txq_setup &= ~1u;
  }
  tx_cleanup(priv);
  rx_cleanup(priv);
  free_hw(priv);
}

}  // namespace

u32 ar5416_rx_filter_read(ar5416_hw* hw) { return rx_filter_read(hw); }
void ar5416_rx_filter_write(ar5416_hw* hw, u32 value) { rx_filter_write(hw, value); }

int ar5416_probe(pci_function* func) {
  pci_enable_function(func);
  u8 cache = 0;
  (void)pci_read_config_byte(func, cfg::cache_line, &cache);
  if (cache == 0) (void)pci_write_config_byte(func, cfg::cache_line, 16);
  (void)pci_write_config_byte(func, cfg::latency, 0xa8);
  u32 retry = 0;
  (void)pci_read_config_dword(func, cfg::retry, &retry);
  if (retry & 0xff00) (void)pci_write_config_dword(func, cfg::retry, retry & ~0xff00u);

  if (!func->membase) return ar5416_err_io;
  wlan_device* dev = wlan_device_alloc(sizeof(ar5416_priv));
  if (!dev) return ar5416_err_nomem;
  func->priv = dev;
  dev->netdev->parent = &func->dev;
  ar5416_priv* priv = priv_of(dev);
  priv->dev = dev;
  priv->func = func;
  priv->membase = func->membase;
  priv->irq = func->irq;
  priv->flags |= priv_stopped;
  priv->data_queue = -1;

  u16 subsystem = 0;
  (void)pci_read_config_word(func, cfg::subsystem, &subsystem);
  if (int rc = device_init(func->device, priv, subsystem, &pci_bus_ops); rc != 0) {
    func->priv = nullptr;
    wlan_device_free(dev);
    return rc;
  }
  return 0;
}

void ar5416_remove(pci_function* func) {
  auto* dev = static_cast<wlan_device*>(func->priv);
  if (!dev) return;
  device_exit(priv_of(dev));
  wlan_device_free(dev);
  func->priv = nullptr;
}

}  // namespace vesk
