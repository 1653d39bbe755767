/*
 * Bridges a byte-at-a-time ANSI console to the firmware's text protocols. Output bytes pass
 * through one parser, which swallows escape sequences and runs the matching handler, and the rest
 * are printed. Input goes the other way: a special key becomes ESC plus a tail kept in pending,
 * which both input functions check before asking the firmware. Parser, attribute and tail live
 * between calls. With no firmware console, output is dropped and input reads as none.
 */
#include "efi/console.h"

#include "cli.h"
#include "efi/globals.h"

namespace vesk {
namespace {

constexpr u32 default_attribute = 0x07;  // light grey on black
constexpr u32 attribute_bright = 0x08;
constexpr u32 attribute_foreground = 0x07;
constexpr u32 attribute_background = 0x70;

// ANSI colours 0 to 9 in the firmware's colour numbers (8 and 9 give the
// defaults: light grey on black).
constexpr u8 ansi_foreground[] = {0, 4, 2, 6, 1, 5, 3, 7, 7, 7};
// Already shifted into bits 4 to 6, so an entry can be ORed in directly.
constexpr u8 ansi_background[] = {0x00, 0x40, 0x20, 0x60, 0x10, 0x50, 0x30, 0x70, 0x00, 0x00};

constinit u32 current_attribute = default_attribute;

efi::simple_text_output* con_out() { return efi::systab ? efi::systab->con_out : nullptr; }
efi::simple_text_input* con_in() { return efi::systab ? efi::systab->con_in : nullptr; }

// Turns a one-based ANSI coordinate into a zero-based one; zero and negative values also give 0.
u64 clamped(int one_based) { return one_based > 1 ? static_cast<u64>(one_based - 1) : 0; }

// ANSI sends row then column, while the firmware takes column then row: "5;10" becomes column 9,
// row 4.
void eficon_esc_cursor_position(escseq_state*, u32, const int* params) {
  efi::simple_text_output* out = con_out();
  if (out) out->set_cursor_position(out, clamped(params[1]), clamped(params[0]));
}

void eficon_esc_erase(escseq_state*, u32, const int*) {
  efi::simple_text_output* out = con_out();
  if (out) out->clear_screen(out);
}

// Applies the parameters left to right on top of the saved attribute, with unknown ones skipped.
// From 0x07, "1;31" first sets the bright bit (0x0f), then replaces the low three bits with 4,
// giving 0x0c, so brightness survives a colour change.
void eficon_esc_attributes(escseq_state*, u32 count, const int* params) {
  u32 attribute = current_attribute;
  for (u32 i = 0; i < count; i++) {
    int p = params[i];
    if (p == 0) {
      attribute = default_attribute;
    } else if (p == 1) {
      attribute |= attribute_bright;
    } else if (p == 22) {
      attribute &= ~attribute_bright;
    } else if (p >= 30 && p <= 39) {
      attribute = (attribute & ~attribute_foreground) | ansi_foreground[p - 30];
    } else if (p >= 40 && p <= 49) {
      attribute = (attribute & ~attribute_background) | ansi_background[p - 40];
    }
  }
  current_attribute = attribute;
  efi::simple_text_output* out = con_out();
  if (out) out->set_attribute(out, attribute);
}

void set_cursor_visible(bool visible) {
  efi::simple_text_output* out = con_out();
  if (out) out->enable_cursor(out, visible ? 1 : 0);
}
void eficon_esc_cursor_show(escseq_state*, u32, const int*) { set_cursor_visible(true); }
void eficon_esc_cursor_hide(escseq_state*, u32, const int*) { set_cursor_visible(false); }

constexpr escseq_handler eficon_handlers[] = {
    {'H', eficon_esc_cursor_position},
    {'J', eficon_esc_erase},
    {'m', eficon_esc_attributes},
    {escseq_private('h'), eficon_esc_cursor_show},
    {escseq_private('l'), eficon_esc_cursor_hide},
    {0, nullptr},
};

constinit escseq_state parser = {eficon_handlers, 0, {}, 0};

// What follows ESC for the firmware's scan codes; none for keys that have
// no sequence (they are dropped).
constexpr const char* scan_sequences[24] = {
    nullptr, "[A",    "[B",    "[C",    "[D",    "[H",    "[F",    "[2~",
    "[3~",   "[5~",   "[6~",   nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "",
};
static_assert(scan_sequences[23] && !*scan_sequences[23], "Escape: ESC alone");

// The rest of a key's sequence, handed out one byte per call.
constinit const char* pending = "";

constexpr int escape = 0x1b;

}  // namespace

void eficon_putchar(int c) {
  if (escseq_feed(&parser, c) < 0) return;
  efi::simple_text_output* out = con_out();
  if (!out) return;
  // The cast through u8 stops a negative char from being sign-extended: -23 becomes 0x00e9, not
  // 0xffe9.
  const efi::char16 text[2] = {static_cast<efi::char16>(static_cast<u8>(c)), 0};
  out->output_string(out, text);
}

// Never waits for a key. Cursor up (scan code 1) returns ESC now, then '[' and 'A' on the next two
// calls.
int eficon_getchar() {
  if (*pending) return static_cast<u8>(*pending++);
  efi::simple_text_input* in = con_in();
  if (!in) return 0;
  efi::input_key key{};
  if (in->read_key_stroke(in, &key) != efi::success) return 0;
  if (key.unicode_char) return key.unicode_char;
  if (key.scan_code >= array_size(scan_sequences) || !scan_sequences[key.scan_code]) return 0;
  pending = scan_sequences[key.scan_code];
  return escape;
}

// A half-delivered sequence counts as ready, since the firmware knows nothing of its remaining
// bytes.
int eficon_iskey() {
  if (*pending) return 1;
  efi::simple_text_input* in = con_in();
  if (!in) return 0;
  return efi::bs()->check_event(in->wait_for_key) == efi::success ? 1 : 0;
}

void eficon_init() {
  efi::console_control* control = efi::console_ctl();
  if (!control) return;
  efi::console_control_screen_mode mode = efi::console_control_screen_mode::text;
  if (control->get_mode(control, &mode, nullptr, nullptr) == efi::success &&
      mode != efi::console_control_screen_mode::text)
    control->set_mode(control, efi::console_control_screen_mode::text);
}

}  // namespace vesk
