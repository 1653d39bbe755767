// Scanning: the channel list, hopping over it (with probe requests in an
// active scan), and the networks heard in the beacons and probe responses
// that the receive pipeline keeps meanwhile.
#include "net/wireless/scan.h"

#include "net/wireless/frame.h"
#include "net/wireless/security.h"

namespace vesk {

namespace {

// Runs a network scan as a state machine that its caller polls. wlan_scan_prepare sets up the
// channels and a single rate, wlan_scan_start then creates the scan, and repeated calls to
// wlan_scan_step hop and collect until one returns nonzero; one of the two take functions then
// ends it. Received management frames wait in a device queue, paired with a second queue of signal
// strengths, and each step drains both into a list with one entry per SSID. The scan borrows
// device state as it runs: the current channel, the wanted SSID and the keep_mgmt flag, which is
// put back at the end.
struct wlan_mgmt_signal {
  list_node list;
  int signal;
};

constexpr int scan_limit_s = 6;
constexpr size_t probe_buffer_size = 128;

int error(errnum generic, u32 detail = 0) { return error_code(generic, errfile_wlan_80211, detail); }

u64 now_ticks() { return efi_ticks(); }
u64 tick_rate() { return efi_tick_rate(); }

wlan_network* network_of(list_node* node) { return list_entry(node, wlan_network, list); }

// Whether a frame's element list is whole and sane: every element inside
// the frame with nothing left over, at most one SSID of at most 32 bytes,
// rate lists that are not empty and fit the rate list, a DS parameter set
// of one byte. A frame failing any of these is taken for damage or an
// attack and is not used.
bool elements_sane(const u8* start, const u8* end) {
  int ssids = 0;
  const u8* ie = start;
  // The loop checks elements only while they fit, so a length that runs past the end leaves `ie`
  // short of `end` and the final comparison fails. With 3 bytes left and a length byte of 5, only
  // 1 body byte is there and the list is refused. An empty list passes.
  for (; wlan_ie_fits(ie, end); ie += 2 + ie[1]) {
    u8 length = ie[1];
    switch (ie[0]) {
      case wlan_ie_ssid:
        if (++ssids > 1 || length > wlan_ssid_length) return false;
        break;
      case wlan_ie_rates:
      case wlan_ie_ext_rates:
        if (length == 0 || length > wlan_max_rates) return false;
        break;
      case wlan_ie_ds_param:
        if (length != 1) return false;
        break;
      case wlan_ie_country:
        if (length < 3) return false;
        break;
      case wlan_ie_erp:
        if (length == 0) return false;
        break;
      default:
        break;
    }
  }
  return ie == end;
}

// Rates are held in units of 100 kbit/s and the element wants units of 500, with the top bit
// marking a basic rate. A basic rate of 110 (11 Mbit/s) becomes 22, or 0x16, and is sent as 0x96.
u8 rate_byte(const wlan_device* dev, int i) {
  u8 b = static_cast<u8>(dev->rates[i] / 5);
  if (dev->basic_rates & 1u << i) b |= 0x80;
  return b;
}

}  // namespace

bool wlan_frame_elements_sane(const u8* start, const u8* end) { return elements_sane(start, end); }

// Appends to the list rather than replacing it, and stops quietly once wlan_max_channels is
// reached. Channel numbers go up by 1 in the 2.4 GHz band and by 4 above it: first 36 and count 8
// give 36, 40 and so on to 64.
void wlan_add_channels(wlan_device* dev, int first, int count, int max_power) {
  int number = first;
  for (int i = 0; i < count && dev->channel_count < wlan_max_channels; i++) {
    wlan_channel& ch = dev->channels[dev->channel_count++];
    ch = {};
    ch.channel = static_cast<u8>(number);
    ch.max_power = static_cast<u8>(max_power);
    if (number >= 1 && number <= 14) {
      ch.band = wlan_band_2ghz;
      // Channel 6 gives 2407 + 30 = 2437 MHz. Channel 14 lies off the 5 MHz grid and needs its own
      // value.
      ch.center_freq = static_cast<u16>(number == 14 ? 2484 : 2407 + 5 * number);
      number += 1;
    } else {
      ch.band = wlan_band_5ghz;
      ch.center_freq = static_cast<u16>(5000 + 5 * number);
      number += 4;
    }
  }
}

void wlan_filter_channels(wlan_device* dev) {
  const wlan_hardware* hw = dev->hw;
  // Hardware that lists no channels places no limit, so the whole list stays.
  if (hw->channel_count == 0) return;
  // The tuned frequency must be read before the list is compacted, because afterwards the same
  // index may name another channel.
  u16 old_freq = dev->channel < dev->channel_count ? dev->channels[dev->channel].center_freq : 0;
  u8 kept = 0;
  int new_index = -1;
  for (u8 i = 0; i < dev->channel_count; i++) {
    wlan_channel ch = dev->channels[i];
    const wlan_channel* match = nullptr;
    for (u32 j = 0; j < hw->channel_count && j < wlan_max_channels; j++)
      if (hw->channels[j].center_freq == ch.center_freq) match = &hw->channels[j];
    if (!match) continue;
    ch.hw_value = match->hw_value;
    // The hardware can only lower the power limit, and a limit of 0 leaves it alone: 20 against a
    // hardware 15 becomes 15.
    if (match->max_power && match->max_power < ch.max_power) ch.max_power = match->max_power;
    if (i == dev->channel) new_index = kept;
    // Compacts in place. `kept` never passes `i`, so no entry is overwritten before it has been
    // read.
    dev->channels[kept++] = ch;
  }
  dev->channel_count = kept;
  dev->channel = static_cast<u8>(new_index < 0 ? 0 : new_index);
  u16 new_freq = dev->channel < dev->channel_count ? dev->channels[dev->channel].center_freq : 0;
  if (new_freq != old_freq) wlan_config(dev, wlan_changed_channel);
}

// Looks up a channel number, not an index. The hardware is reconfigured only if the channel
// changes, and an unlisted number leaves the device as it was.
int wlan_select_channel(wlan_device* dev, int channel) {
  for (u8 i = 0; i < dev->channel_count; i++) {
    if (dev->channels[i].channel != channel) continue;
    if (i != dev->channel) {
      dev->channel = i;
      wlan_config(dev, wlan_changed_channel);
    }
    return 0;
  }
  return error(errnum::enoent, 1);
}

int wlan_scan_prepare(wlan_device* dev, u32 bands, int active) {
  // An active scan is refused on 5 GHz; those channels are only listened to.
  if (bands == 0 || (active && (bands & wlan_bands_5ghz))) return error(errnum::einval, 7);
  dev->channel_count = 0;
  if (active) {
    wlan_add_channels(dev, 1, 11, 20);
  } else {
    if (bands & wlan_bands_2ghz) wlan_add_channels(dev, 1, 14, 20);
    if (bands & wlan_bands_5ghz) wlan_add_channels(dev, 36, 8, 20);
  }
  wlan_filter_channels(dev);
  dev->channel = 0;
  wlan_config(dev, wlan_changed_channel);

  u8 band = dev->channel_count ? dev->channels[0].band : wlan_band_2ghz;
  // Falls back to 10, which is 1 Mbit/s, when the hardware lists no rate for the band of the first
  // channel.
  dev->rates[0] = dev->hw->rate_count[band] ? dev->hw->rates[band][0] : 10;
  dev->rate_count = 1;
  dev->rate = 0;
  dev->rtscts_rate = 0;
  dev->basic_rates = 0;
  wlan_config(dev, wlan_changed_rate);
  return 0;
}

// Elements go out in rising order of id: 0, 1, 48, 50, 221. That is why the device's own element
// is tried in two places, as RSN before the extended rates or as a vendor element after them. On
// failure `out` may already hold some elements.
int wlan_build_request_elements(const wlan_device* dev, u8* out, size_t room) {
  size_t at = 0;
  auto put = [&](u8 id, const void* body, size_t length) {
    // `at` never exceeds `room`, so this unsigned subtraction cannot wrap.
    if (room - at < 2 + length) return false;
    out[at] = id;
    out[at + 1] = static_cast<u8>(length);
    memcpy(out + at + 2, body, length);
    at += 2 + length;
    return true;
  };
  auto put_whole = [&](const u8* ie) {
    size_t length = 2 + size_t{ie[1]};
    if (room - at < length) return false;
    memcpy(out + at, ie, length);
    at += length;
    return true;
  };
  if (!put(wlan_ie_ssid, dev->essid, strlen(dev->essid))) return -1;
  u8 rates[wlan_max_rates];
  // The first rates element takes at most 8 rates and the rest go into the extended one, so 12
  // rates split into 8 and 4.
  int first = dev->rate_count < 8 ? dev->rate_count : 8;
  for (int i = 0; i < dev->rate_count; i++) rates[i] = rate_byte(dev, i);
  if (!put(wlan_ie_rates, rates, static_cast<size_t>(first))) return -1;
  const u8* own = dev->own_element;
  if (own && own[0] == wlan_ie_rsn && !put_whole(own)) return -1;
  if (dev->rate_count > 8 && !put(wlan_ie_ext_rates, rates + 8, static_cast<size_t>(dev->rate_count - 8)))
    return -1;
  if (own && own[0] == wlan_ie_vendor && !put_whole(own)) return -1;
  return static_cast<int>(at);
}

wlan_scan* wlan_scan_start(wlan_device* dev, const char* essid, int active) {
  wlan_scan* scan = static_cast<wlan_scan*>(malloc_zeroed(sizeof(wlan_scan)));
  if (!scan) return nullptr;
  // The list head is allocated apart from the scan because it outlives it: wlan_scan_take_all
  // hands it to the caller.
  list_node* networks = static_cast<list_node*>(malloc(sizeof(list_node)));
  if (!networks) {
    free(scan);
    return nullptr;
  }
  list_init(networks);
  scan->dev = dev;
  scan->saved_keep_mgmt = dev->keep_mgmt;
  dev->keep_mgmt = 1;
  // The caller may pass the device's own SSID buffer, which then needs no copy. The copy has to
  // come before the probe is built, since the request elements read dev->essid.
  if (essid != dev->essid) {
    size_t n = strlen(essid);
    if (n > wlan_ssid_length) n = wlan_ssid_length;
    memcpy(dev->essid, essid, n);
    dev->essid[n] = 0;
  }
  // This is a pointer into the device, not a copy, so changing dev->essid during the scan changes
  // what the scan accepts.
  scan->essid = dev->essid;
  // A probe that cannot be allocated or filled does not fail the scan. It goes on by listening
  // alone, still at the active hop interval.
  if (active) {
    iochunk_handle probe = iochunk_new(probe_buffer_size);
    if (probe) {
      iochunk_reserve(probe.get(), wlan_header_length);
      int length = wlan_build_request_elements(dev, probe->tail, iochunk_tailroom(probe.get()));
      if (length >= 0) {
        iochunk_put(probe.get(), static_cast<size_t>(length));
        scan->probe = probe.release();
      }
    }
  }
  scan->start = scan->last_hop = now_ticks();
  scan->last_match = 0;
  // An active scan stays half a second on a channel, a passive one a sixth of a second.
  scan->hop_interval = tick_rate() / (active ? 2 : 6);
  u32 step = 5;
  while (step > 1 && dev->channel_count % step == 0) step--;
  scan->hop_step = step;
  scan->networks = networks;
  dev->channel = 0;
  wlan_config(dev, wlan_changed_channel);
  return scan;
}

namespace {

// Takes ownership of the frame. Each early return lets the handle free it, and only a frame that
// becomes a network's beacon is kept.
void scan_take_frame(wlan_scan* scan, iochunk_handle frame, int signal, u64 now) {
  wlan_device* dev = scan->dev;
  constexpr size_t elements_at = wlan_header_length + wlan_beacon_fixed_length;
  if (iochunk_len(frame.get()) < elements_at) return;
  u16 subtype = load_le16(frame->data + wlan_off_fc) & (wlan_fc_type | wlan_fc_subtype);
  if (subtype != wlan_mgmt_probe_resp && subtype != wlan_mgmt_beacon) return;
  const u8* start = frame->data + elements_at;
  const u8* end = frame->tail;
  if (!elements_sane(start, end)) return;
  const u8* ssid = nullptr;
  for (const u8* ie = start; wlan_ie_fits(ie, end); ie += 2 + ie[1])
    if (ie[0] == wlan_ie_ssid) {
      ssid = ie;
      break;
    }
  if (!ssid) return;
  char name[wlan_ssid_size];
  memcpy(name, ssid + 2, ssid[1]);
  // elements_sane has already limited the SSID to 32 bytes, which is what keeps this copy and its
  // terminator within bounds.
  name[ssid[1]] = 0;
  if (scan->essid[0] && strcmp(name, scan->essid) != 0) return;

  wlan_network* net = nullptr;
  list_for_each(node, scan->networks) {
    if (strcmp(network_of(node)->essid, name) == 0) {
      net = network_of(node);
      break;
    }
  }
  // A weaker frame from a known SSID is dropped here and does not renew last_match, so it does not
  // prolong the scan. Equal strength replaces the older entry.
  if (net && net->signal > signal) return;
  if (!net) {
    net = static_cast<wlan_network*>(malloc_zeroed(sizeof(wlan_network)));
    if (!net) return;
    memcpy(net->essid, name, sizeof(name));
    list_insert_back(&net->list, scan->networks);
  }
  memcpy(net->bssid, frame->data + wlan_off_addr3, wlan_address_length);
  net->signal = signal;
  net->channel = dev->channel < dev->channel_count ? dev->channels[dev->channel].channel : 0;
  iochunk_free(net->beacon);
  net->beacon = frame.release();
  (void)wlan_detect_security(net->beacon, &net->handshaking, &net->crypto);
  scan->last_match = now;
}

}  // namespace

int wlan_scan_step(wlan_scan* scan) {
  wlan_device* dev = scan->dev;
  u64 now = now_ticks();
  u64 rate = tick_rate();
  // At the time limit the scan succeeds if it has found anything and times out otherwise.
  if (now - scan->start >= scan_limit_s * rate)
    return list_empty(scan->networks) ? error(errnum::etimedout) : 1;
  // Ends early once no new or at least equally strong network has come in for a while: 1 second
  // for a named SSID, 2 seconds when any will do.
  if (scan->last_match && now - scan->last_match >= (scan->essid[0] ? 1 : 2) * rate) return 1;

  // The channel count is tested because the modulo below would divide by zero on an empty list.
  if (now - scan->last_hop >= scan->hop_interval && dev->channel_count) {
    dev->channel = static_cast<u8>((dev->channel + scan->hop_step) % dev->channel_count);
    wlan_config(dev, wlan_changed_channel);
    efi_delay_us(dev->hw->channel_switch_us);
    scan->last_hop = now;
    if (scan->probe) {
      iochunk_handle outgoing(scan->probe);
      scan->probe = nullptr;
      size_t length = iochunk_len(outgoing.get());
      // Sending gives the chunk away, so a copy of the body is made first for the next hop. If the
      // copy cannot be allocated, this probe still goes out and later hops send none.
      iochunk_handle copy = iochunk_new(wlan_header_length + length);
      if (copy) {
        iochunk_reserve(copy.get(), wlan_header_length);
        memcpy(iochunk_put(copy.get(), length), outgoing->data, length);
        scan->probe = copy.release();
      }
      int rc = wlan_send_mgmt(dev, wlan_mgmt_probe_req, eth_broadcast, outgoing.take());
      // A failed send ends the step but not the scan, which the caller must still finish with a
      // take function.
      if (rc != 0) return rc;
    }
  }

  int signal;
  while (iochunk_handle frame = wlan_take_mgmt_frame(dev, &signal)) scan_take_frame(scan, frame.take(), signal, now);
  return 0;
}

namespace {

// Leaves the network list alone; it must be picked up before this call frees the scan.
void scan_end(wlan_scan* scan) {
  scan->dev->keep_mgmt = scan->saved_keep_mgmt;
  iochunk_free(scan->probe);
  free(scan);
}

}  // namespace

list_node* wlan_scan_take_all(wlan_scan* scan) {
  list_node* networks = scan->networks;
  scan_end(scan);
  return networks;
}

// Accepts a null scan and returns null when nothing was found. On equal signals the network found
// first wins.
wlan_network* wlan_scan_take_best(wlan_scan* scan) {
  if (!scan) return nullptr;
  wlan_network* best = nullptr;
  list_for_each(node, scan->networks) {
    wlan_network* net = network_of(node);
    if (!best || net->signal > best->signal) best = net;
  }
  // The winner has to leave the list before the rest is freed, or it would be freed with them.
  if (best) list_unlink(&best->list);
  wlan_network_list_free(wlan_scan_take_all(scan));
  return best;
}

void wlan_network_free(wlan_network* net) {
  if (!net) return;
  iochunk_free(net->beacon);
  free(net);
}

// Frees the head as well, so the list must have a heap-allocated head, as wlan_scan_start makes
// it.
void wlan_network_list_free(list_node* list) {
  if (!list) return;
  list_for_each_safe(node, next, list) {
    list_unlink(node);
    wlan_network_free(network_of(node));
  }
  free(list);
}

iochunk_handle wlan_take_mgmt_frame(wlan_device* dev, int* signal) {
  if (list_empty(&dev->mgmt_queue)) return nullptr;
  list_node* frame_node = dev->mgmt_queue.next;
  list_unlink(frame_node);
  iochunk_handle frame(list_entry(frame_node, iochunk, links));
  *signal = 0;
  if (!list_empty(&dev->mgmt_info_queue)) {
    list_node* info_node = dev->mgmt_info_queue.next;
    list_unlink(info_node);
    wlan_mgmt_signal* info = list_entry(info_node, wlan_mgmt_signal, list);
    *signal = info->signal;
    free(info);
  }
  return frame;
}

// The signal record is allocated before either queue is touched, so a failure adds to neither and
// the two queues stay paired. In that case, or when frames are not being kept, the handle frees
// the frame.
void wlan_keep_mgmt_frame(wlan_device* dev, iochunk_handle chunk, int signal) {
  if (!dev->keep_mgmt) return;
  wlan_mgmt_signal* info = static_cast<wlan_mgmt_signal*>(malloc(sizeof(wlan_mgmt_signal)));
  if (!info) return;
  info->signal = signal;
  list_insert_back(&info->list, &dev->mgmt_info_queue);
  list_insert_back(&chunk.release()->links, &dev->mgmt_queue);
}

void wlan_flush_mgmt_frames(wlan_device* dev) {
  int signal;
  // Each pass drops its handle, which frees the frame, while the signal record is freed inside the
  // take.
  while (iochunk_handle frame = wlan_take_mgmt_frame(dev, &signal)) {
  }
}

}  // namespace vesk
