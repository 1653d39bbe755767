// Init, start and stop sequencing.
#include "core/lifecycle.h"

#include "core/console.h"

namespace vesk {

constinit u32 lifecycle_started = 0;

void lifecycle_init_all() {
  for (const init_entry& entry : init_table) entry.init();
}

void lifecycle_start_all() {
  if (lifecycle_started) return;
  for (const startup_entry& entry : startup_table)
    if (entry.start) entry.start();
  lifecycle_started = 1;
}

void lifecycle_stop_all(u32 flags) {
  if (!lifecycle_started) return;
  for (size_t i = startup_table.size(); i-- > 0;)
    if (startup_table[i].stop) startup_table[i].stop(flags);
  // Whatever runs next (an operating system, the firmware's own menu) gets
  // the consoles at their defaults. A console that cannot go back has
  // nothing better to offer, and the stop goes on.
  (void)console_configure(nullptr);
  lifecycle_started = 0;
}

}  // namespace vesk
