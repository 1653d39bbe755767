// The real-peer rig: a server started in a test's namespace listens there
// and is gone when the test ends; the scratch folder holds its files.
#include "support/peer_daemon.h"

#include <gtest/gtest.h>

#include <memory>

#include "net_fixture.h"

namespace {

using namespace net_test;

class PeerRig : public NetTest {};

TEST_F(PeerRig, DnsmasqServesInsideTheNamespaceOnly) {
  if (!can_use_namespaces()) GTEST_SKIP() << "needs root and /dev/net/tun";
  ASSERT_TRUE(ensure_peer_tools());
  ASSERT_TRUE(ensure_packages("dnsmasq"));
  net_namespace ns;
  ASSERT_TRUE(ns.ok());
  tap_device tap(ns, "vtap0", {0x52, 0x54, 0x00, 0x7e, 0x57, 0x09}, "192.0.2.1");
  ASSERT_TRUE(tap.ok());
  scratch_dir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.write("boot.txt", "hello\n"));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  {
    peer_daemon dnsmasq(ns,
                        "dnsmasq --no-daemon --conf-file=/dev/null --interface=vtap0 --bind-interfaces "
                        "--dhcp-range=192.0.2.10,192.0.2.20 --port=0 --pid-file= --dhcp-leasefile=" +
                            dir.file("leases"),
                        dir.file("dnsmasq.log"));
    EXPECT_TRUE(dnsmasq.wait_listening("udp", 67, 5000)) << dnsmasq.log();
    std::string here;
    // Nothing of it in the test's own namespace.
    FILE* pipe = popen("ss -H -lun sport = :67", "r");
    char line[256] = {};
    if (pipe) {
      if (fgets(line, sizeof(line), pipe)) here = line;
      pclose(pipe);
    }
    EXPECT_EQ(here, "");
  }
  tap.detach();
}

}  // namespace
