// URI parsing, writing and resolution.
#include "core/uri.h"

#include "core/format.h"
#include "core/heap.h"
#include "core/socket_address.h"
#include "core/string.h"

namespace vesk {

// Splits text into URI fields, resolves one URI against another and writes the fields back as
// escaped text. Parsing cuts a private copy of the text at its delimiters and only then
// percent-decodes the pieces, so the field pointers lead into the block that also holds the
// record. Resolution puts the result together in a stack record that borrows texts from both
// sides, and cloning turns that into one self-contained heap block. Two pieces of state are
// shared: the registry of parameter lists, which parsing takes lists out of, and the working URI,
// against which each newly set one is resolved.
constinit list_node param_list_registry = list_self(param_list_registry);
// Holds a reference of its own; no destructor runs at program exit to drop it.
[[clang::no_destroy]] constinit refptr<uri_parts> working_uri;

namespace {

// Returns a reference to the pointer itself, so loops over field numbers can assign a field as
// well as read it. The fragment case leaves the switch to share the final return.
const char*& field_ref(uri_parts* uri, uri_field field) {
  switch (field) {
    case uri_field::scheme: return uri->scheme;
    case uri_field::opaque: return uri->opaque;
    case uri_field::user: return uri->user;
    case uri_field::password: return uri->password;
    case uri_field::host: return uri->host;
    case uri_field::port: return uri->port;
    case uri_field::path: return uri->path;
    case uri_field::query: return uri->query;
    case uri_field::fragment: break;
  }
  return uri->fragment;
}

constexpr uri_field field_at(u32 n) { return static_cast<uri_field>(n); }

// Characters written escaped in each field, besides every byte outside
// 0x20..0x7e, '%' and the space.
constexpr const char* escaped_in[uri_field_count] = {
    "/#:@?=&",  // scheme
    "/#",       // opaque
    "/#:@?",    // user
    "/#:@?",    // password
    "/#@?",     // host
    "/#:@?",    // port
    "#:@?",     // path
    "#:@?",     // query
    "/#:@?",    // fragment
};

// The value 0 to 15 of a hexadecimal digit in either case, or -1 for any other character, the
// terminator included.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A scheme is a letter followed by letters, digits, '+', '-' and '.'.
// Recognising only such names keeps a ':' later in a relative reference
// (in its path, query or authority) from being taken for the end of a
// scheme.
bool is_scheme(const char* start, const char* end) {
  if (start == end) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(*start)) return false;
  for (const char* p = start + 1; p < end; p++) {
    char c = *p;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Ends the text at the first `c` and returns what follows. "a?" cut at '?' gives an empty text
// while "a" gives null, which keeps an empty field apart from an absent one.
char* cut_at(char* text, char c) {
  char* at = strchr(text, c);
  if (!at) return nullptr;
  *at = 0;
  return at + 1;
}

// Output under snprintf rules: everything is counted, what fits is stored,
// and the text is terminated within the size.
struct text_out {
  char* buffer;
  u64 size;
  u64 length;

  void put(char c) {
    // `length` goes on counting past the end of the buffer. With size 4, "abcdef" stores "abc",
    // finish() puts the terminator at index 3 and the result is 6. Size 0 never touches the
    // buffer, which may then be null.
    if (size && length < size - 1) buffer[length] = c;
    length++;
  }
  void put_text(const char* text) {
    while (*text) put(*text++);
  }
  u64 finish() {
    if (size) buffer[length < size ? length : size - 1] = 0;
    return length;
  }
};

void escape_into(text_out* out, uri_field field, const u8* bytes, size_t length) {
  static constexpr char digits[] = "0123456789ABCDEF";
  const char* set = escaped_in[static_cast<u32>(field)];
  for (size_t i = 0; i < length; i++) {
    u8 b = bytes[i];
    if (b < 0x20 || b > 0x7e || b == '%' || b == ' ' || strchr(set, b)) {
      out->put('%');
      // The high half of the byte comes first: '/' is 0x2f and becomes "%2F".
      out->put(digits[b >> 4]);
      out->put(digits[b & 15]);
    } else {
      out->put(static_cast<char>(b));
    }
  }
}

}  // namespace

const char* uri_get(const uri_parts* uri, uri_field field) {
  return field_ref(const_cast<uri_parts*>(uri), field);
}

param_list* param_list_find(const char* name) {
  list_for_each(node, &param_list_registry) {
    param_list* list = list_entry(node, param_list, links);
    if (list->name == name) return list;
    // Two nulls have already matched above, so strcmp runs only when both names are texts.
    if (list->name && name && strcmp(list->name, name) == 0) return list;
  }
  return nullptr;
}

void uri_free(refcounter* counter) {
  // The counter is embedded in the record, so its offset leads back to the block. The texts lie
  // behind the record in the same block and go with the one free.
  uri_parts* uri = owner_at<uri_parts>(counter, offsetof(uri_parts, refcnt));
  uri->params.reset();
  free(uri);
}

size_t uri_unescape(const char* text, char* dest, size_t max) {
  size_t length = 0;
  while (*text) {
    char c = *text++;
    if (c == '%') {
      // One or two hexadecimal digits make a byte; anything else (a sign,
      // a blank) leaves the '%' as it is.
      int high = hex_value(text[0]);
      if (high >= 0) {
        // text[1] is read only after text[0] proved to be a digit and so not the terminator; the
        // read stays within the text.
        int low = hex_value(text[1]);
        if (low >= 0) {
          // "%41" gives 4 << 4 | 1 = 0x41, 'A'. With a single digit, as in "%4g", the byte is 0x04
          // and the 'g' is kept.
          c = static_cast<char>(high << 4 | low);
          text += 2;
        } else {
          c = static_cast<char>(high);
          text += 1;
        }
      }
    }
    // Each step reads at least as many bytes as it writes, so decoding in place never overwrites
    // unread text. Bytes beyond `max` are counted but not stored.
    if (length < max) dest[length] = c;
    length++;
  }
  return length;
}

u64 uri_escape_field(uri_field field, const void* bytes, size_t length, char* buffer, u64 size) {
  text_out out{buffer, size, 0};
  escape_into(&out, field, static_cast<const u8*>(bytes), length);
  return out.finish();
}

u64 uri_escape_field_text(uri_field field, const char* text, char* buffer, u64 size) {
  return uri_escape_field(field, text, strlen(text), buffer, size);
}

uri_parts* uri_from_text(const char* text) {
  size_t text_length = strlen(text);
  // One block for the record and its text. The zero fill makes absent fields null and `params` an
  // empty reference without a constructor.
  auto* uri = static_cast<uri_parts*>(malloc_zeroed(sizeof(uri_parts) + text_length + 1));
  if (!uri) return nullptr;
  uri->refcnt.release = uri_free;
  char* copy = reinterpret_cast<char*>(uri + 1);
  memcpy(copy, text, text_length + 1);

  // "##params" names a registered parameter list; the registry's reference
  // passes to the URI.
  if (char* suffix = strstr(copy, "##params")) {
    *suffix = 0;
    // The suffix is 8 characters long, so in "##params=login" suffix[8] is the '=' and the name
    // "login" starts at suffix + 9. A bare "##params" looks up the list without a name.
    const char* name = suffix[8] ? suffix + 9 : nullptr;
    if (param_list* params = param_list_find(name)) {
      // An unlinked list can't be found again: a later URI with the same suffix doesn't get this
      // one.
      list_unlink(&params->links);
      uri->params = refptr<param_list>::adopt(params);
    }
  }

  // Must come after the "##params" step, whose own '#' would otherwise start a fragment.
  uri->fragment = cut_at(copy, '#');

  char* rest = copy;
  char* colon = strchr(copy, ':');
  if (colon && is_scheme(copy, colon)) {
    *colon = 0;
    uri->scheme = copy;
    rest = colon + 1;
    // Without a '/' after the scheme the rest stays whole: "img:a?b" has the opaque part "a?b" and
    // no query.
    if (*rest != '/') {
      uri->opaque = rest;
      rest = nullptr;
    }
  }

  if (rest) {
    // The query goes first, so that a '/', '@' or ':' inside it is not mistaken for part of the
    // authority.
    uri->query = cut_at(rest, '?');
    if (*rest && !(rest[0] == '/' && rest[1] == '/')) {
      uri->path = rest;
    } else if (*rest) {
      char* authority = rest + 2;
      if (char* slash = strchr(authority, '/')) {
        // The path keeps its leading '/': move the authority one byte back
        // over the second '/' of "//" to make room for its terminator.
        size_t n = static_cast<size_t>(slash - authority);
        // For "//host/a", n is 4: "host" moves from offset 2 to offset 1, the terminator lands on
        // offset 5 and the path still starts at offset 6.
        memmove(authority - 1, authority, n);
        authority--;
        authority[n] = 0;
        uri->path = slash;
      }
      char* host = authority;
      if (char* at = strchr(authority, '@')) {
        *at = 0;
        uri->user = authority;
        uri->password = cut_at(authority, ':');
        host = at + 1;
      }
      size_t host_length = strlen(host);
      // "[...]" literals carry colons of their own.
      if (!(host_length && host[host_length - 1] == ']')) {
        // The user part is already split off, so a ':' before the password can't be taken for the
        // port's.
        if (char* port = strrchr(host, ':')) {
          *port = 0;
          uri->port = port + 1;
        }
      }
      uri->host = host;
    }
  }

  // Decoding waits until all the cuts are made, so an escaped delimiter such as "%2F" or "%40"
  // ends up as data within its field.
  for (u32 n = 0; n < uri_field_count; n++) {
    const char*& field = field_ref(uri, field_at(n));
    if (!field) continue;
    char* decoded = const_cast<char*>(field);
    // The decoded text is never longer than the original, so the terminator fits.
    decoded[uri_unescape(decoded, decoded, strlen(decoded))] = 0;
  }
  return uri;
}

namespace {

u64 uri_write(const uri_parts* uri, char* buffer, u64 size, bool masked) {
  text_out out{buffer, size, 0};
  if (uri) {
    for (u32 n = 0; n < uri_field_count; n++) {
      uri_field field = field_at(n);
      const char* text = uri_get(uri, field);
      if (!text) continue;
      switch (field) {
        case uri_field::opaque:
        case uri_field::password:
        case uri_field::port: out.put(':'); break;
        case uri_field::host:
          if (uri->user) out.put('@');
          break;
        case uri_field::path:
          if (text[0] != '/') out.put('/');
          break;
        case uri_field::query: out.put('?'); break;
        case uri_field::fragment: out.put('#'); break;
        default: break;
      }
      if (masked && field == uri_field::password) {
        out.put_text("***");
      } else {
        escape_into(&out, field, reinterpret_cast<const u8*>(text), strlen(text));
      }
      if (field == uri_field::scheme && !uri->opaque) out.put_text("://");
    }
  }
  return out.finish();
}

}  // namespace

u64 uri_to_text(const uri_parts* uri, char* buffer, u64 size) { return uri_write(uri, buffer, size, false); }

u64 uri_to_display_text(const uri_parts* uri, char* buffer, u64 size) {
  return uri_write(uri, buffer, size, true);
}

char* uri_to_new_text(const uri_parts* uri) {
  // A first pass without a buffer only measures; the second writes into a block of exactly that
  // length plus the terminator.
  u64 length = uri_to_text(uri, nullptr, 0);
  char* text = static_cast<char*>(malloc(length + 1));
  if (!text) return nullptr;
  uri_to_text(uri, text, length + 1);
  return text;
}

uri_parts* uri_clone(const uri_parts* uri) {
  size_t texts = 0;
  // This pass must count just what the copying loop below stores, terminators included, or the
  // copies would overrun the block.
  for (u32 n = 0; n < uri_field_count; n++)
    if (const char* text = uri_get(uri, field_at(n))) texts += strlen(text) + 1;

  auto* copy = static_cast<uri_parts*>(malloc_zeroed(sizeof(uri_parts) + texts));
  if (!copy) return nullptr;
  copy->refcnt.release = uri_free;
  char* at = reinterpret_cast<char*>(copy + 1);
  for (u32 n = 0; n < uri_field_count; n++) {
    const char* text = uri_get(uri, field_at(n));
    if (!text) continue;
    size_t length = strlen(text) + 1;
    memcpy(at, text, length);
    field_ref(copy, field_at(n)) = at;
    at += length;
  }
  // The assignment relies on the zero fill: `params` must already be a valid empty reference.
  copy->params = uri->params;
  return copy;
}

u32 uri_port_or(const uri_parts* uri, u32 default_port) {
  if (!uri || !uri->port) return default_port;
  // A port that is present but has no digits gives 0, not the default.
  return static_cast<u32>(strtoul(uri->port, nullptr, 0));
}

char* uri_join_path(const char* base_path, const char* relative_path) {
  if (relative_path[0] == '/') return strdup(relative_path);

  char* base_copy = strdup(base_path);
  if (!base_copy) return nullptr;
  char* dir = dirname(base_copy);

  // Only leading dot segments are applied.
  const char* rel = relative_path;
  // Joining "../d" to "/a/b/c" starts from the directory "/a/b", climbs to "/a" and leaves "d",
  // which gives "/a/d".
  while (rel[0] == '.') {
    if (rel[1] == '/') {
      rel += 2;
    } else if (rel[1] == 0) {
      rel += 1;
    } else if (rel[1] == '.' && (rel[2] == '/' || rel[2] == 0)) {
      // A final ".." has no '/' to skip, so only two characters are passed and `rel` stops on the
      // terminator.
      rel += rel[2] ? 3 : 2;
      dir = dirname(dir);
    } else {
      break;
    }
  }

  size_t dir_length = strlen(dir);
  // A directory that already ends in '/', such as the root, gets no second one.
  const char* separator = dir_length && dir[dir_length - 1] == '/' ? "" : "/";
  char* joined;
  int rc = asprintf(&joined, "%s%s%s", dir, separator, rel);
  // `dir` may point into this copy, so it is freed only once the joined text exists.
  free(base_copy);
  return rc < 0 ? nullptr : joined;
}

uri_parts* uri_relative_to(const uri_parts* base, uri_parts* reference) {
  if (reference->scheme || !base) return uri_ref(reference);

  // The texts are borrowed from the base and the reference; only the parameter list gets a counted
  // reference.
  uri_parts resolved = *base;
  char* joined = nullptr;
  if (reference->host) {
    // A reference that names an authority ("//host/...") names another
    // server: all of its authority replaces the base's, so the base's user
    // name and password are never sent to that server.
    resolved.user = reference->user;
    resolved.password = reference->password;
    resolved.host = reference->host;
    resolved.port = reference->port;
    resolved.path = reference->path;
    resolved.query = reference->query;
    resolved.fragment = reference->fragment;
    resolved.params = reference->params;
  } else if (reference->path) {
    joined = uri_join_path(base->path ? base->path : "/", reference->path);
    if (!joined) return nullptr;
    resolved.path = joined;
    resolved.query = reference->query;
    resolved.fragment = reference->fragment;
    resolved.params = reference->params;
  } else if (reference->query) {
    resolved.query = reference->query;
    resolved.fragment = reference->fragment;
    resolved.params = reference->params;
  } else if (reference->fragment) {
    resolved.fragment = reference->fragment;
    resolved.params = reference->params;
  } else if (reference->params) {
    resolved.params = reference->params;
  }

  uri_parts* result = uri_clone(&resolved);
  // Safe only after the clone, which has copied the joined path; freeing null does nothing.
  free(joined);
  return result;
}

uri_parts* uri_for_tftp(const socket_address* server, const char* name) {
  if (!name || !name[0]) return nullptr;

  uri_parts* parsed = uri_from_text(name);
  if (!parsed) return nullptr;
  // A name like "img:a" parses as a scheme with an opaque part and is still treated as a file name
  // on the server.
  if (parsed->scheme && !parsed->opaque) return parsed;
  uri_unref(parsed);

  const char* host = sockaddr_format(server);
  if (!host) return nullptr;
  char port[8];
  u16 port_number = server->port.host();
  if (port_number) snprintf(port, sizeof(port), "%d", port_number);

  uri_parts tftp = {};
  tftp.scheme = "tftp";
  tftp.host = host;
  tftp.port = port_number ? port : nullptr;
  // The name goes in whole and undecoded, so a '?' or '#' in it remains part of the path.
  tftp.path = name;
  // The clone copies the host text and the local port buffer, so nothing in the result refers to
  // this stack frame.
  return uri_clone(&tftp);
}

void working_uri_set(uri_parts* uri) {
  // The resolved URI arrives with a reference already counted for the caller, hence the adoption.
  // Resolution finishes reading the old working URI before the assignment lets go of it.
  working_uri = adopt_ref(uri ? uri_relative_to(working_uri.get(), uri) : nullptr);
}

}  // namespace vesk
