// The device core and the UD headers on the fake adapter: counted opens,
// port changes reaching the upper drivers, posting rules, flushes at
// destruction, and the header layout the far side reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "net/infiniband/ib_device.h"
#include "net/infiniband/ib_mad.h"
#include "net/infiniband/ib_packet.h"
#include "support/fake_ib.h"

namespace {

using namespace vesk::test;
using vesk::errnum;
using vesk::error_code_positive;

// Exercises ports, queue pairs and UD headers on a fake adapter whose transmitted packets are
// collected in `sent` and parsed back field by field. Two recording upper drivers replace the real
// table and write each probe, notify and remove to `upper_log`, so call order can be compared as a
// list of strings. Tests that need bare queues build a completion queue and a queue pair
// themselves and read the outcome from the global `owner`. They destroy the queue pair before the
// completion queue it reports to. A last test feeds damaged packets to the capture checker itself.
// Many error codes are written as literal numbers, which pins their exact encoding.
constexpr uint32_t positive(int code) { return vesk::error_positive(code); }

// An upper driver that records what the core tells it.
std::vector<std::string> upper_log;
int upper_probe_result[2] = {0, 0};
// The driver table holds plain function pointers that carry no context, so N gives each entry its
// own functions and its own tag in the log.
template <int N>
int upper_probe(vesk::ib_port_device*) {
  upper_log.push_back("probe" + std::to_string(N));
  return upper_probe_result[N];
}
template <int N>
void upper_notify(vesk::ib_port_device* dev) {
  // Records the state at the moment of the call, so "notify0:4" means the first driver was told
  // while the port was in state 4.
  upper_log.push_back("notify" + std::to_string(N) + ":" + std::to_string(dev->port_state));
}
template <int N>
void upper_remove(vesk::ib_port_device*) {
  upper_log.push_back("remove" + std::to_string(N));
}
constexpr vesk::ib_upper_driver two_uppers[] = {
    {"one", upper_probe<0>, upper_notify<0>, upper_remove<0>},
    {"two", upper_probe<1>, upper_notify<1>, upper_remove<1>},
};

// The list is circular and the head is not an entry. An empty list points to itself and counts 0.
size_t list_length(const vesk::list_node* head) {
  size_t n = 0;
  for (const vesk::list_node* p = head->next; p != head; p = p->next) n++;
  return n;
}

class IbDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    upper_log.clear();
    // These results and the log are globals, so a failure set up by one test would reach the next
    // without this reset.
    upper_probe_result[0] = upper_probe_result[1] = 0;
    hca_ = std::make_unique<fake_hca>();
    hca_->capture = &capture;
    // Keeps every packet the adapter transmits, in order, for the tests to parse.
    hca_->on_transmit = [this](const bytes& wire) { sent.push_back(wire); };
  }
  // `sent` is declared after `hca_` and would be destroyed before it. Resetting the adapter here
  // ensures its transmit hook cannot run on a vector that is already gone.
  void TearDown() override { hca_.reset(); }

  vesk::table_override<vesk::ib_upper_driver> uppers{vesk::ib_upper_drivers, two_uppers};
  ib_capture capture;
  std::unique_ptr<fake_hca> hca_;
  std::vector<bytes> sent;
};

TEST_F(IbDeviceTest, CountedOpenMakesTheChannelsOnceAndTheLastCloseEndsThem) {
  ASSERT_EQ(hca_->register_port(), 0);
  vesk::ib_port_device* dev = hca_->dev;
  ASSERT_EQ(vesk::ibport_open(dev), 0);
  ASSERT_NE(dev->smi, nullptr);
  ASSERT_NE(dev->gsi, nullptr);
  // `ext_qpn` is the number seen on the wire: 0 for subnet management and 1 for general services,
  // whatever number the adapter gave the queue pair.
  EXPECT_EQ(dev->smi->qp->ext_qpn, 0u);
  EXPECT_EQ(dev->gsi->qp->ext_qpn, 1u);
  EXPECT_EQ(dev->gsi->qp->qkey, 0x80010000u);
  EXPECT_EQ(list_length(&dev->qps), 2u);
  EXPECT_EQ(list_length(&vesk::ib_port_open_list), 1u);
  // Each channel: a completion queue of 8, a queue pair of 4 send and 2
  // receive entries, the receive queue filled.
  for (vesk::ib_mad_channel* channel : {dev->smi, dev->gsi}) {
    EXPECT_EQ(channel->cq->entries, 8u);
    EXPECT_EQ(channel->qp->send.entries, 4u);
    EXPECT_EQ(channel->qp->recv.entries, 2u);
    EXPECT_EQ(channel->qp->recv.fill, 2u);
  }

  vesk::ib_mad_channel* smi = dev->smi;
  ASSERT_EQ(vesk::ibport_open(dev), 0);
  EXPECT_EQ(dev->smi, smi) << "a second open only counts";
  EXPECT_EQ(hca_->opens, 1);
  EXPECT_EQ(list_length(&dev->qps), 2u);

  // The count goes from 2 to 1, so the adapter stays open and the channels stay in place.
  vesk::ibport_close(dev);
  EXPECT_EQ(hca_->closes, 0);
  EXPECT_NE(dev->smi, nullptr);

  // Set by hand so that the down state checked at the end can only come from the last close.
  dev->port_state = vesk::ib_port_active;
  vesk::ibport_close(dev);
  EXPECT_EQ(hca_->closes, 1);
  EXPECT_EQ(dev->smi, nullptr);
  EXPECT_EQ(dev->gsi, nullptr);
  EXPECT_EQ(list_length(&dev->qps), 0u);
  EXPECT_EQ(list_length(&dev->cqs), 0u);
  EXPECT_EQ(list_length(&vesk::ib_port_open_list), 0u);
  EXPECT_EQ(dev->port_state, vesk::ib_port_down);
}

TEST_F(IbDeviceTest, PortChangesReachTheUpperDrivers) {
  ASSERT_EQ(hca_->register_port(), 0);
  ASSERT_EQ(vesk::ibport_open(hca_->dev), 0);
  // Discards what registration and opening logged, so the comparison below starts with the link
  // events.
  upper_log.clear();
  // The adapter's link trains (Initialize) and the port is polled from the
  // permanent process.
  ib_run();
  hca_->link_event(vesk::ib_port_active);
  ib_run();
  // State 2 comes from the link training and state 4 from the event. Each change reaches both
  // drivers, in table order, before the next one is reported.
  EXPECT_EQ(upper_log, (std::vector<std::string>{"notify0:2", "notify1:2", "notify0:4", "notify1:4"}));
  EXPECT_EQ(vesk::ibport_link_status(hca_->dev), 0);
  vesk::ibport_close(hca_->dev);
}

TEST_F(IbDeviceTest, LinkStatusOfEachPortState) {
  // Only state 4, active, gives 0. States 1 to 3 each have a code of their own, and 5, past the
  // last of them, gets an error as well.
  struct row {
    uint8_t state;
    uint32_t code;
  } rows[] = {
      {1, 0x38136093}, {2, 0x1a136194}, {3, 0x1a136294}, {4, 0}, {5, 0x1c136082},
  };
  for (const row& r : rows) {
    hca_->dev->port_state = r.state;
    EXPECT_EQ(positive(vesk::ibport_link_status(hca_->dev)), r.code) << int(r.state);
  }
}

TEST_F(IbDeviceTest, AFailingProbeRemovesTheEarlierUppersAndFailsRegistration) {
  // The second driver fails, so the first has already been probed and must be undone.
  upper_probe_result[1] = vesk::error_code(errnum::eio, vesk::errfile_ib_device);
  EXPECT_EQ(hca_->register_port(), upper_probe_result[1]);
  // The driver whose probe failed gets no remove call; only the one that succeeded does.
  // Registration passes on the probe's own code, and the port leaves the list.
  EXPECT_EQ(upper_log, (std::vector<std::string>{"probe0", "probe1", "remove0"}));
  EXPECT_EQ(list_length(&vesk::ib_port_list), 0u);
}

// Queues without the management channels: a completion queue and one UD
// queue pair with a recording owner.
struct owner_log {
  std::vector<int> send_status, recv_status;
  std::vector<bool> recv_had_addresses;
};
// The completion callbacks get no context pointer to the test, so they write to this global. Each
// test that uses it clears it first.
owner_log owner;
// A finished send arrives as a raw pointer that belongs to the callback, which must free it. A
// receive arrives as a handle that frees itself.
void owner_send_done(vesk::ib_port_device*, vesk::ib_qpair*, vesk::iochunk* chunk, int status) {
  owner.send_status.push_back(status);
  vesk::iochunk_free(chunk);
}
void owner_recv_done(vesk::ib_port_device*, vesk::ib_qpair*, const vesk::ib_ud_addr* dest,
                     const vesk::ib_ud_addr* source, vesk::iochunk_handle, int status) {
  owner.recv_status.push_back(status);
  // True if either address was passed. A flushed receive never held a packet, so it comes with
  // neither.
  owner.recv_had_addresses.push_back(dest || source);
}
constexpr vesk::ib_cqueue_ops owner_cq_ops = {owner_send_done, owner_recv_done};
vesk::iochunk* owner_alloc(size_t length) { return vesk::iochunk_alloc(length); }
constexpr vesk::ib_qpair_ops owner_qp_ops = {owner_alloc};

TEST_F(IbDeviceTest, SendsUseTheDefaultAddressTheQueuePairsQkeyAndRateTwo) {
  owner = {};
  hca_->dev->lid = 0x0033;
  hca_->dev->pkey = 0x8001;
  vesk::ib_cqueue* cq = vesk::ibcq_create(hca_->dev, 8, &owner_cq_ops);
  ASSERT_NE(cq, nullptr);
  // One send entry, so that a second post finds the queue full, and four receive entries.
  vesk::ib_qpair* qp = vesk::ibqp_create(hca_->dev, vesk::ib_qpt_ud, 1, cq, 4, cq, &owner_qp_ops);
  ASSERT_NE(qp, nullptr);
  qp->qkey = 0x11223344;
  // The queue pair's own address vector is the destination when a post passes no address, as both
  // posts below do.
  qp->av.qpn = 0x123456;
  qp->av.lid = 0x0044;
  qp->av.sl = 5;

  vesk::iochunk* chunk = vesk::iochunk_alloc(64);
  std::memcpy(vesk::iochunk_put(chunk, 5), "hello", 5);
  // Both sequence numbers start below 2^24.
  EXPECT_LT(qp->send.psn, 0x1000000u);
  EXPECT_LT(qp->recv.psn, 0x1000000u);
  // The counter runs past 24 bits; the wire carries its low 24.
  qp->send.psn = 0x01ffffff;
  // Taken before the post because the post advances it. The stored counter goes on to 0x02000000
  // without wrapping, while the wire shows 0x01ffffff cut to 0xffffff.
  uint32_t psn = qp->send.psn;
  ASSERT_EQ(vesk::ibqp_post_send(hca_->dev, qp, nullptr, chunk), 0);
  // A full send queue refuses with the no-buffer-space code.
  vesk::iochunk* second = vesk::iochunk_alloc(64);
  EXPECT_EQ(positive(vesk::ibqp_post_send(hca_->dev, qp, nullptr, second)), 0x2a136089u);
  // A refused post leaves the chunk with the caller. The single packet in `sent` shows that it
  // never reached the wire.
  vesk::iochunk_free(second);

  ASSERT_EQ(sent.size(), 1u);
  ib_wire_packet p;
  ASSERT_TRUE(ib_parse_wire(sent[0], &p));
  EXPECT_EQ(p.vl, 0);
  EXPECT_EQ(p.sl, 5);
  EXPECT_EQ(p.dlid, 0x0044);
  EXPECT_EQ(p.slid, 0x0033);
  EXPECT_FALSE(p.grh);
  // 8 + 20 + 5 + 3 pad + 4 ICRC bytes: 10 words.
  EXPECT_EQ(p.lrh_words, 10);
  EXPECT_EQ(p.pad, 3);
  EXPECT_EQ(p.pkey, 0x8001);
  EXPECT_EQ(p.dqpn, 0x123456u);
  EXPECT_EQ(p.psn, 0xffffffu);
  EXPECT_EQ(p.qkey, 0x11223344u);
  EXPECT_EQ(p.sqpn, qp->qpn);
  EXPECT_EQ(p.payload, (bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(qp->send.psn, psn + 1);
  EXPECT_EQ(hca_->last_av.rate, 2u) << "rate 0 is sent as 2.5 Gb/s";
  // The address vector's own Q_Key was left at 0, so the queue pair's is filled in before the
  // adapter sees it.
  EXPECT_EQ(hca_->last_av.qkey, 0x11223344u);

  // The packet is already on the wire, but the owner hears of the completion, and frees the chunk,
  // when the queue is polled.
  vesk::ibcq_poll(hca_->dev, cq);
  EXPECT_EQ(owner.send_status, (std::vector<int>{0}));
  vesk::ibqp_destroy(hca_->dev, qp);
  vesk::ibcq_destroy(hca_->dev, cq);
}

TEST_F(IbDeviceTest, ReceivesNeedRoomAndDestructionHandsThemBackCanceled) {
  owner = {};
  vesk::ib_cqueue* cq = vesk::ibcq_create(hca_->dev, 8, &owner_cq_ops);
  vesk::ib_qpair* qp = vesk::ibqp_create(hca_->dev, vesk::ib_qpt_ud, 2, cq, 4, cq, &owner_qp_ops);
  ASSERT_NE(qp, nullptr);

  vesk::iochunk* small = vesk::iochunk_alloc_aligned(2048, 8, 0);
  ASSERT_NE(small, nullptr);
  // Moves the data start forward until exactly 2047 bytes are free, one less than a receive needs.
  // With a tailroom of 2048, for instance, it reserves 1 byte.
  vesk::iochunk_reserve(small, vesk::iochunk_tailroom(small) - 2047);
  EXPECT_EQ(positive(vesk::ibqp_post_recv(hca_->dev, qp, small)), 0x1c136082u);
  // The refused buffer was not queued, so it is still ours to free.
  vesk::iochunk_free(small);

  vesk::ibqp_fill_recv(hca_->dev, qp);
  EXPECT_EQ(qp->recv.fill, 4u);
  vesk::ibqp_destroy(hca_->dev, qp);
  // Destroying the queue pair completes each of the four posted buffers with the canceled code.
  // Without that their owner could never release them.
  EXPECT_EQ(owner.recv_status, (std::vector<int>(4, vesk::error_code(errnum::ecanceled, vesk::errfile_ib_device))));
  EXPECT_EQ(owner.recv_had_addresses, std::vector<bool>(4, false));
  vesk::ibcq_destroy(hca_->dev, cq);
}

TEST_F(IbDeviceTest, ManagementPacketsGoOutOnTheManagementLaneWithAGlobalHeaderWhenAsked) {
  ASSERT_EQ(vesk::ibport_open(hca_->dev), 0);
  hca_->dev->lid = 7;
  uint8_t mad[256] = {};
  // Management class 0x01, class version 1, method 0x01 (Get). The same 256 bytes serve both
  // sends; only the channel and the address differ.
  mad[1] = 0x01;
  mad[2] = 1;
  mad[3] = 0x01;
  // Destination queue pair 0 and no GID, so the packet has no global header. Subnet management
  // traffic travels on virtual lane 15.
  vesk::ib_ud_addr to_sm{};
  to_sm.lid = 1;
  ASSERT_EQ(vesk::ibmad_send(hca_->dev, hca_->dev->smi, mad, &to_sm), 0);
  vesk::ib_ud_addr global{};
  global.qpn = 1;
  global.lid = 9;
  global.gid_present = 1;
  std::memset(global.gid, 0xab, 16);
  // The local GID must be set before the send, since it becomes the source GID of the global
  // header.
  std::memset(hca_->dev->gid, 0xcd, 16);
  ASSERT_EQ(vesk::ibmad_send(hca_->dev, hca_->dev->gsi, mad, &global), 0);
  ASSERT_EQ(sent.size(), 2u);
  ib_wire_packet smp, gmp;
  ASSERT_TRUE(ib_parse_wire(sent[0], &smp));
  ASSERT_TRUE(ib_parse_wire(sent[1], &gmp));
  EXPECT_EQ(smp.vl, 15);
  EXPECT_EQ(smp.sqpn, 0u);
  EXPECT_EQ(gmp.vl, 0);
  EXPECT_EQ(gmp.sqpn, 1u);
  EXPECT_EQ(gmp.qkey, 0x80010000u) << "Q_Key 0 takes the queue pair's";
  ASSERT_TRUE(gmp.grh);
  // 0x1b says that an InfiniBand transport header follows the global header.
  EXPECT_EQ(gmp.next_header, 0x1b);
  // Version 6 in the top four bits, with traffic class and flow label zero.
  EXPECT_EQ(gmp.grh_vtf, 0x60000000u);
  // BTH 12 and DETH 8 make the 20, followed by the 256-byte MAD and the 4-byte ICRC, 280 in all.
  // The LRH and the GRH itself are not counted.
  EXPECT_EQ(gmp.grh_payload_length, 20 + 256 + 4);
  gid_bytes all_ab;
  all_ab.fill(0xab);
  EXPECT_EQ(gmp.dgid, all_ab);
  EXPECT_EQ(gmp.sgid[0], 0xcd);
  vesk::ibport_close(hca_->dev);
}

TEST_F(IbDeviceTest, AMissingPortInfoOperationIsNotSupported) {
  // A second adapter, made without the operation the fixture's own adapter has. Both calls must
  // return an error and not call through the empty slot.
  fake_hca bare({1, 2, 3, 4, 5, 6, 7, 8}, false);
  uint8_t mad[256] = {};
  EXPECT_EQ(positive(vesk::ibport_apply_portinfo(bare.dev, mad)), 0x3c136083u);
  EXPECT_EQ(positive(vesk::ibport_apply_pkeys(bare.dev, mad)), 0x3c136083u);
}

// Received packets the header parse must refuse, each in a buffer of
// exactly its own length (the sanitizer catches a read past it).
struct bad_packet {
  const char* name;
  bytes packet;
  uint32_t code;
};

// Builds LRH 8, GRH 40 only when `lnh` is 3, BTH 12 and DETH 8: 28 or 68 bytes. The packet goes
// from LID 1 and queue pair 0x99 to LID 0x12 and queue pair 0x48. Cutting comes last and leaves
// the length fields alone, so a cut packet still claims its full size.
bytes ud_packet(uint8_t lnh, uint8_t opcode, size_t cut_to = SIZE_MAX) {
  // The LRH length: 8 words, the headers and the ICRC without a GRH.
  bytes p = {0x00, uint8_t(lnh), 0x00, 0x12, 0x00, 0x08, 0x00, 0x01};
  if (lnh == 3) {
    bytes grh(40, 0);
    grh[0] = 0x60;
    p.insert(p.end(), grh.begin(), grh.end());
  }
  bytes bth = {opcode, 0, 0xff, 0xff, 0, 0, 0, 0x48, 0, 0, 0, 1};
  bytes deth = {0, 0, 0, 0, 0, 0, 0, 0x99};
  p.insert(p.end(), bth.begin(), bth.end());
  p.insert(p.end(), deth.begin(), deth.end());
  if (cut_to < p.size()) p.resize(cut_to);
  return p;
}

TEST_F(IbDeviceTest, MalformedPacketsAreRefusedWithoutAReadPastThem) {
  // The rows fail at successive stages of the parse. 8 + 39 lacks the last GRH byte, 8 + 11 the
  // last BTH byte and 8 + 12 + 7 the last DETH byte. The final row is whole and fails only because
  // no queue pair has the number 0x48.
  const bad_packet rows[] = {
      {"shorter than the LRH", bytes(7, 0), 0x1c186082},
      {"LNH 0 (raw)", ud_packet(0, 0x64), 0x3c186083},
      {"LNH 1 (IPv6 raw)", ud_packet(1, 0x64), 0x3c186083},
      {"GRH announced, cut", ud_packet(3, 0x64, 8 + 39), 0x1c186082},
      {"BTH cut", ud_packet(2, 0x64, 8 + 11), 0x1c186082},
      {"RC send, not UD", ud_packet(2, 0x04), 0x3c186083},
      {"DETH cut", ud_packet(2, 0x64, 8 + 12 + 7), 0x1c186082},
      {"for no queue pair", ud_packet(2, 0x64), 0x2c186087},
  };
  for (const bad_packet& row : rows) {
    vesk::iochunk* chunk = vesk::iochunk_alloc_aligned(row.packet.size() ? row.packet.size() : 1, 8, 0);
    std::memcpy(vesk::iochunk_put(chunk, row.packet.size()), row.packet.data(), row.packet.size());
    // A dummy that is never dereferenced. Starting from a non-null value proves that the parser
    // itself clears the result when it refuses a packet.
    vesk::ib_qpair* qp = reinterpret_cast<vesk::ib_qpair*>(1);
    size_t length = 1;
    vesk::ib_ud_addr dest, source;
    EXPECT_EQ(positive(vesk::ibud_pull_headers(hca_->dev, chunk, &qp, &length, &dest, &source)), row.code)
        << row.name;
    EXPECT_EQ(qp, nullptr) << row.name;
    vesk::iochunk_free(chunk);
  }
}

TEST_F(IbDeviceTest, AMulticastLidWithoutGlobalHeaderIsLookedUpByQpn) {
  owner = {};
  vesk::ib_cqueue* cq = vesk::ibcq_create(hca_->dev, 8, &owner_cq_ops);
  vesk::ib_qpair* qp = vesk::ibqp_create(hca_->dev, vesk::ib_qpt_ud, 2, cq, 4, cq, &owner_qp_ops);
  const uint8_t group[16] = {0xff, 0x12};
  ASSERT_EQ(vesk::ibqp_group_attach(hca_->dev, qp, group), 0);
  bytes p = ud_packet(2, 0x64);
  // The service level is the high half of this byte and the header type the low half, so 0x02
  // becomes 0x72.
  p[1] |= 0x70;  // SL 7
  p[2] = 0xc0;  // destination LID 0xc012
  // The last byte of the BTH's destination number. The two bytes above it stay 0, so this matches
  // only while the queue pair number is below 256.
  p[8 + 7] = static_cast<uint8_t>(qp->qpn);
  vesk::iochunk* chunk = vesk::iochunk_alloc(p.size());
  std::memcpy(vesk::iochunk_put(chunk, p.size()), p.data(), p.size());
  vesk::ib_qpair* found = nullptr;
  vesk::ib_ud_addr dest, source;
  size_t length = 0;
  EXPECT_EQ(vesk::ibud_pull_headers(hca_->dev, chunk, &found, &length, &dest, &source), 0);
  EXPECT_EQ(found, qp);
  EXPECT_EQ(dest.lid, 0xc012u);
  EXPECT_EQ(dest.sl, 7u);
  EXPECT_EQ(source.sl, 7u);
  EXPECT_EQ(source.lid, 1u);
  EXPECT_EQ(source.qpn, 0x99u);
  // The LRH gives 8 words, 32 bytes. Taking off LRH 8, BTH 12, DETH 8 and ICRC 4 leaves 0.
  EXPECT_EQ(length, 0u) << "32 bytes of headers and ICRC: no payload";
  vesk::iochunk_free(chunk);

  // With a GRH the group's GID finds the queue pair, whatever the QPN.
  bytes g = ud_packet(3, 0x64);
  g[2] = 0xc0;
  g[5] = 18;  // 72 bytes with the GRH
  // The GRH starts at offset 8 and holds the source GID at its byte 8 and the destination GID at
  // its byte 24.
  std::memset(&g[8 + 8], 0x5e, 16);
  std::memcpy(&g[8 + 24], group, 16);
  chunk = vesk::iochunk_alloc(g.size());
  std::memcpy(vesk::iochunk_put(chunk, g.size()), g.data(), g.size());
  // Cleared so that the result of the first lookup cannot pass for the second.
  found = nullptr;
  EXPECT_EQ(vesk::ibud_pull_headers(hca_->dev, chunk, &found, &length, &dest, &source), 0);
  EXPECT_EQ(found, qp);
  EXPECT_TRUE(source.gid_present);
  EXPECT_EQ(bytes(source.gid, source.gid + 16), bytes(16, 0x5e));
  EXPECT_EQ(bytes(dest.gid, dest.gid + 16), bytes(group, group + 16));
  EXPECT_EQ(length, 0u);
  vesk::iochunk_free(chunk);
  vesk::ibqp_group_detach(hca_->dev, qp, group);
  // Detaching must reach the adapter too, not just the queue pair's own list of groups.
  EXPECT_TRUE(hca_->attached.empty());
  vesk::ibqp_destroy(hca_->dev, qp);
  vesk::ibcq_destroy(hca_->dev, cq);
}

}  // namespace

namespace {

// The capture check reads each packet from the link formats: a packet
// whose LRH length is off, a frame cut short, and a multicast packet
// without its GRH are each named; a sound packet is not.
TEST(IbCaptureCheck, NamesAWrongLrhLengthATruncatedFrameAndAMissingGrh) {
  using namespace vesk::test;
  ib_wire_packet sound;
  sound.dlid = 0xc001;
  sound.slid = 0x0012;
  sound.grh = true;
  sound.sgid = {0xfe, 0x80};
  sound.dgid = {0xff, 0x12, 0x40, 0x1b, 0xff, 0xff};
  sound.dqpn = 0xffffff;
  sound.sqpn = 0x48;
  sound.qkey = 0xb1b;
  // Four bytes of IPoIB header with type 0x0800, then a 20-byte IPv4 header: 24 bytes, so the
  // packet needs no padding.
  sound.payload = {0x08, 0x00, 0x00, 0x00, 0x45, 0x00, 0x00, 0x14, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  const bytes good = ib_build_wire(sound);
  ASSERT_EQ(good.size(), 8u + 40 + 20 + 24 + 4 + 2) << "headers, payload, ICRC and VCRC";

  bytes long_lrh = good;
  // Byte 5 is the low byte of the LRH length, which leaves out the 2-byte VCRC: (98 - 2) / 4 = 24
  // words, now 23.
  long_lrh[5] -= 1;  // one word short of the frame
  bytes cut = good;
  // 98 - 12 leaves 86 bytes. The LRH still says 98 and the GRH still says 48 (20 + 24 + 4), so the
  // checker names both.
  cut.resize(cut.size() - 12);
  ib_wire_packet bare = sound;
  // The destination LID stays 0xc001, a multicast LID, and that is what makes the missing GRH an
  // error.
  bare.grh = false;
  const bytes no_grh = ib_build_wire(bare);

  struct row {
    const char* name;
    bytes frame;
    std::string problems;
  } rows[] = {
      {"sound", good, ""},
      {"wrong LRH length", long_lrh, "frame 1: wrong LRH length: 23 words for a frame of 98 bytes\n"},
      {"truncated", cut, "frame 1: truncated: the LRH says 98 bytes, the frame has 86\n"
                         "frame 1: GRH payload length 48 for a frame of 86 bytes\n"},
      {"no GRH", no_grh, "frame 1: multicast LID without GRH\n"},
  };
  // The process number keeps test processes that run at the same time from overwriting each
  // other's capture.
  std::string path = ::testing::TempDir() + "/ib_check_" + std::to_string(getpid()) + ".pcap";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ib_capture capture;
    // One frame per capture, so a problem reported for a "frame 2" would mean the checker lost its
    // place after the damage.
    capture.add(r.frame.data(), r.frame.size());
    ASSERT_TRUE(capture.write(path));
    std::string problems = ib_pcap_problems(path);
    // tshark's lines follow the check's own.
    EXPECT_EQ(problems.substr(0, r.problems.size()), r.problems);
    // An empty expected text matches any prefix, so the sound packet needs this full comparison to
    // prove that nothing was reported.
    if (r.problems.empty()) EXPECT_EQ(problems, "");
    else EXPECT_EQ(problems.find("frame 2"), std::string::npos);
  }
  std::remove(path.c_str());
  std::remove((path + ".user0.pcap").c_str());
}

}  // namespace
