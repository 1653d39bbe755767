// Error codes.
//
// A fallible operation returns 0 or the negation of a positive code that
// packs, from the top: the generic error number (bits 24..30, the 1-based
// position of the POSIX error name in alphabetical order), the identity of
// the raising source file (class in bits 13..15, number in bits 16..23), a
// detail number (bits 8..12) and the EFI status byte (bits 0..7: 0x80 plus
// the UEFI status number that goes with the generic number).
//
// Codes are built only with `error_code`; the source-file identities are
// the ones of core/errfile.h.
#pragma once

#include "core/table.h"
#include "core/types.h"

namespace vesk {

// Generic error numbers. Lower case so that the host C library's errno
// macros cannot reach them.
enum class errnum : u8 {
  e2big = 1, eacces, eaddrinuse, eaddrnotavail, eafnosupport, eagain, ealready, ebadf,
  ebadmsg, ebusy, ecanceled, echild, econnaborted, econnrefused, econnreset, edeadlk,
  edestaddrreq, edom, edquot, eexist, efault, efbig, ehostunreach, eidrm, eilseq,
  einprogress, eintr, einval, eio, eisconn, eisdir, eloop, emfile, emlink, emsgsize,
  emultihop, enametoolong, enetdown, enetreset, enetunreach, enfile, enobufs, enodata,
  enodev, enoent, enoexec, enolck, enolink, enomem, enomsg, enoprotoopt, enospc, enosr,
  enostr, enosys, enotconn, enotdir, enotempty, enotsock, enotsup, enotty, enxio,
  eopnotsupp, eoverflow, eperm, epipe, eproto, eprotonosupport, eprototype, erange,
  erofs, espipe, esrch, estale, etime, etimedout, etxtbsy, ewouldblock, exdev,
  // The platform error class: the low byte carries the firmware's own status.
  platform = 127,
};
static_assert(static_cast<u8>(errnum::etimedout) == 76 && static_cast<u8>(errnum::exdev) == 79);

// UEFI status numbers (without the error bit) used in the low byte.
enum class efi_status_number : u8 {
  load_error = 1, invalid_parameter = 2, unsupported = 3, bad_buffer_size = 4,
  buffer_too_small = 5, not_ready = 6, device_error = 7, write_protected = 8,
  out_of_resources = 9, volume_corrupted = 10, volume_full = 11, no_media = 12,
  media_changed = 13, not_found = 14, access_denied = 15, no_response = 16,
  no_mapping = 17, timeout = 18, not_started = 19, already_started = 20, aborted = 21,
  icmp_error = 22, tftp_error = 23, protocol_error = 24,
};

// The UEFI status number that goes with a generic error number.
constexpr efi_status_number efi_status_of(errnum e) {
  using s = efi_status_number;
  switch (e) {
    case errnum::eacces: case errnum::eperm: return s::access_denied;
    case errnum::eaddrinuse: case errnum::einprogress: case errnum::ealready:
    case errnum::eisconn: return s::already_started;
    case errnum::eaddrnotavail: case errnum::eagain: case errnum::ewouldblock: return s::not_ready;
    case errnum::eafnosupport: case errnum::enosys: case errnum::enotsup: case errnum::enotty:
    case errnum::eopnotsupp: case errnum::eprotonosupport: case errnum::enoprotoopt:
    case errnum::eprototype: case errnum::enotsock: return s::unsupported;
    case errnum::ebusy: case errnum::econnrefused: case errnum::enetdown:
    case errnum::enetunreach: case errnum::ehostunreach: return s::no_response;
    case errnum::ecanceled: case errnum::econnaborted: case errnum::econnreset:
    case errnum::epipe: case errnum::eintr: case errnum::enetreset: return s::aborted;
    case errnum::eexist: case errnum::erofs: return s::write_protected;
    case errnum::efault: case errnum::einval: case errnum::edom: case errnum::e2big:
    case errnum::ebadf: case errnum::edestaddrreq: case errnum::eilseq:
    case errnum::enametoolong: case errnum::enotdir: case errnum::eisdir: case errnum::espipe:
    case errnum::esrch: case errnum::echild: return s::invalid_parameter;
    case errnum::eio: case errnum::eproto: case errnum::estale: case errnum::ebadmsg:
    case errnum::emultihop: return s::protocol_error;
    case errnum::eloop: case errnum::exdev: return s::volume_corrupted;
    case errnum::enfile: case errnum::enobufs: case errnum::enolink: case errnum::enomem:
    case errnum::emfile: case errnum::emlink: case errnum::enolck: case errnum::enosr:
    case errnum::edeadlk: case errnum::eidrm: return s::out_of_resources;
    case errnum::enodev: case errnum::enostr: return s::device_error;
    case errnum::enoent: case errnum::enxio: case errnum::enodata: case errnum::enomsg:
      return s::not_found;
    case errnum::enoexec: case errnum::etxtbsy: return s::load_error;
    case errnum::enospc: case errnum::edquot: case errnum::efbig: return s::volume_full;
    case errnum::enotconn: return s::not_started;
    case errnum::eoverflow: case errnum::erange: case errnum::emsgsize: return s::buffer_too_small;
    case errnum::etimedout: case errnum::etime: return s::timeout;
    case errnum::enotempty: return s::access_denied;
    case errnum::platform: return s::device_error;
  }
  return s::device_error;
}

// A source-file identity: class in bits 0..2, number in bits 3..10, as it
// sits in bits 13..23 of a code.
using errfile_id = u32;
constexpr errfile_id errfile(u32 file_class, u32 number) { return (number & 0xff) << 3 | (file_class & 7); }

// The positive form of a code.
constexpr u32 error_code_positive(errnum generic, errfile_id file, u32 detail = 0) {
  return u32{static_cast<u8>(generic)} << 24 | (file & 0x7ff) << 13 | (detail & 0x1f) << 8 |
         (0x80u | static_cast<u8>(efi_status_of(generic)));
}

// The code a function returns: negative.
constexpr int error_code(errnum generic, errfile_id file, u32 detail = 0) {
  return -static_cast<int>(error_code_positive(generic, file, detail));
}

// The generic part of a positive code.
constexpr u32 error_generic_part(u32 positive) { return positive & 0x7f0000ffu; }

// The positive form of a code of either sign. Computed unsigned, so that
// no value (not even the most negative int) overflows.
constexpr u32 error_positive(int code) {
  return code < 0 ? 0u - static_cast<u32>(code) : static_cast<u32>(code);
}

// The generic number of a code of either sign.
constexpr errnum error_generic(int code) { return static_cast<errnum>(error_positive(code) >> 24 & 0x7f); }

// True when the code belongs to the class of a generic number.
constexpr bool error_is(int code, errnum generic) { return code != 0 && error_generic(code) == generic; }

// One row of the error-text table: a code in its positive form and its text.
struct error_message {
  i32 code;
  const char* text;
};

// The error texts of every subsystem (tables/error_texts.cpp).
extern constinit table<error_message> error_messages;

// Where a user looks a code up; strerror puts it, a '/' and the code in
// parentheses after the text.
inline constexpr char error_help_address[] = "vesk.dev/err";

// The line for a code of either sign: its text, or "Error 0x..." for a code
// without one, followed by the help address. The text lives in one static
// buffer that the next call overwrites.
const char* strerror(int code);

}  // namespace vesk
