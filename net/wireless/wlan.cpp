// The 802.11 device: allocation, registration, the driver's entries, the
// state word and the network-device operations that wrap every device.
#include "net/wireless/wlan.h"

#include "net/wireless/assoc.h"
#include "net/wireless/frame.h"
#include "net/wireless/ratectl.h"
#include "net/wireless/scan.h"
#include "net/wireless/security.h"

namespace vesk {

// Carries a device through allocation, registration, unregistration and release, in that order,
// and passes driver events on to the network device. The wlan_device and the driver's area share
// the network device's private block, so they live as long as it does. The operations pointer
// names the driver's table only between registration and unregistration; outside that span the
// empty table turns calls into nothing. Association progress goes through wlan_set_state, which
// keeps the state bits consistent and tells the driver and the link about changes.
constinit const wlan_device_ops wlan_empty_ops = {};
// Linked to itself at compile time, so walking the list before a device registers finds it empty.
constinit list_node wlan_device_list = list_self(wlan_device_list);

namespace {

constexpr bgproc_desc wlan_assoc_process =
    bgproc_desc_of(wlan_device, proc_assoc, wlan_assoc_step, bgproc_schedule::permanent);

// The driver's area starts on a boundary that suits any structure.
constexpr size_t priv_align = 16;
// Rounds up to a multiple of 16: a size of 1000 gives 1008, and 1008 stays.
constexpr size_t priv_offset = (sizeof(wlan_device) + priv_align - 1) & ~(priv_align - 1);

wlan_device* wlan_of(network_device* netdev) { return static_cast<wlan_device*>(netdev->priv); }

void wlan_netdev_poll(network_device* netdev) {
  wlan_device* dev = wlan_of(netdev);
  if (dev->op->poll) dev->op->poll(dev);
}

void wlan_netdev_irq(network_device* netdev, int enable) {
  wlan_device* dev = wlan_of(netdev);
  if (dev->op->irq) dev->op->irq(dev, enable);
}

// Rates are in 100 kbit/s, so these are 1, 2, 5.5 and 11 Mbit/s.
bool is_dsss_rate(u16 rate) { return rate == 10 || rate == 20 || rate == 55 || rate == 110; }

}  // namespace

constinit const ndev_ops wlan_netdev_ops = {
    .open = wlan_netdev_open,
    .close = wlan_netdev_close,
    .transmit = wlan_netdev_transmit,
    .poll = wlan_netdev_poll,
    .irq = wlan_netdev_irq,
};

wlan_device* wlan_device_alloc(size_t priv_size) {
  network_device* netdev = ndev_create(priv_offset + priv_size);
  if (!netdev) return nullptr;
  netdev->ll = &wlan_link_layer;
  netdev->max_pkt_len = wlan_max_frame_length;
  netdev->ll_broadcast = eth_broadcast;
  netdev->op = &wlan_netdev_ops;
  wlan_device* dev = wlan_of(netdev);
  dev->netdev = netdev;
  list_init(&dev->list);
  dev->priv = reinterpret_cast<u8*>(dev) + priv_offset;
  dev->op = &wlan_empty_ops;
  list_init(&dev->mgmt_queue);
  list_init(&dev->mgmt_info_queue);
  // The process counts on the network device's references because its record lies inside that
  // device's memory.
  bgproc_init(&dev->proc_assoc, &wlan_assoc_process, &netdev->refcnt);
  return dev;
}

int wlan_device_register(wlan_device* dev, const wlan_device_ops* ops, const wlan_hardware* hw) {
  dev->op = ops;
  dev->hw = static_cast<wlan_hardware*>(malloc(sizeof(wlan_hardware)));
  if (!dev->hw) {
    dev->op = &wlan_empty_ops;
    return error_code(errnum::enomem, errfile_wlan_80211);
  }
  memcpy(dev->hw, hw, sizeof(*hw));
  memcpy(dev->netdev->hw_address, hw->hw_address, wlan_address_length);
  memcpy(dev->channels, hw->channels, sizeof(dev->channels));
  dev->channel = 0;
  if (!ops->irq) dev->netdev->state |= ndev_state_irq_unsupported;
  // Listed before attaching, so wlan_from_netdev already finds the device while ndev_attach runs.
  list_insert_back(&dev->list, &wlan_device_list);
  int rc = ndev_attach(dev->netdev);
  // Undoes the steps above, leaving a device that can be registered again or freed.
  if (rc != 0) {
    list_unlink(&dev->list);
    free(dev->hw);
    dev->hw = nullptr;
    dev->op = &wlan_empty_ops;
  }
  return rc;
}

void wlan_device_unregister(wlan_device* dev) {
  // Detaching comes first, while the driver's operations are still in place for calls it may
  // cause.
  ndev_detach(dev->netdev);
  list_unlink(&dev->list);
  dev->op = &wlan_empty_ops;
}

void wlan_device_free(wlan_device* dev) {
  free(dev->hw);
  dev->hw = nullptr;
  ratectl_state_free(dev);
  wlan_flush_mgmt_frames(dev);
  for (size_t i = 0; i < wlan_frag_caches; i++) wlan_frag_cache_clear(dev, i);
  wlan_cipher_free(&dev->crypto);
  wlan_cipher_free(&dev->gcrypto);
  wlan_handshake_free(dev);
  free(dev->own_element);
  dev->own_element = nullptr;
  dev->netdev->op = &ndev_null_ops;
  // Must come last: dev lies in the network device's memory, which may go with this reference.
  ndev_put(dev->netdev);
}

void wlan_receive_error(wlan_device* dev, iochunk_handle chunk, int status) {
  ndev_drop_received(dev->netdev, chunk.take(), status);
}

void wlan_transmit_done(wlan_device* dev, borrowed_chunk chunk, int retries, int status) {
  if (dev->rctl) ratectl_tx_done(dev, retries, status);
  ndev_finish_send(dev->netdev, chunk, status);
}

u16 wlan_frame_duration(const wlan_device* dev, int bytes, u16 rate) {
  u32 kbps = u32{rate} * 100;
  if (kbps == 0) return 0;
  // The index is checked against the count first, as the channel list may be empty.
  bool five_ghz = dev->channel < dev->channel_count && wlan_current_channel(dev).band == wlan_band_5ghz;
  if (five_ghz || !is_dsss_rate(rate)) {
    u32 bits_per_symbol = kbps * 4 / 1000;
    // Rounds up to whole 4 us symbols. 1500 bytes at rate 540: 216 bits per symbol, 12022 bits, 56
    // symbols, 260 us in all.
    u32 symbols = (8 * static_cast<u32>(bytes) + 22 + bits_per_symbol - 1) / bits_per_symbol;
    return static_cast<u16>(36 + 4 * symbols);
  }
  // Rounds up to whole microseconds. 1500 bytes at rate 110 take 1091 + 106 = 1197, or 1293 with
  // the long preamble.
  u32 duration = (8000 * static_cast<u32>(bytes) + kbps - 1) / kbps + 106;
  if (!(dev->phy_flags & wlan_phy_short_preamble)) duration += 96;
  return static_cast<u16>(duration);
}

// Compares pointers instead of casting netdev->priv, which for another kind of device holds
// something else.
wlan_device* wlan_from_netdev(network_device* netdev) {
  list_for_each(node, &wlan_device_list) {
    wlan_device* dev = list_entry(node, wlan_device, list);
    if (dev->netdev == netdev) return dev;
  }
  return nullptr;
}

int wlan_ieee_error(u16 code) {
  // Status 33 becomes host-unreachable with detail 1, status 1 connection-refused with detail 1;
  // reason 7, passed as 0x87, becomes connection-reset with detail 7.
  u32 detail = code & 0x1f;
  bool reason = code & wlan_state_reason_flag;
  bool high = code & 0x20;
  // Only the low five bits fit the detail field; bit 5 picks the class so
  // that codes 32 apart still differ.
  if (reason) return high ? error_code(errnum::enetreset, errfile_wlan_80211, detail)
                          : error_code(errnum::econnreset, errfile_wlan_80211, detail);
  return high ? error_code(errnum::ehostunreach, errfile_wlan_80211, detail)
              : error_code(errnum::econnrefused, errfile_wlan_80211, detail);
}

void wlan_set_state(wlan_device* dev, u16 clear, u16 set, u16 code) {
  // The order matters, as each line passes its result to the next: clearing chosen alone ends up
  // clearing authenticated, associated and keys-done too.
  if (clear & wlan_state_chosen) clear |= wlan_state_authenticated;
  if (clear & wlan_state_authenticated) clear |= wlan_state_associated;
  if (clear & wlan_state_associated) clear |= wlan_state_keys_done;
  // Setting follows clearing, so a bit named in both ends up set.
  u16 state = static_cast<u16>((dev->state & ~clear) | set);
  // The code byte is replaced on every call, so a zero code erases the previous one, while
  // assoc_rc keeps its value. The word is stored before the calls below, which therefore see the
  // new state.
  dev->state = static_cast<u16>((state & ~wlan_state_code_mask) | (code & wlan_state_code_mask));
  // Depends on the bits asked to be cleared, not on whether the device was associated before.
  if (clear & wlan_state_associated) ndev_report_link_down(dev->netdev);
  if ((clear | set) & wlan_state_associated) wlan_config(dev, wlan_changed_assoc);
  if (code & wlan_state_code_mask) {
    dev->assoc_rc = wlan_ieee_error(code & wlan_state_code_mask);
    ndev_set_link_status(dev->netdev, dev->assoc_rc);
  }
}

}  // namespace vesk
