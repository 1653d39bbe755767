// The HTTP client against real servers (nginx, Apache with Basic and
// Digest, a Python server) in a namespace the test makes, two ways: over
// our own TCP on a TAP device (the whole stack; tshark checks every frame)
// and over kernel TCP sockets opened in the namespace (the HTTP side
// alone).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot/image.h"
#include "core.h"
#include "settings.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "net/protocols/http.h"
#include "net/tcp.h"
#include "net/net_fixture.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/host_stream.h"
#include "support/peer_daemon.h"
#include "support/tap_device.h"

namespace {

using vesk::errnum;
using vesk::iface;
using vesk::test::host_streams;

// The end that waits for a download, as the job monitor would.
struct job_record {
  vesk::refcounter refcnt;
  iface end;
  bool closed;
  int status;
};
void job_close(job_record* job, int status) {
  job->closed = true;
  job->status = status;
  vesk::iface_reset(&job->end, status);
}
constexpr vesk::iface_op job_ops[] = {vesk::iface_op_entry<&vesk::iface_close, &job_close>()};
constexpr vesk::iface_desc job_desc = vesk::iface_desc_of<job_record>(offsetof(job_record, end), job_ops);

void image_release(vesk::refcounter* counter) {
  auto* image = vesk::owner_at<vesk::boot_image>(counter, offsetof(vesk::boot_image, refcnt));
  (void)vesk::efi_umem_realloc(image->data, 0);
  image->uri.reset();
  vesk::free(image);
}

struct fetched {
  int status;
  std::string data;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream under HTTP: our TCP over a TAP device, or kernel sockets.
enum class transport { our_tcp, kernel };

const vesk::test::mac_address our_mac = {0x52, 0x54, 0x00, 0x7e, 0x57, 0x15};
constexpr const char* kernel_ip = "192.0.2.1";

// One pass of the whole stack.
void stack_pass_step(void*) {
  vesk::ndev_receive_all(nullptr);
  vesk::backoff_expire_one();
  vesk::test::advance_ms(1);
  usleep(200);
}
constexpr vesk::bgproc_desc stack_pass_desc{0, stack_pass_step, vesk::bgproc_schedule::permanent};
constinit vesk::bgproc stack_pass_process = vesk::bgproc_static(stack_pass_process, &stack_pass_desc);

class HttpPeers : public ::testing::TestWithParam<transport> {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::test::reset();
    vesk::test::state().tick_rate = 1000;
    vesk::list_init(&vesk::bgproc_list);
    vesk::list_init(&vesk::backoff_timer_list);
    vesk::list_init(&vesk::http_pool_list);
    (void)vesk::working_uri.release();
    if (!vesk::test::can_use_namespaces()) GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(vesk::test::ensure_peer_tools());
    ns = std::make_unique<vesk::test::net_namespace>();
    ASSERT_TRUE(ns->ok());
    ASSERT_TRUE(dir.ok());
    if (GetParam() == transport::kernel) {
      streams = std::make_unique<vesk::test::host_stream_install>(ns->name());
      server_ip = "127.0.0.1";
    } else {
      tap = std::make_unique<vesk::test::tap_device>(*ns, "vtap0", our_mac, kernel_ip);
      ASSERT_TRUE(tap->ok());
      ASSERT_EQ(vesk::ndev_attach(tap->dev), 0);
      ASSERT_EQ(vesk::ndev_open_device(tap->dev), 0);
      uint8_t ip[4] = {192, 0, 2, 2}, mask[4] = {255, 255, 255, 0};
      ASSERT_EQ(vesk::cfg_store(&tap->dev->settings.block, &vesk::setting_ip, ip, 4), 0);
      ASSERT_EQ(vesk::cfg_store(&tap->dev->settings.block, &vesk::setting_netmask, mask, 4), 0);
      ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
      server_ip = kernel_ip;
      // Our process stays scheduled: every wait below drives the stack.
      vesk::bgproc_add(&stack_pass_process);
    }
    census.restart();
  }

  void TearDown() override {
    if (tap) {
      // The system's stop: every connection closed with a FIN.
      vesk::tcp_shutdown_all(0);
      // The servers saw our FIN: nothing is left half-open on their side.
      // (Not through injected loss, where the closing segments themselves
      // may be lost after the shutdown has given up.)
      if (clean_wire) {
        vesk::test::run_host_stream_until([&] { return half_open().empty(); }, 3);
        EXPECT_EQ(half_open(), "");
      }
      EXPECT_TRUE(vesk::list_empty(&vesk::http_pool_list));
      vesk::bgproc_remove(&stack_pass_process);
      std::string flagged;
      int frames = vesk::test::dissect_capture(tap->pcap_path, &flagged, !clean_wire);
      EXPECT_GT(frames, 0);
      EXPECT_EQ(flagged, "") << "tshark flags frames as malformed or in error";
      tap->detach();
      tap.reset();
    }
    drain_pool();
    streams.reset();
  }

  std::string url(int port, const std::string& path, const std::string& credentials = "") {
    return "http://" + credentials + server_ip + ":" + std::to_string(port) + path;
  }

  // Connections we opened: SYNs on the wire, or kernel sockets.
  int connections_opened() {
    if (GetParam() == transport::kernel) return host_streams().opened;
    return frames_matching("tcp.flags.syn == 1 && tcp.flags.ack == 0");
  }

  int frames_matching(const std::string& filter) {
    std::string out;
    vesk::test::system_status("tshark -n -r " + tap->pcap_path + " -Y '" + filter + "' 2>/dev/null | wc -l", &out,
                              false);
    return std::atoi(out.c_str());
  }

  // Downloads the URI into an image, as `imgfetch` would.
  fetched fetch(const std::string& uri) {
    job_record job{{0, vesk::refcounter_free_nothing}, {&vesk::iface_null, nullptr, &job_desc}, false, 0};
    auto* image = static_cast<vesk::boot_image*>(vesk::malloc_zeroed(sizeof(vesk::boot_image)));
    image->refcnt.release = image_release;
    vesk::list_init(&image->links);
    image->uri = vesk::adopt_ref(vesk::uri_from_text(uri.c_str()));
    fetched result{0, ""};
    result.status = vesk::fetcher_start(&job.end, vesk::image_fetch_target(image));
    if (result.status == 0) {
      EXPECT_TRUE(vesk::test::run_host_stream_until([&] { return job.closed; }, 90)) << uri;
      result.status = job.status;
      if (image->data && image->length)
        result.data.assign(static_cast<const char*>(image->data), static_cast<size_t>(image->length));
    }
    vesk::refcounter_drop(&image->refcnt);
    return result;
  }

  static void drain_pool() {
    while (!vesk::list_empty(&vesk::http_pool_list)) {
      auto* entry = vesk::owner_at<vesk::connpool_entry>(vesk::http_pool_list.next,
                                                         offsetof(vesk::connpool_entry, links));
      vesk::refcounter* held = entry->timer.refcnt;
      vesk::refcounter_take(held);
      vesk::connpool_take(entry);
      entry->expired(entry);
      vesk::refcounter_drop(held);
    }
  }

  // Connections of the namespace that are neither listening, closed nor
  // in TIME-WAIT (which follows a proper close): half-open ones.
  std::string half_open() {
    std::string out;
    ns->run("ss -Htan state established state close-wait state fin-wait-1 state fin-wait-2 "
            "state last-ack state syn-recv state closing",
            &out);
    return out;
  }

  void expect_all_gone() {
    drain_pool();
    if (GetParam() == transport::kernel) {
      EXPECT_EQ(host_streams().open_now, 0);
      // Over our TCP, connections linger in TIME-WAIT; here nothing may.
      EXPECT_TRUE(census.back());
    }
    EXPECT_TRUE(vesk::list_empty(&vesk::http_pool_list));
    EXPECT_TRUE(vesk::test::state().page_blocks.empty());
  }

  // nginx serving a 10 MiB file and a small one.
  void start_nginx() {
  ASSERT_TRUE(vesk::test::ensure_packages("nginx"));
  std::string www = dir.file("www");
  ASSERT_EQ(::system(("mkdir -p " + www + " && chmod 755 " + dir.path() + " " + www).c_str()), 0);
  big = dir.write_random("www/big.bin", 10 << 20, 15);
  ASSERT_TRUE(dir.write("www/small.txt", "small file\n"));
  ASSERT_TRUE(dir.write("nginx.conf", "daemon off; worker_processes 1; error_log " + dir.file("error.log") +
                                          "; pid " + dir.file("nginx.pid") +
                                          ";\nevents { worker_connections 64; }\nhttp { access_log " +
                                          dir.file("access.log") + "; client_body_temp_path " + dir.file("t1") +
                                          "; proxy_temp_path " + dir.file("t2") + "; fastcgi_temp_path " +
                                          dir.file("t3") + "; uwsgi_temp_path " + dir.file("t4") +
                                          "; scgi_temp_path " + dir.file("t5") +
                                          "; default_type application/octet-stream; keepalive_timeout 30;\n"
                                          "server { listen 8080; root " +
                                          www + "; } }\n"));
  nginx = std::make_unique<vesk::test::peer_daemon>(*ns, "nginx -c " + dir.file("nginx.conf") + " -p " + dir.path(),
                                                    dir.file("nginx.out"));
  ASSERT_TRUE(nginx->wait_listening("tcp", 8080, 5000)) << nginx->log() << read_file(dir.file("error.log"));

  }

  std::string server_ip;
  bool clean_wire = true;
  std::string big;
  std::unique_ptr<vesk::test::peer_daemon> nginx;
  std::unique_ptr<vesk::test::tap_device> tap;
  std::unique_ptr<vesk::test::net_namespace> ns;
  vesk::test::scratch_dir dir;
  std::unique_ptr<vesk::test::host_stream_install> streams;
  vesk::test::heap_census census;
  vesk::test::console_install consoles;
};

TEST_P(HttpPeers, NginxServesTenMegabytesIdenticallyOverOneKeptAliveConnection) {
  ASSERT_NO_FATAL_FAILURE(start_nginx());
  fetched first = fetch(url(8080, "/big.bin"));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.data.size(), big.size());
  EXPECT_EQ(vesk::test::sha256_hex(first.data), vesk::test::sha256_hex(big));
  fetched second = fetch(url(8080, "/small.txt"));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.data, "small file\n");
  EXPECT_EQ(connections_opened(), 1) << "both fetches over one connection";

  fetched missing = fetch(url(8080, "/nothing-here"));
  EXPECT_TRUE(vesk::error_is(missing.status, errnum::enoent)) << std::hex << missing.status;
  EXPECT_EQ(connections_opened(), 1) << "a 404 keeps the connection";

  // Letting the idle connection go closes it properly: nginx sees our
  // FIN and nothing stays half-open.
  drain_pool();
  vesk::test::run_host_stream_until([&] { return half_open().empty(); }, 5);
  EXPECT_EQ(half_open(), "");
  expect_all_gone();
}

TEST_P(HttpPeers, ApacheBasicAndDigest) {
  ASSERT_TRUE(vesk::test::ensure_packages("apache2 apache2-utils"));
  std::string www = dir.file("www");
  ASSERT_EQ(::system(("mkdir -p " + www + "/basic " + www + "/digest && chmod -R 755 " + dir.path()).c_str()), 0);
  ASSERT_TRUE(dir.write("www/basic/s.txt", "basic secret"));
  ASSERT_TRUE(dir.write("www/digest/s.txt", "digest secret"));
  ASSERT_EQ(::system(("htpasswd -bc " + dir.file("htpasswd") + " user pass >/dev/null 2>&1").c_str()), 0);
  // htdigest asks for the password on the terminal: the line it writes.
  ASSERT_TRUE(dir.write("htdigest", "user:private:" + std::string("96e362b5620ba2b5c419b91ede5b60b7") + "\n"));
  ASSERT_EQ(::system(("chmod a+r " + dir.file("htpasswd")).c_str()), 0);
  std::string conf =
      "ServerRoot /usr/lib/apache2\n"
      "LoadModule mpm_event_module modules/mod_mpm_event.so\n"
      "LoadModule authn_core_module modules/mod_authn_core.so\n"
      "LoadModule authn_file_module modules/mod_authn_file.so\n"
      "LoadModule authz_core_module modules/mod_authz_core.so\n"
      "LoadModule authz_user_module modules/mod_authz_user.so\n"
      "LoadModule auth_basic_module modules/mod_auth_basic.so\n"
      "LoadModule auth_digest_module modules/mod_auth_digest.so\n"
      "ServerName peer\nListen 8081\n"
      "PidFile " + dir.file("apache.pid") + "\nErrorLog " + dir.file("apache-error.log") +
      "\nDocumentRoot " + www + "\nUser nobody\nGroup nogroup\nMutex file:" + dir.path() +
      "\nDefaultRuntimeDir " + dir.path() + "\nKeepAlive On\n"
      "<Directory " + www + ">\n  Require all granted\n</Directory>\n"
      "<Location /basic>\n  AuthType Basic\n  AuthName \"private\"\n  AuthBasicProvider file\n"
      "  AuthUserFile " + dir.file("htpasswd") + "\n  Require valid-user\n</Location>\n"
      "<Location /digest>\n  AuthType Digest\n  AuthName \"private\"\n  AuthDigestProvider file\n"
      "  AuthUserFile " + dir.file("htdigest") + "\n  Require valid-user\n</Location>\n";
  ASSERT_TRUE(dir.write("apache.conf", conf));
  vesk::test::peer_daemon apache(*ns, "apache2 -f " + dir.file("apache.conf") + " -DFOREGROUND",
                                 dir.file("apache.out"));
  ASSERT_TRUE(apache.wait_listening("tcp", 8081, 5000)) << apache.log();

  struct row {
    const char* name;
    const char* credentials;
    const char* path;
    bool granted;
    const char* body;
    // The login form's settings, for a URI without a user.
    const char* login_password = nullptr;
  };
  const row rows[] = {
      {"Basic, the right password", "user:pass@", "/basic/s.txt", true, "basic secret"},
      {"Basic, a wrong password", "user:bad@", "/basic/s.txt", false, ""},
      {"Digest, the right password", "user:pass@", "/digest/s.txt", true, "digest secret"},
      {"Digest, a wrong password", "user:bad@", "/digest/s.txt", false, ""},
      {"Basic, the right password from login", "", "/basic/s.txt", true, "basic secret", "pass"},
      {"Basic, a wrong password from login", "", "/basic/s.txt", false, "", "bad"},
      {"Digest, the right password from login", "", "/digest/s.txt", true, "digest secret", "pass"},
      {"Digest, a wrong password from login", "", "/digest/s.txt", false, "", "bad"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.login_password) {
      ASSERT_EQ(vesk::cfg_store(nullptr, &vesk::setting_username, "user", 4), 0);
      ASSERT_EQ(vesk::cfg_store(nullptr, &vesk::setting_password, r.login_password, std::strlen(r.login_password)), 0);
    }
    fetched got = fetch(url(8081, r.path, r.credentials));
    if (r.login_password) {
      ASSERT_EQ(vesk::cfg_store(nullptr, &vesk::setting_username, nullptr, 0), 0);
      ASSERT_EQ(vesk::cfg_store(nullptr, &vesk::setting_password, nullptr, 0), 0);
    }
    if (r.granted) {
      EXPECT_EQ(got.status, 0) << std::hex << got.status << " " << read_file(dir.file("apache-error.log"));
      EXPECT_EQ(got.data, r.body);
    } else {
      EXPECT_NE(std::string(vesk::strerror(got.status)).find("Permission denied"), std::string::npos)
          << vesk::strerror(got.status);
    }
  }
  expect_all_gone();
}

// Chunked bodies, a 301 then 302 chain, a 503 with Retry-After and an
// HTTP/1.0 answer; the server counts what it was asked.
constexpr const char* python_server = R"(
import http.server, socketserver, sys
hits = {}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        sys.stderr.write("%s %s\n" % (self.command, self.path))
        sys.stderr.flush()
    def send_body(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        hits[self.path] = hits.get(self.path, 0) + 1
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"hello, ", b"chunked ", b"world" * 1000):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/r1":
            self.send_body(301, b"", [("Location", "/r2")])
        elif self.path == "/r2":
            self.send_body(302, b"", [("Location", "final")])
        elif self.path == "/final":
            self.send_body(200, b"the end of the chain")
        elif self.path == "/busy":
            if hits[self.path] == 1:
                self.send_body(503, b"busy", [("Retry-After", "1")])
            else:
                self.send_body(200, b"ready after %d" % hits[self.path])
        elif self.path == "/old":
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold")
            self.close_connection = True
        else:
            self.send_body(404, b"")
socketserver.TCPServer.allow_reuse_address = True
with socketserver.ThreadingTCPServer(("", 8082), H) as s:
    s.serve_forever()
)";

TEST_P(HttpPeers, APythonServersChunkedRedirectRetryAndHttp10Answers) {
  ASSERT_TRUE(dir.write("server.py", python_server));
  vesk::test::peer_daemon server(*ns, "python3 " + dir.file("server.py"), dir.file("server.log"));
  ASSERT_TRUE(server.wait_listening("tcp", 8082, 5000)) << server.log();

  fetched chunked = fetch(url(8082, "/chunked"));
  EXPECT_EQ(chunked.status, 0);
  std::string world;
  for (int i = 0; i < 1000; i++) world += "world";
  EXPECT_EQ(chunked.data, "hello, chunked " + world);

  fetched chain = fetch(url(8082, "/r1"));
  EXPECT_EQ(chain.status, 0) << std::hex << chain.status;
  EXPECT_EQ(chain.data, "the end of the chain");

  uint64_t before = vesk::test::now_ms();
  fetched busy = fetch(url(8082, "/busy"));
  EXPECT_EQ(busy.status, 0);
  EXPECT_EQ(busy.data, "ready after 2");
  EXPECT_GE(vesk::test::now_ms() - before, 1000u) << "waited as Retry-After said";

  int opened = connections_opened();
  fetched old = fetch(url(8082, "/old"));
  EXPECT_EQ(old.status, 0);
  EXPECT_EQ(old.data, "old");
  EXPECT_TRUE(vesk::list_empty(&vesk::http_pool_list)) << "an HTTP/1.0 answer leaves no connection in the pool";
  EXPECT_EQ(connections_opened(), opened) << "it went over the kept-alive connection";

  std::string log = server.log();
  EXPECT_NE(log.find("GET /r2"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /final"), std::string::npos) << log;
  expect_all_gone();
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpPeers, ::testing::Values(transport::our_tcp, transport::kernel),
                         [](const ::testing::TestParamInfo<transport>& info) {
                           return info.param == transport::our_tcp ? std::string("OurTcp") : std::string("KernelTcp");
                         });

// Faults on the wire, injected on the server's side: our TCP recovers and
// HTTP delivers the same bytes.
class HttpThroughFaults : public HttpPeers {
 protected:
  HttpThroughFaults() { clean_wire = false; }

  // Puts vde2's wirefilter between our TAP interface and the server: the
  // TAP interface joins a bridge with the tap of one vde switch, the
  // filter joins that switch to a second one, and the second switch's tap
  // carries the server's address.
  void place_wirefilter(const std::string& options) {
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
        "wirefilter -v " + sw1 + ":" + sw2 + " " + options + " --daemon --pidfile " + dir.file("wf.pid");
    ASSERT_EQ(ns->run(setup, &out), 0) << out;
    for (const char* name : {"sw1.pid", "sw2.pid", "wf.pid"}) helpers.push_back(dir.file(name));
  }

  void fetch_intact() {
    fetched got = fetch(url(8080, "/big.bin"));
    EXPECT_EQ(got.status, 0) << std::hex << got.status;
    EXPECT_EQ(got.data.size(), big.size());
    EXPECT_EQ(vesk::test::sha256_hex(got.data), vesk::test::sha256_hex(big));
  }

  struct stop_helpers {
    std::vector<std::string>& files;
    ~stop_helpers() {
      // Only the processes this test started, by their own ids.
      for (const std::string& f : files) {
        int pid = std::atoi(read_file(f).c_str());
        if (pid > 1) kill(pid, SIGTERM);
      }
    }
  };
  std::vector<std::string> helpers;
  stop_helpers stopper{helpers};
};

TEST_P(HttpThroughFaults, TenMegabytesThroughNftablesLossAndDuplication) {
  ASSERT_TRUE(vesk::test::ensure_packages("nginx nftables"));
  std::string out;
  // One segment per packet at the output hook, so that the rules pick
  // segments rather than whole offload bursts.
  ASSERT_EQ(ns->run("ip link set vtap0 gso_max_segs 1 gso_max_size 1500", &out), 0) << out;
  ASSERT_TRUE(dir.write("rules.nft",
                        "table ip lossy {\n"
                        "  chain out {\n"
                        "    type filter hook output priority 0; policy accept;\n"
                        "    tcp sport 8080 numgen random mod 20 == 0 counter drop\n"
                        "    tcp sport 8080 numgen random mod 20 == 0 counter dup to 192.0.2.2 device \"vtap0\"\n"
                        "  }\n"
                        "}\n"));
  ASSERT_EQ(ns->run("nft -f " + dir.file("rules.nft"), &out), 0) << out;
  ASSERT_NO_FATAL_FAILURE(start_nginx());
  fetch_intact();
  std::string listing;
  ASSERT_EQ(ns->run("nft list ruleset", &listing), 0);
  EXPECT_EQ(listing.find("counter packets 0 "), std::string::npos) << "every fault happened: " << listing;
}

TEST_P(HttpThroughFaults, TenMegabytesThroughWirefilterLossDuplicationAndReordering) {
  ASSERT_TRUE(vesk::test::ensure_packages("nginx vde2"));
  // 5% loss and 5% duplication both ways, and a delay of 1 to 3 ms per
  // frame with the queue order not kept, which reorders.
  ASSERT_NO_FATAL_FAILURE(place_wirefilter("-l 5 -D 5 -d 2+1U -N"));
  ASSERT_NO_FATAL_FAILURE(start_nginx());
  fetch_intact();
  for (const char* mark : {"tcp.analysis.out_of_order", "tcp.analysis.retransmission", "tcp.analysis.duplicate_ack"})
    EXPECT_GT(frames_matching(mark), 0) << "the faults reached us: " << mark;
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpThroughFaults, ::testing::Values(transport::our_tcp),
                         [](const ::testing::TestParamInfo<transport>&) { return std::string("OurTcp"); });

}  // namespace
