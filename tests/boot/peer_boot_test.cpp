// The boot flow against a real TFTP server (tftpd-hpa) in a network
// namespace that the test creates: the boot file that "dhcp" names on its
// next server is fetched by the real TFTP client over a TAP device, run,
// and chains a second script relative to itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "boot/image_registry.h"
#include "boot/main.h"
#include "core/bgproc.h"
#include "core/heap.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "settings/predefined.h"
#include "support/boot_world.h"
#include "support/dhcp_peer.h"
#include "support/fake_platform.h"
#include "support/peer_daemon.h"
#include "support/tap_device.h"
#include "support/world.h"

namespace {

using namespace vesk::test;

class PeerBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_use_namespaces()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(ensure_peer_tools());
    ASSERT_TRUE(ensure_packages("tftpd-hpa"));
    vesk::heap_init();
    world = std::make_unique<boot_world>(false, !real_dhcp);
    ns = std::make_unique<net_namespace>();
    ASSERT_TRUE(ns->ok());
    tap = std::make_unique<tap_device>(*ns, "vtap0", mac_address{0x52, 0x54, 0x00, 0x7e, 0x57, 0x17}, "192.0.2.1");
    ASSERT_TRUE(tap->ok());
    ASSERT_EQ(vesk::ndev_attach(tap->dev), 0);
    // A TAP interface has no link of its own to report.
    vesk::ndev_set_link_status(tap->dev, 0);
    ASSERT_TRUE(dir.ok());
    vesk::bgproc_start_permanent();
    // The retransmission timers count real time, as the server does.
    state().tick_read_step_ns = 0;
    follow_real_time();
  }
  void TearDown() override {
    if (tap) tap->detach();
    tap.reset();
    world.reset();
    (void)vesk::ipv4_rebuild_routes();
    while (vesk::nbcache_evict_oldest()) {
    }
  }

  // Set by a subclass before SetUp: the real DHCP client configures.
  bool real_dhcp = false;
  std::unique_ptr<boot_world> world;
  std::unique_ptr<net_namespace> ns;
  std::unique_ptr<tap_device> tap;
  scratch_dir dir;
};

TEST_F(PeerBoot, TheBootFileComesFromTheNextServerAndChainsRelativeToItself) {
  ASSERT_TRUE(dir.write("boot.vesk", "#!vesk\necho booted over real TFTP\nchain second.vesk\n"));
  ASSERT_TRUE(dir.write("second.vesk", "#!vesk\necho chained from beside the boot file\n"));
  peer_daemon tftpd(*ns, "/usr/sbin/in.tftpd --foreground --address 192.0.2.1:69 --secure " + dir.path(),
                    dir.file("tftpd.log"));
  ASSERT_TRUE(tftpd.wait_listening("udp", 69, 5000)) << tftpd.log();
  world->dhcp_settings = {{vesk::setting_ip, ipv4_bytes(192, 0, 2, 2)},
                          {vesk::setting_netmask, ipv4_bytes(255, 255, 255, 0)},
                          {vesk::setting_filename, "boot.vesk"},
                          {vesk::setting_next_server, ipv4_bytes(192, 0, 2, 1)}};

  EXPECT_EQ(vesk::bootflow_boot_device(tap->dev), 0);
  std::string out = without_cr(console().take_output());
  EXPECT_NE(out.find("net0: 192.0.2.2/255.255.255.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Next server: 192.0.2.1\nFilename: boot.vesk\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tftp://192.0.2.1/boot.vesk... ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("booted over real TFTP\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/second.vesk... ok\nchained from beside the boot file\n"), std::string::npos) << out;
  // The boot file frees itself; what it chained stays, as "chain" leaves it.
  EXPECT_EQ(vesk::imgreg_find("boot.vesk"), nullptr);
  EXPECT_NE(vesk::imgreg_find("second.vesk"), nullptr);
  clear_images();
}

class DhcpPeerBoot : public PeerBoot {
 protected:
  void SetUp() override {
    real_dhcp = true;
    PeerBoot::SetUp();
  }
};

// The whole automatic boot: no image, no key at the prompt, so every
// device is tried; dnsmasq configures it and serves the boot file it
// names over its own TFTP.
TEST_F(DhcpPeerBoot, DnsmasqConfiguresAndServesTheBootFile) {
  ASSERT_TRUE(dir.write("boot.vesk", "#!vesk\necho booted by ${net0.dhcp/ip}\n"));
  auto dnsmasq = dhcp_peer::dnsmasq(*ns, dir, "vtap0",
                                    {"dhcp-range=192.0.2.50,192.0.2.60,255.255.255.0", "dhcp-boot=boot.vesk",
                                     "enable-tftp", "tftp-root=" + dir.path()});
  ASSERT_TRUE(dnsmasq->ok()) << dnsmasq->log();

  int rc = vesk::bootflow_run(nullptr);
  EXPECT_EQ(rc, 0);
  std::string out = without_cr(console().take_output());
  EXPECT_NE(out.find("Configuring (net0 52:54:00:7e:57:17)..."), std::string::npos) << out;
  EXPECT_NE(out.find(". ok\nnet0: 192.0.2."), std::string::npos) << "configured, then the route: " << out;
  EXPECT_NE(out.find("Next server: 192.0.2.1\nFilename: boot.vesk\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tftp://192.0.2.1/boot.vesk... ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("booted by 192.0.2."), std::string::npos) << out;
  EXPECT_NE(out.find("No more network devices\n"), std::string::npos) << out;
  EXPECT_TRUE(vesk::list_empty(&vesk::image_list));
}

}  // namespace
