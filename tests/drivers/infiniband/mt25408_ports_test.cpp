// The mt25408 ports through the real stack on the adapter model: IP over
// InfiniBand over the adapter's queues against the fake fabric's subnet
// manager, administrator and second node; and an Ethernet port carrying
// ARP and ICMP to a peer on the model's wire, with its VPD option block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/open.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband/mt25408.h"
#include "net/infiniband/ib_device.h"
#include "net/infiniband/ipoib.h"
#include "net/net_fixture.h"
#include "net/netdevice.h"
#include "net/udp.h"
#include "protocols.h"
#include "support/driver_bench.h"
#include "support/fake_ib.h"
#include "support/fake_mt25408.h"
#include "support/fake_vpd.h"
#include "support/temp_file.h"
#include "support/fake_wire.h"

namespace {

using namespace vesk::test;
using namespace net_test;

constexpr uint16_t location = vesk::pci_location(5, 0, 0);
constexpr uint32_t host_ip = ip4(192, 168, 9, 2);
constexpr uint32_t peer_ip = ip4(192, 168, 9, 1);


class Mt25408PortsTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    fn = std::make_unique<bench_function>(location, 0x15b3, 0x6340);
    fn->bar2();
    model = std::make_unique<mt25408_model>(*fn);
  }
  void TearDown() override {
    model.reset();
    fn.reset();
  }
  vesk::mt25408_adapter* adapter() const { return static_cast<vesk::mt25408_adapter*>(fn->func.priv); }
  const mt_command* find(uint32_t opcode, uint32_t op_mod, uint32_t in_mod) const {
    for (const mt_command& c : model->commands)
      if (c.opcode == opcode && c.op_mod == op_mod && c.in_mod == in_mod) return &c;
    return nullptr;
  }
  std::unique_ptr<bench_function> fn;
  std::unique_ptr<mt25408_model> model;
};

// ---- IP over InfiniBand ----

TEST_F(Mt25408PortsTest, IpoibRunsOverTheAdapterAgainstTheFabric) {
  model->port_caps = 1u << 24;
  ib_capture capture;
  model->ib_link(1).capture = &capture;
  fabric_config config;
  config.peer_ip = peer_ip;
  ib_fabric fabric(model->ib_link(1), config);
  ASSERT_EQ(fn->probe(), 0);
  vesk::ib_port_device* port = adapter()->ports[0].ibdev;
  auto* netdev = static_cast<vesk::network_device*>(port->owner_priv);
  ASSERT_NE(netdev, nullptr);
  // The port GUID the firmware answered at probe names the device:
  // 00:02:c9:03:00:10:20:31 gives 00:02:c9:10:20:31.
  EXPECT_EQ(bytes(netdev->link_address, netdev->link_address + 6), (bytes{0x00, 0x02, 0xc9, 0x10, 0x20, 0x31}));

  ASSERT_EQ(vesk::ndev_open_device(netdev), 0);
  ib_run();
  // The link trained: the open-port's event refreshed the port through
  // local MADs and found it Initialize.
  EXPECT_EQ(port->port_state, vesk::ib_port_initialize);
  fabric.bring_up_port();
  ib_run();
  ASSERT_EQ(netdev->link_status, 0);
  // The subnet manager's Sets reached the firmware through local MADs, and
  // the port learnt its state and LID back from it.
  EXPECT_EQ(model->ports[0].lid, 0x0012);
  EXPECT_EQ(model->ports[0].state, 4);
  EXPECT_EQ(port->lid, 0x0012);
  EXPECT_EQ(port->sm_lid, 0x0001);
  // The broadcast group's path and join went through the adapter's GSI
  // queue pair, and the group stands in the adapter's multicast table
  // with the IPoIB queue pair as its member.
  auto* ipoib = static_cast<vesk::ipoib_netdev_state*>(netdev->priv);
  ASSERT_GE(fabric.to_sa.size(), 2u);
  const gid_bytes group = fabric.broadcast_gid();
  auto entry = model->multicast().find(group[15] & 0x7f);
  ASSERT_NE(entry, model->multicast().end());
  EXPECT_EQ(read_be32(&entry->second[0x20]), ipoib->qp->qpn);
  EXPECT_TRUE(std::equal(group.begin(), group.end(), entry->second.begin() + 0x10));

  configure(netdev, host_ip, ip4(255, 255, 255, 0));
  constexpr vesk::socket_factory udp_only[] = {
      {vesk::socket_kind::datagram, vesk::socket_family::ipv4, vesk::udp_socket_open}};
  vesk::table_override<vesk::socket_factory> factories(vesk::socket_factories, udp_only);
  {
    xfer_sink sink;
    vesk::socket_address peer = sockaddr_ipv4(peer_ip, 7);
    ASSERT_EQ(vesk::opener_open_socket(&sink.xfer, vesk::socket_kind::datagram, &peer, nullptr), 0);
    // The first tries are lost to the ARP and path lookups.
    for (int i = 0; i < 20 && fabric.udp_received.empty(); i++) {
      ASSERT_EQ(sink.send({'m', 't', '2', '5'}), 0);
      for (int j = 0; j < 10; j++) ib_run(100);
    }
    ASSERT_EQ(fabric.udp_received.size(), 1u);
    EXPECT_EQ(fabric.udp_received[0], (bytes{'m', 't', '2', '5'}));
    ib_run(10);
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(sink.received[0].data, (bytes{'5', '2', 't', 'm'}));
    sink.close();
  }
  // The ARP request went to the broadcast group from our LID, and the
  // peer's reply came back to our queue pair by number.
  const ib_wire_packet* arp = nullptr;
  for (const ib_wire_packet& p : fabric.to_peer)
    if (p.payload.size() >= 4 && p.payload[0] == 0x08 && p.payload[1] == 0x06) arp = &p;
  ASSERT_NE(arp, nullptr);
  EXPECT_EQ(arp->dlid, fabric.cfg.mlid);
  EXPECT_EQ(arp->slid, 0x0012);
  EXPECT_EQ(arp->sqpn, ipoib->qp->qpn);
  EXPECT_EQ(arp->qkey, fabric.cfg.group_qkey);
  EXPECT_EQ(arp->sgid, fabric.host_gid());

  fabric.peer_ping(host_ip, 0x2540, 8, {'h', 'c', 'a'});
  ib_run(10);
  ASSERT_EQ(fabric.icmp_replies.size(), 1u);
  EXPECT_EQ(fabric.icmp_replies[0], icmp_echo(0, 0x2540, 8, {'h', 'c', 'a'}));
  EXPECT_EQ(model->ib_dropped, 0u);
  EXPECT_EQ(model->key_faults, 0u);
  // The management sends carry their headers in the work entry itself,
  // ending at 0x74, where the first data segment points.
  size_t management = 0;
  for (const mt25408_model::sent_entry& sent : model->sent) {
    if (sent.qpn != adapter()->special_qpn_base && sent.qpn != adapter()->special_qpn_base + 2) continue;
    const uint8_t* seg = sent.entry.data() + 0x10;
    uint64_t address = uint64_t{read_be32(seg + 8)} << 32 | read_be32(seg + 12);
    EXPECT_EQ(address + read_be32(seg), sent.at + 0x74);
    management++;
  }
  EXPECT_GE(management, 6u);

  // tshark reads every packet the adapter built and took.
  std::string path = vesk::test::temp_file("mt25408_ipoib.pcap");
  ASSERT_TRUE(capture.write(path));
  EXPECT_EQ(ib_pcap_problems(path), "");
  std::string summary = ib_tshark(path, "");
  EXPECT_EQ(static_cast<size_t>(std::count(summary.begin(), summary.end(), '\n')), capture.frames.size());

  vesk::ndev_close_device(netdev);
  EXPECT_FALSE(model->firmware_running);
  EXPECT_TRUE(model->qps.empty());
  EXPECT_TRUE(model->cqs.empty());
  fn->remove();
  expect_heap_back();
  EXPECT_TRUE(state().page_blocks.empty());
}

}  // namespace

// ---- Ethernet ----

// A host on the port's wire: it answers ARP for its address and echo
// requests, and keeps what it heard.
struct eth_peer {
  mac_address mac{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
  uint32_t ip = peer_ip;
  std::deque<bytes> heard;
  size_t frames = 0;
  std::vector<bytes> arp_replies, echo_replies, arp_requests;

  // Answers everything heard since the last call; the answers go onto the
  // port through the adapter.
  void answer(mt25408_model& model) {
    while (!heard.empty()) {
      bytes f = std::move(heard.front());
      heard.pop_front();
      if (f.size() < 14) continue;
      mac_address src;
      std::copy(f.begin() + 6, f.begin() + 12, src.begin());
      uint16_t type = read_be16(&f[12]);
      const uint8_t* body = f.data() + 14;
      if (type == 0x0806 && f.size() >= 14 + 28) {
        uint16_t op = read_be16(body + 6);
        if (op == 1) arp_requests.push_back(f);
        if (op == 2) arp_replies.push_back(f);
        if (op == 1 && read_be32(body + 24) == ip)
          model.eth_arrive(1, eth_frame(src, mac, 0x0806, arp_packet(2, mac, ip, src, read_be32(body + 14))));
      } else if (type == 0x0800 && f.size() >= 14 + 28 && body[9] == 1 && read_be32(body + 16) == ip) {
        size_t ihl = (body[0] & 0xf) * 4;
        const uint8_t* icmp = body + ihl;
        if (icmp[0] == 0) echo_replies.push_back(bytes(icmp, static_cast<const uint8_t*>(f.data() + f.size())));
      }
    }
  }
};

TEST_F(Mt25408PortsTest, AnEthernetPortCarriesArpAndIcmpAndKeepsItsOptionsInVpd) {
  // Port 1 runs as Ethernet, port 2 as InfiniBand.
  model->ports[0].caps = 2u << 24;
  model->ports[1].caps = 1u << 24;
  vpd_device vpd(fn->config());
  // Port 1's option field V5 holds a host name (checksum byte, option
  // 12 of 7 bytes); port 2's V6 is not there yet.
  bytes v5 = {0, 12, 7, 'e', 't', 'h', '-', 'o', 'n', 'e'};
  uint8_t sum = 0;
  for (uint8_t b : v5) sum = static_cast<uint8_t>(sum + b);
  v5[0] = static_cast<uint8_t>(-sum);
  bytes image = vpd_image("mt25408", {}, {{"V5", v5}}, 48);
  std::copy(image.begin(), image.end(), vpd.data.begin());
  eth_peer peer;
  model->on_eth_transmit = [&](uint32_t port, const bytes& frame) {
    EXPECT_EQ(port, 1u);
    peer.frames++;
    peer.heard.push_back(frame);
  };

  ASSERT_EQ(fn->probe(), 0);
  vesk::mt25408_port& port = adapter()->ports[0];
  vesk::network_device* netdev = port.netdev;
  ASSERT_EQ(vesk::ndev_find_by_name(netdev->name), netdev);
  const mac_address mac = model->ports[0].mac;
  EXPECT_EQ(bytes(netdev->hw_address, netdev->hw_address + 6), bytes(mac.begin(), mac.end()));
  EXPECT_EQ(bytes(netdev->link_address, netdev->link_address + 6), bytes(mac.begin(), mac.end()));
  // Only port 2 stands with the InfiniBand core.
  ASSERT_EQ(vesk::ib_port_list.next->next, &vesk::ib_port_list);
  EXPECT_EQ(vesk::ib_port_list.next, &adapter()->ports[1].ibdev->links);
  EXPECT_FALSE(model->firmware_running);
  // The option block over V5 stands under the device's settings.
  const std::string nvo_path = std::string(netdev->name) + ".nvo";
  vesk::settings_block* nvo = vesk::cfg_find_block(nvo_path.c_str());
  ASSERT_EQ(nvo, &port.nvo.settings);
  char name[32] = {};
  ASSERT_GT(vesk::cfg_fetch_string(nvo, &vesk::setting_hostname, name, sizeof name), 0);
  EXPECT_STREQ(name, "eth-one");

  model->commands.clear();
  ASSERT_EQ(vesk::ndev_open_device(netdev), 0);
  EXPECT_TRUE(model->firmware_running);
  ASSERT_NE(port.eth_qp, nullptr);
  uint32_t qpn = port.eth_qp->qpn;
  ASSERT_EQ(model->qps.count(qpn), 1u);
  EXPECT_EQ(model->qps[qpn].kind, mt25408_model::qp_kind::eth);
  EXPECT_EQ(port.eth_qp->send.entries, 2u);
  EXPECT_EQ(port.eth_qp->recv.entries, 4u);
  EXPECT_EQ(port.eth_cq->entries, 8u);
  const mt_command* general = find(0x00c, 1, 1);
  ASSERT_TRUE(general && general->input.size() == 1024);
  const std::pair<uint32_t, uint32_t> general_words[] = {
      {0x00, 0x00000007}, {0x04, 0x00000612}, {0x08, 0x00080000}, {0x0c, 0x00080000}, {0x10, 0}};
  for (auto [at, value] : general_words) EXPECT_EQ(read_be32(&general->input[at]), value) << at;
  const mt_command* steering = find(0x00c, 1, 0x101);
  ASSERT_TRUE(steering && steering->input.size() == 1024);
  const std::pair<uint32_t, uint32_t> steering_words[] = {{0x00, qpn},        {0x04, 0},
                                                          {0x08, 0x00000080}, {0x0c, 0x007e007f},
                                                          {0x14, qpn | 1u << 31}, {0x18, qpn | 1u << 31}};
  for (auto [at, value] : steering_words) EXPECT_EQ(read_be32(&steering->input[at]), value) << at;
  ASSERT_TRUE(find(0x009, 0, 1));
  // The Ethernet queue pair's path: all ones but the port bit.
  for (const mt_command& c : model->commands)
    if (c.opcode == 0x01a) EXPECT_EQ(read_be32(&c.input[0x10]), 0xff000000u);
  // The link comes up with the adapter's port event, seen at the poll.
  EXPECT_NE(netdev->link_status, 0);
  ib_run();
  EXPECT_EQ(netdev->link_status, 0);

  configure(netdev, host_ip, ip4(255, 255, 255, 0));
  auto exchange = [&] {
    for (int i = 0; i < 20; i++) {
      ib_run();
      peer.answer(*model);
    }
  };
  // The peer pings us: we ask for its address, and answer once we have it.
  ASSERT_TRUE(model->eth_arrive(
      1, eth_frame(mac, peer.mac, 0x0800, ipv4_packet(peer_ip, host_ip, 1, icmp_echo(8, 0x0408, 1, {'m', 'l', 'x'})))));
  exchange();
  ASSERT_EQ(peer.arp_requests.size(), 1u);
  const bytes& request = peer.arp_requests[0];
  EXPECT_EQ(bytes(request.begin(), request.begin() + 6), bytes(6, 0xff));
  EXPECT_EQ(read_be32(&request[14 + 14]), host_ip);
  EXPECT_EQ(read_be32(&request[14 + 24]), peer_ip);
  ASSERT_EQ(peer.echo_replies.size(), 1u);
  EXPECT_EQ(peer.echo_replies[0], icmp_echo(0, 0x0408, 1, {'m', 'l', 'x'}));
  // The peer asks for us, and we answer with the adapter's address.
  ASSERT_TRUE(model->eth_arrive(1, eth_frame(broadcast_mac, peer.mac, 0x0806,
                                             arp_packet(1, peer.mac, peer_ip, mac_address{}, host_ip))));
  exchange();
  ASSERT_EQ(peer.arp_replies.size(), 1u);
  EXPECT_EQ(bytes(peer.arp_replies[0].begin() + 14 + 8, peer.arp_replies[0].begin() + 14 + 14),
            bytes(mac.begin(), mac.end()));
  EXPECT_EQ(netdev->rx_stats.bad, 0u);
  EXPECT_EQ(netdev->tx_stats.bad, 0u);
  EXPECT_EQ(model->key_faults, 0u);

  // Five frames at once through the two-entry send queue: the ones that
  // find it full wait for completions, none is lost.
  size_t heard = peer.frames;
  uint32_t good = netdev->tx_stats.good;
  for (uint8_t i = 0; i < 5; i++) {
    bytes frame = eth_frame(peer.mac, mac, 0x88b5, bytes(46, i));
    vesk::iochunk_handle chunk = vesk::iochunk_new(frame.size());
    std::memcpy(vesk::iochunk_put(chunk.get(), frame.size()), frame.data(), frame.size());
    ASSERT_EQ(vesk::ndev_send(netdev, chunk.take()), 0) << int(i);
  }
  EXPECT_EQ(peer.frames, heard + 2);
  ib_run();
  EXPECT_EQ(peer.frames, heard + 5);
  EXPECT_EQ(netdev->tx_stats.good, good + 5);
  for (uint8_t i = 0; i < 5; i++) EXPECT_EQ(peer.heard[peer.heard.size() - 5 + i][14], i);
  peer.heard.clear();

  // A frame whose 802.1Q tag the adapter took off has no VLAN device to
  // go to here.
  bytes tagged = eth_frame(mac, peer.mac, 0x8100, {0x00, 0x07, 0x08, 0x00});
  tagged.resize(60, 0);
  ASSERT_TRUE(model->eth_arrive(1, tagged));
  ib_run();
  EXPECT_EQ(error_count(netdev->rx_stats, 0x2c724087), 1u);

  // A receive the adapter completed with an error, and one whose byte
  // count would run past the buffer, are receive errors of the device.
  bytes frame = eth_frame(mac, peer.mac, 0x0800, bytes(46, 0));
  ASSERT_TRUE(model->deliver(port.eth_qp->qpn, frame, 0, 0x1e));
  ASSERT_TRUE(model->deliver(port.eth_qp->qpn, frame, 0, 0, 4096));
  ib_run();
  EXPECT_EQ(error_count(netdev->rx_stats, 0x1d724098), 2u);

  // Link events reach each port's own type: port 1's link goes down and
  // comes back; port 2's change refreshes port 2 through local MADs.
  model->port_event(1, false);
  ib_run();
  EXPECT_EQ(netdev->link_status, vesk::ndev_link_down);
  model->port_event(1, true);
  uint32_t mads = model->local_mads;
  model->port_event(2, true);
  ib_run();
  EXPECT_EQ(netdev->link_status, 0);
  EXPECT_EQ(model->local_mads, mads + 4);

  // A setting stored in the block is written to V5, checksummed.
  ASSERT_EQ(vesk::cfg_store(nvo, &vesk::setting_hostname, "eth-first", 9), 0);
  std::vector<vpd_parsed_field> fields;
  ASSERT_TRUE(vpd_parse(vpd.data, &fields));
  const vpd_parsed_field* field = nullptr;
  for (const vpd_parsed_field& f : fields)
    if (f.keyword == "V5") field = &f;
  ASSERT_NE(field, nullptr);
  ASSERT_EQ(field->len, 12u);
  EXPECT_EQ(bytes(vpd.data.begin() + field->address + 1, vpd.data.begin() + field->address + 12),
            (bytes{12, 9, 'e', 't', 'h', '-', 'f', 'i', 'r', 's', 't'}));
  uint8_t total = 0;
  for (size_t i = 0; i < field->len; i++) total = static_cast<uint8_t>(total + vpd.data[field->address + i]);
  EXPECT_EQ(total, 0);

  vesk::ndev_close_device(netdev);
  EXPECT_TRUE(find(0x00a, 0, 1));
  EXPECT_FALSE(model->firmware_running);
  EXPECT_TRUE(model->qps.empty());
  EXPECT_TRUE(model->cqs.empty());
  fn->remove();
  EXPECT_EQ(vesk::cfg_find_block(nvo_path.c_str()), nullptr);
  expect_heap_back();
  EXPECT_TRUE(state().page_blocks.empty());
}

// An option field: the checksum byte, then a host name.
bytes options_with_hostname(const std::string& name) {
  bytes field = {0, 12, static_cast<uint8_t>(name.size())};
  field.insert(field.end(), name.begin(), name.end());
  uint8_t sum = 0;
  for (uint8_t b : field) sum = static_cast<uint8_t>(sum + b);
  field[0] = static_cast<uint8_t>(-sum);
  return field;
}

TEST_F(Mt25408PortsTest, AnEthernetOpenThatFailsAtAnyCommandGivesEverythingBack) {
  model->port_caps = 2u << 24;
  vpd_device vpd(fn->config());
  bytes image = vpd_image("mt25408", {}, {{"V5", options_with_hostname("eth-a")}, {"V6", options_with_hostname("eth-b")}}, 32);
  std::copy(image.begin(), image.end(), vpd.data.begin());
  ASSERT_EQ(fn->probe(), 0);
  vesk::network_device* netdev = adapter()->ports[1].netdev;
  // Each port's block reads its own field.
  for (uint32_t i = 0; i < 2; i++) {
    char name[16] = {};
    ASSERT_GT(vesk::cfg_fetch_string(&adapter()->ports[i].nvo.settings, &vesk::setting_hostname, name, sizeof name), 0);
    EXPECT_STREQ(name, i == 0 ? "eth-a" : "eth-b");
  }
  size_t before = model->commands.size();
  ASSERT_EQ(vesk::ndev_open_device(netdev), 0);
  size_t open_commands = model->commands.size() - before;
  vesk::ndev_close_device(netdev);
  ASSERT_GT(open_commands, 20u);
  for (size_t k = 0; k < open_commands; k++) {
    SCOPED_TRACE("failing command " + std::to_string(k));
    heap_census census;
    model->fail_at = static_cast<int64_t>(model->commands.size() + k);
    uint32_t failing = 0;
    EXPECT_NE(vesk::ndev_open_device(netdev), 0);
    if (static_cast<size_t>(model->fail_at) < model->commands.size()) failing = model->commands[model->fail_at].opcode;
    EXPECT_NE(failing, 0u);
    EXPECT_FALSE(model->firmware_running);
    EXPECT_TRUE(model->qps.empty());
    EXPECT_TRUE(model->cqs.empty());
    EXPECT_EQ(adapter()->open_count, 0u);
    EXPECT_EQ(adapter()->ports[1].eth_qp, nullptr);
    EXPECT_TRUE(census.back());
  }
  model->fail_at = -1;
  ASSERT_EQ(vesk::ndev_open_device(netdev), 0);
  vesk::ndev_close_device(netdev);
  fn->remove();
  expect_heap_back();
  EXPECT_TRUE(state().page_blocks.empty());
}
