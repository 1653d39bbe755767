// The iba7322 data path against the adapter model: receive contexts by
// port, sends written into send-buffer memory (dissected by tshark as UD
// sends), send completions by the status block's generation and busy
// bits, header-queue entries delivered with their statuses, and what the
// adapter writes bounded before it is followed.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "core/iochunk.h"
#include "core/table.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband/iba7322.h"
#include "net/infiniband/ib_device.h"
#include "support/driver_bench.h"
#include "support/fake_ib.h"
#include "support/fake_iba7322.h"
#include "support/fake_platform.h"
#include "support/fake_serial.h"
#include "support/heap_census.h"
#include "support/temp_file.h"

namespace {

using namespace vesk::test;

constexpr uint16_t location = vesk::pci_location(4, 0, 0);
constexpr uint32_t io_error = 0x1d764098;
constexpr uint32_t canceled = 0x0b764095;
constexpr uint32_t no_buffer_space = 0x2a764089;
constexpr uint32_t no_context = 0x2d76408e;
constexpr uint32_t invalid = 0x1c764082;
constexpr uint16_t host_lid = 0x0012;
constexpr uint16_t peer_lid = 0x0034;

constexpr uint32_t port_reg(uint32_t port, uint32_t offset) { return 0x1000 * port + offset; }
constexpr uint32_t context_page(uint32_t c, uint32_t offset) { return 0x200000 + 0x10000 * c + offset; }

struct completion {
  vesk::ib_qpair* qp;
  uint32_t status;  // positive form
  std::optional<uint32_t> source_qpn;
  uint16_t source_lid = 0;
  bytes payload;
};
std::vector<completion> sends, recvs;
// A send handler may post again from inside the completion.
std::function<void(vesk::ib_qpair*)> after_send;

void on_send(vesk::ib_port_device*, vesk::ib_qpair* qp, vesk::iochunk* chunk, int status) {
  sends.push_back({qp, vesk::error_positive(status), std::nullopt, 0, bytes(chunk->data, chunk->tail)});
  vesk::iochunk_free(chunk);
  if (after_send) after_send(qp);
}
void on_recv(vesk::ib_port_device*, vesk::ib_qpair* qp, const vesk::ib_ud_addr*, const vesk::ib_ud_addr* source,
             vesk::iochunk_handle chunk, int status) {
  completion c{qp, vesk::error_positive(status), std::nullopt, 0, {}};
  if (source) {
    c.source_qpn = source->qpn;
    c.source_lid = static_cast<uint16_t>(source->lid);
  }
  c.payload.assign(chunk.get()->data, chunk.get()->tail);
  recvs.push_back(c);
}
constexpr vesk::ib_cqueue_ops cq_ops = {on_send, on_recv};
vesk::iochunk* alloc_recv(size_t length) { return vesk::iochunk_alloc(length); }
constexpr vesk::ib_qpair_ops qp_ops = {alloc_recv};

bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(seed + 7 * k);
  return b;
}

// A LID-routed SubnGet(NodeInfo), for the management lane.
bytes node_info_get(uint8_t tid) {
  bytes mad(256, 0);
  mad[0] = 1;     // base version
  mad[1] = 0x01;  // LID-routed subnet management
  mad[2] = 1;
  mad[3] = 0x01;  // Get
  mad[15] = tid;
  mad[17] = 0x11;  // NodeInfo
  return mad;
}

class Iba7322QueuesTest : public ::testing::Test {
 protected:
  Iba7322QueuesTest() : fn((vesk::heap_init(), location), 0x1077, 0x7322), model(fn, &eeprom) {
    sends.clear();
    recvs.clear();
    after_send = nullptr;
    eeprom.single_address = true;
    eeprom.base_address = 0x50;
    const uint8_t guid[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x7a, 0x3c, 0x66};
    std::memcpy(&eeprom.bytes[3], guid, 8);
    EXPECT_EQ(fn.probe(), 0);
    hca = static_cast<vesk::iba7322_adapter*>(fn.func.priv);
    for (vesk::ib_port_device* d : hca->ports) d->lid = host_lid;
    census.restart();
  }
  ~Iba7322QueuesTest() override {
    if (hca) fn.remove();
    after_send = nullptr;
  }
  vesk::ib_port_device* dev(uint32_t port = 1) const { return hca->ports[port - 1]; }
  // The three queue pairs of a port in the order the core makes them.
  struct trio {
    vesk::ib_cqueue* cq;
    vesk::ib_qpair *smi, *gsi, *ud;
  };
  trio make_trio(uint32_t port = 1, uint32_t ud_send_entries = 8, uint32_t ud_recv_entries = 4) {
    trio t{};
    t.cq = vesk::ibcq_create(dev(port), 16, &cq_ops);
    t.smi = vesk::ibqp_create(dev(port), vesk::ib_qpt_smi, 4, t.cq, 2, t.cq, &qp_ops);
    t.gsi = vesk::ibqp_create(dev(port), vesk::ib_qpt_gsi, 4, t.cq, 2, t.cq, &qp_ops);
    t.ud = vesk::ibqp_create(dev(port), vesk::ib_qpt_ud, ud_send_entries, t.cq, ud_recv_entries, t.cq, &qp_ops);
    EXPECT_TRUE(t.cq && t.smi && t.gsi && t.ud);
    if (t.ud) t.ud->qkey = 0x11112222;
    for (vesk::ib_qpair* qp : {t.smi, t.gsi, t.ud})
      if (qp) vesk::ibqp_fill_recv(dev(port), qp);
    return t;
  }
  void drop_trio(const trio& t, uint32_t port = 1) {
    for (vesk::ib_qpair* qp : {t.ud, t.gsi, t.smi}) vesk::ibqp_destroy(dev(port), qp);
    vesk::ibcq_destroy(dev(port), t.cq);
  }
  vesk::iochunk* frame(const bytes& payload) {
    vesk::iochunk* c = vesk::iochunk_alloc(payload.size() + 128);
    vesk::iochunk_reserve(c, 128);
    std::memcpy(vesk::iochunk_put(c, payload.size()), payload.data(), payload.size());
    return c;
  }
  // A packet from the peer to the host's queue pair.
  bytes to_host(uint32_t dqpn, const bytes& payload, bool grh = false, uint32_t sqpn = 0x99) {
    ib_wire_packet p;
    p.dlid = host_lid;
    p.slid = peer_lid;
    p.dqpn = dqpn;
    p.sqpn = sqpn;
    p.qkey = 0x11112222;
    p.psn = 0x10;
    p.grh = grh;
    if (grh) {
      p.dgid[0] = 0xfe;
      p.dgid[1] = 0x80;
      p.sgid = p.dgid;
      p.sgid[15] = 0x34;
    }
    p.payload = payload;
    return ib_build_wire(p);
  }
  void poll(const trio& t, uint32_t port = 1) { vesk::ibcq_poll(dev(port), t.cq); }

  bench_function fn;
  i2c_eeprom_model eeprom;
  iba7322_model model;
  vesk::table_override<vesk::ib_upper_driver> no_uppers{vesk::ib_upper_drivers, vesk::table<vesk::ib_upper_driver>()};
  vesk::iba7322_adapter* hca = nullptr;
  heap_census census;
};

TEST_F(Iba7322QueuesTest, EachPortTakesItsOwnThreeContexts) {
  for (uint32_t port : {1u, 2u}) {
    SCOPED_TRACE(port);
    recvs.clear();
    trio t = make_trio(port);
    // Contexts port - 1, port + 1, port + 3; the QPN is the context with
    // bit 0 cleared.
    const uint32_t contexts[] = {port - 1, port + 1, port + 3};
    vesk::ib_qpair* qps[] = {t.smi, t.gsi, t.ud};
    for (int k = 0; k < 3; ++k) {
      uint32_t c = contexts[k];
      EXPECT_EQ(qps[k]->qpn, c & ~1u);
      auto* rwq = static_cast<vesk::iba7322_recv_wq*>(qps[k]->recv.drv_priv);
      EXPECT_EQ(fn.regs.writes_to(0x0280 + 8 * c).back(), reinterpret_cast<uintptr_t>(rwq->header_queue));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(rwq->header_queue) % 64, 0u);
      EXPECT_EQ(fn.regs.writes_to(0x0340 + 8 * c).back(), reinterpret_cast<uintptr_t>(&rwq->header_tail));
      EXPECT_EQ(fn.regs.writes_to(context_page(c, 0x08)).at(0), uint64_t{1} << 32);
      EXPECT_EQ(fn.regs.writes_to(context_page(c, 0x18)).at(0), 1u);
      EXPECT_EQ(fn.regs.regs[port_reg(port, 0x100)] >> c & 1, 1u);
      EXPECT_EQ(fn.regs.regs[0x0100] >> (20 + c) & 1, 1u);
    }
    // The management queue pair sends from the port's own buffer.
    EXPECT_EQ(static_cast<vesk::iba7322_send_wq*>(t.smi->send.drv_priv)->buffers, hca->management_buffers[port - 1]);
    EXPECT_EQ(static_cast<vesk::iba7322_send_wq*>(t.ud->send.drv_priv)->buffers, hca->shared_buffers);
    // A fourth has no context left.
    vesk::ib_qpair spare{};
    spare.send.entries = 2;
    EXPECT_EQ(vesk::error_positive(dev(port)->op->qp_create(dev(port), &spare)), no_context);
    EXPECT_EQ(vesk::ibqp_create(dev(port), vesk::ib_qpt_ud, 2, t.cq, 2, t.cq, &qp_ops), nullptr);
    // Destroying gives the context back, disabled, with no eager entry
    // left pointing at the buffers it hands back.
    uint32_t ud_context = port + 3;
    ASSERT_TRUE(model.arrive(port, to_host(4, pattern(50, 1))));
    poll(t, port);
    ASSERT_EQ(recvs.size(), 1u);
    ASSERT_TRUE(model.arrive(port, to_host(4, pattern(50, 2))));
    vesk::ibqp_destroy(dev(port), t.ud);
    EXPECT_EQ(fn.regs.regs[port_reg(port, 0x100)] >> ud_context & 1, 0u);
    EXPECT_EQ(fn.regs.regs[0x0100] >> (20 + ud_context) & 1, 0u);
    EXPECT_EQ(fn.regs.regs[0x0100] & uint64_t{1} << 47, uint64_t{1} << 47);
    EXPECT_EQ(model.eager_entries(ud_context), std::vector<uint64_t>(4096, 0));
    // Made again, the context starts afresh on new buffers.
    t.ud = vesk::ibqp_create(dev(port), vesk::ib_qpt_ud, 2, t.cq, 2, t.cq, &qp_ops);
    ASSERT_NE(t.ud, nullptr);
    EXPECT_EQ(t.ud->qpn, ud_context & ~1u);
    vesk::ibqp_fill_recv(dev(port), t.ud);
    recvs.clear();
    ASSERT_TRUE(model.arrive(port, to_host(4, pattern(50, 3))));
    poll(t, port);
    ASSERT_EQ(recvs.size(), 1u);
    EXPECT_EQ(recvs[0].qp, t.ud);
    EXPECT_EQ(recvs[0].status, 0u);
    EXPECT_EQ(recvs[0].payload, pattern(50, 3));
    recvs.clear();
    drop_trio(t, port);
  }
  EXPECT_TRUE(census.back());
}

TEST_F(Iba7322QueuesTest, SendsLeaveAsUdPacketsThatTsharkDissects) {
  trio t1 = make_trio(1);
  trio t2 = make_trio(2);
  vesk::ib_ud_addr dest{};
  dest.qpn = 0x99;
  dest.qkey = 0x0b1b;
  dest.lid = peer_lid;
  dest.sl = 2;
  vesk::ib_ud_addr global = dest;
  global.gid_present = 1;
  global.gid[0] = 0xfe;
  global.gid[1] = 0x80;
  global.gid[15] = 0x34;
  const size_t lengths[] = {1, 5, 60, 256, 2044};
  for (size_t k = 0; k < std::size(lengths); ++k)
    ASSERT_EQ(vesk::ibqp_post_send(dev(1), t1.ud, k % 2 ? &global : &dest, frame(pattern(lengths[k], uint8_t(k)))), 0);
  vesk::ib_ud_addr sm{};
  sm.lid = 1;
  ASSERT_EQ(vesk::ibqp_post_send(dev(1), t1.smi, &sm, frame(node_info_get(0x40))), 0);
  ASSERT_EQ(vesk::ibqp_post_send(dev(2), t2.smi, &sm, frame(node_info_get(0x50))), 0);
  ASSERT_EQ(vesk::ibqp_post_send(dev(2), t2.ud, &dest, frame(pattern(17, 0x60))), 0);

  // Written and gone, but the status block has not been written yet.
  poll(t1);
  EXPECT_TRUE(sends.empty());
  model.step();
  ASSERT_EQ(model.sent.size(), 8u);
  EXPECT_EQ(model.send_faults, 0u);
  for (size_t k = 0; k < 8; ++k) {
    const iba7322_model::sent_packet& s = model.sent[k];
    SCOPED_TRACE(k);
    ib_wire_packet p;
    ASSERT_TRUE(ib_parse_wire(s.wire, &p)) << "the control word's length and the LRH agree with the words written";
    if (k < 5) {
      EXPECT_EQ(s.port, 1u);
      EXPECT_FALSE(s.management_lane);
      EXPECT_LT(s.buffer, 32u);
      EXPECT_EQ(p.payload, pattern(lengths[k], uint8_t(k)));
      EXPECT_EQ(p.grh, k % 2 == 1);
      EXPECT_EQ(p.dqpn, 0x99u);
      EXPECT_EQ(p.qkey, 0x0b1bu);
      EXPECT_EQ(p.sqpn, t1.ud->qpn);
      EXPECT_EQ(p.dlid, peer_lid);
      EXPECT_EQ(p.slid, host_lid);
      EXPECT_EQ(p.vl, 0);
    }
  }
  EXPECT_EQ(model.sent[5].buffer, 160u);
  EXPECT_TRUE(model.sent[5].management_lane);
  EXPECT_EQ(model.sent[5].port, 1u);
  EXPECT_EQ(model.sent[6].buffer, 161u);
  EXPECT_TRUE(model.sent[6].management_lane);
  EXPECT_EQ(model.sent[6].port, 2u);
  EXPECT_EQ(model.sent[7].port, 2u);
  EXPECT_FALSE(model.sent[7].management_lane);
  ib_wire_packet smp;
  ASSERT_TRUE(ib_parse_wire(model.sent[5].wire, &smp));
  EXPECT_EQ(smp.vl, 15);

  poll(t1);
  poll(t2);
  ASSERT_EQ(sends.size(), 8u);
  for (const completion& c : sends) EXPECT_EQ(c.status, 0u);

  // The peer answers each UD send to the queue pair it came from, with
  // the payload reversed; each answer reaches that queue pair.
  for (size_t k = 0; k < 5; ++k) {
    ib_wire_packet p;
    ASSERT_TRUE(ib_parse_wire(model.sent[k].wire, &p));
    bytes answer(p.payload.rbegin(), p.payload.rend());
    ASSERT_TRUE(model.arrive(1, to_host(p.sqpn, answer, p.grh)));
    poll(t1);
    ASSERT_EQ(recvs.size(), k + 1);
    EXPECT_EQ(recvs[k].qp, t1.ud);
    EXPECT_EQ(recvs[k].status, 0u);
    EXPECT_EQ(recvs[k].payload, answer);
  }

  std::string path = vesk::test::temp_file("iba7322_sends.pcap");
  ASSERT_TRUE(model.capture.write(path));
  EXPECT_EQ(ib_pcap_problems(path), "");
  std::string opcodes = ib_tshark(path, "-T fields -e infiniband.bth.opcode -e infiniband.deth.srcqp");
  EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), '\n'), 13) << opcodes;
  std::string fields = ib_tshark(path, "-V");
  auto count = [&](const std::string& wanted) {
    size_t n = 0;
    for (size_t at = fields.find(wanted); at != std::string::npos; at = fields.find(wanted, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("Opcode: Unreliable Datagram (UD) - SEND only (100)"), 13u);
  EXPECT_EQ(count("DETH - Datagram Extended Transport Header"), 13u);
  EXPECT_EQ(count("Source Local ID: 18\n"), 8u);
  EXPECT_EQ(count("Source Local ID: 52\n"), 5u);
  EXPECT_EQ(count("Destination Local ID: 52\n"), 6u);
  EXPECT_EQ(count("Queue Key: 0x0000000000000b1b"), 6u);
  EXPECT_EQ(count("Destination Queue Pair: 0x000099"), 6u);
  EXPECT_EQ(count("Source Queue Pair: 0x00000004"), 6u);
  EXPECT_EQ(count("Global Route Header"), 4u);
  EXPECT_EQ(count("= Virtual Lane: 0xf"), 2u);
  drop_trio(t2, 2);
  drop_trio(t1);
  EXPECT_TRUE(census.back());
}

TEST_F(Iba7322QueuesTest, SendCompletionsFollowTheGenerationAndBusyBits) {
  trio t = make_trio(1, 64);
  vesk::ib_ud_addr dest{};
  dest.qpn = 0x99;
  dest.lid = peer_lid;
  // The adapter has the packet but is still sending it.
  model.hold_sends = true;
  ASSERT_EQ(vesk::ibqp_post_send(dev(1), t.ud, &dest, frame(pattern(40, 1))), 0);
  model.step();
  EXPECT_EQ(model.buffer_status(0), 3u) << "new generation, busy";
  poll(t);
  EXPECT_TRUE(sends.empty());
  model.hold_sends = false;
  model.step();
  poll(t);
  ASSERT_EQ(sends.size(), 1u);

  // The shared set runs dry at 32 buffers in flight.
  for (int k = 0; k < 32; ++k) ASSERT_EQ(vesk::ibqp_post_send(dev(1), t.ud, &dest, frame(pattern(8, uint8_t(k)))), 0);
  vesk::iochunk* extra = frame(pattern(8, 0));
  EXPECT_EQ(vesk::error_positive(vesk::ibqp_post_send(dev(1), t.ud, &dest, extra)), no_buffer_space);
  vesk::iochunk_free(extra);
  model.step();
  poll(t);
  EXPECT_EQ(sends.size(), 33u);

  // Over several laps of the free list each buffer is expected with the
  // generation it had not the time before.
  for (int k = 0; k < 100; ++k) {
    ASSERT_EQ(vesk::ibqp_post_send(dev(1), t.ud, &dest, frame(pattern(12, uint8_t(k)))), 0);
    if (k % 3 == 0) {
      poll(t);  // nothing new in host memory yet
      model.step();
    }
    poll(t);
  }
  model.step();
  poll(t);
  EXPECT_EQ(sends.size(), 133u);
  for (const completion& c : sends) EXPECT_EQ(c.status, 0u);
  EXPECT_EQ(model.sent.size(), 133u);
  EXPECT_EQ(model.send_faults, 0u);
  // A send fills its buffer to the last word (control word, 28 bytes of
  // headers, the payload padded) and no further: a longer one never
  // reaches the adapter.
  struct fit_case {
    vesk::ib_qpair* qp;
    size_t payload;
    uint32_t status;
  };
  const fit_case fits[] = {
      {t.ud, 4060, 0}, {t.ud, 4061, invalid}, {t.smi, 8156, 0}, {t.smi, 8157, invalid},
  };
  for (const fit_case& f : fits) {
    SCOPED_TRACE(f.payload);
    size_t sent_before = model.sent.size();
    vesk::iochunk* big = frame(pattern(f.payload, 3));
    int rc = vesk::ibqp_post_send(dev(1), f.qp, &dest, big);
    EXPECT_EQ(vesk::error_positive(rc), f.status);
    if (rc != 0) vesk::iochunk_free(big);
    model.step();
    poll(t);
    EXPECT_EQ(model.sent.size(), sent_before + (f.status == 0));
  }
  EXPECT_EQ(model.send_faults, 0u);
  drop_trio(t);
  EXPECT_TRUE(census.back());
}

TEST_F(Iba7322QueuesTest, SendsInFlightAtDestroyGiveTheirBuffersBack) {
  vesk::ib_ud_addr to_sm{};
  to_sm.qpn = 0;
  to_sm.lid = 1;
  // The management set holds one buffer: a reply sent and never polled
  // before the queue pairs go must not take it with them.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    trio t = make_trio(1);
    ASSERT_EQ(vesk::ibqp_post_send(dev(1), t.smi, &to_sm, frame(node_info_get(uint8_t(round)))), 0);
    vesk::iochunk* second = frame(node_info_get(0x40));
    EXPECT_EQ(vesk::error_positive(vesk::ibqp_post_send(dev(1), t.smi, &to_sm, second)), no_buffer_space);
    vesk::iochunk_free(second);
    model.step();
    // A UD send on the shared set is still on the adapter at the close.
    vesk::ib_ud_addr dest{};
    dest.qpn = 0x99;
    dest.lid = peer_lid;
    model.hold_sends = true;
    ASSERT_EQ(vesk::ibqp_post_send(dev(1), t.ud, &dest, frame(pattern(16, 1))), 0);
    model.step();
    model.hold_sends = false;
    model.step();
    sends.clear();
    drop_trio(t);
    EXPECT_EQ(sends.size(), 2u) << "both canceled by the core";
    for (const completion& c : sends) EXPECT_EQ(c.status, 0x0b136095u) << "canceled, in the core's name";
  }
  // After the closes the port still answers its subnet manager, and the
  // buffer completes by the generation it did not have before.
  trio t = make_trio(1);
  sends.clear();
  ASSERT_EQ(vesk::ibqp_post_send(dev(1), t.smi, &to_sm, frame(node_info_get(9))), 0);
  poll(t);
  EXPECT_TRUE(sends.empty()) << "not sent yet";
  model.step();
  poll(t);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].status, 0u);
  ASSERT_EQ(vesk::ibqp_post_send(dev(1), t.smi, &to_sm, frame(node_info_get(10))), 0);
  model.step();
  poll(t);
  EXPECT_EQ(sends.size(), 2u);
  // The shared set has all 32 buffers again.
  vesk::ib_ud_addr dest{};
  dest.qpn = 0x99;
  dest.lid = peer_lid;
  trio other = make_trio(2, 64);
  for (int k = 0; k < 32; ++k)
    ASSERT_EQ(vesk::ibqp_post_send(dev(2), other.ud, &dest, frame(pattern(8, uint8_t(k)))), 0) << k;
  model.step();
  poll(other, 2);
  EXPECT_EQ(sends.size(), 34u);
  EXPECT_EQ(model.send_faults, 0u);
  drop_trio(other, 2);
  drop_trio(t);
  EXPECT_TRUE(census.back());
}

TEST_F(Iba7322QueuesTest, ACompletionHandlerMayPostIntoTheSlotItFrees) {
  trio t = make_trio(1, 2);
  vesk::ib_ud_addr dest{};
  dest.qpn = 0x99;
  dest.lid = peer_lid;
  ASSERT_EQ(vesk::ibqp_post_send(dev(1), t.ud, &dest, frame(pattern(20, 1))), 0);
  ASSERT_EQ(vesk::ibqp_post_send(dev(1), t.ud, &dest, frame(pattern(20, 2))), 0);
  int reposts = 0;
  after_send = [&](vesk::ib_qpair* qp) {
    if (qp == t.ud && reposts < 2) {
      reposts++;
      EXPECT_EQ(vesk::ibqp_post_send(dev(1), t.ud, &dest, frame(pattern(20, uint8_t(10 + reposts)))), 0);
    }
  };
  model.step();
  poll(t);
  model.step();
  poll(t);
  ASSERT_EQ(sends.size(), 4u);
  std::vector<bytes> payloads;
  for (const completion& c : sends) payloads.push_back(c.payload);
  EXPECT_EQ(payloads, (std::vector<bytes>{pattern(20, 1), pattern(20, 2), pattern(20, 11), pattern(20, 12)}));
  EXPECT_EQ(model.sent.size(), 4u);
  after_send = nullptr;
  drop_trio(t);
  EXPECT_TRUE(census.back());
}

TEST_F(Iba7322QueuesTest, HeaderQueueEntriesArriveWithTheirStatuses) {
  trio t = make_trio(1);
  struct arrival_case {
    const char* name;
    iba7322_model::arrival a;
    uint32_t status;
    bool payload;  // the payload is delivered
  };
  const bytes data = pattern(300, 9);
  arrival_case cases[] = {
      {"a good packet", {to_host(4, data)}, 0, true},
      {"with a global route header", {to_host(4, data, true)}, 0, true},
      {"headers only", {to_host(4, data), 0, std::nullopt, std::nullopt, true}, canceled, false},
      {"error flags", {to_host(4, data), 0x40}, io_error, false},
      {"the lowest error flag, bit 55", {to_host(4, data), 0x001}, io_error, false},
      {"the highest error flag, bit 63", {to_host(4, data), 0x100}, io_error, false},
      // 600 words: the LRH claims more than the 2048-byte buffer.
      {"a length past the buffer", {to_host(4, data), 0, std::nullopt, std::nullopt, false, 600}, io_error, false},
      {"a header offset past the entry", {to_host(4, data), 0, std::nullopt, 0x7ff}, io_error, false},
      {"a header offset inside the flags", {to_host(4, data), 0, std::nullopt, 0x17}, io_error, false},
  };
  for (const arrival_case& c : cases) {
    SCOPED_TRACE(c.name);
    recvs.clear();
    ASSERT_TRUE(model.arrive(1, c.a));
    EXPECT_EQ(model.last_context, 4u);
    poll(t);
    ASSERT_EQ(recvs.size(), 1u);
    EXPECT_EQ(recvs[0].qp, t.ud);
    EXPECT_EQ(recvs[0].status, c.status);
    EXPECT_EQ(recvs[0].payload, c.payload ? data : bytes{});
    if (c.status == 0) {
      EXPECT_EQ(recvs[0].source_qpn, 0x99u);
      EXPECT_EQ(recvs[0].source_lid, peer_lid);
    }
    // The head follows, and the used eager entry is cleared.
    EXPECT_EQ(fn.regs.writes_to(context_page(4, 0x08)).back(), model.header_tail(4) / 4 | uint64_t{1} << 32);
  }
  EXPECT_EQ(model.dropped, 0u);
  EXPECT_EQ(model.recv_faults, 0u);
  drop_trio(t);
  EXPECT_TRUE(census.back());
}

TEST_F(Iba7322QueuesTest, TheManagementContextCarriesBothManagementQueuePairs) {
  trio t = make_trio(1);
  // QPN 1 maps to context 0 with QPN 0: the packet names the GSI.
  ASSERT_TRUE(model.arrive(1, to_host(1, pattern(256, 1), false, 1)));
  ASSERT_TRUE(model.arrive(1, to_host(0, pattern(256, 2), false, 0)));
  EXPECT_EQ(model.last_context, 0u);
  // One entry per poll.
  poll(t);
  ASSERT_EQ(recvs.size(), 1u);
  EXPECT_EQ(recvs[0].qp, t.gsi);
  EXPECT_EQ(recvs[0].status, 0u);
  EXPECT_EQ(recvs[0].payload, pattern(256, 1));
  poll(t);
  ASSERT_EQ(recvs.size(), 2u);
  EXPECT_EQ(recvs[1].qp, t.smi);
  EXPECT_EQ(recvs[1].payload, pattern(256, 2));
  // The receive levels moved with the buffer: the SMI's queue is refilled
  // and the GSI's own buffers are untouched.
  EXPECT_EQ(t.smi->recv.fill, 2u);
  EXPECT_EQ(t.gsi->recv.fill, 2u);
  // A QPN no queue pair has is a failed packet on the SMI.
  ASSERT_TRUE(model.arrive(1, to_host(0x40, pattern(64, 3))));
  EXPECT_EQ(model.last_context, 0u);
  poll(t);
  ASSERT_EQ(recvs.size(), 3u);
  EXPECT_EQ(recvs[2].qp, t.smi);
  EXPECT_EQ(recvs[2].status, io_error);
  drop_trio(t);
  EXPECT_TRUE(census.back());
}

TEST_F(Iba7322QueuesTest, WhatTheAdapterWritesIsBoundedBeforeItIsFollowed) {
  trio t = make_trio(1);
  // A tail between entries or past the queue is never chased.
  for (uint32_t bad : {25u, 192u, 0xffffffffu}) {
    model.write_tail(4, bad);
    poll(t);
    EXPECT_TRUE(recvs.empty()) << bad;
  }
  EXPECT_TRUE(fn.regs.writes_to(context_page(4, 0x08)).size() == 1);
  model.write_tail(4, 0);
  // An eager index past the management context's 1024 entries names no
  // buffer: the entry is passed over and the posted buffers stay.
  ASSERT_TRUE(model.arrive(1, {to_host(0, pattern(40, 1), false, 0), 0, 2000}));
  poll(t);
  EXPECT_TRUE(recvs.empty());
  EXPECT_EQ(t.smi->recv.fill, 2u);
  // The next packet finds the buffer the adapter used for that one and
  // hands it back as canceled, then its own.
  ASSERT_TRUE(model.arrive(1, to_host(0, pattern(40, 2), false, 0)));
  poll(t);
  ASSERT_EQ(recvs.size(), 2u);
  EXPECT_EQ(recvs[0].status, canceled);
  EXPECT_FALSE(recvs[0].source_qpn);
  EXPECT_EQ(recvs[1].status, 0u);
  EXPECT_EQ(recvs[1].payload, pattern(40, 2));
  drop_trio(t);
  EXPECT_TRUE(census.back());
}

TEST_F(Iba7322QueuesTest, ReceiveSlotsStayApartOverALapOfTheEagerArray) {
  // A queue pair of three receive buffers on the 1024-entry context 0:
  // 1024 is no multiple of 3.
  vesk::ib_cqueue* cq = vesk::ibcq_create(dev(1), 8, &cq_ops);
  vesk::ib_qpair* qp = vesk::ibqp_create(dev(1), vesk::ib_qpt_ud, 2, cq, 3, cq, &qp_ops);
  ASSERT_TRUE(cq && qp);
  ASSERT_EQ(qp->qpn, 0u);
  vesk::ibqp_fill_recv(dev(1), qp);
  for (uint32_t k = 0; k < 1100; ++k) {
    bytes data = pattern(16, uint8_t(k));
    data[0] = uint8_t(k >> 8);
    ASSERT_TRUE(model.arrive(1, to_host(0, data, false, 0))) << k;
    if (k % 2) continue;  // sometimes two at once
    vesk::ibcq_poll(dev(1), cq);
  }
  vesk::ibcq_poll(dev(1), cq);
  ASSERT_EQ(recvs.size(), 1100u);
  for (uint32_t k = 0; k < 1100; ++k) {
    bytes data = pattern(16, uint8_t(k));
    data[0] = uint8_t(k >> 8);
    ASSERT_EQ(recvs[k].status, 0u) << k;
    ASSERT_EQ(recvs[k].payload, data) << k;
  }
  vesk::ibqp_destroy(dev(1), qp);
  vesk::ibcq_destroy(dev(1), cq);
  EXPECT_TRUE(census.back());
}

TEST_F(Iba7322QueuesTest, ReceiveBuffersMustBeWholeAlignedEagerBuffers) {
  vesk::ib_cqueue* cq = vesk::ibcq_create(dev(1), 8, &cq_ops);
  vesk::ib_qpair* qp = vesk::ibqp_create(dev(1), vesk::ib_qpt_ud, 2, cq, 3, cq, &qp_ops);
  ASSERT_TRUE(cq && qp);
  vesk::iochunk* too_big = vesk::iochunk_alloc(4096);
  EXPECT_EQ(vesk::error_positive(vesk::ibqp_post_recv(dev(1), qp, too_big)), invalid);
  vesk::iochunk* unaligned = vesk::iochunk_alloc_aligned(2048, 64, 32);
  ASSERT_EQ(vesk::iochunk_tailroom(unaligned), 2048u);
  EXPECT_EQ(vesk::error_positive(vesk::ibqp_post_recv(dev(1), qp, unaligned)), invalid);
  vesk::iochunk* good = vesk::iochunk_alloc(2048);
  EXPECT_EQ(vesk::ibqp_post_recv(dev(1), qp, good), 0);
  uint64_t address = reinterpret_cast<uintptr_t>(good->data);
  EXPECT_EQ(model.eager_entries(0)[0], address >> 11 | uint64_t{1} << 37);
  EXPECT_EQ(fn.regs.writes_to(context_page(0, 0x18)), (std::vector<uint64_t>{1, 2}));
  vesk::iochunk_free(too_big);
  vesk::iochunk_free(unaligned);
  vesk::ibqp_destroy(dev(1), qp);
  vesk::ibcq_destroy(dev(1), cq);
  EXPECT_TRUE(census.back());
}

}  // namespace
