// The downloader: opens a URI and writes everything it receives into a
// block of page memory, reporting progress to the job monitor.
#pragma once

#include "core/databuf.h"
#include "core/iface.h"
#include "core/refcount.h"
#include "core/types.h"

namespace vesk {

struct uri_parts;

// Where a download goes: the URI to open, the page-memory pointer and the
// length that the fetcher fills in, and the object that owns both (the
// fetcher holds a reference to it while it runs).
struct fetch_target {
  uri_parts* uri;
  void** data;
  u64* length;
  refcounter* owner;
};

struct fetcher {
  refcounter refcnt;  // released by fetcher_free
  // Towards the job monitor (or whoever waits for the download).
  iface job;
  // Towards the data source.
  iface xfer;
  fetch_target target;  // holds a reference to target.owner
  // Over the target's page-memory pointer.
  databuf buffer;
};

// Starts downloading the target's URI into its memory, with the job
// interface linked to `parent`. The fetcher lives until both of its
// interfaces are closed.
[[nodiscard]] int fetcher_start(iface* parent, const fetch_target& target);

}  // namespace vesk
