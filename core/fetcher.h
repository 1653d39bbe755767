// The downloader: opens an image's URI and writes everything it receives
// into the image's page memory, reporting progress to the job monitor.
#pragma once

#include "core/databuf.h"
#include "core/iface.h"
#include "core/refcount.h"
#include "core/types.h"

namespace vesk {

struct boot_image;

struct fetcher {
  refcounter refcnt;  // released by fetcher_free
  // Towards the job monitor (or whoever waits for the download).
  iface job;
  // Towards the data source.
  iface xfer;
  boot_image* image;  // a reference
  // Over the image's page-memory pointer.
  databuf buffer;
};

// Starts downloading the image's URI into its memory, with the job
// interface linked to `parent`. The fetcher lives until both of its
// interfaces are closed.
[[nodiscard]] int fetcher_start(iface* parent, boot_image* image);

}  // namespace vesk
