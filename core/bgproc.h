// Processes: the system's only form of concurrency.
//
// A process is a `bgproc` record embedded in its owner object (or static).
// Scheduled processes sit on one list; every waiting loop of the system
// calls `bgproc_run_next` once per pass, which runs the step of the first
// process and moves it to the tail (permanent kinds) or takes it off the
// list before the step runs (one-shot kinds). There are no threads and no
// locks: a step runs to completion before anything else does.
#pragma once

#include "core/list.h"
#include "core/refcount.h"
#include "core/table.h"
#include "core/types.h"

namespace vesk {

struct bgproc_desc;

struct bgproc {
  // Self-linked while the process is not scheduled.
  list_node link;
  const bgproc_desc* desc;
  // The owner's counter, or none for a static owner. The list holds one
  // reference while the process is scheduled.
  refcounter* refcnt;
};

// A permanent process stays scheduled after each step; a one-shot one
// leaves the list as its step begins.
enum class bgproc_schedule : u8 { one_shot = 0, permanent = 1 };

// Shared by every process of one kind.
struct bgproc_desc {
  // Where the `bgproc` sits inside its owner object.
  u64 offset;
  void (*step)(void* owner);
  bgproc_schedule reschedule;
};

// Calls a step written for its owner's own type.
template <typename Owner, void (*Step)(Owner*)>
void bgproc_step_of(void* owner) {
  Step(static_cast<Owner*>(owner));
}

// The descriptor of a process kind whose record is `member` of `Owner` and
// whose step takes `Owner*`:
//   constexpr bgproc_desc tx_desc = bgproc_desc_of(my_conn, process, my_step, bgproc_schedule::one_shot);
#define bgproc_desc_of(Owner, member, step, reschedule) \
  (::vesk::bgproc_desc{offsetof(Owner, member), ::vesk::bgproc_step_of<Owner, step>, (reschedule)})

// Sets a process up unscheduled; nothing else is needed before bgproc_add.
inline void bgproc_init(bgproc* p, const bgproc_desc* desc, refcounter* refcnt) {
  list_init(&p->link);
  p->desc = desc;
  p->refcnt = refcnt;
}

// A static process record, self-linked at load:
//   constinit bgproc my_process = bgproc_static(my_process, &my_desc);
constexpr bgproc bgproc_static(bgproc& self, const bgproc_desc* desc) {
  return bgproc{list_self(self.link), desc, nullptr};
}

inline bool bgproc_scheduled(const bgproc* p) { return list_is_linked(&p->link); }

// The scheduled processes: steps are taken from the head, new and
// rescheduled processes go to the tail.
extern constinit list_node bgproc_list;

// The permanent processes that bgproc_start_permanent schedules, in order
// (tables/processes.cpp). The records change as they are scheduled,
// so the table lists them by address.
extern constinit table<bgproc*> bgproc_permanent_table;

// Schedules the process; nothing when it is scheduled already.
void bgproc_add(bgproc* p);
// Unschedules the process; nothing when it is not scheduled. Dropping the
// list's reference may free the owner.
void bgproc_remove(bgproc* p);
// Runs one step of the first scheduled process; nothing when none is.
void bgproc_run_next();
// The object the process is embedded in.
void* bgproc_owner(bgproc* p);
// The init entry that schedules the permanent processes.
void bgproc_start_permanent();

}  // namespace vesk
