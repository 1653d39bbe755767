/*
 * Runs a modal two-field form. The stored settings are first loaded into heap buffers, the two
 * input fields then edit those buffers in place, and only an accepted form writes them back. The
 * key loop handles movement between the fields, acceptance and cancelling itself and hands other
 * keys to the text editor. Both ways out of the loop restore the screen before the result is
 * decided.
 */
#include "cli/login.h"

#include "cli/input_field.h"
#include "cli/keys.h"
#include "cli/window.h"
#include "core.h"
#include "settings.h"

namespace vesk {

namespace {

int error(errnum generic) { return error_code(generic, errfile_login_ui); }

// What the user may type: 63 characters and the terminator.
constexpr size_t login_buffer_size = 64;
constexpr u32 field_width = 20;

enum : u32 { pair_form = 1, pair_field = 4 };

// One field's text. A stored value longer than what may be typed gets a
// buffer of its own length, so that accepting the form never stores it
// back cut.
struct login_text {
  // Owned by this object and freed with it, so a login_text must not be copied and has to outlive
  // the input field that edits its buffer.
  char* buffer = nullptr;
  size_t size = 0;

  ~login_text() { free(buffer); }

  [[nodiscard]] int load(const setting_descriptor* desc) {
    // This call only asks for the length. A negative answer leaves an empty text to type into; a
    // value of 80 characters gets 81 bytes, one of 10 gets the usual 64.
    int len = cfg_fetch_string(nullptr, desc, nullptr, 0);
    size = login_buffer_size;
    if (len >= 0 && static_cast<size_t>(len) + 1 > size) size = static_cast<size_t>(len) + 1;
    buffer = static_cast<char*>(malloc_zeroed(size));
    if (!buffer) return error(errnum::enomem);
    if (len > 0) (void)cfg_fetch_string(nullptr, desc, buffer, size);
    return 0;
  }
};

void draw_label(u32 row, u32 column, const char* label) {
  (void)tw_move(&std_window, row, column);
  tw_attr_on(&std_window, attr_bold);
  tw_printf(&std_window, "%s", label);
  tw_attr_off(&std_window, attr_bold);
}

[[nodiscard]] int store(const setting_descriptor* desc, const char* text) {
  return cfg_store(nullptr, desc, text, strlen(text));
}

enum class form_end { accepted, cancelled };

}  // namespace

int login_form_run() {
  login_text username;
  login_text password;
  int rc = username.load(&setting_username);
  if (rc == 0) rc = password.load(&setting_password);
  if (rc != 0) return rc;

  text_window* window = tw_screen_start();
  u32 width = window->width;
  u32 height = window->height;
  // On 80 columns the 20-character field starts at column 30 and the labels at 36. The comparisons
  // keep the unsigned subtractions from wrapping on a very small screen.
  u32 field_column = width / 2 > 10 ? width / 2 - 10 : 0;
  u32 label_column = width / 2 > 4 ? width / 2 - 4 : 0;
  u32 middle = height / 2;

  input_field fields[2];
  // The field places its cursor at the end of the text found in the buffer, so the settings must
  // be loaded by now.
  inputfield_init(&fields[0], username.buffer, username.size, nullptr, middle > 2 ? middle - 2 : 0,
                  field_column, field_width, 0);
  inputfield_init(&fields[1], password.buffer, password.size, nullptr, middle + 4, field_column,
                  field_width, inputfield_password);

  (void)tw_color_set(&std_window, pair_form);
  tw_erase();
  draw_label(middle > 4 ? middle - 4 : 0, label_column, "Username:");
  draw_label(middle + 2, label_column, "Password:");
  (void)tw_color_set(&std_window, pair_field);
  inputfield_draw(&fields[0]);
  inputfield_draw(&fields[1]);

  u32 current = 0;
  form_end end;
  for (;;) {
    // Drawing the active field last puts the screen cursor into it.
    inputfield_draw(&fields[current]);
    int key = key_read(0);
    if (key == key_lf || key == key_cr) {
      // Enter on the user name only moves on; it accepts the form from the password field.
      if (current == 1) {
        end = form_end::accepted;
        break;
      }
      current = 1;
    } else if (key == key_tab) {
      current ^= 1;
    } else if (key == key_up) {
      current = 0;
    } else if (key == key_down) {
      current = 1;
    } else if (key == key_ctrl_c || key == key_escape) {
      end = form_end::cancelled;
      break;
    } else {
      (void)inputtext_key(&fields[current].text, key);
    }
  }

  (void)tw_color_set(&std_window, pair_form);
  tw_erase();
  tw_screen_end();

  if (end == form_end::cancelled) return error(errnum::ecanceled);
  // The user name goes first; if storing the password then fails, the new user name stays stored.
  rc = store(&setting_username, username.buffer);
  if (rc != 0) return rc;
  return store(&setting_password, password.buffer);
}

}  // namespace vesk
