// The DHCP client against real servers in a namespace the test makes:
// dnsmasq (plain, and as ProxyDHCP and PXE boot server) and ISC dhcpd.
// tshark dissects every packet the client sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "../net_fixture.h"
#include "core/jobmon.h"
#include "net/netdevice.h"
#include "net/protocols/dhcp_client.h"
#include "support/dhcp_peer.h"
#include "support/tap_device.h"

namespace {

using namespace net_test;

const mac_address our_mac = {0x52, 0x54, 0x00, 0x7e, 0x57, 0x13};
constexpr const char* kernel_ip = "192.0.2.1";

class DhcpPeers : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (!can_use_namespaces()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(ensure_peer_tools());
    ns = std::make_unique<net_namespace>();
    ASSERT_TRUE(ns->ok());
    tap = std::make_unique<tap_device>(*ns, "vtap0", our_mac, kernel_ip);
    ASSERT_TRUE(tap->ok());
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(vesk::ndev_attach(tap->dev), 0);
    ASSERT_EQ(vesk::ndev_open_device(tap->dev), 0);
  }

  void TearDown() override {
    for (const char* name : {"proxydhcp", "pxebs"})
      if (vesk::settings_block* b = vesk::cfg_find_child(nullptr, name)) vesk::cfg_unregister_block(b);
    if (!tap) return;
    // Every DHCP packet we sent dissects as well-formed, and nothing on
    // the wire is flagged.
    std::vector<std::string> sent = dhcp_client_packets(tap->pcap_path);
    EXPECT_FALSE(sent.empty());
    for (const std::string& line : sent) EXPECT_NE(line.find(" ok"), std::string::npos) << line;
    std::string flagged;
    EXPECT_GT(dissect_capture(tap->pcap_path, &flagged), 0);
    EXPECT_EQ(flagged, "") << "tshark flags frames as malformed or in error";
    tap->detach();
    tap.reset();
    ns.reset();
  }

  // Runs the "dhcp" method and the stack until it has finished.
  int configure_by_dhcp(int seconds = 20) {
    int rc = vesk::ndev_start_configurator(tap->dev, vesk::config_method_lookup("dhcp"));
    if (rc) return rc;
    for (int i = 0; i < seconds * 20 && vesk::ndev_config_pending(tap->dev); i++) run_stack_for_ms(50);
    return tap->dev->configs[0].status;
  }

  std::string text(const char* path, const vesk::setting_descriptor& desc) {
    vesk::settings_block* block = vesk::cfg_find_block(path);
    if (!block) return "<no block " + std::string(path) + ">";
    char buf[256] = {};
    int len = vesk::cfg_fetch_raw(block, &desc, buf, sizeof(buf) - 1);
    return len < 0 ? "<absent>" : std::string(buf, static_cast<size_t>(len));
  }
  // As text, up to a terminator that a server may have sent with it.
  std::string c_text(const char* path, const vesk::setting_descriptor& desc) { return text(path, desc).c_str(); }
  std::string ip_text(const char* path, const vesk::setting_descriptor& desc) {
    std::string raw = text(path, desc);
    if (raw.size() != 4) return raw;
    return std::to_string(uint8_t(raw[0])) + "." + std::to_string(uint8_t(raw[1])) + "." +
           std::to_string(uint8_t(raw[2])) + "." + std::to_string(uint8_t(raw[3]));
  }

  scratch_dir dir;
  std::unique_ptr<net_namespace> ns;
  std::unique_ptr<tap_device> tap;
};

TEST_F(DhcpPeers, DnsmasqHandsOutALease) {
  auto server = dhcp_peer::dnsmasq(*ns, dir, "vtap0",
                                   {"dhcp-range=192.0.2.10,192.0.2.20,255.255.255.0,1h", "dhcp-option=3,192.0.2.1",
                                    "dhcp-option=6,192.0.2.53", "dhcp-boot=boot/vesk.efi"});
  ASSERT_TRUE(server && server->ok()) << (server ? server->log() : "");
  ASSERT_EQ(configure_by_dhcp(), 0) << server->log();

  std::string ip = ip_text("net0.dhcp", vesk::setting_ip);
  EXPECT_EQ(ip.rfind("192.0.2.", 0), 0u) << ip;
  EXPECT_EQ(ip_text("net0.dhcp", vesk::setting_netmask), "255.255.255.0");
  EXPECT_EQ(ip_text("net0.dhcp", vesk::setting_gateway), "192.0.2.1");
  EXPECT_EQ(ip_text("net0.dhcp", vesk::setting_dns), "192.0.2.53");
  EXPECT_EQ(c_text("net0.dhcp", vesk::setting_filename), "boot/vesk.efi");
  EXPECT_EQ(ip_text("net0.dhcp", vesk::setting_dhcp_server), kernel_ip);

  // The routes follow the new block: the subnet and the default gateway.
  int routes = 0;
  list_for_each(node, &vesk::ipv4_routes) {
    auto* route = list_entry(node, vesk::ipv4_route, links);
    if (route->dev != tap->dev) continue;
    routes++;
    EXPECT_EQ(route->netmask.s_addr.host(), ip4(255, 255, 255, 0));
    EXPECT_EQ(route->gateway.s_addr.host(), ip4(192, 0, 2, 1));
  }
  EXPECT_EQ(routes, 1);
  // The lease is the server's record too, with our client identifier.
  std::string leases;
  ns->run("cat " + server->leases_path, &leases);
  EXPECT_NE(leases.find(ip), std::string::npos) << leases;
  EXPECT_NE(leases.find("01:52:54:00:7e:57:13"), std::string::npos) << leases;
  // What dnsmasq saw of us.
  std::string log = server->log();
  EXPECT_NE(log.find("PXEClient:Arch:00009:UNDI:003010"), std::string::npos) << log;
  EXPECT_NE(log.find("Vesk"), std::string::npos) << log;
}

TEST_F(DhcpPeers, IscDhcpdConfiguresTheDeviceToo) {
  auto server = dhcp_peer::dhcpd(*ns, dir, "vtap0",
                                 "subnet 192.0.2.0 netmask 255.255.255.0 {\n"
                                 "  range 192.0.2.100 192.0.2.110;\n"
                                 "  option routers 192.0.2.1;\n"
                                 "  option domain-name-servers 192.0.2.54;\n"
                                 "  filename \"isc.efi\";\n"
                                 "}\n");
  ASSERT_TRUE(server && server->ok()) << (server ? server->log() : "");
  ASSERT_EQ(configure_by_dhcp(), 0) << server->log();
  std::string ip = ip_text("net0.dhcp", vesk::setting_ip);
  EXPECT_EQ(ip.rfind("192.0.2.1", 0), 0u) << ip;
  EXPECT_EQ(ip_text("net0.dhcp", vesk::setting_netmask), "255.255.255.0");
  EXPECT_EQ(ip_text("net0.dhcp", vesk::setting_dns), "192.0.2.54");
  EXPECT_EQ(c_text("net0.dhcp", vesk::setting_filename), "isc.efi");
  std::string leases;
  ns->run("cat " + server->leases_path, &leases);
  EXPECT_NE(leases.find(ip), std::string::npos) << leases;
}


// A ProxyDHCP server next to the DHCP server: dnsmasq in proxy mode
// with PXE services for our architecture (dnsmasq 2.90 files it under
// either name).
std::vector<std::string> proxy_config(const scratch_dir& dir, bool with_menu) {
  std::vector<std::string> config = {"dhcp-range=192.0.2.0,proxy",
                                     "pxe-service=BC_EFI,\"Vesk boot\",proxy/boot",
                                     "pxe-service=X86-64_EFI,\"Vesk boot\",proxy/boot"};
  if (with_menu) {
    config.push_back("pxe-service=X86-64_EFI,\"Second\",second/boot");
    config.push_back("pxe-service=BC_EFI,\"Second\",second/boot");
    config.push_back("pxe-prompt=\"Vesk menu\",5");
  }
  config.push_back("enable-tftp");
  config.push_back("tftp-root=" + dir.path());
  return config;
}

TEST_F(DhcpPeers, DnsmasqProxyDhcpGivesTheBootFile) {
  auto server = dhcp_peer::dnsmasq(*ns, dir, "vtap0", {"dhcp-range=192.0.2.10,192.0.2.20,255.255.255.0,1h"});
  ASSERT_TRUE(server && server->ok()) << (server ? server->log() : "");
  auto proxy = dhcp_peer::dnsmasq(*ns, dir, "vtap0", proxy_config(dir, false), "proxy", 4011);
  ASSERT_TRUE(proxy && proxy->ok()) << (proxy ? proxy->log() : "");
  ASSERT_EQ(configure_by_dhcp(), 0) << server->log() << proxy->log();
  EXPECT_EQ(ip_text("net0.dhcp", vesk::setting_ip).rfind("192.0.2.", 0), 0u);
  // Its offer named no boot file, so the client asked it on port 4011.
  EXPECT_EQ(c_text("proxydhcp", vesk::setting_filename), "proxy/boot.0") << proxy->log();
  EXPECT_EQ(ip_text("proxydhcp", vesk::setting_next_server), kernel_ip);
  EXPECT_EQ(c_text("net0.dhcp", vesk::setting_filename), "<absent>") << "the DHCP server named none";
}

TEST_F(DhcpPeers, DnsmasqAnswersBootServerDiscovery) {
  auto server = dhcp_peer::dnsmasq(*ns, dir, "vtap0", {"dhcp-range=192.0.2.10,192.0.2.20,255.255.255.0,1h"});
  ASSERT_TRUE(server && server->ok()) << (server ? server->log() : "");
  auto proxy = dhcp_peer::dnsmasq(*ns, dir, "vtap0", proxy_config(dir, true), "proxy", 4011);
  ASSERT_TRUE(proxy && proxy->ok()) << (proxy ? proxy->log() : "");
  ASSERT_EQ(configure_by_dhcp(), 0) << server->log() << proxy->log();
  // A menu counts as PXE options: "proxydhcp" straight from the offer.
  std::string menu = text("proxydhcp", vesk::setting_descriptor{"", nullptr, nullptr, 0x2b09, nullptr});
  ASSERT_GE(menu.size(), 2u) << proxy->log();
  ASSERT_EQ(uint8_t(menu[0]), 0x80);
  ASSERT_EQ(uint8_t(menu[1]), 0x00);

  // The type goes out least significant byte first, so dnsmasq's first
  // service (80 00 on the wire) is type 0x0080 here.
  ASSERT_EQ(vesk::dhcpc_start_bootserver(&vesk::jobmon_iface, tap->dev, 0x0080), 0);
  for (int i = 0; i < 400 && vesk::jobmon_iface.peer != &vesk::iface_null; i++) run_stack_for_ms(50);
  ASSERT_EQ(vesk::jobmon_iface.peer, &vesk::iface_null) << "discovery still running" << proxy->log();
  EXPECT_EQ(vesk::jobmon_result, 0) << proxy->log();
  EXPECT_EQ(c_text("pxebs", vesk::setting_filename), "proxy/boot.0") << proxy->log();
  std::string item = text("pxebs", vesk::setting_descriptor{"", nullptr, nullptr, 0x2b47, nullptr});
  ASSERT_GE(item.size(), 2u);
  EXPECT_EQ(uint8_t(item[0]), 0x80);
  EXPECT_EQ(uint8_t(item[1]), 0x00);
}

}  // namespace
