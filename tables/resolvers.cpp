// The name resolvers, tried in this order: address texts first, then DNS.
#include "net/protocols/dns.h"
#include "net/protocols/resolv.h"

namespace vesk {

constexpr name_resolver name_resolver_records[] = {
    {"NUMERIC", resolve_numeric},
    {"DNS", dns_lookup_start},
};

constinit table<name_resolver> name_resolvers = name_resolver_records;

}  // namespace vesk
