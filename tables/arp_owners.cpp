// The ownership tests that tell ARP which requests to answer.
#include "net/arp.h"
#include "net/frame.h"
#include "net/ipv4.h"

namespace vesk {

constexpr arp_owner_check arp_owner_check_records[] = {
    {&ipv4_frame_handler, ipv4_owns_address},
};

constinit table<arp_owner_check> arp_owner_checks = arp_owner_check_records;

}  // namespace vesk
