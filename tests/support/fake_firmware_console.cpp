// The fake firmware: console output and input, and the console-control
// protocol.
#include "support/fake_firmware_parts.h"

namespace vesk::test::fw {

using namespace detail;

namespace {

// Logs the whole string as one con_call and also appends it to screen. The log keeps the 16-bit
// characters, while screen keeps the low byte of each, so 0x0041 becomes 'A' but 0x2500 becomes a
// zero byte.
efi::status EFIAPI output_string(efi::simple_text_output*, const efi::char16* text) {
  firmware& f = fw();
  con_call c{con_call::text, {}, 0, 0};
  for (const efi::char16* p = text; *p; p++) {
    c.string.push_back(*p);
    f.screen.push_back(static_cast<char>(*p));
  }
  f.con_calls.push_back(c);
  return efi::success;
}

efi::status EFIAPI set_attribute(efi::simple_text_output*, uint64_t attribute) {
  fw().con_calls.push_back({con_call::attribute, {}, attribute, 0});
  // The mode record follows the last attribute set, so code that reads the current attribute back
  // sees its own change.
  fw().con_out_mode.attribute = static_cast<int32_t>(attribute);
  return efi::success;
}

efi::status EFIAPI clear_screen(efi::simple_text_output*) {
  fw().con_calls.push_back({con_call::clear, {}, 0, 0});
  return efi::success;
}

efi::status EFIAPI set_cursor_position(efi::simple_text_output*, uint64_t column, uint64_t row) {
  // The column goes into a and the row into b; comparisons of con_call values depend on that
  // order.
  fw().con_calls.push_back({con_call::cursor, {}, column, row});
  return efi::success;
}

efi::status EFIAPI enable_cursor(efi::simple_text_output*, efi::boolean visible) {
  fw().con_calls.push_back({con_call::cursor_visible, {}, visible, 0});
  return efi::success;
}

// Hands out queued keys in the order they were pushed. With an empty queue it returns not_ready
// and leaves the caller's key untouched.
efi::status EFIAPI read_key_stroke(efi::simple_text_input*, efi::input_key* key) {
  firmware& f = fw();
  if (f.keys.empty()) return efi::not_ready;
  *key = f.keys.front();
  f.keys.pop_front();
  return efi::success;
}

efi::status EFIAPI console_get_mode(efi::console_control*, efi::console_control_screen_mode* mode,
                                    efi::boolean* gop, efi::boolean* locked) {
  *mode = fw().console_mode;
  // Both flags are optional outputs and are reported as 0; the mode pointer is required.
  if (gop) *gop = 0;
  if (locked) *locked = 0;
  return efi::success;
}

efi::status EFIAPI console_set_mode(efi::console_control*, efi::console_control_screen_mode mode) {
  // The list keeps the full history of requests, repeats included, while console_mode holds just
  // the latest for console_get_mode.
  fw().console_set_modes.push_back(mode);
  fw().console_mode = mode;
  return efi::success;
}

}  // namespace

void detail::wire_console_services(firmware& f) {
  f.con_out.output_string = output_string;
  f.con_out.set_attribute = set_attribute;
  f.con_out.clear_screen = clear_screen;
  f.con_out.set_cursor_position = set_cursor_position;
  f.con_out.enable_cursor = enable_cursor;
  f.con_in.read_key_stroke = read_key_stroke;
}

void firmware::install_console_control(efi::console_control_screen_mode mode) {
  console_mode = mode;
  console_control.get_mode = console_get_mode;
  console_control.set_mode = console_set_mode;
  // The interface is a member of the firmware object, so it stays valid as long as that object
  // lives.
  add_protocol(create_handle(), efi::console_control_protocol_guid, &console_control);
}

}  // namespace vesk::test::fw
