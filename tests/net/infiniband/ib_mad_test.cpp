// Management datagrams and the subnet-management agent, against the
// scripted subnet manager and administrator of the fake fabric.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "net/infiniband/ib_mad.h"
#include "net/infiniband/ib_smc.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/fake_ib.h"
#include "support/fake_platform.h"

namespace {

using namespace vesk::test;

// Each test opens a port on a fake adapter and joins it to a scripted fabric, then works from one
// of two ends. Either the fabric injects a management datagram and the test checks the answer and
// the device fields, or the test creates a request on one of the port's two channels and looks at
// what the fabric captured. Finished requests report through a callback into one shared list that
// is emptied before each test. Creating a request only queues it, so ib_run has to come between
// that and looking at the captured packets. The last test replaces the fabric with a local
// function that answers the client's queries.
constexpr uint32_t positive(int code) { return vesk::error_positive(code); }

// One finished request. The reply is reduced to whether there was one, so nothing here points at
// the received buffer once the callback returns.
struct completed_request {
  int status;
  bool had_reply;
  // Simulated time, not wall time: the fake platform's nanosecond clock cut down to whole
  // milliseconds.
  uint64_t at_ms;
};
// Global because the callback is a plain function with no context argument of its own. SetUp
// clears it, so a count in a test covers that test alone.
std::vector<completed_request> completions;

// The callback owns the end of the request: it records the outcome and then destroys it. A test
// must therefore not touch a request pointer once its completion shows up in the list.
void record_completion(vesk::ib_port_device* dev, vesk::ib_mad_channel* channel, vesk::ib_mad_request* req,
                       int status, const uint8_t* reply, const vesk::ib_ud_addr*) {
  completions.push_back({status, reply != nullptr, state().now_ns / 1'000'000});
  vesk::ibmad_request_destroy(dev, channel, req);
}
constexpr vesk::ib_mad_request_ops recording_ops = {record_completion};

// Reads the transaction id from bytes 8 to 15, most significant first. The shift binds tighter
// than the or, so bytes 11 22 give 0x11, then 0x1100 | 0x22 = 0x1122.
uint64_t tid_of(const bytes& mad) {
  uint64_t t = 0;
  for (int i = 0; i < 8; i++) t = t << 8 | mad[8 + i];
  return t;
}

class IbMadTest : public ::testing::Test {
 protected:
  // The order matters: the heap is set up before anything is built, the fabric needs an existing
  // adapter to refer to, and the port must be registered before it can be opened. The closing
  // ib_run lets whatever the open queued play out before the test starts counting packets.
  void SetUp() override {
    vesk::heap_init();
    completions.clear();
    hca = std::make_unique<fake_hca>();
    hca->capture = &capture;
    fabric = std::make_unique<ib_fabric>(*hca);
    ASSERT_EQ(hca->register_port(), 0);
    ASSERT_EQ(vesk::ibport_open(hca->dev), 0);
    ib_run();
  }
  // The reverse of SetUp: the fabric was built on a reference to the adapter, so it has to go
  // first.
  void TearDown() override {
    fabric.reset();
    hca.reset();
  }

  // A subnet-administration Get of an attribute that no handler takes.
  bytes sa_get(uint16_t attr) {
    // A full datagram of 256 bytes, zero where nothing is set. The transaction id is left zero as
    // well; the retry test finds a generated one in the packet that was sent, so creating the
    // request fills it in.
    bytes mad(256, 0);
    mad[1] = 0x03;
    mad[2] = 2;
    mad[3] = 0x01;
    // The attribute id is big-endian: 0x0035 becomes 00 in byte 16 and 35 in byte 17.
    mad[16] = uint8_t(attr >> 8);
    mad[17] = uint8_t(attr);
    return mad;
  }

  // The upper drivers stay out of it: only the core and its channels.
  vesk::table_override<vesk::ib_upper_driver> no_uppers{vesk::ib_upper_drivers, vesk::table<vesk::ib_upper_driver>()};
  // The adapter keeps a raw pointer to this, so it is declared ahead of the adapter and is
  // destroyed after it.
  ib_capture capture;
  std::unique_ptr<fake_hca> hca;
  std::unique_ptr<ib_fabric> fabric;
};

TEST_F(IbMadTest, DirectedRouteNodeInfoIsAnsweredWithTheDirectionBitAndTheReturnPath) {
  // Bytes 40 to 63 of the attribute come back as they went.
  bytes answer = fabric->smp(0x01, 0x0011, 0, bytes(64, 0xaa), true, 1, 0x1122334455667788);
  ASSERT_EQ(answer.size(), 256u);
  EXPECT_EQ(answer[1], 0x81);
  EXPECT_EQ(answer[3], 0x81) << "GetResp";
  EXPECT_EQ(read_be16(&answer[4]), 0x8000) << "direction bit, status 0";
  EXPECT_EQ(tid_of(answer), 0x1122334455667788u);
  EXPECT_EQ(answer[192 + 1], 1) << "our port number at the hop pointer of the return path";
  const uint8_t* info = &answer[64];
  EXPECT_EQ(info[0], 1);
  EXPECT_EQ(info[1], 1);
  EXPECT_EQ(info[2], 1) << "channel adapter";
  EXPECT_EQ(info[3], 1) << "one port on the adapter";
  EXPECT_EQ(bytes(info + 4, info + 12), bytes(hca->dev->node_guid, hca->dev->node_guid + 8));
  EXPECT_EQ(bytes(info + 12, info + 20), bytes(hca->dev->node_guid, hca->dev->node_guid + 8));
  EXPECT_EQ(bytes(info + 20, info + 28), (bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  EXPECT_EQ(read_be16(info + 28), 1);
  EXPECT_EQ(info[36], 1);
  // The request's data was all 0xaa, so zeros here prove that the agent writes the device id,
  // revision and vendor id fields instead of leaving the request's bytes in them.
  EXPECT_EQ(bytes(info + 30, info + 36), bytes(6, 0));
  EXPECT_EQ(bytes(info + 37, info + 40), bytes(3, 0));
  EXPECT_EQ(bytes(info + 40, info + 64), bytes(24, 0xaa));
  ib_wire_packet sent = fabric->to_sm.back();
  EXPECT_EQ(sent.vl, 15);
  EXPECT_EQ(sent.dqpn, 0u);
  EXPECT_EQ(sent.dlid, 0xffff) << "back to the permissive LID it came from";

  // A hop pointer past the 64-byte path cannot be answered.
  size_t before = fabric->to_sm.size();
  // The return path starts at byte 192. Pointer 63 would land on byte 255, the last of the
  // datagram, and pointer 64 on byte 256, just outside it.
  EXPECT_TRUE(fabric->smp(0x01, 0x0011, 0, {}, true, 64).empty());
  EXPECT_EQ(fabric->to_sm.size(), before);
}

// Three Sets in a row on the same port, each building on the device fields that the one before
// left behind. Offsets into info are relative to the attribute, which sits at byte 64 of the
// datagram.
TEST_F(IbMadTest, PortInfoSetAppliesLidAndPrefixAndARefusalAnswersStatusThree) {
  bytes info(64, 0);
  const uint8_t prefix[8] = {0xfe, 0x80, 0, 0, 0, 0, 0x12, 0x34};
  std::memcpy(&info[8], prefix, 8);
  info[16] = 0x00;
  info[17] = 0x2a;  // LID
  info[19] = 0x05;  // SM LID
  info[36] = 0x03;  // SM SL
  info[29] = 0x01;  // LinkWidthEnabled
  info[35] = 0xf2;  // LinkSpeedEnabled 2 (the high nibble is not settable)
  bytes answer = fabric->smp(0x02, 0x0015, 1, info, false);
  ASSERT_EQ(answer.size(), 256u);
  EXPECT_EQ(read_be16(&answer[4]), 0);
  EXPECT_EQ(hca->dev->lid, 0x2a);
  EXPECT_EQ(hca->dev->sm_lid, 5);
  EXPECT_EQ(hca->dev->sm_sl, 3);
  EXPECT_EQ(bytes(hca->dev->gid, hca->dev->gid + 8), bytes(prefix, prefix + 8));
  // The whole attribute as the agent answers it.
  bytes expected(64, 0);
  std::memcpy(&expected[8], prefix, 8);
  expected[17] = 0x2a;
  expected[19] = 0x05;
  expected[28] = 1;     // LocalPortNum
  expected[29] = 0x01;  // LinkWidthEnabled, as set
  expected[30] = 0x03;  // LinkWidthSupported
  expected[31] = 0x02;  // LinkWidthActive
  // Two fields share the byte: the supported speed, 1, in the high nibble and the port state in
  // the low one. A port in state 4 would give 0x14.
  expected[32] = uint8_t(0x10 | hca->dev->port_state);
  expected[33] = 0x22;
  expected[35] = 0x12;  // LinkSpeedActive 1, LinkSpeedEnabled 2 as set
  expected[36] = 0x43;  // NeighborMTU 4, MasterSMSL 3
  expected[37] = 0x10;
  expected[41] = 0x04;
  expected[43] = 0x10;
  expected[50] = 0x01;
  // Comparing all 64 bytes also pins the ones not listed above to zero, so a new field in the
  // answer has to be added here too.
  EXPECT_EQ(bytes(answer.begin() + 64, answer.begin() + 128), expected);
  EXPECT_EQ(hca->portinfo_applies, 1);

  // Makes the fake driver refuse the next Set. The agent stores the fields before it calls the
  // driver and does not roll them back, which is why the LID below is the new one although the
  // answer carries status 3.
  hca->portinfo_result = vesk::error_code(vesk::errnum::eio, vesk::errfile_ib_device);
  info[17] = 0x2b;
  answer = fabric->smp(0x02, 0x0015, 1, info, false);
  ASSERT_EQ(answer.size(), 256u);
  EXPECT_EQ(answer[4], 0x00);
  EXPECT_EQ(answer[5], 0x03);
  EXPECT_EQ(hca->dev->lid, 0x2b) << "the fields stay changed";

  // Zero link width and speed leave the enabled values alone.
  hca->portinfo_result = 0;
  info[29] = 0;
  // The enabled speed is the low nibble only: 0xf0 & 0x0f is 0, so this counts as no change even
  // though the byte is not zero. The 1 and 2 expected below date from the first Set.
  info[35] = 0xf0;
  answer = fabric->smp(0x02, 0x0015, 1, info, false);
  ASSERT_EQ(answer.size(), 256u);
  EXPECT_EQ(hca->dev->link_width_enabled, 1);
  EXPECT_EQ(hca->dev->link_speed_enabled, 2);
}

// The top bit of the method marks a response, as in 0x01 | 0x80 = 0x81. An agent that answered
// responses could end up trading datagrams with another node without end.
TEST_F(IbMadTest, AResponseIsNeverAnsweredNorApplied) {
  for (uint8_t method : {0x81, 0x82, 0x86}) {
    bytes info(64, 0);
    // A marker: had the Set been applied, this would have become the device's LID.
    info[17] = 0x77;
    size_t before = fabric->to_sm.size();
    EXPECT_TRUE(fabric->smp(method, 0x0015, 1, info, false).empty()) << int(method);
    EXPECT_TRUE(fabric->smp(method, 0x0011, 0).empty()) << int(method);
    EXPECT_EQ(fabric->to_sm.size(), before);
    EXPECT_NE(hca->dev->lid, 0x77);
  }
  // A Set of NodeInfo is answered like a Get.
  EXPECT_EQ(fabric->smp(0x02, 0x0011, 0).at(3), 0x81);
}

// The class check in three steps: Sets arriving on the wrong queue pair, the same kind of Set on
// the right one, and finally replies offered to pending requests on both.
TEST_F(IbMadTest, EachClassIsTakenOnlyFromItsOwnQueuePair) {
  // A PortInfo Set that any node addresses to queue pair 1, LID-routed or
  // directed: neither answered nor applied.
  uint16_t lid_before = hca->dev->lid, sm_lid_before = hca->dev->sm_lid;
  for (uint8_t mgmt_class : {0x01, 0x81}) {
    SCOPED_TRACE(int(mgmt_class));
    ib_wire_packet p;
    p.dlid = fabric->cfg.host_lid;
    p.slid = fabric->cfg.peer_lid;
    p.dqpn = 1;
    p.sqpn = 1;
    // The well-known Q_Key of queue pair 1, so that the class is the only thing wrong with this
    // packet.
    p.qkey = 0x80010000;
    p.payload.assign(256, 0);
    p.payload[0] = 1;
    p.payload[1] = mgmt_class;
    p.payload[2] = 1;
    p.payload[3] = 0x02;  // Set
    p.payload[15] = 0x77;
    p.payload[17] = 0x15;  // PortInfo
    p.payload[64 + 17] = 0x66;  // LID
    p.payload[64 + 19] = 0x44;  // SM LID
    size_t to_sm = fabric->to_sm.size(), to_sa = fabric->to_sa.size();
    fabric->send_to_host(p);
    ib_run();
    EXPECT_EQ(fabric->to_sm.size(), to_sm);
    EXPECT_EQ(fabric->to_sa.size(), to_sa) << "no answer on queue pair 1 either";
    EXPECT_EQ(hca->dev->lid, lid_before);
    EXPECT_EQ(hca->dev->sm_lid, sm_lid_before);
    EXPECT_EQ(hca->portinfo_applies, 0);
  }
  // The same Set on queue pair 0 is the subnet manager's and is applied.
  bytes info(64, 0);
  info[17] = 0x66;
  EXPECT_EQ(fabric->smp(0x02, 0x0015, 1, info, false).size(), 256u);
  EXPECT_EQ(hca->dev->lid, 0x66);

  // Replies too: a pending request completes only with a reply of a class
  // its queue pair carries. One request on each channel: a subnet-management
  // Get to another node on queue pair 0, an administration Get on queue pair 1.
  fabric->sa_silent = true;
  // A request created without an address goes to sm_lid. LID 1 is also the source that the
  // administrator's replies carry below.
  hca->dev->sm_lid = 1;
  // The administration Get serves as a template; the next two lines turn it into a
  // subnet-management Get by changing its class and class version.
  bytes smp_get = sa_get(0x0011);
  smp_get[1] = 0x01;
  smp_get[2] = 1;
  vesk::ib_ud_addr node{};
  node.qpn = 0;
  node.lid = 0x0033;
  ASSERT_NE(vesk::ibmad_request_create(hca->dev, hca->dev->smi, smp_get.data(), &node, &recording_ops), nullptr);
  // The first request already exists when these counts are taken, yet its packet is still expected
  // as the one extra: it leaves in ib_run, not at creation.
  size_t to_sm = fabric->to_sm.size(), to_sa = fabric->to_sa.size();
  ASSERT_NE(vesk::ibmad_request_create(hca->dev, hca->dev->gsi, sa_get(0x0035).data(), nullptr, &recording_ops),
            nullptr);
  ib_run();
  ASSERT_EQ(fabric->to_sm.size(), to_sm + 1);
  ASSERT_EQ(fabric->to_sa.size(), to_sa + 1);
  // Copies, not references: the capture vectors may grow and move. The copies also hold the
  // transaction ids that the replies must repeat.
  const bytes on_smi = fabric->to_sm.back().payload, on_gsi = fabric->to_sa.back().payload;
  // Turns a captured request into its reply. The datagram is taken by value and keeps its
  // transaction id, so it would match the pending request if the class were ignored. Queue pair 0
  // gets virtual lane 15 and no Q_Key, queue pair 1 lane 0 and the well-known key.
  auto reply_on = [&](uint32_t dqpn, bytes mad, uint8_t mgmt_class) {
    ib_wire_packet r;
    r.vl = dqpn == 0 ? 15 : 0;
    r.dlid = hca->dev->lid;
    r.slid = dqpn == 0 ? 0x0033 : 1;
    r.dqpn = dqpn;
    r.sqpn = dqpn;
    r.qkey = dqpn == 0 ? 0 : 0x80010000;
    mad[1] = mgmt_class;
    mad[3] = 0x81;
    r.payload = mad;
    fabric->send_to_host(r);
    ib_run();
  };
  reply_on(0, on_smi, 0x03);
  reply_on(1, on_gsi, 0x01);
  reply_on(1, on_gsi, 0x81);
  EXPECT_TRUE(completions.empty()) << "replies of the other queue pair's classes";
  reply_on(0, on_smi, 0x01);
  EXPECT_EQ(completions.size(), 1u);
  reply_on(1, on_gsi, 0x03);
  ASSERT_EQ(completions.size(), 2u);
  for (const completed_request& c : completions) {
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(c.had_reply);
  }
  // Both receive queues are back at 2 buffers, so the refused replies gave theirs back just as the
  // accepted ones did.
  EXPECT_EQ(hca->dev->smi->qp->recv.fill, 2u);
  EXPECT_EQ(hca->dev->gsi->qp->recv.fill, 2u);
}

// Each row starts from a well-formed directed NodeInfo Get of 256 bytes and changes one thing, so
// a row that gets answered points straight at the check that let it through.
TEST_F(IbMadTest, MalformedMadsAreDropped) {
  struct row {
    const char* name;
    size_t length;
    uint8_t base_version, mgmt_class, class_version;
    uint16_t attr;
  } rows[] = {
      {"one byte short", 255, 1, 0x81, 1, 0x0011},
      {"one byte long", 257, 1, 0x81, 1, 0x0011},
      {"tiny", 4, 1, 0x81, 1, 0x0011},
      {"base version 2", 256, 2, 0x81, 1, 0x0011},
      {"unknown class", 256, 1, 0x05, 1, 0x0011},
      {"class version 2", 256, 1, 0x81, 2, 0x0011},
      {"unknown attribute", 256, 1, 0x81, 1, 0x0099},
  };
  for (const row& r : rows) {
    ib_wire_packet p;
    p.vl = 15;
    p.dlid = p.slid = 0xffff;
    p.payload.assign(r.length, 0);
    p.payload[0] = r.base_version;
    p.payload[1] = r.mgmt_class;
    p.payload[2] = r.class_version;
    p.payload[3] = 0x01;
    // The 4-byte row ends at the method in byte 3. The attribute id needs bytes 16 and 17, so it
    // is written only when the buffer reaches that far.
    if (r.length > 17) {
      p.payload[16] = uint8_t(r.attr >> 8);
      p.payload[17] = uint8_t(r.attr);
    }
    size_t before = fabric->to_sm.size();
    fabric->send_to_host(p);
    ib_run();
    EXPECT_EQ(fabric->to_sm.size(), before) << r.name;
  }
  // Nothing is left waiting, so the datagrams were taken in and discarded and not merely left
  // unread.
  EXPECT_TRUE(hca->inbound.empty());
  EXPECT_EQ(hca->dev->smi->qp->recv.fill, 2u) << "every buffer came back to the receive queue";
}

TEST_F(IbMadTest, RetriesFollowTheScheduleToTheBoundThenTimeOut) {
  fabric->sa_silent = true;
  hca->dev->sm_lid = 1;
  vesk::ib_mad_request* req =
      vesk::ibmad_request_create(hca->dev, hca->dev->gsi, sa_get(0x0035).data(), nullptr, &recording_ops);
  ASSERT_NE(req, nullptr);
  std::vector<uint64_t> sent_ms;
  std::vector<uint64_t> tids;
  // Time moves in steps of 10 ms, and every expected moment is a multiple of 10, so the recorded
  // times are exact. The limit of 16000 lies just past the expected timeout and keeps a request
  // that never completes from looping forever.
  for (uint64_t ms = 0; ms <= 16000 && completions.empty(); ms += 10) {
    size_t before = fabric->to_sa.size();
    ib_run();
    // Only the packets that appeared in this step are stamped with its time.
    for (size_t i = before; i < fabric->to_sa.size(); i++) {
      sent_ms.push_back(ms);
      tids.push_back(tid_of(fabric->to_sa[i].payload));
    }
    if (completions.empty()) advance_ms(10);
  }
  // A quarter second, doubling, until the next wait would pass 10 s.
  EXPECT_EQ(sent_ms, (std::vector<uint64_t>{0, 250, 750, 1750, 3750, 7750}));
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(positive(completions[0].status), 0x4c206092u);
  EXPECT_FALSE(completions[0].had_reply);
  // The waits are 250, 500, 1000, 2000, 4000 and 8000 ms. The last packet leaves at 7750, and 7750
  // + 8000 = 15750. The next wait would be 16000 ms, over the bound, so the request ends there.
  EXPECT_EQ(completions[0].at_ms, 15750u);
  // With a constant id, a late answer to an earlier transmission still finds the request.
  for (uint64_t tid : tids) EXPECT_EQ(tid, tids[0]) << "retransmissions keep the transaction id";
  // "Vesk", then the running counter.
  EXPECT_EQ(tids[0] >> 32, 0x5665736bu);
  const ib_wire_packet& to_sa = fabric->to_sa[0];
  EXPECT_EQ(to_sa.dlid, 1);
  EXPECT_EQ(to_sa.dqpn, 1u);
  EXPECT_EQ(to_sa.qkey, 0x80010000u);
}

TEST_F(IbMadTest, TransactionIdsMatchRepliesAndAReplyToNobodyIsDropped) {
  fabric->sa_silent = true;
  hca->dev->sm_lid = 1;
  vesk::ib_mad_request* first =
      vesk::ibmad_request_create(hca->dev, hca->dev->gsi, sa_get(0x0035).data(), nullptr, &recording_ops);
  vesk::ib_mad_request* second =
      vesk::ibmad_request_create(hca->dev, hca->dev->gsi, sa_get(0x0035).data(), nullptr, &recording_ops);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ib_run();
  ASSERT_EQ(fabric->to_sa.size(), 2u);
  uint64_t a = tid_of(fabric->to_sa[0].payload), b = tid_of(fabric->to_sa[1].payload);
  EXPECT_NE(a, b);
  EXPECT_EQ(b & 0xffffffff, (a & 0xffffffff) + 1);

  // Builds a reply from the first request's datagram but with an id of the caller's choice,
  // written most significant byte first: the shift is 56 for byte 8 and 0 for byte 15.
  auto reply_with = [&](uint64_t tid) {
    ib_wire_packet r;
    r.dlid = hca->dev->lid;
    r.slid = 1;
    r.dqpn = 1;
    r.sqpn = 1;
    r.qkey = 0x80010000;
    r.payload = fabric->to_sa[0].payload;
    r.payload[3] = 0x81;
    for (int i = 0; i < 8; i++) r.payload[8 + i] = uint8_t(tid >> (56 - 8 * i));
    fabric->send_to_host(r);
    ib_run();
  };
  reply_with(0x0123456789abcdef);
  EXPECT_TRUE(completions.empty()) << "a reply to nobody";
  EXPECT_EQ(fabric->to_sa.size(), 2u);
  // The second request is answered while the first is still waiting, which shows that matching
  // goes by id and not by age.
  reply_with(b);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].status, 0);
  EXPECT_TRUE(completions[0].had_reply);
  reply_with(b);
  EXPECT_EQ(completions.size(), 1u) << "a second reply finds the request gone";

  // Closing the port cancels what is still pending.
  vesk::ibport_close(hca->dev);
  // There is no ib_run in between: the first request's callback runs inside the close, with an
  // error and no reply.
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(positive(completions[1].status), 0x0b206095u);
  EXPECT_FALSE(completions[1].had_reply);
  ASSERT_EQ(vesk::ibport_open(hca->dev), 0);
}

TEST_F(IbMadTest, NodeDescriptionNamesTheHostTheGuidAndTheAdapter) {
  const uint8_t guid[8] = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x0a, 0x0b, 0x0c};
  std::memcpy(hca->dev->node_guid, guid, 8);
  bytes answer = fabric->smp(0x01, 0x0010, 0);
  ASSERT_EQ(answer.size(), 256u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answer[64])),
            "Vesk 00:02:c9:03:00:0a:0b:0c (hca0)");
  // Until a host name is stored, both the name and the space after it are left out of the text.
  ASSERT_EQ(vesk::cfg_store(nullptr, &vesk::setting_hostname, "rack7", 5), 0);
  answer = fabric->smp(0x01, 0x0010, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answer[64])),
            "Vesk rack7 00:02:c9:03:00:0a:0b:0c (hca0)");
  // A long name is cut so that the text and its terminator fill the 64
  // bytes of the attribute and no more.
  std::string name(40, 'n');
  ASSERT_EQ(vesk::cfg_store(nullptr, &vesk::setting_hostname, name.data(), name.size()), 0);
  answer = fabric->smp(0x01, 0x0010, 0);
  std::string full = "Vesk " + name + " 00:02:c9:03:00:0a:0b:0c (hca0)";
  // The full text has 5 + 40 + 1 + 23 + 1 + 6 = 76 characters. The first 63 stop after six bytes
  // of the GUID, at "00:0a", and the terminator takes byte 63 of the attribute, byte 127 of the
  // datagram.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answer[64])), full.substr(0, 63));
  EXPECT_EQ(answer[127], 0);
  EXPECT_EQ(bytes(answer.begin() + 128, answer.begin() + 192), bytes(64, 0)) << "nothing written past the attribute";
}

// The subnet-management client on an adapter whose firmware answers the
// queries itself: the local MAD is answered from this table of attributes.
int local_mad_calls = 0;
// Counts from 1, as the counter is raised before the comparison; 0 therefore means that no call
// fails.
int fail_at_call = 0;
// Stands in for the firmware. The buffer is both query and answer: the method becomes GetResp and
// the attribute's data is filled in place. A scripted failure returns before anything in the
// buffer changes.
int local_mad(vesk::ib_port_device*, uint8_t* mad) {
  local_mad_calls++;
  if (local_mad_calls == fail_at_call) return vesk::error_code(vesk::errnum::eio, vesk::errfile_ib_smc);
  EXPECT_EQ(mad[0], 1);
  EXPECT_EQ(mad[1], 0x01);
  EXPECT_EQ(mad[2], 1);
  EXPECT_EQ(mad[3], 0x01);
  uint16_t attr = uint16_t(mad[16] << 8 | mad[17]);
  uint8_t* data = mad + 64;
  mad[3] = 0x81;
  switch (attr) {
    case 0x0011:
      for (int i = 0; i < 8; i++) data[12 + i] = uint8_t(0xa0 + i);
      break;
    case 0x0015:
      EXPECT_EQ(mad[23], 1) << "the port number as modifier";
      for (int i = 0; i < 8; i++) data[8 + i] = uint8_t(0xc0 + i);
      data[17] = 0x31;
      data[19] = 0x02;
      data[29] = 0x01;
      data[30] = 0x03;
      data[31] = 0x02;
      data[32] = 0x14;  // speed supported 1, Active
      data[35] = 0x21;  // speed active 2, enabled 1
      data[36] = 0x47;
      break;
    case 0x0014:
      for (int i = 0; i < 8; i++) data[i] = uint8_t(0xb0 + i);
      break;
    case 0x0016:
      // The top bit of a partition key is the membership bit, clear in 0x7fff. A client that
      // forced it on would store 0xffff and fail the check in the test.
      data[0] = 0x7f;
      data[1] = 0xff;
      break;
  }
  return 0;
}

// The client asks for NodeInfo, PortInfo, GUIDInfo and the partition table in that order and
// stores each answer before the next query. A failure therefore leaves the earlier fields new and
// the later ones old.
TEST_F(IbMadTest, TheClientFetchesTheIdentityAndStopsAtTheFirstFailure) {
  // The fixture does not reset these two counters, so they are set by hand before each refresh.
  local_mad_calls = 0;
  fail_at_call = 0;
  ASSERT_EQ(vesk::ibsmc_refresh(hca->dev, local_mad), 0);
  EXPECT_EQ(local_mad_calls, 4);
  EXPECT_EQ(hca->dev->node_guid[0], 0xa0);
  // The GID is put together from two answers: the prefix c0 to c7 from PortInfo and the port GUID
  // b0 to b7 from GUIDInfo.
  EXPECT_EQ(bytes(hca->dev->gid, hca->dev->gid + 16),
            (bytes{0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7}));
  EXPECT_EQ(hca->dev->link_width_enabled, 1);
  EXPECT_EQ(hca->dev->link_width_supported, 3);
  EXPECT_EQ(hca->dev->link_width_active, 2);
  EXPECT_EQ(hca->dev->link_speed_enabled, 1);
  EXPECT_EQ(hca->dev->link_speed_active, 2);
  EXPECT_EQ(hca->dev->lid, 0x31);
  EXPECT_EQ(hca->dev->sm_lid, 2);
  EXPECT_EQ(hca->dev->port_state, 4);
  EXPECT_EQ(hca->dev->link_speed_supported, 1);
  EXPECT_EQ(hca->dev->sm_sl, 7);
  EXPECT_EQ(hca->dev->pkey, 0x7fff) << "the first entry as stored, membership bit included";

  // A second adapter that has not been refreshed. Its eight nines come back as the lower half of
  // the GID in the last check.
  fake_hca other({9, 9, 9, 9, 9, 9, 9, 9});
  local_mad_calls = 0;
  fail_at_call = 2;
  EXPECT_EQ(positive(vesk::ibsmc_refresh_notify(other.dev, local_mad)), 0x1d1a6098u);
  EXPECT_EQ(other.dev->node_guid[0], 0xa0) << "NodeInfo was stored";
  EXPECT_EQ(other.dev->lid, 0xffff);
  EXPECT_EQ(local_mad_calls, 2);

  // A failing GUIDInfo query leaves the port GUID as it was.
  local_mad_calls = 0;
  fail_at_call = 3;
  EXPECT_NE(vesk::ibsmc_refresh(other.dev, local_mad), 0);
  EXPECT_EQ(other.dev->lid, 0x31);
  EXPECT_EQ(bytes(other.dev->gid + 8, other.dev->gid + 16), bytes(8, 9));
}

}  // namespace
