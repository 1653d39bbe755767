// The world of the 802.11 tests: a fresh heap, the IPv4 and 802.11 change
// hooks, a fake radio with its scripted access points, and the helpers
// that store the wireless settings and read the air with tshark.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/net_fixture.h"
#include "support/fake_wlan.h"
#include "wireless.h"

namespace wlan_test {

using namespace vesk::test;
using namespace net_test;

// Gives the wireless tests a fixture that owns a fake radio and short helpers to configure, open
// and watch its device, plus free functions for command output and hand-built frames. Settings
// stored through the fixture reach the stack by the change hooks below, which replace the
// program's table while a fixture exists. The device accessors go through the radio, so they work
// only between SetUp and TearDown.
inline constexpr vesk::settings_change_hook wlan_hooks[] = {vesk::ipv4_rebuild_routes, vesk::wlan_settings_changed};

inline const mac_address station_mac = {0x02, 0x00, 0x00, 0x00, 0x11, 0x22};

class WlanTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // Reads bands_ and hw_flags_ here, so a derived fixture that wants other values must set them
    // before calling this SetUp.
    radio = std::make_unique<fake_radio>(station_mac, bands_, hw_flags_);
  }
  void TearDown() override { radio.reset(); }

  vesk::network_device* netdev() { return radio->dev->netdev; }
  vesk::wlan_device* dev() { return radio->dev; }

  // A failed assertion here ends only this helper; the calling test runs on.
  void store_text(const vesk::setting_descriptor& which, const std::string& text) {
    ASSERT_EQ(vesk::cfg_store(&netdev()->settings.block, &which, text.data(), text.size()), 0);
  }
  // Null data of length 0 removes the setting.
  void erase(const vesk::setting_descriptor& which) {
    ASSERT_EQ(vesk::cfg_store(&netdev()->settings.block, &which, nullptr, 0), 0);
  }

  // Attaches, names the network and opens the device.
  void open_on(const std::string& ssid) {
    radio->attach();
    // The name is stored before the device opens, so it is there when joining starts; an empty one
    // leaves the setting untouched.
    if (!ssid.empty()) store_text(vesk::setting_ssid, ssid);
    ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  }

  bool link_up_within(uint64_t ms) {
    return radio->run_until([this] { return vesk::ndev_link_ok(netdev()); }, ms);
  }

  std::string link_text() { return vesk::strerror(netdev()->link_status); }

  vesk::table_override<vesk::settings_change_hook> wlan_hooks_{vesk::settings_change_hooks, wlan_hooks};
  std::unique_ptr<fake_radio> radio;
  uint32_t bands_ = vesk::wlan_bands_2ghz;
  uint32_t hw_flags_ = 0;
};

// The shell parses the command, so callers must quote arguments. The exit status is dropped, and a
// pipe that can't be opened gives an empty string.
inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A final newline adds no empty line, but blank lines in between are kept.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Builds a beacon or probe response body: timestamp, interval, capability
// and the elements as given.
inline bytes beacon_frame(uint16_t fc, const mac_address& bssid, uint16_t seq, uint16_t capability,
                          const bytes& elements, uint64_t timestamp = 0, uint16_t interval_tu = 100) {
  bytes f = {static_cast<uint8_t>(fc), static_cast<uint8_t>(fc >> 8), 0, 0};
  f.insert(f.end(), broadcast_mac.begin(), broadcast_mac.end());
  f.insert(f.end(), bssid.begin(), bssid.end());
  f.insert(f.end(), bssid.begin(), bssid.end());
  // The sequence number fills the upper 12 bits, low byte first, with fragment number 0: 0x123
  // becomes 30 12.
  f.push_back(static_cast<uint8_t>(seq << 4));
  f.push_back(static_cast<uint8_t>(seq >> 4));
  for (int n = 0; n < 8; n++) f.push_back(static_cast<uint8_t>(timestamp >> (8 * n)));
  // In units of 1024 us, so the default 100 is 102.4 ms.
  f.push_back(static_cast<uint8_t>(interval_tu));
  f.push_back(static_cast<uint8_t>(interval_tu >> 8));
  f.push_back(static_cast<uint8_t>(capability));
  f.push_back(static_cast<uint8_t>(capability >> 8));
  f.insert(f.end(), elements.begin(), elements.end());
  return f;
}

}  // namespace wlan_test
