// Multicast group membership through MCMemberRecord.
#include "net/infiniband/ib_pathrec.h"

namespace vesk {

namespace {

// MCMemberRecord fields, within the record.
constexpr size_t mc_mgid = 0;
constexpr size_t mc_port_gid = 16;
constexpr size_t mc_qkey = 32;
constexpr size_t mc_scope_join_state = 48;
constexpr u8 join_full_member = 0x01;
// MGID | PortGID | JoinState.
constexpr u64 mc_mask_join = 0x10003;

// The transaction id stays zero, so ibmad_send gives each record a fresh one.
void build_record(ib_port_device* dev, u8* mad, u8 method, const u8* gid) {
  memset(mad, 0, ib_mad_length);
  mad[mad_mgmt_class] = mad_class_sa;
  mad[mad_class_version] = ib_sa_class_version;
  mad[mad_method] = method;
  store_be16(mad + mad_attr_id, ib_sa_attr_mc_member_record);
  store_be64(mad + mad_sa_comp_mask, mc_mask_join);
  u8* record = mad + mad_sa_data;
  memcpy(record + mc_mgid, gid, ib_gid_length);
  memcpy(record + mc_port_gid, dev->gid, ib_gid_length);
  record[mc_scope_join_state] = join_full_member;
}

void join_done(ib_port_device* dev, ib_mad_channel* channel, ib_mad_request* req, int status, const u8* reply,
               const ib_ud_addr*) {
  auto* membership = static_cast<ib_group_membership*>(req->owner_priv);
  ib_qpair* qp = membership->qp;
  // The status test comes first because reply is null after a time-out or cancellation.
  if (status == 0 && load_be16(reply + mad_status) != 0) status = error_code(errnum::enotconn, errfile_ib_mcast);
  if (status == 0) {
    // The group's Q_Key, at byte 56 + 32 = 88 of the reply, replaces the queue pair's own and
    // takes effect through ibqp_modify.
    qp->qkey = load_be32(reply + mad_sa_data + mc_qkey);
    status = ibqp_modify(dev, qp);
  }
  ibmad_request_destroy(dev, channel, req);
  // Cleared before the callback, so that calling ibgroup_leave from joined does not destroy the
  // request a second time. The reply lies in the receive buffer, not in the request, and is still
  // readable.
  membership->req = nullptr;
  membership->joined(dev, qp, membership, status, reply);
}

constexpr ib_mad_request_ops join_ops = {.completed = join_done};

}  // namespace

// Returning 0 means only that the join is under way; the outcome arrives through joined, so
// membership must outlive the request. A join that fails later leaves the group attached until
// ibgroup_leave.
int ibgroup_join(ib_port_device* dev, ib_qpair* qp, ib_group_membership* membership, const u8* gid,
                 ib_group_joined joined) {
  membership->qp = qp;
  memcpy(membership->gid, gid, ib_gid_length);
  membership->joined = joined;
  int rc = ibqp_group_attach(dev, qp, gid);
  if (rc != 0) return rc;
  u8 mad[ib_mad_length];
  build_record(dev, mad, mad_method_set, gid);
  // The request copies the MAD, so the stack array may go out of scope.
  membership->req = ibmad_request_create(dev, dev->gsi, mad, nullptr, &join_ops);
  if (!membership->req) {
    ibqp_group_detach(dev, qp, gid);
    return error_code(errnum::enomem, errfile_ib_mcast);
  }
  membership->req->owner_priv = membership;
  return 0;
}

void ibgroup_leave(ib_port_device* dev, ib_qpair* qp, ib_group_membership* membership) {
  ibqp_group_detach(dev, qp, membership->gid);
  // A join still pending is dropped without calling joined.
  if (membership->req) {
    ibmad_request_destroy(dev, dev->gsi, membership->req);
    membership->req = nullptr;
  }
  u8 mad[ib_mad_length];
  build_record(dev, mad, mad_method_delete, membership->gid);
  ib_ud_addr sm = ibmad_sm_address(dev);
  // No reply is awaited: a lost Delete only leaves a stale membership that
  // the subnet manager ages out.
  (void)ibmad_send(dev, dev->gsi, mad, &sm);
}

}  // namespace vesk
