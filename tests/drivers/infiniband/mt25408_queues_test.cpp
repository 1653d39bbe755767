// The mt25408 data path against the model walking the rings as the adapter
// does: owner bits over several laps of the send, completion and event
// rings, checked completions and lengths, and the queue-pair numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/iochunk.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband/mt25408.h"
#include "net/infiniband/ib_device.h"
#include "support/fake_mt25408.h"
#include "support/ib_adapter_bench.h"
#include "support/fake_wire.h"

namespace {

using namespace vesk::test;

// This is the form error_positive() gives, so a returned status goes through that call before it
// is compared with this value.
constexpr uint32_t io_error = 0x1d724098;

// The adapter made, its firmware started and the adapter opened; its
// first port an InfiniBand port.
struct mt25408_chip {
  using model = mt25408_model;
  using adapter = vesk::mt25408_adapter;
  static constexpr ib_bench_ids ids{vesk::pci_location(3, 0, 0), 0x15b3, 0x6340};
  static const vesk::ib_port_ops& ops() { return vesk::mt25408_ib_ops; }
  // Creating the adapter runs the firmware through a full start and stop and leaves it stopped.
  // The open starts it again, and the queue commands need it running.
  static void bring_up(vesk::pci_function* func, adapter** hca) {
    EXPECT_EQ(vesk::mt25408_adapter_create(func, hca), 0);
    EXPECT_EQ(vesk::mt25408_open_adapter(*hca), 0);
  }
  // The bench comes up without the probe, which is where a port's type is asked for, so the type
  // is set by hand here. Index 0 is port 1.
  static void attach(adapter* hca, vesk::ib_port_device* dev) {
    hca->ports[0].ibdev = dev;
    hca->ports[0].type = &vesk::mt25408_ib_port_type;
  }
  // The counts are copied at the moment of the call, so a list taken before some traffic does not
  // show the faults of that traffic.
  static std::vector<std::pair<const char*, uint32_t>> faults(const model& m) {
    return {{"toggle", m.toggle_faults}, {"owner", m.owner_faults}, {"key", m.key_faults}};
  }
  static mt25408_model& firmware(model& m) { return m; }
  static int local_mad(vesk::ib_port_device* dev, uint8_t* mad) { return vesk::mt25408_local_mad(dev, mad); }
  static bool port_event(model& m, uint32_t port, bool active) {
    m.port_event(port, active);
    return true;
  }
  // The close pairs with the open in bring_up. Opens are counted, so the firmware stops here only
  // if no other open is still outstanding. The adapter is freed last, because its ports[0] still
  // names the device until then.
  static void take_down(adapter* hca, vesk::ib_port_device* dev) {
    vesk::mt25408_close_adapter(hca);
    vesk::ibport_put(dev);
    vesk::mt25408_adapter_free(hca);
  }
};
using Mt25408QueuesTest = ib_adapter_bench<mt25408_chip>;

// 100 sends go round the 32 hardware entries three times and four entries more. With the 30
// receives that makes 130 completions on an 8-entry completion ring, 16 laps and two more, so an
// owner bit that failed to flip on some lap would show.
TEST_F(Mt25408QueuesTest, OwnerBitsStayRightOverSeveralLaps) {
  {
    queues q;
    ASSERT_NO_FATAL_FAILURE(make_queues(&q, vesk::ib_qpt_ud, 8, 4));
    auto [cq, qp] = q;
    // The Q_Key and the address have to be set before make_ready, whose commands are read back
    // below: the init-to-ready block carries the address as it stood at that moment.
    qp->qkey = 0x11111111;
    // A default address, so that its place in the init-to-ready block shows.
    qp->av.qpn = 0x4321;
    qp->av.lid = 0x0456;
    qp->av.rate = 3;
    qp->av.gid[0] = 0xfe;
    qp->av.gid[15] = 0x77;
    ASSERT_NO_FATAL_FAILURE(make_ready(q));
    ASSERT_EQ(model.qps.count(qp->qpn), 1u);
    // A send queue of 8 gets 32 hardware entries (8 + 16, to a power of two).
    EXPECT_EQ(model.qps[qp->qpn].send_entries, 32u);
    // The model keeps each command with its input block, so the setup is checked after the fact by
    // opcode. In 0x016 the 3 in the top byte is the log2 of the 8 completion entries.
    for (const mt_command& c : model.commands) {
      if (c.opcode == 0x016) EXPECT_EQ(read_be32(&c.input[0x0c]), 3u << 24 | 0x80u);
      if (c.opcode == 0x01a) {
        EXPECT_EQ(read_be32(&c.input[0x10]), 0x9f000000u);
        EXPECT_EQ(read_be32(&c.input[0x1c]), 0x4321u);
        EXPECT_EQ(read_be32(&c.input[0x20]), 0u);
        EXPECT_EQ(read_be32(&c.input[0x24]), 0x0456u);
        EXPECT_EQ(read_be32(&c.input[0x28]), 8u << 8) << "rate 3 (10 Gb/s) is code 8";
        EXPECT_EQ(read_be32(&c.input[0x2c]), 0u);
        EXPECT_EQ(c.input[0x30], 0xfe);
        EXPECT_EQ(c.input[0x3f], 0x77);
        EXPECT_EQ(read_be32(&c.input[0x40]), 0x83u << 24) << "port 1, not SMI";
        EXPECT_EQ(read_be32(&c.input[0x9c]), qp->recv.psn);
      }
      if (c.opcode == 0x01b) {
        // Ready-to-receive to ready-to-send: the fixed words and the send
        // sequence number the core drew.
        EXPECT_EQ(read_be32(&c.input[0x28]), 0x70000000u);
        EXPECT_EQ(read_be32(&c.input[0x2c]), 0u);
        EXPECT_EQ(read_be32(&c.input[0x78]), 0x0007e000u);
        EXPECT_EQ(read_be32(&c.input[0x80]), qp->send.psn);
      }
      if (c.opcode == 0x019) {
        EXPECT_EQ(read_be32(&c.input[0x08]), 3u << 16 | 0x1800u);  // UD
        // The ring sizes go in as log2 values: 2 for the 4 receive entries and 5 for the 32
        // hardware send entries, not 3 for the 8 that were asked for.
        EXPECT_EQ(read_be32(&c.input[0x10]), 2u << 19 | 5u << 11 | 0x300u);
        EXPECT_EQ(read_be32(&c.input[0x14]), 0x80u);
        EXPECT_EQ(read_be32(&c.input[0xac]) & 3, 0u);
      }
    }
    vesk::ib_ud_addr dest{};
    dest.qpn = 0x345;
    dest.qkey = 0x22222222;
    dest.lid = 7;
    dest.sl = 3;
    for (int i = 0; i < 100; ++i) {
      // Length and fill both change with i, so an entry left over from an earlier lap cannot pass
      // for the current one. Polling after each send gives its slot back; without it the queue
      // would fill, as it was made for 8 sends.
      ASSERT_EQ(vesk::ibqp_post_send(dev, qp, &dest, frame(60 + i, static_cast<uint8_t>(i))), 0) << i;
      vesk::ibcq_poll(dev, cq);
    }
    ASSERT_EQ(model.sent.size(), 100u);
    EXPECT_EQ(send_statuses, std::vector<int>(100, 0));
    // These are the first and last entries of the first two laps, the first of the third, and the
    // very last send.
    for (size_t i : {0u, 31u, 32u, 63u, 64u, 99u}) {
      const uint8_t* e = model.sent[i].entry.data();
      // The owner bit is the lap's parity: 0 for sends 0 to 31, 1 for 32 to 63, 0 again from 64,
      // and 1 for send 99 (99 / 32 = 3). The adapter tells a new entry from a stale one by this
      // bit.
      EXPECT_EQ(read_be32(e) >> 31, (i / 32) & 1) << i;
      EXPECT_EQ(read_be32(e) & 0x1f, 0x0au);
      EXPECT_EQ(read_be32(e + 0x04), 5u);
      EXPECT_EQ(read_be32(e + 0x08), 0x0cu);
      EXPECT_EQ(read_be32(e + 0x10), 1u << 24 | 0x123456u);
      EXPECT_EQ(read_be32(e + 0x14), 7u);
      // The destination names no rate, so the entry falls back on rate 2.
      EXPECT_EQ(read_be32(e + 0x18), 7u << 8) << "rate 2 (2.5 Gb/s) is code 7";
      EXPECT_EQ(read_be32(e + 0x1c), 3u << 28);
      EXPECT_EQ(read_be32(e + 0x30), 0x345u);
      EXPECT_EQ(read_be32(e + 0x34), 0x22222222u);
      EXPECT_EQ(read_be32(e + 0x40), 60u + i);
      EXPECT_EQ(read_be32(e + 0x44), hca->lkey);
    }
    // Receives over the 4-entry ring and its 8-entry completion queue.
    for (int i = 0; i < 30; ++i) {
      std::vector<uint8_t> packet(40 + 20, static_cast<uint8_t>(i));
      // Bytes 8 to 23 of a GRH are the source GID, which is why gid[0] is expected to be 0xa0
      // below.
      for (int b = 0; b < 16; ++b) packet[8 + b] = static_cast<uint8_t>(0xa0 + b);
      ASSERT_TRUE(model.deliver(qp->qpn, packet, 0x777)) << i;
      // Only four buffers are posted at a time, so 30 deliveries can succeed only if each poll
      // posts a fresh buffer for the one it completed.
      vesk::ibcq_poll(dev, cq);
    }
    ASSERT_EQ(receives.size(), 30u);
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(receives[i].status, 0);
      EXPECT_EQ(receives[i].source.qpn, 0x777u);
      EXPECT_EQ(receives[i].source.gid[0], 0xa0);
      EXPECT_EQ(receives[i].payload, std::vector<uint8_t>(20, static_cast<uint8_t>(i)));
    }
    drop(q);
  }
  // The heap is compared only after the queues are dropped, since their memory counts against the
  // census until then.
  EXPECT_TRUE(census.back());
}

TEST_F(Mt25408QueuesTest, ErrorCompletionsAndBadLengthsReachTheOwnersAsIoErrors) {
  queues q;
  ASSERT_NO_FATAL_FAILURE(make_queues(&q, vesk::ib_qpt_ud, 1, 4));
  ASSERT_NO_FATAL_FAILURE(make_ready(q));
  auto [cq, qp] = q;
  vesk::ib_ud_addr dest{};
  dest.qpn = 9;
  model.send_completion_opcode = 0x1e;
  // A second send while the first is still in the one slot finds it taken.
  model.qps[qp->qpn].sent = 1000;  // the adapter takes nothing for now
  vesk::iochunk* first = frame(10, 1);
  ASSERT_EQ(vesk::ibqp_post_send(dev, qp, &dest, first), 0);
  vesk::iochunk* second = frame(10, 2);
  EXPECT_NE(vesk::ibqp_post_send(dev, qp, &dest, second), 0);
  // A refused send leaves the buffer with the caller, so it is freed here; the first one was
  // accepted and is not.
  vesk::iochunk_free(second);
  model.qps[qp->qpn].sent = 0;
  // The doorbell of the first send went by while the model was stalled, so it is rung again by
  // hand. The register takes the queue number shifted up by 8, in big-endian order.
  fn.bar2().write(0x80014, 4, __builtin_bswap32(qp->qpn << 8));
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(send_statuses.size(), 1u);
  EXPECT_EQ(vesk::error_positive(send_statuses[0]), io_error);

  std::vector<uint8_t> packet(100, 0x5a);
  ASSERT_TRUE(model.deliver(qp->qpn, packet, 1, 0x1e));      // failed completion
  ASSERT_TRUE(model.deliver(qp->qpn, packet, 1, 0, 100000));  // longer than the buffer
  ASSERT_TRUE(model.deliver(qp->qpn, packet, 1, 0, 20));      // shorter than its GRH
  ASSERT_TRUE(model.deliver(qp->qpn, packet, 1));             // good
  vesk::ibcq_poll(dev, cq);
  // The three bad receives are reported as well as the good one, each with its own status and in
  // order of arrival. The good one has 100 - 40 = 60 bytes of payload, the GRH being cut off.
  ASSERT_EQ(receives.size(), 4u);
  EXPECT_EQ(vesk::error_positive(receives[0].status), io_error);
  EXPECT_EQ(vesk::error_positive(receives[1].status), io_error);
  EXPECT_EQ(vesk::error_positive(receives[2].status), io_error);
  EXPECT_EQ(receives[3].status, 0);
  EXPECT_EQ(receives[3].payload.size(), 60u);
  drop(q);
}

TEST_F(Mt25408QueuesTest, TheCompletionSaysWhoSentAndWhetherAGrhCame) {
  queues q;
  ASSERT_NO_FATAL_FAILURE(make_queues(&q, vesk::ib_qpt_ud, 2, 4));
  ASSERT_NO_FATAL_FAILURE(make_ready(q));
  auto [cq, qp] = q;
  // The buffer starts with the GRH's 40 bytes whether or not one came.
  std::vector<uint8_t> packet(40 + 8, 0x33);
  for (int b = 0; b < 16; ++b) {
    packet[8 + b] = static_cast<uint8_t>(0x10 + b);
    packet[24 + b] = static_cast<uint8_t>(0x80 + b);
  }
  // The values reach the edges of their fields: 0x800000 sets only the top of the 24 queue-pair
  // bits, and 0xf fills the 4-bit service level. A short mask, or a GRH flag leaking into its
  // neighbour, would change what comes back.
  struct row {
    const char* name;
    bool grh;
    uint32_t remote_qpn;
    uint16_t slid;
    uint8_t sl;
  } rows[] = {
      {"with a GRH", true, 0xabcdef, 0xbeef, 0xf},
      {"without", false, 0x000001, 0x0001, 0x0},
      {"with again", true, 0x800000, 0xc001, 0x8},
  };
  for (const row& r : rows) {
    mt25408_model::cqe_source source;
    source.remote_qpn = r.remote_qpn;
    source.grh = r.grh;
    source.slid = r.slid;
    source.sl = r.sl;
    ASSERT_TRUE(model.receive(qp->qpn, packet, source)) << r.name;
  }
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(receives.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].name);
    const ib_received& got = receives[i];
    EXPECT_EQ(got.status, 0);
    // Presence follows the completion's flag and not the buffer, which holds the same bytes in all
    // three rows.
    EXPECT_EQ(got.source.gid_present, rows[i].grh ? 1u : 0u);
    EXPECT_EQ(got.dest.gid_present, rows[i].grh ? 1u : 0u);
    EXPECT_EQ(got.source.qpn, rows[i].remote_qpn);
    EXPECT_EQ(got.source.lid, rows[i].slid);
    EXPECT_EQ(got.source.sl, rows[i].sl);
    EXPECT_EQ(got.dest.qpn, qp->qpn);
    // The GIDs are copied out even in the row without a GRH, so a reader must look at gid_present
    // before using them.
    EXPECT_EQ(std::vector<uint8_t>(got.source.gid, got.source.gid + 16),
              std::vector<uint8_t>(packet.begin() + 8, packet.begin() + 24));
    EXPECT_EQ(std::vector<uint8_t>(got.dest.gid, got.dest.gid + 16),
              std::vector<uint8_t>(packet.begin() + 24, packet.begin() + 40));
    EXPECT_EQ(got.payload, std::vector<uint8_t>(8, 0x33));
  }
  drop(q);
}

// The headers are 8 + 40 + 12 + 8 = 68 bytes (0x44), and 0x30 + 0x44 = 0x74.
TEST_F(Mt25408QueuesTest, ManagementHeadersWithAGrhFillTheEntryFrom0x30To0x74) {
  queues q;
  ASSERT_NO_FATAL_FAILURE(make_queues(&q, vesk::ib_qpt_gsi, 2, 2));
  auto [cq, qp] = q;
  qp->qkey = 0x80010000;
  ASSERT_EQ(vesk::ibqp_modify(dev, qp), 0);
  vesk::ib_ud_addr dest{};
  dest.qpn = 1;
  dest.lid = 0x22;
  dest.gid_present = 1;
  dest.gid[0] = 0xfe;
  dest.gid[1] = 0x80;
  // LRH, GRH, BTH and DETH: 68 bytes, the whole room.
  ASSERT_EQ(vesk::ibqp_post_send(dev, qp, &dest, frame(256, 0x5a)), 0);
  ASSERT_EQ(model.sent.size(), 1u);
  const uint8_t* e = model.sent[0].entry.data();
  uint64_t headers = uint64_t{read_be32(e + 0x18)} << 32 | read_be32(e + 0x1c);
  EXPECT_EQ(read_be32(e + 0x10), 68u);
  // The headers are built inside the send entry, and the entry's first data pointer leads back to
  // its own offset 0x30. The address is stored high word first.
  EXPECT_EQ(headers, model.sent[0].at + 0x30);
  EXPECT_EQ(e[0x30 + 1] & 3, 3) << "LNH: a GRH follows";
  vesk::ibcq_poll(dev, cq);
  EXPECT_EQ(send_statuses, std::vector<int>{0});
  drop(q);
}

TEST_F(Mt25408QueuesTest, AMulticastEntryTakesOneMemberAndDetachClearsIt) {
  // The busy code is given in the form error_positive() returns, while past_table is a status as
  // the driver returns it.
  multicast_entry_takes_one_member({.entries = 128,
                                    .member_flag = 0,
                                    .counts_members = true,
                                    .other_gid = {0x11, 0x05},
                                    .busy = 0x0a724090,
                                    .past_table = vesk::error_code(vesk::errnum::eproto, vesk::errfile_mt25408)});
}

TEST_F(Mt25408QueuesTest, ALocalMadWithAStatusFails) { local_mad_with_a_status_fails(io_error); }

TEST_F(Mt25408QueuesTest, NineQueuePairsRunOutOfNumbers) {
  vesk::ib_cqueue* cq = vesk::ibcq_create(dev, 8, &cq_ops);
  ASSERT_NE(cq, nullptr);
  std::vector<vesk::ib_qpair*> qps;
  for (int i = 0; i < 8; ++i) {
    // Both kinds of queue pair draw on the same eight numbers, 24 to 31, so alternating them does
    // not put off running out.
    vesk::ib_qpair* qp = vesk::ibqp_create(dev, i % 2 ? vesk::ib_qpt_rc : vesk::ib_qpt_ud, 2, cq, 2, cq, &qp_ops);
    ASSERT_NE(qp, nullptr) << i;
    // The low bits number the queue pair from the base (16 special + 8).
    EXPECT_EQ(qp->qpn & 0xff000fff, 24u + i);
    qps.push_back(qp);
  }
  EXPECT_EQ(vesk::ibqp_create(dev, vesk::ib_qpt_ud, 2, cq, 2, cq, &qp_ops), nullptr);
  // Freeing index 3 gives back number 24 + 3 = 27. It is then the only free one, so the next queue
  // pair must get it.
  vesk::ibqp_destroy(dev, qps[3]);
  vesk::ib_qpair* again = vesk::ibqp_create(dev, vesk::ib_qpt_ud, 2, cq, 2, cq, &qp_ops);
  ASSERT_NE(again, nullptr);
  // The mask leaves out bits 12 to 23, so only the number itself is compared, not what those bits
  // hold.
  EXPECT_EQ(again->qpn & 0xff000fff, 27u);
  qps[3] = again;
  // The queue pairs go before the completion queue they all report to.
  for (vesk::ib_qpair* qp : qps) vesk::ibqp_destroy(dev, qp);
  vesk::ibcq_destroy(dev, cq);
  EXPECT_TRUE(model.qps.empty());
  EXPECT_TRUE(model.cqs.empty());
}

TEST_F(Mt25408QueuesTest, PortChangeEventsRefreshThroughLocalMadsOverSeveralLaps) {
  port_changes_refresh_through_local_mads([](int) {});
  EXPECT_EQ(fn.bar2().writes_to(hca->eq.doorbell).back(), __builtin_bswap32(18u));
  // Four event queues share a doorbell page: 6 / 4 = 1 picks the page at 4096, and 6 % 4 = 2 the
  // doorbell 16 bytes past 0x800, which gives 0x1810.
  EXPECT_EQ(hca->eq.doorbell, 4096u + 0x800u + 2 * 8u) << "event queue 6: page 1, its third doorbell";
}

}  // namespace
