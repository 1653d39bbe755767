// DHCP across a paravirtual front end whose host side the test plays: a
// DHCP server of the test's own answers on the far side of the fake back
// end, the device is configured by the real client, and the wire the back
// end captured must dissect cleanly in tshark.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "net/net_fixture.h"
#include "net/netdevice.h"
#include "settings/tree.h"
#include "support/driver_bench.h"
#include "support/fake_platform.h"
#include "support/fake_wire.h"
#include "support/tap_device.h"
#include "support/temp_file.h"

namespace dhcp_across {

using namespace vesk::test;
using namespace net_test;

inline const mac_address server_mac = {0x02, 0x00, 0x00, 0x0a, 0x0b, 0x0c};
inline constexpr uint32_t dhcp_server_ip = ip4(10, 1, 0, 1);
inline constexpr uint32_t leased_ip = ip4(10, 1, 0, 50);

// A DHCP server of its own: an offer for a discover, an acknowledgement for
// a request, both broadcast.
inline bytes dhcp_answer(const bytes& frame) {
  if (frame.size() < 14 + 20 + 8 + 240 || frame[12] != 0x08 || frame[13] != 0x00 || frame[14 + 9] != 17) return {};
  const uint8_t* udp = &frame[14 + (frame[14] & 0xf) * 4];
  if (udp[2] != 0 || udp[3] != 67) return {};
  const uint8_t* bootp = udp + 8;
  size_t bootp_length = frame.size() - static_cast<size_t>(bootp - frame.data());
  uint8_t type = 0;
  for (size_t i = 240; i + 1 < bootp_length && bootp[i] != 255;) {
    if (bootp[i] == 0) {
      i++;
      continue;
    }
    if (bootp[i] == 53 && i + 2 < bootp_length) type = bootp[i + 2];
    i += 2 + bootp[i + 1];
  }
  uint8_t answer = type == 1 ? 2 : type == 3 ? 5 : 0;
  if (!answer) return {};
  bytes p(240, 0);
  p[0] = 2;
  p[1] = 1;
  p[2] = 6;
  std::memcpy(&p[4], bootp + 4, 4);     // xid
  std::memcpy(&p[10], bootp + 10, 2);   // flags
  std::memcpy(&p[28], bootp + 28, 16);  // chaddr
  for (int i = 0; i < 4; i++) p[16 + i] = static_cast<uint8_t>(leased_ip >> (24 - 8 * i));
  const uint8_t magic[4] = {99, 130, 83, 99};
  std::memcpy(&p[236], magic, 4);
  auto option = [&p](uint8_t code, std::vector<uint8_t> v) {
    p.push_back(code);
    p.push_back(static_cast<uint8_t>(v.size()));
    p.insert(p.end(), v.begin(), v.end());
  };
  auto be32 = [](uint32_t v) {
    return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  option(53, {answer});
  option(54, be32(dhcp_server_ip));
  option(51, be32(3600));
  option(1, be32(ip4(255, 255, 255, 0)));
  option(3, be32(dhcp_server_ip));
  p.push_back(255);
  return eth_frame(broadcast_mac, server_mac, 0x0800,
                   ipv4_packet(dhcp_server_ip, 0xffffffff, 17, udp_datagram(dhcp_server_ip, 0xffffffff, 67, 68, p)));
}

inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Configures the open device by DHCP through the back end (which must
// already hand each frame to `dhcp_answer`), checks the lease and the
// captured wire; `name` names the capture.
inline void expect_lease_and_clean_wire(vesk::network_device* dev, const wire_capture& wire,
                                        const std::string& name) {
  ASSERT_EQ(vesk::ndev_start_configurator(dev, vesk::config_method_lookup("dhcp")), 0);
  for (int i = 0; i < 30000 && dev->configs[0].status == vesk::ndev_config_incomplete; i++) {
    advance_ms(1);
    run();
  }
  EXPECT_EQ(dev->configs[0].status, 0);
  vesk::settings_block* block = vesk::cfg_find_block((std::string(dev->name) + ".dhcp").c_str());
  ASSERT_NE(block, nullptr);
  uint8_t raw[4] = {};
  ASSERT_EQ(vesk::cfg_fetch_raw(block, &vesk::setting_ip, raw, 4), 4);
  EXPECT_EQ(read_be32(raw), leased_ip);

  std::string path = vesk::test::temp_file(name + "_wire.pcap");
  ASSERT_TRUE(wire.write_pcap(path));
  std::string out = run_output("tshark -n -r " + path +
                               " -T fields -e dhcp.option.dhcp -e _ws.malformed -e _ws.expert.severity 2>/dev/null");
  std::vector<std::string> types;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, malformed, severity;
    std::getline(fields, type, '\t');
    std::getline(fields, malformed, '\t');
    std::getline(fields, severity, '\t');
    EXPECT_TRUE(malformed.empty()) << line;
    EXPECT_EQ(severity.find("8388608"), std::string::npos) << line;  // an error-level finding
    if (!type.empty()) types.push_back(type);
  }
  // Discovers and offers (the client waits a while for more offers), then
  // the request and its acknowledgement.
  ASSERT_GE(types.size(), 4u) << out;
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"3", "5"})) << out;
  for (size_t i = 0; i + 2 < types.size(); i++) EXPECT_EQ(types[i], i % 2 ? "2" : "1") << out;
}

}  // namespace dhcp_across
