// Name resolution: the resolver table, named sockets and the DNS resolver
// against a fake server on the fake wire, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/errors.h"
#include "crypto/csprng.h"
#include "crypto/entropy.h"
#include "net/protocols/dns_name.h"
#include "proto_fixture.h"

namespace {

using namespace proto_test;

constexpr uint16_t type_a = 1, type_cname = 5;

// Shared helpers for the lookup tests. The usual order is use_server(), lookup(), queries(),
// answer(): queries() notes the source port that answer() sends back to, so an answer injected
// before any queries() call would go to port 0 or to an older lookup's port.
class Dns : public ProtoTest {
 protected:
  void use_server() { store_ip(vesk::setting_dns, server_ip); }

  // Starts a lookup with port 80 in the template.
  int lookup(resolve_sink& sink, const char* name) {
    // Address 0 with port 80: the lookup has to fill in the address and leave the port alone.
    vesk::socket_address tmpl = sockaddr_ipv4(0, 80);
    int rc = vesk::resolve_name(&sink.resolv, name, &tmpl);
    // A return of 0 only says that the lookup started. The result arrives in the sink, whose
    // status stays 1 while the lookup is pending, so run() lets the first query go out or an early
    // failure arrive before the caller looks.
    run();
    return rc;
  }

  // The queries sent to the server so far.
  std::vector<bytes> queries() {
    std::vector<bytes> out;
    // take_sent() hands over what was sent since the last call, so a query is seen once and a
    // later call shows just the new ones.
    for (datagram& d : take_sent()) {
      EXPECT_EQ(d.dest_ip, server_ip);
      EXPECT_EQ(d.dport, 53);
      last_sport = d.sport;
      out.push_back(d.data);
    }
    return out;
  }

  // The defaults make a reply from the real server. The tests for refused replies pass another
  // address or source port.
  void answer(const bytes& reply, uint32_t from = server_ip, uint16_t sport = 53) {
    inject_udp(from, sport, last_sport, reply);
  }

  uint16_t last_sport = 0;
};

TEST_F(Dns, AddressTextsResolveWithoutTraffic) {
  {
    use_server();
    resolve_sink numeric;
    ASSERT_EQ(lookup(numeric, "10.0.0.1"), 0);
    EXPECT_TRUE(numeric.resolved);
    EXPECT_EQ(numeric.status, 0);
    EXPECT_EQ(read_be32(numeric.address.address), server_ip);
    EXPECT_EQ(numeric.address.port.host(), 80) << "the template's port is kept";
    EXPECT_TRUE(take_sent().empty());

    // One trailing letter stops the text from being an address, so it is asked for as a name. Its
    // last label is "1x".
    resolve_sink named;
    ASSERT_EQ(lookup(named, "10.0.0.1x"), 0);
    std::vector<bytes> sent = queries();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dns_question_name(sent[0]), "10.0.0.1x");
    EXPECT_EQ(dns_question_type(sent[0]), type_a);
    EXPECT_EQ(read_be16(&sent[0][2]), 0x0100) << "recursion desired";
    answer(dns_reply(sent[0], {{"", type_a, ipv4_rdata(ip4(192, 0, 2, 7))}}));
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(read_be32(named.address.address), ip4(192, 0, 2, 7));
    EXPECT_EQ(named.address.port.host(), 80);
  }
}

TEST_F(Dns, WithoutServerNamesFailAtOnce) {
  // No use_server() here. Starting still succeeds, and the missing server shows up only in the
  // sink's status.
  resolve_sink sink;
  ASSERT_EQ(lookup(sink, "boot"), 0);
  EXPECT_FALSE(sink.resolved);
  EXPECT_EQ(positive(sink.status), 0x3e11628eu);
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(Dns, SearchDomainsAreWalkedInOrder) {
  use_server();
  // "dnssl": a.com and b.org.
  bytes list = dns_encoded("a.com");
  bytes second = dns_encoded("b.org");
  list.insert(list.end(), second.begin(), second.end());
  store(vesk::setting_dnssl, list);

  resolve_sink sink;
  ASSERT_EQ(lookup(sink, "boot"), 0);
  std::vector<std::pair<std::string, uint16_t>> asked;
  // An empty reply moves the lookup one step on: from A to CNAME for the same name, then to the
  // next domain. Two domains make four queries. The limit of eight leaves room for surplus queries
  // to show in the comparison, and still ends the loop if the lookup never finishes.
  for (int round = 0; round < 8 && sink.status == 1; round++) {
    std::vector<bytes> sent = queries();
    ASSERT_EQ(sent.size(), 1u) << round;
    asked.emplace_back(dns_question_name(sent[0]), dns_question_type(sent[0]));
    answer(dns_reply(sent[0], {}));
  }
  const std::vector<std::pair<std::string, uint16_t>> expected = {
      {"boot.a.com", type_a}, {"boot.a.com", type_cname}, {"boot.b.org", type_a}, {"boot.b.org", type_cname}};
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(positive(sink.status), 0x3e11618eu);

  // A dotted name is asked as it is; with "domain" alone a dotless one
  // is never asked bare.
  resolve_sink dotted;
  ASSERT_EQ(lookup(dotted, "a.b"), 0);
  std::vector<bytes> sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(dns_question_name(sent[0]), "a.b");
  // The query for a.b stays unanswered, so the lookup is closed by hand. run() lets that take
  // effect before the settings change and the next lookup's queries are counted.
  vesk::iface_close(&dotted.resolv, error_code(errnum::ecanceled, vesk::errfile_dns));
  run();

  // The search list is emptied first, so that the suffix can come from "domain" alone.
  store(vesk::setting_dnssl, {});
  store_text(vesk::setting_domain, "example.net");
  resolve_sink domain;
  ASSERT_EQ(lookup(domain, "boot"), 0);
  sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(dns_question_name(sent[0]), "boot.example.net");
  answer(dns_reply(sent[0], {{"", type_a, ipv4_rdata(ip4(192, 0, 2, 9))}}));
  EXPECT_EQ(domain.status, 0);
  EXPECT_EQ(read_be32(domain.address.address), ip4(192, 0, 2, 9));
}

TEST_F(Dns, CnameAndItsTargetInOneReply) {
  use_server();
  resolve_sink sink;
  ASSERT_EQ(lookup(sink, "www.example.com"), 0);
  std::vector<bytes> sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  // The CNAME's target and the address record's owner differ in case on purpose: the address is
  // found only if the two names match regardless of case.
  answer(dns_reply(sent[0], {{"", type_cname, dns_encoded("host.Example.COM")},
                             {"host.example.com", type_a, ipv4_rdata(ip4(192, 0, 2, 33))}}));
  EXPECT_EQ(sink.status, 0);
  EXPECT_EQ(read_be32(sink.address.address), ip4(192, 0, 2, 33)) << "names compare without case";
  // The address was in the same reply, so no follow-up query may go out.
  EXPECT_TRUE(queries().empty());
}

// A reply that holds the CNAME alone: its target is asked for next, by
// the same type, as it is (the search list no longer applies).
TEST_F(Dns, ACnameAloneHasItsTargetAskedFor) {
  use_server();
  resolve_sink sink;
  ASSERT_EQ(lookup(sink, "www.example.com"), 0);
  std::vector<bytes> sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  answer(dns_reply(sent[0], {{"", type_cname, dns_encoded("host.example.net")}}));
  EXPECT_EQ(sink.status, 1) << "not finished";
  sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(dns_question_name(sent[0]), "host.example.net");
  EXPECT_EQ(dns_question_type(sent[0]), type_a);
  answer(dns_reply(sent[0], {{"", type_a, ipv4_rdata(ip4(192, 0, 2, 44))}}));
  EXPECT_EQ(sink.status, 0);
  EXPECT_EQ(read_be32(sink.address.address), ip4(192, 0, 2, 44));

  // Found under a search domain, a dotless target is not searched again.
  bytes list = dns_encoded("a.com");
  bytes second = dns_encoded("b.org");
  list.insert(list.end(), second.begin(), second.end());
  store(vesk::setting_dnssl, list);
  resolve_sink searched;
  ASSERT_EQ(lookup(searched, "boot"), 0);
  sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(dns_question_name(sent[0]), "boot.a.com");
  // The name is now an alias for "target", which has no dot. Were the search list applied again,
  // the next query would be for target.a.com.
  answer(dns_reply(sent[0], {{"", type_cname, dns_encoded("target")}}));
  std::vector<std::pair<std::string, uint16_t>> asked;
  // Both types are asked for the bare target, and then the lookup fails without going back to
  // boot.b.org. Six rounds leave room for unwanted queries to be recorded.
  for (int round = 0; round < 6 && searched.status == 1; round++) {
    sent = queries();
    ASSERT_EQ(sent.size(), 1u) << round;
    asked.emplace_back(dns_question_name(sent[0]), dns_question_type(sent[0]));
    answer(dns_reply(sent[0], {}));
  }
  const std::vector<std::pair<std::string, uint16_t>> expected = {{"target", type_a}, {"target", type_cname}};
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(positive(searched.status), 0x3e11618eu);
}

// The limit on following aliases, tested on both sides. The whole chain comes in one reply, so
// following it needs no further queries.
TEST_F(Dns, CnameChains) {
  use_server();
  struct row {
    const char* name;
    int links;
    uint32_t status;
  } rows[] = {
      {"32 links and an address resolve", 32, 0},
      {"33 links are a loop", 33, 0x2011608au},
  };
  for (const row& r : rows) {
    resolve_sink sink;
    ASSERT_EQ(lookup(sink, "n0.chain"), 0);
    std::vector<bytes> sent = queries();
    ASSERT_EQ(sent.size(), 1u) << r.name;
    std::vector<dns_record> records;
    // Link i leads from n(i).chain to n(i+1).chain. With 32 links the last is n31 to n32, and the
    // address record below belongs to n32; with 33 links it belongs to n33, one step too far.
    for (int i = 0; i < r.links; i++)
      records.push_back({"n" + std::to_string(i) + ".chain", type_cname,
                         dns_encoded("n" + std::to_string(i + 1) + ".chain")});
    records.push_back({"n" + std::to_string(r.links) + ".chain", type_a, ipv4_rdata(ip4(192, 0, 2, 1))});
    answer(dns_reply(sent[0], records));
    EXPECT_EQ(positive(sink.status), r.status) << r.name;
    EXPECT_EQ(sink.resolved, r.status == 0) << r.name;
  }
}

TEST_F(Dns, TimesOutAfterItsRetries) {
  use_server();
  resolve_sink sink;
  uint64_t start = now_ms();
  ASSERT_EQ(lookup(sink, "slow.example"), 0);
  std::vector<uint64_t> sent_at;
  std::vector<uint16_t> ids;
  // Virtual time moves in steps of 5 ms, so a query is noticed up to one step after it was sent;
  // the tolerances below allow for that. The limit of 20000 ms lies beyond the expected end and
  // only stops a lookup that never gives up.
  for (int ms = 0; ms < 20000 && sink.status == 1; ms += 5) {
    for (bytes& q : queries()) {
      sent_at.push_back(now_ms() - start);
      ids.push_back(read_be16(&q[0]));
    }
    run_for_ms(5, 5);
  }
  EXPECT_EQ(positive(sink.status), 0x4c116092u);
  ASSERT_EQ(sent_at.size(), 6u);
  // The wait starts at 250 ms and doubles: 250, 500, 1000, 2000, 4000. After the sixth query it is
  // 8000 ms, so the lookup ends at 7750 + 8000 = 15750 ms.
  const uint64_t expected[] = {0, 250, 750, 1750, 3750, 7750};
  for (size_t i = 0; i < 6; i++) EXPECT_NEAR(double(sent_at[i]), double(expected[i]), 10.0) << i;
  EXPECT_NEAR(double(now_ms() - start), 15750.0, 20.0);
  // Every transmission has its own id.
  std::sort(ids.begin(), ids.end());
  // unique() only sees equal neighbours, hence the sort before it. It returns the end just when no
  // id occurs twice.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(Dns, QueryIdsComeFromTheSystemRandomBitGenerator) {
  // The generator is wiped and started again from fixed noise, so its output can be repeated. The
  // noise has to be in place before csprng_startup().
  vesk::entropy_reset();
  vesk::csprng_wipe(&vesk::system_csprng);
  bytes noise(51 + 148);
  for (size_t i = 0; i < noise.size(); i++) noise[i] = uint8_t(i * 7 + 3);
  vesk::test::state().noise.assign(noise.begin(), noise.end());
  vesk::csprng_startup();
  ASSERT_EQ(vesk::csprng_await(), 0);
  ASSERT_TRUE(vesk::system_csprng.valid);
  // The same generator, one step behind: what the ids must be.
  vesk::csprng_state twin = vesk::system_csprng;

  use_server();
  resolve_sink sink;
  ASSERT_EQ(lookup(sink, "host.example"), 0);
  // The query's socket took its ephemeral port from the generator first.
  uint32_t port_draw = 0;
  // The value itself is not checked; the draw only moves the twin past the one made for the port.
  // Without it the ids below would be compared with the wrong outputs.
  ASSERT_EQ(vesk::csprng_generate(&twin, nullptr, 0, false, &port_draw, sizeof(port_draw)), 0);
  for (int transmission = 0; transmission < 3; transmission++) {
    std::vector<bytes> sent = queries();
    ASSERT_EQ(sent.size(), 1u) << transmission;
    uint16_t expected = 0;
    ASSERT_EQ(vesk::csprng_generate(&twin, nullptr, 0, false, &expected, sizeof(expected)), 0);
    EXPECT_EQ(read_be16(&sent[0][0]), expected) << transmission;
    // The retries are due at 250 and 750 ms. Waiting 260 and then 510 ms puts the checks at 260
    // and 770 ms, just after each, so a round finds exactly one new query.
    run_for_ms(transmission == 0 ? 260 : 510, 10);
  }
  // The state grown from known noise is dropped, so that later tests do not go on drawing from it.
  vesk::csprng_wipe(&vesk::system_csprng);
  vesk::csprng_wipe(&twin);
}

TEST_F(Dns, OnlyTheServersMatchingResponseIsTaken) {
  use_server();
  resolve_sink sink;
  ASSERT_EQ(lookup(sink, "host.example"), 0);
  std::vector<bytes> sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  const bytes& q = sent[0];
  bytes good = dns_reply(q, {{"", type_a, ipv4_rdata(ip4(192, 0, 2, 66))}});
  // The refused replies carry a different address from the good one, so a wrongly accepted reply
  // could not pass for the right result.
  bytes forged = dns_reply(q, {{"", type_a, ipv4_rdata(ip4(203, 0, 113, 1))}});

  // Works on a copy of the forged reply, so a row differs from an acceptable reply in one respect
  // only.
  auto with = [&](std::function<void(bytes&)> change) {
    bytes b = forged;
    change(b);
    return b;
  };
  // A compression pointer to itself in the answer's owner name.
  bytes looping = forged;
  // The reply repeats the query's header and question, so the first answer's owner name starts at
  // q.size(). The two top bits of 0xc0 mark a pointer and the next byte is its offset. This works
  // only while the query is shorter than 256 bytes.
  looping[q.size()] = 0xc0;
  looping[q.size() + 1] = uint8_t(q.size());
  // Offsets follow the 12-byte DNS header: bytes 0 and 1 are the id, the top bit of byte 2 marks a
  // response, and byte 5 is the low half of the question count. Byte 13 is the name's first
  // letter, after its length byte. Flipping 0x20 alone would change only its case, which may still
  // match; with 0x01 as well, 'h' becomes 'I', a different letter. Eleven bytes are one short of a
  // header.
  struct row {
    const char* name;
    bytes reply;
    uint32_t from;
    uint16_t sport;
  } rows[] = {
      {"another host", forged, ip4(10, 0, 0, 9), 53},
      {"another port", forged, server_ip, 5353},
      {"another id", with([](bytes& b) { b[0] ^= 0xff; }), server_ip, 53},
      {"a query, not a response", with([](bytes& b) { b[2] &= 0x7f; }), server_ip, 53},
      {"another question", with([](bytes& b) { b[13] ^= 0x20 ^ 0x01; }), server_ip, 53},
      {"two questions", with([](bytes& b) { b[5] = 2; }), server_ip, 53},
      {"shorter than a header", bytes(forged.begin(), forged.begin() + 11), server_ip, 53},
      {"a record past the end", bytes(forged.begin(), forged.end() - 1), server_ip, 53},
      {"a pointer loop", looping, server_ip, 53},
  };
  // The rows all go to the same pending lookup, so a bad reply must neither finish it nor make it
  // fail. The good reply afterwards shows that it was still listening.
  for (const row& r : rows) {
    answer(r.reply, r.from, r.sport);
    EXPECT_EQ(sink.status, 1) << r.name;
    EXPECT_FALSE(sink.resolved) << r.name;
  }
  answer(good);
  EXPECT_EQ(sink.status, 0);
  EXPECT_EQ(read_be32(sink.address.address), ip4(192, 0, 2, 66));
}

TEST_F(Dns, MalformedNamesAreRefusedBeforeAnyQuery) {
  use_server();
  // A label may have at most 63 bytes, so 64 is the smallest length to refuse. The other two names
  // contain an empty label, in the middle and at the start.
  const std::string long_label(64, 'x');
  const char* names[] = {"a..b", ".a", long_label.c_str()};
  for (const char* name : names) {
    resolve_sink sink;
    ASSERT_EQ(lookup(sink, name), 0) << name;
    EXPECT_EQ(positive(sink.status), 0x1c116082u) << name;
  }
  EXPECT_TRUE(take_sent().empty());
  // 63 bytes and one trailing dot are fine.
  resolve_sink fine;
  ASSERT_EQ(lookup(fine, (std::string(63, 'y') + ".com.").c_str()), 0);
  std::vector<bytes> sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  // The final dot only marks the name as complete and does not appear in the question.
  EXPECT_EQ(dns_question_name(sent[0]), std::string(63, 'y') + ".com");
}

TEST_F(Dns, SearchListFormatsAsText) {
  bytes list = dns_encoded("a.com");
  bytes second = dns_encoded("b.org");
  list.insert(list.end(), second.begin(), second.end());
  char text[64];
  // The result is the text's length without its terminator: 5 + 1 + 5 = 11.
  EXPECT_EQ(vesk::dnssl_format(nullptr, list.data(), list.size(), text, sizeof(text)), 11);
  EXPECT_STREQ(text, "a.com b.org");
}

TEST_F(Dns, NamedSocketsOpenOnceResolved) {
  use_server();
  xfer_sink user;
  vesk::uri_parts* uri = vesk::uri_from_text("udp://echo.example:7");
  ASSERT_EQ(vesk::opener_open_uri(&user.xfer, uri), 0);
  // The test gives up its reference while the name is still unresolved, so the pending open must
  // not depend on it.
  vesk::uri_unref(uri);
  run();
  EXPECT_EQ(vesk::transfer_window(&user.xfer), 0u) << "senders wait while the name resolves";
  std::vector<bytes> sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  answer(dns_reply(sent[0], {{"", type_a, ipv4_rdata(server_ip)}}));
  EXPECT_NE(vesk::transfer_window(&user.xfer), 0u);
  // The datagram goes to the resolved address, while port 7 still comes from the URI.
  ASSERT_EQ(user.send({'h', 'i'}), 0);
  std::vector<datagram> out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dest_ip, server_ip);
  EXPECT_EQ(out[0].dport, 7);
  EXPECT_EQ(out[0].data, (bytes{'h', 'i'}));
  user.close();

  // A name that cannot be resolved closes the user with the error.
  xfer_sink lost;
  uri = vesk::uri_from_text("udp://nowhere.example:7");
  ASSERT_EQ(vesk::opener_open_uri(&lost.xfer, uri), 0);
  vesk::uri_unref(uri);
  run();
  sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  // Empty replies to the A query and then the CNAME query use up a dotted name, as no search
  // domain is tried for it. The user is closed with the same status as when a search list runs
  // out.
  answer(dns_reply(sent[0], {}));
  sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  answer(dns_reply(sent[0], {}));
  EXPECT_EQ(positive(lost.closed_status), 0x3e11618eu);
}

// A stream factory that only records what it was asked to open.
vesk::socket_address stream_peer{};
int stream_opens = 0;
// Copies the address, so the test can check it after the call has returned. It then fails on
// purpose: no stream is needed, and the error can be followed back to the user.
int record_stream_open(vesk::iface*, vesk::socket_address* peer, vesk::socket_address*) {
  stream_peer = *peer;
  stream_opens++;
  return error_code(errnum::econnrefused, vesk::errfile_tcp);
}

TEST_F(Dns, StreamUrisOpenThroughTheStreamFactoryOnceResolved) {
  // This table takes the place of the registered one, so the datagram entry has to be listed again
  // for sockets of that kind to open.
  const vesk::socket_factory factories[] = {
      {vesk::socket_kind::datagram, vesk::socket_family::ipv4, vesk::udp_socket_open},
      {vesk::socket_kind::stream, vesk::socket_family::ipv4, record_stream_open},
  };
  vesk::table_override<vesk::socket_factory> with_stream(vesk::socket_factories, factories);
  use_server();
  // The counter is a global and keeps its value between runs of the test in one process, so it is
  // reset here.
  stream_opens = 0;
  xfer_sink user;
  vesk::uri_parts* uri = vesk::uri_from_text("tcp://web.example:8080");
  ASSERT_EQ(vesk::opener_open_uri(&user.xfer, uri), 0);
  vesk::uri_unref(uri);
  run();
  // The factory must not be called before the address is known.
  EXPECT_EQ(stream_opens, 0);
  std::vector<bytes> sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  answer(dns_reply(sent[0], {{"", type_a, ipv4_rdata(ip4(192, 0, 2, 80))}}));
  EXPECT_EQ(stream_opens, 1);
  EXPECT_EQ(read_be32(stream_peer.address), ip4(192, 0, 2, 80));
  EXPECT_EQ(stream_peer.port.host(), 8080);
  EXPECT_EQ(positive(user.closed_status), error_code_positive(errnum::econnrefused, vesk::errfile_tcp))
      << "the factory's failure reaches the user";

  uri = vesk::uri_from_text("tcp:opaque");
  xfer_sink other;
  // This URI names no host to look up, so the open fails at once through its return value and not
  // by a later close.
  EXPECT_EQ(positive(vesk::opener_open_uri(&other.xfer, uri)), 0x1c0a6082u);
  vesk::uri_unref(uri);
}

// Covers a lookup that finished and one that was abandoned. The inner block destroys the sinks and
// packet copies first, since they would otherwise still count as heap in use.
TEST_F(Dns, NothingIsLeftBehind) {
  {
    use_server();
    resolve_sink done;
    ASSERT_EQ(lookup(done, "a.example"), 0);
    std::vector<bytes> sent = queries();
    ASSERT_EQ(sent.size(), 1u);
    answer(dns_reply(sent[0], {{"", type_a, ipv4_rdata(ip4(192, 0, 2, 1))}}));
    ASSERT_EQ(done.status, 0);
    // A requester that gives up stops its lookup.
    resolve_sink given_up;
    ASSERT_EQ(lookup(given_up, "b.example"), 0);
    vesk::iface_close(&given_up.resolv, error_code(errnum::ecanceled, vesk::errfile_dns));
    run();
    // With both lookups over, no UDP connection may stay open and no retry timer may stay armed.
    EXPECT_TRUE(vesk::list_empty(&vesk::udp_conns));
    EXPECT_TRUE(vesk::list_empty(&vesk::backoff_timer_list));
    store(vesk::setting_dns, {});
  }
  // Called by hand so that what the fixture holds is released before the heap is compared with its
  // starting level. GoogleTest calls TearDown() again after the test, so it has to tolerate a
  // second call.
  TearDown();
  EXPECT_EQ(heap_in_use(), heap_.start());
}

}  // namespace
