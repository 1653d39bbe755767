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

// Receive processing, transmit completion and the calibration timer belong
// to the receive, transmit and calibration code; these are their stand-ins
// until it lands.
void rx_process(ar5416_priv*, bool) {}  // stand-in until the receive path lands
void tx_complete(ar5416_priv* priv) { priv->tx_stuck = false; }  // stand-in until the transmit path lands
void cal_timer_stop(ar5416_priv* priv) { priv->hw->common.cal_next_ms = 0; }
void cal_timer_restart(ar5416_priv*) {}  // stand-in until the calibration timer lands
bool tx_queue_busy(ar5416_priv* priv) {
  return priv->data_queue >= 0 && ar5416_hwq_pending(priv->hw, static_cast<u32>(priv->data_queue));
}

void stop_dma(ar5416_priv* priv) {
  // stand-in until the receive and transmit paths land: with no rings there
  // is no DMA to stop.
  (void)priv;
}

int reset_and_restart(ar5416_priv* priv, bool restart_tx) {
  (void)restart_tx;
  ar5416_hw* hw = priv->hw;
  cal_timer_stop(priv);
  ar5416_intr_disable(hw);
  stop_dma(priv);
  rx_process(priv, true);
  const int rc = ar5416_hw_reset(hw, hw->current, hw->caldata, false);
  if (hw->ops.start_receive) hw->ops.start_receive(hw);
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
  if (hw->ops.start_receive) hw->ops.start_receive(hw);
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
  priv->flags |= priv_rx_flush;
  rx_process(priv, true);
  priv->flags &= ~priv_rx_flush;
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
  if (hw->ops.start_receive) hw->ops.start_receive(hw);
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

int ar5416_transmit(wlan_device* dev, borrowed_chunk) {
  // stand-in until the transmit path lands: nothing is ever sent, so the
  // stack completes the frame with this error.
  (void)dev;
  return ar5416_err_notsup;
}

void ar5416_poll(wlan_device* dev) {
  ar5416_priv* priv = priv_of(dev);
  if (priv->flags & priv_stopped) return;
  ar5416_hw* hw = priv->hw;
  const u64 now = now_ms();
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
  // stand-in until the transmit path lands: the data queue with the
  // default description.
  priv->data_queue = ar5416_hwq_setup(hw, 1, nullptr);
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
    free_hw(priv);
    return rc;
  }
  printf("ar5416: %s MAC 0x%x revision %d\n", ar5416_chip_name(hw->mac_version), hw->mac_version, hw->mac_rev);
  return 0;
}

void device_exit(ar5416_priv* priv) {
  wlan_device_unregister(priv->dev);
  if (priv->data_queue >= 0) (void)ar5416_hwq_release(priv->hw, static_cast<u32>(priv->data_queue));
  free_hw(priv);
}

}  // namespace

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
