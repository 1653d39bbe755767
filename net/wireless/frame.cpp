// The 802.11 data path: the "802.11" link layer, the transmit operation,
// management frames out, and the receive pipeline with its duplicate
// filter, decryption and fragment reassembly.
#include "net/wireless/frame.h"

#include "net/wireless/assoc.h"
#include "net/wireless/ratectl.h"
#include "net/wireless/scan.h"
#include "net/wireless/security.h"
#include "net/wireless/wlan.h"

namespace vesk {

namespace {

int invalid(u32 detail) { return error_code(errnum::einval, errfile_wlan_80211, detail); }

// Receive-error counts of the pipeline.
constexpr int decryption_error = error_code(errnum::einval, errfile_wlan_80211, 6);
constexpr int unprotected_error = error_code(errnum::einval, errfile_wlan_80211, 8);

// Frame control of every data frame the station sends: to the distribution system.
constexpr u16 data_to_ds = 0x0108;

// The EtherType of EAPOL, whose key frames an access point may send in the
// clear after our keys are in.
constexpr u8 eapol_type[2] = {0x88, 0x8e};

wlan_device* wlan_of(network_device* netdev) { return static_cast<wlan_device*>(netdev->priv); }

u16 current_rate(const wlan_device* dev) { return dev->rate < dev->rate_count ? dev->rates[dev->rate] : 10; }

void write_header(wlan_device* dev, u8* h, u16 fc, const u8* a1, const u8* a2, const u8* a3) {
  store_le16(h + wlan_off_fc, fc);
  store_le16(h + wlan_off_duration, wlan_frame_duration(dev, 10, current_rate(dev)));
  memcpy(h + wlan_off_addr1, a1, wlan_address_length);
  memcpy(h + wlan_off_addr2, a2, wlan_address_length);
  memcpy(h + wlan_off_addr3, a3, wlan_address_length);
  store_le16(h + wlan_off_seq, wlan_next_seq(dev));
}

bool same_address(const u8* a, const u8* b) { return memcmp(a, b, wlan_address_length) == 0; }

bool is_fragment(u16 fc, u16 seq) { return (seq & wlan_seq_frag_mask) != 0 || (fc & wlan_fc_more_frag); }

// A whole, unfragmented EAPOL frame: the LLC/SNAP header it names lies in
// its own body (a later fragment's body would be anybody's bytes).
bool is_whole_eapol(const iochunk* chunk, u16 fc, u16 seq) {
  if (is_fragment(fc, seq) || (fc & wlan_fc_subtype) || iochunk_len(chunk) < wlan_data_header_length) return false;
  const u8* snap = chunk->data + wlan_header_length;
  return memcmp(snap, wlan_snap_prefix, sizeof(wlan_snap_prefix)) == 0 &&
         memcmp(snap + sizeof(wlan_snap_prefix), eapol_type, sizeof(eapol_type)) == 0;
}

// The cipher that opened a frame to this receiver address.
wlan_cipher* receive_cipher(wlan_device* dev, const u8* receiver) {
  return wlan_is_group(receiver) && dev->gcrypto ? dev->gcrypto : dev->crypto;
}

void receive(wlan_device* dev, iochunk_handle chunk, int signal, u16 rate, bool rebuilt);

// Fragment 0 of a frame takes a free cache, or else the one that began
// longest ago (one older than two seconds is abandoned by then anyway).
size_t take_cache(wlan_device* dev, u64 now) {
  size_t chosen = 0;
  for (size_t i = 0; i < wlan_frag_caches; i++) {
    if (!dev->frags[i].in_use) return i;
    if (now - dev->frags[i].start > now - dev->frags[chosen].start) chosen = i;
  }
  return chosen;
}

void reassemble(wlan_device* dev, iochunk_handle chunk, int signal) {
  const u8* h = chunk->data;
  u16 fc = load_le16(h + wlan_off_fc);
  u16 seq = load_le16(h + wlan_off_seq);
  u16 seqnr = seq >> 4;
  size_t frag = seq & wlan_seq_frag_mask;
  u64 now = efi_ticks();

  size_t index;
  if (frag == 0) {
    index = take_cache(dev, now);
    wlan_frag_cache_clear(dev, index);
    wlan_frag_cache& cache = dev->frags[index];
    cache.in_use = 1;
    cache.seqnr = seqnr;
    cache.start = now;
    cache.fragments[0] = chunk.release();
    return;
  }
  for (index = 0; index < wlan_frag_caches; index++)
    if (dev->frags[index].in_use && dev->frags[index].seqnr == seqnr) break;
  if (index == wlan_frag_caches) return;
  wlan_frag_cache& cache = dev->frags[index];
  iochunk_free(cache.fragments[frag]);
  cache.fragments[frag] = chunk.release();
  if (fc & wlan_fc_more_frag) return;

  // The last fragment: every slot before it must be filled, or the frame
  // cannot be rebuilt and is given up.
  size_t body = 0;
  for (size_t i = 0; i <= frag; i++) {
    if (!cache.fragments[i]) {
      wlan_frag_cache_clear(dev, index);
      return;
    }
    body += iochunk_len(cache.fragments[i]) - wlan_header_length;
  }
  iochunk_handle whole = iochunk_new(wlan_header_length + body);
  if (!whole) {
    wlan_frag_cache_clear(dev, index);
    return;
  }
  u8* out = static_cast<u8*>(iochunk_put(whole.get(), wlan_header_length + body));
  memcpy(out, cache.fragments[0]->data, wlan_header_length);
  store_le16(out + wlan_off_fc, load_le16(out + wlan_off_fc) & ~u16{wlan_fc_more_frag});
  size_t at = wlan_header_length;
  for (size_t i = 0; i <= frag; i++) {
    size_t n = iochunk_len(cache.fragments[i]) - wlan_header_length;
    memcpy(out + at, cache.fragments[i]->data + wlan_header_length, n);
    at += n;
  }
  wlan_frag_cache_clear(dev, index);
  // A cipher whose integrity code covers the whole frame (TKIP's Michael)
  // checks it only now; each fragment was opened on arrival.
  if (dev->crypto) {
    wlan_cipher* crypto = receive_cipher(dev, out + wlan_off_addr1);
    if (crypto->reassembled) {
      iochunk_handle checked = crypto->reassembled(crypto, whole.get());
      if (!checked) {
        ndev_drop_received(dev->netdev, whole.take(), decryption_error);
        return;
      }
      whole = checked.take();
    }
  }
  receive(dev, whole.take(), signal, 0, true);
}

void receive_beacon_timing(wlan_device* dev, const iochunk* chunk) {
  if (!wlan_associated(dev) || iochunk_len(chunk) < wlan_header_length + 8) return;
  // Only our own network's beacons measure our link.
  if (!same_address(chunk->data + wlan_off_addr3, dev->bssid)) return;
  u64 timestamp = load_le64(chunk->data + wlan_header_length);
  u32 gap = static_cast<u32>(timestamp) - static_cast<u32>(dev->last_beacon_timestamp);
  dev->rx_beacon_interval = (7 * dev->rx_beacon_interval + gap) / 8;
  dev->last_beacon_timestamp = timestamp;
}

void receive(wlan_device* dev, iochunk_handle chunk, int signal, u16 rate, bool rebuilt) {
  network_device* netdev = dev->netdev;
  if (iochunk_len(chunk.get()) < 2) return;
  u16 fc = load_le16(chunk->data + wlan_off_fc);
  if ((fc & wlan_fc_version) != 0 || (fc & wlan_fc_type) == wlan_type_ctrl) return;
  // Every frame the pipeline reads further carries the whole MAC header.
  if (iochunk_len(chunk.get()) < wlan_header_length) return;

  u16 seq = load_le16(chunk->data + wlan_off_seq);
  if (seq == dev->last_rx_seq) return;
  dev->last_rx_seq = seq;

  if (!rebuilt && (dev->hw->flags & wlan_hw_rx_has_fcs)) {
    if (iochunk_len(chunk.get()) < wlan_header_length + 4) return;
    iochunk_unput(chunk.get(), 4);
  }

  const u8* h = chunk->data;
  // The reserved type is taken for data.
  bool data = (fc & wlan_fc_type) == wlan_type_data || (fc & wlan_fc_type) == wlan_type_reserved;
  bool opened = false;
  if ((fc & wlan_fc_protected) && same_address(h + wlan_off_addr2, dev->bssid)) {
    wlan_cipher* crypto = receive_cipher(dev, h + wlan_off_addr1);
    iochunk_handle plain = dev->crypto ? crypto->decrypt(crypto, chunk.get()) : iochunk_handle();
    if (!plain) {
      ndev_drop_received(netdev, chunk.take(), decryption_error);
      return;
    }
    chunk = plain.take();
    fc = load_le16(chunk->data + wlan_off_fc);
    opened = true;
  } else if (data && !(fc & wlan_fc_protected) && dev->crypto && !rebuilt && !is_whole_eapol(chunk.get(), fc, seq)) {
    // Once a key is in place the access point protects every data frame:
    // a plain one is somebody else's injection. A frame rebuilt from
    // fragments carries fragment 0's opened header, and EAPOL may come in
    // the clear from an access point that has not installed its key yet
    // (its own integrity code and replay counter guard it).
    ndev_drop_received(netdev, chunk.take(), unprotected_error);
    return;
  }

  dev->last_signal = signal;
  seq = load_le16(chunk->data + wlan_off_seq);
  if (is_fragment(fc, seq)) {
    // The caches do not compare transmitters and a rebuilt frame passes as
    // opened: on a keyed link only fragments our access point sealed and
    // we opened may join a train.
    if (dev->crypto && !opened) return;
    reassemble(dev, chunk.take(), signal);
    return;
  }

  if (data) {
    if (fc & wlan_fc_subtype) return;
    // Data reaches a station only from its access point.
    if (!same_address(chunk->data + wlan_off_addr2, dev->bssid)) return;
    if (dev->rctl) ratectl_rx(dev, fc & wlan_fc_retry ? 1 : 0, rate);
    if (wlan_associated(dev)) ndev_queue_received(netdev, chunk.take());
    return;
  }

  u16 subtype = fc & wlan_fc_subtype;
  switch (subtype) {
    case wlan_mgmt_assoc_resp:
    case wlan_mgmt_reassoc_resp:
    case wlan_mgmt_auth:
    case wlan_mgmt_disassoc:
    case wlan_mgmt_deauth:
      wlan_handle_mgmt(dev, chunk.take(), fc);
      return;
    case wlan_mgmt_beacon:
      receive_beacon_timing(dev, chunk.get());
      [[fallthrough]];
    case wlan_mgmt_probe_resp:
    case wlan_mgmt_action:
      wlan_keep_mgmt_frame(dev, chunk.take(), signal);
      return;
    default:
      return;
  }
}

}  // namespace

constinit const link_layer wlan_link_layer = [] {
  link_layer framing = ether_framing();
  framing.name = "802.11";
  framing.push = wlan_ll_push;
  framing.pull = wlan_ll_pull;
  framing.protocol = be16::from_host(1);
  framing.header_length = wlan_data_header_length;
  framing.flags = 0;
  return framing;
}();

u16 wlan_next_seq(wlan_device* dev) {
  dev->last_tx_seqnr++;
  return static_cast<u16>(dev->last_tx_seqnr << 4);
}

void wlan_frag_cache_clear(wlan_device* dev, size_t index) {
  wlan_frag_cache& cache = dev->frags[index];
  for (iochunk*& fragment : cache.fragments) {
    iochunk_free(fragment);
    fragment = nullptr;
  }
  cache.in_use = 0;
}

int wlan_ll_push(network_device* netdev, iochunk* chunk, const void* ll_dest, const void* ll_source,
                 be16 net_proto) {
  wlan_device* dev = wlan_of(netdev);
  if (!wlan_associated(dev))
    return dev->assoc_rc ? dev->assoc_rc : error_code(errnum::enetunreach, errfile_wlan_80211);
  u8* h = static_cast<u8*>(iochunk_push(chunk, wlan_data_header_length));
  write_header(dev, h, data_to_ds, dev->bssid, static_cast<const u8*>(ll_source),
               static_cast<const u8*>(ll_dest));
  memcpy(h + wlan_header_length, wlan_snap_prefix, sizeof(wlan_snap_prefix));
  net_proto.store(h + wlan_header_length + 6);
  return 0;
}

int wlan_ll_pull(network_device*, iochunk* chunk, const void** ll_dest, const void** ll_source, be16* net_proto,
                 u32* flags) {
  if (iochunk_len(chunk) < wlan_data_header_length) return invalid(1);
  const u8* h = chunk->data;
  u16 fc = load_le16(h + wlan_off_fc);
  if (fc & wlan_fc_version) return invalid(2);
  if ((fc & 0xfc) != wlan_type_data) return invalid(3);
  if ((fc & (wlan_fc_to_ds | wlan_fc_from_ds)) != wlan_fc_from_ds) return invalid(4);
  if (memcmp(h + wlan_header_length, wlan_snap_prefix, sizeof(wlan_snap_prefix)) != 0) return invalid(5);
  const u8* dest = h + wlan_off_addr1;
  *ll_dest = dest;
  *ll_source = h + wlan_off_addr3;
  *net_proto = be16::load(h + wlan_header_length + 6);
  *flags = 0;
  if (wlan_is_group(dest)) *flags |= link_flag_group;
  if (memcmp(dest, eth_broadcast, wlan_address_length) == 0) *flags |= link_flag_broadcast;
  iochunk_pull(chunk, wlan_data_header_length);
  return 0;
}

int wlan_netdev_transmit(network_device* netdev, borrowed_chunk chunk) {
  wlan_device* dev = wlan_of(netdev);
  if (dev->crypto && iochunk_len(chunk.get()) >= wlan_header_length &&
      (load_le16(chunk->data + wlan_off_fc) & u16{wlan_fc_protected | wlan_fc_type}) == wlan_type_data) {
    iochunk_handle sealed = dev->crypto->encrypt(dev->crypto, chunk.get());
    if (!sealed) return error_code(errnum::enomem, errfile_wlan_80211);
    ndev_finish_send(netdev, chunk, 0);
    // Protected now, the copy comes back here and goes to the driver.
    (void)ndev_send(netdev, sealed.take());
    return 0;
  }
  if (!dev->op->transmit) return error_code(errnum::enosys, errfile_wlan_80211);
  return dev->op->transmit(dev, chunk);
}

int wlan_send_mgmt(wlan_device* dev, u16 fc, const u8* dest, iochunk_handle chunk) {
  if (iochunk_headroom(chunk.get()) < wlan_header_length) return error_code(errnum::enobufs, errfile_wlan_80211);
  u8* h = static_cast<u8*>(iochunk_push(chunk.get(), wlan_header_length));
  write_header(dev, h, fc, dest, dev->netdev->link_address, dest);
  return ndev_send(dev->netdev, chunk.take());
}

void wlan_receive(wlan_device* dev, iochunk_handle chunk, int signal, u16 rate) {
  receive(dev, chunk.take(), signal, rate, false);
}

}  // namespace vesk
