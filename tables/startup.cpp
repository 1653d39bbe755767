// The start-up table: start functions run in this order around the boot
// flow, stop functions in the reverse order. So starting probes the devices
// and then seeds the random bit generator; stopping closes TCP while the
// devices can still carry its last segments, wipes the generator, removes
// the devices, and empties the heap caches last, once nothing refills them.
#include "core/heap.h"
#include "core/lifecycle.h"
#include "crypto/csprng.h"
#include "drivers/bus/device.h"
#include "net/tcp.h"

namespace vesk {

// The heap caches are emptied the same way however the system ends.
static void heap_reclaim_all_stop(u32 flags) { heap_reclaim_all(); }

constexpr startup_entry startup_entries[] = {
    {nullptr, heap_reclaim_all_stop},
    {hwdev_probe_roots, hwdev_remove_roots},
    {csprng_startup, csprng_shutdown},
    {nullptr, tcp_shutdown_all},
};

constinit table<startup_entry> startup_table = startup_entries;

}  // namespace vesk
