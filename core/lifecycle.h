// The life cycle of the system: the functions that run once before
// anything else, and the start/stop pairs around the boot flow.
#pragma once

#include "core/table.h"
#include "core/types.h"

namespace vesk {

struct init_entry {
  void (*init)();
};

// The flags of a stop.
enum : u32 {
  // An operating system is being booted (the firmware's exit-boot-services
  // notification); 0 for every other end.
  stop_flag_booting = 1,
};

struct startup_entry {
  void (*start)();           // or none
  void (*stop)(u32 flags);   // or none
};

// tables/init.cpp and tables/startup.cpp.
extern constinit table<init_entry> init_table;
extern constinit table<startup_entry> startup_table;

// 1 between a completed lifecycle_start_all and the next lifecycle_stop_all.
extern constinit u32 lifecycle_started;

// Runs every init entry, in table order.
void lifecycle_init_all();
// Runs the start functions in table order; nothing when already started.
void lifecycle_start_all();
// Runs the stop functions in reverse table order and resets the consoles;
// nothing at all unless started. Whichever of the several ends of the
// program comes first does the work.
void lifecycle_stop_all(u32 flags);

}  // namespace vesk
