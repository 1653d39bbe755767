/*
 * Runs the platform services that rest on EFI firmware against a fake firmware: time, PCI
 * configuration, page memory, SMBIOS, reset, the watchdog, 16-bit formatting and noise. The base
 * fixture installs the fake and points the global interface pointers at it, and the noise fixture
 * adds a scripted time stamp counter. A typical test sets the fake's clock or a failure status,
 * calls a service, then compares both the result and what the fake recorded, such as calls, pages
 * or bus accesses. Interface pointers, timers and the counter hook are globals, so the fake has to
 * be in place before a service is called.
 */
#include "platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errfile.h"
#include "core/errors.h"
#include "core/string.h"
#include "efi/entry.h"
#include "efi/firmware_platform.h"
#include "efi/globals.h"
#include "efi/watchdog.h"
#include "efi/wformat.h"
#include "support/fake_firmware.h"
#include "support/fake_platform.h"

namespace {

namespace efi = vesk::efi;
using vesk::test::fw::firmware;

// Each test gets a fresh fake firmware with a CPU timer and a root bridge. Tests change its public
// fields to steer what the services see.
class EfiPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    fw.install();
    // What the entry would have located.
    efi::cpu_arch_interface = &fw.cpu;
    efi::root_bridge_interface = &fw.root_bridge;
    // Calls made during the setup are dropped, so the counts in a test start from zero.
    fw.calls.clear();
  }
  firmware fw;
};

// ---- ticks and delays ----

TEST_F(EfiPlatform, TicksAreTheCpuTimerIn4096ths) {
  // 4,096,000 timer counts a second divided by 4096 are 1000 ticks a second, so three seconds make
  // 3000.
  fw.cpu_timer_hz = 4096ull * 1000;
  uint64_t start = vesk::efi_ticks();
  fw.advance_ns(3'000'000'000ull);
  EXPECT_EQ(vesk::efi_ticks() - start, 3000u);
}

TEST_F(EfiPlatform, FailingTimerStandsStillAtAllOnes) {
  fw.cpu_timer_status = efi::device_error;
  // Two readings of a failing timer are equal, so the time between them comes out as 0.
  EXPECT_EQ(vesk::efi_ticks(), ~uint64_t{0});
  fw.advance_ns(1'000'000'000ull);
  EXPECT_EQ(vesk::efi_ticks(), ~uint64_t{0});
}

TEST_F(EfiPlatform, TickRateIsMeasuredOnceOverMilliseconds) {
  fw.cpu_timer_hz = 4096ull * 1'000'000;
  EXPECT_EQ(vesk::efi_tick_rate(), 1'000'000u);
  // The second call must add no stall: a rate that was measured is kept and returned again.
  size_t stalls = fw.count_calls("Stall");
  EXPECT_GE(stalls, 1u);
  EXPECT_EQ(vesk::efi_tick_rate(), 1'000'000u);
  EXPECT_EQ(fw.count_calls("Stall"), stalls);
}

// A millisecond that took five (the machine was busy elsewhere) must not
// make every later time-out five times too long.
TEST_F(EfiPlatform, TickRateIgnoresAStretchedMillisecond) {
  fw.cpu_timer_hz = 4096ull * 1'000'000;
  // The extra time of the first three stalls makes the milliseconds last 5, 1 and 3. At 1000 ticks
  // per millisecond, the first alone would give 5,000,000 ticks a second and an average 3,000,000,
  // so the shortest one has to decide.
  fw.stall_overruns_ns = {4'000'000, 0, 2'000'000};
  EXPECT_EQ(vesk::efi_tick_rate(), 1'000'000u);
}

TEST_F(EfiPlatform, ZeroRateIsMeasuredAgain) {
  fw.cpu_timer_status = efi::device_error;
  // The timer stands still, so the difference is 0. That result must not be kept, or the rate
  // would stay 0 after the timer recovers.
  EXPECT_EQ(vesk::efi_tick_rate(), 0u);
  size_t stalls = fw.count_calls("Stall");
  fw.cpu_timer_status = efi::success;
  fw.cpu_timer_hz = 4096ull * 2000;
  EXPECT_EQ(vesk::efi_tick_rate(), 2000u);
  EXPECT_GT(fw.count_calls("Stall"), stalls);
}

TEST_F(EfiPlatform, DelayStalls) {
  uint64_t before = fw.now_ns();
  vesk::efi_delay_us(250);
  EXPECT_EQ(fw.now_ns() - before, 250'000u);
  EXPECT_EQ(fw.count_calls("Stall"), 1u);
}

// ---- PCI configuration access ----

TEST_F(EfiPlatform, ConfigurationAddressesForTheRootBridge) {
  struct row {
    const char* name;
    uint16_t bdf;
    uint32_t reg;
    uint64_t address;
  };
  // Bus, device, function and register take one byte each, from the top: 2, 3, 1 and 0x3c give
  // 0x0203013c. A register from 0x100 up does not fit in the low byte, so it moves to the upper 32
  // bits and the low byte stays 0.
  const row rows[] = {
      {"host bridge vendor", 0x0000, 0x00, 0x0},
      {"bus 2 device 3 function 1", uint16_t(2 << 8 | 3 << 3 | 1), 0x3c, 0x0203013c},
      {"last register of the legacy space", uint16_t(0xff << 8 | 0x1f << 3 | 7), 0xff, 0xff1f07ff},
      {"extended register", uint16_t(1 << 8), 0x100, 0x0000010001000000ull},
      {"last extended register", 0x0008, 0xffc, 0x00000ffc00010000ull},
  };
  for (const row& r : rows)
    EXPECT_EQ(vesk::efi_pci_config_address(r.bdf, r.reg), r.address) << r.name;
}

TEST_F(EfiPlatform, ConfigurationReadsAndWritesGoThroughTheRootBridge) {
  // 0x0018 is bus 0, device 3, function 0, which is why the bridge address checked below has 3 in
  // its device byte.
  auto& m = vesk::test::pci().add(0x0018, 0x1af4, 0x1000);
  m.set8(0x3c, 0x42);
  m.set32(0x100, 0x12345678);
  uint32_t v = 0;
  ASSERT_EQ(vesk::platform->pci_read_config(
                0x0018, vesk::pci_config_location(vesk::pci_width_dword, 0), &v),
            0);
  EXPECT_EQ(v, 0x10001af4u);
  ASSERT_EQ(vesk::platform->pci_read_config(
                0x0018, vesk::pci_config_location(vesk::pci_width_byte, 0x3c), &v),
            0);
  // v still held 0x10001af4, so a narrow read has to clear the upper bits as well.
  EXPECT_EQ(v, 0x42u);
  ASSERT_EQ(vesk::platform->pci_read_config(
                0x0018, vesk::pci_config_location(vesk::pci_width_dword, 0x100), &v),
            0);
  EXPECT_EQ(v, 0x12345678u);
  EXPECT_EQ(fw.bridge_log.back().address, 0x0000010000030000ull);
  EXPECT_EQ(fw.bridge_log.back().width, uint32_t(efi::pci_width::uint32));

  ASSERT_EQ(vesk::platform->pci_write_config(
                0x0018, vesk::pci_config_location(vesk::pci_width_word, 0x04), 0x0407),
            0);
  EXPECT_EQ(m.get16(0x04), 0x0407);
  EXPECT_TRUE(fw.bridge_log.back().write);
  EXPECT_EQ(fw.bridge_log.back().width, uint32_t(efi::pci_width::uint16));
}

TEST_F(EfiPlatform, ConfigurationAccessFailures) {
  uint32_t v = 0;
  fw.root_bridge_status = efi::device_error;
  int rc = vesk::platform->pci_read_config(0x0018,
                                           vesk::pci_config_location(vesk::pci_width_word, 0), &v);
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::eio));
  // A failed read gives all ones in the full 32 bits, even for a word.
  EXPECT_EQ(v, 0xffffffffu);
  EXPECT_TRUE(vesk::error_is(vesk::platform->pci_write_config(0x0018, 0, 0), vesk::errnum::eio));

  efi::root_bridge_interface = nullptr;
  // Emptied so that the last check covers only the calls made without a root bridge, which must
  // fail before reaching one.
  fw.bridge_log.clear();
  rc = vesk::platform->pci_read_config(0x0018, 0, &v);
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::enotsup));
  EXPECT_EQ(static_cast<uint32_t>(-rc) & 0xff, 0x83u);
  EXPECT_TRUE(
      vesk::error_is(vesk::platform->pci_write_config(0x0018, 0, 0), vesk::errnum::enotsup));
  EXPECT_TRUE(fw.bridge_log.empty());
}

// ---- page memory ----

TEST_F(EfiPlatform, GrowingABlockCopiesItsDataAndFreesTheOldPages) {
  auto* old_block = static_cast<uint8_t*>(vesk::efi_umem_realloc(nullptr, 5000));
  ASSERT_NE(old_block, nullptr);
  ASSERT_EQ(fw.pages.size(), 1u);
  // 5000 bytes round up to 2 pages, plus 1 for the header. The block itself starts one page into
  // the allocation.
  EXPECT_EQ(fw.pages.begin()->second, 3u);  // two data pages and the header page
  EXPECT_EQ(fw.pages.begin()->first + 4096, reinterpret_cast<uintptr_t>(old_block));
  for (int i = 0; i < 5000; i++) old_block[i] = static_cast<uint8_t>(i * 7);
  // Worked out now, because the old block is gone after the call.
  uintptr_t old_header = reinterpret_cast<uintptr_t>(old_block) - 4096;

  auto* fresh = static_cast<uint8_t*>(vesk::efi_umem_realloc(old_block, 9000));
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(fw.pages.size(), 1u);
  EXPECT_EQ(fw.pages.begin()->second, 4u);
  EXPECT_EQ(fw.pages.count(old_header), 0u);
  for (int i = 0; i < 5000; i++) ASSERT_EQ(fresh[i], static_cast<uint8_t>(i * 7)) << i;
  // No bad frees means that the old pages went back with the address and count they were allocated
  // with.
  EXPECT_EQ(fw.bad_frees, 0);

  EXPECT_EQ(vesk::efi_umem_realloc(fresh, 0), vesk::umem_empty);
  EXPECT_TRUE(fw.pages.empty());
  EXPECT_EQ(fw.bad_frees, 0);
}

TEST_F(EfiPlatform, ResizingInPlaceKeepsTheBlockWhereItIs) {
  auto* block = static_cast<uint8_t*>(vesk::efi_umem_realloc(nullptr, 5000));
  ASSERT_NE(block, nullptr);
  block[4999] = 0x5a;
  // Within the pages it has: only the size changes.
  EXPECT_TRUE(vesk::efi_umem_resize_in_place(block, 8000));
  EXPECT_EQ(fw.pages.begin()->second, 3u);
  // More pages: only those right after the block would do, and this
  // firmware does not place pages at a given address.
  EXPECT_FALSE(vesk::efi_umem_resize_in_place(block, 20000));
  EXPECT_EQ(fw.count_calls("AllocatePages"), 2u) << "asked for the pages after the block";
  // Fewer pages: this firmware frees only whole allocations, so the block
  // stays as it was.
  EXPECT_FALSE(vesk::efi_umem_resize_in_place(block, 100));
  ASSERT_EQ(fw.pages.size(), 1u);
  EXPECT_EQ(block[4999], 0x5a);
  // The size it holds is still 8000: a move copies all of it.
  auto* moved = static_cast<uint8_t*>(vesk::efi_umem_realloc(block, 9000));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved[4999], 0x5a);
  EXPECT_EQ(vesk::efi_umem_realloc(moved, 0), vesk::umem_empty);
  EXPECT_TRUE(fw.pages.empty());
  EXPECT_EQ(fw.bad_frees, 1) << "the refused partial free";
}

TEST_F(EfiPlatform, EmptyBlocksCostNoFirmwareCall) {
  EXPECT_EQ(vesk::efi_umem_realloc(nullptr, 0), vesk::umem_empty);
  EXPECT_EQ(vesk::efi_umem_realloc(vesk::umem_empty, 0), vesk::umem_empty);
  // Nothing is held for an empty block, so there is nothing to allocate or free.
  EXPECT_TRUE(fw.calls.empty());
}

TEST_F(EfiPlatform, FailedAllocationKeepsTheOldBlock) {
  auto* block = static_cast<uint8_t*>(vesk::efi_umem_realloc(nullptr, 100));
  ASSERT_NE(block, nullptr);
  block[99] = 0x5a;
  // The next page allocation fails. The old block then still belongs to the caller, who has to
  // free it, as the last line does.
  fw.page_fail_countdown = 0;
  EXPECT_EQ(vesk::efi_umem_realloc(block, 200000), nullptr);
  EXPECT_EQ(fw.pages.size(), 1u);
  EXPECT_EQ(block[99], 0x5a);
  EXPECT_EQ(vesk::efi_umem_realloc(block, 0), vesk::umem_empty);
}

TEST_F(EfiPlatform, SizesWhosePageCountWouldWrapAreRefused) {
  // Rounding the first size up adds 4095 and wraps to 4094. The second, 2^64 - 4096, rounds
  // without wrapping, but the header page brings the total to 2^64 bytes. The third is one page
  // lower and is refused as well, before the firmware is asked.
  for (uint64_t size : {~uint64_t{0}, ~uint64_t{0} - 4095, ~uint64_t{0} - 8191}) {
    EXPECT_EQ(vesk::efi_umem_realloc(nullptr, size), nullptr) << size;
  }
  EXPECT_EQ(fw.count_calls("AllocatePages"), 0u);
}

// ---- SMBIOS ----

std::vector<uint8_t> smbios_entry_point(const char* anchor) {
  std::vector<uint8_t> ep(0x20, 0);
  std::memcpy(ep.data(), anchor, std::strlen(anchor));
  ep[6] = 2;        // major
  ep[7] = 8;        // minor
  ep[0x16] = 0x34;  // table length
  ep[0x17] = 0x12;
  ep[0x18] = 0x00;  // table address
  ep[0x19] = 0xf0;
  ep[0x1a] = 0x0e;
  ep[0x1b] = 0x00;
  ep[0x1c] = 9;  // structures
  return ep;
}

TEST_F(EfiPlatform, SmbiosFromThe32BitEntryPoint) {
  std::vector<uint8_t> ep = smbios_entry_point("_SM_");
  efi::smbios_entry = ep.data();
  vesk::smbios_location where{};
  ASSERT_EQ(vesk::efi_smbios_locate(&where), 0);
  EXPECT_EQ(where.address, 0x000ef000u);
  EXPECT_EQ(where.length, 0x1234u);
  EXPECT_EQ(where.count, 9u);
  EXPECT_EQ(where.version, 0x0208);
}

TEST_F(EfiPlatform, OnlyThe64BitEntryPointMeansNoSmbios) {
  // The 64-bit entry point has another layout, so reading it at the 32-bit offsets would give
  // wrong values. It is turned down by its anchor, with the same error as no entry point at all.
  std::vector<uint8_t> ep = smbios_entry_point("_SM3_");
  efi::smbios_entry = ep.data();
  vesk::smbios_location where{};
  EXPECT_TRUE(vesk::error_is(vesk::efi_smbios_locate(&where), vesk::errnum::enodev));
  efi::smbios_entry = nullptr;
  EXPECT_TRUE(vesk::error_is(vesk::efi_smbios_locate(&where), vesk::errnum::enodev));
}

// ---- reset, watchdog ----

TEST_F(EfiPlatform, ResetIsWarmOrCold) {
  // The fake's reset returns, which is what lets one test ask for both kinds.
  vesk::efi_system_reset(true);
  vesk::efi_system_reset(false);
  ASSERT_EQ(fw.resets.size(), 2u);
  EXPECT_EQ(fw.resets[0].type, efi::reset_type::warm);
  EXPECT_EQ(fw.resets[1].type, efi::reset_type::cold);
  EXPECT_EQ(fw.resets[1].status, efi::success);
}

TEST_F(EfiPlatform, WatchdogIsPushedBackEveryTenSeconds) {
  fw.cpu_timer_hz = 4096ull * 1000;  // 1000 ticks per second
  // A timeout of 0 makes the timer expire on the next pass, which makes the first watchdog call.
  vesk::backoff_start(&vesk::efiwd_timer, 0);
  vesk::backoff_expire_one();
  ASSERT_EQ(fw.watchdog_calls.size(), 1u);
  EXPECT_EQ(fw.watchdog_calls[0].timeout, 300u);
  EXPECT_EQ(fw.watchdog_calls[0].code, 0x5665736b44454144ull);
  // Four letters and the terminator, at two bytes each.
  EXPECT_EQ(fw.watchdog_calls[0].data_size, 10u);
  EXPECT_EQ(fw.watchdog_calls[0].data, u"Vesk");

  // 9.99 seconds are 9990 ticks, just short of the 10,000 needed; the next 10 milliseconds
  // complete them.
  fw.advance_ns(9'990'000'000ull);
  vesk::backoff_expire_one();
  EXPECT_EQ(fw.watchdog_calls.size(), 1u);
  fw.advance_ns(10'000'000ull);
  vesk::backoff_expire_one();
  EXPECT_EQ(fw.watchdog_calls.size(), 2u);
  EXPECT_TRUE(vesk::efiwd_timer.running);
  // The timer is global and has started itself again, so it must not stay on the list for later
  // tests.
  vesk::backoff_stop(&vesk::efiwd_timer);
}

// ---- 16-bit formatting ----

TEST(EfiWideFormat, TruncatesTerminatesAndCountsEverything) {
  char16_t buffer[8];
  // The filler shows which elements a call left alone.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(vesk::efi_wsnprintf(buffer, 0, "net%d", 12), 5u);
  EXPECT_EQ(buffer[0], u'#');

  // Room for four holds "net" and the terminator. The result is still the full length of "net12",
  // so a result not below the size tells the caller that text was cut.
  EXPECT_EQ(vesk::efi_wsnprintf(buffer, 4, "net%d", 12), 5u);
  EXPECT_EQ(std::u16string(buffer), u"net");
  EXPECT_EQ(buffer[4], u'#');

  EXPECT_EQ(vesk::efi_wsnprintf(buffer, 8, "%s-%x", "ab", 0xfe), 5u);
  EXPECT_EQ(std::u16string(buffer), u"ab-fe");
}

// ---- noise ----

int tsc_calls = 0;
// Successive readings form pairs: the first pair differs by 0xa7, and the second runs backwards by
// 5 to show that the difference wraps.
uint64_t fake_tsc() {
  static const uint64_t samples[] = {0x10000, 0x100a7, 0x20005, 0x20000};
  return samples[tsc_calls++ % 4];
}

class EfiNoise : public EfiPlatform {
 protected:
  void SetUp() override {
    // The base goes first, since it installs the fake. The real counter reader is saved before it
    // is replaced, and TearDown puts it back.
    EfiPlatform::SetUp();
    tsc_calls = 0;
    saved_tsc = vesk::efi_read_tsc;
    vesk::efi_read_tsc = fake_tsc;
  }
  void TearDown() override { vesk::efi_read_tsc = saved_tsc; }
  uint64_t (*saved_tsc)() = nullptr;
};

TEST_F(EfiNoise, RngSampleIsTheLowByteOfTheCrc) {
  std::vector<uint8_t> bytes(32);
  for (int i = 0; i < 32; i++) bytes[i] = uint8_t(i + 1);
  fw.install_rng(bytes);
  efi::rng_interface = &fw.rng;
  // This CRC starts at 0 and is not inverted at the end, unlike the common CRC-32 with the same
  // polynomial.
  uint32_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
  }
  ASSERT_EQ(vesk::efinoise_start(), 0);
  uint8_t sample = 0;
  ASSERT_EQ(vesk::efinoise_get_sample(&sample), 0);
  EXPECT_EQ(sample, uint8_t(crc));
  // Random bytes from the firmware must make the timed fallback unnecessary.
  EXPECT_EQ(tsc_calls, 0);
  vesk::efinoise_stop();
}

TEST_F(EfiNoise, WithoutRngTwoTimedSamplesAreTaken) {
  fw.install_rng({});
  fw.rng_status = efi::device_error;
  efi::rng_interface = &fw.rng;
  ASSERT_EQ(vesk::efinoise_start(), 0);
  uint64_t before = fw.now_ns();
  uint8_t sample = 0;
  ASSERT_EQ(vesk::efinoise_get_sample(&sample), 0);
  EXPECT_EQ(sample, 0xa7);  // 0x00a7 - 0x0000
  // Each sample waited for its 1 microsecond timer.
  EXPECT_EQ(fw.now_ns() - before, 2000u);
  ASSERT_EQ(vesk::efinoise_get_sample(&sample), 0);
  // 0 minus 5 wraps to 0xfb in a byte.
  EXPECT_EQ(sample, uint8_t(0x0000 - 0x0005));
  vesk::efinoise_stop();
  EXPECT_EQ(fw.count_calls("CloseEvent"), 1u);
}

TEST_F(EfiNoise, WaitingAtARaisedPriorityFails) {
  ASSERT_EQ(vesk::efinoise_start(), 0);
  // Firmware lets a caller wait for an event only at application level, so the timed sample cannot
  // be taken and the error must reach the caller.
  fw.current_tpl = efi::tpl_notify;
  uint8_t sample = 0;
  int rc = vesk::efinoise_get_sample(&sample);
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::platform));
  EXPECT_EQ(static_cast<uint32_t>(-rc) & 0xff, 0x83u);  // EFI_UNSUPPORTED
  fw.current_tpl = efi::tpl_application;
  vesk::efinoise_stop();
}

}  // namespace
