// 802.11 devices: a wireless adapter as the stack sees it, and the
// interface its driver works through.
//
// A driver allocates a `wlan_device` with room for its own area behind it,
// describes its radio once in a `wlan_hardware` record and registers the
// device with its `wlan_device_ops`. From then on it reports every
// received frame, every bad frame and every finished transmission through
// the three driver entries below; the stack calls the driver only through
// its operations and owns association, keys and rates. Each `wlan_device`
// is the private area of an ordinary network device framed by the
// "802.11" link layer, so the rest of the system sees a network device.
#pragma once

#include "core.h"
#include "net.h"

namespace vesk {

struct wlan_device;
struct wlan_network;
struct wlan_cipher;
struct wlan_handshake;
struct ratectl_state;

constexpr size_t wlan_max_channels = 40;
constexpr size_t wlan_max_rates = 16;
constexpr size_t wlan_ssid_length = 32;
constexpr size_t wlan_ssid_size = wlan_ssid_length + 1;
constexpr size_t wlan_address_length = 6;
constexpr size_t wlan_frag_caches = 3;
constexpr size_t wlan_max_fragments = 16;
// Largest frame body a device sends or accepts.
constexpr size_t wlan_max_frame_length = 2304;

// Bands: the index of a channel's band, and the bits of a band mask.
enum : u8 { wlan_band_2ghz = 0, wlan_band_5ghz = 1 };
enum : u32 { wlan_bands_2ghz = 1, wlan_bands_5ghz = 2 };

// PHY modes a radio supports (kept, not acted on).
enum : u32 { wlan_phy_a = 1, wlan_phy_b = 2, wlan_phy_g = 4 };

// Bits of wlan_hardware::flags.
enum : u32 {
  wlan_hw_rx_has_fcs = 2,
  wlan_hw_no_short_preamble = 4,
  wlan_hw_no_short_slot = 8,
};

// What wlan_hardware::signal_unit says a signal value is.
enum : u32 {
  wlan_signal_none = 0,
  wlan_signal_arbitrary = 1,  // a scale up to signal_max
  wlan_signal_db = 2,         // dB up to signal_max
  wlan_signal_dbm = 3,
};

// One channel.
struct wlan_channel {
  u8 band;
  u8 channel;
  u16 center_freq;  // MHz
  // The driver's own value; the stack carries it and never reads it.
  u16 hw_value;
  u8 max_power;  // dBm
  u8 reserved;
};
static_assert(sizeof(wlan_channel) == 8);

// The radio description a driver fills once. The stack keeps a copy of
// its own, so the driver may reuse its record after registering.
struct wlan_hardware {
  u8 hw_address[wlan_address_length];
  u8 reserved[2];
  u32 modes;
  u32 bands;
  u32 flags;
  u32 signal_unit;
  u32 signal_max;
  wlan_channel channels[wlan_max_channels];
  u32 channel_count;
  // Per band, in the driver's own order, 100 kbit/s units.
  u16 rates[2][wlan_max_rates];
  u32 rate_count[2];
  // How long a channel switch takes, microseconds.
  u32 channel_switch_us;
};

// What changed, for wlan_device_ops::config.
enum : u32 {
  wlan_changed_channel = 1,
  wlan_changed_rate = 2,
  wlan_changed_assoc = 4,
  wlan_changed_phy = 8,
};

// The driver's operations; the stack calls a slot only when it is set.
struct wlan_device_ops {
  int (*open)(wlan_device* dev);
  void (*close)(wlan_device* dev);
  // Sends one complete 802.11 frame (encrypted where needed, no FCS). On 0
  // the driver holds the buffer until it reports it through
  // wlan_transmit_done; on an error the stack completes it with that error.
  int (*transmit)(wlan_device* dev, borrowed_chunk chunk);
  void (*poll)(wlan_device* dev);
  // Absent: the network device has no interrupt.
  void (*irq)(wlan_device* dev, int enable);
  // Applies what changed (wlan_changed_*); the stack ignores the result.
  int (*config)(wlan_device* dev, u32 changed);
};

// Every slot empty: a device points here until it is registered and again
// after it is unregistered.
extern const wlan_device_ops wlan_empty_ops;

// Bits of wlan_device::state. The low byte holds the last IEEE status
// code of an authentication or association response, or, with bit 7 set,
// the last reason code of a disassociation or deauthentication.
enum : u16 {
  wlan_state_code_mask = 0x00ff,
  wlan_state_reason_flag = 0x0080,
  wlan_state_chosen = 0x0100,
  wlan_state_authenticated = 0x0200,
  wlan_state_associated = 0x0400,
  wlan_state_keys_done = 0x0800,
  wlan_state_working = 0x1000,
  wlan_state_waiting = 0x2000,
  wlan_state_no_autoassoc = 0x4000,
  wlan_state_any_ssid = 0x8000,
};

// Bits of wlan_device::phy_flags.
enum : u32 {
  wlan_phy_use_protection = 2,
  wlan_phy_short_preamble = 4,
  wlan_phy_short_slot = 8,
};

// A frame being reassembled from its fragments.
struct wlan_frag_cache {
  u8 in_use;
  u16 seqnr;
  u64 start;  // ticks when the first fragment arrived
  iochunk* fragments[wlan_max_fragments];
};

struct wlan_device {
  network_device* netdev;
  // In wlan_device_list.
  list_node list;
  const wlan_device_ops* op;
  // The driver's area behind this record.
  void* priv;
  // The stack's copy of the radio description.
  wlan_hardware* hw;

  // The current channel list and channel.
  wlan_channel channels[wlan_max_channels];
  u8 channel_count;
  u8 channel;
  // The current rate list (ascending), transmit rate and RTS/CTS rate.
  u16 rates[wlan_max_rates];
  u8 rate_count;
  u8 rate;
  u8 rtscts_rate;
  // Bit i: rate i is a basic rate of the network.
  u32 basic_rates;

  // Runs while the device is open and not associated.
  bgproc proc_assoc;
  // The network being joined, or none.
  wlan_network* associating;
  // The running scan while no network is chosen, the wlan_join once one is.
  void* ctx;
  // The active key handshake, or none.
  wlan_handshake* handshaker;

  u16 state;
  // Why the association last failed or was lost; 0 when it has not.
  int assoc_rc;
  // The RSN or WPA element this station sends (heap copy), or none.
  u8* own_element;
  // The installed ciphers, or none.
  wlan_cipher* crypto;
  wlan_cipher* gcrypto;

  u8 bssid[wlan_address_length];
  char essid[wlan_ssid_size];
  // As received, the two top bits included.
  u16 aid;
  u64 last_beacon_timestamp;
  // The network's beacon interval, and the measured running average, us.
  u32 tx_beacon_interval;
  u32 rx_beacon_interval;
  u32 phy_flags;
  int last_signal;
  ratectl_state* rctl;

  wlan_frag_cache frags[wlan_frag_caches];
  u16 last_tx_seqnr;
  u16 last_rx_seq;
  // Kept management frames for the scanner, and their signals, in order.
  list_node mgmt_queue;
  list_node mgmt_info_queue;
  u32 keep_mgmt;
};

// Every registered 802.11 device.
extern constinit list_node wlan_device_list;

// ---- For drivers ----

// A network device with the wlan_device and `priv_size` bytes behind it;
// none when memory runs out. The caller holds the one reference.
[[nodiscard]] wlan_device* wlan_device_alloc(size_t priv_size);
[[nodiscard]] int wlan_device_register(wlan_device* dev, const wlan_device_ops* ops, const wlan_hardware* hw);
void wlan_device_unregister(wlan_device* dev);
void wlan_device_free(wlan_device* dev);
// One received frame from its 802.11 header on (with the FCS when the
// hardware flag says so); `rate` in 100 kbit/s or 0 when unknown.
void wlan_receive(wlan_device* dev, iochunk_handle chunk, int signal, u16 rate);
void wlan_receive_error(wlan_device* dev, iochunk_handle chunk, int status);
void wlan_transmit_done(wlan_device* dev, borrowed_chunk chunk, int retries, int status);
// Air time of a frame of `bytes` at `rate`, microseconds.
u16 wlan_frame_duration(const wlan_device* dev, int bytes, u16 rate);

// ---- Inside the stack ----

// The 802.11 device of a network device, or none for any other device.
[[nodiscard]] wlan_device* wlan_from_netdev(network_device* netdev);
// The one way the state word changes (see the bits above): clearing a bit
// clears the ones that depend on it; a non-zero code becomes the status.
void wlan_set_state(wlan_device* dev, u16 clear, u16 set, u16 code);
// The error code of an IEEE status code, or of a reason code with bit 7.
int wlan_ieee_error(u16 code);

inline bool wlan_associated(const wlan_device* dev) { return dev->state & wlan_state_associated; }
inline const wlan_channel& wlan_current_channel(const wlan_device* dev) { return dev->channels[dev->channel]; }
inline void wlan_config(wlan_device* dev, u32 changed) {
  if (dev->op->config) (void)dev->op->config(dev, changed);
}

// The network-device operations of every 802.11 device.
extern const ndev_ops wlan_netdev_ops;

}  // namespace vesk
