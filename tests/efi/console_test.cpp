/*
 * Feeds the console single bytes and checks what reaches a recording fake firmware: text, cursor,
 * attribute and clear calls one way, queued key strokes the other. The fixture installs the fake,
 * resets the colours and then empties the logs, so a case sees its own calls. Colour state belongs
 * to the console and outlives a fixture, which is why the reset is needed. The last test takes no
 * fixture, because it must run without an installed firmware.
 */
#include "efi/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/globals.h"
#include "support/fake_firmware.h"

namespace {

namespace efi = vesk::efi;
using vesk::test::fw::con_call;
using vesk::test::fw::firmware;

class EfiConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    fw.install();
    // Back to the initial attribute whatever an earlier case left.
    write("\x1b[0m");
    // Cleared after the reset, since the reset sets an attribute itself and would upset the call
    // counts below.
    fw.con_calls.clear();
    fw.screen.clear();
  }
  void write(const std::string& text) {
    // The cast keeps bytes from 0x80 up positive where char is signed.
    for (char c : text) vesk::eficon_putchar(static_cast<unsigned char>(c));
  }
  std::vector<uint64_t> attributes() const {
    std::vector<uint64_t> out;
    for (const con_call& c : fw.con_calls)
      if (c.kind == con_call::attribute) out.push_back(c.a);
    return out;
  }
  void key(uint16_t scan, char16_t unicode = 0) { fw.keys.push_back({scan, unicode}); }

  firmware fw;
};

TEST_F(EfiConsole, OrdinaryCharactersGoOutOneByOne) {
  write("ok\n");
  ASSERT_EQ(fw.con_calls.size(), 3u);
  EXPECT_EQ(fw.con_calls[0], (con_call{con_call::text, u"o", 0, 0}));
  EXPECT_EQ(fw.con_calls[2], (con_call{con_call::text, u"\n", 0, 0}));
  EXPECT_EQ(fw.screen, "ok\n");
}

TEST_F(EfiConsole, CursorPositionIsOneBasedAndClamped) {
  struct row {
    const char* name;
    const char* sequence;
    uint64_t column, row;
  };
  // The sequence gives row then column from one, the firmware call column then row from zero:
  // "5;10" becomes column 9, row 4. A zero or absent parameter stays at 0 instead of wrapping
  // below it.
  const row rows[] = {
      {"zeros", "\x1b[0;0H", 0, 0},
      {"no parameters", "\x1b[H", 0, 0},
      {"row and column", "\x1b[5;10H", 9, 4},
      {"row only", "\x1b[3H", 0, 2},
  };
  for (const row& r : rows) {
    fw.con_calls.clear();
    write(r.sequence);
    ASSERT_EQ(fw.con_calls.size(), 1u) << r.name;
    EXPECT_EQ(fw.con_calls[0], (con_call{con_call::cursor, u"", r.column, r.row})) << r.name;
  }
  EXPECT_TRUE(fw.screen.empty());
}

TEST_F(EfiConsole, ColoursBecomeFirmwareAttributes) {
  // ANSI and the firmware swap the red and blue bits: blue 34 becomes 1, bold adds 8 and
  // background 47 gives 0x70, hence 0x79. Dropping bold leaves 0x71, and red 31 then gives 0x74.
  write("\x1b[1;34;47m");
  write("\x1b[22m");
  write("\x1b[31m");
  write("\x1b[39;49m");
  write("\x1b[0;1m");
  write("\x1b[38;48;5m");  // 38/48 are the defaults; 5 is ignored
  EXPECT_EQ(attributes(), (std::vector<uint64_t>{0x79, 0x71, 0x74, 0x07, 0x0f, 0x0f}));
}

TEST_F(EfiConsole, EraseAndCursorVisibility) {
  write("\x1b[2J\x1b[?25l\x1b[?25h");
  ASSERT_EQ(fw.con_calls.size(), 3u);
  EXPECT_EQ(fw.con_calls[0].kind, con_call::clear);
  EXPECT_EQ(fw.con_calls[1], (con_call{con_call::cursor_visible, u"", 0, 0}));
  EXPECT_EQ(fw.con_calls[2], (con_call{con_call::cursor_visible, u"", 1, 0}));
}

TEST_F(EfiConsole, UnknownSequencesAreSwallowed) {
  write("a\x1b[5Xb");
  EXPECT_EQ(fw.screen, "ab");
}

TEST_F(EfiConsole, ArrowKeyIsAnEscapeSequenceOverThreeCalls) {
  // One stroke yields three bytes, so the console must report a key while bytes are pending, even
  // with the firmware's queue empty.
  key(2);  // down
  EXPECT_TRUE(vesk::eficon_iskey());
  EXPECT_EQ(vesk::eficon_getchar(), 27);
  EXPECT_TRUE(vesk::eficon_iskey());
  EXPECT_EQ(vesk::eficon_getchar(), '[');
  EXPECT_TRUE(vesk::eficon_iskey());
  EXPECT_EQ(vesk::eficon_getchar(), 'B');
  EXPECT_FALSE(vesk::eficon_iskey());
  EXPECT_EQ(vesk::eficon_getchar(), 0);
}

TEST_F(EfiConsole, KeysAsCharacters) {
  struct row {
    const char* name;
    uint16_t scan;
    char16_t unicode;
    std::string expected;
  };
  const row rows[] = {
      {"letter", 0, u'x', "x"},
      {"enter", 0, u'\r', "\r"},
      {"escape alone", 23, 0, "\x1b"},
      {"home", 5, 0, "\x1b[H"},
      {"end", 6, 0, "\x1b[F"},
      {"insert", 7, 0, "\x1b[2~"},
      {"delete", 8, 0, "\x1b[3~"},
      {"page down", 10, 0, "\x1b[6~"},
      {"function key is dropped", 11, 0, ""},
      {"scan code past the table", 0x80, 0, ""},
  };
  for (const row& r : rows) {
    key(r.scan, r.unicode);
    std::string got;
    // The bound exceeds the longest expected sequence, four bytes, so a console that never returns
    // 0 fails the comparison instead of hanging.
    for (int i = 0; i < 8; i++) {
      int c = vesk::eficon_getchar();
      if (!c) break;
      got.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(got, r.expected) << r.name;
    EXPECT_FALSE(vesk::eficon_iskey()) << r.name;
  }
}

TEST_F(EfiConsole, KeyTestAsksTheWaitEventAndTakesNoKey) {
  EXPECT_FALSE(vesk::eficon_iskey());
  key(0, u'q');
  EXPECT_TRUE(vesk::eficon_iskey());
  EXPECT_TRUE(vesk::eficon_iskey());
  EXPECT_EQ(vesk::eficon_getchar(), 'q');
  // One check for each eficon_iskey call and none from eficon_getchar.
  EXPECT_EQ(fw.count_calls("CheckEvent"), 3u);
}

TEST_F(EfiConsole, InitSwitchesAGraphicsConsoleToText) {
  fw.install_console_control(efi::console_control_screen_mode::graphics);
  efi::console_control_interface = &fw.console_control;
  vesk::eficon_init();
  EXPECT_EQ(fw.console_set_modes,
            std::vector<efi::console_control_screen_mode>{efi::console_control_screen_mode::text});
  // A repeated init must not set the mode again.
  vesk::eficon_init();
  EXPECT_EQ(fw.console_set_modes.size(), 1u);
}

TEST_F(EfiConsole, InitWithoutConsoleControlDoesNothing) {
  efi::console_control_interface = nullptr;
  vesk::eficon_init();
  EXPECT_TRUE(fw.calls.empty());
}

TEST(EfiConsoleNoFirmware, OutputBeforeTheFirmwareIsKnownIsDropped) {
  // Other subsystems' tests print with no firmware at all.
  vesk::eficon_putchar('x');
  EXPECT_EQ(vesk::eficon_getchar(), 0);
  EXPECT_FALSE(vesk::eficon_iskey());
}

}  // namespace
