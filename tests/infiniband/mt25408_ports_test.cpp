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
#include "infiniband/ib_device.h"
#include "infiniband/ipoib.h"
#include "infiniband/mt25408.h"
#include "net/net_fixture.h"
#include "net/netdevice.h"
#include "net/udp.h"
#include "protocols.h"
#include "support/driver_bench.h"
#include "support/fake_ib.h"
#include "support/fake_mt25408.h"
#include "support/fake_vpd.h"

namespace {

using namespace vesk::test;
using namespace net_test;

constexpr uint16_t location = vesk::pci_location(5, 0, 0);
constexpr uint32_t host_ip = ip4(192, 168, 9, 2);
constexpr uint32_t peer_ip = ip4(192, 168, 9, 1);

uint32_t load32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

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
  EXPECT_EQ(load32(&entry->second[0x20]), ipoib->qp->qpn);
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

  // tshark reads every packet the adapter built and took.
  std::string path = ::testing::TempDir() + "/mt25408_ipoib.pcap";
  ASSERT_TRUE(capture.write(path));
  EXPECT_EQ(ib_tshark(path, "-Y '_ws.malformed || _ws.expert.severity >= \"Error\"'"), "");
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
