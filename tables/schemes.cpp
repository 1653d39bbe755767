// The URI schemes, in the order they are searched.
#include "core/errfile.h"
#include "core/errors.h"
#include "core/open.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "protocols.h"

namespace vesk {

// stand-in until TFTP lands (with MTFTP and TFTM)
static int mtftp_open(iface*, uri_parts*) { return error_code(errnum::enotsup, errfile_open); }
// stand-in until TFTP lands
static int tftm_open(iface*, uri_parts*) { return error_code(errnum::enotsup, errfile_open); }
// stand-in until TFTP lands
static int tftp_open(iface*, uri_parts*) { return error_code(errnum::enotsup, errfile_open); }

constexpr scheme_opener scheme_opener_records[] = {
    {"http", http_uri_open},
    {"mtftp", mtftp_open},
    {"tftm", tftm_open},
    {"tftp", tftp_open},
    {"udp", udp_uri_open},
    {"tcp", tcp_uri_open},
};

constinit table<scheme_opener> scheme_openers = scheme_opener_records;

}  // namespace vesk
