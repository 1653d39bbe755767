// The DNS resolver: recursive queries over UDP to the configured server,
// CNAME chains, the AAAA/A/CNAME fall-back and the search list.
#pragma once

#include "core.h"
#include "net/protocols/dns_name.h"

namespace vesk {

constexpr u16 dns_port = 53;
// Header and name of a query; the question's type and class follow.
constexpr size_t dns_header_length = 12;
constexpr size_t dns_max_query_name = 267;

// The server and search list that the change hook keeps: family 0 (none),
// 1 or 2, port 53; the list is a heap copy of encoded names.
extern constinit socket_address dns_server;
extern constinit dns_name dns_search;

// The "DNS" resolver.
[[nodiscard]] int dns_lookup_start(iface* resolv, const char* name, const socket_address* sa_template);
// The change hook: the server from "dns6" or "dns", the search list from
// "dnssl" or else "domain".
int dns_settings_changed();

}  // namespace vesk
