// The HTTP client: one HTTP/1.1 request per transaction, the response
// decoded (identity or chunked) and delivered to whatever opened it; then
// done, redirected, or retried (after Retry-After, or to answer an
// authentication challenge). Transactions sit on pooled connections
// (http_conn.cpp) rather than on sockets of their own.
#pragma once

#include "core.h"

namespace vesk {

struct http_transaction;

struct http_method {
  const char* name;
};
extern const http_method http_get;
extern const http_method http_post;

// One state of the receive machine. `receive` consumes from the front of
// the buffer, or takes all of it (leaving the handle empty).
struct http_rx_state {
  int (*transmit)(http_transaction* txn);
  int (*receive)(http_transaction* txn, iochunk_handle* chunk);
  void (*close)(http_transaction* txn, int status);
};

// A transfer coding of the response body.
struct http_coding {
  const char* name;
  int (*init)(http_transaction* txn);
  http_rx_state state;
};

// A request header: `write` gives the value's length (snprintf rules; 0
// leaves the header out) or an error.
struct http_header_writer {
  const char* name;
  int (*write)(http_transaction* txn, char* buffer, i64 size);
};

// A response header, matched by name without regard to case.
struct http_header_reader {
  const char* name;
  int (*read)(http_transaction* txn, char* value);
};

struct http_auth_scheme {
  const char* name;
  int (*prepare)(http_transaction* txn);
  int (*format)(http_transaction* txn, char* buffer, i64 size);
};

// Bits of http_response::flags.
enum : u32 {
  http_resp_keepalive = 1,
  http_resp_length_known = 2,
  http_resp_retry = 4,
};

// What one response said; cleared before each request. The texts point
// into the collected header text.
struct http_response {
  line_collector headers;
  u32 code;
  int status;
  const char* location;
  const http_coding* coding;
  u64 content_length;
  const http_auth_scheme* challenged;
  const char* realm;
  const char* qop;
  const char* algorithm;
  const char* nonce;
  const char* opaque;
  u32 retry_after;
  u32 flags;
};

// A challenge parameter and the response field that takes its value.
struct http_auth_param {
  const char* name;
  const char* http_response::* field;
};

// Allocated zero-filled with its texts after it, never constructed.
struct http_transaction {
  refcounter refcnt;  // released by http_free
  // Towards the receiver (the opener's interface).
  iface data;
  // Takes the decoded body and passes it to the receiver.
  iface content;
  // The body decoder's output, linked to `content`.
  iface transfer;
  // Towards the pooled connection.
  iface conn;
  // Sends the request once both windows are open.
  bgproc process;
  backoff_timer retry;
  uri_parts* uri;  // held
  const http_method* method;
  // Path and query, and host and port, as written in the request.
  const char* target;
  const char* host;
  // Form posts only.
  const char* content_type;
  const u8* body;
  u64 body_length;
  // Authentication: the scheme being answered (none until a challenge
  // was), the credentials from the URI and what goes into the header.
  const http_auth_scheme* auth;
  const char* user;
  const char* password;
  // The host of the request that the user asked for, which a redirect
  // hands on: the login settings' credentials go to it alone, never to a
  // host that a server redirected to.
  const char* login_host;
  // Heap copies of the "username" and "password" settings when the URI
  // names no user (wiped before they are freed), or none.
  char* login_user;
  char* login_password;
  const char* send_qop;
  const char* send_algorithm;
  char cnonce[9];
  char response_digest[33];
  http_response response;
  line_collector chunk_line;
  const http_rx_state* state;  // none once the response is complete
  u64 received;
  u64 chunk_left;
  // Redirects followed on the way to this transaction.
  u32 redirects;
};

// Redirect chains longer than this fail with an ELOOP class error.
inline constexpr u32 http_max_redirects = 16;
// A response head, a chunk-size line or a trailer line that reaches this
// many bytes unfinished fails with an EMSGSIZE class error.
inline constexpr u64 http_line_max = 16384;
// Retry-After values are clamped to this many seconds.
inline constexpr u32 http_max_retry_after = 3600;
// The wait when Retry-After is not a plain number (an HTTP date).
inline constexpr u32 http_default_retry_after = 5;

// Link-time tables (tables/http.cpp).
extern constinit table<http_header_writer> http_header_writers;
extern constinit table<http_header_reader> http_header_readers;
extern constinit table<http_coding> http_codings;
extern constinit table<http_auth_scheme> http_auth_schemes;
extern constinit table<http_auth_param> http_auth_params;

// The "http" scheme opener: a GET, or a form POST when the URI carries a
// parameter list.
[[nodiscard]] int http_uri_open(iface* xfer, uri_parts* uri);
[[nodiscard]] int http_transaction_open(iface* xfer, const http_method* method, uri_parts* uri,
                                        const char* content_type, const void* body, u64 body_length);
// The parameters as an urlencoded form; snprintf rules.
u64 http_form_format(const param_list* params, char* buffer, u64 size);
// The request head; snprintf rules, or a header writer's error.
[[nodiscard]] i64 http_format_request(http_transaction* txn, char* buffer, i64 size);

// The status that a response code maps to.
int http_status_of(u32 code);

// Request header writers.
int http_write_content_length(http_transaction* txn, char* buffer, i64 size);
int http_write_content_type(http_transaction* txn, char* buffer, i64 size);
int http_write_connection(http_transaction* txn, char* buffer, i64 size);
int http_write_user_agent(http_transaction* txn, char* buffer, i64 size);
int http_write_host(http_transaction* txn, char* buffer, i64 size);
int http_auth_header_write(http_transaction* txn, char* buffer, i64 size);

// Response header readers.
[[nodiscard]] int http_read_retry_after(http_transaction* txn, char* value);
[[nodiscard]] int http_read_content_encoding(http_transaction* txn, char* value);
[[nodiscard]] int http_read_content_length(http_transaction* txn, char* value);
[[nodiscard]] int http_read_connection(http_transaction* txn, char* value);
[[nodiscard]] int http_read_transfer_encoding(http_transaction* txn, char* value);
[[nodiscard]] int http_read_location(http_transaction* txn, char* value);
[[nodiscard]] int http_auth_challenge_read(http_transaction* txn, char* value);

// Body decoders.
[[nodiscard]] int http_rx_chunked(http_transaction* txn, iochunk_handle* chunk);
void http_close_unexpected(http_transaction* txn, int status);
[[nodiscard]] int http_init_nothing(http_transaction* txn);

// Authentication.
// The next token of a header value, cut out in place; with `value`, a
// "name=value" token is split and the value unquoted.
char* http_token(char** position, char** value);
// Wipes and frees the credentials taken from the settings.
void http_auth_forget_login(http_transaction* txn);
[[nodiscard]] int http_basic_prepare(http_transaction* txn);
int http_basic_format(http_transaction* txn, char* buffer, i64 size);
[[nodiscard]] int http_digest_prepare(http_transaction* txn);
int http_digest_format(http_transaction* txn, char* buffer, i64 size);
// The response digest from the fields already chosen (cnonce, qop and
// algorithm to send).
void http_digest_respond(http_transaction* txn);

// The connection pool.
struct http_uri_kind {
  const char* scheme;
  u32 default_port;
};
extern constinit table<http_uri_kind> http_uri_kinds;
// The idle connections, oldest first.
extern constinit list_node http_pool_list;
// Links `xfer` to a connection for the URI's scheme, host and port: an
// idle one from the pool, else a new socket.
[[nodiscard]] int http_conn_open(iface* xfer, uri_parts* uri);

}  // namespace vesk
