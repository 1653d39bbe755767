// A world for the name-resolution and transfer-protocol tests: one fake
// wire with our address 10.0.0.2 and a server 10.0.0.1 on it, the real
// resolver table, UDP sockets, and the DNS, IPv4 and TFTP change hooks.
// Tests play the servers: they read the datagrams the stack sent and
// inject the answers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/bgproc.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/open.h"
#include "core/table.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/frame.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/protocols/dns.h"
#include "net/protocols/resolv.h"
#include "net/protocols/tftp.h"
#include "net/udp.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/fake_platform.h"
#include "support/fake_wire.h"
#include "support/frame_layout.h"
#include "support/heap_census.h"
#include "support/socket_addresses.h"

namespace proto_test {

using namespace vesk::test;
using vesk::errnum;
using vesk::error_code_positive;

constexpr uint32_t positive(int code) { return vesk::error_positive(code); }

inline const mac_address our_mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline const mac_address peer_mac = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
inline constexpr uint32_t our_ip = ip4(10, 0, 0, 2);
inline constexpr uint32_t server_ip = ip4(10, 0, 0, 1);

inline constexpr vesk::settings_change_hook proto_hooks[] = {
    vesk::dns_settings_changed,
    vesk::ipv4_rebuild_routes,
    vesk::tftp_settings_changed,
};
inline constexpr vesk::socket_factory udp_only[] = {
    {vesk::socket_kind::datagram, vesk::socket_family::ipv4, vesk::udp_socket_open},
};

// A datagram the stack sent.
struct datagram {
  uint32_t dest_ip = 0;
  uint16_t sport = 0, dport = 0;
  bytes data;
};

// The requester end of a resolution.
struct resolve_sink {
  resolve_sink();
  ~resolve_sink();
  vesk::refcounter refcnt{0, vesk::refcounter_free_nothing};
  vesk::iface resolv;
  bool resolved = false;
  vesk::socket_address address{};
  int status = 1;  // 1: not closed
};

// A download consumer: writes every delivery at its absolute offset.
struct file_sink {
  file_sink();
  ~file_sink();
  vesk::refcounter refcnt{0, vesk::refcounter_free_nothing};
  vesk::iface xfer;
  std::string data;
  std::vector<int64_t> seeks;  // the offsets of empty deliveries
  uint64_t window = ~uint64_t{0};
  int seek_result = 0;  // returned for empty deliveries
  int store_result = 0;  // returned for data deliveries (then not stored)
  // Called before each data delivery is stored, with its offset (kept
  // outside: owners must be standard layout).
  std::function<void(int64_t offset)>* on_store = nullptr;
  int status = 1;       // 1: not closed
  bool done() const { return status != 1; }
  void close(int rc) { vesk::iface_close(&xfer, rc); }
};

class ProtoTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Stores a setting in the device's block (which runs the change hooks).
  void store(const vesk::setting_descriptor& which, const bytes& raw);
  void store_ip(const vesk::setting_descriptor& which, uint32_t address);
  void store_text(const vesk::setting_descriptor& which, const std::string& text);

  // Every datagram sent since the last call, oldest first (ARP and
  // anything else that is not UDP over IPv4 is skipped).
  std::vector<datagram> take_sent();
  void inject_udp(uint32_t src_ip, uint16_t sport, uint16_t dport, const bytes& data, uint32_t dst_ip = our_ip);

  std::unique_ptr<fake_wire> wire;
  vesk::table_override<vesk::settings_change_hook> hooks_{vesk::settings_change_hooks, proto_hooks};
  vesk::table_override<vesk::socket_factory> factories_{vesk::socket_factories, udp_only};
  heap_census heap_;
};

// ---- DNS wire format for the fake servers ----

bytes dns_encoded(const std::string& dotted);
// The dotted name and type of a query's question.
std::string dns_question_name(const bytes& query);
uint16_t dns_question_type(const bytes& query);
struct dns_record {
  std::string owner;  // dotted; empty: a pointer to the question name
  uint16_t type;
  bytes rdata;
};
// A response to the query (same id and question) with the records.
bytes dns_reply(const bytes& query, const std::vector<dns_record>& records, uint16_t flags = 0x8180);
bytes ipv4_rdata(uint32_t address);

}  // namespace proto_test
