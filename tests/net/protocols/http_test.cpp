// The HTTP client over a fake stream socket: requests byte for byte,
// responses split at every byte, redirects, retries, authentication and
// the connection pool.
#include "net/protocols/http.h"

#include <gtest/gtest.h>

#include <cstring>
#include <strings.h>
#include <random>
#include <string>
#include <vector>

#include "boot/image.h"
#include "net/protocols/resolv.h"
#include "core.h"
#include "crypto/digest.h"
#include "settings.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/fake_stream.h"
#include "support/heap_census.h"

namespace {

using vesk::errnum;
using vesk::error_code;
using vesk::iface;
using vesk::test::fake_stream;
using vesk::test::stream_reply;

// ---- The receiver: what a downloader would get ------------------------------------

struct sink_log {
  std::string body;
  uint64_t position = 0;
  bool closed = false;
  int status = 0;
};
sink_log received;

struct sink_record {
  vesk::refcounter refcnt;
  iface xfer;
};

int sink_deliver(sink_record*, vesk::iochunk_handle chunk, const vesk::transfer_meta* meta) {
  uint64_t at = meta && (meta->flags & vesk::transfer_flag_absolute) ? 0 : received.position;
  if (meta) at += meta->offset;
  size_t n = vesk::iochunk_len(chunk.get());
  if (n && received.body.size() < at + n) received.body.resize(at + n);
  if (n) std::memcpy(received.body.data() + at, chunk->data, n);
  received.position = at + n;
  return 0;
}
void sink_close(sink_record* sink, int status) {
  received.closed = true;
  received.status = status;
  vesk::iface_reset(&sink->xfer, status);
}
constexpr vesk::iface_op sink_ops[] = {
    vesk::iface_op_entry<&vesk::transfer_deliver, &sink_deliver>(),
    vesk::iface_op_entry<&vesk::iface_close, &sink_close>(),
};
constexpr vesk::iface_desc sink_desc = vesk::iface_desc_of<sink_record>(offsetof(sink_record, xfer), sink_ops);
sink_record sink = {{0, vesk::refcounter_free_nothing}, {&vesk::iface_null, nullptr, &sink_desc}};

int http_code(errnum e, uint32_t detail = 0) { return error_code(e, vesk::errfile_http, detail); }

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::test::reset();
    vesk::test::state().tick_rate = 1000;
    vesk::list_init(&vesk::bgproc_list);
    vesk::list_init(&vesk::backoff_timer_list);
    vesk::list_init(&vesk::http_pool_list);
    (void)vesk::working_uri.release();
    census_.restart();
  }
  void TearDown() override { vesk::working_uri_set(nullptr); }

  // Opens the URI as the downloader would and runs until the receiver
  // hears the end; returns the status it heard.
  int fetch(const char* uri) {
    received = sink_log{};
    sink.xfer.desc = &sink_desc;
    int rc = vesk::opener_open_uri_text(&sink.xfer, uri);
    if (rc) return rc;
    EXPECT_TRUE(vesk::test::run_stream_until([] { return received.closed; })) << uri;
    return received.status;
  }

  // Lets the idle connections go, as their timers would.
  static void drain_pool() {
    while (!vesk::list_empty(&vesk::http_pool_list)) {
      auto* entry = vesk::owner_at<vesk::connpool_entry>(vesk::http_pool_list.next,
                                                         offsetof(vesk::connpool_entry, links));
      // As the timer does: its reference is held while the owner hears.
      vesk::refcounter* held = entry->timer.refcnt;
      vesk::refcounter_take(held);
      vesk::connpool_take(entry);
      entry->expired(entry);
      vesk::refcounter_drop(held);
    }
  }

  // Nothing of any transaction, connection or socket is left.
  void expect_all_gone() {
    drain_pool();
    for (auto& s : fake_stream().sockets) EXPECT_FALSE(s.open);
    EXPECT_TRUE(vesk::list_empty(&vesk::bgproc_list));
    EXPECT_TRUE(vesk::list_empty(&vesk::backoff_timer_list));
    EXPECT_TRUE(census_.back());
  }

  static std::string requests() {
    std::string all;
    for (auto& s : fake_stream().sockets) all += s.received;
    return all;
  }

  vesk::test::fake_stream_install stream_;
  vesk::test::heap_census census_;
};

// ---- Requests --------------------------------------------------------------------------

TEST_F(Http, RequestsByteForByte) {
  struct row {
    const char* name;
    const char* uri;
    const char* request;
    uint16_t port;
  };
  const row rows[] = {
      {"path, query and a port", "http://10.0.0.1:8080/a?x=1",
       "GET /a?x=1 HTTP/1.1\r\nConnection: keep-alive\r\nUser-Agent: Vesk/0.1.0+ (0)\r\nHost: 10.0.0.1:8080\r\n\r\n", 8080},
      {"no path asks for /", "http://10.0.0.1",
       "GET / HTTP/1.1\r\nConnection: keep-alive\r\nUser-Agent: Vesk/0.1.0+ (0)\r\nHost: 10.0.0.1\r\n\r\n", 80},
      {"CR and LF in the path stay escaped", "http://10.0.0.1/a%0d%0aX-Evil:%201",
       "GET /a%0D%0AX-Evil%3A%201 HTTP/1.1\r\nConnection: keep-alive\r\nUser-Agent: Vesk/0.1.0+ (0)\r\nHost: "
       "10.0.0.1\r\n\r\n",
       80},
      // As a boot file name from a DHCP server would come, unescaped.
      {"raw CR and LF in the URI text stay escaped", "http://10.0.0.1/a\r\nX-Evil: 1",
       "GET /a%0D%0AX-Evil%3A%201 HTTP/1.1\r\nConnection: keep-alive\r\nUser-Agent: Vesk/0.1.0+ (0)\r\nHost: "
       "10.0.0.1\r\n\r\n",
       80},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_stream().sockets.clear();
    fake_stream().replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}};
    EXPECT_EQ(fetch(r.uri), 0);
    ASSERT_EQ(fake_stream().sockets.size(), 1u);
    EXPECT_EQ(fake_stream().sockets[0].received, r.request);
    EXPECT_EQ(fake_stream().sockets[0].peer, "10.0.0.1");
    EXPECT_EQ(fake_stream().sockets[0].port, r.port);
    EXPECT_EQ(received.body, "ok");
    drain_pool();
  }
  expect_all_gone();
}

TEST_F(Http, StatusMap) {
  struct row {
    uint32_t code;
    int status;
  };
  const row rows[] = {
      {200, 0},
      {204, 0},
      {301, http_code(errnum::exdev, 3)},
      {401, http_code(errnum::eacces, 1)},
      {403, http_code(errnum::eperm, 1)},
      {404, http_code(errnum::enoent, 1)},
      {418, http_code(errnum::eio, 4)},
      {500, http_code(errnum::eio, 5)},
      {503, http_code(errnum::eio, 5)},
      {100, http_code(errnum::eio, 1)},
      {600, http_code(errnum::eio, 1)},
  };
  for (const row& r : rows) EXPECT_EQ(vesk::http_status_of(r.code), r.status) << r.code;
}

// ---- Responses, split at every byte ----------------------------------------------------

struct response_case {
  const char* name;
  std::string reply;
  bool close_after;
  int status;
  std::string body;
};

const std::vector<response_case>& response_cases() {
  static const std::vector<response_case> cases = {
      {"identity with a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 0, "hello"},
      {"identity ended by the close", "HTTP/1.1 200 OK\r\n\r\nhello", true, 0, "hello"},
      {"a length of 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0, ""},
      {"HTTP/1.0 with a length", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, 0, "abc"},
      {"chunks of 3 and 5", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n",
       false, 0, "abcdefgh"},
      {"chunked with a trailer",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n", false, 0,
       "0123456789"},
      {"a chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\n\r\n", false,
       http_code(errnum::einval), ""},
      {"a chunk size that is not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       http_code(errnum::einval), ""},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true, http_code(errnum::eio, 2),
       "hello"},
      {"closed in the headers", "HTTP/1.1 200 OK\r\nContent-", true, http_code(errnum::epipe), ""},
      {"closed in a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", true,
       http_code(errnum::epipe), "ab"},
      {"no blank after the colon", "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", false,
       http_code(errnum::einval), ""},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, http_code(errnum::einval), ""},
      {"not HTTP", "ICY 200 OK\r\n\r\n", false, http_code(errnum::einval), ""},
      {"a Content-Length with letters", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", false,
       http_code(errnum::einval), ""},
      {"Connection: Upgrade", "HTTP/1.1 200 OK\r\nConnection: Upgrade\r\n\r\n", false, http_code(errnum::enotsup),
       ""},
      {"an unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false,
       http_code(errnum::enotsup), ""},
      {"a 404 drops its body", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc", false,
       http_code(errnum::enoent, 1), ""},
      {"a 302 without Location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", false,
       http_code(errnum::exdev, 3), ""},
      {"Content-Encoding changes nothing", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\nzz",
       false, 0, "zz"},
  };
  return cases;
}

TEST_F(Http, ResponsesSplitAtEveryByte) {
  for (const response_case& c : response_cases()) {
    // Every byte on its own, then every cut into two pieces.
    std::vector<std::vector<size_t>> cuts = {{1}};
    for (size_t k = 1; k < c.reply.size(); k++) cuts.push_back({k, 0});
    for (const auto& pieces : cuts) {
      SCOPED_TRACE(std::string(c.name) + ", first piece " + std::to_string(pieces[0]));
      fake_stream().sockets.clear();
      fake_stream().pieces = pieces;
      fake_stream().replies = {{c.reply, c.close_after}};
      EXPECT_EQ(fetch("http://10.0.0.1/f"), c.status);
      EXPECT_EQ(received.body, c.body);
      drain_pool();
      for (auto& s : fake_stream().sockets) ASSERT_FALSE(s.open);
      ASSERT_TRUE(vesk::list_empty(&vesk::bgproc_list));
    }
  }
  expect_all_gone();
}

TEST_F(Http, ABodyLongerThanItsLengthFails) {
  fake_stream().pieces = {0};
  fake_stream().replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello"}};
  EXPECT_EQ(fetch("http://10.0.0.1/f"), http_code(errnum::eio, 2));
  expect_all_gone();
}

TEST_F(Http, AKnownLengthSizesTheReceiverOnce) {
  fake_stream().pieces = {0};
  fake_stream().replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd"}};
  EXPECT_EQ(fetch("http://10.0.0.1/f"), 0);
  EXPECT_EQ(received.body, "abcd");
  expect_all_gone();
}

// The server decides how long its text runs: a head, a chunk-size line or
// a trailer line that never ends is refused at the bound, not collected
// until the heap runs out.
TEST_F(Http, TextPastTheLineBoundFailsWithItsOwnError) {
  auto pad_lines = [](size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "X-Pad: " + std::string(57, 'p') + "\r\n";
    return out;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct row {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  };
  const row rows[] = {
      {"a head of 400 KB that never ends", "HTTP/1.1 200 OK\r\n" + pad_lines(400000), http_code(errnum::emsgsize, 1),
       ""},
      {"one header line longer than the bound", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\n",
       http_code(errnum::emsgsize, 1), ""},
      {"a head just inside the bound",
       "HTTP/1.1 200 OK\r\n" + pad_lines(vesk::http_line_max - 200) + "Content-Length: 2\r\n\r\nok", 0, "ok"},
      {"a chunk-size line that never ends", chunked + std::string(20000, '0'), http_code(errnum::emsgsize, 2), ""},
      {"a trailer line that never ends", chunked + "2\r\nok\r\n0\r\nX-Sum: " + std::string(20000, '1'),
       http_code(errnum::emsgsize, 1), "ok"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_stream().sockets.clear();
    fake_stream().pieces = {1460};
    fake_stream().replies = {{r.reply, false}};
    EXPECT_EQ(fetch("http://10.0.0.1/f"), r.status);
    EXPECT_EQ(received.body, r.body);
    drain_pool();
    for (auto& s : fake_stream().sockets) ASSERT_FALSE(s.open);
  }
  expect_all_gone();
}

// ---- Redirects ---------------------------------------------------------------------------

TEST_F(Http, ARelativeLocationResolvesAgainstTheTransactionsUri) {
  // The working URI names another server; the Location is relative to
  // the URI that answered it.
  vesk::uri_parts* elsewhere = vesk::uri_from_text("http://10.9.9.9/other/s.cfg");
  vesk::working_uri_set(elsewhere);
  vesk::uri_unref(elsewhere);
  fake_stream().replies = {
      {"HTTP/1.1 302 Found\r\nLocation: b/c\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nmoved"},
  };
  EXPECT_EQ(fetch("http://10.0.0.1/x/y"), 0);
  EXPECT_EQ(received.body, "moved");
  ASSERT_EQ(fake_stream().sockets.size(), 1u) << "the kept-alive connection carried the second request";
  EXPECT_NE(fake_stream().sockets[0].received.find("GET /x/b/c HTTP/1.1\r\n"), std::string::npos)
      << fake_stream().sockets[0].received;
  vesk::working_uri_set(nullptr);
  expect_all_gone();
}

TEST_F(Http, AnAbsoluteLocationOpensAnotherConnection) {
  fake_stream().replies = {
      {"HTTP/1.1 301 Moved\r\nLocation: http://10.0.0.2:8000/new\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!"},
  };
  EXPECT_EQ(fetch("http://10.0.0.1/old"), 0);
  ASSERT_EQ(fake_stream().sockets.size(), 2u);
  EXPECT_EQ(fake_stream().sockets[1].peer, "10.0.0.2");
  EXPECT_EQ(fake_stream().sockets[1].port, 8000);
  EXPECT_EQ(fake_stream().sockets[1].received.rfind("GET /new HTTP/1.1\r\n", 0), 0u);
  expect_all_gone();
}

TEST_F(Http, ARedirectLoopEndsWithAnEloopClassError) {
  fake_stream().pieces = {0};
  for (int i = 0; i < 40; i++)
    fake_stream().replies.push_back({"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"});
  EXPECT_EQ(fetch("http://10.0.0.1/loop"), http_code(errnum::eloop));
  ASSERT_EQ(fake_stream().sockets.size(), 1u);
  EXPECT_EQ(fake_stream().sockets[0].request_ms.size(), vesk::http_max_redirects + 1)
      << "the first request and the redirects allowed";
  expect_all_gone();
}

// ---- Retry-After ---------------------------------------------------------------------------

TEST_F(Http, RetryAfterWaitsThatLong) {
  struct row {
    const char* name;
    const char* value;
    uint64_t seconds;
  };
  const row rows[] = {
      {"seconds", "2", 2},
      {"an HTTP date counts as five", "Fri, 31 Dec 2027 23:59:59 GMT", 5},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_stream().sockets.clear();
    fake_stream().pieces = {0};
    fake_stream().replies = {
        {std::string("HTTP/1.1 503 Busy\r\nRetry-After: ") + r.value + "\r\nContent-Length: 4\r\n\r\nbusy"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    EXPECT_EQ(fetch("http://10.0.0.1/f"), 0);
    EXPECT_EQ(received.body, "ok") << "the 503's body is not delivered";
    ASSERT_EQ(fake_stream().sockets.size(), 1u);
    const auto& at = fake_stream().sockets[0].request_ms;
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[1] - at[0], r.seconds * 1000);
    EXPECT_LT(at[1] - at[0], r.seconds * 1000 + 100);
    drain_pool();
  }
  expect_all_gone();
}

TEST_F(Http, RetryAfterIsClampedIn64Bits) {
  struct row {
    const char* value;
    uint32_t seconds;
  };
  const row rows[] = {
      {"7", 7},
      {"3600", 3600},
      {"3601", vesk::http_max_retry_after},
      // Truncated to 32 bits this would be 1 second.
      {"4294967297", vesk::http_max_retry_after},
      {"99999999999999999999999", vesk::http_max_retry_after},
      {"-1", vesk::http_default_retry_after},
      {"", vesk::http_default_retry_after},
  };
  for (const row& r : rows) {
    vesk::http_transaction txn{};
    std::string value = r.value;
    EXPECT_EQ(vesk::http_read_retry_after(&txn, value.data()), 0);
    EXPECT_EQ(txn.response.retry_after, r.seconds) << r.value;
    EXPECT_TRUE(txn.response.flags & vesk::http_resp_retry);
  }
}

// ---- Authentication ----------------------------------------------------------------------

std::string header_of(const std::string& request, const char* name) {
  std::string key = std::string("\r\n") + name + ": ";
  size_t at = request.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

// The second request head a socket received.
std::string second_request(const vesk::test::stream_log& log) {
  size_t end = log.received.find("\r\n\r\n");
  return end == std::string::npos ? "" : log.received.substr(end + 4);
}

// The example of RFC 2617 3.5 (cnonce 0a4f113b), and its MD5-sess and
// no-qop variants, with their digests worked out apart from this code.
TEST_F(Http, DigestResponseOfTheRfc2617Example) {
  struct row {
    const char* name;
    const char* algorithm;
    const char* qop;
    const char* response;
  } rows[] = {
      {"qop auth", "MD5", "auth", "6629fae49393a05397450978507c4ef1"},
      {"qop auth with MD5-sess", "MD5-sess", "auth", "8e3825c57e897f5a0dec6c2d4e5059d0"},
      {"no qop", nullptr, nullptr, "670fd8c2df070c60b045671b8b24ff02"},
  };
  for (const row& r : rows) {
    vesk::http_transaction txn{};
    txn.method = &vesk::http_get;
    txn.target = "/dir/index.html";
    txn.user = "Mufasa";
    txn.password = "Circle Of Life";
    txn.response.realm = "testrealm@host.com";
    txn.response.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    txn.send_qop = r.qop;
    txn.send_algorithm = r.algorithm;
    std::snprintf(txn.cnonce, sizeof(txn.cnonce), "%s", r.qop ? "0a4f113b" : "");
    vesk::http_digest_respond(&txn);
    EXPECT_STREQ(txn.response_digest, r.response) << r.name;
  }
}

TEST_F(Http, BasicAnswersTheChallengeOnce) {
  struct row {
    const char* name;
    const char* uri;
    const char* challenge;
    const char* authorization;
  };
  const row rows[] = {
      {"user and password", "http://user:pass@10.0.0.1/s", "Basic realm=\"r\"", "Basic dXNlcjpwYXNz"},
      {"no password", "http://user@10.0.0.1/s", "Basic realm=\"r\"", "Basic dXNlcjo="},
      {"a scheme in lower case", "http://user:pass@10.0.0.1/s", "basic REALM=r", "Basic dXNlcjpwYXNz"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_stream().sockets.clear();
    fake_stream().replies = {
        {std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ") + r.challenge +
         "\r\nContent-Length: 6\r\n\r\ndenied"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"},
    };
    EXPECT_EQ(fetch(r.uri), 0);
    EXPECT_EQ(received.body, "secret");
    ASSERT_EQ(fake_stream().sockets.size(), 1u);
    const std::string& all = fake_stream().sockets[0].received;
    EXPECT_EQ(header_of(all.substr(0, all.find("\r\n\r\n") + 2), "Authorization"), "")
        << "nothing is sent before the challenge";
    EXPECT_EQ(header_of(second_request(fake_stream().sockets[0]), "Authorization"), r.authorization);
    drain_pool();
  }
  expect_all_gone();
}

TEST_F(Http, AuthenticationFailures) {
  struct row {
    const char* name;
    const char* uri;
    const char* challenge;
    int status;
    size_t requests;
  };
  const row rows[] = {
      {"a second 401 is the answer", "http://user:bad@10.0.0.1/s", "Basic realm=\"r\"",
       http_code(errnum::eacces, 1), 2},
      {"no user name", "http://10.0.0.1/s", "Basic realm=\"r\"",
       error_code(errnum::eacces, vesk::errfile_http_basic), 1},
      {"an unknown scheme", "http://u:p@10.0.0.1/s", "Negotiate abc", http_code(errnum::enotsup), 1},
      {"a comma without a blank hides the nonce", "http://u:p@10.0.0.1/s", "Digest realm=\"r\",nonce=\"n\"",
       error_code(errnum::einval, vesk::errfile_http_digest), 1},
      {"a quote in a Digest user name", "http://a%22b:p@10.0.0.1/s", "Digest realm=\"r\", nonce=\"n\"",
       error_code(errnum::einval, vesk::errfile_http_digest, 1), 1},
      {"a line break in a Digest user name", "http://a%0d%0aX:p@10.0.0.1/s", "Digest realm=\"r\", nonce=\"n\"",
       error_code(errnum::einval, vesk::errfile_http_digest, 1), 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_stream().sockets.clear();
    std::string challenge =
        std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ") + r.challenge + "\r\nContent-Length: 0\r\n\r\n";
    fake_stream().replies = {{challenge}, {challenge}, {challenge}};
    EXPECT_EQ(fetch(r.uri), r.status);
    ASSERT_EQ(fake_stream().sockets.size(), 1u);
    EXPECT_EQ(fake_stream().sockets[0].request_ms.size(), r.requests);
    drain_pool();
  }
  expect_all_gone();
}

TEST_F(Http, ARetryAfterAnAnsweredChallengeIsChallengedAfresh) {
  struct row {
    const char* name;
    const char* challenge;
  };
  const row rows[] = {
      {"Basic", "Basic realm=\"r\""},
      {"Digest", "Digest realm=\"r\", qop=\"auth\", nonce=\"n1\""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_stream().sockets.clear();
    fake_stream().pieces = {0};
    std::string challenge =
        std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ") + r.challenge + "\r\nContent-Length: 0\r\n\r\n";
    fake_stream().replies = {
        {challenge},
        {"HTTP/1.1 503 Busy\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n"},
        {challenge},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    EXPECT_EQ(fetch("http://u:p@10.0.0.1/s"), 0);
    EXPECT_EQ(received.body, "ok");
    ASSERT_EQ(fake_stream().sockets.size(), 1u);
    const std::string& all = fake_stream().sockets[0].received;
    EXPECT_EQ(fake_stream().sockets[0].request_ms.size(), 4u);
    // Requests 2 and 4 carry credentials, 1 and 3 none.
    std::vector<std::string> heads;
    for (size_t at = 0, end; (end = all.find("\r\n\r\n", at)) != std::string::npos; at = end + 4)
      heads.push_back(all.substr(at, end + 2 - at));
    ASSERT_EQ(heads.size(), 4u);
    EXPECT_EQ(header_of(heads[0], "Authorization"), "");
    EXPECT_NE(header_of(heads[1], "Authorization"), "");
    EXPECT_EQ(header_of(heads[2], "Authorization"), "");
    EXPECT_NE(header_of(heads[3], "Authorization"), "");
    EXPECT_EQ(heads[3].find("(null)"), std::string::npos);
    drain_pool();
  }
  expect_all_gone();
}

struct digest_fields {
  std::string realm, nonce, uri, username, opaque, qop, algorithm, cnonce, nc, response;
};

// Splits the Authorization value the way a server would read it.
digest_fields parse_digest(const std::string& header) {
  digest_fields f;
  EXPECT_EQ(header.rfind("Digest ", 0), 0u) << header;
  std::string rest = header.substr(7);
  size_t at = 0;
  while (at < rest.size()) {
    size_t eq = rest.find('=', at);
    if (eq == std::string::npos) break;
    std::string name = rest.substr(at, eq - at);
    std::string value;
    size_t end;
    if (rest[eq + 1] == '"') {
      end = rest.find('"', eq + 2);
      value = rest.substr(eq + 2, end - eq - 2);
      end++;
    } else {
      end = rest.find(',', eq);
      if (end == std::string::npos) end = rest.size();
      value = rest.substr(eq + 1, end - eq - 1);
    }
    if (name == "realm") f.realm = value;
    if (name == "nonce") f.nonce = value;
    if (name == "uri") f.uri = value;
    if (name == "username") f.username = value;
    if (name == "opaque") f.opaque = value;
    if (name == "qop") f.qop = value;
    if (name == "algorithm") f.algorithm = value;
    if (name == "cnonce") f.cnonce = value;
    if (name == "nc") f.nc = value;
    if (name == "response") f.response = value;
    at = end;
    while (at < rest.size() && (rest[at] == ',' || rest[at] == ' ')) at++;
  }
  return f;
}

// MD5 as 32 lower-case hex digits. The digest itself is checked against
// the RFC 1321 vectors with the other hashes; the formula that combines
// the fields is written out here, apart from the code under test.
std::string md5_hex(const std::string& text) {
  vesk::digest_context context;
  vesk::md5_digest.start(&context);
  vesk::md5_digest.feed(&context, text.data(), text.size());
  uint8_t digest[16];
  vesk::md5_digest.finish(&context, digest);
  std::string out;
  for (uint8_t b : digest) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// RFC 2617 3.2.2.1: the request-digest for GET.
std::string expected_response(const digest_fields& f, const char* password, const char* algorithm,
                              const char* qop) {
  std::string ha1 = md5_hex(f.username + ":" + f.realm + ":" + password);
  if (algorithm && std::string(algorithm) == "MD5-sess") ha1 = md5_hex(ha1 + ":" + f.nonce + ":" + f.cnonce);
  std::string ha2 = md5_hex("GET:" + f.uri);
  if (!qop) return md5_hex(ha1 + ":" + f.nonce + ":" + ha2);
  return md5_hex(ha1 + ":" + f.nonce + ":00000001:" + f.cnonce + ":" + qop + ":" + ha2);
}

TEST_F(Http, DigestAnswersTheChallenge) {
  struct row {
    const char* name;
    const char* challenge;
    const char* algorithm;  // sent, or none
    bool qop;
  };
  const row rows[] = {
      {"qop auth with MD5-sess",
       "Digest realm=\"testrealm@host.com\", qop=\"auth\", algorithm=MD5-sess, "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       "MD5-sess", true},
      {"qop auth", "digest Realm=\"testrealm@host.com\", QOP=\"auth,auth-int\", nonce=\"abc\"", "MD5", true},
      {"no qop", "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"", nullptr,
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_stream().sockets.clear();
    fake_stream().replies = {
        {std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ") + r.challenge +
         "\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"},
    };
    EXPECT_EQ(fetch("http://Mufasa:Circle%20Of%20Life@10.0.0.1/dir/index.html"), 0);
    EXPECT_EQ(received.body, "yes");
    ASSERT_EQ(fake_stream().sockets.size(), 1u);
    std::string header = header_of(second_request(fake_stream().sockets[0]), "Authorization");
    digest_fields f = parse_digest(header);
    EXPECT_EQ(f.realm, "testrealm@host.com");
    EXPECT_EQ(f.uri, "/dir/index.html");
    EXPECT_EQ(f.username, "Mufasa");
    EXPECT_EQ(header.substr(header.size() - 43, 10), "response=\"") << header;
    if (r.qop) {
      EXPECT_EQ(f.qop, "auth");
      EXPECT_EQ(f.algorithm, r.algorithm);
      EXPECT_EQ(f.nc, "00000001");
      ASSERT_EQ(f.cnonce.size(), 8u);
      EXPECT_EQ(f.cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    } else {
      EXPECT_EQ(header.find("qop="), std::string::npos);
      EXPECT_EQ(header.find("algorithm="), std::string::npos);
      EXPECT_EQ(header.find("cnonce="), std::string::npos);
      EXPECT_EQ(header.find("nc="), std::string::npos);
    }
    EXPECT_EQ(f.response, expected_response(f, "Circle Of Life", r.algorithm, r.qop ? "auth" : nullptr));
    // Without qop there is no client nonce: the RFC's inputs give one answer.
    if (!r.qop) EXPECT_EQ(f.response, "670fd8c2df070c60b045671b8b24ff02");
    drain_pool();
  }
  expect_all_gone();
}

// ---- The connection pool ------------------------------------------------------------------

TEST_F(Http, TwoFetchesFromOneHostAndPortShareOneSocket) {
  fake_stream().replies = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nc"},
  };
  EXPECT_EQ(fetch("http://10.0.0.1/a"), 0);
  EXPECT_EQ(fetch("http://10.0.0.1:80/b"), 0);
  ASSERT_EQ(fake_stream().sockets.size(), 1u) << "the default port is the same port";
  EXPECT_EQ(fake_stream().sockets[0].request_ms.size(), 2u);
  EXPECT_EQ(fetch("http://10.0.0.1:8080/c"), 0);
  EXPECT_EQ(fake_stream().sockets.size(), 2u) << "another port, another socket";
  expect_all_gone();
}

TEST_F(Http, AnIdleConnectionClosesAfterTenSeconds) {
  fake_stream().replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"}};
  EXPECT_EQ(fetch("http://10.0.0.1/a"), 0);
  uint64_t released = vesk::test::now_ms();
  ASSERT_EQ(fake_stream().sockets.size(), 1u);
  auto& socket = fake_stream().sockets[0];
  EXPECT_TRUE(socket.open);
  EXPECT_TRUE(vesk::test::run_stream_until([&] { return !socket.open; }, 20'000));
  EXPECT_TRUE(socket.closed_by_client);
  EXPECT_EQ(socket.close_status, 0);
  uint64_t idle = vesk::test::now_ms() - released;
  EXPECT_GE(idle, 10'000u);
  EXPECT_LT(idle, 10'100u);
  EXPECT_TRUE(vesk::list_empty(&vesk::http_pool_list));
  expect_all_gone();
}

TEST_F(Http, ResponsesWithoutKeepAliveCloseTheSocketAtOnce) {
  struct row {
    const char* name;
    const char* reply;
    bool pooled;
  };
  const row rows[] = {
      {"HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na", true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na", false},
      {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\na", true},
      {"HTTP/1.1 with close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\na", false},
      {"a failed response keeps the connection", "HTTP/1.1 404 Nope\r\nContent-Length: 1\r\n\r\na", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_stream().sockets.clear();
    fake_stream().replies = {{r.reply}};
    (void)fetch("http://10.0.0.1/a");
    ASSERT_EQ(fake_stream().sockets.size(), 1u);
    EXPECT_EQ(fake_stream().sockets[0].open, r.pooled);
    EXPECT_EQ(!vesk::list_empty(&vesk::http_pool_list), r.pooled);
    if (!r.pooled) EXPECT_TRUE(fake_stream().sockets[0].closed_by_client);
    drain_pool();
  }
  expect_all_gone();
}

TEST_F(Http, AServerCloseTakesTheConnectionOutOfThePool) {
  fake_stream().replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na", true},
                           {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"}};
  EXPECT_EQ(fetch("http://10.0.0.1/a"), 0);
  EXPECT_TRUE(vesk::test::run_stream_until([] { return !fake_stream().sockets[0].open; }, 100));
  EXPECT_TRUE(vesk::list_empty(&vesk::http_pool_list));
  EXPECT_EQ(fetch("http://10.0.0.1/b"), 0);
  EXPECT_EQ(fake_stream().sockets.size(), 2u);
  EXPECT_EQ(received.body, "b");
  expect_all_gone();
}

TEST_F(Http, OpenFailures) {
  EXPECT_TRUE(vesk::error_is(vesk::opener_open_uri_text(&sink.xfer, "http:///nohost"), errnum::einval));
  EXPECT_TRUE(vesk::error_is(vesk::opener_open_uri_text(&sink.xfer, "http://10.0.0.1:70000/"), errnum::einval));
  EXPECT_TRUE(vesk::list_empty(&vesk::bgproc_list));
  EXPECT_TRUE(fake_stream().sockets.empty());
  expect_all_gone();
}

TEST_F(Http, FormsEscapeNamesAndValues) {
  vesk::param_list list{};
  vesk::list_init(&list.params);
  vesk::request_param a{{}, "a b", "x&y=z"}, b{{}, "n", "1/2"};
  vesk::list_insert_back(&a.links, &list.params);
  vesk::list_insert_back(&b.links, &list.params);
  char buffer[64];
  uint64_t length = vesk::http_form_format(&list, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "a%20b=x%26y%3Dz&n=1%2F2");
  EXPECT_EQ(length, std::strlen(buffer));
  char small[8];
  EXPECT_EQ(vesk::http_form_format(&list, small, sizeof(small)), length) << "the full length, as snprintf";
  EXPECT_STREQ(small, "a%20b=x");
  EXPECT_EQ(vesk::http_form_format(&list, nullptr, 0), length);
}

// ---- Into an image, through the downloader -------------------------------------------------

void image_release(vesk::refcounter* counter) {
  auto* image = vesk::owner_at<vesk::boot_image>(counter, offsetof(vesk::boot_image, refcnt));
  (void)vesk::efi_umem_realloc(image->data, 0);
  image->uri.reset();
  vesk::free(image);
}

TEST_F(Http, BodiesReachImageMemoryThroughTheDownloader) {
  vesk::test::console_install consoles;
  vesk::test::state().tick_read_step_ns = 1'000'000;
  std::mt19937 rng(0x4771);
  std::string data(300'000, 0);
  for (auto& c : data) c = static_cast<char>(rng());
  std::string chunked;
  for (size_t at = 0; at < data.size(); at += 1000) {
    char size[16];
    std::snprintf(size, sizeof(size), "%zx\r\n", std::min<size_t>(1000, data.size() - at));
    chunked += size + data.substr(at, 1000) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct row {
    const char* name;
    std::string reply;
    uint64_t page_allocations;
  };
  const row rows[] = {
      {"identity, sized once by its length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data, 1},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_stream().pieces = {1460};
    fake_stream().replies = {{r.reply}};
    vesk::test::state().page_allocations = 0;
    auto* image = static_cast<vesk::boot_image*>(vesk::malloc_zeroed(sizeof(vesk::boot_image)));
    image->refcnt.release = image_release;
    vesk::list_init(&image->links);
    image->uri = vesk::adopt_ref(vesk::uri_from_text("http://10.0.0.1/boot.efi"));
    ASSERT_EQ(vesk::fetcher_start(&vesk::jobmon_iface, vesk::image_fetch_target(image)), 0);
    EXPECT_EQ(vesk::jobmon_wait(nullptr, 0), 0);
    ASSERT_EQ(image->length, data.size());
    EXPECT_EQ(std::memcmp(image->data, data.data(), data.size()), 0);
    if (r.page_allocations) EXPECT_EQ(vesk::test::state().page_allocations, r.page_allocations);
    vesk::refcounter_drop(&image->refcnt);
    drain_pool();
  }
  (void)vesk::test::console().take_output();
  EXPECT_TRUE(vesk::test::state().page_blocks.empty());
  expect_all_gone();
}

}  // namespace

namespace {

// The login form's settings, stored at the root as the `login` command
// stores them; none for an absent value.
void store_login(const char* user, const char* password) {
  for (auto [desc, text] : {std::pair{&vesk::setting_username, user}, std::pair{&vesk::setting_password, password}})
    ASSERT_EQ(vesk::cfg_store(nullptr, desc, text, text ? std::strlen(text) : 0), 0);
}

}  // namespace

// With no user in the URI, authentication takes the login form's
// "username" and "password" settings; a user in the URI wins.
TEST_F(Http, LoginSettingsAnswerAChallengeWhenTheUriNamesNoUser) {
  struct row {
    const char* name;
    const char* uri;
    const char* user;
    const char* password;
    const char* authorization;  // of Basic; none: no second request
  };
  const row rows[] = {
      {"from the settings", "http://10.0.0.1/s", "user", "pass", "Basic dXNlcjpwYXNz"},
      {"no password setting", "http://10.0.0.1/s", "user", nullptr, "Basic dXNlcjo="},
      {"the URI's user wins", "http://joe:pw@10.0.0.1/s", "user", "pass", "Basic am9lOnB3"},
      {"no user anywhere", "http://10.0.0.1/s", nullptr, "pass", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    store_login(r.user, r.password);
    fake_stream().sockets.clear();
    fake_stream().replies = {
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"},
    };
    int rc = fetch(r.uri);
    ASSERT_EQ(fake_stream().sockets.size(), 1u);
    if (r.authorization) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(header_of(second_request(fake_stream().sockets[0]), "Authorization"), r.authorization);
    } else {
      EXPECT_EQ(rc, error_code(errnum::eacces, vesk::errfile_http_basic));
      EXPECT_EQ(fake_stream().sockets[0].request_ms.size(), 1u);
    }
    // The request line never carries the settings' credentials.
    EXPECT_EQ(fake_stream().sockets[0].received.find("pass@"), std::string::npos);
    drain_pool();
    store_login(nullptr, nullptr);
  }
  expect_all_gone();
}

// The login settings' credentials go to the host the user asked for: a
// server that redirects to another host does not get them passed on.
TEST_F(Http, LoginSettingsGoOnlyToTheHostAskedFor) {
  const std::string challenge =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  auto moved = [](const char* location) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: ") + location + "\r\nConnection: close\r\n\r\n";
  };
  const int refused = error_code(errnum::eacces, vesk::errfile_http_basic);
  const std::string answer = "Basic dXNlcjpwYXNz";  // user:pass
  struct row {
    const char* name;
    const char* uri;
    std::vector<std::string> replies;
    int status;
    // The Authorization header of each request in order ("" for none).
    std::vector<std::string> authorizations;
  };
  const row rows[] = {
      {"a redirect on the same host keeps them", "http://10.0.0.1/s", {moved("/t"), challenge, ok}, 0,
       {"", "", answer}},
      {"another host gets none", "http://10.0.0.1/s", {moved("http://10.0.0.2/t"), challenge}, refused, {"", ""}},
      {"back on the host asked for, they go again", "http://10.0.0.1/s",
       {moved("http://10.0.0.2/t"), moved("http://10.0.0.1/u"), challenge, ok}, 0, {"", "", "", answer}},
      {"the same host in other letters keeps them", "http://host.example/s",
       {moved("http://HOST.Example/t"), challenge, ok}, 0, {"", "", answer}},
  };
  // Host names in any letters name 10.0.0.1 here.
  static constexpr vesk::name_resolver hosts[] = {
      {"HOSTS", [](iface* resolv, const char* name, const vesk::socket_address* sa) {
         return vesk::resolve_numeric(resolv, strcasecmp(name, "host.example") == 0 ? "10.0.0.1" : name, sa);
       }}};
  vesk::table_override<vesk::name_resolver> with_hosts(vesk::name_resolvers, hosts);
  store_login("user", "pass");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_stream().sockets.clear();
    fake_stream().pieces = {0};
    fake_stream().replies.clear();
    for (const std::string& reply : r.replies)
      fake_stream().replies.push_back({reply, reply.find("close") != std::string::npos});
    EXPECT_EQ(fetch(r.uri), r.status);
    std::vector<std::string> sent;
    for (auto& socket : fake_stream().sockets) {
      std::string rest = socket.received;
      for (size_t end; (end = rest.find("\r\n\r\n")) != std::string::npos; rest.erase(0, end + 4))
        sent.push_back(header_of(rest.substr(0, end + 2), "Authorization"));
    }
    EXPECT_EQ(sent, r.authorizations);
    drain_pool();
  }
  store_login(nullptr, nullptr);
  expect_all_gone();
}

// Digest takes the same credentials.
TEST_F(Http, LoginSettingsAnswerADigestChallenge) {
  store_login("Mufasa", "Circle Of Life");
  fake_stream().replies = {
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"testrealm@host.com\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
  };
  EXPECT_EQ(fetch("http://10.0.0.1/dir/index.html"), 0);
  ASSERT_EQ(fake_stream().sockets.size(), 1u);
  std::string header = header_of(second_request(fake_stream().sockets[0]), "Authorization");
  EXPECT_EQ(header.rfind("Digest ", 0), 0u) << header;
  EXPECT_NE(header.find("username=\"Mufasa\""), std::string::npos) << header;
  EXPECT_EQ(header.find("Circle Of Life"), std::string::npos) << "the password itself is never sent";
  drain_pool();
  store_login(nullptr, nullptr);
  expect_all_gone();
}
