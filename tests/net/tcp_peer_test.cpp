// TCP against Linux peers in a namespace that each test makes: a Python
// server that sees our FIN at shutdown, and nginx serving 10 MiB over a
// raw socket with a hand-written request, also with loss and duplication
// injected by nftables on the peer's side. tshark checks every frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "core/bgproc.h"
#include "core/open.h"
#include "net/netdevice.h"
#include "net/tcp.h"
#include "net_fixture.h"
#include "support/peer_daemon.h"
#include "support/tap_device.h"

namespace {

using namespace net_test;

const mac_address our_mac = {0x52, 0x54, 0x00, 0x7e, 0x57, 0x21};
constexpr const char* kernel_ip = "192.0.2.1";
constexpr uint32_t our_ip = ip4(192, 0, 2, 2);

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr vesk::socket_factory tcp_factories[] = {
    {vesk::socket_kind::stream, vesk::socket_family::ipv4, vesk::tcp_socket_open},
};

// One pass of the stack as a process, so that the shutdown's own waiting
// loop drives the device and the clock while it waits.
void pass_step(void*) {
  vesk::ndev_receive_all(nullptr);
  vesk::backoff_expire_one();
  vesk::test::advance_ms(1);
  usleep(1000);
}
constexpr vesk::bgproc_desc pass_desc{0, pass_step, vesk::bgproc_schedule::permanent};
constinit vesk::bgproc pass_process = vesk::bgproc_static(pass_process, &pass_desc);

// Takes 200000 bytes through a receive buffer of a few kilobytes that it
// leaves unread for three seconds: its window closes, we probe it
// meanwhile, and the transfer goes on once it reads.
constexpr const char* slow_reader_peer = R"(
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
s.bind(("192.0.2.1", 7002))
s.listen(1)
print("ready", flush=True)
s.settimeout(20)
c, peer = s.accept()
c.settimeout(30)
time.sleep(3)
got = b""
while len(got) < 200000:
    part = c.recv(65536)
    if not part:
        break
    got += part
ok = got == bytes((i * 7 + i // 509) & 0xff for i in range(200000))
c.sendall(b"ok\n" if ok else b"bad\n")
print("ok" if ok else "bad %d" % len(got), flush=True)
c.close()
sys.exit(0 if ok else 2)
)";

class TcpPeers : public NetTest {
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
    ASSERT_TRUE(dir.ok());
  }

  void TearDown() override {
    if (!tap) return;
    shutdown_tcp();
    std::string flagged;
    int frames = dissect_capture(tap->pcap_path, &flagged, lossy);
    EXPECT_GT(frames, 0);
    EXPECT_EQ(flagged, "") << "tshark flags frames as malformed or in error";
    tap->detach();
    tap.reset();
    ns.reset();
  }

  // Faults are injected: frames go missing before the capture point.
  bool lossy = false;

  // The stop function as the system runs it, the stack turning meanwhile.
  void shutdown_tcp() {
    vesk::bgproc_add(&pass_process);
    vesk::tcp_shutdown_all(0);
    vesk::bgproc_remove(&pass_process);
  }

  vesk::socket_address server(uint16_t port) {
    vesk::socket_address a{};
    EXPECT_EQ(vesk::sockaddr_parse(kernel_ip, &a), 0);
    a.port = vesk::be16::from_host(port);
    return a;
  }

  static std::string text_of(const xfer_sink& sink) {
    std::string out;
    for (const auto& d : sink.received) out.append(d.data.begin(), d.data.end());
    return out;
  }

  // Sends a request and collects the answer until the server closes.
  std::string fetch(uint16_t port, const std::string& request, int seconds) {
    xfer_sink sink;
    vesk::socket_address peer = server(port);
    EXPECT_EQ(vesk::opener_open_socket(&sink.xfer, vesk::socket_kind::stream, &peer, nullptr), 0);
    // The request goes as soon as the connection takes data.
    bool sent = false;
    for (int i = 0; i < seconds * 1000 && sink.closed_status == 1; i++) {
      if (!sent && vesk::transfer_window(&sink.xfer) > 0) {
        EXPECT_EQ(sink.send(bytes(request.begin(), request.end())), 0);
        sent = true;
      }
      run_stack_for_ms(1);
    }
    EXPECT_EQ(sink.closed_status, 0) << "the server's FIN ends the stream with success";
    return text_of(sink);
  }

  // 10 MiB from nginx, compared by digest; `nft_rules` are put on the
  // peer's output first.
  void nginx_ten_mebibytes(const std::string& nft_rules, const std::string& filter_options = "") {
    if (!ensure_packages("nginx nftables vde2")) GTEST_SKIP() << "nginx, nftables and vde2 cannot be had";
    lossy = !nft_rules.empty() || !filter_options.empty();
    if (!filter_options.empty()) place_wirefilter(filter_options);
    std::string file = dir.write_random("big.bin", 10 << 20, 15);
    std::string conf = "user root;\nworker_processes 1;\nerror_log " + dir.file("error.log") +
                       ";\npid " + dir.file("nginx.pid") +
                       ";\nevents { worker_connections 64; }\nhttp {\n  access_log " + dir.file("access.log") +
                       ";\n  client_body_temp_path " + dir.path() + ";\n  proxy_temp_path " + dir.path() +
                       ";\n  fastcgi_temp_path " + dir.path() + ";\n  uwsgi_temp_path " + dir.path() +
                       ";\n  scgi_temp_path " + dir.path() + ";\n  server { listen 192.0.2.1:8080; root " +
                       dir.path() + "; }\n}\n";
    ASSERT_TRUE(dir.write("nginx.conf", conf));
    if (!nft_rules.empty()) {
      // One segment per packet at the output hook, so that the rules pick
      // segments rather than whole offload bursts.
      std::string out;
      ASSERT_EQ(ns->run("ip link set vtap0 gso_max_segs 1 gso_max_size 1500", &out), 0) << out;
      ASSERT_TRUE(dir.write("rules.nft", nft_rules));
      ASSERT_EQ(ns->run("nft -f " + dir.file("rules.nft"), &out), 0) << out;
    }
    peer_daemon nginx(*ns, "nginx -p " + dir.path() + " -c " + dir.file("nginx.conf") + " -g 'daemon off;'",
                      dir.file("nginx.out"));
    ASSERT_TRUE(nginx.wait_listening("tcp", 8080, 5000)) << nginx.log() << read_file(dir.file("error.log"));
    std::string reply = fetch(8080, "GET /big.bin HTTP/1.0\r\nHost: 192.0.2.1:8080\r\n\r\n", 90);
    size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply.substr(0, 200);
    std::string data = reply.substr(body + 4);
    EXPECT_EQ(data.size(), file.size());
    EXPECT_EQ(sha256_hex(data), sha256_hex(file));
    if (!filter_options.empty()) {
      // The faults did reach us: segments out of order, sent again, twice.
      for (const char* mark : {"tcp.analysis.out_of_order", "tcp.analysis.retransmission",
                               "tcp.analysis.duplicate_ack"})
        EXPECT_GT(frames_matching(mark), 0) << mark;
    }
    if (!nft_rules.empty()) {
      // The faults did happen: every counted rule matched.
      std::string listing;
      ASSERT_EQ(ns->run("nft list ruleset", &listing), 0);
      EXPECT_NE(listing.find("counter packets"), std::string::npos) << listing;
      EXPECT_EQ(listing.find("counter packets 0 "), std::string::npos) << listing;
    }
  }

  // 200000 bytes to the slow reader, handed over at once or as the
  // connection's window allows.
  void run_slow_reader(bool at_once, uint16_t* local_port) {
    ASSERT_TRUE(dir.write("peer.py", slow_reader_peer));
    // A log of its own for each run: "ready" must be this server's.
    std::string log = dir.file(at_once ? "peer-at-once.log" : "peer-windowed.log");
    pid_t peer = ns->spawn("python3 " + dir.file("peer.py"), log);
    for (int i = 0; i < 200 && read_file(log).find("ready") == std::string::npos; i++)
      run_stack_for_ms(50);
    ASSERT_NE(read_file(log).find("ready"), std::string::npos) << read_file(log);
    xfer_sink sink;
    vesk::socket_address to = server(7002);
    ASSERT_EQ(vesk::opener_open_socket(&sink.xfer, vesk::socket_kind::stream, &to, nullptr), 0);
    for (int i = 0; i < 5000 && vesk::transfer_window(&sink.xfer) == 0; i++) run_stack_for_ms(1);
    ASSERT_GT(vesk::transfer_window(&sink.xfer), 0u) << "connected";
    *local_port = uint16_t(list_entry(vesk::tcp_conns.next, vesk::tcp_conn, links)->local_port);
    bytes data(200000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t((i * 7 + i / 509) & 0xff);
    size_t offered = 0;
    for (int i = 0; i < 30000 && text_of(sink).empty(); i++) {
      uint64_t window = at_once ? data.size() : vesk::transfer_window(&sink.xfer);
      if (offered < data.size() && window > 0) {
        size_t n = window < data.size() - offered ? size_t(window) : data.size() - offered;
        ASSERT_EQ(sink.send(bytes(data.begin() + offered, data.begin() + offered + n)), 0);
        offered += n;
      }
      run_stack_for_ms(1);
    }
    EXPECT_EQ(offered, data.size());
    EXPECT_EQ(text_of(sink), "ok\n") << read_file(log);
    EXPECT_EQ(run_stack_until_exit(peer, 10), 0) << read_file(log);
    sink.close();
    shutdown_tcp();
  }

  // Puts vde2's wirefilter between our TAP interface and the server: the
  // TAP interface joins a bridge with the tap of one vde switch, the
  // filter joins that switch to a second one, and the second switch's tap
  // carries the server's address.
  void place_wirefilter(const std::string& filter_options) {
    std::string out;
    std::string sw1 = dir.file("sw1"), sw2 = dir.file("sw2");
    std::string setup =
        "set -e; ip addr flush dev vtap0; ip link add br0 type bridge; ip link set br0 up; "
        "ip link set vtap0 master br0; "
        "vde_switch -s " + sw1 + " -tap wfa -d -p " + dir.file("sw1.pid") + "; "
        "vde_switch -s " + sw2 + " -tap wfb -d -p " + dir.file("sw2.pid") + "; "
        // A switch may be in the background before its tap exists.
        "for i in $(seq 100); do ip link show wfa && ip link show wfb && break; sleep 0.05; done >/dev/null 2>&1; "
        "ip link set wfa master br0; ip link set wfa up; "
        "ip addr add 192.0.2.1/24 dev wfb; ip link set wfb up; "
        "wirefilter -v " + sw1 + ":" + sw2 + " " + filter_options + " --daemon --pidfile " +
        dir.file("wf.pid");
    ASSERT_EQ(ns->run(setup, &out), 0) << out;
    for (const char* name : {"sw1.pid", "sw2.pid", "wf.pid"}) pidfiles.push_back(dir.file(name));
  }

  struct pid_files {
    std::vector<std::string>& files;
    ~pid_files() {
      // Only the processes this test started, by their own ids.
      for (const std::string& f : files) {
        int pid = std::atoi(read_file(f).c_str());
        if (pid > 1) kill(pid, SIGTERM);
      }
    }
  };

  // Frames of our capture that a tshark display filter picks.
  int frames_matching(const std::string& filter) {
    std::string command = "tshark -n -r " + tap->pcap_path + " -Y '" + filter + "' 2>/dev/null | wc -l";
    FILE* pipe = popen(command.c_str(), "r");
    char line[64] = {};
    if (!pipe) return -1;
    if (!fgets(line, sizeof(line), pipe)) line[0] = 0;
    pclose(pipe);
    return std::atoi(line);
  }

  std::vector<std::string> pidfiles;
  std::unique_ptr<net_namespace> ns;
  std::unique_ptr<tap_device> tap;
  scratch_dir dir;
  pid_files stop_helpers{pidfiles};
  vesk::table_override<vesk::socket_factory> factories_{vesk::socket_factories, tcp_factories};
};

// Reads our greeting, answers with 100000 bytes, then waits for our FIN
// (end of stream) and reports it.
constexpr const char* fin_peer = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.1", 7001))
s.listen(1)
print("ready", flush=True)
s.settimeout(20)
c, peer = s.accept()
c.settimeout(20)
got = b""
while not got.endswith(b"\n"):
    got += c.recv(100)
if got != b"hello from vesk\n":
    sys.exit(2)
c.sendall(bytes((i * 13 + i // 251) & 0xff for i in range(100000)))
rest = c.recv(100)
print("eof" if rest == b"" else "data")
c.close()
sys.exit(0 if rest == b"" else 3)
)";

TEST_F(TcpPeers, APythonServerExchangesDataAndSeesOurFinAtShutdown) {
  ASSERT_TRUE(dir.write("peer.py", fin_peer));
  pid_t peer = ns->spawn("python3 " + dir.file("peer.py"), dir.file("peer.log"));
  // Connect only once the server listens (a slow start on a loaded
  // machine would otherwise meet a reset).
  for (int i = 0; i < 200 && read_file(dir.file("peer.log")).find("ready") == std::string::npos; i++)
    run_stack_for_ms(50);
  ASSERT_NE(read_file(dir.file("peer.log")).find("ready"), std::string::npos) << read_file(dir.file("peer.log"));
  xfer_sink sink;
  vesk::socket_address to = server(7001);
  ASSERT_EQ(vesk::opener_open_socket(&sink.xfer, vesk::socket_kind::stream, &to, nullptr), 0);
  for (int i = 0; i < 5000 && vesk::transfer_window(&sink.xfer) == 0; i++) run_stack_for_ms(1);
  ASSERT_GT(vesk::transfer_window(&sink.xfer), 0u) << "connected";
  std::string hello = "hello from vesk\n";
  ASSERT_EQ(sink.send(bytes(hello.begin(), hello.end())), 0);
  for (int i = 0; i < 10000 && text_of(sink).size() < 100000; i++) run_stack_for_ms(1);
  std::string got = text_of(sink);
  ASSERT_EQ(got.size(), 100000u);
  bool intact = true;
  for (size_t i = 0; i < got.size(); i++) intact = intact && uint8_t(got[i]) == ((i * 13 + i / 251) & 0xff);
  EXPECT_TRUE(intact);

  shutdown_tcp();
  EXPECT_EQ(positive(sink.closed_status), 0x0b0a6095u);
  EXPECT_TRUE(vesk::list_empty(&vesk::tcp_conns));
  EXPECT_EQ(run_stack_until_exit(peer, 10), 0) << read_file(dir.file("peer.log"));
  EXPECT_NE(read_file(dir.file("peer.log")).find("eof"), std::string::npos) << read_file(dir.file("peer.log"));
  // Nothing half-open on the server's side.
  std::string states;
  ASSERT_EQ(ns->run("ss -Htan state established state close-wait state fin-wait-1 state fin-wait-2 "
                    "state last-ack state syn-recv",
                    &states),
            0);
  EXPECT_EQ(states, "");
}

TEST_F(TcpPeers, AServerThatStopsReadingIsProbedUntilItReadsAgain) {
  // A user that hands everything over at once has data queued behind the
  // closed window, probed with one byte; one that waits for the window
  // has nothing queued, and the window is asked for with a segment below
  // its left edge (a keep-alive to tshark).
  struct row {
    const char* name;
    bool at_once;
    const char* probe;
  } rows[] = {
      {"all at once", true, "tcp.analysis.zero_window_probe"},
      {"as the window allows", false, "tcp.analysis.keep_alive"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    uint16_t port = 0;
    run_slow_reader(r.at_once, &port);
    std::string ours = std::to_string(port);
    EXPECT_GT(frames_matching("tcp.dstport == " + ours + " && tcp.analysis.zero_window"), 0);
    EXPECT_GT(frames_matching("tcp.srcport == " + ours + " && " + r.probe), 0);
  }
}

TEST_F(TcpPeers, NginxServesTenMebibytesIntact) { nginx_ten_mebibytes(""); }

// 5% of the server's segments dropped and another 5% sent twice.
TEST_F(TcpPeers, NginxServesTenMebibytesThroughLossAndDuplication) {
  nginx_ten_mebibytes(
      "table ip lossy {\n"
      "  chain out {\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    tcp sport 8080 numgen random mod 20 == 0 counter drop\n"
      "    tcp sport 8080 numgen random mod 20 == 0 counter dup to 192.0.2.2 device \"vtap0\"\n"
      "  }\n"
      "}\n");
}

// Through wirefilter: 5% loss and 5% duplication both ways, and a delay
// of 1 to 3 ms per frame with the queue order not kept, which reorders.
TEST_F(TcpPeers, NginxServesTenMebibytesThroughWirefilterLossDuplicationAndReordering) {
  nginx_ten_mebibytes("", "-l 5 -D 5 -d 2+1U -N");
}

}  // namespace
