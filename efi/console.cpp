#include "efi/console.h"

#include "efi/firmware.h"

namespace vesk {
namespace {

// Characters of a key that are still to be handed out (a special key
// becomes several).
struct pending_keys {
  char bytes[8];
  u32 head;
  u32 count;
};
constinit pending_keys pending = {};

// ANSI sequences for the firmware's scan codes, from scan code 1.
constexpr const char* scan_sequences[] = {
    "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[H", "\x1b[F",
    "\x1b[2~", "\x1b[3~", "\x1b[5~", "\x1b[6~",
};
constexpr u16 scan_escape = 0x17;

void queue_text(const char* text) {
  pending.head = 0;
  pending.count = 0;
  while (*text && pending.count < sizeof(pending.bytes)) pending.bytes[pending.count++] = *text++;
}

// Reads one key from the firmware into the pending bytes; false when none.
bool fetch_key() {
  efi::simple_text_input* in = efi::systab ? efi::systab->con_in : nullptr;
  if (!in) return false;
  efi::input_key key;
  if (in->read_key_stroke(in, &key) != efi::success) return false;
  if (key.unicode_char) {
    pending.bytes[0] = static_cast<char>(key.unicode_char);
    pending.head = 0;
    pending.count = 1;
    return true;
  }
  if (key.scan_code == scan_escape) {
    queue_text("\x1b");
    return true;
  }
  if (key.scan_code >= 1 && key.scan_code <= array_size(scan_sequences)) {
    queue_text(scan_sequences[key.scan_code - 1]);
    return true;
  }
  return false;
}

}  // namespace

void eficon_init() {}

void eficon_putchar(int c) {
  efi::simple_text_output* out = efi::systab ? efi::systab->con_out : nullptr;
  if (!out) return;
  char16_t text[2] = {static_cast<char16_t>(static_cast<u8>(c)), 0};
  out->output_string(out, text);
}

int eficon_iskey() {
  if (pending.count) return 1;
  return fetch_key() ? 1 : 0;
}

int eficon_getchar() {
  if (!pending.count && !fetch_key()) return 0;
  pending.count--;
  return static_cast<u8>(pending.bytes[pending.head++]);
}

}  // namespace vesk
