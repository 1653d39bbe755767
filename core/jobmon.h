// Jobs, the job monitor and pending operations.
//
// A long operation (a download, a link wait, a configuration) is a job:
// an object with a job interface that reports progress when asked and
// closes its interface with a status when it is done. The job monitor is
// the one place that waits for a job: linked to the job, it steps the
// processes until the job closes, lets the user cancel with Ctrl-C,
// applies a time-out that counts only while no progress is made, and
// shows a line of progress on the console.
#pragma once

#include "core/iface.h"
#include "core/types.h"

namespace vesk {

struct progress_report {
  u64 completed;
  u64 total;  // 0: no total known
};

// The generic job-progress operation: zeroes the report, then asks the
// peer; 0 when the peer has no answer.
[[nodiscard]] int progress_query(iface* end, progress_report* report);

// The monitor's end: a job to be waited for is linked to it both ways
// (iface_attach_both) before jobmon_wait.
extern constinit iface jobmon_iface;
// An EINPROGRESS class error while a job runs, else its final status.
extern constinit int jobmon_result;

// Waits for the job linked to jobmon_iface. With a text, prints it with
// "...", then a "." or a percentage each second, then " ok" or the error.
// A time-out of 0 waits for ever; otherwise it counts ticks without
// progress.
[[nodiscard]] int jobmon_wait(const char* text, u64 timeout);
// The close implementation of jobmon_iface: records the status and resets
// the monitor's end with it.
void jobmon_closed(iface* monitor, int status);

// Operations still pending inside one object, counted also in
// pending_total over all objects.
struct pending_counter {
  u32 count;
};
extern constinit u32 pending_total;
void pending_counter_up(pending_counter* counter);
// Nothing for a counter at 0.
void pending_counter_down(pending_counter* counter);

// Waits until no operation is pending anywhere (the "sync" command).
[[nodiscard]] int syncwait_run(u64 timeout);
extern constinit iface syncwait_iface;

}  // namespace vesk
