// Path records and multicast groups: the subnet administrator's PathRecord
// lookups (with a small round-robin cache for the transmit path) and
// MCMemberRecord joins and leaves, over the GSI channel.
#pragma once

#include "core.h"
#include "net/infiniband/ib_mad.h"

namespace vesk {

// Subnet-administration attribute ids.
enum : u16 {
  ib_sa_attr_path_record = 0x0035,
  ib_sa_attr_mc_member_record = 0x0038,
};
constexpr u8 ib_sa_class_version = 2;

struct ib_path_query;

struct ib_path_query_ops {
  void (*completed)(ib_port_device* dev, ib_path_query* query, int status, const ib_ud_addr* address);
};

struct ib_path_query {
  ib_port_device* dev;
  // The caller's address; LID, SL and rate are filled on success.
  ib_ud_addr dest;
  ib_mad_request* req;
  const ib_path_query_ops* op;
  void* owner_priv;
};

struct ib_group_membership;
using ib_group_joined = void (*)(ib_port_device* dev, ib_qpair* qp, ib_group_membership* membership, int status,
                                 const u8* reply);

struct ib_group_membership {
  ib_qpair* qp;
  u8 gid[ib_gid_length];
  ib_mad_request* req;
  ib_group_joined joined;
};

// A lookup is under way: try again later.
inline constexpr int ibpath_pending = error_code(errnum::enoent, errfile_ib_pathrec);

constexpr size_t ibpath_cache_size = 4;

[[nodiscard]] ib_path_query* ibpath_query_create(ib_port_device* dev, const ib_ud_addr* dest,
                                                 const ib_path_query_ops* op);
void ibpath_query_destroy(ib_port_device* dev, ib_path_query* query);
// 0 with LID, rate and SL filled in, ibpath_pending while the lookup runs,
// or an error.
[[nodiscard]] int ibpath_resolve(ib_port_device* dev, ib_ud_addr* address);
// Drops the device's cached lookups, when its port closes: the port may
// come back with other paths, or its device may be gone.
void ibpath_forget(ib_port_device* dev);

// Attaches the queue pair to the group and asks the subnet administrator
// for full membership; `joined` runs later, once.
[[nodiscard]] int ibgroup_join(ib_port_device* dev, ib_qpair* qp, ib_group_membership* membership, const u8* gid,
                               ib_group_joined joined);
void ibgroup_leave(ib_port_device* dev, ib_qpair* qp, ib_group_membership* membership);

}  // namespace vesk
