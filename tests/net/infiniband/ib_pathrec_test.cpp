// Path records and multicast groups against the scripted subnet
// administrator.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "net/infiniband/ib_pathrec.h"
#include "support/fake_ib.h"
#include "support/heap_census.h"

namespace {

using namespace vesk::test;

// Asks the scripted administrator for paths and group memberships and checks both the queries it
// receives and the state left on the port or queue pair. A path lookup does not block: resolving
// returns a pending code until ib_run has let the answer in, and the caller then resolves again.
// Joins report through a callback instead, which records into lists shared by the tests and
// cleared by the fixture. Where a test counts captured packets, a count that stays put means the
// answer came from the cache.
constexpr uint32_t positive(int code) { return vesk::error_positive(code); }
// What a resolve returns while its lookup is under way, in the positive form that the checks
// compare. It is not a failure; the same call has to be repeated later.
constexpr uint32_t pending = 0x2d1c608e;

// Filled together with the list below: entry i of both comes from the same callback.
std::vector<int> joined_status;
std::vector<bool> joined_with_reply;
void record_join(vesk::ib_port_device*, vesk::ib_qpair*, vesk::ib_group_membership*, int status,
                 const uint8_t* reply) {
  joined_status.push_back(status);
  joined_with_reply.push_back(reply != nullptr);
}

vesk::iochunk* alloc_recv(size_t length) { return vesk::iochunk_alloc(length); }
constexpr vesk::ib_qpair_ops qp_ops = {alloc_recv};

class IbPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    joined_status.clear();
    joined_with_reply.clear();
    hca = std::make_unique<fake_hca>();
    fabric = std::make_unique<ib_fabric>(*hca);
    ASSERT_EQ(hca->register_port(), 0);
    ASSERT_EQ(vesk::ibport_open(hca->dev), 0);
    // No PortInfo Set is sent in these tests, so the two LIDs that a subnet manager would assign
    // are filled in by hand once the port is open.
    hca->dev->sm_lid = fabric->cfg.sm_lid;
    hca->dev->lid = fabric->cfg.host_lid;
    ib_run();
  }
  void TearDown() override {
    fabric.reset();
    hca.reset();
  }

  // Everything but the GID stays zero, so a LID, rate or service level seen later must have come
  // from the lookup.
  static vesk::ib_ud_addr to(const gid_bytes& gid) {
    vesk::ib_ud_addr av{};
    av.gid_present = 1;
    std::memcpy(av.gid, gid.data(), 16);
    return av;
  }
  static gid_bytes node(uint8_t n) { return {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x10, n}; }

  // Resolves, letting the administrator answer once when the first try
  // reports a lookup under way.
  int resolve_answered(vesk::ib_ud_addr* av) {
    // Tries twice at most. If the answer has not arrived after one ib_run, the caller gets the
    // pending code and its check for 0 fails.
    int rc = vesk::ibpath_resolve(hca->dev, av);
    if (positive(rc) != pending) return rc;
    ib_run();
    return vesk::ibpath_resolve(hca->dev, av);
  }

  vesk::table_override<vesk::ib_upper_driver> no_uppers{vesk::ib_upper_drivers, vesk::table<vesk::ib_upper_driver>()};
  std::unique_ptr<fake_hca> hca;
  std::unique_ptr<ib_fabric> fabric;
};

TEST_F(IbPathTest, LookupsAreCachedAndTheCacheIsReplacedRoundRobin) {
  // Each node has its own LID, 0x101 to 0x105, so the LID that comes back tells whose path was
  // used.
  for (uint8_t n = 1; n <= 5; n++) fabric->paths[node(n)] = uint16_t(0x100 + n);
  vesk::ib_ud_addr av = to(node(1));
  EXPECT_EQ(positive(vesk::ibpath_resolve(hca->dev, &av)), pending);
  EXPECT_EQ(positive(vesk::ibpath_resolve(hca->dev, &av)), pending) << "asked again before the answer";
  EXPECT_TRUE(fabric->to_sa.empty()) << "the query leaves on the next retry-timer step";
  ib_run();
  ASSERT_EQ(fabric->to_sa.size(), 1u);
  const bytes query = fabric->to_sa[0].payload;
  EXPECT_EQ(query[1], 0x03);
  EXPECT_EQ(query[2], 2);
  EXPECT_EQ(query[3], 0x01);
  EXPECT_EQ(read_be16(&query[16]), 0x0035);
  // Bits 2 and 3 of the mask, 4 + 8 = 0xc, name the two fields that the administrator has to
  // match. The record starts at byte 56, with the destination GID 8 bytes in and the source GID
  // 24.
  EXPECT_EQ(read_be32(&query[52]), 0xcu) << "component mask DGID | SGID";
  const gid_bytes first = node(1);
  EXPECT_EQ(bytes(&query[56 + 8], &query[56 + 24]), bytes(first.begin(), first.end()));
  EXPECT_EQ(bytes(&query[56 + 24], &query[56 + 40]), bytes(hca->dev->gid, hca->dev->gid + 16));
  ASSERT_EQ(vesk::ibpath_resolve(hca->dev, &av), 0);
  EXPECT_EQ(av.lid, 0x101u);
  EXPECT_EQ(av.rate, 3u);
  EXPECT_EQ(av.sl, 5u);

  for (uint8_t n = 2; n <= 4; n++) {
    vesk::ib_ud_addr other = to(node(n));
    ASSERT_EQ(resolve_answered(&other), 0);
    EXPECT_EQ(other.lid, 0x100u + n);
  }
  size_t asked = fabric->to_sa.size();
  av = to(node(1));
  EXPECT_EQ(vesk::ibpath_resolve(hca->dev, &av), 0) << "still cached";
  EXPECT_EQ(fabric->to_sa.size(), asked);

  // The fifth destination takes the first slot, though node 1 was used last.
  vesk::ib_ud_addr fifth = to(node(5));
  // The cache holds four paths, here 1 2 3 4. Node 5 makes it 5 2 3 4, and asking for node 1 again
  // makes it 5 1 3 4. Node 3 is then still a hit and node 2 a miss. A hit does not protect an
  // entry from being replaced.
  ASSERT_EQ(resolve_answered(&fifth), 0);
  av = to(node(1));
  EXPECT_EQ(positive(vesk::ibpath_resolve(hca->dev, &av)), pending);
  ib_run();
  // That lookup took node 2's slot; node 3 is still known.
  vesk::ib_ud_addr third = to(node(3));
  size_t before = fabric->to_sa.size();
  EXPECT_EQ(vesk::ibpath_resolve(hca->dev, &third), 0);
  EXPECT_EQ(fabric->to_sa.size(), before);
  vesk::ib_ud_addr second = to(node(2));
  EXPECT_EQ(positive(vesk::ibpath_resolve(hca->dev, &second)), pending);
}

TEST_F(IbPathTest, AClosedPortForgetsItsCachedPaths) {
  fabric->paths[node(1)] = 0x101;
  vesk::ibport_close(hca->dev);
  // Measured with the port closed, after one full open and close, so the later comparison shows
  // only what a lookup leaves behind.
  size_t closed = vesk::test::heap_in_use();
  ASSERT_EQ(vesk::ibport_open(hca->dev), 0);
  ib_run();
  vesk::ib_ud_addr av = to(node(1));
  ASSERT_EQ(resolve_answered(&av), 0);
  vesk::ibport_close(hca->dev);
  EXPECT_EQ(vesk::test::heap_in_use(), closed) << "the answered lookup is freed with the port's close";
  ASSERT_EQ(vesk::ibport_open(hca->dev), 0);
  ib_run();
  size_t asked = fabric->to_sa.size();
  av = to(node(1));
  EXPECT_EQ(positive(vesk::ibpath_resolve(hca->dev, &av)), pending) << "asked afresh";
  ib_run();
  EXPECT_EQ(fabric->to_sa.size(), asked + 1);
}

TEST_F(IbPathTest, AFailedLookupIsStartedAfreshAndAnAddressWithoutGidIsRefused) {
  vesk::ib_ud_addr unknown = to(node(9));
  EXPECT_EQ(positive(vesk::ibpath_resolve(hca->dev, &unknown)), pending);
  ib_run();
  size_t before = fabric->to_sa.size();
  // The script has no path for node 9. The caller does not see that failure as an error of its
  // own: the next resolve drops the finished lookup, starts another and reports pending again.
  EXPECT_EQ(positive(vesk::ibpath_resolve(hca->dev, &unknown)), pending);
  ib_run();
  EXPECT_EQ(fabric->to_sa.size(), before + 1) << "a new lookup";

  vesk::ib_ud_addr no_gid{};
  EXPECT_EQ(positive(vesk::ibpath_resolve(hca->dev, &no_gid)), 0x1c1c6082u);
}

TEST_F(IbPathTest, JoinSetsTheQkeyAndLeaveSendsTheDelete) {
  vesk::ib_cqueue* cq = vesk::ibcq_create(hca->dev, 8, nullptr);
  vesk::ib_qpair* qp = vesk::ibqp_create(hca->dev, vesk::ib_qpt_ud, 2, cq, 4, cq, &qp_ops);
  ASSERT_NE(qp, nullptr);
  vesk::ib_group_membership membership{};
  gid_bytes group = fabric->broadcast_gid();
  int modifies = hca->qp_modifies;
  ASSERT_EQ(vesk::ibgroup_join(hca->dev, qp, &membership, group.data(), record_join), 0);
  // The adapter is attached to the group at once, before the administrator has seen the join.
  ASSERT_EQ(hca->attached.size(), 1u);
  ib_run();
  ASSERT_EQ(fabric->to_sa.size(), 1u);
  const bytes join = fabric->to_sa[0].payload;
  EXPECT_EQ(join[3], 0x02);
  EXPECT_EQ(read_be16(&join[16]), 0x0038);
  // Bits 0, 1 and 16: the group GID, the port GID and the join state, which are the three fields
  // checked below.
  EXPECT_EQ(read_be32(&join[52]), 0x10003u);
  EXPECT_EQ(bytes(&join[56], &join[72]), bytes(group.begin(), group.end()));
  EXPECT_EQ(bytes(&join[72], &join[88]), bytes(hca->dev->gid, hca->dev->gid + 16));
  EXPECT_EQ(join[56 + 48], 0x01) << "full member";
  EXPECT_EQ(joined_status, (std::vector<int>{0}));
  // The key comes from the administrator's answer and is passed to the adapter with a single
  // modify of the queue pair.
  EXPECT_EQ(qp->qkey, fabric->cfg.group_qkey);
  EXPECT_EQ(hca->qp_modifies, modifies + 1);

  vesk::ibgroup_leave(hca->dev, qp, &membership);
  EXPECT_TRUE(hca->attached.empty());
  // The delete goes out inside the leave itself; no ib_run is needed.
  ASSERT_EQ(fabric->to_sa.size(), 2u);
  const bytes leave = fabric->to_sa[1].payload;
  EXPECT_EQ(leave[3], 0x15);
  // From byte 48 on, the component mask and the record are the same as in the join, so the delete
  // names exactly the membership that was asked for.
  EXPECT_EQ(bytes(leave.begin() + 48, leave.end()), bytes(join.begin() + 48, join.end()));
  EXPECT_EQ(fabric->to_sa[1].dlid, fabric->cfg.sm_lid);
  EXPECT_EQ(fabric->to_sa[1].dqpn, 1u);
  // The queue pair goes first, since it still uses the completion queue.
  vesk::ibqp_destroy(hca->dev, qp);
  vesk::ibcq_destroy(hca->dev, cq);
}

TEST_F(IbPathTest, ARefusedJoinIsNotConnectedAndALeaveWhilePendingCancelsQuietly) {
  vesk::ib_cqueue* cq = vesk::ibcq_create(hca->dev, 8, nullptr);
  vesk::ib_qpair* qp = vesk::ibqp_create(hca->dev, vesk::ib_qpt_ud, 2, cq, 4, cq, &qp_ops);
  // A marker value: a refused join must leave the key alone.
  qp->qkey = 0x1234;
  vesk::ib_group_membership membership{};
  gid_bytes group = fabric->broadcast_gid();
  fabric->sa_join_status = 0x0200;
  ASSERT_EQ(vesk::ibgroup_join(hca->dev, qp, &membership, group.data(), record_join), 0);
  ib_run();
  ASSERT_EQ(joined_status.size(), 1u);
  EXPECT_EQ(positive(joined_status[0]), 0x381d6093u);
  // The callback gets the administrator's reply along with the error, which tells a refusal from a
  // timeout.
  EXPECT_TRUE(joined_with_reply[0]);
  EXPECT_EQ(qp->qkey, 0x1234u);
  vesk::ibgroup_leave(hca->dev, qp, &membership);

  fabric->sa_silent = true;
  ASSERT_EQ(vesk::ibgroup_join(hca->dev, qp, &membership, group.data(), record_join), 0);
  ib_run();
  size_t before = fabric->to_sa.size();
  vesk::ibgroup_leave(hca->dev, qp, &membership);
  // The join was sent but never answered, so the administrator may already count the port as a
  // member. The delete is therefore sent even though the join did not complete.
  ASSERT_EQ(fabric->to_sa.size(), before + 1);
  EXPECT_EQ(fabric->to_sa.back().payload[3], 0x15);
  ib_run(20000);
  EXPECT_EQ(joined_status.size(), 1u) << "the cancelled join never reports";
  vesk::ibqp_destroy(hca->dev, qp);
  vesk::ibcq_destroy(hca->dev, cq);
}

}  // namespace
