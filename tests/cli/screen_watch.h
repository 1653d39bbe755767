// Watches the full-screen forms as a person at the console would: a
// process that runs in every wait for a key feeds what the system has sent
// into a screen model and keeps a frame each time the picture changes,
// stamped with the virtual time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bgproc.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/screen_model.h"

namespace cli_test {

struct screen_frame {
  uint64_t ms;
  std::vector<std::string> rows;
  // Rows with at least one cell on a red background (the highlight).
  std::vector<int> red_rows;
  // Rows whose first non-blank cell past column 0 is bold.
  std::vector<bool> bold_rows;
};

class screen_watch {
 public:
  screen_watch() {
    vesk::bgproc_init(&process_.proc, &desc, nullptr);
    process_.owner = this;
    vesk::bgproc_add(&process_.proc);
  }
  ~screen_watch() {
    if (vesk::bgproc_scheduled(&process_.proc)) vesk::bgproc_remove(&process_.proc);
  }
  screen_watch(const screen_watch&) = delete;
  screen_watch& operator=(const screen_watch&) = delete;

  // Takes whatever is left (the end of the form included) into the model.
  void flush() { take(); }

  // Follows one row character by character, so that what is drawn and
  // cleared again between two waits (an alert) is seen too.
  void follow_row(int row) { followed_row_ = row; }
  struct row_state {
    uint64_t ms;  // the time the chunk that drew it was taken
    std::string text;
    int background;  // of the first non-blank cell; 9 when blank
  };
  const std::vector<row_state>& followed() const { return followed_; }

  vesk::test::screen_model& screen() { return screen_; }
  const std::vector<screen_frame>& frames() const { return frames_; }
  // The last frame drawn while the form was waiting for a key.
  const screen_frame& last() const { return frames_.back(); }
  // Everything sent, in order.
  const std::string& sent() const { return sent_; }

 private:
  struct process_record {
    vesk::bgproc proc;
    screen_watch* owner;
  };
  static void step(process_record* record) { record->owner->take(); }
  static constexpr vesk::bgproc_desc desc =
      bgproc_desc_of(process_record, proc, step, vesk::bgproc_schedule::permanent);

  void take() {
    std::string bytes = vesk::test::console().take_output();
    if (bytes.empty()) return;
    sent_ += bytes;
    if (followed_row_ < 0) {
      screen_.feed(bytes);
    } else {
      for (char c : bytes) {
        screen_.feed(std::string_view(&c, 1));
        std::string text = screen_.row_text(followed_row_);
        if (!followed_.empty() && followed_.back().text == text) continue;
        int background = 9;
        for (int col = 0; col < screen_.width(); col++) {
          if (screen_.cell(followed_row_, col).ch != ' ') {
            background = screen_.cell(followed_row_, col).background;
            break;
          }
        }
        followed_.push_back({vesk::test::now_ms(), text, background});
      }
    }
    screen_frame frame{vesk::test::now_ms(), {}, {}, {}};
    for (int r = 0; r < screen_.height(); r++) {
      frame.rows.push_back(screen_.row_text(r));
      bool red = false;
      for (int c = 0; c < screen_.width(); c++) red = red || screen_.cell(r, c).background == 1;
      if (red) frame.red_rows.push_back(r);
      bool bold = false;
      for (int c = 1; c < screen_.width(); c++) {
        if (screen_.cell(r, c).ch != ' ') {
          bold = screen_.cell(r, c).bold;
          break;
        }
      }
      frame.bold_rows.push_back(bold);
    }
    if (frames_.empty() || frames_.back().rows != frame.rows || frames_.back().red_rows != frame.red_rows)
      frames_.push_back(frame);
  }

  process_record process_{};
  vesk::test::screen_model screen_;
  std::vector<screen_frame> frames_;
  std::string sent_;
  int followed_row_ = -1;
  std::vector<row_state> followed_;
};

}  // namespace cli_test
