// Menus: named lists of items that scripts build with `menu` and `item`
// and show full-screen with `choose`, with keyboard selection, shortcut
// keys, gap lines that cannot be chosen, paging and an optional countdown.
// The list scrolling is shared with the settings editor.
#pragma once

#include "core.h"

namespace vesk {

struct ui_menu {
  list_node links;
  // None: the default menu.
  const char* name;
  // Never none.
  const char* title;
  list_node items;
};

struct ui_menu_item {
  list_node links;
  // None: a gap line, which cannot be chosen.
  const char* label;
  // Never none.
  const char* text;
  // A key code; 0: none.
  int shortcut;
  bool is_default;
};

// A position in a list shown a page at a time.
struct list_scroll {
  u32 rows;
  u32 count;
  u32 current;
  u32 first;
};

// The move a navigation key asks for; 0 for any other key.
[[nodiscard]] int listscroll_key(const list_scroll* scroll, int key);
// Applies a move, clamped to the list. The result is the direction in
// which to go on when the item reached cannot be selected: +1 or -1.
[[nodiscard]] int listscroll_move(list_scroll* scroll, int move);
// Brings the current item into view by whole pages; 1 when the first
// visible item changed (everything must be redrawn), else 0.
[[nodiscard]] int listscroll_adjust(list_scroll* scroll);

// Replaces any menu of the same name. None when memory runs out.
[[nodiscard]] ui_menu* uimenu_new(const char* name, const char* title);
[[nodiscard]] ui_menu_item* uimenu_append_item(ui_menu* menu, const char* label, const char* text,
                                               int shortcut, bool is_default);
void uimenu_free(ui_menu* menu);
// None matches only the default menu, a name only a menu of that name.
[[nodiscard]] ui_menu* uimenu_lookup(const char* name);
[[nodiscard]] ui_menu_item* uimenu_nth_item(ui_menu* menu, u32 index);
// Shows the menu until an item is chosen (0), or Escape or Ctrl-C
// ("Operation canceled"); *chosen names the current item either way. A
// menu with no selectable item gives "No such file or directory" and
// draws nothing. With a time-out (ticks; 0: none) the highlighted item is
// chosen when it runs out, unless a key came first.
[[nodiscard]] int uimenu_show(ui_menu* menu, u64 timeout, const char* default_label,
                              ui_menu_item** chosen);

// The option parser of menu names: none is the default menu.
[[nodiscard]] int opt_parse_menu(char* text, ui_menu** field);

}  // namespace vesk
