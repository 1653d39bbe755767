// 802.11 frames as the stack builds and reads them: the MAC header, the
// LLC/SNAP header of data frames, information elements, the "802.11" link
// layer and the routine that sends management frames.
#pragma once

#include "core.h"
#include "net.h"

namespace vesk {

struct wlan_device;

// MAC header, little-endian fields: frame control, duration, address 1
// (receiver), address 2 (transmitter), address 3 (BSSID, or the source in
// frames from the distribution system), sequence control.
constexpr size_t wlan_header_length = 24;
constexpr size_t wlan_off_fc = 0;
constexpr size_t wlan_off_duration = 2;
constexpr size_t wlan_off_addr1 = 4;
constexpr size_t wlan_off_addr2 = 10;
constexpr size_t wlan_off_addr3 = 16;
constexpr size_t wlan_off_seq = 22;
// LLC/SNAP: AA AA 03 00 00 00 and the EtherType.
constexpr size_t wlan_snap_length = 8;
constexpr size_t wlan_data_header_length = wlan_header_length + wlan_snap_length;
inline constexpr u8 wlan_snap_prefix[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};

// Frame control bits.
enum : u16 {
  wlan_fc_version = 0x0003,
  wlan_fc_type = 0x000c,
  wlan_fc_subtype = 0x00f0,
  wlan_fc_to_ds = 0x0100,
  wlan_fc_from_ds = 0x0200,
  wlan_fc_more_frag = 0x0400,
  wlan_fc_retry = 0x0800,
  wlan_fc_protected = 0x4000,
};
// Types (in place).
enum : u16 { wlan_type_mgmt = 0x0000, wlan_type_ctrl = 0x0004, wlan_type_data = 0x0008, wlan_type_reserved = 0x000c };
// Management subtypes (in place).
enum : u16 {
  wlan_mgmt_assoc_req = 0x0000,
  wlan_mgmt_assoc_resp = 0x0010,
  wlan_mgmt_reassoc_resp = 0x0030,
  wlan_mgmt_probe_req = 0x0040,
  wlan_mgmt_probe_resp = 0x0050,
  wlan_mgmt_beacon = 0x0080,
  wlan_mgmt_disassoc = 0x00a0,
  wlan_mgmt_auth = 0x00b0,
  wlan_mgmt_deauth = 0x00c0,
  wlan_mgmt_action = 0x00d0,
};
// Sequence control: fragment number in bits 0-3.
constexpr u16 wlan_seq_frag_mask = 0x000f;

// Beacon and probe response: timestamp, interval, capability, elements.
constexpr size_t wlan_beacon_fixed_length = 12;
enum : u16 {
  wlan_cap_ess = 0x0001,
  wlan_cap_ibss = 0x0002,
  wlan_cap_privacy = 0x0010,
  wlan_cap_short_preamble = 0x0020,
  wlan_cap_short_slot = 0x0400,
};

// Element ids.
enum : u8 {
  wlan_ie_ssid = 0,
  wlan_ie_rates = 1,
  wlan_ie_ds_param = 3,
  wlan_ie_country = 7,
  wlan_ie_challenge = 16,
  wlan_ie_erp = 42,
  wlan_ie_rsn = 48,
  wlan_ie_ext_rates = 50,
  wlan_ie_vendor = 221,
};

inline bool wlan_is_group(const u8* address) { return address[0] & 1; }

// True when the element's two header bytes and its body lie before `end`.
// Every walk over elements steps by 2 + length and stops at the first
// element that does not fit.
inline bool wlan_ie_fits(const u8* ie, const u8* end) {
  return ie < end && end - ie >= 2 && end - ie - 2 >= ie[1];
}

// The "802.11" link layer.
extern const link_layer wlan_link_layer;
[[nodiscard]] int wlan_ll_push(network_device* netdev, iochunk* chunk, const void* ll_dest, const void* ll_source,
                               be16 net_proto);
[[nodiscard]] int wlan_ll_pull(network_device* netdev, iochunk* chunk, const void** ll_dest,
                               const void** ll_source, be16* net_proto, u32* flags);
// The transmit slot of wlan_netdev_ops.
[[nodiscard]] int wlan_netdev_transmit(network_device* netdev, borrowed_chunk chunk);
// Adds the management header (the buffer holds the body with 24 bytes of
// headroom) and sends the frame.
[[nodiscard]] int wlan_send_mgmt(wlan_device* dev, u16 fc, const u8* dest, iochunk_handle chunk);
// The next transmit sequence control (fragment 0).
u16 wlan_next_seq(wlan_device* dev);
// Empties one fragment cache, freeing what it holds.
void wlan_frag_cache_clear(wlan_device* dev, size_t index);

}  // namespace vesk
