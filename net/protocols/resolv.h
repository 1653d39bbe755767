// Name resolution: a table of resolvers tried in order, a multiplexer that
// moves on to the next resolver when one fails, and named sockets that
// resolve their host first and then turn into real sockets.
#pragma once

#include "core.h"

namespace vesk {

// A resolver of the resolver table (tables/resolvers.cpp). Returning 0
// accepts the job: the resolver later reports the address on its
// interface (`resolve_report`) and closes it with 0, or closes it with an
// error. The template carries the port and whatever else the result keeps;
// the resolver fills the family and the address.
struct name_resolver {
  const char* name;
  int (*resolve)(iface* resolv, const char* name, const socket_address* sa_template);
};

extern constinit table<name_resolver> name_resolvers;

// The name-resolved operation: the peer learns the address.
void resolve_report(iface* end, const socket_address* address);

// Starts the first resolver for the name; when one accepts, the
// requester's interface is linked. The template may be none.
[[nodiscard]] int resolve_name(iface* requester, const char* name, const socket_address* sa_template);

// The "NUMERIC" resolver: address texts, reported from a one-shot process.
// Always accepts; a text that does not parse closes with the parse error.
[[nodiscard]] int resolve_numeric(iface* resolv, const char* name, const socket_address* sa_template);

// A socket of the semantics to `host` (the peer template gives the port):
// the user's window stays 0 until the name is resolved, then the user is
// reopened on a real socket through the socket factories.
[[nodiscard]] int named_socket_open(iface* user, socket_kind semantics, const socket_address* peer_template,
                                    const char* host, const socket_address* local);

// A URI opener's common part for socket schemes: the URI's host by name
// and its port (0 when none). `no_host` is the code for a URI without host.
[[nodiscard]] int named_uri_open(iface* xfer, uri_parts* uri, socket_kind semantics, int no_host);
// The "udp" and "tcp" scheme openers: sockets to the URI's host by name.
// A stream socket opens through the socket factories once the name is
// resolved, so "tcp" needs only a stream factory there.
[[nodiscard]] int udp_uri_open(iface* xfer, uri_parts* uri);
[[nodiscard]] int tcp_uri_open(iface* xfer, uri_parts* uri);

}  // namespace vesk
