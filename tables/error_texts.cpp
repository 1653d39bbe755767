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
