// Opening by URI, URI text and socket address.
#include "core/open.h"

#include "core/errfile.h"
#include "core/errors.h"
#include "core/socket_address.h"
#include "core/string.h"
#include "core/uri.h"

namespace vesk {

namespace {

constexpr int unsupported = error_code(errnum::enotsup, errfile_open);

}  // namespace

const scheme_opener* opener_find_scheme(const char* scheme) {
  for (const scheme_opener& opener : scheme_openers)
    if (strcmp(opener.name, scheme) == 0) return &opener;
  return nullptr;
}

int opener_open_uri(iface* xfer, uri_parts* uri) {
  if (!uri) return unsupported;
  // The holder drops its reference on return, so an opener that keeps the resolved URI for the
  // transfer needs a reference of its own.
  refptr<uri_parts> resolved = adopt_ref(uri_relative_to(working_uri.get(), uri));
  if (!resolved) return error_code(errnum::enomem, errfile_open);
  // The scheme is looked up after resolving, so a relative URI can get it from the working URI.
  const scheme_opener* opener = resolved->scheme ? opener_find_scheme(resolved->scheme) : nullptr;
  return opener ? opener->open(xfer, resolved.get()) : unsupported;
}

int opener_open_uri_text(iface* xfer, const char* text) {
  refptr<uri_parts> uri = adopt_ref(uri_from_text(text));
  if (!uri) return error_code(errnum::enomem, errfile_open);
  return opener_open_uri(xfer, uri.get());
}

int opener_open_socket(iface* xfer, socket_kind semantics, socket_address* peer,
                       socket_address* local) {
  for (const socket_factory& factory : socket_factories) {
    // Only the peer's family is matched, so peer must not be null; local is handed on unread.
    if (factory.semantics == semantics && factory.family == peer->family)
      return factory.open(xfer, peer, local);
  }
  return unsupported;
}

int opener_open(iface* xfer, const open_target& target) {
  switch (target.kind) {
    case open_kind::uri: return opener_open_uri(xfer, target.uri_value);
    case open_kind::uri_text: return opener_open_uri_text(xfer, target.text);
    case open_kind::socket:
      return opener_open_socket(xfer, target.semantics, target.peer, target.local);
  }
  // Reached when kind holds a value outside the enumerators.
  return unsupported;
}

int opener_reopen(iface* xfer, const open_target& target) {
  // The reset comes first, so a failed open does not bring the old transfer back. Whatever the
  // target borrows must stay alive through the reset, as it is read only afterwards.
  iface_reset(xfer, 0);
  return opener_open(xfer, target);
}

}  // namespace vesk
