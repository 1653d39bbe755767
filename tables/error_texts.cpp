// The error-text table. A code is looked up exactly first, then by its
// generic part, so the plain generic rows give the text of every code of
// their class and the rows with a file and a detail name single states.
#include "core/errfile.h"
#include "core/errors.h"

namespace vesk {

namespace {

constexpr i32 text_code(errnum generic, errfile_id file = 0, u32 detail = 0) {
  return static_cast<i32>(error_code_positive(generic, file, detail));
}

// The generic part of a platform-class code: the firmware's status number
// with its error bit in the low byte.
constexpr i32 platform_code(u32 status_number) {
  return static_cast<i32>(u32{static_cast<u8>(errnum::platform)} << 24 | 0x80u | status_number);
}

constexpr error_message error_message_rows[] = {
    {0, "Operation completed successfully"},

    // Plain generic codes.
    {text_code(errnum::eacces), "Permission denied"},
    {text_code(errnum::ecanceled), "Operation canceled"},
    {text_code(errnum::econnreset), "Connection reset"},
    {text_code(errnum::einval), "Invalid argument"},
    {text_code(errnum::eio), "Input/output error"},
    {text_code(errnum::enetunreach), "Network unreachable"},
    {text_code(errnum::enodev), "No such device"},
    {text_code(errnum::enoent), "No such file or directory"},
    {text_code(errnum::enoexec), "Exec format error"},
    {text_code(errnum::enomem), "Not enough space"},
    {text_code(errnum::enospc), "No space left on device"},
    {text_code(errnum::enotconn), "The socket is not connected"},
    {text_code(errnum::enotsup), "Operation not supported"},
    {text_code(errnum::eperm), "Operation not permitted"},
    {text_code(errnum::erange), "Result too large"},
    {text_code(errnum::etimedout), "Connection timed out"},
    // Every other class that the system raises, so that no failure reaches
    // the console as a bare number.
    {text_code(errnum::eaddrinuse), "Address in use"},
    {text_code(errnum::eaddrnotavail), "Address not available"},
    {text_code(errnum::eafnosupport), "Address family not supported"},
    {text_code(errnum::eagain), "Resource temporarily unavailable"},
    {text_code(errnum::ebusy), "Device or resource busy"},
    {text_code(errnum::econnaborted), "Connection aborted"},
    {text_code(errnum::econnrefused), "Connection refused"},
    {text_code(errnum::eexist), "File exists"},
    {text_code(errnum::efault), "Bad address"},
    {text_code(errnum::efbig), "File too large"},
    {text_code(errnum::ehostunreach), "Host is unreachable"},
    {text_code(errnum::einprogress), "Operation in progress"},
    {text_code(errnum::eloop), "Too many levels of symbolic links"},
    {text_code(errnum::emsgsize), "Message too large"},
    {text_code(errnum::enetdown), "Network is down"},
    {text_code(errnum::enetreset), "Connection aborted by network"},
    {text_code(errnum::enfile), "Too many open files in system"},
    {text_code(errnum::enobufs), "No buffer space available"},
    {text_code(errnum::enolink), "Link has been severed"},
    {text_code(errnum::enosys), "Function not implemented"},
    {text_code(errnum::enotty), "Inappropriate I/O control operation"},
    {text_code(errnum::enxio), "No such device or address"},
    {text_code(errnum::eopnotsupp), "Operation not supported on socket"},
    {text_code(errnum::eoverflow), "Value too large for data type"},
    {text_code(errnum::epipe), "Broken pipe"},
    {text_code(errnum::eproto), "Protocol error"},
    {text_code(errnum::eprotonosupport), "Protocol not supported"},
    {text_code(errnum::estale), "Stale file handle"},
    {text_code(errnum::exdev), "Cross-device link"},

    // The platform class: a firmware status, told by its status number.
    {platform_code(1), "Firmware: load error"},
    {platform_code(2), "Firmware: invalid parameter"},
    {platform_code(3), "Firmware: unsupported"},
    {platform_code(4), "Firmware: bad buffer size"},
    {platform_code(5), "Firmware: buffer too small"},
    {platform_code(6), "Firmware: not ready"},
    {platform_code(7), "Firmware: device error"},
    {platform_code(8), "Firmware: write protected"},
    {platform_code(9), "Firmware: out of resources"},
    {platform_code(10), "Firmware: volume corrupted"},
    {platform_code(11), "Firmware: volume full"},
    {platform_code(12), "Firmware: no media"},
    {platform_code(13), "Firmware: media changed"},
    {platform_code(14), "Firmware: not found"},
    {platform_code(15), "Firmware: access denied"},
    {platform_code(16), "Firmware: no response"},
    {platform_code(17), "Firmware: no mapping"},
    {platform_code(18), "Firmware: timeout"},
    {platform_code(19), "Firmware: not started"},
    {platform_code(20), "Firmware: already started"},
    {platform_code(21), "Firmware: aborted"},
    {platform_code(22), "Firmware: ICMP error"},
    {platform_code(23), "Firmware: TFTP error"},
    {platform_code(24), "Firmware: protocol error"},
    {platform_code(25), "Firmware: incompatible version"},
    {platform_code(26), "Firmware: security violation"},
    {platform_code(27), "Firmware: CRC error"},
    {platform_code(28), "Firmware: end of media"},
    {platform_code(31), "Firmware: end of file"},
    {platform_code(32), "Firmware: invalid language"},
    {platform_code(33), "Firmware: compromised data"},
    {platform_code(34), "Firmware: IP address conflict"},
    {platform_code(35), "Firmware: HTTP error"},

    // Interface management: configuration without success, commands
    // without a device.
    {text_code(errnum::eaddrnotavail, errfile_ifmgmt, 1), "No configuration method succeeded"},
    {text_code(errnum::enodev, errfile_ifmgmt_cmd, 1), "No network device"},

    // Scripts.
    {text_code(errnum::enoent, errfile_script, 1), "No such label"},

    // Name resolution.
    {text_code(errnum::enxio, errfile_resolv), "No name resolver"},
    {text_code(errnum::enxio, errfile_dns, 1), "Host name not found"},
    {text_code(errnum::enxio, errfile_dns, 2), "No DNS server configured"},
    {text_code(errnum::eloop, errfile_dns), "Too many CNAME records"},

    // HTTP: redirections and the server's status classes.
    {text_code(errnum::eloop, errfile_http), "Too many redirections"},
    {text_code(errnum::exdev, errfile_http, 3), "Redirection without a Location"},
    {text_code(errnum::eio, errfile_http, 1), "Unexpected HTTP status"},
    {text_code(errnum::eio, errfile_http, 4), "HTTP client error"},
    {text_code(errnum::eio, errfile_http, 5), "HTTP server error"},

    // Network devices: link and configuration states.
    {text_code(errnum::einprogress, errfile_netdevice, 1), "Unknown"},
    {text_code(errnum::enotconn, errfile_netdevice, 1), "Down"},
    {text_code(errnum::einprogress, errfile_netdevice, 2), "Unused"},
    {text_code(errnum::einprogress, errfile_netdevice, 3), "Incomplete"},

    // 802.11: disconnection reasons and association status codes sit in
    // the detail field as the IEEE numbers themselves.
    {text_code(errnum::econnreset, errfile_wlan_80211, 1), "Unspecified reason"},
    {text_code(errnum::econnreset, errfile_wlan_80211, 4), "Disassociated due to inactivity"},
    {text_code(errnum::econnreset, errfile_wlan_80211, 15), "4-Way Handshake timeout"},
    {text_code(errnum::econnreset, errfile_wlan_80211, 23), "IEEE 802.1X authentication failed"},
    {text_code(errnum::econnrefused, errfile_wlan_80211, 1), "Unspecified failure"},
    {text_code(errnum::econnrefused, errfile_wlan_80211, 12), "Association denied for another reason"},
    {text_code(errnum::econnrefused, errfile_wlan_80211, 13), "Authentication algorithm unsupported"},
    {text_code(errnum::einval, errfile_wlan_80211, 6), "Packet decryption error"},
    {text_code(errnum::einval, errfile_wlan_80211, 8), "Unprotected frame on a protected link"},

    // HTTP: text from the server that runs past what is collected of it.
    {text_code(errnum::emsgsize, errfile_http, 1), "HTTP response head too long"},
    {text_code(errnum::emsgsize, errfile_http, 2), "HTTP chunk-size line too long"},

    // InfiniBand: port states, and the multicast join of IP over InfiniBand.
    {text_code(errnum::einprogress, errfile_ib_device, 1), "Initialising"},
    {text_code(errnum::einprogress, errfile_ib_device, 2), "Armed"},
    {text_code(errnum::einprogress, errfile_ipoib, 1), "Joining"},
};

constexpr size_t text_length(const char* text) {
  size_t n = 0;
  while (text[n]) n++;
  return n;
}

constexpr bool rows_unique() {
  for (size_t i = 0; i < array_size(error_message_rows); i++)
    for (size_t j = i + 1; j < array_size(error_message_rows); j++)
      if (error_message_rows[i].code == error_message_rows[j].code) return false;
  return true;
}

// strerror writes "<text> (<address>/<8 digits>)" into 64 bytes; a row
// that does not fit would lose the code, the one part that matters most.
constexpr bool rows_fit() {
  for (const error_message& row : error_message_rows)
    if (text_length(row.text) + 2 + text_length(error_help_address) + 1 + 8 + 1 > 63) return false;
  return true;
}

static_assert(rows_unique(), "two error texts for one code");
static_assert(rows_fit(), "an error text is too long for the strerror line");

}  // namespace

constinit table<error_message> error_messages = error_message_rows;

}  // namespace vesk
