// URIs: parsed, percent-decoded, reference-counted and immutable once
// built, so that openers, images and protocols share them.
//
// Every URI is resolved against the working URI before it is opened: the
// URI of the image being executed (or of the last one fetched), so that a
// script can name further files relative to itself.
#pragma once

#include "core/list.h"
#include "core/refcount.h"
#include "core/refptr.h"
#include "core/types.h"

namespace vesk {

struct socket_address;

// A named list of name/value request parameters that a URI can carry with
// the suffix "##params" (HTTP sends them as a form).
struct param_list {
  refcounter refcnt;
  // In the registry of lists that URIs may name.
  list_node links;
  const char* name;  // or none
  // request_param records, in order.
  list_node params;
};

struct request_param {
  list_node links;
  const char* name;
  const char* value;
};

// The lists that "##params" suffixes may name; empty at start.
extern constinit list_node param_list_registry;

// The first registered list whose name is the same pointer or equal text
// (both none counts as equal); none when there is none.
[[nodiscard]] param_list* param_list_find(const char* name);

// The fields of a URI in their text order; the numbers select the
// escaping rules of uri_escape_field.
enum class uri_field : u32 { scheme, opaque, user, password, host, port, path, query, fragment };
inline constexpr u32 uri_field_count = 9;

// Allocated zero-filled and never constructed; uri_free resets `params`
// before it frees the record. A copy on the stack (a URI being put
// together) holds references of its own and drops them as it goes.
struct uri_parts {
  // Released by uri_free.
  refcounter refcnt;
  // Each present (percent-decoded) or none.
  const char* scheme;
  const char* opaque;
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
  refptr<param_list> params;  // or none
};

// A field by number.
const char* uri_get(const uri_parts* uri, uri_field field);

inline uri_parts* uri_ref(uri_parts* uri) {
  if (uri) refcounter_take(&uri->refcnt);
  return uri;
}
inline void uri_unref(uri_parts* uri) {
  if (uri) refcounter_drop(&uri->refcnt);
}

// Parses any text into some set of fields; none only when memory is short.
[[nodiscard]] uri_parts* uri_from_text(const char* text);
// Writes the URI with every field escaped; snprintf semantics (the result
// is the full length). None gives the empty text.
u64 uri_to_text(const uri_parts* uri, char* buffer, u64 size);
// The same for the console and error messages: a password shows as "***".
u64 uri_to_display_text(const uri_parts* uri, char* buffer, u64 size);
// The text form in a new heap text; none when memory is short.
[[nodiscard]] char* uri_to_new_text(const uri_parts* uri);
// A new URI with copies of every text and its own reference on the same
// parameter list; none when memory is short.
[[nodiscard]] uri_parts* uri_clone(const uri_parts* uri);
// The port, parsed in base 0 (a leading "0x" is hexadecimal, a leading 0
// octal), or the default when the URI or its port is absent.
u32 uri_port_or(const uri_parts* uri, u32 default_port);
// A new reference to the reference resolved against the base (or none
// for no base); none when memory is short.
[[nodiscard]] uri_parts* uri_relative_to(const uri_parts* base, uri_parts* reference);
// The relative path joined to the directory of the base path, with its
// leading dot segments applied; a new heap text, none when memory is short.
[[nodiscard]] char* uri_join_path(const char* base_path, const char* relative_path);
// The URI of a boot file name given by a server: the name itself when it
// has a scheme, else a "tftp" URI on the server. None for no name.
[[nodiscard]] uri_parts* uri_for_tftp(const socket_address* server, const char* name);

// The URI relative to which everything is opened; initially none.
extern constinit refptr<uri_parts> working_uri;
// Resolves the URI against the working URI and makes that the working URI
// (none clears it).
void working_uri_set(uri_parts* uri);

// Decodes "%XX" sequences (exactly two hexadecimal digits each) into
// `dest`, which may be the text itself; at most `max` bytes are written,
// no terminator. Returns the decoded length.
size_t uri_unescape(const char* text, char* dest, size_t max);
// Writes the bytes escaped for the field; snprintf semantics.
u64 uri_escape_field(uri_field field, const void* bytes, size_t length, char* buffer, u64 size);
u64 uri_escape_field_text(uri_field field, const char* text, char* buffer, u64 size);

// The release routine of every URI.
void uri_free(refcounter* counter);

}  // namespace vesk
