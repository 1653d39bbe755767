/*
 * Runs a full-screen editor over one settings block at a time. Only one row is held in memory:
 * load_row walks the block again to fill it, draw_row paints it, and whatever loads other rows
 * must load the current one again afterwards. editor_loop turns each key into a move, a change of
 * block, a deletion or an edit, and draw_status then repaints the lower rows and the highlighted
 * entry. Edits change the text inside the loaded row, and loading a row ends the edit, whether it
 * was stored or discarded.
 */
#include "cli/settings_ui.h"

#include "cli/input_field.h"
#include "cli/keys.h"
#include "cli/menu.h"
#include "cli/options.h"
#include "cli/window.h"
#include "core.h"
#include "settings.h"

namespace vesk {

namespace {

int error(errnum generic) { return error_code(generic, errfile_settings_ui); }

// Screen layout on a console of W by H: the title on row 1, the marks on
// rows 2 and H - 6, the list on rows 3 to H - 7, the setting's name on row
// H - 5, its help page on H - 4, the key help or an alert on H - 2.
constexpr u32 title_row = 1;
constexpr u32 first_list_row = 3;
constexpr u32 mark_column = 2;
// On 25 rows this leaves 16 for the list, rows 3 to 18, with the lower mark on row 19.
constexpr u32 rows_around_list = 9;
constexpr u32 name_width = 15;
constexpr u32 value_column = 18;
// A value's text, terminator included; longer values are not edited.
constexpr size_t value_size = 256;
// The full name on row H - 5 is cut to one less than this.
constexpr size_t full_name_size = 32;
// Line buffers have this size and screen_width never exceeds it, so a drawn line of width - 2
// characters leaves room for its terminator.
constexpr u32 line_limit = 256;

enum : u32 {
  pair_list = 1,
  pair_current = 2,
  pair_mark = 3,
  pair_editing = 4,
  pair_alert = 5,
  pair_help_page = 6,
};

constexpr char not_specified[] = "<not specified>";

// The entry loaded last. Its field edits the value array in place, so a row must stay where
// load_row set it up and not be copied elsewhere.
struct editor_row {
  // A block row: where it leads. None for a setting row.
  settings_block* block;
  // Whoever holds the value; none when nobody does.
  settings_block* origin;
  // The descriptor found with the value, or the predefined one when the fetch fails.
  setting_descriptor desc;
  u32 screen_row;
  input_field field;
  bool editing;
  bool secret;
  // The value's full text does not fit the edit buffer.
  bool too_long;
  char value[value_size];
};

struct editor_state {
  settings_block* block;
  list_scroll scroll;
  editor_row row;
};

u32 screen_width() { return std_window.width < line_limit ? std_window.width : line_limit; }
u32 screen_height() { return std_window.height; }
// Gives row 0 on a console too low for the layout, instead of wrapping below zero.
u32 row_from_bottom(u32 n) { return screen_height() > n ? screen_height() - n : 0; }

void set_pair(u32 pair) { (void)tw_color_set(&std_window, pair); }

void clear_row(u32 row) {
  (void)tw_move(&std_window, row, 0);
  tw_clear_to_eol(&std_window);
}

// Cut to the screen's width first, so that the column is never negative.
void draw_centred(u32 row, const char* text) {
  u32 width = screen_width();
  // With 80 columns, a text of 20 characters starts at column 30.
  u32 length = static_cast<u32>(strnlen(text, width));
  (void)tw_move(&std_window, row, (width - length) / 2);
  tw_put_text(&std_window, text, tw_wrap_mode::no_wrap, length);
}

void draw_mark(u32 row, bool more) {
  set_pair(pair_mark);
  (void)tw_move(&std_window, row, mark_column);
  // Three spaces wipe out dots left from an earlier scroll position.
  tw_printf(&std_window, "%s", more ? "..." : "   ");
  set_pair(pair_list);
}

// Walks the rows; the one at `index` fills the row data. Returns the count.
u32 load_row(editor_state* state, u32 index) {
  // Clearing the row also drops the editing flag and any unsaved text; accept and discard both
  // rely on this to end an edit.
  editor_row& row = state->row;
  memset(&row, 0, sizeof(row));
  // Entry 12 in a list scrolled to 10 lands on screen row 5. The index must not lie before the
  // first shown entry, as the subtraction is unsigned.
  row.screen_row = index - state->scroll.first + first_list_row;
  settings_block* block = state->block;
  u32 count = 0;

  // Entries are numbered in a fixed order: the parent if there is one, then the children, then the
  // settings. The walk goes on past the wanted index, so the count returned is the full one
  // whichever row is asked for.
  if (block->parent) {
    if (count == index) {
      row.block = cfg_resolve_block(block->parent);
      (void)snprintf(row.value, sizeof(row.value), "../");
    }
    count++;
  }
  list_for_each(node, &block->children) {
    settings_block* child = list_entry(node, settings_block, siblings);
    if (count == index) {
      row.block = child;
      (void)snprintf(row.value, sizeof(row.value), "%s/", child->name);
    }
    count++;
  }
  const setting_descriptor* previous = nullptr;
  for (const setting_descriptor* desc : predefined_settings) {
    if (!cfg_applies(block, desc)) continue;
    // Only neighbours are compared, so equal descriptors show once only if they follow each other
    // among those that apply to the block.
    if (previous && cfg_descriptor_compare(desc, previous) == 0) continue;
    previous = desc;
    if (count == index) {
      int len = cfg_fetch_text(block, desc, &row.origin, &row.desc, row.value, sizeof(row.value));
      // Nobody holds a value: the row stays editable under its predefined descriptor, with an
      // empty text and no origin.
      if (len < 0) {
        row.value[0] = '\0';
        row.origin = nullptr;
        row.desc = *desc;
      } else if (static_cast<size_t>(len) >= sizeof(row.value)) {
        // A text of 255 characters still fits with its terminator; one of 256 is marked, and
        // start_edit then refuses it.
        row.too_long = true;
      }
      row.secret = cfg_is_secret(desc) || cfg_is_secret(&row.desc);
    }
    count++;
  }
  u32 width = screen_width();
  inputfield_init(&row.field, row.value, sizeof(row.value), nullptr, row.screen_row, value_column,
                  width > 20 ? width - 20 : 1, row.secret ? inputfield_password : 0);
  return count;
}

bool is_setting_row(const editor_row& row) { return !row.block; }

// False for a value seen here but held by another block; it decides whether the help line offers
// Ctrl-D.
bool shown_block_holds(const editor_state* state) {
  return is_setting_row(state->row) && state->row.origin == state->block;
}

void draw_row(editor_state* state) {
  const editor_row& row = state->row;
  u32 width = screen_width();
  u32 length = width > 2 ? width - 2 : 0;
  char line[line_limit];
  memset(line, ' ', length);
  line[length] = '\0';
  if (!is_setting_row(row)) {
    size_t text_length = strnlen(row.value, length > 1 ? length - 1 : 0);
    if (length > 1) memcpy(line + 1, row.value, text_length);
  } else {
    // A space, the name padded with '.' to 15, a space, the value.
    size_t name_length = strnlen(row.desc.name, name_width);
    // The line is painted from screen column 1, so its index 1 is column 2, and index 17, where
    // the value goes, is value_column.
    for (u32 i = 0; i < name_width && 1 + i < length; i++)
      line[1 + i] = i < name_length ? row.desc.name[i] : '.';
    // An empty value reads as not specified even when a block holds it, and a secret is masked
    // only when there is something to hide.
    const char* value = row.value[0] ? row.value : not_specified;
    if (row.value[0] && row.secret) value = cfg_secret_mask;
    u32 value_limit = width > 20 ? width - 20 : 0;
    size_t value_length = strnlen(value, value_limit);
    // At 80 columns the line has 78 characters and a value at most 60, ending at 77. On a very
    // narrow screen the value is left out rather than written past the line.
    if (length >= value_column - 1 + value_length)
      memcpy(line + value_column - 1, value, value_length);
  }
  // Bold sets apart block rows and values held by the shown block from values that come from
  // elsewhere or are not set.
  bool bold = !is_setting_row(row) || row.origin == state->block;
  (void)tw_move(&std_window, row.screen_row, 1);
  if (bold) tw_attr_on(&std_window, attr_bold);
  tw_put_text(&std_window, line, tw_wrap_mode::no_wrap, length);
  tw_attr_off(&std_window, attr_bold);
}

// Repaints the visible list. Each load replaces the row in the state, so the current entry is
// loaded again at the end for the callers that go on to use it.
void draw_all(editor_state* state) {
  u32 current = state->scroll.current;
  for (u32 i = 0; i < state->scroll.rows; i++) {
    u32 index = state->scroll.first + i;
    if (index < state->scroll.count) {
      (void)load_row(state, index);
      draw_row(state);
    } else {
      // Wipes lines left over from a longer list or another block.
      clear_row(first_list_row + i);
    }
  }
  (void)load_row(state, current);
  draw_mark(first_list_row - 1, state->scroll.first > 0);
  draw_mark(first_list_row + state->scroll.rows,
            state->scroll.first + state->scroll.rows < state->scroll.count);
}

void draw_title(editor_state* state) {
  clear_row(title_row);
  char title[line_limit];
  bool root = !state->block->parent;
  (void)snprintf(title, sizeof(title), "Vesk configuration settings%s%s", root ? "" : " - ",
                 root ? "" : cfg_block_path(state->block));
  tw_attr_on(&std_window, attr_bold);
  draw_centred(title_row, title);
  tw_attr_off(&std_window, attr_bold);
}

void open_block(editor_state* state, settings_block* block) {
  state->block = cfg_resolve_block(block);
  state->scroll.first = 0;
  state->scroll.current = 0;
  state->scroll.rows = screen_height() > rows_around_list ? screen_height() - rows_around_list : 0;
  // The scroll start must already be 0 here, since load_row works out the screen row from it;
  // draw_all in turn needs the row count and the entry count.
  state->scroll.count = load_row(state, 0);
  draw_title(state);
  draw_all(state);
  (void)load_row(state, 0);
}

// Holds up the editor for two seconds, then blanks the row. The key help that stood there returns
// with the next draw_status.
void alert(const char* text) {
  u32 row = row_from_bottom(2);
  clear_row(row);
  set_pair(pair_alert);
  char line[line_limit];
  (void)snprintf(line, sizeof(line), " %s ", text);
  draw_centred(row, line);
  (void)sleep(2);
  set_pair(pair_list);
  clear_row(row);
}

void draw_status(editor_state* state) {
  const editor_row& row = state->row;
  clear_row(row_from_bottom(5));
  clear_row(row_from_bottom(4));
  if (is_setting_row(row)) {
    char name[full_name_size];
    (void)cfg_format_name(row.origin ? row.origin : state->block, &row.desc, name, sizeof(name));
    char line[line_limit];
    (void)snprintf(line, sizeof(line), "%s - %s", name, row.desc.description ? row.desc.description : "");
    tw_attr_on(&std_window, attr_bold);
    draw_centred(row_from_bottom(5), line);
    tw_attr_off(&std_window, attr_bold);
    set_pair(pair_help_page);
    (void)snprintf(line, sizeof(line), "%s%s", setting_help_address, row.desc.name);
    draw_centred(row_from_bottom(4), line);
    set_pair(pair_list);
  }
  clear_row(row_from_bottom(2));
  if (row.editing) {
    draw_centred(row_from_bottom(2), "Enter - accept changes     Ctrl-C - discard changes");
  } else {
    char help[line_limit];
    (void)snprintf(help, sizeof(help), "%sCtrl-X - exit configuration utility",
                   shown_block_holds(state) ? "Ctrl-D - delete setting     " : "");
    draw_centred(row_from_bottom(2), help);
  }
  // The current row is painted again over its list version, in colours that tell whether it is
  // being edited.
  set_pair(row.editing ? pair_editing : pair_current);
  draw_row(state);
  set_pair(pair_list);
  (void)tw_set_cursor(row.editing);
}

void reload_current(editor_state* state) { (void)load_row(state, state->scroll.current); }

void accept_edit(editor_state* state) {
  editor_row& row = state->row;
  // The value goes to the shown block, even when the text edited came from another one. The reload
  // follows a failed store too, so the row shows what is stored and the typed text is dropped.
  int rc = cfg_store_text(state->block, &row.desc, row.value);
  if (rc != 0) alert(strerror(rc));
  reload_current(state);
}

void delete_value(editor_state* state) {
  int rc = cfg_store(state->block, &state->row.desc, nullptr, 0);
  if (rc != 0) alert(strerror(rc));
  // Looking the setting up again may bring out a value held by another block.
  reload_current(state);
}

// Starts an edit with the key; a value too long for the edit buffer is
// refused, since storing it back would cut it.
void start_edit(editor_state* state, int key) {
  editor_row& row = state->row;
  if (row.too_long) {
    alert(strerror(error(errnum::enospc)));
    return;
  }
  row.editing = true;
  // The key that opens the edit is also its first input, except Enter, which only opens it.
  if (key != key_cr && key != key_lf) (void)inputtext_key(&row.field.text, key);
}

void editor_loop(editor_state* state, settings_block* block) {
  open_block(state, block);
  bool redraw = true;
  for (;;) {
    if (redraw) draw_status(state);
    redraw = true;
    editor_row& row = state->row;

    if (row.editing) {
      set_pair(pair_editing);
      // While editing, an ordinary key needs only the field repainted, so draw_status is skipped
      // until the edit ends.
      inputfield_draw(&row.field);
      set_pair(pair_list);
      int key = key_read(0);
      if (key == key_cr || key == key_lf) {
        accept_edit(state);
      } else if (key == key_ctrl_c) {
        reload_current(state);
      } else {
        (void)inputtext_key(&row.field.text, key);
        redraw = false;
      }
      continue;
    }

    int key = key_read(0);
    int move = listscroll_key(&state->scroll, key);
    if (move) {
      u32 previous = state->scroll.current;
      (void)listscroll_move(&state->scroll, move);
      // At either end of the list the move changes nothing, and the screen is left alone.
      if (state->scroll.current == previous) {
        redraw = false;
        continue;
      }
      // The loaded row is still the old entry here; painting it in list colours removes its
      // highlight. This has to come before any scrolling or reload, which would replace the row.
      draw_row(state);
      if (listscroll_adjust(&state->scroll)) draw_all(state);
      reload_current(state);
    } else if (key == key_ctrl_x) {
      return;
    } else if (!is_setting_row(row)) {
      if (key == key_cr || key == key_lf) {
        open_block(state, row.block);
      } else {
        redraw = false;
      }
    } else if (key == key_ctrl_d) {
      delete_value(state);
    } else if (key == key_ctrl_c) {
      // Outside an edit there is nothing to discard; without this case Ctrl-C would start one.
      redraw = false;
    } else {
      start_edit(state, key);
    }
  }
}

}  // namespace

int setui_run(settings_block* block) {
  editor_state state{};
  (void)tw_screen_start();
  set_pair(pair_list);
  (void)tw_set_cursor(false);
  tw_erase();
  editor_loop(&state, block);
  tw_screen_end();
  return 0;
}

}  // namespace vesk
