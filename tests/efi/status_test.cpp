/*
 * Checks the conversion between EFI status values and the program's negative return codes, in both
 * directions. The low byte of a code carries the status: bit 7 is the error bit and the lower
 * seven are the number.
 */
#include "efi/status.h"

#include <gtest/gtest.h>

#include "core/errfile.h"
#include "core/errors.h"

namespace {

TEST(EfiStatus, CodeToStatusKeepsTheErrorBitAndNumber) {
  struct row {
    const char* name;
    int rc;
    vesk::efi::status expected;
  };
  // The last row negates to 0x7f000001; its low byte is 0x01 with bit 7 clear, so the result is
  // plain 1.
  const row rows[] = {
      {"success", 0, vesk::efi::success},
      {"not supported", vesk::error_code(vesk::errnum::enotsup, vesk::errfile_efi_entry),
       vesk::efi::unsupported},
      {"no memory", vesk::error_code(vesk::errnum::enomem, vesk::errfile_heap),
       vesk::efi::out_of_resources},
      {"timed out", vesk::error_code(vesk::errnum::etimedout, vesk::errfile_tcp, 3),
       vesk::efi::timeout},
      // A code whose status byte has no error bit stays a warning.
      {"warning byte", -0x7f000001, 0x1},
  };
  for (const row& r : rows) EXPECT_EQ(vesk::efi_status_from_rc(r.rc), r.expected) << r.name;
}

TEST(EfiStatus, StatusToCodeIsThePlatformClassWithTheStatusByte) {
  int rc = vesk::rc_from_efi_status(vesk::efi::device_error, vesk::errfile_efi_pci);
  uint32_t positive = static_cast<uint32_t>(-rc);
  // Device error is number 7, and the error bit 0x80 makes it 0x87.
  EXPECT_EQ(positive & 0xff, 0x87u);
  EXPECT_EQ(vesk::error_generic(rc), vesk::errnum::platform);
  EXPECT_EQ(positive & 0x7f000000u, 0x7f000000u);
  EXPECT_EQ(positive >> 13 & 0x7ff, vesk::errfile_efi_pci);
  EXPECT_EQ(positive >> 8 & 0x1f, 0u);
  EXPECT_EQ(vesk::efi_status_from_rc(rc), vesk::efi::device_error);
}

TEST(EfiStatus, EveryErrorStatusSurvivesTheRoundTrip) {
  // Seven bits hold the number, so 0x7f is the largest that fits.
  for (uint64_t n = 1; n <= 0x7f; n++) {
    vesk::efi::status s = vesk::efi::efi_error(n);
    EXPECT_EQ(vesk::efi_status_from_rc(vesk::rc_from_efi_status(s, vesk::errfile_efi_entry)), s)
        << n;
  }
  EXPECT_EQ(vesk::rc_from_efi_status(vesk::efi::success, vesk::errfile_efi_entry), 0);
}

}  // namespace
