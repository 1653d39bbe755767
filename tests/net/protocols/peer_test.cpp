// Name resolution and TFTP against real servers (dnsmasq, tftpd-hpa,
// atftpd) in a network namespace that the test creates; the stack runs
// here on a TAP device inside it.
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <cstdlib>
#include <memory>

#include "core/bgproc.h"
#include "core/uri.h"
#include "proto_fixture.h"
#include "support/peer_daemon.h"
#include "support/tap_device.h"

namespace {

using namespace proto_test;

constexpr uint32_t our_address = ip4(192, 0, 2, 2);
const char* const kernel_address = "192.0.2.1";

// Monotonic, so a change of the wall clock cannot stretch or cut short a time limit. The stack's
// own timers run on the virtual clock, which run_until advances from this one.
double real_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT returns from here with tap still null, and TearDown runs all the
    // same, which is why it tests the pointer.
    if (!can_use_namespaces()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(ensure_peer_tools());
    ASSERT_TRUE(ensure_packages("dnsmasq tftpd-hpa"));
    vesk::heap_init();
    ns = std::make_unique<net_namespace>();
    ASSERT_TRUE(ns->ok());
    tap = std::make_unique<tap_device>(*ns, "vtap0", mac_address{0x52, 0x54, 0x00, 0x7e, 0x57, 0x14}, kernel_address);
    ASSERT_TRUE(tap->ok());
    ASSERT_EQ(vesk::ndev_attach(tap->dev), 0);
    ASSERT_EQ(vesk::ndev_open_device(tap->dev), 0);
    // The settings live in the device's own block, so they need the attached device. Each store
    // runs the change hooks, which set up the route and the name server.
    store_ip(vesk::setting_ip, our_address);
    store_ip(vesk::setting_netmask, ip4(255, 255, 255, 0));
    store_ip(vesk::setting_dns, ip4(192, 0, 2, 1));
    ASSERT_TRUE(dir.ok());
  }
  void TearDown() override {
    // The device goes first; the routes and DNS settings are then worked out again without it, and
    // the neighbour cache is emptied, so that nothing of this test reaches the next.
    if (tap) tap->detach();
    tap.reset();
    (void)vesk::ipv4_rebuild_routes();
    (void)vesk::dns_settings_changed();
    while (vesk::nbcache_evict_oldest()) {
    }
  }

  void store_ip(const vesk::setting_descriptor& which, uint32_t a) {
    uint8_t raw[4] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    ASSERT_EQ(vesk::cfg_store(&tap->dev->settings.block, &which, raw, 4), 0);
  }
  void store_text(const vesk::setting_descriptor& which, const std::string& text) {
    ASSERT_EQ(vesk::cfg_store(&tap->dev->settings.block, &which, text.data(), text.size()), 0);
  }

  // Steps the stack with the virtual clock following real time until
  // `done` or the limit; waits on the TAP descriptor when idle.
  template <typename Done>
  void run_until(Done done, double seconds) {
    // Running out of time is not reported here. The caller's sink then still has status 1, which
    // means not closed.
    double start = real_seconds(), last = start;
    while (!done() && real_seconds() - start < seconds) {
      if (one_shot_pending()) vesk::bgproc_run_next();
      vesk::ndev_receive_all(nullptr);
      vesk::backoff_expire_one();
      double now = real_seconds();
      // Whole milliseconds go to the virtual clock and `last` moves by just those. After 2.7 ms
      // the clock gets 2 and the other 0.7 counts in a later pass, so short passes lose no time.
      uint64_t ms = uint64_t((now - last) * 1000);
      if (ms) {
        advance_ms(ms);
        last += double(ms) / 1000;
      }
      pollfd p{tap->fd(), POLLIN, 0};
      // Sleeps for at most 1 ms, so a frame wakes it at once and timers still advance on a quiet
      // link. With a process pending it does not sleep at all.
      if (!one_shot_pending()) poll(&p, 1, 1);
    }
  }

  // Fetches the URI into a file sink; the status and the bytes.
  std::pair<int, std::string> fetch(const std::string& text, double seconds = 30) {
    file_sink sink;
    vesk::uri_parts* uri = vesk::uri_from_text(text.c_str());
    int rc = vesk::opener_open_uri(&sink.xfer, uri);
    vesk::uri_unref(uri);
    // A failure to open comes back directly and the sink may never be closed, so waiting on it
    // would use up the whole limit.
    if (rc) return {rc, ""};
    run_until([&] { return sink.done(); }, seconds);
    return {sink.status, sink.data};
  }

  vesk::socket_address resolve(const char* name, int* status) {
    resolve_sink sink;
    *status = vesk::resolve_name(&sink.resolv, name, nullptr);
    // As in fetch, an immediate refusal ends here; otherwise the status is 1 until the resolver
    // closes the sink.
    if (*status) return {};
    run_until([&] { return sink.status != 1; }, 20);
    *status = sink.status;
    return sink.address;
  }

  std::string dnsmasq_command(const std::string& extra) {
    // Ignores the machine's own configuration, hosts file and upstream servers, so the answers
    // come from `extra` alone. Staying in the foreground keeps the process and its log with
    // peer_daemon.
    return "dnsmasq --no-daemon --conf-file=/dev/null --interface=vtap0 --bind-interfaces --pid-file= "
           "--no-resolv --no-hosts --user=root --group=root " + extra;
  }

  // Both tables are replaced before SetUp runs, so its stores already reach these hooks, and they
  // are restored after TearDown. Opening a socket finds just UDP over IPv4.
  vesk::table_override<vesk::settings_change_hook> hooks_{vesk::settings_change_hooks, proto_hooks};
  vesk::table_override<vesk::socket_factory> factories_{vesk::socket_factories, udp_only};
  // Declared before tap, so that the namespace outlives the device made inside it.
  std::unique_ptr<net_namespace> ns;
  std::unique_ptr<tap_device> tap;
  scratch_dir dir;
};

// Sizes around TFTP's default block of 512 bytes. A transfer ends with a block that is not full:
// 511 fits in one short block, 512 needs a full block and an empty one, and 0 is a single empty
// block.
const size_t file_sizes[] = {0, 511, 512, 513, 1024, 3000, 1 << 20};

TEST_F(Peers, DnsmasqResolvesHostsCnamesAndSearchDomains) {
  // Names under lab.test are answered from these records and never forwarded, so a missing name
  // gets a definite answer instead of a timeout.
  peer_daemon dnsmasq(*ns,
                      dnsmasq_command("--port=53 --local=/lab.test/ --host-record=boot.lab.test,192.0.2.50 "
                                      "--cname=www.lab.test,boot.lab.test"),
                      dir.file("dnsmasq.log"));
  ASSERT_TRUE(dnsmasq.wait_listening("udp", 53, 5000)) << dnsmasq.log();
  int status;
  vesk::socket_address a = resolve("boot.lab.test", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_be32(a.address), ip4(192, 0, 2, 50));
  a = resolve("www.lab.test", &status);
  EXPECT_EQ(status, 0) << "a CNAME";
  EXPECT_EQ(read_be32(a.address), ip4(192, 0, 2, 50));
  resolve("boot", &status);
  EXPECT_NE(status, 0) << "no search domain yet";
  // Storing the domain runs the DNS hook, after which the bare name "boot" can be tried as
  // boot.lab.test. The same lookup just before had to fail.
  store_text(vesk::setting_domain, "lab.test");
  a = resolve("boot", &status);
  EXPECT_EQ(status, 0) << "through the search domain";
  EXPECT_EQ(read_be32(a.address), ip4(192, 0, 2, 50));
  resolve("missing.lab.test", &status);
  EXPECT_EQ(positive(status), 0x3e11618eu);
}

TEST_F(Peers, TftpdHpaServesFilesIdentically) {
  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(file_sizes); i++)
    files.push_back(dir.write_random("f" + std::to_string(file_sizes[i]), file_sizes[i], unsigned(i + 1)));
  // The server changes its root to the test's folder, so the URI path /f512 names the file f512
  // there.
  peer_daemon tftpd(*ns, "/usr/sbin/in.tftpd --foreground --address 192.0.2.1:69 --secure " + dir.path(),
                    dir.file("tftpd.log"));
  ASSERT_TRUE(tftpd.wait_listening("udp", 69, 5000)) << tftpd.log();
  for (size_t i = 0; i < std::size(file_sizes); i++) {
    auto [status, data] = fetch("tftp://192.0.2.1/f" + std::to_string(file_sizes[i]));
    EXPECT_EQ(status, 0) << file_sizes[i];
    EXPECT_EQ(data.size(), file_sizes[i]);
    // Comparing digests keeps a failure message short; the largest file is 1 MiB.
    EXPECT_EQ(sha256_hex(data), sha256_hex(files[i])) << file_sizes[i];
  }
  auto [status, data] = fetch("tftp://192.0.2.1/no-such-file");
  EXPECT_EQ(positive(status), 0x2d12608eu);
  EXPECT_NE(std::string(vesk::strerror(status)).find("No such file or directory"), std::string::npos);
}

TEST_F(Peers, DnsmasqServesTftpByName) {
  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(file_sizes); i++)
    files.push_back(dir.write_random("f" + std::to_string(file_sizes[i]), file_sizes[i], unsigned(i + 7)));
  peer_daemon dnsmasq(*ns,
                      dnsmasq_command("--port=53 --local=/lab.test/ --host-record=tftp.lab.test,192.0.2.1 "
                                      "--enable-tftp --tftp-root=" + dir.path()),
                      dir.file("dnsmasq.log"));
  // One process serves both DNS and TFTP. Each fetch below first resolves tftp.lab.test and then
  // opens the transfer.
  ASSERT_TRUE(dnsmasq.wait_listening("udp", 69, 5000)) << dnsmasq.log();
  for (size_t i = 0; i < std::size(file_sizes); i++) {
    auto [status, data] = fetch("tftp://tftp.lab.test/f" + std::to_string(file_sizes[i]));
    EXPECT_EQ(status, 0) << file_sizes[i] << dnsmasq.log();
    EXPECT_EQ(sha256_hex(data), sha256_hex(files[i])) << file_sizes[i];
  }
  auto [status, data] = fetch("tftp://tftp.lab.test/no-such-file");
  EXPECT_EQ(positive(status), 0x2d12608eu);
}

TEST_F(Peers, BlockNumbersWrapOnALargeFileWithoutOptions) {
  // 33 MiB in 512-byte blocks is 67584 full blocks, while a 16-bit block number wraps after 65536
  // blocks, or 32 MiB. Refusing blksize is essential: larger blocks could finish the file without
  // a wrap. The file also stays below the 64 MiB up to which file_sink keeps data.
  std::string file = dir.write_random("big", 33u << 20, 33);
  peer_daemon tftpd(*ns,
                    "/usr/sbin/in.tftpd --foreground --address 192.0.2.1:69 --refuse blksize --secure " + dir.path(),
                    dir.file("tftpd.log"));
  ASSERT_TRUE(tftpd.wait_listening("udp", 69, 5000)) << tftpd.log();
  auto [status, data] = fetch("tftp://192.0.2.1/big", 120);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(data.size(), file.size());
  EXPECT_EQ(sha256_hex(data), sha256_hex(file));
}

TEST_F(Peers, MtftpFallsBackToTftpWithoutAnMtftpServer) {
  std::string file = dir.write_random("pxe.0", 5000, 5);
  // Just the plain TFTP port is served, so the data can arrive only through the fallback. The
  // fetch gets 60 seconds instead of 30.
  peer_daemon tftpd(*ns, "/usr/sbin/in.tftpd --foreground --address 192.0.2.1:69 --secure " + dir.path(),
                    dir.file("tftpd.log"));
  ASSERT_TRUE(tftpd.wait_listening("udp", 69, 5000)) << tftpd.log();
  auto [status, data] = fetch("mtftp://192.0.2.1/pxe.0", 60);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sha256_hex(data), sha256_hex(file));
}

// atftpd conflicts with tftpd-hpa in apt: it is unpacked into tools/.
class Atftpd : public Peers {
 protected:
  void SetUp() override {
    Peers::SetUp();
    // A skip or fatal failure inside Peers::SetUp returns from that function alone, so without
    // this test the lines below would use a null ns.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tree's root, from this file's own path.
    std::string here = __FILE__;
    // For /src/tests/net/protocols/peer_test.cpp this gives /src. The compiler must have been
    // given a path that contains this folder with a slash before it. The last match is used, in
    // case the tree itself lies below a folder of the same name.
    std::string root = here.substr(0, here.rfind("/tests/net/protocols/"));
    ASSERT_EQ(std::system((root + "/tests/net/protocols/install-atftpd.sh").c_str()), 0);
    binary = root + "/tools/atftpd/usr/sbin/atftpd";
    // The server sends to the group out of the TAP interface.
    ASSERT_EQ(ns->run("ip route add 224.0.0.0/4 dev vtap0"), 0);
  }
  std::string command(const std::string& extra) {
    // The server stays in the foreground and logs to its standard output at a high level, because
    // the tests below search that log. The served folder has to come last, after the options in
    // `extra`.
    return binary + " --daemon --no-fork --port 69 --bind-address 192.0.2.1 --user root.root --logfile - -v7 " +
           extra + " " + dir.path();
  }
  std::string binary;
};

TEST_F(Atftpd, TftmReceivesThroughTheMulticastOption) {
  std::string file = dir.write_random("tftm.bin", 100000, 11);
  peer_daemon atftpd(*ns, command("--mcast-addr 239.255.0.1-5 --mcast-port 1758-1760 --mcast-ttl 1"),
                     dir.file("atftpd.log"));
  ASSERT_TRUE(atftpd.wait_listening("udp", 69, 5000)) << atftpd.log();
  auto [status, data] = fetch("tftm://192.0.2.1/tftm.bin", 60);
  EXPECT_EQ(status, 0) << atftpd.log();
  EXPECT_EQ(sha256_hex(data), sha256_hex(file));
  // Matching contents would not tell multicast from an ordinary transfer; the server's log does.
  EXPECT_NE(atftpd.log().find("End of multicast transfer"), std::string::npos) << atftpd.log();
}

TEST_F(Atftpd, MtftpReceivesFromTheGroup) {
  std::string file = dir.write_random("pxe.0", 20000, 12);
  // Ties the file to its group address and client port. The client is not told of either in the
  // URI.
  ASSERT_TRUE(dir.write("mtftp.conf", "/pxe.0 239.255.1.1 3001\n"));
  peer_daemon atftpd(*ns, command("--mtftp " + dir.file("mtftp.conf") + " --mtftp-port 1759"),
                     dir.file("atftpd.log"));
  // Waits for the MTFTP port and not for 69, since that is the one the client tries first.
  ASSERT_TRUE(atftpd.wait_listening("udp", 1759, 5000)) << atftpd.log();
  auto [status, data] = fetch("mtftp://192.0.2.1/pxe.0", 60);
  EXPECT_EQ(status, 0) << atftpd.log();
  EXPECT_EQ(sha256_hex(data), sha256_hex(file));
  EXPECT_EQ(atftpd.log().find("Creating new socket"), std::string::npos)
      << "served from the group, not by plain TFTP: " << atftpd.log();
}

}  // namespace
