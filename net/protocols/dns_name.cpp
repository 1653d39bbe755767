/*
 * Reads and writes DNS names as runs of length-prefixed labels. dns_label_offset is the shared
 * step: it follows pointers from an offset to a label that fits in the buffer, and decoding,
 * comparing and copying call it for each label before stepping past that label. dns_skip_name does
 * without it, because a name ends in its own buffer at the first pointer. The writing functions
 * count the bytes that do not fit as well, so a caller must compare the returned length with its
 * room. dnssl_format alternates decoding and skipping to print a whole search list.
 */
#include "net/protocols/dns_name.h"

#include "core.h"
#include "settings.h"

namespace vesk {

namespace {

// The top two bits of a length byte tell its kind: 00 is a label of up to 63 bytes, 11 a pointer,
// and the other two values are refused.
constexpr u8 label_kind_mask = 0xc0;
constexpr u8 label_pointer = 0xc0;

int malformed() { return error_code(errnum::einval, errfile_dns); }

const u8* bytes(const dns_name* name) { return static_cast<const u8*>(name->data); }

// Writes one character of a text that follows snprintf's rules.
struct text_out {
  char* buffer;
  size_t size;
  // Counts dropped characters too, so it ends as the full length of the text.
  size_t len;

  void put(char c) {
    // Keeps the last byte for the terminator; with size 0 nothing is written.
    if (len + 1 < size) buffer[len] = c;
    len++;
  }
  void finish() {
    // For "abcdef" and size 4 the buffer holds "abc", `len` is 6 and the terminator goes to index
    // 3.
    if (size) buffer[len < size ? len : size - 1] = '\0';
  }
};

}  // namespace

int dns_label_offset(const dns_name* name, size_t offset) {
  const u8* data = bytes(name);
  for (u32 hops = 0;; hops++) {
    if (offset >= name->len) return malformed();
    u8 head = data[offset];
    u8 kind = head & label_kind_mask;
    if (kind == 0) {
      if (offset + 1 + head > name->len) return malformed();
      return static_cast<int>(offset);
    }
    if (kind != label_pointer) return malformed();
    if (hops >= dns_max_pointer_hops) return malformed();
    if (offset + 2 > name->len) return malformed();
    // The low six bits and the next byte form the offset: c0 0c gives 0 << 8 | 12 = 12.
    size_t target = static_cast<size_t>(head & ~label_kind_mask) << 8 | data[offset + 1];
    // A pointer to itself or forwards is refused, so `offset` falls with each hop.
    if (target >= offset) return malformed();
    offset = target;
  }
}

int dns_decode_name(const dns_name* name, char* text, size_t size) {
  const u8* data = bytes(name);
  text_out out{text, size, 0};
  size_t offset = name->offset;
  // Each pointer leads strictly backwards, but reading on from its target
  // can reach the same pointer again: the label count is capped as well,
  // so a circle ends.
  for (u32 labels = 0;; labels++) {
    if (labels > dns_max_labels) return malformed();
    int at = dns_label_offset(name, offset);
    if (at < 0) return at;
    size_t label_len = data[at];
    if (label_len == 0) break;
    // No dot goes before the first label, when the text is still empty.
    if (out.len) out.put('.');
    for (size_t i = 0; i < label_len; i++) out.put(static_cast<char>(data[at + 1 + i]));
    offset = static_cast<size_t>(at) + 1 + label_len;
  }
  out.finish();
  if (out.len > INT32_MAX) return malformed();
  return static_cast<int>(out.len);
}

int dns_skip_name(const dns_name* name) {
  const u8* data = bytes(name);
  size_t offset = name->offset;
  while (true) {
    if (offset >= name->len) return malformed();
    u8 head = data[offset];
    u8 kind = head & label_kind_mask;
    if (kind == label_pointer) {
      if (offset + 2 > name->len) return malformed();
      // A pointer is the end of the name here. Its target is not looked at, so success does not
      // mean that the whole name can be read.
      return static_cast<int>(offset + 2);
    }
    if (kind != 0) return malformed();
    if (head == 0) return static_cast<int>(offset + 1);
    if (offset + 1 + head > name->len) return malformed();
    offset += 1 + head;
  }
}

int dns_next_search_domain(const dns_name* name) {
  int next = dns_skip_name(name);
  if (next < 0) return next;
  const u8* data = bytes(name);
  size_t offset = static_cast<size_t>(next);
  while (offset < name->len && data[offset] == 0) offset++;
  return static_cast<int>(offset);
}

// "a.b" becomes 1, a, 1, b, 0 and returns 5; the empty text becomes the single zero of the root.
int dns_encode_name(const char* text, const dns_name* name) {
  u8* data = static_cast<u8*>(name->data);
  size_t at = name->offset;
  size_t written = 0;
  auto put = [&](u8 byte) {
    if (at + written < name->len) data[at + written] = byte;
    written++;
  };
  const char* p = text;
  while (*p) {
    const char* dot = p;
    while (*dot && *dot != '.') dot++;
    size_t label = static_cast<size_t>(dot - p);
    // An empty label would be written as a zero byte and end the name early.
    if (label == 0 || label > dns_max_label_length) return malformed();
    put(static_cast<u8>(label));
    for (size_t i = 0; i < label; i++) put(static_cast<u8>(p[i]));
    if (!*dot) break;
    // After a trailing dot `p` stands on the terminator, so the loop ends without an empty label.
    p = dot + 1;
  }
  put(0);
  if (written > 255) return malformed();
  return static_cast<int>(written);
}

// Both names are walked label by label, each through its own pointers, so a compressed name can
// equal a plain one. Callers must tell the "differs" error from the malformed one.
int dns_compare_names(const dns_name* a, const dns_name* b) {
  const u8* da = bytes(a);
  const u8* db = bytes(b);
  size_t oa = a->offset, ob = b->offset;
  for (u32 labels = 0; labels <= dns_max_labels; labels++) {
    int at_a = dns_label_offset(a, oa);
    if (at_a < 0) return at_a;
    int at_b = dns_label_offset(b, ob);
    if (at_b < 0) return at_b;
    size_t len = da[at_a];
    if (len != db[at_b]) return error_code(errnum::enoent, errfile_dns);
    if (len == 0) return 0;
    for (size_t i = 1; i <= len; i++) {
      u8 ca = da[at_a + i], cb = db[at_b + i];
      if (ca >= 'A' && ca <= 'Z') ca = static_cast<u8>(ca + 'a' - 'A');
      if (cb >= 'A' && cb <= 'Z') cb = static_cast<u8>(cb + 'a' - 'A');
      if (ca != cb) return error_code(errnum::enoent, errfile_dns);
    }
    oa = static_cast<size_t>(at_a) + 1 + len;
    ob = static_cast<size_t>(at_b) + 1 + len;
  }
  return malformed();
}

int dns_copy_name(const dns_name* source, const dns_name* dest) {
  const u8* src = bytes(source);
  u8* out = static_cast<u8*>(dest->data);
  size_t offset = source->offset;
  size_t written = 0;
  auto put = [&](u8 byte) {
    if (dest->offset + written < dest->len) out[dest->offset + written] = byte;
    written++;
  };
  for (u32 labels = 0; labels <= dns_max_labels; labels++) {
    int at = dns_label_offset(source, offset);
    if (at < 0) return at;
    size_t len = src[at];
    // Starts at the length byte, so the root label copies its zero and thereby ends the new name.
    for (size_t i = 0; i <= len; i++) put(src[static_cast<size_t>(at) + i]);
    if (len == 0) return static_cast<int>(written);
    offset = static_cast<size_t>(at) + 1 + len;
  }
  return malformed();
}

int dnssl_format(const setting_codec*, const void* raw, size_t raw_len, char* buffer, size_t size) {
  // The decoders only read; the descriptor type is shared with the
  // encoders, which write.
  dns_name name{const_cast<void*>(raw), 0, raw_len};
  text_out out{buffer, size, 0};
  if (size) buffer[0] = '\0';

  // Zero bytes between names (and before the first) are padding.
  while (name.offset < name.len && static_cast<const u8*>(raw)[name.offset] == 0) name.offset++;
  for (bool first = true; name.offset < name.len; first = false) {
    if (!first) out.put(' ');
    // Becomes 0 once the buffer is full; the decoder then gets no buffer and only measures.
    size_t room = out.len < size ? size - out.len : 0;
    int len = dns_decode_name(&name, room ? buffer + out.len : nullptr, room);
    if (len < 0) return len;
    // The decoder's terminator is not counted, so the next space overwrites it.
    out.len += static_cast<size_t>(len);
    int next = dns_next_search_domain(&name);
    if (next < 0) return next;
    name.offset = static_cast<size_t>(next);
  }
  out.finish();
  if (out.len > INT32_MAX) return malformed();
  return static_cast<int>(out.len);
}

const setting_codec codec_dnssl = {.name = "dnssl", .format = dnssl_format};

}  // namespace vesk
