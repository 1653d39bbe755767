// Every error code that the product sources raise has a text, so no
// failure reaches the console as a bare number. The list of codes is made
// at build time by tests/core/scan_error_codes.py from the uses of the
// code builders; a new code without a text, or a new way of building
// codes that the scanner cannot read, fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/errfile.h"
#include "core/errors.h"
#include "efi/status.h"

namespace {

using vesk::errnum;

enum class raised_kind { exact, any_detail, platform, unresolved };

struct raised_code {
  raised_kind kind;
  errnum generic;
  vesk::errfile_id file;
  uint32_t detail;
  const char* where;
  const char* what;
};

#define VESK_RAISED(generic, file, detail, where) {raised_kind::exact, vesk::generic, vesk::file, detail, where, ""},
#define VESK_RAISED_ANY_DETAIL(generic, file, where) \
  {raised_kind::any_detail, vesk::generic, vesk::file, 0, where, ""},
#define VESK_RAISED_PLATFORM(file, where) {raised_kind::platform, errnum::platform, vesk::file, 0, where, ""},
#define VESK_UNRESOLVED(where, what) {raised_kind::unresolved, errnum::platform, 0, 0, where, what},
const raised_code raised_codes[] = {
#include "raised_error_codes.inc"
};
#undef VESK_RAISED
#undef VESK_RAISED_ANY_DETAIL
#undef VESK_RAISED_PLATFORM
#undef VESK_UNRESOLVED

// The UEFI error status numbers (the status values with the error bit
// set): 1 to 28 and 31 to 35; 29 and 30 are not assigned.
std::vector<uint64_t> uefi_error_statuses() {
  std::vector<uint64_t> statuses;
  for (uint64_t n = 1; n <= 35; n++)
    if (n != 29 && n != 30) statuses.push_back(n | uint64_t{1} << 63);
  return statuses;
}

bool has_text(int code) { return std::string(vesk::strerror(code)).rfind("Error ", 0) != 0; }

std::string hex(int code) {
  char text[16];
  snprintf(text, sizeof text, "%08x", vesk::error_positive(code));
  return text;
}

// The codes that one raise can give.
std::vector<int> codes_of(const raised_code& r) {
  std::vector<int> codes;
  switch (r.kind) {
    case raised_kind::exact:
      codes.push_back(vesk::error_code(r.generic, r.file, r.detail));
      break;
    case raised_kind::any_detail:
      for (uint32_t detail = 0; detail < 32; detail++) codes.push_back(vesk::error_code(r.generic, r.file, detail));
      break;
    case raised_kind::platform:
      for (uint64_t status : uefi_error_statuses()) codes.push_back(vesk::rc_from_efi_status(status, r.file));
      break;
    case raised_kind::unresolved:
      break;
  }
  return codes;
}

TEST(ErrorTexts, TheScannerReadEveryUseOfTheBuilders) {
  for (const raised_code& r : raised_codes)
    EXPECT_NE(r.kind, raised_kind::unresolved)
        << r.where << ": the scanner cannot tell which code \"" << r.what
        << "\" raises; build it with errnum:: and errfile_ names, or teach tests/core/scan_error_codes.py";
}

TEST(ErrorTexts, EveryRaisedCodeHasAText) {
  for (const raised_code& r : raised_codes)
    for (int code : codes_of(r))
      EXPECT_TRUE(has_text(code)) << r.where << " raises " << hex(code) << ", which has no text: "
                                  << vesk::strerror(code);
}

// The scan sees the whole product: codes from every layer, the ones that
// used to reach the console bare among them, are on the list.
TEST(ErrorTexts, TheListHoldsCodesFromEveryLayer) {
  const struct {
    const char* what;
    uint32_t positive;
  } known[] = {
      {"I/O buffers exhausted", 0x2a052089},
      {"settings descriptor that does not apply", 0x3d01e083},
      {"configuration without success", 0x041ce186},
      {"host name not found", 0x3e11618e},
      {"goto outside a script", 0x3d018083},
      {"8255x bad argument", 0x1c384082},
  };
  for (const auto& k : known) {
    SCOPED_TRACE(k.what);
    bool listed = false;
    for (const raised_code& r : raised_codes)
      for (int code : codes_of(r))
        if (vesk::error_positive(code) == k.positive) listed = true;
    EXPECT_TRUE(listed);
  }
  bool platform = false;
  for (const raised_code& r : raised_codes) platform |= r.kind == raised_kind::platform;
  EXPECT_TRUE(platform) << "the firmware statuses that the EFI layer converts";
}

// The texts of the codes a user meets most, as the console shows them.
TEST(ErrorTexts, TextsOfCodesThatUsedToBeBare) {
  const struct {
    const char* what;
    uint32_t positive;
    const char* text;
  } cases[] = {
      {"dhcp with the server gone", 0x041ce186, "No configuration method succeeded (vesk.dev/err/041ce186)"},
      {"unknown host name", 0x3e11618e, "Host name not found (vesk.dev/err/3e11618e)"},
      {"goto outside a script", 0x3d018083, "Inappropriate I/O control operation (vesk.dev/err/3d018083)"},
      {"redirect loop", 0x2004608a, "Too many redirections (vesk.dev/err/2004608a)"},
      {"CNAME loop", 0x2011608a, "Too many CNAME records (vesk.dev/err/2011608a)"},
      {"no DNS server", 0x3e11628e, "No DNS server configured (vesk.dev/err/3e11628e)"},
      {"firmware not found", 0x7f03b88e, "Firmware: not found (vesk.dev/err/7f03b88e)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::string(vesk::strerror(-static_cast<int>(c.positive))), c.text);
  }
}

}  // namespace
