// The fake 802.11 adapter and its scripted access points.
#include "support/fake_wlan.h"

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "core/bgproc.h"
#include "support/fake_platform.h"

namespace vesk::test {

namespace {

// ---- The access point's own WEP ----

struct ap_arc4 {
  uint8_t s[256];
  uint8_t i = 0, j = 0;
  // The RC4 key schedule: starts from the identity permutation and swaps entries under the key,
  // repeated as often as needed. The key must not be empty, since its size is the divisor; the WEP
  // seeds here hold at least the three IV bytes.
  explicit ap_arc4(const bytes& key) {
    for (int n = 0; n < 256; n++) s[n] = static_cast<uint8_t>(n);
    uint8_t k = 0;
    for (int n = 0; n < 256; n++) {
      k = static_cast<uint8_t>(k + s[n] + key[n % key.size()]);
      std::swap(s[n], s[k]);
    }
  }
  // Returns one keystream byte and advances the state, so sealing and opening must each start from
  // a fresh object and take the bytes in order.
  uint8_t next() {
    i++;
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    return s[static_cast<uint8_t>(s[i] + s[j])];
  }
};

// The reflected CRC-32 used by Ethernet and 802.11, serving here both as the WEP integrity value
// and as the frame check sequence. The ASCII digits 1 to 9 give 0xcbf43926.
uint32_t ap_crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xffffffff;
  for (size_t n = 0; n < length; n++) {
    crc ^= data[n];
    for (int b = 0; b < 8; b++) crc = crc & 1 ? crc >> 1 ^ 0xedb88320 : crc >> 1;
  }
  return ~crc;
}

// 802.11 header fields are little-endian, so these helpers use the opposite byte order to the
// Ethernet and IP builders.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_mac(bytes& out, const uint8_t* mac) { out.insert(out.end(), mac, mac + 6); }
void put_ie(bytes& out, uint8_t id, const bytes& body) {
  out.push_back(id);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// The element `id` of an element list, or empty with found false.
bytes find_ie(const uint8_t* p, const uint8_t* end, uint8_t id, bool* found) {
  *found = false;
  // The first test makes p[1] readable and the second makes sure the body fits, so a truncated
  // element ends the search as not found. An element of length 0 is found with an empty body,
  // which `found` tells apart from a missing one.
  while (end - p >= 2 && end - p - 2 >= p[1]) {
    if (p[0] == id) {
      *found = true;
      return bytes(p + 2, p + 2 + p[1]);
    }
    p += 2 + p[1];
  }
  return {};
}

fake_radio* radio_of(wlan_device* dev) { return *static_cast<fake_radio**>(dev->priv); }

int op_open(wlan_device* dev) {
  fake_radio* r = radio_of(dev);
  r->opens++;
  return r->open_result;
}
void op_close(wlan_device* dev) { radio_of(dev)->closes++; }
int op_transmit(wlan_device* dev, borrowed_chunk chunk) { return radio_of(dev)->on_transmit(chunk); }
void op_poll(wlan_device* dev) { radio_of(dev)->on_poll(); }
int op_config(wlan_device* dev, u32 changed) {
  fake_radio* r = radio_of(dev);
  r->configs.push_back(changed);
  if (changed & wlan_changed_channel) {
    // Logs the channel with the virtual time, so a test can see the order of a scan and how long
    // it stayed on each channel.
    r->tuned_history.push_back(r->tuned_channel());
    r->tuned_at_ms.push_back(now_ms());
  }
  return 0;
}

// No irq slot: the device has no interrupt.
constexpr wlan_device_ops fake_radio_ops = {op_open, op_close, op_transmit, op_poll, nullptr, op_config};

}  // namespace

// Turns a plain frame into header, IV, key index 0 and the enciphered body with its integrity
// value, 8 bytes longer in total. The frame must hold at least the 24-byte header, which stays in
// the clear.
bytes ap_wep_seal(const bytes& frame, const std::string& key, uint32_t iv) {
  bytes out(frame.begin(), frame.begin() + 24);
  // Bit 0x40 of the second byte is the protected flag, seen as 0x4000 once the field is read as a
  // 16-bit value.
  out[1] |= 0x40;
  // The low byte goes first: IV 0x010203 is sent as 03 02 01. The same three bytes, followed by
  // the key, seed the cipher.
  uint8_t ivb[3] = {uint8_t(iv), uint8_t(iv >> 8), uint8_t(iv >> 16)};
  out.insert(out.end(), ivb, ivb + 3);
  out.push_back(0);
  bytes seed(ivb, ivb + 3);
  seed.insert(seed.end(), key.begin(), key.end());
  ap_arc4 stream(seed);
  bytes plain(frame.begin() + 24, frame.end());
  uint32_t icv = ap_crc32(plain.data(), plain.size());
  // The integrity value joins the plaintext before encryption, so a wrong key garbles it and the
  // receiver notices.
  for (int n = 0; n < 4; n++) plain.push_back(static_cast<uint8_t>(icv >> (8 * n)));
  for (uint8_t b : plain) out.push_back(b ^ stream.next());
  return out;
}

bytes ap_wep_open(const bytes& frame, const std::string& key) {
  // 24 header bytes, 4 of IV and key index and 4 of integrity value are the least a sealed frame
  // can have; this also keeps the index of the last four bytes below from underflowing.
  if (frame.size() < 32) return {};
  bytes seed(frame.begin() + 24, frame.begin() + 27);
  seed.insert(seed.end(), key.begin(), key.end());
  ap_arc4 stream(seed);
  bytes plain;
  // Starts after the key index byte, which is not looked at: there is one key.
  for (size_t n = 28; n < frame.size(); n++) plain.push_back(frame[n] ^ stream.next());
  uint32_t icv = 0;
  for (int n = 0; n < 4; n++) icv |= uint32_t{plain[plain.size() - 4 + n]} << (8 * n);
  plain.resize(plain.size() - 4);
  // An empty result means that the frame did not open under this key; callers tell it from success
  // by its size.
  if (icv != ap_crc32(plain.data(), plain.size())) return {};
  bytes out(frame.begin(), frame.begin() + 24);
  out[1] &= static_cast<uint8_t>(~0x40);
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

fake_radio::fake_radio(const mac_address& mac, uint32_t bands, uint32_t hw_flags) : fake_air(mac) {
  memcpy(hw.hw_address, mac.data(), 6);
  hw.modes = wlan_phy_b | wlan_phy_g;
  hw.bands = bands;
  hw.flags = hw_flags;
  hw.signal_unit = wlan_signal_dbm;
  hw.signal_max = 0;
  uint32_t n = 0;
  // Channel 6 lies at 2407 + 30 = 2437 MHz; channel 14 is off the 5 MHz grid and gets its own
  // value.
  for (int ch = 1; ch <= 14; ch++)
    hw.channels[n++] = {wlan_band_2ghz, static_cast<u8>(ch), static_cast<u16>(ch == 14 ? 2484 : 2407 + 5 * ch),
                        static_cast<u16>(ch * 10), 20, 0};
  if (bands & wlan_bands_5ghz) {
    hw.modes |= wlan_phy_a;
    // The 5 GHz channels are 36, 40 and so on to 64, with centres from 5180 to 5320 MHz.
    for (int ch = 36; ch <= 64; ch += 4)
      hw.channels[n++] = {wlan_band_5ghz, static_cast<u8>(ch), static_cast<u16>(5000 + 5 * ch),
                          static_cast<u16>(ch * 10), 17, 0};
  }
  hw.channel_count = n;
  // Rates are in units of 100 kbit/s, so 55 is 5.5 Mbit/s. Both rate tables are filled even when
  // `bands` leaves out 5 GHz.
  const uint16_t g_rates[] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
  for (uint16_t r : g_rates) hw.rates[0][hw.rate_count[0]++] = r;
  const uint16_t a_rates[] = {60, 90, 120, 180, 240, 360, 480, 540};
  for (uint16_t r : a_rates) hw.rates[1][hw.rate_count[1]++] = r;
  hw.channel_switch_us = 250;

  own_parent.desc.bus_type = hw_bus_type::tap;
  strcpy(own_parent.name, "fake-radio");
  own_parent.driver_name = "fake-radio";
  list_init(&own_parent.siblings);
  list_init(&own_parent.children);
  dev = wlan_device_alloc(sizeof(fake_radio*));
  if (!dev) return;
  *static_cast<fake_radio**>(dev->priv) = this;
  dev->netdev->parent = &own_parent;
}

fake_radio::~fake_radio() {
  // The device must be unregistered before it is freed; detach() does nothing when it was not
  // attached.
  detach();
  if (dev) wlan_device_free(dev);
}

void fake_radio::attach() {
  ASSERT_NE(dev, nullptr);
  if (attached_) return;
  // A failed ASSERT returns from this function, so attached_ stays false and detach() will not
  // unregister a device that was never registered.
  ASSERT_EQ(wlan_device_register(dev, &fake_radio_ops, &hw), 0);
  attached_ = true;
}

void fake_radio::detach() {
  if (!attached_) return;
  attached_ = false;
  wlan_device_unregister(dev);
}

fake_ap& fake_air::add_ap(const ap_config& cfg) {
  // Each access point has its own allocation, so references returned earlier stay valid when the
  // vector grows.
  aps.push_back(std::make_unique<fake_ap>());
  fake_ap& ap = *aps.back();
  ap.cfg = cfg;
  // Each access point counts its own sequence numbers, far apart, as
  // real ones do.
  ap.seq = static_cast<uint16_t>(0x100 * aps.size());
  return ap;
}

int fake_radio::tuned_channel() const {
  // An index beyond the channel table gives 0, a number that no channel in the radio's table has.
  return dev->channel < dev->channel_count ? dev->channels[dev->channel].channel : 0;
}

void fake_air::inject(const bytes& frame, int signal, uint16_t rate) { pending_rx_.push_back({frame, signal, rate}); }

bytes fake_air::mgmt_frame(fake_ap& ap, uint16_t fc, const uint8_t* dest, const bytes& body) {
  bytes f;
  put16(f, fc);
  put16(f, 0);
  put_mac(f, dest);
  put_mac(f, ap.cfg.bssid.data());
  put_mac(f, ap.cfg.bssid.data());
  // The sequence number takes the upper 12 bits and the fragment number, here 0, the lower 4:
  // 0x101 is written as 0x1010. The cast drops the overflow, so the number wraps at 12 bits.
  put16(f, static_cast<uint16_t>(++ap.seq << 4));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

bytes fake_air::beacon_body(const fake_ap& ap, bool with_ssid) const {
  bytes b;
  // The timestamp is virtual time in microseconds, so repeated runs with the same timing give the
  // same beacons.
  uint64_t now_us = state().now_ns / 1000;
  for (int n = 0; n < 8; n++) b.push_back(static_cast<uint8_t>(now_us >> (8 * n)));
  put16(b, ap.cfg.beacon_interval_tu);
  uint16_t capability = ap.cfg.capability;
  // Capability bit 0x0010 announces privacy, so it follows from having a key and need not be set
  // in the configuration.
  if (!ap.cfg.wep_key.empty()) capability |= 0x0010;
  put16(b, capability);
  // A hidden network sends an empty name element in its beacons; probe responses pass with_ssid
  // and reveal the name.
  std::string ssid = ap.cfg.hidden && !with_ssid ? "" : ap.cfg.ssid;
  put_ie(b, 0, bytes(ssid.begin(), ssid.end()));
  put_ie(b, 1, ap.cfg.rates);
  put_ie(b, 3, {static_cast<uint8_t>(ap.cfg.channel)});
  if (!ap.cfg.ext_rates.empty()) put_ie(b, 50, ap.cfg.ext_rates);
  b.insert(b.end(), ap.cfg.extra_elements.begin(), ap.cfg.extra_elements.end());
  return b;
}

void fake_air::ap_send(fake_ap& ap, bytes frame) {
  pending_rx_.push_back({std::move(frame), ap.cfg.signal, ap.cfg.rate});
}

bytes fake_air::ap_data_frame(fake_ap& ap, const bytes& eth, bool more_fragments) {
  bytes f;
  // 0x0208 is a data frame coming from the distribution system, which puts the destination first,
  // the access point second and the source third; 0x0400 announces further fragments.
  put16(f, static_cast<uint16_t>(0x0208 | (more_fragments ? 0x0400 : 0)));
  put16(f, 0);
  put_mac(f, eth.data());                  // the destination
  put_mac(f, ap.cfg.bssid.data());         // the access point
  put_mac(f, eth.data() + 6);              // the source
  put16(f, static_cast<uint16_t>(++ap.seq << 4));
  const uint8_t snap[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
  f.insert(f.end(), snap, snap + 6);
  // Copying from offset 12 puts the EtherType right behind the six SNAP bytes, which completes the
  // 8-byte LLC/SNAP header.
  f.insert(f.end(), eth.begin() + 12, eth.end());
  // A key hook takes precedence over the WEP key and receives the finished plain frame.
  if (ap.keys.to_station) return ap.keys.to_station(ap, f);
  // Adding the sequence number changes the IV from frame to frame.
  if (!ap.cfg.wep_key.empty()) f = ap_wep_seal(f, ap.cfg.wep_key, 0x010203u + ap.seq);
  return f;
}

void fake_air::kick(fake_ap& ap, uint16_t reason, bool deauthenticate) {
  bytes body;
  put16(body, reason);
  ap_send(ap, mgmt_frame(ap, deauthenticate ? 0x00c0 : 0x00a0, station_, body));
  // The access point forgets the station at once, although the frame reaches it only with a later
  // poll. Deauthentication (0x00c0) ends the association as well; disassociation (0x00a0) leaves
  // the authentication standing.
  ap.associated = false;
  if (deauthenticate) ap.authenticated = false;
}

void fake_air::ap_hears(fake_ap& ap, const bytes& f) {
  if (f.size() < 24) return;
  uint16_t fc = le16(f.data());
  const uint8_t* addr1 = f.data() + 4;
  const uint8_t* station = f.data() + 10;
  bool to_us = memcmp(addr1, ap.cfg.bssid.data(), 6) == 0;
  // Bits 2 and 3 of the frame control hold the type and bits 4 to 7 the subtype. Both are compared
  // in place, unshifted.
  uint16_t type = fc & 0x0c;
  uint16_t subtype = fc & 0xf0;

  // Probe requests are handled ahead of the address check, because they are usually broadcast and
  // each access point on the channel may answer.
  if (type == 0 && subtype == 0x40) {
    bool found;
    bytes ssid = find_ie(f.data() + 24, f.data() + f.size(), 0, &found);
    ap.probe_requests.push_back(bytes(f.begin() + 24, f.end()));
    if (!ap.cfg.answers_probes || !found) return;
    // A hidden network answers only a probe that names it.
    if (ssid.empty() ? ap.cfg.hidden : std::string(ssid.begin(), ssid.end()) != ap.cfg.ssid) return;
    ap_send(ap, mgmt_frame(ap, 0x0050, station, beacon_body(ap, true)));
    return;
  }
  if (!to_us) return;

  if (type == 0 && subtype == 0xb0) {
    bytes plain = f;
    // The third message of shared-key authentication arrives sealed. If it does not open, `plain`
    // is empty and the length check below treats it as a failed challenge.
    if (fc & 0x4000) plain = ap_wep_open(f, ap.cfg.wep_key);
    // The refusal of an unreadable reply is sent before the algorithm can be read from the frame,
    // so it starts out as shared key (1). The lambda captures it by reference and picks up the
    // real value later.
    uint16_t algorithm = 1;
    bytes body;
    auto answer = [&](uint16_t seq, uint16_t status, const bytes& extra = {}) {
      body.clear();
      put16(body, algorithm);
      put16(body, seq);
      put16(body, status);
      body.insert(body.end(), extra.begin(), extra.end());
      ap_send(ap, mgmt_frame(ap, 0x00b0, station, body));
    };
    // A reply sealed under another key fails the challenge.
    if (plain.size() < 30) {
      ap.challenge_failures++;
      if (ap.cfg.answers_auth) answer(4, 15);
      return;
    }
    ap.auth_requests.push_back(bytes(plain.begin() + 24, plain.end()));
    if (!ap.cfg.answers_auth) return;
    algorithm = le16(&plain[24]);
    uint16_t transaction = le16(&plain[26]);
    if (algorithm == 0 && transaction == 1) {
      // Status 13 rejects the authentication algorithm, here open system on a network that insists
      // on shared key.
      uint16_t status = ap.cfg.shared_key_only ? 13 : ap.cfg.auth_status;
      if (status == 0) ap.authenticated = true;
      return answer(2, status);
    }
    if (algorithm == 1 && transaction == 1) {
      if (ap.cfg.wep_key.empty()) return answer(2, 13);
      if (ap.cfg.auth_status) return answer(2, ap.cfg.auth_status);
      ap.challenge.clear();
      // The sequence number varies the challenge between attempts: with seq at 0x100 it begins 00
      // 25 4a, and the next attempt starts from a higher number.
      for (int n = 0; n < 128; n++) ap.challenge.push_back(static_cast<uint8_t>(n * 37 + ap.seq));
      bytes ie;
      put_ie(ie, 16, ap.challenge);
      return answer(2, 0, ie);
    }
    if (algorithm == 1 && transaction == 3) {
      bool found;
      bytes echoed = find_ie(plain.data() + 30, plain.data() + plain.size(), 16, &found);
      // The reply must come sealed under our key and carry our challenge.
      if (!(fc & 0x4000) || !found || echoed != ap.challenge) {
        ap.challenge_failures++;
        return answer(4, 15);
      }
      ap.authenticated = true;
      return answer(4, 0);
    }
    // An unknown algorithm or an unexpected step is refused with status 14, under the number that
    // would follow the one received.
    return answer(static_cast<uint16_t>(transaction + 1), 14);
  }

  if (type == 0 && subtype == 0x00) {
    ap.assoc_requests.push_back(bytes(f.begin() + 24, f.end()));
    if (!ap.cfg.answers_assoc) return;
    // Capability and listen interval, then elements that must end exactly
    // with the frame: a request whose elements do not parse is refused.
    size_t at = 24 + 4;
    while (at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size()) at += 2 + f[at + 1];
    // A name element of three bytes moves `at` from 28 to 33, which must then be the frame size; a
    // stray byte or an overlong element leaves the two unequal. The size test covers frames that
    // end before the elements begin.
    bool well_formed = f.size() >= 24 + 4 && at == f.size();
    uint16_t status = !ap.authenticated || !well_formed ? 1 : ap.cfg.assoc_status;
    bytes body;
    put16(body, ap.cfg.capability);
    put16(body, status);
    put16(body, ap.cfg.aid);
    put_ie(body, 1, ap.cfg.rates);
    if (!ap.cfg.ext_rates.empty()) put_ie(body, 50, ap.cfg.ext_rates);
    if (status == 0) ap.associated = true;
    ap_send(ap, mgmt_frame(ap, 0x0010, station, body));
    // Runs after the association response is queued, so frames that the hook sends reach the
    // station behind it.
    if (status == 0 && ap.keys.associated) ap.keys.associated(*this, ap);
    return;
  }

  if (type == 0 && (subtype == 0xa0 || subtype == 0xc0)) {
    ap.associated = false;
    if (subtype == 0xc0) ap.authenticated = false;
    return;
  }

  // Takes only frames headed to the distribution system and not also from it, since the address
  // positions below hold for that case alone.
  if (type == 0x08 && (fc & 0x0300) == 0x0100 && ap.associated) {
    bytes plain = f;
    if (ap.keys.from_station) {
      plain = ap.keys.from_station(*this, ap, f);
      // An empty result from the hook means that there is nothing to bridge.
      if (plain.empty()) return;
    } else if (!ap.cfg.wep_key.empty()) {
      // A private network takes only sealed data.
      if (!(fc & 0x4000)) return;
      plain = ap_wep_open(f, ap.cfg.wep_key);
    } else if (fc & 0x4000) {
      return;
    }
    // 24 bytes of header and 8 of LLC/SNAP are the minimum. This also drops a frame that failed to
    // open, which comes back empty.
    if (plain.size() < 32) return;
    bytes eth;
    eth.insert(eth.end(), plain.begin() + 16, plain.begin() + 22);  // destination
    eth.insert(eth.end(), plain.begin() + 10, plain.begin() + 16);  // source
    // Offset 30 skips the header and six SNAP bytes, so the copy starts at the EtherType and
    // yields a plain Ethernet frame.
    eth.insert(eth.end(), plain.begin() + 30, plain.end());
    bridged.push_back(eth);
    if (!wire_peer) return;
    // Replies are only queued here; the station receives them when the pending frames are next
    // taken.
    for (const bytes& reply : wire_peer(eth)) ap_send(ap, ap_data_frame(ap, reply));
  }
}

int fake_radio::on_transmit(borrowed_chunk chunk) {
  bytes frame(chunk->data, chunk->tail);
  sent.push_back(frame);
  air.push_back({state().now_ns, frame});
  // The chunk is kept until the next poll, so completion is never reported from inside the
  // transmit call.
  held_.push_back(chunk);
  return 0;
}

void fake_air::station_sent(const bytes& frame, int channel) {
  for (auto& ap : aps)
    if (ap->cfg.channel == channel) ap_hears(*ap, frame);
}

void fake_air::beacons_due(int channel) {
  uint64_t now_us = state().now_ns / 1000;
  for (auto& ap : aps) {
    if (!ap->cfg.beacons || ap->cfg.channel != channel) continue;
    // A time unit is 1024 microseconds, so an interval of 100 means 102400. The first beacon is
    // due at once, and after time spent on another channel one beacon goes out rather than all
    // those missed.
    if (ap->beaconed && now_us - ap->last_beacon_us < uint64_t{ap->cfg.beacon_interval_tu} * 1024) continue;
    ap->beaconed = true;
    ap->last_beacon_us = now_us;
    ap_send(*ap, mgmt_frame(*ap, 0x0080, broadcast_mac.data(), beacon_body(*ap, false)));
  }
}

std::deque<fake_air::rx_frame> fake_air::take_for_station() {
  std::deque<rx_frame> frames;
  // Taking the whole queue first leaves frames that arrive during delivery for the next poll. They
  // enter the air log at the time they are delivered, not when they were queued.
  frames.swap(pending_rx_);
  for (const rx_frame& f : frames) air.push_back({state().now_ns, f.data});
  return frames;
}

void fake_radio::on_poll() {
  // Transmissions end and are heard, oldest first.
  std::vector<borrowed_chunk> done;
  // Completing a frame may lead the stack to send another; with the list swapped out, that one
  // waits for the next poll and the loop is not disturbed.
  done.swap(held_);
  for (borrowed_chunk chunk : done) {
    // Copied before wlan_transmit_done() gives the chunk back, because the access points hear the
    // frame afterwards.
    bytes frame(chunk->data, chunk->tail);
    wlan_transmit_done(dev, chunk, tx_retries, tx_status);
    // A failed transmission is heard by no access point, yet it stays in `sent` and in the air
    // log.
    if (tx_status != 0) continue;
    station_sent(frame, tuned_channel());
  }
  // Beacons come after the transmissions are heard and before the queue is taken, so answers and
  // beacons alike arrive in this same poll, answers first.
  beacons_due(tuned_channel());
  for (rx_frame& f : take_for_station()) {
    iochunk_handle chunk = iochunk_new(f.data.size() + 4);
    if (!chunk) continue;
    memcpy(iochunk_put(chunk.get(), f.data.size()), f.data.data(), f.data.size());
    // A radio that keeps the FCS hands it on; the stack strips it.
    if (hw.flags & wlan_hw_rx_has_fcs) {
      // The check sequence covers the whole frame and is appended low byte first, in the four
      // extra bytes allocated above.
      uint32_t fcs = ap_crc32(f.data.data(), f.data.size());
      uint8_t* p = static_cast<uint8_t*>(iochunk_put(chunk.get(), 4));
      for (int n = 0; n < 4; n++) p[n] = static_cast<uint8_t>(fcs >> (8 * n));
    }
    wlan_receive(dev, chunk.take(), f.signal, f.rate);
  }
}

void fake_radio::run_ms(uint64_t ms) {
  for (uint64_t t = 0; t < ms; t++) {
    advance_ms(1);
    // Counted before stepping, because a step may add or remove processes and the list must not be
    // walked meanwhile. It allows about one step per process each millisecond.
    size_t scheduled = 0;
    list_for_each(node, &bgproc_list) scheduled++;
    for (size_t n = 0; n < scheduled; n++) bgproc_run_next();
    // The radio is polled once a millisecond whatever else is pending.
    ndev_receive_all(nullptr);
    run();
  }
}

bool fake_radio::run_until(const std::function<bool()>& done, uint64_t limit_ms) {
  for (uint64_t t = 0; t < limit_ms; t++) {
    if (done()) return true;
    run_ms(1);
  }
  // Checked once more after the last millisecond, so a condition met just then counts, and a limit
  // of 0 still tests it once.
  return done();
}

bool fake_air::write_pcap(const std::string& path) const {
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) return false;
  auto u32le = [out](uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    fwrite(b, 1, 4, out);
  };
  // The classic pcap header in little-endian order. The magic number stands for microsecond
  // timestamps, and 0x00040002 writes major version 2 and minor version 4 as two 16-bit fields.
  u32le(0xa1b2c3d4);
  u32le(0x00040002);
  u32le(0);
  u32le(0);
  u32le(65535);
  u32le(105);  // IEEE 802.11 without radio header or FCS
  for (const air_frame& f : air) {
    u32le(static_cast<uint32_t>(f.at_ns / 1'000'000'000));
    // The part below a second, in microseconds: 1'500'002'000 ns is stored as 1 and 500002.
    u32le(static_cast<uint32_t>(f.at_ns / 1000 % 1'000'000));
    u32le(static_cast<uint32_t>(f.data.size()));
    u32le(static_cast<uint32_t>(f.data.size()));
    fwrite(f.data.data(), 1, f.data.size(), out);
  }
  // Closing flushes the buffered data, so a failure to write it out at that point is reported as
  // false.
  return fclose(out) == 0;
}

}  // namespace vesk::test
