/*
 * Keeps a registry of menus and shows one of them full screen until an item is chosen, the
 * countdown runs out or the user cancels. A menu is created by uimenu_new, filled by
 * uimenu_append_item and found again by name; uimenu_show returns a pointer to one of its items,
 * which stays good until the menu is freed. Scrolling is kept apart from drawing: a key becomes a
 * relative move, the move changes the current index, and the page is then adjusted to contain it.
 * Items without a label are gap lines, which are drawn but cannot be chosen.
 */
#include "cli/menu.h"

#include "cli/keys.h"
#include "cli/window.h"
#include "core.h"

namespace vesk {

namespace {

int error(errnum generic) { return error_code(generic, errfile_menu_ui); }

// Linked to itself at compile time, so the registry is a valid empty list before any code runs.
constinit list_node ui_menus = list_self(ui_menus);

// Screen layout: title on row 1, the marks on rows 2 and H - 2, the items
// on rows 3 to H - 3.
constexpr u32 title_row = 1;
constexpr u32 first_item_row = 3;
constexpr u32 mark_column = 3;
// Rows 0 to 2 above the items and the last two below: 25 rows leave 20 for items, on rows 3 to 22,
// with the marks on 2 and 23.
constexpr u32 rows_around_items = 5;

enum : u32 {
  pair_background = 1,
  pair_current = 2,
  pair_gap = 3,
};

// The countdown text, "(%ld)", is formatted into this many bytes.
constexpr size_t countdown_size = 6;
// The widest line the drawing routines build; longer rows are cut.
constexpr u32 line_limit = 256;

struct menu_display {
  ui_menu* menu;
  list_scroll scroll;
  // Ticks left before the highlighted item is chosen; 0: no countdown.
  u64 remaining;
};

// Packs a text into the block behind a structure and advances the cursor past its terminator. The
// caller must have counted those bytes into the allocation.
char* copy_after(char*& cursor, const char* text) {
  size_t length = strlen(text) + 1;
  memcpy(cursor, text, length);
  char* copy = cursor;
  cursor += length;
  return copy;
}

// The cap matches the line buffer in draw_item, whose terminator at width - 2 therefore stays
// inside it.
u32 screen_width() { return std_window.width < line_limit ? std_window.width : line_limit; }

void set_pair(u32 pair) { (void)tw_color_set(&std_window, pair); }

void draw_mark(u32 row, bool more) {
  (void)tw_move(&std_window, row, mark_column);
  // The three blanks erase dots left from an earlier page.
  tw_printf(&std_window, "%s", more ? "..." : "   ");
}

void draw_title(const char* title) {
  u32 width = screen_width();
  u32 limit = width > 2 ? width - 2 : 0;
  u32 length = static_cast<u32>(strnlen(title, limit));
  (void)tw_move(&std_window, title_row, (width - length) / 2);
  tw_attr_on(&std_window, attr_bold);
  tw_put_text(&std_window, title, tw_wrap_mode::no_wrap, length);
  tw_attr_off(&std_window, attr_bold);
}

// The index must lie on the page now shown, since the row is counted from scroll.first: with first
// 10, item 12 lands on row 5. An index past the last item blanks its row.
void draw_item(menu_display* display, u32 index) {
  u32 row = index - display->scroll.first + first_item_row;
  (void)tw_move(&std_window, row, 1);
  ui_menu_item* item = uimenu_nth_item(display->menu, index);
  if (!item) {
    tw_clear_to_eol(&std_window);
    return;
  }
  bool current = index == display->scroll.current;
  // The highlight is set second so that it wins over the gap colours.
  if (!item->label) set_pair(pair_gap);
  if (current) {
    set_pair(pair_current);
    tw_attr_on(&std_window, attr_bold);
  }

  // Two spaces, the text cut to W - 6, spaces up to W - 2 characters.
  u32 width = screen_width();
  u32 length = width > 2 ? width - 2 : 0;
  char line[line_limit];
  memset(line, ' ', length);
  line[length] = '\0';
  u32 text_limit = width > 6 ? width - 6 : 0;
  size_t text_length = strnlen(item->text, text_limit);
  if (length >= 2) memcpy(line + 2, item->text, text_length);
  if (current && display->remaining) {
    u64 rate = efi_tick_rate();
    // Rounded up, so the number reaches 0 only when the time is over: at 100 ticks a second, 250
    // ticks show as 3 and a single tick as 1.
    u64 seconds = (display->remaining + rate - 1) / rate;
    char countdown[countdown_size];
    (void)snprintf(countdown, sizeof(countdown), "(%lld)", static_cast<long long>(seconds));
    size_t countdown_length = strlen(countdown);
    // It ends two columns before the end of the line.
    if (length >= countdown_length + 2)
      memcpy(line + length - 2 - countdown_length, countdown, countdown_length);
  }
  tw_put_text(&std_window, line, tw_wrap_mode::no_wrap, length);

  set_pair(pair_background);
  tw_attr_off(&std_window, attr_bold);
  (void)tw_move(&std_window, row, 1);
}

void draw_all(menu_display* display) {
  const list_scroll& scroll = display->scroll;
  set_pair(pair_gap);
  draw_mark(first_item_row - 1, scroll.first > 0);
  // The row just below the items; the dots appear when the page ends before the list does.
  draw_mark(first_item_row + scroll.rows, scroll.first + scroll.rows < scroll.count);
  set_pair(pair_background);
  for (u32 i = 0; i < scroll.rows; i++) draw_item(display, scroll.first + i);
}

u32 count_items(ui_menu* menu) {
  u32 count = 0;
  list_for_each(node, &menu->items) count++;
  return count;
}

bool selectable(ui_menu_item* item) { return item && item->label; }

}  // namespace

// Gives a relative move, which listscroll_move clamps. With first 20, rows 20 and current 25, Page
// Up gives -6, to item 19 just above the page, and Page Down gives 15, to item 40 just below it.
// Home and End move by the whole count, which overshoots on purpose and ends at the first or last
// item.
int listscroll_key(const list_scroll* scroll, int key) {
  i64 current = scroll->current;
  switch (key) {
    case key_up:
      return -1;
    case key_down:
      return 1;
    case key_page_up:
      return static_cast<int>(static_cast<i64>(scroll->first) - 1 - current);
    case key_page_down:
      return static_cast<int>(static_cast<i64>(scroll->first) + scroll->rows - current);
    case key_home:
      return -static_cast<int>(scroll->count);
    case key_end:
      return static_cast<int>(scroll->count);
    default:
      return 0;
  }
}

// Applies the move and returns the single step to try next if the new item turns out to be a gap:
// onward in the same direction, or back inward after hitting an end. A long jump thus lands once
// and then searches item by item.
int listscroll_move(list_scroll* scroll, int move) {
  i64 target = static_cast<i64>(scroll->current) + move;
  if (target < 0) {
    scroll->current = 0;
    return 1;
  }
  if (scroll->count == 0 || target > static_cast<i64>(scroll->count) - 1) {
    scroll->current = scroll->count ? scroll->count - 1 : 0;
    return -1;
  }
  scroll->current = static_cast<u32>(target);
  return move > 0 ? 1 : -1;
}

// Turns whole pages until the current item is visible and returns 1 if the page changed. With 10
// rows, first 0 and current 25, first climbs to 30, passing the item, and then steps back to 20.
// Going back stops at 0 instead of wrapping.
int listscroll_adjust(list_scroll* scroll) {
  // With no rows the page could never advance and the loop below would not end.
  if (scroll->rows == 0) return 0;
  if (scroll->current >= scroll->first && scroll->current - scroll->first < scroll->rows) return 0;
  while (scroll->first < scroll->current) scroll->first += scroll->rows;
  while (scroll->first > scroll->current) scroll->first -= scroll->rows < scroll->first ? scroll->rows : scroll->first;
  return 1;
}

ui_menu* uimenu_lookup(const char* name) {
  list_for_each(node, &ui_menus) {
    ui_menu* menu = list_entry(node, ui_menu, links);
    // A null name stands for the one nameless menu and matches no other.
    if (!name && !menu->name) return menu;
    if (name && menu->name && strcmp(name, menu->name) == 0) return menu;
  }
  return nullptr;
}

ui_menu* uimenu_new(const char* name, const char* title) {
  // At most one menu has a given name. The old one goes before the new one is allocated, so
  // pointers to it and its items are dead even if this call then fails.
  if (ui_menu* old = uimenu_lookup(name)) uimenu_free(old);
  if (!title) title = "";
  size_t name_size = name ? strlen(name) + 1 : 0;
  size_t title_size = strlen(title) + 1;
  // The structure and its texts share one block, so a single free releases them together.
  ui_menu* menu = static_cast<ui_menu*>(malloc_zeroed(sizeof(ui_menu) + name_size + title_size));
  if (!menu) return nullptr;
  char* texts = reinterpret_cast<char*>(menu + 1);
  menu->name = name ? copy_after(texts, name) : nullptr;
  menu->title = copy_after(texts, title);
  list_init(&menu->items);
  list_insert_back(&menu->links, &ui_menus);
  return menu;
}

ui_menu_item* uimenu_append_item(ui_menu* menu, const char* label, const char* text, int shortcut,
                                 bool is_default) {
  if (!text) text = "";
  size_t label_size = label ? strlen(label) + 1 : 0;
  size_t text_size = strlen(text) + 1;
  ui_menu_item* item =
      static_cast<ui_menu_item*>(malloc_zeroed(sizeof(ui_menu_item) + label_size + text_size));
  if (!item) return nullptr;
  char* texts = reinterpret_cast<char*>(item + 1);
  item->label = label ? copy_after(texts, label) : nullptr;
  item->text = copy_after(texts, text);
  item->shortcut = shortcut;
  item->is_default = is_default;
  list_insert_back(&item->links, &menu->items);
  return item;
}

void uimenu_free(ui_menu* menu) {
  list_unlink(&menu->links);
  // The safe walk fetches the next node beforehand, because the current one is freed inside the
  // loop.
  list_for_each_safe(node, next, &menu->items) {
    list_unlink(node);
    free(list_entry(node, ui_menu_item, links));
  }
  free(menu);
}

ui_menu_item* uimenu_nth_item(ui_menu* menu, u32 index) {
  list_for_each(node, &menu->items) {
    // The index is compared before it is decremented, so 0 means the first item; past the end the
    // result is null.
    if (index-- == 0) return list_entry(node, ui_menu_item, links);
  }
  return nullptr;
}

int uimenu_show(ui_menu* menu, u64 timeout, const char* default_label, ui_menu_item** chosen) {
  menu_display display{};
  display.menu = menu;
  display.scroll.count = count_items(menu);
  display.remaining = timeout;
  *chosen = nullptr;

  // The first selectable item; then the last default, by label or flag.
  bool found = false;
  u32 index = 0;
  list_for_each(node, &menu->items) {
    ui_menu_item* item = list_entry(node, ui_menu_item, links);
    if (item->label) {
      // A given default label replaces the items' own default flags; the flags count only when no
      // label is passed.
      bool is_default = default_label ? strcmp(item->label, default_label) == 0 : item->is_default;
      if (!found || is_default) display.scroll.current = index;
      found = true;
    }
    index++;
  }
  // Besides sparing the screen, this guarantees that the gap-skipping loop below finds an item to
  // stop at.
  if (!found) return error(errnum::enoent);

  text_window* window = tw_screen_start();
  set_pair(pair_background);
  (void)tw_set_cursor(false);
  tw_erase();
  draw_title(menu->title);
  u32 height = window->height;
  display.scroll.rows = height > rows_around_items ? height - rows_around_items : 0;
  (void)listscroll_adjust(&display.scroll);
  draw_all(&display);
  // Drawn once more because draw_all leaves the screen cursor on the last row.
  draw_item(&display, display.scroll.current);

  int rc = 0;
  bool done = false;
  while (!done) {
    u32 previous = display.scroll.current;
    bool counting = display.remaining != 0;
    int move = 0;
    // For key_read, 0 means waiting without limit, which is what a menu with no countdown needs.
    u64 wait = 0;
    if (counting) {
      u64 rate = efi_tick_rate();
      // The odd part of a second is waited out first, so that later waits end on whole seconds:
      // 250 ticks at 100 a second become waits of 50, 100 and 100.
      wait = display.remaining % rate;
      if (wait == 0) wait = rate;
      if (wait > display.remaining) wait = display.remaining;
      display.remaining -= wait;
    }
    int key = key_read(wait);
    if (key < 0) {
      // The last slice has passed without a key, so the highlighted item is taken as if Enter had
      // been pressed.
      if (display.remaining == 0) done = true;
    } else {
      // Any key ends the countdown for good, even one that does nothing else.
      display.remaining = 0;
      if (key == key_cr || key == key_lf) {
        done = true;
      } else if (key == key_escape || key == key_ctrl_c) {
        // The highlighted item is still put into *chosen on this path, so a caller has to check
        // the result before using it.
        rc = error(errnum::ecanceled);
        done = true;
      } else {
        move = listscroll_key(&display.scroll, key);
        // The last item with this shortcut wins.
        i64 shortcut_index = -1;
        u32 i = 0;
        list_for_each(node, &menu->items) {
          ui_menu_item* item = list_entry(node, ui_menu_item, links);
          if (item->shortcut && item->shortcut == key) shortcut_index = i;
          i++;
        }
        if (shortcut_index >= 0) {
          // A shortcut overrides the move from the key itself. On a selectable item it chooses at
          // once; on a gap line it only jumps there and lets the loop below step down to the next
          // selectable item.
          display.scroll.current = static_cast<u32>(shortcut_index);
          if (selectable(uimenu_nth_item(menu, display.scroll.current))) {
            done = true;
            move = 0;
          } else {
            move = 1;
          }
        }
      }
    }
    // Gap lines are skipped in the direction of the move, turning back at
    // the ends.
    while (move) {
      move = listscroll_move(&display.scroll, move);
      if (selectable(uimenu_nth_item(menu, display.scroll.current))) break;
    }
    // A countdown that was running leaves its number on the row, so the
    // row is drawn again even when the key stopped it.
    if (display.scroll.current != previous || counting) {
      // The old row has to be redrawn before the page is adjusted, because its position is
      // computed from the page it was on.
      draw_item(&display, previous);
      if (listscroll_adjust(&display.scroll)) draw_all(&display);
      draw_item(&display, display.scroll.current);
    }
    *chosen = uimenu_nth_item(menu, display.scroll.current);
  }

  tw_screen_end();
  return rc;
}

// A null text asks for the nameless default menu. On failure *field is left null.
int opt_parse_menu(char* text, ui_menu** field) {
  *field = uimenu_lookup(text);
  if (*field) return 0;
  if (text)
    printf("\"%s\": no such menu\n", text);
  else
    printf("No default menu\n");
  return error(errnum::enoent);
}

}  // namespace vesk
