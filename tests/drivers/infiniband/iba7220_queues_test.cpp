// The iba7220's queues against the adapter model: contexts and send-buffer
// reservations, sends through the programmed-I/O buffers completing by
// generation over several laps of the buffer ring (and dissecting in
// tshark), receives through the header queue and eager buffers, and what
// the adapter writes there that is not to be followed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "core/iochunk.h"
#include "drivers/infiniband/iba7220.h"
#include "net/infiniband/ib_device.h"
#include "support/driver_bench.h"
#include "support/fake_ib.h"
#include "support/fake_iba7220.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/temp_file.h"
#include "support/fake_wire.h"

namespace {

using namespace vesk::test;

constexpr uint16_t location = vesk::pci_location(5, 1, 0);
constexpr uint8_t guid[8] = {0x00, 0x11, 0x75, 0x00, 0x00, 0x7a, 0x22, 0x20};

const vesk::iba7220_uc_image& program() {
  static vesk::iba7220_uc_image image = [] {
    vesk::iba7220_uc_image p{};
    for (size_t i = 0; i < sizeof p.bytes; ++i) p.bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    return p;
  }();
  return image;
}

struct send_done_rec {
  int status;
};
struct recv_done_rec {
  vesk::ib_qpair* qp;
  std::vector<uint8_t> data;
  vesk::ib_ud_addr source;
  int status;
};
std::vector<send_done_rec> sends;
std::vector<recv_done_rec> receives;

void on_send(vesk::ib_port_device*, vesk::ib_qpair*, vesk::iochunk* chunk, int status) {
  sends.push_back({status});
  vesk::iochunk_free(chunk);
}
void on_recv(vesk::ib_port_device*, vesk::ib_qpair* qp, const vesk::ib_ud_addr*, const vesk::ib_ud_addr* source,
             vesk::iochunk_handle chunk, int status) {
  receives.push_back({qp, std::vector<uint8_t>(chunk->data, chunk->tail), source ? *source : vesk::ib_ud_addr{},
                      status});
}
constexpr vesk::ib_cqueue_ops cq_ops = {.send_done = on_send, .recv_done = on_recv};
vesk::iochunk* alloc_recv(size_t length) { return vesk::iochunk_alloc(length); }
constexpr vesk::ib_qpair_ops qp_ops = {.alloc_recv = alloc_recv};

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, static_cast<uint16_t>(x >> 16));
  put16(v, static_cast<uint16_t>(x));
}

// A UD send-only packet as a peer puts it on the wire (without its CRC):
// LRH, BTH, DETH, payload and pad.
std::vector<uint8_t> ud_packet(uint16_t dlid, uint16_t slid, uint32_t dest_qpn, uint32_t src_qpn,
                               const std::vector<uint8_t>& payload, uint16_t length_words = 0) {
  uint32_t pad = static_cast<uint32_t>(-payload.size() & 3);
  uint16_t words = static_cast<uint16_t>((8 + 12 + 8 + payload.size() + pad + 4) / 4);
  std::vector<uint8_t> p = {0x00, 0x02};
  put16(p, dlid);
  put16(p, length_words ? length_words : words);
  put16(p, slid);
  p.push_back(0x64);
  p.push_back(static_cast<uint8_t>(pad << 4));
  put16(p, 0xffff);
  put32(p, dest_qpn);
  put32(p, 0x000abc);
  put32(p, 0x11111111);
  put32(p, src_qpn);
  p.insert(p.end(), payload.begin(), payload.end());
  p.insert(p.end(), pad, 0);
  return p;
}

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class Iba7220QueuesTest : public ::testing::Test {
 protected:
  Iba7220QueuesTest() : fn((vesk::heap_init(), location), 0x1077, 0x7220), model(fn) {
    fn.func.location = location;
    model.set_guid(guid);
    vesk::iba7220_uc_program = &program();
    sends.clear();
    receives.clear();
  }
  ~Iba7220QueuesTest() override { vesk::iba7220_uc_program = nullptr; }
  void SetUp() override {
    census.restart();
    ASSERT_EQ(fn.probe(), 0);
    dev = static_cast<vesk::ib_port_device*>(fn.func.priv);
    ASSERT_TRUE(dev);
    dev->lid = 0x0012;
    cq = vesk::ibcq_create(dev, 16, &cq_ops);
    ASSERT_TRUE(cq);
  }
  void TearDown() override {
    if (!dev || !cq) return;
    for (vesk::ib_qpair* qp : qps) vesk::ibqp_destroy(dev, qp);
    vesk::ibcq_destroy(dev, cq);
    fn.remove();
    EXPECT_TRUE(census.back());
    EXPECT_TRUE(state().page_blocks.empty());
    EXPECT_EQ(model.send_faults, 0u);
    EXPECT_EQ(model.status_faults, 0u);
  }
  vesk::ib_qpair* create(uint32_t type, uint32_t send_entries, uint32_t recv_entries) {
    vesk::ib_qpair* qp = vesk::ibqp_create(dev, type, send_entries, cq, recv_entries, cq, &qp_ops);
    if (qp) qps.push_back(qp);
    return qp;
  }
  void destroy(vesk::ib_qpair* qp) {
    vesk::ibqp_destroy(dev, qp);
    std::erase(qps, qp);
  }
  int send(vesk::ib_qpair* qp, const std::vector<uint8_t>& payload, const vesk::ib_ud_addr& to) {
    vesk::iochunk* c = vesk::iochunk_alloc(payload.size() + 128);
    vesk::iochunk_reserve(c, 96);
    std::memcpy(vesk::iochunk_put(c, payload.size()), payload.data(), payload.size());
    int rc = vesk::ibqp_post_send(dev, qp, &to, c);
    if (rc != 0) vesk::iochunk_free(c);
    return rc;
  }
  uint32_t recv_control() { return static_cast<uint32_t>(fn.regs.regs[0x0100] & 0x3fffff); }

  bench_function fn;
  iba7220_model model;
  // From before the probe: remove gives everything back.
  heap_census census;
  vesk::ib_port_device* dev = nullptr;
  vesk::ib_cqueue* cq = nullptr;
  std::vector<vesk::ib_qpair*> qps;
};

const vesk::ib_ud_addr peer = {.qpn = 0x123, .qkey = 0x22222222, .lid = 0x34, .rate = 0, .sl = 0,
                               .gid_present = 0, .gid = {}};

TEST_F(Iba7220QueuesTest, FiveContextsAndThirtyTwoSendBuffersAreShared) {
  vesk::ib_cqueue* second = vesk::ibcq_create(dev, 4, &cq_ops);
  ASSERT_TRUE(second);
  EXPECT_EQ(cq->cqn, 1u);
  EXPECT_EQ(second->cqn, 2u);
  vesk::ibcq_destroy(dev, second);

  // Queue-pair number 0 is the subnet-management queue pair's alone: a
  // UD queue pair made first takes context 1.
  vesk::ib_qpair* first = create(vesk::ib_qpt_ud, 4, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->qpn, 2u);
  destroy(first);
  for (uint32_t c = 0; c < 5; ++c) {
    vesk::ib_qpair* qp = create(c == 0 ? vesk::ib_qpt_smi : vesk::ib_qpt_ud, 4, 2);
    ASSERT_TRUE(qp);
    EXPECT_EQ(qp->qpn, 2 * c);
    uint64_t queue = fn.regs.regs[0x0270 + 8 * c];
    EXPECT_EQ(queue % 64, 0u);
    EXPECT_TRUE(dma_at(queue, 768));
    EXPECT_TRUE(dma_at(fn.regs.regs[0x0300 + 8 * c], 4));
    EXPECT_EQ(fn.regs.regs[0x200000 + 0x10000 * c + 0x08], uint64_t{1} << 32);
  }
  EXPECT_EQ(recv_control(), 0x1fu | 0x1fu << 17);
  // A sixth finds no context, nor does a second subnet-management one.
  vesk::ib_qpair extra{};
  extra.send.entries = 1;
  extra.type = vesk::ib_qpt_ud;
  EXPECT_EQ(vesk::error_positive(dev->op->qp_create(dev, &extra)), 0x2d73408eu);
  extra.type = vesk::ib_qpt_smi;
  EXPECT_EQ(vesk::error_positive(dev->op->qp_create(dev, &extra)), 0x2d73408eu);
  EXPECT_FALSE(create(vesk::ib_qpt_ud, 1, 1));

  // Freed, context 2 is the one taken next; disabling read the register
  // back.
  destroy(qps[2]);
  EXPECT_EQ(recv_control(), (0x1fu & ~4u) | (0x1fu & ~4u) << 17);
  vesk::ib_qpair* again = create(vesk::ib_qpt_ud, 4, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->qpn, 4u);

  // Send entries reserve buffers: 20 of the 32 are taken now, 13 more are
  // refused and leave their context off, 12 fit.
  while (!qps.empty()) destroy(qps.back());
  EXPECT_EQ(recv_control(), 0u);
  ASSERT_TRUE(create(vesk::ib_qpt_ud, 20, 2));
  extra = vesk::ib_qpair{};
  extra.type = vesk::ib_qpt_ud;
  extra.send.entries = 13;
  size_t in_use = heap_in_use();
  EXPECT_EQ(vesk::error_positive(dev->op->qp_create(dev, &extra)), 0x2a734089u);
  EXPECT_EQ(heap_in_use(), in_use);
  EXPECT_EQ(recv_control(), 0x2u | 0x2u << 17);
  ASSERT_TRUE(create(vesk::ib_qpt_ud, 12, 2));
  EXPECT_FALSE(create(vesk::ib_qpt_ud, 1, 2));
  destroy(qps.back());
  EXPECT_TRUE(create(vesk::ib_qpt_ud, 12, 2));
}

TEST_F(Iba7220QueuesTest, ASendIsCopiedIntoABufferAndCompletesByItsGeneration) {
  vesk::ib_qpair* qp = create(vesk::ib_qpt_ud, 8, 2);
  ASSERT_TRUE(qp);
  qp->qkey = 0x11111111;
  const std::vector<uint8_t> payload = {'a', 'b', 'c', 'd', 'e', 'f'};
  ASSERT_EQ(send(qp, payload, peer), 0);
  ASSERT_EQ(model.sent.size(), 1u);
  const iba7220_model::sent_packet& p = model.sent[0];
  // 28 bytes of headers, 6 of payload, 2 of pad and the CRC: 10 words;
  // bit 63 always, no port bits.
  EXPECT_EQ(p.control, 10u | uint64_t{1} << 63);
  EXPECT_EQ(p.buffer, 0u);
  ASSERT_EQ(p.bytes.size(), 36u);
  const uint8_t* b = p.bytes.data();
  EXPECT_EQ(b[0], 0x00);  // VL 0
  EXPECT_EQ(b[1], 0x02);  // SL 0, BTH next
  EXPECT_EQ(b[2] << 8 | b[3], 0x34);
  EXPECT_EQ(b[4] << 8 | b[5], 10);
  EXPECT_EQ(b[6] << 8 | b[7], 0x12);
  EXPECT_EQ(b[8], 0x64);  // UD send only
  EXPECT_EQ(b[9], 0x20);  // pad 2
  EXPECT_EQ(read_be32(b + 12) & 0xffffff, 0x123u);
  EXPECT_EQ(read_be32(b + 20), 0x22222222u);
  EXPECT_EQ(read_be32(b + 24), qp->qpn);
  EXPECT_EQ(std::vector<uint8_t>(b + 28, b + 36), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 0, 0}));

  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].status, 0);

  // Sends in flight stay until the adapter lets the buffers go.
  model.hold_sends = true;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(send(qp, bytes(40, static_cast<uint8_t>(i)), peer), 0);
  EXPECT_NE(send(qp, bytes(40, 9), peer), 0);
  vesk::ibcq_poll(dev, cq);
  EXPECT_EQ(sends.size(), 1u);
  model.release_sends();
  model.hold_sends = false;
  vesk::ibcq_poll(dev, cq);
  EXPECT_EQ(sends.size(), 9u);

  // Several laps of the ring: each buffer's generation flips every time,
  // and every send completes.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(send(qp, bytes(64 + i, static_cast<uint8_t>(i)), peer), 0);
    if (i % 3 == 2) vesk::ibcq_poll(dev, cq);
  }
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(sends.size(), 109u);
  for (const send_done_rec& s : sends) EXPECT_EQ(s.status, 0);
  for (size_t k = 0; k < model.sent.size(); ++k) EXPECT_EQ(model.sent[k].buffer, k % 32) << "send " << k;
  EXPECT_EQ(qp->send.fill, 0u);

  // Too long for a send buffer.
  EXPECT_EQ(vesk::error_positive(send(qp, bytes(4096 - 8 - 68 + 1, 1), peer)), 0x1c734082u);
  EXPECT_EQ(send(qp, bytes(4096 - 8 - 68, 1), peer), 0);
}

TEST_F(Iba7220QueuesTest, BuffersOfSendsCanceledAtDestroyComeBackToTheRing) {
  vesk::ib_qpair* small = create(vesk::ib_qpt_ud, 4, 2);
  ASSERT_TRUE(small);
  model.hold_sends = true;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(send(small, bytes(16, 1), peer), 0);
  destroy(small);
  EXPECT_EQ(sends.size(), 4u);  // canceled by the core
  model.release_sends();
  model.hold_sends = false;
  sends.clear();
  vesk::ib_qpair* big = create(vesk::ib_qpt_ud, 32, 2);
  ASSERT_TRUE(big);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(send(big, bytes(16, 2), peer), 0);
  vesk::ibcq_poll(dev, cq);
  EXPECT_EQ(sends.size(), 32u);
  EXPECT_EQ(big->send.fill, 0u);
}

TEST_F(Iba7220QueuesTest, ReceivesArriveThroughTheHeaderQueueAndTheEagerBuffers) {
  vesk::ib_qpair* smi = create(vesk::ib_qpt_smi, 2, 2);
  vesk::ib_qpair* gsi = create(vesk::ib_qpt_gsi, 2, 2);
  vesk::ib_qpair* ud = create(vesk::ib_qpt_ud, 2, 4);
  ASSERT_TRUE(smi && gsi && ud);
  ASSERT_EQ(ud->qpn, 4u);
  for (vesk::ib_qpair* qp : {smi, gsi, ud}) vesk::ibqp_fill_recv(dev, qp);
  // Context 2's eager array: base + 0x4000 + 0x8000; each entry the
  // buffer's address in 2 KiB units with bit 37.
  const uint32_t ud_eager = iba7220_model::eager_base_offset + 0x4000 + 0x8000;
  for (uint32_t i = 0; i < 4; ++i) {
    uint64_t e = fn.regs.regs[ud_eager + 8 * i];
    EXPECT_EQ(e >> 37, 1u);
    EXPECT_TRUE(dma_at((e & ((uint64_t{1} << 37) - 1)) << 11, 2048));
  }
  EXPECT_EQ(fn.regs.regs[0x200000 + 0x20000 + 0x18], 5u);

  std::vector<uint8_t> payload = bytes(100, 3);
  ASSERT_TRUE(model.deliver(ud_packet(0x12, 0x77, 4, 0x55, payload)));
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].qp, ud);
  EXPECT_EQ(receives[0].status, 0);
  EXPECT_EQ(receives[0].data, payload);
  EXPECT_EQ(receives[0].source.qpn, 0x55u);
  EXPECT_EQ(receives[0].source.lid, 0x77u);
  EXPECT_EQ(fn.regs.regs[ud_eager], 0u);  // given back
  EXPECT_EQ(fn.regs.regs[0x200000 + 0x20000 + 0x08], 24u | uint64_t{1} << 32);
  EXPECT_EQ(ud->recv.fill, 4u);  // topped up again

  // A header-only packet completes its eager slot as canceled, one with
  // error flags as an I/O error; the header queue wraps after 8 entries.
  receives.clear();
  ASSERT_TRUE(model.deliver(ud_packet(0x12, 0x77, 4, 0x55, {})));
  // Each of the error flags, bits 55 to 63, fails the packet.
  ASSERT_TRUE(model.deliver(ud_packet(0x12, 0x77, 4, 0x55, payload), uint64_t{1} << 60));
  ASSERT_TRUE(model.deliver(ud_packet(0x12, 0x77, 4, 0x55, payload), uint64_t{1} << 55));
  ASSERT_TRUE(model.deliver(ud_packet(0x12, 0x77, 4, 0x55, payload), uint64_t{1} << 63));
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(receives.size(), 4u);
  EXPECT_EQ(vesk::error_positive(receives[0].status), 0x0b734095u);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(vesk::error_positive(receives[k].status), 0x1d734098u) << k;
  receives.clear();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(model.deliver(ud_packet(0x12, 0x77, 5, 0x55, bytes(4 * i + 1, static_cast<uint8_t>(i)))));
    if (i % 2) vesk::ibcq_poll(dev, cq);
  }
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(receives.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(receives[i].status, 0);
    EXPECT_EQ(receives[i].data, bytes(4 * i + 1, static_cast<uint8_t>(i)));
  }

  // Context 0 takes what is for queue pair 1 too: it goes to the GSI
  // queue pair with a unit of fill level.
  receives.clear();
  ASSERT_TRUE(model.deliver(ud_packet(0x12, 0x77, 1, 0x99, payload)));
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].qp, gsi);
  EXPECT_EQ(receives[0].status, 0);
  EXPECT_EQ(smi->recv.fill, 2u);
  EXPECT_EQ(gsi->recv.fill, 2u);
}

TEST_F(Iba7220QueuesTest, WhatTheAdapterWritesIsBoundedBeforeItIsFollowed) {
  vesk::ib_qpair* qp = create(vesk::ib_qpt_smi, 2, 4);
  ASSERT_TRUE(qp);
  ASSERT_EQ(qp->qpn, 0u);  // context 0: 2048 eager entries
  vesk::ibqp_fill_recv(dev, qp);
  std::vector<uint8_t> headers = ud_packet(0x12, 0x77, 0, 0x55, {});
  const uint64_t at_headers = uint64_t{(0x58 - 28) / 4} << 36;

  // A tail off the ring, or between entries: nothing is read.
  model.write_entry(0, headers, at_headers | uint64_t{0} << 16 | 1u << 31);
  model.write_tail(0, 768 / 4);
  vesk::ibcq_poll(dev, cq);
  model.write_tail(0, 5);
  vesk::ibcq_poll(dev, cq);
  EXPECT_TRUE(receives.empty());
  EXPECT_EQ(qp->recv.fill, 4u);
  model.write_tail(0, 24);
  vesk::ibcq_poll(dev, cq);
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].status, 0);

  struct bad_entry {
    const char* name;
    uint64_t flags;
    std::vector<uint8_t> headers;
    uint32_t expected;  // status of the buffer at the index, positive form; 0: no buffer taken
  };
  const bad_entry cases[] = {
      {"an eager index past the ring", at_headers | uint64_t{3000} << 16 | 1u << 31, headers, 0},
      {"a header offset past the headers", uint64_t{0x7ff} << 36 | 1u << 31, headers, 0x1d734098},
      {"a length past the buffer", at_headers | 1u << 31, ud_packet(0x12, 0x77, 0, 0x55, {}, 0x7ff), 0x1d734098},
      {"headers that do not parse", at_headers | 1u << 31, std::vector<uint8_t>(28, 0), 0x1d734098},
  };
  uint32_t index = 1;
  for (const bad_entry& c : cases) {
    SCOPED_TRACE(c.name);
    receives.clear();
    uint64_t flags = c.flags;
    if (c.expected) flags |= uint64_t{index} << 16;
    model.write_entry(0, c.headers, flags);
    vesk::ibcq_poll(dev, cq);
    if (!c.expected) {
      EXPECT_TRUE(receives.empty());
      continue;
    }
    ASSERT_EQ(receives.size(), 1u);
    EXPECT_EQ(vesk::error_positive(receives[0].status), c.expected);
    EXPECT_TRUE(receives[0].data.empty());
    ++index;
  }
  EXPECT_EQ(qp->recv.fill, 4u);
}

TEST_F(Iba7220QueuesTest, AContextTakenAgainInheritsNoEagerBuffers) {
  vesk::ib_qpair* qp = create(vesk::ib_qpt_ud, 2, 4);
  ASSERT_TRUE(qp);
  vesk::ibqp_fill_recv(dev, qp);
  ASSERT_TRUE(model.deliver(ud_packet(0x12, 0x77, qp->qpn, 0x55, bytes(10, 1))));
  vesk::ibcq_poll(dev, cq);  // one taken, one posted in its place
  ASSERT_EQ(receives.size(), 1u);
  const uint32_t eager = iba7220_model::eager_base_offset + 0x4000;  // context 1
  destroy(qp);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(fn.regs.regs[eager + 8 * i], 0u) << "entry " << i;
  // The next queue pair there has posted nothing yet: the adapter finds no
  // buffer to write into.
  vesk::ib_qpair* next = create(vesk::ib_qpt_ud, 2, 4);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->qpn, 2u);
  EXPECT_FALSE(model.deliver(ud_packet(0x12, 0x77, 2, 0x55, bytes(10, 2))));
}

TEST_F(Iba7220QueuesTest, AReceiveQueueOfAnySizeSurvivesTheEagerRingWrapping) {
  // Three receive entries do not divide the 4096 eager entries of
  // context 1: the slots must not follow the eager index.
  vesk::ib_qpair* qp = create(vesk::ib_qpt_ud, 2, 3);
  ASSERT_TRUE(qp);
  vesk::ibqp_fill_recv(dev, qp);
  for (uint32_t i = 0; i < 4100; ++i) {
    ASSERT_TRUE(model.deliver(ud_packet(0x12, 0x77, qp->qpn, 0x55, bytes(8, static_cast<uint8_t>(i)))));
    vesk::ibcq_poll(dev, cq);
    ASSERT_EQ(receives.size(), i + 1);
    ASSERT_EQ(receives[i].status, 0);
    ASSERT_EQ(receives[i].data, bytes(8, static_cast<uint8_t>(i))) << "packet " << i;
  }
  EXPECT_EQ(qp->recv.fill, 3u);
}

TEST_F(Iba7220QueuesTest, SentPacketsDissectAsUdSendsInTshark) {
  vesk::ib_qpair* qp = create(vesk::ib_qpt_ud, 4, 2);
  ASSERT_TRUE(qp);
  qp->qkey = 0x11111111;
  vesk::ib_ud_addr global = peer;
  global.gid_present = 1;
  for (uint8_t i = 0; i < 16; ++i) global.gid[i] = static_cast<uint8_t>(0xf0 + i);
  std::memcpy(dev->gid, "\xfe\x80\0\0\0\0\0\0", 8);
  ASSERT_EQ(send(qp, bytes(33, 1), peer), 0);
  ASSERT_EQ(send(qp, bytes(64, 2), global), 0);
  ASSERT_EQ(model.sent.size(), 2u);
  wire_capture wire;
  for (const iba7220_model::sent_packet& p : model.sent) {
    std::vector<uint8_t> frame = p.bytes;
    frame.resize(frame.size() + 6, 0);  // ICRC and VCRC, which the adapter adds
    wire.add(frame.data(), frame.size());
  }
  std::string path = vesk::test::temp_file("iba7220_sends.pcap");
  ASSERT_TRUE(wire.write_pcap(path, 247));
  EXPECT_EQ(ib_pcap_problems(path), "");
  std::string fields = ib_tshark(path, "-V");
  // 8 + 12 + 8 bytes of headers, 33 of payload, 3 of pad and the CRC.
  for (const char* wanted : {"Local Route Header", "Destination Local ID: 52", "Source Local ID: 18",
                             "Packet Length: 17", "Pad Count: 3", "Global Route Header", "Base Transport Header",
                             "Opcode: Unreliable Datagram (UD) - SEND only (100)",
                             "Destination Queue Pair: 0x000123", "DETH - Datagram Extended Transport Header",
                             "Queue Key: 0x0000000022222222", "Source Queue Pair: 0x00000002"})
    EXPECT_NE(fields.find(wanted), std::string::npos) << wanted << "\n" << fields;
  vesk::ibcq_poll(dev, cq);
  EXPECT_EQ(sends.size(), 2u);
}

}  // namespace
