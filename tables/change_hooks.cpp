// The settings change hooks, run in this order after every change of the
// settings tree: the DNS server and search list first, then the IPv4
// routes, the 802.11 association and the TFTP working URI. They also run
// while the tree is being built at start-up and torn down at shutdown, so
// each must be harmless on an almost empty tree.
#include "net/ipv4.h"
#include "net/protocols/dns.h"
#include "net/protocols/tftp.h"
#include "settings/tree.h"
#include "wireless.h"

namespace vesk {

constexpr settings_change_hook settings_change_hook_records[] = {
    dns_settings_changed,
    ipv4_rebuild_routes,
    wlan_settings_changed,
    tftp_settings_changed,
};

constinit table<settings_change_hook> settings_change_hooks{settings_change_hook_records};

}  // namespace vesk
