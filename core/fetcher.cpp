// The downloader.
#include "core/fetcher.h"

#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/jobmon.h"
#include "core/open.h"
#include "core/xfer.h"

namespace vesk {

namespace {

void fetcher_free(refcounter* counter) {
  fetcher* f = owner_at<fetcher>(counter, offsetof(fetcher, refcnt));
  // The record was never constructed and free runs no destructor, so the owner reference must be
  // dropped by hand here.
  f->owner.reset();
  free(f);
}

void fetcher_finish(fetcher* f, int status) {
  // Memory grown ahead of need goes back before the image is handed on.
  databuf_trim(&f->buffer);
  *f->target.length = f->buffer.allocated;
  // The length is already stored, since closing the ends below can let the waiting side read it at
  // once. Muting inside iface_terminate keeps a peer that closes back from re-entering this
  // function.
  iface_terminate(&f->xfer, status);
  iface_terminate(&f->job, status);
}

int fetcher_progress(fetcher* f, progress_report* report) {
  report->completed = f->buffer.position;
  report->total = f->buffer.allocated;
  return 0;
}

int fetcher_deliver(fetcher* f, iochunk_handle chunk, const transfer_meta* meta) {
  int rc = databuf_deliver(&f->buffer, chunk.take(), meta);
  // A failed delivery ends the whole download: the job side learns the code through its close, the
  // sender also from the return value.
  if (rc != 0) fetcher_finish(f, rc);
  return rc;
}

databuf* fetcher_buffer(fetcher* f) { return &f->buffer; }

// Both tables map close to fetcher_finish, so whichever side closes, the other receives the same
// status.
constexpr iface_op job_ops[] = {
    iface_op_entry<&progress_query, &fetcher_progress>(),
    iface_op_entry<&iface_close, &fetcher_finish>(),
};
constexpr iface_desc job_desc = iface_desc_of<fetcher>(offsetof(fetcher, job), job_ops);

constexpr iface_op xfer_ops[] = {
    iface_op_entry<&transfer_deliver, &fetcher_deliver>(),
    iface_op_entry<&databuf_find, &fetcher_buffer>(),
    iface_op_entry<&iface_close, &fetcher_finish>(),
};
constexpr iface_desc xfer_desc = iface_desc_of<fetcher>(offsetof(fetcher, xfer), xfer_ops);

}  // namespace

int fetcher_start(iface* parent, const fetch_target& target) {
  auto* f = static_cast<fetcher*>(malloc_zeroed(sizeof(fetcher)));
  if (!f) return error_code(errnum::enomem, errfile_downloader);
  f->refcnt.release = fetcher_free;
  // Both ends share one counter, so a peer attached to either end keeps the whole fetcher alive.
  iface_init(&f->job, &job_desc, &f->refcnt);
  iface_init(&f->xfer, &xfer_desc, &f->refcnt);
  f->owner = refptr<refcounter>(target.owner);
  f->target = target;
  f->buffer = databuf_over(target.data, &databuf_pages_ops);

  int rc = opener_open_uri(&f->xfer, target.uri);
  if (rc == 0) {
    iface_attach_both(&f->job, parent);
  } else {
    // The parent is not linked yet, so it hears nothing of this failure; the caller learns it from
    // the return value alone.
    fetcher_finish(f, rc);
  }
  // The links keep the fetcher alive from here on.
  refcounter_drop(&f->refcnt);
  return rc;
}

}  // namespace vesk
