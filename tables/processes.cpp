// The permanent processes, scheduled in this order at init and never
// removed: every waiting loop gives each of them one step per cycle.
#include "core/backoff.h"
#include "core/bgproc.h"
#include "crypto/csprng.h"
#include "net/netdevice.h"
#include "infiniband.h"

namespace vesk {

// Static owners: the record is its own owner (offset 0) and holds no
// reference. The InfiniBand poll (event queue, then every completion
// queue of each open port) runs ahead of the network devices.
constexpr bgproc_desc ib_poll_desc{0, ibport_poll_all, bgproc_schedule::permanent};
constexpr bgproc_desc ndev_poll_desc{0, ndev_receive_all, bgproc_schedule::permanent};
constexpr bgproc_desc backoff_desc{0, backoff_step, bgproc_schedule::permanent};
constexpr bgproc_desc csprng_gather_desc{0, csprng_gather_step, bgproc_schedule::permanent};

static constinit bgproc ib_poll_process = bgproc_static(ib_poll_process, &ib_poll_desc);
static constinit bgproc ndev_poll_process = bgproc_static(ndev_poll_process, &ndev_poll_desc);
static constinit bgproc backoff_process = bgproc_static(backoff_process, &backoff_desc);
static constinit bgproc csprng_gather_process = bgproc_static(csprng_gather_process, &csprng_gather_desc);

constexpr bgproc* permanent_processes[] = {
    &ib_poll_process,
    &ndev_poll_process,
    &backoff_process,
    &csprng_gather_process,
};

constinit table<bgproc*> bgproc_permanent_table = permanent_processes;

}  // namespace vesk
