// The HTTP client's tables: request headers in the order they are sent,
// response headers in the order they are matched, the transfer codings,
// the authentication schemes with their challenge parameters, and the
// URI kinds the connection pool serves.
#include "protocols.h"

namespace vesk {

namespace {

constexpr http_header_writer http_header_writer_records[] = {
    {"Content-Length", http_write_content_length},
    {"Content-Type", http_write_content_type},
    {"Connection", http_write_connection},
    {"User-Agent", http_write_user_agent},
    {"Host", http_write_host},
    {"Authorization", http_auth_header_write},
};

constexpr http_header_reader http_header_reader_records[] = {
    {"Retry-After", http_read_retry_after},
    {"Content-Encoding", http_read_content_encoding},
    {"Content-Length", http_read_content_length},
    {"Connection", http_read_connection},
    {"Transfer-Encoding", http_read_transfer_encoding},
    {"Location", http_read_location},
    {"WWW-Authenticate", http_auth_challenge_read},
};

constexpr http_coding http_coding_records[] = {
    {"chunked", http_init_nothing, {nullptr, http_rx_chunked, http_close_unexpected}},
};

constexpr http_auth_scheme http_auth_scheme_records[] = {
    {"Basic", http_basic_prepare, http_basic_format},
    {"Digest", http_digest_prepare, http_digest_format},
};

constexpr http_auth_param http_auth_param_records[] = {
    {"realm", &http_response::realm},
    {"qop", &http_response::qop},
    {"algorithm", &http_response::algorithm},
    {"nonce", &http_response::nonce},
    {"opaque", &http_response::opaque},
};

constexpr http_uri_kind http_uri_kind_records[] = {
    {"http", 80},
};

}  // namespace

constinit table<http_header_writer> http_header_writers = http_header_writer_records;
constinit table<http_header_reader> http_header_readers = http_header_reader_records;
constinit table<http_coding> http_codings = http_coding_records;
constinit table<http_auth_scheme> http_auth_schemes = http_auth_scheme_records;
constinit table<http_auth_param> http_auth_params = http_auth_param_records;
constinit table<http_uri_kind> http_uri_kinds = http_uri_kind_records;

}  // namespace vesk
