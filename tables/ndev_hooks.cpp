// The hooks run for every network device, in this order on registration
// and every state change, and in reverse order on removal.
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "efi/snp_provider.h"

namespace vesk {

// Publishes the device to the firmware as a Simple Network device, keeps
// the published state in step and withdraws it.
static constexpr ndev_hook snp_hook = {"SNP", snpprov_probe, snpprov_notify, snpprov_remove};

constexpr ndev_hook ndev_hook_records[] = {
    snp_hook,
    {"Neighbour", nullptr, nbcache_flush, nbcache_flush},
};

constinit table<ndev_hook> ndev_hooks = ndev_hook_records;

}  // namespace vesk
