// A fake 802.11 adapter on a scripted air: a driver implementing the
// 802.11 driver operations, joined to access points that the test
// scripts. An access point beacons only while the radio is tuned to its
// channel, answers probes, open and shared-key authentication (checking
// the challenge under its own WEP), association (AID, rates, whatever
// security elements the test gives it), can refuse with any status, stay
// silent, deauthenticate or disassociate, and bridges data frames to an
// Ethernet peer that the test plays (a DHCP server, say). Everything on
// the air is kept for a pcap of 802.11 frames (link type 105).
//
// The access points' WEP, ARC4 and CRC-32 are written here, independently
// of the stack's.
#pragma once

#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivers/bus/device.h"
#include "net/wireless/wlan.h"
#include "support/fake_wire.h"

namespace vesk::test {

// WEP with the access point's own ciphers: the protected frame under the
// given initialisation vector (key identifier 0), or the plain frame (empty
// when the integrity value does not match).
bytes ap_wep_seal(const bytes& frame, const std::string& key, uint32_t iv);
bytes ap_wep_open(const bytes& frame, const std::string& key);

struct ap_config {
  mac_address bssid{0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
  std::string ssid = "vesknet";
  int channel = 6;
  int signal = -40;
  // Beacons carry an empty SSID; only a probe for the name is answered.
  bool hidden = false;
  bool beacons = true;
  bool answers_probes = true;
  bool answers_auth = true;
  bool answers_assoc = true;
  // Non-empty: the network is private and its data frames are WEP-sealed.
  std::string wep_key;
  // Open-system authentication is refused with status 13.
  bool shared_key_only = false;
  uint16_t auth_status = 0;
  uint16_t assoc_status = 0;
  uint16_t aid = 0xc001;
  uint16_t beacon_interval_tu = 100;
  uint16_t capability = 0x0421;  // ESS, short preamble, short slot
  bytes rates{0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
  bytes ext_rates{0x30, 0x48, 0x60, 0x6c};
  // Appended to beacons, probe responses and association responses.
  bytes extra_elements;
  // The rate reported with every frame the access point sends.
  uint16_t rate = 540;
};

class fake_air;
class fake_radio;
struct fake_ap;

// A key-managed network: the test's authenticator plays these parts of
// the access point (every one may be empty).
struct ap_key_hooks {
  // Right after a successful association response is queued.
  std::function<void(fake_air&, fake_ap&)> associated;
  // A data frame from the station, protected or not: the plain frame to
  // bridge, or empty when the hook dropped or consumed it.
  std::function<bytes(fake_air&, fake_ap&, const bytes&)> from_station;
  // A data frame for the station, sealed as the keys in force say.
  std::function<bytes(fake_ap&, const bytes&)> to_station;
};

struct fake_ap {
  ap_config cfg;
  ap_key_hooks keys;
  bool authenticated = false;
  bool associated = false;
  uint16_t seq = 0;
  uint64_t last_beacon_us = 0;
  bool beaconed = false;
  bytes challenge;
  // What the station asked: every request body, by kind.
  std::vector<bytes> auth_requests;
  std::vector<bytes> assoc_requests;
  std::vector<bytes> probe_requests;
  int challenge_failures = 0;
};

// The air around a station: the scripted access points, what they heard
// and what they have to send. A fake adapter (fake_radio here, or a
// device model fed through its receive ring) hands it every frame the
// station sends on a channel and takes from it the frames to receive.
class fake_air {
 public:
  explicit fake_air(const mac_address& station) { std::copy(station.begin(), station.end(), station_); }
  virtual ~fake_air() = default;
  fake_air(const fake_air&) = delete;
  fake_air& operator=(const fake_air&) = delete;

  fake_ap& add_ap(const ap_config& cfg);

  // A frame the station receives next, as heard at this signal and rate
  // (the air capture keeps it too).
  void inject(const bytes& frame, int signal = -40, uint16_t rate = 0);
  // The access point leaves the station (frame type 0xC0 or 0xA0).
  void kick(fake_ap& ap, uint16_t reason, bool deauthenticate = true);
  // A data frame from the access point carrying an Ethernet frame, sealed
  // when the network has a key.
  bytes ap_data_frame(fake_ap& ap, const bytes& eth_frame, bool more_fragments = false);

  // The station sent a frame on the channel: the access points there hear it.
  void station_sent(const bytes& frame, int channel);
  // Access points on the channel whose beacon is due send it.
  void beacons_due(int channel);
  struct rx_frame {
    bytes data;
    int signal;
    uint16_t rate;
  };
  // The frames waiting for the station, oldest first, now on the air.
  std::deque<rx_frame> take_for_station();

  bool write_pcap(const std::string& path) const;

  std::vector<std::unique_ptr<fake_ap>> aps;
  // Every frame on the air, both ways, with its time.
  struct air_frame {
    uint64_t at_ns;
    bytes data;
  };
  std::vector<air_frame> air;
  // Ethernet frames the access points bridged from the station; the peer
  // answers with Ethernet frames for the station.
  std::function<std::vector<bytes>(const bytes&)> wire_peer;
  std::vector<bytes> bridged;

 private:
  void ap_hears(fake_ap& ap, const bytes& frame);
  void ap_send(fake_ap& ap, bytes frame);
  bytes mgmt_frame(fake_ap& ap, uint16_t fc, const uint8_t* dest, const bytes& body);
  bytes beacon_body(const fake_ap& ap, bool with_ssid) const;
  std::deque<rx_frame> pending_rx_;
  uint8_t station_[6];
};

class fake_radio : public fake_air {
 public:
  // bands: wlan_bands_* of the radio; 2.4 GHz channels 1-14 and, with
  // the 5 GHz band, 36-64.
  explicit fake_radio(const mac_address& mac = {0x02, 0x00, 0x00, 0x00, 0x11, 0x22}, uint32_t bands = 1,
                      uint32_t hw_flags = 0);
  ~fake_radio() override;

  // Registers the device (once); must succeed.
  void attach();
  void detach();

  // Runs the system for `ms` of virtual time: each millisecond every
  // scheduled process once and then the network process.
  void run_ms(uint64_t ms);
  // Runs until `done` holds or `limit_ms` have passed; whether it held.
  bool run_until(const std::function<bool()>& done, uint64_t limit_ms);

  int tuned_channel() const;

  wlan_device* dev = nullptr;
  wlan_hardware hw{};
  hw_device own_parent{};
  // Frames the stack sent, in order (also on the air).
  std::deque<bytes> sent;

  // Driver behaviour and what it saw.
  int tx_retries = 0;
  int tx_status = 0;
  int open_result = 0;
  int opens = 0, closes = 0;
  std::vector<uint32_t> configs;
  std::vector<int> tuned_history;
  std::vector<uint64_t> tuned_at_ms;

  // From the driver's operations.
  int on_transmit(borrowed_chunk chunk);
  void on_poll();

 private:
  std::vector<borrowed_chunk> held_;
  bool attached_ = false;
};

}  // namespace vesk::test
