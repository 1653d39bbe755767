// Openers: how a data transfer comes into being.
//
// An object that wants data hands one of its interfaces and a target (a
// URI, a URI text or a socket address) to the openers, which create the
// protocol object and link it to that interface. URI schemes and socket
// kinds are link-time tables.
#pragma once

#include "core/iface.h"
#include "core/table.h"
#include "core/types.h"

namespace vesk {

struct uri_parts;
struct socket_address;

struct scheme_opener {
  // Compared exactly, case included.
  const char* name;
  int (*open)(iface* xfer, uri_parts* uri);
};

struct socket_factory {
  u32 semantics;  // socket_stream or socket_datagram
  u32 family;     // of the peer address
  int (*open)(iface* xfer, socket_address* peer, socket_address* local);
};

// tables/schemes.cpp and tables/sockets.cpp.
extern constinit table<scheme_opener> scheme_openers;
extern constinit table<socket_factory> socket_factories;

// Target kinds of the generic open, with their arguments.
enum open_kind : int {
  OPEN_BY_URI = 1,       // uri_parts*
  OPEN_BY_URI_TEXT = 2,  // const char*
  OPEN_BY_SOCKET = 3,    // int semantics, socket_address* peer, socket_address* local or none
};

// The first opener whose name equals the text; none when there is none.
const scheme_opener* opener_find_scheme(const char* scheme);
// Opens the URI resolved against the working URI. "Operation not
// supported" class when it has no scheme or no opener serves it.
[[nodiscard]] int opener_open_uri(iface* xfer, uri_parts* uri);
[[nodiscard]] int opener_open_uri_text(iface* xfer, const char* text);
// The first factory of the semantics and the peer's family opens.
// "Operation not supported" class when none matches.
[[nodiscard]] int opener_open_socket(iface* xfer, int semantics, socket_address* peer,
                                     socket_address* local);
[[nodiscard]] int opener_open_va(iface* xfer, int kind, va_list args);
[[nodiscard]] int opener_open(iface* xfer, int kind, ...);
// Resets the interface with status 0 (its peer learns that it is left)
// and opens it on the new target.
[[nodiscard]] int opener_reopen_va(iface* xfer, int kind, va_list args);

}  // namespace vesk
