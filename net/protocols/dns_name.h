// Encoded DNS names (RFC 1035): labels of at most 63 bytes ended by a zero
// byte, with compression pointers into the same buffer. Every reader here
// stays inside the buffer and follows a bounded number of pointers: the
// names come from the network.
#pragma once

#include "core.h"

namespace vesk {

struct setting_codec;

// A name at `offset` within a buffer of `len` bytes.
struct dns_name {
  void* data;
  size_t offset;
  size_t len;
};

// A valid name (at most 255 bytes) has at most 127 labels, and reaching
// one label never needs a longer chain of pointers than that; anything
// beyond is a loop or an attack.
constexpr u32 dns_max_labels = 127;
constexpr u32 dns_max_pointer_hops = 127;
constexpr u32 dns_max_label_length = 63;

// The offset of the length byte of the label at `offset`, after following
// compression pointers (each strictly backwards); the label fits in the
// buffer. "Invalid argument" for anything malformed.
[[nodiscard]] int dns_label_offset(const dns_name* name, size_t offset);
// The dotted text of the name, with snprintf's rules: at most `size` bytes
// written and terminated when size is not 0; returns the full length. The
// root name gives the empty text. "Invalid argument" when malformed.
[[nodiscard]] int dns_decode_name(const dns_name* name, char* text, size_t size);
// The offset just past the name in its own buffer (past the pointer when
// it ends with one), or "Invalid argument".
[[nodiscard]] int dns_skip_name(const dns_name* name);
// Past the current name and the zero bytes after it: the next name of a
// list, or the end of the buffer.
[[nodiscard]] int dns_next_search_domain(const dns_name* name);

// Writes the dotted text as labels at the descriptor's offset, as far as
// the buffer reaches, and returns the full encoded length (final zero
// included). Empty labels (a leading dot, two dots in a row) and labels
// over 63 bytes are "Invalid argument"; one trailing dot is allowed.
[[nodiscard]] int dns_encode_name(const char* text, const dns_name* name);
// 0 when both names have the same labels (A-Z folded), the ENOENT class
// when they differ, "Invalid argument" when either is malformed.
[[nodiscard]] int dns_compare_names(const dns_name* a, const dns_name* b);
// Copies the labels of a (possibly compressed) name, uncompressed, to the
// destination offset as far as they fit; returns the full length.
[[nodiscard]] int dns_copy_name(const dns_name* source, const dns_name* dest);

// The format operation of the "dnssl" value type: the names of an encoded
// search list (DHCP option 119), dotted, one space between them.
[[nodiscard]] int dnssl_format(const setting_codec* codec, const void* raw, size_t raw_len, char* buffer,
                 size_t size);
// The "dnssl" value type (format only), listed in the value-type table.
extern const setting_codec codec_dnssl;

}  // namespace vesk
