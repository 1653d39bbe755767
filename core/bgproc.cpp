// The process scheduler.
#include "core/bgproc.h"

namespace vesk {

constinit list_node bgproc_list = list_self(bgproc_list);

void bgproc_add(bgproc* p) {
  if (bgproc_scheduled(p)) return;
  refcounter_take(p->refcnt);
  list_insert_back(&p->link, &bgproc_list);
}

void bgproc_remove(bgproc* p) {
  if (!bgproc_scheduled(p)) return;
  list_unlink(&p->link);
  refcounter_drop(p->refcnt);
}

void* bgproc_owner(bgproc* p) { return reinterpret_cast<u8*>(p) - p->desc->offset; }

void bgproc_run_next() {
  if (list_empty(&bgproc_list)) return;
  bgproc* p = list_entry(bgproc_list.next, bgproc, link);
  // The owner must outlive its own step, whatever the step closes or
  // unschedules; this reference is the one that guarantees it.
  refcounter* refcnt = p->refcnt;
  refcounter_take(refcnt);
  const bgproc_desc* desc = p->desc;
  void* owner = bgproc_owner(p);
  // Move or remove before the step, so that a one-shot step that
  // schedules itself again queues behind every process already waiting.
  if (desc->reschedule == bgproc_schedule::permanent) {
    list_unlink(&p->link);
    list_insert_back(&p->link, &bgproc_list);
  } else {
    bgproc_remove(p);
  }
  desc->step(owner);
  refcounter_drop(refcnt);
}

void bgproc_start_permanent() {
  for (bgproc* p : bgproc_permanent_table) bgproc_add(p);
}

}  // namespace vesk
