// The job monitor and pending operations.
#include "core/jobmon.h"

#include "core/bgproc.h"
#include "core/console.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/string.h"
#include "platform.h"

namespace vesk {

namespace {

constexpr int job_running = error_code(errnum::einprogress, errfile_jobmon);
constexpr int ctrl_c = 3;

int syncwait_progress(iface* self, progress_report* report);

constexpr iface_op jobmon_ops[] = {iface_op_entry<&iface_close, &jobmon_closed>()};
constexpr iface_desc jobmon_desc = iface_desc_of<iface>(0, jobmon_ops);

constexpr iface_op syncwait_ops[] = {iface_op_entry<&progress_query, &syncwait_progress>()};
constexpr iface_desc syncwait_desc = iface_desc_of<iface>(0, syncwait_ops);

int syncwait_progress(iface* self, progress_report*) {
  // Reset rather than terminated: the end keeps its operations for the
  // next wait.
  if (pending_total == 0) iface_reset(self, 0);
  return 0;
}

// Wipes a percentage off the screen, leaving the cursor where it began.
void erase_percentage() { printf("\b\b\b\b    \b\b\b\b"); }

}  // namespace

constinit iface jobmon_iface = {&iface_null, nullptr, &jobmon_desc};
constinit int jobmon_result = 0;
constinit iface syncwait_iface = {&iface_null, nullptr, &syncwait_desc};
constinit u32 pending_total = 0;

int progress_query(iface* end, progress_report* report) {
  memset(report, 0, sizeof(*report));
  return iface_send<&progress_query>(end, [](iface*, progress_report*) { return 0; }, report);
}

void jobmon_closed(iface* monitor, int status) {
  jobmon_result = status;
  iface_reset(monitor, status);
}

int jobmon_wait(const char* text, u64 timeout) {
  if (text) printf("%s...", text);
  jobmon_result = job_running;
  u64 now = efi_ticks();
  u64 display_start = now;
  u64 last_progress = now;
  console_key_pace key_pace{};
  u64 last_completed = 0;
  bool percentage_shown = false;

  // The running marker is this file's own code, so no status a job closes
  // with can be mistaken for it.
  while (jobmon_result == job_running) {
    bgproc_run_next();

    now = efi_ticks();
    if (console_key_waiting_paced(&key_pace) && getchar() == ctrl_c) {
      // A job that ended in this pass keeps its own status: the user
      // cancels only what is still running.
      if (jobmon_result == job_running)
        jobmon_result = error_code(errnum::ecanceled, errfile_jobmon);
      break;
    }

    progress_report report;
    int status = progress_query(&jobmon_iface, &report);
    if (report.completed != last_completed) last_progress = now;

    // The job may have closed during this pass (in its step or in the
    // query itself, as the sync wait does); a time-out that runs out in the
    // same pass must not turn its result into a failure.
    if (timeout && now - last_progress >= timeout) {
      if (jobmon_result == job_running)
        jobmon_result = status ? status : error_code(errnum::etimedout, errfile_jobmon);
      break;
    }

    if (text && now - display_start >= efi_tick_rate()) {
      if (percentage_shown) erase_percentage();
      if (report.total >= 128) {
        // Scaled down first so that the product stays within 64 bits.
        u64 percent = (report.completed / 128) * 100 / (report.total / 128);
        printf("%3d%%", static_cast<int>(percent));
        percentage_shown = true;
      } else {
        printf(".");
        percentage_shown = false;
      }
      display_start = now;
    }
    last_completed = report.completed;
  }

  int status = jobmon_result;
  // A job still linked (after Ctrl-C or a time-out) is closed with it.
  jobmon_closed(&jobmon_iface, status);
  if (percentage_shown) erase_percentage();
  if (text) {
    if (status) {
      printf(" %s\n", strerror(status));
    } else {
      printf(" ok\n");
    }
  }
  return status;
}

void pending_counter_up(pending_counter* counter) {
  counter->count++;
  pending_total++;
}

void pending_counter_down(pending_counter* counter) {
  if (!counter->count) return;
  counter->count--;
  pending_total--;
}

int syncwait_run(u64 timeout) {
  iface_attach_both(&jobmon_iface, &syncwait_iface);
  return jobmon_wait(nullptr, timeout);
}

}  // namespace vesk
