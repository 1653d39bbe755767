// The DHCP client on the fake wire and the virtual clock: the packets it
// sends, its retry schedule, the choice among offers, ProxyDHCP and PXE
// boot-server discovery.
#include "net/protocols/dhcp_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../net_fixture.h"
#include "core/bgproc.h"
#include "core/jobmon.h"
#include "support/fake_console.h"
#include "net/link_layer.h"
#include "net/netdevice.h"
#include "net/protocols/dhcp_message.h"
#include "net/udp.h"

namespace {

using namespace net_test;

// Runs the DHCP client against a fake wire and a virtual clock, and checks the packets it sends,
// their timing and the settings it leaves behind. The fixture's start begins an exchange; pump,
// settle and wait_for run the stack while collect turns sent frames into sent_packet records.
// Replies are built from a captured request, so a request has to be caught before it can be
// answered, and an injected reply takes effect when the stack next runs. Pxebs adds a configured
// address and discovery options in the settings tree, and reads its result from the job monitor.
const mac_address our_mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const mac_address server_mac = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
constexpr uint32_t server_ip = ip4(10, 0, 0, 1);
constexpr uint32_t proxy_ip = ip4(10, 0, 0, 5);
constexpr uint32_t offered_ip = ip4(10, 0, 0, 50);
constexpr uint32_t broadcast_ip = 0xffffffff;

// A DHCP packet the client sent (or an ARP request it sent to reach a
// unicast destination), with the virtual time it left.
struct sent_packet {
  uint64_t at_ms;
  // For an ARP request this is the address being resolved, so the record shows which host the
  // client is trying to reach before any UDP packet can leave.
  uint32_t destination;
  uint16_t port;  // 0 for an ARP request
  // Starts at the DHCP message, after the UDP header. It is empty for an ARP request.
  bytes payload;

  // Gives 0 when option 53 is missing, which includes the empty payload of an ARP request.
  uint8_t type() const { return option(53).value_or(bytes{0})[0]; }
  // This and ciaddr read fixed header offsets without a length check, so they are meant for
  // records with a nonzero port.
  uint16_t secs() const { return read_be16(&payload[8]); }
  uint32_t ciaddr() const { return read_be32(&payload[12]); }

  // A top-level option's value.
  std::optional<bytes> option(uint8_t tag) const { return find(payload, 240, payload.size(), tag); }
  // The content of an encapsulating option is a bare list of options without a header, so the walk
  // starts at 0 and not at 240.
  std::optional<bytes> sub_option(uint8_t outer, uint8_t inner) const {
    std::optional<bytes> encap = option(outer);
    if (!encap) return std::nullopt;
    return find(*encap, 0, encap->size(), inner);
  }

  // Walks tag, length and value, and returns the first match; repeated options are not joined.
  // With 53, 1, 1 at offset 240 the next tag is read at 243. Nothing is returned when the tag is
  // absent or the list breaks off before it.
  static std::optional<bytes> find(const bytes& data, size_t from, size_t to, uint8_t tag) {
    size_t at = from;
    while (at < to) {
      uint8_t here = data[at];
      // Padding is a single byte with no length after it, so it must be skipped before a length is
      // read.
      if (here == 0) {
        at++;
        continue;
      }
      if (here == 255 || at + 1 >= to) break;
      size_t len = data[at + 1];
      // A value that claims more bytes than remain ends the walk before anything is read past the
      // end.
      if (at + 2 + len > to) break;
      if (here == tag) return bytes(data.begin() + at + 2, data.begin() + at + 2 + len);
      at += 2 + len;
    }
    return std::nullopt;
  }
};

bytes be32_bytes(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
// The length is a single byte, so a value may have at most 255 bytes. Calls can be nested to build
// encapsulated options.
bytes opt(uint8_t tag, const bytes& value) {
  bytes out = {tag, uint8_t(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
bytes cat(const bytes& a, const bytes& b) {
  bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
bytes opt_text(uint8_t tag, const std::string& text) { return opt(tag, bytes(text.begin(), text.end())); }

// A server's reply to a request: its xid and chaddr, the fields and the options.
struct reply_spec {
  // 2 is an offer and 5 an ACK; 0 leaves option 53 out of the reply.
  uint8_t type = 2;
  // An offer from a pure ProxyDHCP server sets this to 0, since it hands out no address.
  uint32_t yiaddr = offered_ip;
  uint32_t siaddr = 0;
  // Copied to offset 108 without a check, so it has to fit the 128 bytes before the cookie at 236.
  std::string file;
  std::vector<bytes> options;
  uint32_t server_id = server_ip;  // 0: no option 54
};

bytes reply_payload(const sent_packet& request, const reply_spec& r) {
  // 236 bytes of fixed header and the 4-byte cookie, zeroed so that fields not set below are
  // empty.
  bytes p(240, 0);
  p[0] = 2, p[1] = 1, p[2] = 6;
  // The client matches a reply by transaction id and hardware address, so bytes 4 to 7 and the 16
  // bytes of chaddr from 28 are taken over from the request.
  std::copy(request.payload.begin() + 4, request.payload.begin() + 8, p.begin() + 4);
  std::copy(request.payload.begin() + 28, request.payload.begin() + 44, p.begin() + 28);
  bytes y = be32_bytes(r.yiaddr), s = be32_bytes(r.siaddr);
  std::copy(y.begin(), y.end(), p.begin() + 16);
  std::copy(s.begin(), s.end(), p.begin() + 20);
  std::copy(r.file.begin(), r.file.end(), p.begin() + 108);
  p[236] = 0x63, p[237] = 0x82, p[238] = 0x53, p[239] = 0x63;
  if (r.type) {
    bytes t = opt(53, {r.type});
    p.insert(p.end(), t.begin(), t.end());
  }
  if (r.server_id) {
    bytes sid = opt(54, be32_bytes(r.server_id));
    p.insert(p.end(), sid.begin(), sid.end());
  }
  for (const bytes& o : r.options) p.insert(p.end(), o.begin(), o.end());
  // The end mark has to come last, as a reader stops there.
  p.push_back(255);
  return p;
}

class DhcpClient : public NetTest {
 protected:
  void SetUp() override {
    // The base set-up starts the fresh heap and has to run before the wire allocates its device
    // from it.
    NetTest::SetUp();
    wire = std::make_unique<fake_wire>(our_mac);
    wire->attach_and_open();
  }
  void TearDown() override {
    // These two blocks hang off the root of the settings tree, not off the device, so detaching
    // the wire would leave them behind.
    for (const char* name : {"proxydhcp", "pxebs"})
      if (vesk::settings_block* b = vesk::cfg_find_child(nullptr, name)) vesk::cfg_unregister_block(b);
    // Some tests have detached the wire already, so this relies on a second detach being harmless.
    wire->detach();
  }

  [[nodiscard]] int start() { return vesk::ndev_start_configurator(wire->dev, vesk::config_method_lookup("dhcp")); }
  // Slot 0 is read as the DHCP client's slot.
  int status() const { return wire->dev->configs[0].status; }
  // A failed exchange is finished too, so tests also look at status() to tell the outcome.
  bool finished() const { return status() != vesk::ndev_config_incomplete; }

  // Moves virtual time on, collecting what the client sends.
  void pump(uint64_t ms, uint64_t step_ms = 5) {
    // Time moves in whole steps, so a span that is not a multiple of the step is rounded up. Send
    // times are therefore no finer than one step.
    for (uint64_t t = 0; t < ms; t += step_ms) {
      advance_ms(step_ms);
      run();
      collect();
    }
  }
  // Runs without moving time: what follows from a reply at once.
  void settle() {
    run();
    collect();
  }
  // Steps until a packet of the type leaves (or the time runs out).
  std::optional<sent_packet> wait_for(uint8_t type, uint64_t max_ms = 20000) {
    // Packets collected before the call do not count. A test that has called settle must look with
    // of_type, because a packet gathered there would be passed over here.
    size_t seen = packets.size();
    for (uint64_t t = 0; t < max_ms; t += 5) {
      for (size_t i = seen; i < packets.size(); i++)
        if (packets[i].port && packets[i].type() == type) return packets[i];
      // Moves on before the next step so that a packet is examined once. The match is returned as
      // a copy, which stays valid when the vector grows.
      seen = packets.size();
      pump(5);
    }
    return std::nullopt;
  }

  // Empties the wire's list of sent frames, keeping ARP requests and UDP from port 68 and dropping
  // the rest. The time recorded is that of collection, so it has to run soon after the stack does.
  void collect() {
    while (!wire->sent.empty()) {
      bytes f = wire->take_sent();
      uint16_t type = read_be16(&f[eth_type_offset]);
      if (type == 0x0806) {
        packets.push_back({now_ms(), read_be32(&f[eth_header_length + arp_target_ip_offset]), 0, {}});
        continue;
      }
      if (type != 0x0800 || f[ipv4_in_frame + ipv4_protocol_offset] != 17) continue;
      const uint8_t* udp = &f[transport_in_frame];
      if (read_be16(udp + udp_source_port_offset) != 68) continue;
      // The UDP length includes its own header, which is taken off. Using it and not the frame
      // size keeps Ethernet padding out of the payload.
      size_t len = read_be16(udp + udp_length_offset) - udp_header_length;
      packets.push_back({now_ms(), read_be32(&f[ipv4_in_frame + ipv4_destination_offset]),
                         read_be16(udp + udp_destination_port_offset),
                         bytes(udp + udp_header_length, udp + udp_header_length + len)});
    }
  }
  std::vector<sent_packet> of_type(uint8_t type) const {
    std::vector<sent_packet> out;
    for (const sent_packet& p : packets)
      if (p.port && p.type() == type) out.push_back(p);
    return out;
  }

  // The source address and the server id in the options are set separately, so a test can let one
  // host claim to be another. The frame goes to the broadcast MAC even when the IP destination is
  // unicast, and waits for the next run of the stack.
  void reply(const sent_packet& request, const reply_spec& r, uint32_t from = server_ip, uint16_t sport = 67,
             uint32_t to = broadcast_ip) {
    bytes payload = reply_payload(request, r);
    wire->inject(eth_frame(broadcast_mac, server_mac, 0x0800,
                           ipv4_packet(from, to, 17, udp_datagram(from, to, sport, 68, payload))));
  }
  // Takes the payload as it is, for messages that reply could not build because they are cut short
  // or altered.
  void inject_udp(const bytes& payload, uint16_t sport = 67) {
    wire->inject(eth_frame(broadcast_mac, server_mac, 0x0800,
                           ipv4_packet(server_ip, broadcast_ip, 17,
                                       udp_datagram(server_ip, broadcast_ip, sport, 68, payload))));
  }

  // Missing blocks and missing settings give different marker texts, so a failed comparison tells
  // which of the two it was.
  std::string text_of(const char* block_path, const vesk::setting_descriptor& desc) {
    vesk::settings_block* block = vesk::cfg_find_block(block_path);
    if (!block) return "<no block>";
    char text[200] = {};
    int len = vesk::cfg_fetch_raw(block, &desc, text, sizeof(text) - 1);
    return len < 0 ? "<absent>" : std::string(text, static_cast<size_t>(len));
  }
  // Gives 0 for a missing block or a value that is not exactly four bytes, so 0 cannot be told
  // from a stored 0.0.0.0.
  uint32_t ip_of(const char* block_path, const vesk::setting_descriptor& desc) {
    vesk::settings_block* block = vesk::cfg_find_block(block_path);
    uint8_t raw[4] = {};
    if (!block || vesk::cfg_fetch_raw(block, &desc, raw, 4) != 4) return 0;
    return read_be32(raw);
  }

  std::unique_ptr<fake_wire> wire;
  std::vector<sent_packet> packets;
};

// The machine's UUID as SMBIOS stores it.
const bytes machine_uuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST_F(DhcpClient, TheDiscoverFieldByField) {
  ASSERT_EQ(vesk::cfg_store(nullptr, &vesk::setting_uuid, machine_uuid.data(), machine_uuid.size()), 0);
  ASSERT_EQ(start(), 0);
  auto discover = wait_for(1, 100);
  ASSERT_TRUE(discover);
  const bytes& p = discover->payload;
  EXPECT_EQ(discover->destination, broadcast_ip);
  EXPECT_EQ(discover->port, 67);

  EXPECT_EQ(p[0], 1) << "op";
  EXPECT_EQ(p[1], 1) << "htype";
  EXPECT_EQ(p[2], 6) << "hlen";
  EXPECT_EQ(p[3], 0) << "hops";
  uint32_t xid;
  std::memcpy(&xid, &p[4], 4);
  // Both sides are compared as they lie in memory, so no byte order conversion is needed.
  EXPECT_EQ(xid, vesk::dhcp_last_xid) << "xid as stored";
  // The field is four times the transmission number, plus 2 when an offer is held and 1 when a
  // ProxyDHCP offer is held. The first discover has neither and carries 4.
  EXPECT_EQ(discover->secs(), 4) << "first transmission";
  EXPECT_EQ(read_be16(&p[10]), 0) << "no broadcast flag on Ethernet without an address";
  for (size_t at : {12, 16, 20, 24}) EXPECT_EQ(read_be32(&p[at]), 0u) << "address at " << at;
  EXPECT_EQ(bytes(p.begin() + 28, p.begin() + 34), bytes(our_mac.begin(), our_mac.end()));
  for (size_t i = 34; i < 236; i++) ASSERT_EQ(p[i], 0) << "chaddr padding, sname and file at " << i;
  EXPECT_EQ(bytes(p.begin() + 236, p.begin() + 240), (bytes{0x63, 0x82, 0x53, 0x63}));

  // The template, then 175 (busid, then the features), 61, 97, end.
  uint8_t busid[5] = {};
  // Read from the device, so that the expected bytes follow whatever bus the fake wire reports.
  ASSERT_EQ(vesk::cfg_fetch_raw(&wire->dev->settings.block, &vesk::setting_busid, busid, 5), 5);
  const std::string vendor = "PXEClient:Arch:00009:UNDI:003010";
  // 0x05c0 is a message size of 1472 bytes. Options 93 and 94 give architecture 9 and UNDI 3.10,
  // which must agree with the vendor class text, and that text is exactly 32 characters long.
  bytes expected = {53, 1, 1, 57, 2, 0x05, 0xc0, 93, 2, 0, 9, 94, 3, 1, 3, 10, 60, 32};
  expected.insert(expected.end(), vendor.begin(), vendor.end());
  for (uint8_t b : bytes{77, 4, 'V', 'e', 's', 'k', 55, 22, 1, 3, 6, 7, 12, 15, 17, 43, 60, 66, 67, 119, 128, 129, 130,
                    131, 132, 133, 134, 135, 175, 203})
    expected.push_back(b);
  // The contents of option 175: 7 bytes for the bus id, 5 for suboption 235 and five features of 3
  // bytes each, 27 in all.
  bytes own = {177, 5, busid[0], busid[1], busid[2], busid[3], busid[4],
               235, 3, 1, 0, 0, 23, 1, 1, 36, 1, 1, 19, 1, 1, 39, 1, 1, 21, 1, 1};
  bytes o175 = opt(175, own);
  expected.insert(expected.end(), o175.begin(), o175.end());
  // The client identifier is the hardware type, 1 for Ethernet, followed by the address.
  bytes o61 = opt(61, {1, our_mac[0], our_mac[1], our_mac[2], our_mac[3], our_mac[4], our_mac[5]});
  expected.insert(expected.end(), o61.begin(), o61.end());
  // A type byte of 0 comes first. The first three fields of the UUID are byte-swapped against the
  // stored form: 00 11 22 33 goes out as 33 22 11 00, and 44 55 as 55 44. The last eight bytes
  // keep their order.
  bytes o97 = opt(97, {0, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
                       0xff});
  expected.insert(expected.end(), o97.begin(), o97.end());
  expected.push_back(255);
  // Compares up to the end of the payload, so an extra, missing or reordered option fails, and so
  // does padding after the end mark.
  EXPECT_EQ(bytes(p.begin() + 240, p.end()), expected);
}

TEST_F(DhcpClient, DiscoversAt0137ThenTimesOutNear15Seconds) {
  ASSERT_EQ(start(), 0);
  // The waits double: 1, 2, 4 and then 8 seconds, which puts the sends at 0, 1, 3 and 7 s and the
  // end at 15 s. The two pumps look at 14.9 s and 15.2 s.
  pump(14900, 10);
  EXPECT_FALSE(finished()) << "still discovering just before 15 s";
  pump(300, 10);
  EXPECT_TRUE(finished());
  std::vector<sent_packet> discovers = of_type(1);
  ASSERT_EQ(discovers.size(), 4u);
  const uint64_t expected_ms[] = {0, 1000, 3000, 7000};
  for (size_t i = 0; i < 4; i++) EXPECT_NEAR(double(discovers[i].at_ms), double(expected_ms[i]), 30) << i;
  EXPECT_EQ(positive(status()), 0x4c106092u);
  // Finished at about 15 s: nothing left waiting, the socket gone.
  EXPECT_EQ(vesk::udp_port_unused(68), 68);
}

// With no ProxyDHCP offer the client holds the offer for two seconds in case one comes. It acts
// when its retry timer expires: the expiry at 1 s is too early, so the one at 3 s sends the
// request.
TEST_F(DhcpClient, ALoneOfferIsRequestedAfterTwoSecondsAndAcknowledged) {
  ASSERT_EQ(start(), 0);
  auto discover = wait_for(1, 100);
  ASSERT_TRUE(discover);
  pump(100);
  reply(*discover, {.type = 2,
                    .file = "boot.efi",
                    .options = {opt(1, be32_bytes(ip4(255, 255, 255, 0))), opt(3, be32_bytes(server_ip)),
                                opt(6, be32_bytes(ip4(10, 0, 0, 53)))}});
  auto request = wait_for(3);
  ASSERT_TRUE(request);
  EXPECT_GE(request->at_ms, 2000u);
  EXPECT_LE(request->at_ms, 3100u);
  EXPECT_EQ(request->option(54), be32_bytes(server_ip));
  EXPECT_EQ(request->option(50), be32_bytes(offered_ip));
  // The third transmission, with an offer held and no ProxyDHCP offer.
  EXPECT_EQ(request->secs(), 14);

  reply(*request, {.type = 5,
                   .file = "boot.efi",
                   .options = {opt(1, be32_bytes(ip4(255, 255, 255, 0))), opt(3, be32_bytes(server_ip))}});
  settle();
  EXPECT_EQ(status(), 0);
  // The lease is a child block of the device's own settings, so it goes when the device does.
  EXPECT_EQ(ip_of("net0.dhcp", vesk::setting_ip), offered_ip);
  EXPECT_EQ(ip_of("net0.dhcp", vesk::setting_gateway), server_ip);
  EXPECT_EQ(text_of("net0.dhcp", vesk::setting_filename), "boot.efi");
  // The change hook rebuilt the routes from the new block.
  ASSERT_FALSE(vesk::list_empty(&vesk::ipv4_routes));
  auto* route = list_entry(vesk::ipv4_routes.next, vesk::ipv4_route, links);
  // The stored addresses are in network order; host() converts them for the comparison.
  EXPECT_EQ(route->address.s_addr.host(), offered_ip);
  EXPECT_EQ(route->netmask.s_addr.host(), ip4(255, 255, 255, 0));
}


// The priority is a signed byte in suboption 1 of option 175. For -1 the result is 175, 3, 1, 1,
// 0xff.
bytes priority(int8_t p) { return opt(175, opt(1, {uint8_t(p)})); }

TEST_F(DhcpClient, OfferChoiceByPriority) {
  struct offer {
    uint32_t address;
    int8_t priority;
  };
  struct row {
    const char* name;
    std::vector<offer> offers;
    uint32_t requested;  // 0: none is ever requested
  } rows[] = {
      {"equal priorities: the later wins", {{ip4(10, 0, 0, 50), 0}, {ip4(10, 0, 0, 51), 0}}, ip4(10, 0, 0, 51)},
      {"5 beats a later 3", {{ip4(10, 0, 0, 50), 5}, {ip4(10, 0, 0, 51), 3}}, ip4(10, 0, 0, 50)},
      {"a later 5 beats 3", {{ip4(10, 0, 0, 50), 3}, {ip4(10, 0, 0, 51), 5}}, ip4(10, 0, 0, 51)},
      {"a negative priority is never taken", {{ip4(10, 0, 0, 50), -1}}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The assignment destroys the old wire before the new one is attached. Both use the same MAC
    // address, and registration would refuse the second while the first was there.
    wire = std::make_unique<fake_wire>(our_mac);
    wire->attach_and_open();
    ASSERT_EQ(start(), 0);
    auto discover = wait_for(1, 100);
    ASSERT_TRUE(discover);
    for (const offer& o : r.offers) {
      reply(*discover, {.type = 2, .yiaddr = o.address, .options = {priority(o.priority)}});
      // Lets the stack take one offer before the next arrives, so that "later" in the row names
      // has a meaning.
      pump(50);
    }
    // Five seconds reach past the expiry at 3 s, where a held offer is requested, so silence until
    // then means that no offer was acceptable.
    auto request = wait_for(3, 5000);
    if (r.requested) {
      ASSERT_TRUE(request);
      EXPECT_EQ(request->option(50), be32_bytes(r.requested));
    } else {
      EXPECT_FALSE(request);
    }
    wire->detach();
    packets.clear();
  }
}

TEST_F(DhcpClient, NoPxeDhcpFlagRequestsAtOnceAndNeverAsksProxyDhcp) {
  ASSERT_EQ(start(), 0);
  auto discover = wait_for(1, 100);
  ASSERT_TRUE(discover);
  // A ProxyDHCP offer too, which the flag makes the client ignore.
  reply(*discover, {.type = 2, .yiaddr = 0, .options = {opt_text(60, "PXEClient")}, .server_id = proxy_ip},
        proxy_ip);
  // Suboption 176 of option 175 with the value 1 is the flag. It comes after the ProxyDHCP offer,
  // so an offer already held must be dropped as well.
  reply(*discover, {.type = 2, .options = {opt(175, opt(176, {1}))}});
  settle();
  std::vector<sent_packet> requests = of_type(3);
  ASSERT_EQ(requests.size(), 1u) << "requested without waiting";
  EXPECT_LT(requests[0].at_ms, 100u);
  reply(requests[0], {.type = 5});
  settle();
  EXPECT_EQ(status(), 0);
  // Leaves time for a late ProxyDHCP request to show up before its absence is checked.
  pump(3000);
  for (const sent_packet& p : packets) EXPECT_NE(p.port, 4011);
  EXPECT_EQ(vesk::cfg_find_child(nullptr, "proxydhcp"), nullptr);
}

TEST_F(DhcpClient, ACombinedOfferBecomesProxyDhcpRightAfterTheAck) {
  ASSERT_EQ(start(), 0);
  auto discover = wait_for(1, 100);
  ASSERT_TRUE(discover);
  // The PXEClient class together with a real address makes one message serve as both the DHCP
  // offer and the ProxyDHCP offer.
  reply(*discover, {.type = 2, .siaddr = ip4(10, 0, 0, 9), .file = "pxe.efi", .options = {opt_text(60, "PXEClient")}});
  settle();
  std::vector<sent_packet> requests = of_type(3);
  ASSERT_EQ(requests.size(), 1u) << "a ProxyDHCP offer makes the request go at once";
  EXPECT_EQ(requests[0].secs(), 2 * 4 + 2 + 1) << "second transmission, offer and ProxyDHCP offer held";
  reply(requests[0], {.type = 5});
  settle();
  EXPECT_EQ(status(), 0);
  // The ACK carried neither file nor next server, so these values can come just from the offer,
  // and no second server had to be asked.
  EXPECT_EQ(text_of("proxydhcp", vesk::setting_filename), "pxe.efi");
  EXPECT_EQ(ip_of("proxydhcp", vesk::setting_next_server), ip4(10, 0, 0, 9));
  for (const sent_packet& p : packets) EXPECT_NE(p.port, 4011);
}

TEST_F(DhcpClient, NoDiscoverWhileTheLinkIsBlocked) {
  vesk::ndev_block_link(wire->dev, 30 * vesk::efi_tick_rate());  // 30 s, longer than discovery would last
  ASSERT_EQ(start(), 0);
  pump(25000, 20);
  EXPECT_TRUE(packets.empty());
  EXPECT_FALSE(finished()) << "discovery does not time out during the block";
  vesk::ndev_unblock_link(wire->dev);
  // The same exchange carries on by itself after the block: nothing restarts it, and the first
  // discover has to leave within 1.1 seconds.
  EXPECT_TRUE(wait_for(1, 1100));
}

TEST_F(DhcpClient, RepliesThatAreShortOrForSomeoneElseAreDropped) {
  ASSERT_EQ(start(), 0);
  auto discover = wait_for(1, 100);
  ASSERT_TRUE(discover);
  uint32_t errors_before = wire->dev->rx_stats.bad;
  // A header cut short, with an option-like tail right where it ends.
  bytes full = reply_payload(*discover, {.type = 2, .options = {priority(0)}});
  // One byte less than the 240 bytes of header and cookie.
  inject_udp(bytes(full.begin(), full.begin() + 239));
  // Another transaction, and another client.
  bytes other_xid = full;
  other_xid[4] ^= 0xff;
  inject_udp(other_xid);
  bytes other_client = full;
  // Byte 33 is the last of the six address bytes that start at 28, so a comparison that stopped
  // early would miss the change.
  other_client[33] ^= 0xff;
  inject_udp(other_client);
  pump(2500);
  EXPECT_TRUE(of_type(3).empty());
  // The three bad messages are each counted as a receive error, so they were rejected by the
  // client and did not just vanish.
  EXPECT_EQ(wire->dev->rx_stats.bad - errors_before, 3u);
  // The exchange goes on and takes a proper offer.
  reply(*discover, {.type = 2});
  // The clock stands just past 2.5 s. The two-second wait is over by the expiry at 3 s, so the new
  // offer is requested there.
  EXPECT_TRUE(wait_for(3, 2000));
}

TEST_F(DhcpClient, ASecondDeviceCannotStartWhilePort68IsHeld) {
  fake_wire second({0x52, 0x54, 0x00, 0x65, 0x43, 0x21});
  second.attach_and_open();
  ASSERT_EQ(start(), 0);
  auto discover = wait_for(1, 100);
  ASSERT_TRUE(discover);
  int rc = vesk::ndev_start_configurator(second.dev, vesk::config_method_lookup("dhcp"));
  // Compares the errno alone, since the code comes from the layer that binds the port and carries
  // that file's number.
  EXPECT_TRUE(vesk::error_is(rc, errnum::eaddrinuse)) << std::hex << positive(rc);
  EXPECT_EQ(second.dev->configs[0].status, rc);
  // The first exchange is untouched: it takes its offer and its ACK.
  reply(*discover, {.type = 2, .options = {opt(175, opt(176, {1}))}});
  // The flag in the offer makes the request leave at once, so 100 ms is enough.
  auto request = wait_for(3, 100);
  ASSERT_TRUE(request);
  reply(*request, {.type = 5});
  settle();
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(ip_of("net0.dhcp", vesk::setting_ip), offered_ip);
  EXPECT_TRUE(second.sent.empty());
  second.detach();
}


// After the ACK, the ProxyDHCP server is asked on port 4011, by unicast.
TEST_F(DhcpClient, ProxyDhcpIsAskedOnPort4011AfterTheAck) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "never answered");
    wire = std::make_unique<fake_wire>(our_mac);
    wire->attach_and_open();
    ASSERT_EQ(start(), 0);
    auto discover = wait_for(1, 100);
    ASSERT_TRUE(discover);
    // The address is 0 and the class names PXEClient, so this offers boot information alone. The
    // ordinary offer that follows supplies the address.
    reply(*discover, {.type = 2, .yiaddr = 0, .options = {opt_text(60, "PXEClient:Arch:00000")}, .server_id = proxy_ip},
          proxy_ip);
    reply(*discover, {.type = 2});
    auto request = wait_for(3, 100);
    ASSERT_TRUE(request);
    reply(*request, {.type = 5, .options = {opt(1, be32_bytes(ip4(255, 255, 255, 0)))}});
    settle();
    EXPECT_FALSE(finished());
    // The stack resolves the server first.
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back().port, 0);
    EXPECT_EQ(packets.back().destination, proxy_ip);
    // Until this ARP reply arrives the request to port 4011 stays waiting and cannot be captured.
    wire->inject(eth_frame(our_mac, server_mac, 0x0806, arp_packet(2, server_mac, proxy_ip, our_mac, offered_ip)));
    pump(20);
    std::vector<sent_packet> asked;
    for (const sent_packet& p : packets)
      if (p.port == 4011) asked.push_back(p);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].destination, proxy_ip);
    EXPECT_EQ(asked[0].type(), 3);
    // The client now has its address and puts it in ciaddr, so the server can answer by unicast.
    EXPECT_EQ(asked[0].ciaddr(), offered_ip);
    EXPECT_EQ(asked[0].option(54), be32_bytes(proxy_ip));
    if (answered) {
      // Not from port 4011: ignored.
      reply(asked[0], {.type = 5, .yiaddr = 0, .siaddr = proxy_ip, .file = "wrong.efi", .server_id = proxy_ip},
            proxy_ip, 67, offered_ip);
      settle();
      EXPECT_FALSE(finished());
      // From port 4011 of another host that names the ProxyDHCP server: ignored.
      reply(asked[0], {.type = 5, .yiaddr = 0, .siaddr = proxy_ip, .file = "rogue.efi", .server_id = proxy_ip},
            ip4(10, 0, 0, 66), 4011, offered_ip);
      settle();
      EXPECT_FALSE(finished());
      EXPECT_EQ(vesk::cfg_find_child(nullptr, "proxydhcp"), nullptr);
      reply(asked[0], {.type = 5, .yiaddr = 0, .siaddr = proxy_ip, .file = "proxy.efi", .server_id = proxy_ip},
            proxy_ip, 4011, offered_ip);
      settle();
      EXPECT_EQ(status(), 0);
      EXPECT_EQ(text_of("proxydhcp", vesk::setting_filename), "proxy.efi");
      // The block belongs to the root and would outlive this wire. Left in place, it would make
      // the second pass find a ProxyDHCP block although nothing answered.
      vesk::cfg_unregister_block(vesk::cfg_find_child(nullptr, "proxydhcp"));
    } else {
      // Given up at the first expiry after 2 s in the state (3.75 s).
      pump(3500);
      // About 3.52 s have passed since the address was resolved, short of 3.75 s; the next pump
      // takes it to about 4.02 s.
      EXPECT_FALSE(finished());
      pump(500);
      EXPECT_EQ(status(), 0) << "the DHCP configuration stands without ProxyDHCP";
      EXPECT_EQ(vesk::cfg_find_child(nullptr, "proxydhcp"), nullptr);
      EXPECT_EQ(ip_of("net0.dhcp", vesk::setting_ip), offered_ip);
    }
    wire->detach();
    packets.clear();
  }
}

// Boot-server discovery from the PXE options of the tree.
class Pxebs : public DhcpClient {
 protected:
  static constexpr uint32_t our_ip = ip4(10, 0, 0, 20);
  void SetUp() override {
    DhcpClient::SetUp();
    // The request needs a source address and a route, so both are set up before discovery starts.
    configure(wire->dev, our_ip, ip4(255, 255, 255, 0));
  }
  // Stores at the root of the tree under a tag alone. The high byte of the tag is the outer option
  // and the low byte the suboption: 0x2b06 is 43.6. An empty value clears the option.
  static void store_option(uint32_t tag, const bytes& value) {
    vesk::setting_descriptor desc{};
    desc.name = "";
    desc.tag = tag;
    ASSERT_EQ(vesk::cfg_store(nullptr, &desc, value.data(), value.size()), 0);
  }
  // One 43.8 entry: type (as the stored bytes), count, addresses.
  static bytes servers_entry(uint8_t type_lo, uint8_t type_hi, std::vector<uint32_t> addresses) {
    // The count is one byte and is followed by four bytes for each address.
    bytes out = {type_lo, type_hi, uint8_t(addresses.size())};
    for (uint32_t a : addresses) {
      bytes b = be32_bytes(a);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
  // The destinations tried, in order (repeats of one destination folded).
  std::vector<uint32_t> destinations() const {
    // Retries fold into one entry. An ARP request counts with the address it asks for, so a
    // unicast server shows up in the list without its ARP being answered.
    std::vector<uint32_t> out;
    for (const sent_packet& p : packets)
      if (out.empty() || out.back() != p.destination) out.push_back(p.destination);
    return out;
  }
};

TEST_F(Pxebs, AttemptListsFromTheDiscoveryOptions) {
  constexpr uint32_t multicast = ip4(224, 0, 1, 2);
  const uint32_t a = ip4(10, 0, 0, 7), b = ip4(10, 0, 0, 8), c = ip4(10, 0, 0, 9);
  struct row {
    const char* name;
    // Without a value the control option is left absent, which is not the same row as one that
    // stores 0.
    std::optional<uint8_t> control;
    bytes servers;
    std::vector<uint32_t> expected;
  } rows[] = {
      {"multicast, broadcast, then the servers of the type", std::nullopt,
       cat(servers_entry(5, 0, {a, b}), servers_entry(6, 0, {c})), {multicast, broadcast_ip, a, b}},
      {"bit 1 leaves out the multicast", 2, servers_entry(5, 0, {a}), {broadcast_ip, a}},
      {"bit 0 leaves out the broadcast", 1, servers_entry(5, 0, {a}), {multicast, a}},
      {"an entry that runs past the option ends the walk", 3,
       cat(servers_entry(5, 0, {a}), bytes{5, 0, 2, 10, 0, 0, 9}), {a}},
      {"the type goes least significant byte first", 3,
       cat(servers_entry(0, 5, {c}), servers_entry(5, 0, {b})), {b}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.control) store_option(0x2b06, {*r.control});
    store_option(0x2b07, be32_bytes(multicast));
    store_option(0x2b08, r.servers);
    packets.clear();
    ASSERT_EQ(vesk::dhcpc_start_bootserver(&vesk::jobmon_iface, wire->dev, 5), 0);
    // Allows 7.5 s for each expected attempt and one second more, 31 s for a list of four, so that
    // the list is used up before the result is read.
    pump(7500 * r.expected.size() + 1000, 10);
    EXPECT_EQ(destinations(), r.expected);
    EXPECT_EQ(positive(vesk::jobmon_result), 0x4c106092u) << "every attempt went unanswered";
    // Cleared so that a later row without a control value really finds none. The other two options
    // are overwritten in each pass.
    store_option(0x2b06, {});
  }
}

// Bits 0 and 1 rule out broadcast and multicast, and the one listed server has type 6, so no
// attempt is left. The start call itself reports this, and port 68 must not stay bound.
TEST_F(Pxebs, ControlThreeWithoutServersOfTheTypeFailsAtOnce) {
  store_option(0x2b06, {3});
  store_option(0x2b08, servers_entry(6, 0, {ip4(10, 0, 0, 9)}));
  EXPECT_EQ(positive(vesk::dhcpc_start_bootserver(&vesk::jobmon_iface, wire->dev, 5)), 0x1c106082u);
  EXPECT_EQ(vesk::udp_port_unused(68), 68);
}

TEST_F(Pxebs, TheRequestAndTheAcceptList) {
  const uint32_t listed = ip4(10, 0, 0, 7), other = ip4(10, 0, 0, 9);
  store_option(0x2b06, {4});  // broadcast first, accept only the listed servers
  store_option(0x2b08, servers_entry(5, 0, {listed}));
  ASSERT_EQ(vesk::dhcpc_start_bootserver(&vesk::jobmon_iface, wire->dev, 5), 0);
  auto request = wait_for(3, 100);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->destination, broadcast_ip);
  EXPECT_EQ(request->port, 67);
  EXPECT_EQ(request->ciaddr(), our_ip);
  EXPECT_EQ(read_be16(&request->payload[10]), 0x8000) << "broadcast flag: the device has an address";
  // Two bytes of server type, least significant first, then two bytes for the layer, here 0.
  EXPECT_EQ(request->sub_option(43, 71), (bytes{0x05, 0x00, 0x00, 0x00}));

  const bytes item = opt(43, opt(71, {5, 0, 0, 0}));
  // Three replies that must be ignored go in before the good one: an unlisted server, the wrong
  // server type, and a source address that differs from the server id.
  reply(*request, {.type = 5, .yiaddr = 0, .file = "other.efi", .options = {item}, .server_id = other}, other, 4011,
        our_ip);
  reply(*request, {.type = 5, .yiaddr = 0, .file = "wrongtype.efi", .options = {opt(43, opt(71, {6, 0, 0, 0}))},
                   .server_id = listed},
        listed, 4011, our_ip);
  // Another host that names the listed server.
  reply(*request, {.type = 5, .yiaddr = 0, .file = "rogue.efi", .options = {item}, .server_id = listed}, other, 4011,
        our_ip);
  settle();
  // The replies are checked together: had one been accepted, its boot file would have made this
  // block.
  EXPECT_EQ(vesk::cfg_find_child(nullptr, "pxebs"), nullptr);
  reply(*request, {.type = 5, .yiaddr = 0, .file = "listed.efi", .options = {item}, .server_id = listed}, listed, 4011,
        our_ip);
  settle();
  EXPECT_EQ(vesk::jobmon_result, 0);
  EXPECT_EQ(text_of("pxebs", vesk::setting_filename), "listed.efi");
}


TEST_F(Pxebs, AServerAskedByUnicastAnswersFromItsOwnAddress) {
  const uint32_t server = ip4(10, 0, 0, 7), other = ip4(10, 0, 0, 9);
  store_option(0x2b06, {3});  // neither multicast nor broadcast: the listed server alone
  store_option(0x2b08, servers_entry(5, 0, {server}));
  ASSERT_EQ(vesk::dhcpc_start_bootserver(&vesk::jobmon_iface, wire->dev, 5), 0);
  pump(20);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.back().destination, server) << "the stack resolves the server first";
  // The client has a single server to ask and cannot send to it until this reply gives the MAC
  // address.
  wire->inject(eth_frame(our_mac, server_mac, 0x0806, arp_packet(2, server_mac, server, our_mac, our_ip)));
  auto request = wait_for(3, 100);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->destination, server);
  // A server asked by unicast is addressed on port 4011, whereas the broadcast attempt goes to
  // port 67.
  EXPECT_EQ(request->port, 4011);

  const bytes item = opt(43, opt(71, {5, 0, 0, 0}));
  reply(*request, {.type = 5, .yiaddr = 0, .file = "rogue.efi", .options = {item}, .server_id = server}, other, 4011,
        our_ip);
  settle();
  EXPECT_EQ(vesk::cfg_find_child(nullptr, "pxebs"), nullptr) << "another host naming the server is ignored";
  reply(*request, {.type = 5, .yiaddr = 0, .file = "boot.efi", .options = {item}, .server_id = server}, server, 4011,
        our_ip);
  settle();
  EXPECT_EQ(vesk::jobmon_result, 0);
  EXPECT_EQ(text_of("pxebs", vesk::setting_filename), "boot.efi");
}

TEST_F(DhcpClient, EveryRecordComesBackWhenTheDeviceGoes) {
  ASSERT_EQ(start(), 0);
  auto discover = wait_for(1, 100);
  ASSERT_TRUE(discover);
  // The flag skips the wait for ProxyDHCP, so the first exchange is over before the second starts.
  reply(*discover, {.type = 2, .options = {opt(175, opt(176, {1}))}});
  auto request = wait_for(3, 100);
  ASSERT_TRUE(request);
  reply(*request, {.type = 5});
  settle();
  ASSERT_EQ(status(), 0);
  // A second exchange still running when the device goes.
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(wait_for(1, 100));
  // Detaching has to cancel the running exchange and free its socket, timer and packets. The
  // census began before the wire was made, so the device's own memory must be back too.
  wire->detach();
  wire->sent.clear();
  EXPECT_EQ(vesk::udp_port_unused(68), 68);
  expect_heap_back();
}


TEST_F(Pxebs, TheCommandBackEndWaitsInTheJobMonitor) {
  vesk::test::console_install consoles;
  // The call under test does not return until the job ends, so pump cannot drive the stack. The
  // background processes started here do that from inside the wait.
  vesk::bgproc_start_permanent();
  // The job monitor does not halt; let every tick read move the clock.
  state().tick_read_step_ns = 100'000;
  store_option(0x2b06, {3});
  EXPECT_EQ(positive(vesk::bootserver_discover_run(wire->dev, 5)), 0x1c106082u) << "nothing to try";
  // With the control option cleared, broadcast is allowed again, so this run has one attempt to
  // make and waits it out.
  store_option(0x2b06, {});
  EXPECT_EQ(positive(vesk::bootserver_discover_run(wire->dev, 5)), 0x4c106092u) << "no boot server answered";
  std::string output = vesk::test::console().take_output();
  // Searching backwards from position 0 can match just at the start, so this checks the prefix and
  // ignores what follows.
  EXPECT_EQ(output.rfind("PXEBS (net0 type 5)...", 0), 0u) << output;
  // The frames are gathered after the command has ended, so their recorded times mean nothing
  // here, but their order holds.
  collect();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.front().destination, broadcast_ip);
  EXPECT_EQ(packets.front().port, 67);
}

// The packets handed to a booted image, built from the settings the
// exchange left.
TEST_F(DhcpClient, PxeBaseCodePacketsFromTheSettings) {
  ASSERT_EQ(start(), 0);
  auto discover = wait_for(1, 100);
  ASSERT_TRUE(discover);
  reply(*discover, {.type = 2, .siaddr = ip4(10, 0, 0, 9), .file = "pxe.efi", .options = {opt_text(60, "PXEClient")}});
  auto request = wait_for(3, 100);
  ASSERT_TRUE(request);
  // The ACK names another boot file than the offer did, so the checks below can tell which source
  // a packet was built from.
  reply(*request, {.type = 5, .file = "dhcp.efi", .options = {opt(1, be32_bytes(ip4(255, 255, 255, 0)))}});
  settle();
  ASSERT_EQ(status(), 0);

  std::vector<uint8_t> buf(1024);
  ASSERT_EQ(vesk::pxe_dhcp_discover(wire->dev, buf.data(), buf.size()), 0);
  // Wrapping the buffer in a sent_packet makes the option readers usable. The unused rest of the
  // buffer does no harm, as the walk stops at the end mark.
  sent_packet pxe_discover{0, 0, 67, buf};
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(pxe_discover.type(), 1);
  EXPECT_EQ(bytes(buf.begin() + 4, buf.begin() + 8), bytes(discover->payload.begin() + 4, discover->payload.begin() + 8))
      << "the transaction id of the exchange";
  EXPECT_EQ(pxe_discover.option(60), discover->option(60));

  // The buffer is used again, so the discover has to be checked before this call.
  ASSERT_EQ(vesk::pxe_dhcp_boot_ack(wire->dev, buf.data(), buf.size()), 0);
  sent_packet boot_ack{0, 0, 0, buf};
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(boot_ack.ciaddr(), offered_ip) << "the device's address";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[108])), "pxe.efi") << "the ProxyDHCP boot file";
  EXPECT_EQ(read_be32(&buf[20]), ip4(10, 0, 0, 9));

  // Without ProxyDHCP or boot-server answers it is the plain ACK.
  vesk::cfg_unregister_block(vesk::cfg_find_child(nullptr, "proxydhcp"));
  // With the ProxyDHCP block gone, the same call falls back to the DHCP settings, and the boot
  // file changes from pxe.efi to dhcp.efi.
  ASSERT_EQ(vesk::pxe_dhcp_boot_ack(wire->dev, buf.data(), buf.size()), 0);
  sent_packet ack{0, 0, 0, buf};
  EXPECT_EQ(ack.type(), 5);
  EXPECT_EQ(read_be32(&buf[16]), offered_ip) << "yiaddr from the ip setting";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[108])), "dhcp.efi");
  EXPECT_EQ(ack.option(1), be32_bytes(ip4(255, 255, 255, 0)));
}


// A link whose addresses are longer than chaddr (IPoIB has 20 bytes).
TEST_F(DhcpClient, ALongLinkAddressFillsChaddrOnlyAndTheClientIdentifierWhole) {
  // A changed copy stands in for the device's link layer, so the shared original is not altered.
  vesk::link_layer long_link = *wire->dev->ll;
  long_link.protocol = vesk::be16::from_host(32);
  long_link.link_address_length = 20;
  const vesk::link_layer* saved = wire->dev->ll;
  wire->dev->ll = &long_link;
  for (int i = 0; i < 20; i++) wire->dev->link_address[i] = uint8_t(0xa0 + i);

  std::vector<uint8_t> buf(552);
  vesk::dhcp_message message{};
  ASSERT_EQ(vesk::dhcpc_build_request(&message, wire->dev, vesk::dhcp_type::discover, 7, vesk::in_addr{}, buf.data(),
                                      buf.size()),
            0);
  // The copy lives on this function's stack, so the device must have its own link layer back
  // before the fixture detaches it.
  wire->dev->ll = saved;
  EXPECT_EQ(buf[1], 32);
  // The length field says 20 although chaddr has room for just 16 bytes.
  EXPECT_EQ(buf[2], 20);
  for (int i = 0; i < 16; i++) EXPECT_EQ(buf[28 + i], 0xa0 + i);
  // Bytes 28 to 43 are chaddr. Copying all 20 bytes would write the last four over the start of
  // sname at 44.
  for (size_t i = 44; i < 236; i++) ASSERT_EQ(buf[i], 0) << "nothing spills into sname at " << i;
  sent_packet p{0, 0, 0, buf};
  // The identifier is the hardware type and then all 20 address bytes, 21 in total, so nothing is
  // lost that chaddr had to cut.
  bytes id = {32};
  for (int i = 0; i < 20; i++) id.push_back(uint8_t(0xa0 + i));
  EXPECT_EQ(p.option(61), id);
}

TEST_F(DhcpClient, ABufferTooSmallForTheTemplateIsRefused) {
  // The template options take 3, 4, 4, 5, 34, 6 and 24 bytes, which is exactly the 80 left after
  // the fixed part. There is no room for the end mark or for the options added later.
  std::vector<uint8_t> buf(240 + 80);
  vesk::dhcp_message message{};
  EXPECT_EQ(positive(vesk::dhcpc_build_request(&message, wire->dev, vesk::dhcp_type::discover, 7, vesk::in_addr{},
                                               buf.data(), buf.size())),
            0x3410608bu);
}

}  // namespace
