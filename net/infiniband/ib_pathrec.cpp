// PathRecord lookups and their cache.
#include "net/infiniband/ib_pathrec.h"

namespace vesk {

namespace {

// PathRecord fields, within the record.
constexpr size_t path_dgid = 8;
constexpr size_t path_sgid = 24;
constexpr size_t path_dlid = 40;
constexpr size_t path_sl = 53;
constexpr size_t path_rate = 55;
// Bits 2 and 3 (0x4 | 0x8) mark the DGID and SGID, the two record fields ibpath_query_create fills
// in, as the ones the lookup matches on.
constexpr u64 path_mask_dgid_sgid = 0xc;

// A slot is null, holds a lookup under way (dest.lid still 0) or an answered one. It owns its
// query, which is freed through ibpath_query_destroy.
constinit ib_path_query* ibpath_cache[ibpath_cache_size] = {};
constinit u32 ibpath_cache_next = 0;

void query_done(ib_port_device* dev, ib_mad_channel* channel, ib_mad_request* req, int status, const u8* reply,
                const ib_ud_addr*) {
  auto* query = static_cast<ib_path_query*>(req->owner_priv);
  if (status == 0 && load_be16(reply + mad_status) != 0) status = error_code(errnum::enetunreach, errfile_ib_pathrec);
  if (status == 0) {
    const u8* record = reply + mad_sa_data;
    query->dest.lid = load_be16(record + path_dlid);
    query->dest.sl = record[path_sl] & 0xf;
    query->dest.rate = record[path_rate] & 0x3f;
  }
  ibmad_request_destroy(dev, channel, req);
  // Cleared before the callback, which may destroy the query, as cache_done does on failure:
  // ibpath_query_destroy would otherwise destroy the request a second time. For the same reason
  // the query is not touched after the callback.
  query->req = nullptr;
  query->op->completed(dev, query, status, &query->dest);
}

constexpr ib_mad_request_ops query_ops = {.completed = query_done};

void cache_done(ib_port_device* dev, ib_path_query* query, int status, const ib_ud_addr*) {
  if (status == 0) return;
  // Read before the destroy below frees the query that holds it. Emptying the slot lets the next
  // ibpath_resolve for this GID start a new lookup; a successful query stays cached.
  auto** slot = static_cast<ib_path_query**>(query->owner_priv);
  ibpath_query_destroy(dev, query);
  *slot = nullptr;
}

constexpr ib_path_query_ops cache_ops = {.completed = cache_done};

}  // namespace

ib_path_query* ibpath_query_create(ib_port_device* dev, const ib_ud_addr* dest, const ib_path_query_ops* op) {
  auto* query = static_cast<ib_path_query*>(malloc_zeroed(sizeof(ib_path_query)));
  if (!query) return nullptr;
  query->dev = dev;
  query->dest = *dest;
  query->op = op;

  u8 mad[ib_mad_length] = {};
  mad[mad_mgmt_class] = mad_class_sa;
  mad[mad_class_version] = ib_sa_class_version;
  mad[mad_method] = mad_method_get;
  store_be16(mad + mad_attr_id, ib_sa_attr_path_record);
  store_be64(mad + mad_sa_comp_mask, path_mask_dgid_sgid);
  u8* record = mad + mad_sa_data;
  memcpy(record + path_dgid, dest->gid, ib_gid_length);
  memcpy(record + path_sgid, dev->gid, ib_gid_length);

  query->req = ibmad_request_create(dev, dev->gsi, mad, nullptr, &query_ops);
  if (!query->req) {
    free(query);
    return nullptr;
  }
  query->req->owner_priv = query;
  return query;
}

void ibpath_query_destroy(ib_port_device* dev, ib_path_query* query) {
  if (query->req) ibmad_request_destroy(dev, dev->gsi, query->req);
  free(query);
}

int ibpath_resolve(ib_port_device* dev, ib_ud_addr* address) {
  if (!address->gid_present) return error_code(errnum::einval, errfile_ib_pathrec);
  for (ib_path_query* query : ibpath_cache) {
    if (!query || query->dev != dev || memcmp(query->dest.gid, address->gid, ib_gid_length) != 0) continue;
    // The query began as a copy of the caller's address, so this test relies on callers passing
    // LID 0, as ipoib_netdev_transmit does, until query_done stores the real one.
    if (query->dest.lid == 0) return ibpath_pending;
    address->lid = query->dest.lid;
    address->rate = query->dest.rate;
    address->sl = query->dest.sl;
    return 0;
  }
  // Round robin: a lookup cached long ago is as good as a recent one, and
  // the slot to replace costs no bookkeeping.
  ib_path_query** slot = &ibpath_cache[ibpath_cache_next++ % ibpath_cache_size];
  if (*slot) {
    // The old query may belong to another port, so its own device is passed; a request still
    // running is destroyed with it.
    ibpath_query_destroy((*slot)->dev, *slot);
    *slot = nullptr;
  }
  ib_path_query* query = ibpath_query_create(dev, address, &cache_ops);
  if (!query) return error_code(errnum::enomem, errfile_ib_pathrec);
  query->owner_priv = slot;
  *slot = query;
  return ibpath_pending;
}

void ibpath_forget(ib_port_device* dev) {
  // A reference to the slot, so that the null below lands in the array and not in a copy.
  for (ib_path_query*& query : ibpath_cache) {
    if (!query || query->dev != dev) continue;
    ibpath_query_destroy(dev, query);
    query = nullptr;
  }
}

}  // namespace vesk
