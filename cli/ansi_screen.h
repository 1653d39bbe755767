// The text screen: the one screen driver of the full-screen user interface,
// which writes ANSI escape sequences to the console and remembers where the
// cursor is and which attributes are on, so that repeated moves and
// attribute changes cost nothing.
#pragma once

#include "core.h"

namespace vesk {

// The attribute word of a character cell: the character in bits 0..7, the
// colour pair in bits 8..15, bold in bit 18.
enum : u32 {
  attr_char_mask = 0xff,
  attr_pair_shift = 8,
  attr_pair_mask = 0xff00,
  attr_bold = 0x40000,
};

constexpr u32 color_pair_count = 8;

constexpr u32 attr_pair(u32 pair) { return pair << attr_pair_shift & attr_pair_mask; }

// ANSI colour numbers: 0 black ... 7 white, 9 the terminal's default.
struct color_pair {
  u8 foreground;
  u8 background;
};

// Pair 0 is the terminal's own colours.
extern const color_pair color_pairs[color_pair_count];

struct text_screen {
  // What the driver believes the terminal shows now.
  u32 column;
  u32 row;
  u32 attrs;

  void (*init)(text_screen* screen);
  void (*exit)(text_screen* screen);
  void (*erase)(text_screen* screen, u32 attrs);
  void (*move)(text_screen* screen, u32 row, u32 column);
  void (*putc)(text_screen* screen, u32 character);
  int (*getc)(text_screen* screen);
  int (*peek)(text_screen* screen);
  void (*cursor)(text_screen* screen, bool visible);
};

// The ANSI screen.
extern constinit text_screen ansi_screen;

void ansi_term_init(text_screen* screen);
void ansi_term_exit(text_screen* screen);
void ansi_term_erase(text_screen* screen, u32 attrs);
void ansi_term_move(text_screen* screen, u32 row, u32 column);
void ansi_term_putc(text_screen* screen, u32 character);
int ansi_term_getc(text_screen* screen);
int ansi_term_peek(text_screen* screen);
void ansi_term_cursor(text_screen* screen, bool visible);
// Writes the attributes when they differ from the cached ones.
void ansi_term_set_attrs(u32* cached, u32 attrs);
void ansi_term_set_pair(u32 pair);

}  // namespace vesk
