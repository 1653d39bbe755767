// A fake InfiniBand fabric for host tests: a host channel adapter that
// builds whole packets in software (as the register-programmed adapters
// do), the link it sits on, and the far side of that link: a scripted
// subnet manager and subnet administrator, and a second node that speaks
// IP over InfiniBand (ARP, ICMP echo, a UDP echo and a DHCP server).
//
// The far side reads and writes packets with its own parser, written from
// the InfiniBand packet formats (LRH, GRH, BTH, DETH, MADs), never with
// the product's. Every packet on the link, both ways, is kept for a pcap
// of link type 247 (raw InfiniBand from the LRH on) that tshark dissects.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "drivers/bus/device.h"
#include "net/infiniband/ib_device.h"
#include "support/driver_bench.h"
#include "support/fake_wire.h"

namespace vesk::test {

using gid_bytes = std::array<uint8_t, 16>;
using guid_bytes = std::array<uint8_t, 8>;

// ---- Packets on the link ----

// One UD packet as the far side reads it.
struct ib_wire_packet {
  uint8_t vl = 0, sl = 0;
  uint16_t dlid = 0, slid = 0;
  bool grh = false;
  gid_bytes sgid{}, dgid{};
  uint8_t next_header = 0x1b, hop_limit = 0;
  // As read: the GRH's first word (version, traffic class, flow label).
  uint32_t grh_vtf = 0x60000000;
  uint8_t opcode = 0x64, pad = 0;
  uint16_t pkey = 0xffff;
  uint32_t dqpn = 0, psn = 0, qkey = 0, sqpn = 0;
  bytes payload;
  // As read: the LRH packet length (words) and the GRH payload length.
  uint16_t lrh_words = 0, grh_payload_length = 0;
};

// The packet as a port puts it on the link: headers, payload, pad, ICRC
// and VCRC (both CRCs left zero: nothing on this link checks them).
bytes ib_build_wire(const ib_wire_packet& p);
// Reads a whole wire packet; false when it is not a well-formed UD packet
// (lengths that disagree with the bytes included).
bool ib_parse_wire(const bytes& wire, ib_wire_packet* out);

// Every packet on the link, and the pcap of them. tshark is run on a copy
// whose link type is USER0 bound to its InfiniBand dissector, since the
// tshark of this host does not map link type 247 itself.
struct ib_capture : wire_capture {
  bool write(const std::string& path) const { return write_pcap(path, 247); }
};
// tshark's output for the capture at `path` with the extra arguments.
std::string ib_tshark(const std::string& path, const std::string& args);
// What is wrong with the packets of the capture at `path`, one line per
// fault ("frame N: ..."), or empty when every packet is sound. Each record
// is read here from the InfiniBand link formats: the LRH packet length
// must cover the frame exactly (the VCRC behind it), the frame must hold
// every header its LRH and GRH announce, and a packet to a multicast LID
// must carry a GRH. tshark's own verdict (a malformed or error-level
// packet) is added: its InfiniBand dissector names a bad LRH length in the
// summary only, and says nothing of a multicast packet without GRH.
std::string ib_pcap_problems(const std::string& path);

// ---- The host end of the link ----

// What the far side sees of the host's port: packets the port transmits
// reach `on_transmit`, packets the far side sends go in through `arrive`,
// and the port GUID names the host. The core's fake adapter below is one;
// an adapter model that walks a driver's queues is another.
class ib_link_end {
 public:
  virtual ~ib_link_end() = default;
  // A whole wire packet from the far side.
  virtual void arrive(const bytes& wire) = 0;
  virtual guid_bytes port_guid() const = 0;
  // Both directions, when set.
  ib_capture* capture = nullptr;
  // The far side's ear: every packet the port transmitted.
  std::function<void(const bytes&)> on_transmit;
};

// ---- The adapter ----

class fake_hca : public ib_link_end {
 public:
  explicit fake_hca(const guid_bytes& port_guid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
                    bool with_portinfo_apply = true);
  ~fake_hca() override;
  fake_hca(const fake_hca&) = delete;
  fake_hca& operator=(const fake_hca&) = delete;

  [[nodiscard]] int register_port();
  void unregister_port();

  // A packet from the far side; the queue pair it is for sees it at the
  // next poll of its completion queue.
  void arrive(const bytes& wire) override;
  guid_bytes port_guid() const override;
  // The physical port changes state; reported at the next event poll.
  void link_event(uint8_t port_state) { pending_state = port_state; }

  ib_port_device* dev = nullptr;
  hw_device parent{};

  // What the adapter saw.
  int opens = 0, closes = 0, qp_modifies = 0, portinfo_applies = 0;
  std::vector<gid_bytes> attached;
  // The address of the last send, as the core handed it over.
  ib_ud_addr last_av{};
  size_t dropped = 0;
  // Behaviour tests set.
  int portinfo_result = 0;
  uint8_t pending_state = 0;
  // Sends complete at the next poll unless held.
  bool hold_sends = false;

  struct completion {
    ib_qpair* qp;
    uint32_t slot;
  };
  std::deque<completion> sends_done;
  std::deque<bytes> inbound;
  std::map<ib_qpair*, uint64_t> recv_consumed;
  uint32_t next_qpn = 0x48;
  uint32_t next_cqn = 1;
  bool registered = false;
};

// ---- The far side ----

struct fabric_config {
  uint16_t sm_lid = 0x0001;
  uint16_t host_lid = 0x0012;
  uint16_t peer_lid = 0x0020;
  uint16_t mlid = 0xc001;
  uint32_t peer_qpn = 0x000099;
  uint32_t group_qkey = 0x00000b1b;
  guid_bytes peer_guid{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01};
  uint32_t peer_ip = 0;  // host order; 0: the node speaks no IP
};

class ib_fabric {
 public:
  ib_fabric(ib_link_end& host, const fabric_config& config = {});
  ~ib_fabric() { link.on_transmit = nullptr; }
  ib_fabric(const ib_fabric&) = delete;
  ib_fabric& operator=(const ib_fabric&) = delete;

  // The subnet manager configures the port: directed-route Gets of
  // NodeInfo and PortInfo, then PortInfo Sets (LID, prefix, SM LID, Armed,
  // then Active), each sent and answered in turn through the host's polls.
  void bring_up_port();
  // One SMP from the subnet manager to the host (directed route unless
  // lid-routed), returned answer or empty when none came.
  bytes smp(uint8_t method, uint16_t attr, uint32_t modifier, const bytes& data = {}, bool directed = true,
            uint8_t hop_pointer = 0, uint64_t tid = 0);
  void send_to_host(const ib_wire_packet& p);
  // The peer sends an IPoIB payload (encapsulation header included, as
  // given) to the host's queue pair `host_qpn`.
  void peer_raw(uint32_t host_qpn, const bytes& payload);
  // The peer sends an ICMP echo request to the host's UD queue pair (learnt
  // from the host's last packet to the peer).
  void peer_ping(uint32_t host_ip, uint16_t ident, uint16_t seq, const bytes& data);

  gid_bytes host_gid() const;
  gid_bytes peer_gid() const;
  gid_bytes broadcast_gid() const;

  fabric_config cfg;
  ib_link_end& link;
  // What reached each party.
  std::vector<ib_wire_packet> to_sm;      // SMP answers
  std::vector<ib_wire_packet> to_sa;      // subnet-administration requests
  std::vector<ib_wire_packet> to_peer;    // IPoIB packets the peer took
  std::vector<ib_wire_packet> malformed;  // what the far side could not read
  // The subnet administrator's behaviour.
  bool sa_silent = false;
  uint16_t sa_join_status = 0;
  uint16_t sa_path_status = 0;
  // More destinations the subnet administrator knows paths to.
  std::map<gid_bytes, uint16_t> paths;
  std::vector<bytes> udp_received;
  // ICMP echo replies the peer received, from the ICMP header on.
  std::vector<bytes> icmp_replies;
  // A DHCP server on the peer: given an IPv4 packet for port 67, the IPv4
  // packet it answers with (sent to the broadcast group), or none.
  std::function<bytes(const bytes&)> dhcp_server;
  std::vector<bytes> dhcp_seen;

 private:
  void transmitted(const bytes& wire);
  void answer_sa(const ib_wire_packet& p);
  void answer_peer(const ib_wire_packet& p);
  void peer_send(const gid_bytes& dgid, uint16_t dlid, uint32_t dqpn, uint16_t ethertype, const bytes& data);
  uint32_t psn_ = 0x100;
  uint32_t host_qpn_ = 0;
};

// Run the system's loop until quiet, with the clock moved on by `ms`.
void ib_run(uint64_t ms = 0);

}  // namespace vesk::test
