// IP over InfiniBand through the real stack: the device comes up through
// the subnet manager's configuration and the broadcast join, ARP crosses
// in the IPoIB form, ICMP, UDP and DHCP reach the second node of the
// fabric, and the whole link dissects in tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/open.h"
#include "drivers/net/dhcp_across.h"
#include "net/infiniband/ipoib.h"
#include "net/net_fixture.h"
#include "net/netdevice.h"
#include "net/udp.h"
#include "protocols.h"
#include "support/fake_ib.h"
#include "support/temp_file.h"

namespace {

using namespace vesk::test;
using namespace net_test;

constexpr uint32_t host_ip = ip4(192, 168, 7, 2);
constexpr uint32_t peer_ip = ip4(192, 168, 7, 1);

// Codes and texts as the link status shows them.
constexpr uint32_t initialising = 0x1a136194;
constexpr uint32_t armed = 0x1a136294;
constexpr uint32_t joining = 0x1a474194;

std::string text_of(int code) {
  std::string text = vesk::strerror(code);
  return text.substr(0, text.find(" ("));
}

// The link states the device went through, as the network-device hooks
// see them.
std::vector<int> link_states;
void record_link(vesk::network_device* dev) {
  if (link_states.empty() || link_states.back() != dev->link_status) link_states.push_back(dev->link_status);
}
constexpr vesk::ndev_hook recording_hooks[] = {{"record", nullptr, record_link, nullptr}};

class IpoibTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    link_states.clear();
    hca = std::make_unique<fake_hca>();
    hca->capture = &capture;
    fabric_config config;
    config.peer_ip = peer_ip;
    fabric = std::make_unique<ib_fabric>(*hca, config);
    ASSERT_EQ(hca->register_port(), 0);
    netdev = static_cast<vesk::network_device*>(hca->dev->owner_priv);
    ASSERT_NE(netdev, nullptr);
  }
  void TearDown() override {
    fabric.reset();
    hca.reset();
  }

  void bring_up() {
    ASSERT_EQ(vesk::ndev_open_device(netdev), 0);
    ib_run();
    fabric->bring_up_port();
    ib_run();
    ASSERT_EQ(netdev->link_status, 0);
  }

  // Sends the datagram until the peer has it: the first tries are lost to
  // the ARP and path lookups, as on a real fabric.
  void udp_until_delivered(xfer_sink& sink, const bytes& data) {
    size_t before = fabric->udp_received.size();
    for (int i = 0; i < 20 && fabric->udp_received.size() == before; i++) {
      ASSERT_EQ(sink.send(data), 0);
      for (int j = 0; j < 10; j++) ib_run(100);
    }
    ASSERT_EQ(fabric->udp_received.size(), before + 1);
  }

  std::string pcap(const std::string& name) {
    std::string path = vesk::test::temp_file(name + ".pcap");
    EXPECT_TRUE(capture.write(path));
    return path;
  }

  ib_capture capture;
  std::unique_ptr<fake_hca> hca;
  std::unique_ptr<ib_fabric> fabric;
  vesk::network_device* netdev = nullptr;
};

TEST_F(IpoibTest, ComesUpThroughInitialisingArmedAndJoining) {
  vesk::table_override<vesk::ndev_hook> hooks(vesk::ndev_hooks, recording_hooks);
  EXPECT_EQ(std::string(netdev->ll->name), "IPoIB");
  // The GUID 02:11:22:33:44:55:66:77 gives the link address 02:11:22:55:66:77.
  EXPECT_EQ(bytes(netdev->link_address, netdev->link_address + 6), (bytes{0x02, 0x11, 0x22, 0x55, 0x66, 0x77}));

  ASSERT_EQ(vesk::ndev_open_device(netdev), 0);
  auto* state = static_cast<vesk::ipoib_netdev_state*>(netdev->priv);
  ASSERT_NE(state->qp, nullptr);
  EXPECT_EQ(state->cq->entries, 8u);
  EXPECT_EQ(state->qp->type, vesk::ib_qpt_ud);
  EXPECT_EQ(state->qp->send.entries, 2u);
  EXPECT_EQ(state->qp->recv.entries, 4u);
  EXPECT_EQ(state->qp->recv.fill, 4u);
  EXPECT_EQ(state->local.qpn.host(), state->qp->qpn);
  ib_run();
  EXPECT_EQ(positive(netdev->link_status), initialising);
  EXPECT_EQ(text_of(netdev->link_status), "Initialising");
  EXPECT_TRUE(hca->attached.empty()) << "no join before the port is Active";

  fabric->sa_silent = true;
  fabric->bring_up_port();
  EXPECT_EQ(hca->dev->lid, 0x0012);
  EXPECT_EQ(positive(netdev->link_status), joining);
  EXPECT_EQ(text_of(netdev->link_status), "Joining");
  ASSERT_EQ(hca->attached.size(), 1u);
  EXPECT_EQ(hca->attached[0], fabric->broadcast_gid());

  // The join is sent again from the retry timer and now answered.
  fabric->sa_silent = false;
  ib_run(300);
  EXPECT_EQ(netdev->link_status, 0);
  EXPECT_EQ(hca->dev->port_state, vesk::ib_port_active);

  std::vector<uint32_t> seen;
  for (int code : link_states) seen.push_back(positive(code));
  std::vector<uint32_t> sequence = {initialising, armed, joining, 0};
  EXPECT_TRUE(std::search(seen.begin(), seen.end(), sequence.begin(), sequence.end()) != seen.end());
  EXPECT_EQ(text_of(-static_cast<int>(armed)), "Armed");

  // Closing leaves the group with a Delete and ends the port's channels.
  size_t sa_before = fabric->to_sa.size();
  vesk::ndev_close_device(netdev);
  ASSERT_EQ(fabric->to_sa.size(), sa_before + 1);
  EXPECT_EQ(fabric->to_sa.back().payload[3], 0x15);
  EXPECT_TRUE(hca->attached.empty());
  EXPECT_EQ(hca->closes, 1);
}

TEST_F(IpoibTest, ArpUdpAndIcmpWithTheSecondNode) {
  bring_up();
  configure(netdev, host_ip, ip4(255, 255, 255, 0));
  constexpr vesk::socket_factory udp_only[] = {
      {vesk::socket_kind::datagram, vesk::socket_family::ipv4, vesk::udp_socket_open}};
  vesk::table_override<vesk::socket_factory> factories(vesk::socket_factories, udp_only);
  xfer_sink sink;
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, 7);
  ASSERT_EQ(vesk::opener_open_socket(&sink.xfer, vesk::socket_kind::datagram, &peer, nullptr), 0);
  udp_until_delivered(sink, {'p', 'i', 'n', 'g'});
  EXPECT_EQ(fabric->udp_received.back(), (bytes{'p', 'i', 'n', 'g'}));
  ib_run(10);
  ASSERT_EQ(sink.received.size(), 1u);
  EXPECT_EQ(sink.received[0].data, (bytes{'g', 'n', 'i', 'p'}));

  // The ARP request left in the IPoIB form: hardware type 32, 20-byte
  // addresses, our QPN and GID as sender, a zero target.
  const ib_wire_packet* request = nullptr;
  for (const ib_wire_packet& p : fabric->to_peer)
    if (p.payload.size() >= 4 && p.payload[0] == 0x08 && p.payload[1] == 0x06) request = &p;
  ASSERT_NE(request, nullptr);
  const uint8_t* arp = request->payload.data() + 4;
  ASSERT_EQ(request->payload.size(), 4u + 8 + 2 * 24);
  EXPECT_EQ(read_be16(arp), 32);
  EXPECT_EQ(arp[4], 20);
  EXPECT_EQ(read_be16(arp + 6), 1);
  EXPECT_EQ(read_be32(arp + 8), request->sqpn);
  gid_bytes sender;
  std::memcpy(sender.data(), arp + 12, 16);
  EXPECT_EQ(sender, fabric->host_gid());
  EXPECT_EQ(bytes(arp + 32, arp + 52), bytes(20, 0));
  EXPECT_EQ(read_be32(arp + 52), peer_ip);
  EXPECT_EQ(request->dlid, fabric->cfg.mlid);
  EXPECT_EQ(request->dgid, fabric->broadcast_gid());
  EXPECT_EQ(request->qkey, fabric->cfg.group_qkey) << "the Q_Key the join gave";

  // The peer's reply filled the map: it stands behind the peer's QPN and
  // LID made a 6-byte address.
  auto* state = static_cast<vesk::ipoib_netdev_state*>(netdev->priv);
  const uint8_t peer_mac[6] = {0x02, 0x00, 0x00, 0x99, 0x00, 0x20};
  const vesk::ipoib_hw_address* known = vesk::ipoib_map_find(state, peer_mac);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->qpn.host(), fabric->cfg.peer_qpn);

  // The peer pings us; the stack answers through the known peer.
  fabric->peer_ping(host_ip, 0x4242, 1, {'a', 'b', 'c'});
  ib_run(10);
  ASSERT_EQ(fabric->icmp_replies.size(), 1u);
  EXPECT_EQ(fabric->icmp_replies[0], icmp_echo(0, 0x4242, 1, {'a', 'b', 'c'}));
  sink.close();

  // tshark reads every packet and shows the headers, the subnet
  // management and administration records and ARP's hardware type 32.
  std::string path = pcap("ipoib_exchange");
  std::string flagged = ib_pcap_problems(path);
  EXPECT_EQ(flagged, "");
  std::string summary = ib_tshark(path, "");
  EXPECT_EQ(static_cast<size_t>(std::count(summary.begin(), summary.end(), '\n')), capture.frames.size());
  std::string fields = ib_tshark(path, "-V");
  for (const char* wanted :
       {"Local Route Header", "Link Next Header: 0x3", "Base Transport Header", "Partition Key: 65535",
        "DETH - Datagram Extended Transport Header", "Queue Key: 0x0000000000000b1b",
        // NodeInfo and PortInfo as our agent answered them.
        "SubnGetResp(NodeInfo)", "NodeGUID: 0x02112233445566f7", "PortGUID: 0x0211223344556677",
        "SubnGetResp(PortInfo)", "GidPrefix: 0xfe80000000000000", "LID: 0x0012", "MasterSMLID: 0x0001",
        // The subnet administrator's records.
        "SubnAdmGet(PathRecord)", "Component Mask: 0x000000000000000c", "DGID: ff12:401b:ffff::ffff:ffff",
        "SubnAdmSet(MCMemberRecord)", "Component Mask: 0x0000000000010003", "Q_Key: 0x00000b1b",
        "Hardware type: InfiniBand (32)", "Hardware size: 20", "Internet Control Message Protocol",
        "User Datagram Protocol"})
    EXPECT_NE(fields.find(wanted), std::string::npos) << wanted;

  // Under memory pressure the reclaimer gives the peer back.
  EXPECT_EQ(vesk::ipoib_map_reclaim(), 1u);
  EXPECT_EQ(vesk::ipoib_map_reclaim(), 0u);
  EXPECT_EQ(vesk::ipoib_map_find(state, peer_mac), nullptr);
}

TEST_F(IpoibTest, ABurstLargerThanTheSendQueueWaitsInsteadOfBeingLost) {
  bring_up();
  configure(netdev, host_ip, ip4(255, 255, 255, 0));
  constexpr vesk::socket_factory udp_only[] = {
      {vesk::socket_kind::datagram, vesk::socket_family::ipv4, vesk::udp_socket_open}};
  vesk::table_override<vesk::socket_factory> factories(vesk::socket_factories, udp_only);
  xfer_sink sink;
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, 7);
  ASSERT_EQ(vesk::opener_open_socket(&sink.xfer, vesk::socket_kind::datagram, &peer, nullptr), 0);
  udp_until_delivered(sink, {'0'});

  // Five datagrams at once, with the peer and its path known: the send
  // queue holds two, the rest wait for completions.
  size_t before = fabric->udp_received.size();
  for (uint8_t i = 1; i <= 5; i++) ASSERT_EQ(sink.send({uint8_t('0' + i)}), 0);
  for (int j = 0; j < 10; j++) ib_run(100);
  ASSERT_EQ(fabric->udp_received.size(), before + 5);
  for (uint8_t i = 1; i <= 5; i++) EXPECT_EQ(fabric->udp_received[before + i - 1], (bytes{uint8_t('0' + i)}));
  sink.close();
}

TEST_F(IpoibTest, DhcpCompletesAgainstAServerOnTheFabric) {
  bring_up();
  fabric->cfg.peer_ip = dhcp_across::dhcp_server_ip;
  fabric->dhcp_server = [](const bytes& packet) {
    bytes frame(14, 0);
    frame[12] = 0x08;
    frame.insert(frame.end(), packet.begin(), packet.end());
    bytes answer = dhcp_across::dhcp_answer(frame);
    return answer.empty() ? answer : bytes(answer.begin() + 14, answer.end());
  };
  ASSERT_EQ(vesk::ndev_start_configurator(netdev, vesk::config_method_lookup("dhcp")), 0);
  for (int i = 0; i < 30000 && netdev->configs[0].status == vesk::ndev_config_incomplete; i++) ib_run(1);
  EXPECT_EQ(netdev->configs[0].status, 0);
  vesk::settings_block* block = vesk::cfg_find_block((std::string(netdev->name) + ".dhcp").c_str());
  ASSERT_NE(block, nullptr);
  uint8_t raw[4] = {};
  ASSERT_EQ(vesk::cfg_fetch_raw(block, &vesk::setting_ip, raw, 4), 4);
  EXPECT_EQ(read_be32(raw), dhcp_across::leased_ip);

  // The DISCOVER asks for broadcast replies and names the client by the
  // link layer's protocol byte and its 6-byte link address.
  ASSERT_FALSE(fabric->dhcp_seen.empty());
  const bytes& discover = fabric->dhcp_seen[0];
  const uint8_t* bootp = discover.data() + (discover[0] & 0xf) * 4 + 8;
  EXPECT_EQ(read_be16(bootp + 10), 0x8000);
  bytes client_id;
  size_t length = discover.size() - static_cast<size_t>(bootp - discover.data());
  for (size_t i = 240; i + 1 < length && bootp[i] != 255; i += bootp[i] ? 2 + bootp[i + 1] : 1)
    if (bootp[i] == 61) client_id.assign(bootp + i + 2, bootp + i + 2 + bootp[i + 1]);
  EXPECT_EQ(client_id, (bytes{0x01, 0x02, 0x11, 0x22, 0x55, 0x66, 0x77}));

  std::string path = pcap("ipoib_dhcp");
  EXPECT_EQ(ib_pcap_problems(path), "");
  std::string types = ib_tshark(path, "-Y dhcp -T fields -e dhcp.option.dhcp");
  EXPECT_NE(types.find("1\n"), std::string::npos) << types;
  EXPECT_NE(types.find("5\n"), std::string::npos) << types;
}

bytes with_encap(uint16_t type, const bytes& body) {
  bytes p = {uint8_t(type >> 8), uint8_t(type), 0, 0};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST_F(IpoibTest, MalformedFramesAreRefusedOnBothPaths) {
  bring_up();
  configure(netdev, host_ip, ip4(255, 255, 255, 0));
  auto* state = static_cast<vesk::ipoib_netdev_state*>(netdev->priv);
  // An ARP header announcing 20-byte addresses, with only the sender's.
  bytes cut_arp = {0x00, 0x20, 0x08, 0x00, 20, 4, 0x00, 0x01};
  cut_arp.resize(8 + 20 + 4, 0x5a);
  struct rx_row {
    const char* name;
    bytes payload;
    uint32_t code;
  } rx_rows[] = {
      {"shorter than the encapsulation header", {0x08, 0x00}, 0x1d474098},
      {"IPv6 is not carried", with_encap(0x86dd, bytes(40, 0x60)), 0x3c474083},
      {"ARP cut inside its addresses", with_encap(0x0806, cut_arp), 0x1c474082},
  };
  for (const rx_row& row : rx_rows) {
    uint32_t before = error_count(netdev->rx_stats, row.code);
    fabric->peer_raw(state->qp->qpn, row.payload);
    ib_run();
    EXPECT_EQ(error_count(netdev->rx_stats, row.code), before + 1) << row.name;
  }
  const uint8_t peer_mac[6] = {0x02, 0x00, 0x00, 0x99, 0x00, 0x20};
  EXPECT_EQ(vesk::ipoib_map_find(state, peer_mac), nullptr) << "a cut ARP teaches nothing";

  const mac_address ours = {netdev->link_address[0], netdev->link_address[1], netdev->link_address[2],
                            netdev->link_address[3], netdev->link_address[4], netdev->link_address[5]};
  const mac_address stranger = {0x02, 0x00, 0x00, 0x77, 0x00, 0x31};
  struct tx_row {
    const char* name;
    bytes frame;
    uint32_t code;
  } tx_rows[] = {
      {"shorter than the link header", bytes(10, 0), 0x1c474082},
      {"IPv6 is not carried", eth_frame(broadcast_mac, ours, 0x86dd, bytes(40, 0x60)), 0x3c474083},
      {"unknown peer, not IPv4", eth_frame(stranger, ours, 0x88b5, bytes(46, 0)), 0x3e47428e},
      {"ARP reply for an unknown peer", eth_frame(broadcast_mac, ours, 0x0806, arp_packet(2, ours, host_ip, stranger, peer_ip)),
       0x3e47418e},
  };
  for (const tx_row& row : tx_rows) {
    vesk::iochunk_handle chunk = vesk::iochunk_new(row.frame.size() + 128);
    vesk::iochunk_reserve(chunk.get(), 64);
    std::memcpy(vesk::iochunk_put(chunk.get(), row.frame.size()), row.frame.data(), row.frame.size());
    EXPECT_EQ(positive(vesk::ndev_send(netdev, chunk.take())), row.code) << row.name;
    ib_run();
  }
  // IPv4 to an unknown peer asks for it by ARP: the first time the ARP
  // request itself waits for the broadcast group's path (and that is the
  // answer), the second time it leaves and the frame is refused.
  auto send_ipv4_to_stranger = [&](size_t ipv4_length = SIZE_MAX) {
    bytes frame = eth_frame(stranger, ours, 0x0800,
                            ipv4_packet(host_ip, ip4(192, 168, 7, 9), 17,
                                        udp_datagram(host_ip, ip4(192, 168, 7, 9), 5, 6, {1})));
    if (ipv4_length != SIZE_MAX) frame.resize(14 + ipv4_length);
    vesk::iochunk_handle chunk = vesk::iochunk_new(frame.size() + 128);
    vesk::iochunk_reserve(chunk.get(), 64);
    std::memcpy(vesk::iochunk_put(chunk.get(), frame.size()), frame.data(), frame.size());
    return positive(vesk::ndev_send(netdev, chunk.take()));
  };
  EXPECT_EQ(send_ipv4_to_stranger(), 0x2d1c608eu);
  ib_run();
  EXPECT_TRUE(fabric->to_peer.empty());
  EXPECT_EQ(send_ipv4_to_stranger(), 0x3e47438eu);
  ib_run();
  ASSERT_EQ(fabric->to_peer.size(), 1u);
  // A bare 20-byte header is enough to ask; less is not IPv4 to us.
  EXPECT_EQ(send_ipv4_to_stranger(20), 0x3e47438eu);
  EXPECT_EQ(send_ipv4_to_stranger(19), 0x3e47428eu);
  ib_run();
  ASSERT_EQ(fabric->to_peer.size(), 2u);
  const bytes& last = fabric->to_peer.back().payload;
  ASSERT_EQ(last.size(), 4u + 56);
  EXPECT_EQ(read_be16(&last[0]), 0x0806);
  EXPECT_EQ(read_be32(&last[4 + 52]), ip4(192, 168, 7, 9));
  EXPECT_EQ(read_be32(&last[4 + 28]), host_ip) << "the frame's source as sender";

  // A port that left Active sends nothing.
  hca->link_event(vesk::ib_port_armed);
  ib_run();
  EXPECT_EQ(positive(netdev->link_status), armed);
  bytes frame = eth_frame(broadcast_mac, ours, 0x0800, ipv4_packet(host_ip, 0xffffffff, 17, udp_datagram(host_ip, 0xffffffff, 5, 6, {1})));
  vesk::iochunk_handle chunk = vesk::iochunk_new(frame.size() + 128);
  vesk::iochunk_reserve(chunk.get(), 64);
  std::memcpy(vesk::iochunk_put(chunk.get(), frame.size()), frame.data(), frame.size());
  EXPECT_EQ(positive(vesk::ndev_send(netdev, chunk.take())), 0x28474090u);
}

TEST_F(IpoibTest, ANewPartitionKeyMovesTheBroadcastGroupAtTheNextPortChange) {
  bring_up();
  // The subnet manager sets the partition table (the adapter cannot apply
  // it, and says so, but the key is taken).
  bytes table(64, 0);
  table[0] = 0x81;
  table[1] = 0x23;
  bytes answer = fabric->smp(0x02, 0x0016, 0, table, false);
  ASSERT_EQ(answer.size(), 256u);
  EXPECT_EQ(read_be16(&answer[4]), 3);
  EXPECT_EQ(read_be16(&answer[64]), 0x8123);
  size_t before = fabric->to_sa.size();
  hca->link_event(vesk::ib_port_active);
  ib_run();
  ASSERT_GE(fabric->to_sa.size(), before + 2);
  EXPECT_EQ(fabric->to_sa[before].payload[3], 0x15) << "the old group is left";
  const bytes& join = fabric->to_sa[before + 1].payload;
  EXPECT_EQ(join[3], 0x02);
  EXPECT_EQ(read_be16(&join[56 + 4]), 0x8123) << "the new key in the broadcast GID";
  ASSERT_EQ(hca->attached.size(), 1u);
  EXPECT_EQ(hca->attached[0][4], 0x81);
  EXPECT_EQ(netdev->link_status, 0);
}

}  // namespace
