// The heap reclaimers, tried in this order when an allocation finds no
// room: the cheapest losses first (a deferred transmit can be retried, an
// out-of-order segment is retransmitted, a partly reassembled datagram is
// sent again), address caches last.
#include "core/heap.h"
#include "net/netdevice.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/tcp.h"
#include "infiniband.h"

namespace vesk {

constexpr heap_reclaimer heap_reclaimer_records[] = {
    ndev_discard_deferred,
    tcp_discard_received,
    ipv4_discard_fragments,
    ipoib_map_reclaim,  // one cached peer of every IP-over-InfiniBand device
    nbcache_evict_oldest,
};

constinit table<heap_reclaimer> heap_reclaimers{heap_reclaimer_records};

}  // namespace vesk
