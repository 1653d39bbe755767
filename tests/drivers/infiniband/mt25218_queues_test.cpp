// The mt25218 data path against the adapter model: the linked send ring
// followed over several laps, receives and completions handed back and
// forth by owner bits, the doorbell records, error completions and what
// the adapter writes bounded, events, multicast and the queue numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/iochunk.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband/mt25218.h"
#include "net/infiniband/ib_device.h"
#include "support/driver_bench.h"
#include "support/fake_mt25218.h"
#include "support/ib_adapter_bench.h"
#include "support/fake_wire.h"

namespace {

using namespace vesk::test;

constexpr uint32_t io_error = 0x1d714098;

// The adapter reset, its firmware started, its limits read and the
// adapter started; the port device its first port.
struct mt25218_chip {
  using model = mt25218_model;
  using adapter = vesk::mt25218_adapter;
  static constexpr ib_bench_ids ids{vesk::pci_location(6, 0, 0), 0x15b3, 0x6282};
  static const vesk::ib_port_ops& ops() { return vesk::mt25218_ib_ops; }
  static void bring_up(vesk::pci_function* func, adapter** hca) {
    EXPECT_EQ(vesk::mt25218_adapter_alloc(func, hca), 0);
    vesk::mt25218_reset(*hca);
    EXPECT_EQ(vesk::mt25218_start_firmware(*hca), 0);
    EXPECT_EQ(vesk::mt25218_query_limits(*hca), 0);
    EXPECT_EQ(vesk::mt25218_start(*hca, true), 0);
  }
  static void attach(adapter* hca, vesk::ib_port_device* dev) { hca->ports[0] = dev; }
  static std::vector<std::pair<const char*, uint32_t>> faults(const model& m) {
    return {{"link", m.link_faults},
            {"doorbell", m.doorbell_faults},
            {"record", m.record_faults},
            {"owner", m.owner_faults},
            {"overflow", m.overflows}};
  }
  static mt25408_model& firmware(model& m) { return m.hcr; }
  static int local_mad(vesk::ib_port_device* dev, uint8_t* mad) { return vesk::mt25218_local_mad(dev, mad); }
  static bool port_event(model& m, uint32_t port, bool active) { return m.port_event(port, active); }
  static void take_down(adapter* hca, vesk::ib_port_device*) {
    vesk::mt25218_stop(hca);
    vesk::mt25218_adapter_free(hca);  // drops the port device
  }
};

// The fixture, with a record's two words as the adapter reads them.
class Mt25218QueuesTest : public ib_adapter_bench<mt25218_chip> {
 protected:
  std::pair<uint32_t, uint32_t> record(uint32_t index) {
    const uint8_t* page = model.record_page();
    return {read_be32(page + index * 8), read_be32(page + index * 8 + 4)};
  }
};

TEST_F(Mt25218QueuesTest, TheLinkedSendRingIsFollowedOverSeveralLaps) {
  {
    vesk::ib_cqueue* cq = vesk::ibcq_create(dev, 4, &cq_ops);
    ASSERT_NE(cq, nullptr);
    EXPECT_EQ(cq->cqn, 8u);  // 2^3 reserved
    ASSERT_EQ(model.hcr.commands.back().opcode, 0x016u);
    const std::vector<uint8_t> cq_context = model.hcr.commands.back().input;
    vesk::ib_qpair* ud = vesk::ibqp_create(dev, vesk::ib_qpt_ud, 4, cq, 2, cq, &qp_ops);
    vesk::ib_qpair* rc = vesk::ibqp_create(dev, vesk::ib_qpt_rc, 2, cq, 2, cq, &qp_ops);
    ASSERT_TRUE(ud && rc);
    ud->qkey = 0x11111111;
    ASSERT_EQ(vesk::ibqp_modify(dev, ud), 0);
    rc->av.qpn = 0x4321;
    rc->av.lid = 0x54;  // even, so that no bit of the LID hides one of the fixed bits
    rc->av.rate = 4;
    for (int b = 0; b < 16; ++b) rc->av.gid[b] = static_cast<uint8_t>(0x10 + b);
    rc->recv.psn = 0x1111;
    rc->send.psn = 0x2222;
    rc->qkey = 0x99;
    model.hcr.commands.clear();
    ASSERT_EQ(vesk::ibqp_modify(dev, rc), 0);
    // Init to ready-to-receive with the default address, then to
    // ready-to-send, then the Q_Key alone.
    ASSERT_EQ(model.hcr.opcodes(), (std::vector<uint32_t>{0x01a, 0x01b, 0x01c}));
    const std::vector<uint8_t>& rtr = model.hcr.commands[0].input;
    const std::vector<uint8_t>& rts = model.hcr.commands[1].input;
    const std::vector<uint8_t>& qkey = model.hcr.commands[2].input;
    EXPECT_EQ(model.hcr.commands[0].in_mod, rc->qpn);
    const std::pair<uint32_t, uint32_t> rtr_fields[] = {
        {0x10, 0x9f000000}, {0x1c, 0x4321},     {0x2c, 0xe0000054}, {0x30, 0x70000000 | 9u << 8},
        {0x78, 0x00070000}, {0x9c, 0x1111},     {0xa0, (5u + 4) << 5},
    };
    for (auto [at, value] : rtr_fields) EXPECT_EQ(read_be32(&rtr[at]), value) << "at 0x" << std::hex << at;
    EXPECT_EQ(rtr[0x38], 0x10);
    EXPECT_EQ(rtr[0x47], 0x1f);
    const std::pair<uint32_t, uint32_t> rts_fields[] = {
        {0x2c, 0xe0000000}, {0x30, 0x70000000}, {0x78, 0x00070010}, {0x80, 0x2222}};
    for (auto [at, value] : rts_fields) EXPECT_EQ(read_be32(&rts[at]), value) << "at 0x" << std::hex << at;
    EXPECT_EQ(read_be32(&qkey[0x00]), 0x20u);
    EXPECT_EQ(read_be32(&qkey[0xb0]), 0x99u);
    ASSERT_EQ(vesk::ibqp_modify(dev, rc), 0);
    EXPECT_EQ(model.hcr.opcodes().size(), 4u);  // ready already: the Q_Key only
    const mt25218_model::queue_pair& ud_ring = model.qps.at(ud->qpn);
    EXPECT_EQ(ud_ring.send_entries, 4u);
    EXPECT_EQ(ud_ring.service, 3u);
    EXPECT_EQ(model.qps.at(rc->qpn).service, 0u);
    // Records: the completion queue's consumer at 511 and arm at 0; the
    // first ordinary pair (number 4 past the special base) sends through
    // record 12 and receives through 499.
    EXPECT_EQ(record(511).second, 8u << 8 | 0x20);
    EXPECT_EQ(record(0).second, 8u << 8 | 0x40);
    EXPECT_EQ(record(12).second, ud->qpn << 8 | 0x60);
    EXPECT_EQ(record(499).second, ud->qpn << 8 | 0x80);
    EXPECT_EQ(record(21).second, 0xe0u);
    ASSERT_EQ(cq_context.size(), 64u);
    const std::pair<uint32_t, uint32_t> cq_fields[] = {
        {0x00, 0x00000a00}, {0x0c, 2u << 24 | 3}, {0x14, 4}, {0x18, 0x00123456},
        {0x1c, 0x1077},     {0x30, 8},            {0x34, 511}, {0x38, 0},
    };
    for (auto [at, value] : cq_fields) EXPECT_EQ(read_be32(&cq_context[at]), value) << "at 0x" << std::hex << at;

    vesk::ib_ud_addr dest{};
    dest.qpn = 0x345;
    dest.qkey = 0x22222222;
    dest.lid = 7;
    dest.sl = 3;
    std::vector<uint64_t> posted;
    // Three sends a round: the 4-entry ring and the 4-entry completion
    // queue wrap at different places.
    for (int round = 0; round < 8; ++round) {
      for (int i = 0; i < 3; ++i) {
        vesk::iochunk* c = frame(60 + posted.size(), static_cast<uint8_t>(posted.size()));
        posted.push_back(reinterpret_cast<uintptr_t>(c->data));
        ASSERT_EQ(vesk::ibqp_post_send(dev, ud, &dest, c), 0) << posted.size();
      }
      vesk::ibcq_poll(dev, cq);
    }
    ASSERT_EQ(model.sent.size(), 24u);
    EXPECT_EQ(send_statuses, std::vector<int>(24, 0));
    for (size_t k = 0; k < 24; ++k) {
      SCOPED_TRACE("send " + std::to_string(k));
      const mt25218_model::sent_entry& s = model.sent[k];
      // The first entry is named by the last one's link: the ring is
      // circular from the start.
      EXPECT_EQ(s.address, ud_ring.send_ring + (k % 4) * 128);
      EXPECT_EQ(s.size, 5u);
      const uint8_t* e = s.entry.data();
      EXPECT_EQ(read_be32(e + 0x08), 1u);
      EXPECT_EQ(read_be32(e + 0x0c), 0u);
      EXPECT_EQ(read_be32(e + 0x10), 1u << 24 | 0x123456u);
      EXPECT_EQ(read_be32(e + 0x14), 7u);
      EXPECT_EQ(read_be32(e + 0x18), 0x3000u | (2 + 5) << 8);  // the default rate, 2
      EXPECT_EQ(read_be32(e + 0x1c), 3u << 28);
      EXPECT_EQ(std::vector<uint8_t>(e + 0x20, e + 0x30), std::vector<uint8_t>(16, 0));
      EXPECT_EQ(read_be32(e + 0x30), 0x345u);
      EXPECT_EQ(read_be32(e + 0x34), 0x22222222u);
      EXPECT_EQ(read_be32(e + 0x40), 60u + k);
      EXPECT_EQ(read_be32(e + 0x44), 0x1077u);
      EXPECT_EQ(uint64_t{read_be32(e + 0x48)} << 32 | read_be32(e + 0x4c), posted[k]);
      EXPECT_EQ(model.send_doorbells[k].first, (k & 0xffff) << 8 | 0x0100000a);
      EXPECT_EQ(model.send_doorbells[k].second, ud->qpn << 8 | 5);
    }
    EXPECT_EQ(record(12).first, 24u);
    EXPECT_EQ(record(511).first, 24u);  // consumed completions

    // A destination with a GID carries it; an RC pair's entries are the
    // control part and one data segment.
    dest.gid_present = 1;
    for (int b = 0; b < 16; ++b) dest.gid[b] = static_cast<uint8_t>(0xc0 + b);
    ASSERT_EQ(vesk::ibqp_post_send(dev, ud, &dest, frame(10, 1)), 0);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(vesk::ibqp_post_send(dev, rc, nullptr, frame(30 + i, 2)), 0);
      vesk::ibcq_poll(dev, cq);
    }
    ASSERT_EQ(model.sent.size(), 30u);
    dest.rate = 5;
    ASSERT_EQ(vesk::ibqp_post_send(dev, ud, &dest, frame(10, 4)), 0);
    vesk::ibcq_poll(dev, cq);
    EXPECT_EQ(read_be32(&model.sent.back().entry[0x18]), 0x3000u | 10u << 8);
    EXPECT_EQ(read_be32(&model.sent[24].entry[0x14]), 1u << 23 | 7u);
    EXPECT_EQ(model.sent[24].entry[0x20], 0xc0);
    EXPECT_EQ(model.sent[24].entry[0x2f], 0xcf);
    for (size_t k = 25; k < 30; ++k) {
      EXPECT_EQ(model.sent[k].qpn, rc->qpn);
      EXPECT_EQ(model.sent[k].size, 2u);
      EXPECT_EQ(model.sent[k].address, model.qps.at(rc->qpn).send_ring + ((k - 25) % 2) * 128);
      EXPECT_EQ(read_be32(&model.sent[k].entry[0x08]), 1u);
      EXPECT_EQ(read_be32(&model.sent[k].entry[0x10]), 30u + (k - 25));
    }
    EXPECT_EQ(send_statuses.size(), 31u);
    vesk::ibqp_destroy(dev, rc);
    vesk::ibqp_destroy(dev, ud);
    vesk::ibcq_destroy(dev, cq);
    EXPECT_TRUE(model.qps.empty());
    EXPECT_TRUE(model.cqs.empty());
    // Released records.
    for (uint32_t index : {0u, 12u, 499u, 511u}) EXPECT_EQ(record(index).second, 0u) << index;
  }
  EXPECT_EQ(model.key_faults, 0u);
  EXPECT_TRUE(census.back());
}

TEST_F(Mt25218QueuesTest, ManagementSendsCarryTheirHeadersInTheEntry) {
  vesk::ib_cqueue* cq = vesk::ibcq_create(dev, 4, &cq_ops);
  ASSERT_NE(cq, nullptr);
  vesk::ib_qpair* smi = vesk::ibqp_create(dev, vesk::ib_qpt_smi, 2, cq, 2, cq, &qp_ops);
  vesk::ib_qpair* gsi = vesk::ibqp_create(dev, vesk::ib_qpt_gsi, 2, cq, 2, cq, &qp_ops);
  ASSERT_TRUE(smi && gsi);
  vesk::ib_ud_addr dest{};
  dest.qpn = 1;
  dest.qkey = 0x80010000;
  dest.lid = 0x22;
  dest.rate = 3;
  vesk::iochunk* mad = frame(256, 0x33);
  uint64_t payload = reinterpret_cast<uintptr_t>(mad->data);
  ASSERT_EQ(vesk::ibqp_post_send(dev, gsi, &dest, mad), 0);
  ASSERT_EQ(vesk::ibqp_post_send(dev, smi, &dest, frame(256, 0x44)), 0);
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(model.sent.size(), 2u);
  EXPECT_EQ(send_statuses, std::vector<int>(2, 0));
  const mt25218_model::sent_entry s = model.sent[0];
  const uint8_t* e = s.entry.data();
  EXPECT_EQ(s.size, 3u);
  EXPECT_EQ(read_be32(e + 0x08), (3u + 5) << 12 | 0x8);
  EXPECT_EQ(read_be32(e + 0x0c), 0x22u << 16);
  // LRH, BTH and DETH (no GRH) end where the entry's header room ends.
  EXPECT_EQ(read_be32(e + 0x10), 28u);
  EXPECT_EQ(read_be32(e + 0x14), 0x1077u);
  EXPECT_EQ(uint64_t{read_be32(e + 0x18)} << 32 | read_be32(e + 0x1c), s.address + 0x74 - 28);
  EXPECT_EQ(read_be32(e + 0x20), 256u + 4);
  EXPECT_EQ(uint64_t{read_be32(e + 0x28)} << 32 | read_be32(e + 0x2c), payload);
  const uint8_t* lrh = e + 0x74 - 28;
  EXPECT_EQ(lrh[2] << 8 | lrh[3], 0x22);  // DLID
  EXPECT_EQ(lrh[8], 0x64);                // BTH: UD send only
  EXPECT_EQ(read_be32(lrh + 20), 0x80010000u);  // DETH Q_Key
  // The subnet-management pair's sends say so.
  EXPECT_EQ(read_be32(&model.sent[1].entry[0x08]), (3u + 5) << 12 | 0x8 | 0x20000);
  // Static rates 2 to 10 are sent as the rate + 5, others as 0.
  const std::pair<uint32_t, uint32_t> rates[] = {{1, 0}, {2, 7}, {10, 15}, {11, 0}};
  for (auto [rate, code] : rates) {
    dest.rate = rate;
    ASSERT_EQ(vesk::ibqp_post_send(dev, gsi, &dest, frame(256, 5)), 0);
    vesk::ibcq_poll(dev, cq);
    EXPECT_EQ(read_be32(&model.sent.back().entry[0x08]), code << 12 | 0x8) << rate;
  }
  vesk::ibqp_destroy(dev, smi);
  vesk::ibqp_destroy(dev, gsi);
  vesk::ibcq_destroy(dev, cq);
  EXPECT_EQ(model.key_faults, 0u);
  EXPECT_TRUE(census.back());
}

TEST_F(Mt25218QueuesTest, ReceivesAndCompletionOwnersStayRightOverSeveralLaps) {
  queues q;
  ASSERT_NO_FATAL_FAILURE(make_queues(&q, vesk::ib_qpt_ud, 2, 4, 4));
  ASSERT_NO_FATAL_FAILURE(make_ready(q));
  auto [cq, qp] = q;
  for (int i = 0; i < 30; ++i) {
    std::vector<uint8_t> packet(40 + 20 + i, static_cast<uint8_t>(i));
    for (int b = 0; b < 16; ++b) {
      packet[8 + b] = static_cast<uint8_t>(0xa0 + b);
      packet[24 + b] = static_cast<uint8_t>(0xb0 + b);
    }
    mt25218_model::delivery how;
    how.remote_qpn = 0x777;
    how.lid = 0x1234;
    how.sl = 5;
    ASSERT_TRUE(model.deliver(qp->qpn, packet, how)) << i;
    // Two at a time, so the completion ring is taken in uneven steps.
    if (i % 2) vesk::ibcq_poll(dev, cq);
  }
  ASSERT_EQ(receives.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(receives[i].status, 0);
    EXPECT_EQ(receives[i].source.qpn, 0x777u);
    EXPECT_EQ(receives[i].source.lid, 0x1234u);
    EXPECT_EQ(receives[i].source.sl, 5u);
    EXPECT_EQ(receives[i].source.gid_present, 1u);
    EXPECT_EQ(receives[i].source.gid[0], 0xa0);
    EXPECT_EQ(receives[i].dest.gid[15], 0xbf);
    EXPECT_EQ(receives[i].dest.qpn, qp->qpn);
    EXPECT_EQ(receives[i].payload, std::vector<uint8_t>(20 + i, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(model.key_faults, 0u);
  EXPECT_EQ(record(511).first, 30u);
  // Every posted receive counted in its record: 4 to begin, one per refill.
  EXPECT_EQ(record(499).first, 34u);
  drop(q);
  EXPECT_TRUE(census.back());
}

TEST_F(Mt25218QueuesTest, ErrorCompletionsAndWhatTheAdapterWritesAreBounded) {
  queues q;
  ASSERT_NO_FATAL_FAILURE(make_queues(&q, vesk::ib_qpt_ud, 1, 4));
  ASSERT_NO_FATAL_FAILURE(make_ready(q));
  auto [cq, qp] = q;
  vesk::ib_ud_addr dest{};
  dest.qpn = 9;
  // A second send while the first is still in the one slot finds it taken.
  model.hold_sends = true;
  ASSERT_EQ(vesk::ibqp_post_send(dev, qp, &dest, frame(10, 1)), 0);
  vesk::iochunk* second = frame(10, 2);
  EXPECT_EQ(vesk::error_positive(dev->op->send_post(dev, qp, &dest, second)), 0x2a714089u);
  vesk::iochunk_free(second);
  // The send fails at the adapter: its owner hears an I/O error.
  model.failing_sends = 1;
  model.hold_sends = false;
  model.kick(qp->qpn);
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(send_statuses.size(), 1u);
  EXPECT_EQ(vesk::error_positive(send_statuses[0]), io_error);
  ASSERT_EQ(vesk::ibqp_post_send(dev, qp, &dest, frame(10, 3)), 0);
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(send_statuses.size(), 2u);
  EXPECT_EQ(send_statuses[1], 0);

  const uint64_t ring = model.qps.at(qp->qpn).recv_ring;
  std::vector<uint8_t> packet(100, 0x5a);
  mt25218_model::delivery failed;
  failed.error = true;
  mt25218_model::delivery too_long;
  too_long.length = 100000;
  mt25218_model::delivery no_grh;
  no_grh.length = 20;
  mt25218_model::delivery past_ring;
  past_ring.entry_address = static_cast<int64_t>(static_cast<uint32_t>(ring + 4 * 64));
  mt25218_model::delivery inside_entry;
  inside_entry.entry_address = static_cast<int64_t>(static_cast<uint32_t>(ring + 3 * 64 + 16));
  ASSERT_TRUE(model.deliver(qp->qpn, packet, failed));    // slot 0: error completion
  ASSERT_TRUE(model.deliver(qp->qpn, packet, too_long));  // slot 1: longer than the buffer
  ASSERT_TRUE(model.deliver(qp->qpn, packet, no_grh));    // slot 2: shorter than its GRH
  ASSERT_TRUE(model.deliver(qp->qpn, packet, inside_entry));  // slot 3 named badly: consumed only
  vesk::ibcq_poll(dev, cq);
  ASSERT_TRUE(model.deliver(qp->qpn, packet, past_ring));  // slot 0 again, named past the ring
  ASSERT_TRUE(model.deliver(qp->qpn, packet));             // slot 1: good
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(receives.size(), 4u);
  EXPECT_EQ(vesk::error_positive(receives[0].status), io_error);
  EXPECT_EQ(vesk::error_positive(receives[1].status), io_error);
  EXPECT_EQ(vesk::error_positive(receives[2].status), io_error);
  EXPECT_EQ(receives[3].status, 0);
  EXPECT_EQ(receives[3].payload.size(), 60u);
  // The badly named completions left their buffers posted (slots 3 and
  // 0); the refill stops at the first of them.
  EXPECT_NE(qp->recv.slots[3], nullptr);
  EXPECT_NE(qp->recv.slots[0], nullptr);
  EXPECT_EQ(qp->recv.fill, 3u);
  // The completed slot that was not refilled holds an empty entry again.
  const uint8_t* slot1 = dma_at(ring + 64, 64);
  ASSERT_TRUE(slot1);
  EXPECT_EQ(std::vector<uint8_t>(slot1 + 0x10, slot1 + 0x40),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(record(511).first, 8u);
  drop(q);
  EXPECT_TRUE(census.back());
}

TEST_F(Mt25218QueuesTest, PortChangeEventsRefreshThroughLocalMadsOverSeveralLaps) {
  port_changes_refresh_through_local_mads([this](int round) { EXPECT_EQ(model.eq.consumed, 3u * (round + 1)); });
  // Each consumed event counted at the event queue's doorbell, 4 x 8
  // bytes into the firmware's doorbell area.
  std::vector<uint64_t> writes = fn.bar1().writes_to(32);
  ASSERT_EQ(writes.size(), 18u);
  EXPECT_EQ(writes.back(), __builtin_bswap32(18u));
  EXPECT_EQ(fn.bar1().log.size(), 18u);
}

TEST_F(Mt25218QueuesTest, AMulticastEntryTakesOneMemberAndDetachClearsIt) {
  multicast_entry_takes_one_member({.entries = 8,
                                    .member_flag = 0x80000000,
                                    .counts_members = false,
                                    .other_gid = {0xff, 0x0d},
                                    .busy = 0x0a714090,
                                    .past_table = vesk::error_code(vesk::errnum::eproto, vesk::errfile_mt25218)});
}

TEST_F(Mt25218QueuesTest, ALocalMadWithAStatusFails) { local_mad_with_a_status_fails(io_error); }

TEST_F(Mt25218QueuesTest, QueueNumbersRunOutAndOtherTypesAreRefused) {
  std::vector<vesk::ib_cqueue*> cqs;
  for (int i = 0; i < 8; ++i) {
    cqs.push_back(vesk::ibcq_create(dev, 2, &cq_ops));
    ASSERT_NE(cqs.back(), nullptr) << i;
    // Consumer records from the top of the page down, arm records up.
    EXPECT_EQ(record(511 - i).second, (8u + i) << 8 | 0x20);
    EXPECT_EQ(record(i).second, (8u + i) << 8 | 0x40);
  }
  EXPECT_EQ(vesk::ibcq_create(dev, 2, &cq_ops), nullptr);
  vesk::ib_cqueue* cq = cqs[0];
  std::vector<vesk::ib_qpair*> qps;
  for (int i = 0; i < 8; ++i) {
    vesk::ib_qpair* qp = vesk::ibqp_create(dev, i % 2 ? vesk::ib_qpt_rc : vesk::ib_qpt_ud, 2, cq, 2, cq, &qp_ops);
    ASSERT_NE(qp, nullptr) << i;
    // The low bits number the pair from the base (16 special + 4).
    EXPECT_EQ(qp->qpn & 0xff000fff, 20u + i);
    EXPECT_EQ(record(12 + i).second, qp->qpn << 8 | 0x60);
    EXPECT_EQ(record(499 - i).second, qp->qpn << 8 | 0x80);
    qps.push_back(qp);
  }
  EXPECT_EQ(vesk::ibqp_create(dev, vesk::ib_qpt_ud, 2, cq, 2, cq, &qp_ops), nullptr);
  vesk::ib_qpair probe{};
  probe.type = vesk::ib_qpt_ud;
  EXPECT_EQ(vesk::error_positive(dev->op->qp_create(dev, &probe)), 0x29714089u);
  probe.type = vesk::ib_qpt_eth;
  EXPECT_EQ(vesk::error_positive(dev->op->qp_create(dev, &probe)), 0x3c714083u);
  vesk::ibqp_destroy(dev, qps[3]);
  vesk::ib_qpair* again = vesk::ibqp_create(dev, vesk::ib_qpt_ud, 2, cq, 2, cq, &qp_ops);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->qpn & 0xff000fff, 23u);
  qps[3] = again;
  // Special pairs: SMI and GSI of port 1 at 16 and 18, their records by
  // their number past the special base.
  vesk::ib_qpair* smi = vesk::ibqp_create(dev, vesk::ib_qpt_smi, 2, cq, 2, cq, &qp_ops);
  vesk::ib_qpair* gsi = vesk::ibqp_create(dev, vesk::ib_qpt_gsi, 2, cq, 2, cq, &qp_ops);
  ASSERT_TRUE(smi && gsi);
  EXPECT_EQ(smi->qpn, 16u);
  EXPECT_EQ(gsi->qpn, 18u);
  EXPECT_EQ(record(8).second, 16u << 8 | 0x60);
  EXPECT_EQ(record(501).second, 18u << 8 | 0x80);
  EXPECT_EQ(model.qps.at(16).service, 7u);
  EXPECT_EQ(model.qps.at(16).port, 1u);
  // A destroy the adapter refuses leaves everything in place.
  model.hcr.fail_at = static_cast<int64_t>(model.hcr.commands.size());
  vesk::ibqp_destroy(dev, smi);
  EXPECT_EQ(record(8).second, 16u << 8 | 0x60);
  for (vesk::ib_qpair* qp : qps) vesk::ibqp_destroy(dev, qp);
  vesk::ibqp_destroy(dev, gsi);
  for (vesk::ib_cqueue* each : cqs) vesk::ibcq_destroy(dev, each);
  EXPECT_EQ(model.qps.size(), 1u);  // the refused one
  EXPECT_TRUE(model.cqs.empty());
}

}  // namespace
