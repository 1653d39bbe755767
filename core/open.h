// Openers: how a data transfer comes into being.
//
// An object that wants data hands one of its interfaces and a target (a
// URI, a URI text or a socket address) to the openers, which create the
// protocol object and link it to that interface. URI schemes and socket
// kinds are link-time tables.
#pragma once

#include "core/iface.h"
#include "core/socket_address.h"
#include "core/table.h"
#include "core/types.h"

namespace vesk {

struct uri_parts;

struct scheme_opener {
  // Compared exactly, case included.
  const char* name;
  int (*open)(iface* xfer, uri_parts* uri);
};

struct socket_factory {
  socket_kind semantics;
  socket_family family;  // of the peer address
  int (*open)(iface* xfer, socket_address* peer, socket_address* local);
};

// tables/schemes.cpp and tables/sockets.cpp.
extern constinit table<scheme_opener> scheme_openers;
extern constinit table<socket_factory> socket_factories;

// What a generic open (or a redirect) is aimed at.
enum class open_kind : u8 {
  uri = 1,
  uri_text = 2,
  socket = 3,
};

// A target of the generic open: its kind and the fields that kind uses.
// The record only borrows what it points at; the opener takes its own
// references.
struct open_target {
  open_kind kind;
  uri_parts* uri_value;
  const char* text;
  socket_kind semantics;
  socket_address* peer;
  socket_address* local;  // or none

  static constexpr open_target uri(uri_parts* u) {
    return {.kind = open_kind::uri, .uri_value = u};
  }
  static constexpr open_target uri_text(const char* t) {
    return {.kind = open_kind::uri_text, .text = t};
  }
  static constexpr open_target socket(socket_kind semantics, socket_address* peer,
                                      socket_address* local) {
    return {.kind = open_kind::socket, .semantics = semantics, .peer = peer, .local = local};
  }
};

// The first opener whose name equals the text; none when there is none.
[[nodiscard]] const scheme_opener* opener_find_scheme(const char* scheme);
// Opens the URI resolved against the working URI. "Operation not
// supported" class when it has no scheme or no opener serves it.
[[nodiscard]] int opener_open_uri(iface* xfer, uri_parts* uri);
[[nodiscard]] int opener_open_uri_text(iface* xfer, const char* text);
// The first factory of the semantics and the peer's family opens.
// "Operation not supported" class when none matches.
[[nodiscard]] int opener_open_socket(iface* xfer, socket_kind semantics, socket_address* peer,
                                     socket_address* local);
// Opens the target by its kind. "Operation not supported" class for a
// kind that is none of these.
[[nodiscard]] int opener_open(iface* xfer, const open_target& target);
// Resets the interface with status 0 (its peer learns that it is left)
// and opens it on the new target.
[[nodiscard]] int opener_reopen(iface* xfer, const open_target& target);

}  // namespace vesk
