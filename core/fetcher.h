// The downloader: opens a URI and writes everything it receives into a
// block of page memory, reporting progress to the job monitor.
#pragma once

#include "core/databuf.h"
#include "core/iface.h"
#include "core/refcount.h"
#include "core/refptr.h"
#include "core/types.h"

namespace vesk {

struct uri_parts;

// Where a download goes: the URI to open, the page-memory pointer and the
// length that the fetcher fills in, and the object that owns both. The
// record only names them; the fetcher takes its own reference on the
// owner.
struct fetch_target {
  uri_parts* uri;
  void** data;
  u64* length;
  refcounter* owner;
};

// Allocated zero-filled and never constructed; fetcher_free resets
// `owner` before it frees the record.
struct fetcher {
  refcounter refcnt;  // released by fetcher_free
  // Towards the job monitor (or whoever waits for the download).
  iface job;
  // Towards the data source.
  iface xfer;
  fetch_target target;
  // The target's owner, held while the fetcher lives.
  refptr<refcounter> owner;
  // Over the target's page-memory pointer.
  databuf buffer;
};

// Starts downloading the target's URI into its memory, with the job
// interface linked to `parent`. The fetcher lives until both of its
// interfaces are closed.
[[nodiscard]] int fetcher_start(iface* parent, const fetch_target& target);

}  // namespace vesk
