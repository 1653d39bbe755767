// The stack against real Linux peers, on a TAP device inside a network
// namespace that each test makes and removes: ping, arping, the kernel's
// neighbour table, Python UDP sockets (with a datagram Linux fragments),
// and tshark's dissection of every frame that crossed the wire.
#include "support/tap_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/open.h"
#include "net/udp.h"
#include "net_fixture.h"

namespace {

using namespace net_test;

const mac_address our_mac = {0x52, 0x54, 0x00, 0x7e, 0x57, 0x01};
constexpr const char* our_mac_text = "52:54:00:7e:57:01";
constexpr const char* kernel_ip = "192.0.2.1";
constexpr const char* our_ip_text = "192.0.2.2";
constexpr uint32_t our_ip = ip4(192, 0, 2, 2);

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RealPeers : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (!can_use_namespaces()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(ensure_peer_tools());
    ns = std::make_unique<net_namespace>();
    ASSERT_TRUE(ns->ok());
    tap = std::make_unique<tap_device>(*ns, "vtap0", our_mac, kernel_ip);
    ASSERT_TRUE(tap->ok());
    ASSERT_EQ(vesk::ndev_attach(tap->dev), 0);
    ASSERT_EQ(vesk::ndev_open_device(tap->dev), 0);
    configure(tap->dev, our_ip, ip4(255, 255, 255, 0));
  }

  void TearDown() override {
    if (!tap) return;
    std::string flagged;
    int frames = dissect_capture(tap->pcap_path, &flagged);
    EXPECT_GT(frames, 0);
    EXPECT_EQ(flagged, "") << "tshark flags frames as malformed or in error";
    tap->detach();
    tap.reset();
    ns.reset();
  }

  std::string temp_path(const char* suffix) {
    return "/tmp/vesk-peer-" + std::to_string(getpid()) + suffix;
  }

  std::unique_ptr<net_namespace> ns;
  std::unique_ptr<tap_device> tap;
};

TEST_F(RealPeers, PingGetsEchoRepliesAndTheKernelLearnsOurAddress) {
  std::string log = temp_path("-ping.txt");
  pid_t ping = ns->spawn(std::string("ping -n -c 3 -i 0.2 -W 2 -s 1000 ") + our_ip_text, log);
  EXPECT_EQ(run_stack_until_exit(ping, 20), 0) << read_file(log);
  EXPECT_NE(read_file(log).find("3 received"), std::string::npos) << read_file(log);
  unlink(log.c_str());

  std::string neigh;
  ASSERT_EQ(ns->run(std::string("ip neigh show ") + our_ip_text + " dev vtap0", &neigh), 0);
  EXPECT_NE(neigh.find(our_mac_text), std::string::npos) << neigh;
  EXPECT_EQ(tap->dev->rx_stats.bad, 0u);
}

TEST_F(RealPeers, ArpingGetsArpReplies) {
  std::string log = temp_path("-arping.txt");
  pid_t arping = ns->spawn(std::string("arping -c 3 -w 5 -i vtap0 ") + our_ip_text, log);
  EXPECT_EQ(run_stack_until_exit(arping, 20), 0) << read_file(log);
  std::string text = read_file(log);
  EXPECT_NE(text.find(our_mac_text), std::string::npos) << text;
  unlink(log.c_str());
}

// The peer: waits for our greeting, answers with a small datagram and a
// 4000-byte one (fragmented by Linux), then expects our confirmation of
// the large one's contents.
constexpr const char* udp_peer = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.1", 7000))
print("ready", flush=True)
s.settimeout(15)
data, peer = s.recvfrom(65535)
if data != b"hello from vesk":
    sys.exit(2)
s.sendto(b"small", peer)
s.sendto(bytes((i * 7 + i // 256) & 0xff for i in range(4000)), peer)
data, peer2 = s.recvfrom(65535)
sys.exit(0 if data == b"got 4000 intact" and peer2 == peer else 3)
)";

TEST_F(RealPeers, UdpDatagramsBothWaysIncludingAReassembledOne) {
  std::string script = temp_path("-udp.py");
  std::string log = temp_path("-udp.txt");
  std::ofstream(script) << udp_peer;
  pid_t peer = ns->spawn("python3 " + script, log);
  // Our greeting goes out only once the peer has bound its socket (a
  // slow start on a loaded machine would otherwise lose it).
  for (int i = 0; i < 200 && read_file(log).find("ready") == std::string::npos; i++) run_stack_for_ms(50);
  ASSERT_NE(read_file(log).find("ready"), std::string::npos) << read_file(log);

  const vesk::socket_factory factories[] = {
      {vesk::socket_kind::datagram, vesk::socket_family::ipv4, vesk::udp_socket_open}};
  vesk::table_override<vesk::socket_factory> o(vesk::socket_factories, factories);
  xfer_sink sink;
  vesk::socket_address server{};
  ASSERT_EQ(vesk::sockaddr_parse(kernel_ip, &server), 0);
  server.port = vesk::be16::from_host(7000);
  ASSERT_EQ(vesk::opener_open_socket(&sink.xfer, vesk::socket_kind::datagram, &server, nullptr), 0);
  std::string hello = "hello from vesk";
  ASSERT_EQ(sink.send(bytes(hello.begin(), hello.end())), 0);

  for (int i = 0; i < 5000 && sink.received.size() < 2; i++) run_stack_for_ms(1);
  ASSERT_EQ(sink.received.size(), 2u);
  EXPECT_EQ(sink.received[0].data, (bytes{'s', 'm', 'a', 'l', 'l'}));
  bytes expected(4000);
  for (size_t i = 0; i < expected.size(); i++) expected[i] = uint8_t((i * 7 + i / 256) & 0xff);
  bool intact = sink.received[1].data == expected;
  EXPECT_TRUE(intact);
  std::string answer = intact ? "got 4000 intact" : "broken";
  ASSERT_EQ(sink.send(bytes(answer.begin(), answer.end())), 0);
  EXPECT_EQ(run_stack_until_exit(peer, 20), 0) << read_file(log);
  sink.close();
  unlink(script.c_str());
  unlink(log.c_str());
}

}  // namespace
