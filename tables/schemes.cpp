// The URI schemes, in the order they are searched.
#include "core/errfile.h"
#include "core/errors.h"
#include "core/open.h"
#include "net/protocols/http.h"
#include "net/protocols/resolv.h"
#include "net/protocols/tftp.h"

namespace vesk {

constexpr scheme_opener scheme_opener_records[] = {
    {"http", http_uri_open},
    {"mtftp", mtftp_uri_open},
    {"tftm", tftm_uri_open},
    {"tftp", tftp_uri_open},
    {"udp", udp_uri_open},
    {"tcp", tcp_uri_open},
};

constinit table<scheme_opener> scheme_openers = scheme_opener_records;

}  // namespace vesk
