/*
 * Tests the path from raw noise samples to conditioned entropy: single samples pass a repetition
 * and a proportion test, a gather mixes many of them into an output buffer, and a derivation
 * function stretches or cuts a digest to the wanted length. The fake platform serves the samples
 * from a queue, so each test can place a failure at an exact position. A health failure stays in
 * the entropy state until entropy_reset, which is why tests that go on after one reset first.
 */
#include "crypto/entropy.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/errfile.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto_test_util.h"
#include "support/fake_platform.h"

namespace {

using crypto_test::bytes;
using crypto_test::hex;

// Noise that passes both health tests: no value repeats within 256 samples.
bytes healthy_noise(size_t count, uint8_t start = 0) {
  bytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(start + i);
  return out;
}

// The noise queue and the entropy state are globals, so both are reset before each test; a
// remembered failure would otherwise fail the tests that follow.
class Entropy : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::test::reset();
    vesk::entropy_reset();
  }
  void script(const bytes& samples) {
    auto& noise = vesk::test::state().noise;
    noise.insert(noise.end(), samples.begin(), samples.end());
  }
  size_t left() { return vesk::test::state().noise.size(); }
  // Takes samples until one fails; returns how many passed.
  size_t passing_samples(size_t most, int* failure) {
    for (size_t i = 0; i < most; ++i) {
      uint8_t sample;
      *failure = vesk::entropy_sample_checked(&sample);
      // The failing sample is not counted, so a result of 24 means that the 25th was rejected.
      if (*failure) return i;
    }
    *failure = 0;
    return most;
  }
};

TEST_F(Entropy, RepetitionTestPasses24IdenticalSamplesAndFailsThe25th) {
  script(bytes(24, 0x42));
  // The different value ends the run at 24, so the 25th sample passes as well.
  script({0x43});
  int failure;
  EXPECT_EQ(passing_samples(25, &failure), 25u);

  vesk::entropy_reset();
  script(bytes(25, 0x42));
  EXPECT_EQ(passing_samples(25, &failure), 24u);
  EXPECT_TRUE(vesk::error_is(failure, vesk::errnum::epipe));
}

// The first sample is the reference; the 64 after it are compared. Runs
// stay within 24 so that only the proportion test can fail.
bytes proportion_window(size_t matches) {
  const uint8_t r = 0xa5;
  bytes w = {r};
  size_t left = matches, compared = 0;
  // The first run is 23 because the reference sample before it has the same value and makes it 24,
  // the longest run the repetition test allows. A different byte separates the runs.
  for (size_t run : {23, 24, 24}) {
    size_t take = run < left ? run : left;
    for (size_t i = 0; i < take; ++i, ++compared) w.push_back(r);
    left -= take;
    if (left == 0) break;
    w.push_back(0x01);
    ++compared;
  }
  // Fills up to 64 compared samples with values that differ from each other and from the
  // reference. For 51 matches the runs are 23, 24 and 4 with two separators, 53 in all, so 11
  // fillers follow.
  for (uint8_t other = 0x10; compared < 64; ++compared, ++other) w.push_back(other);
  return w;
}

TEST_F(Entropy, ProportionTestPasses51MatchesInAWindowAndFails52) {
  int failure;
  bytes window = proportion_window(51);
  ASSERT_EQ(window.size(), 65u);
  script(window);
  // The second window would push the count far past the limit if matches carried over, so 130
  // passes show that counting starts afresh after 65 samples.
  script(proportion_window(51));  // the next sample starts a new window
  EXPECT_EQ(passing_samples(130, &failure), 130u);

  vesk::test::reset();
  vesk::entropy_reset();
  window = proportion_window(52);
  script(window);
  size_t passed = passing_samples(65, &failure);
  EXPECT_TRUE(vesk::error_is(failure, vesk::errnum::epipe));
  // 52nd match: reference, 23, other, 24, other, then the fifth of the last run.
  EXPECT_EQ(passed, 1u + 23 + 1 + 24 + 1 + 4);

  // The two tests fail with codes told apart.
  vesk::entropy_reset();
  // Drops the samples left over from the window that was cut short, so the run of 0x42 is the next
  // thing read.
  vesk::test::reset();
  script(bytes(25, 0x42));
  int repetition;
  passing_samples(25, &repetition);
  // Both failures are epipe errors, so the difference must lie in the rest of the code.
  EXPECT_NE(repetition, failure);
}

TEST_F(Entropy, FailureIsStickyForSamplesAndGathers) {
  script(bytes(25, 0x00));
  int failure;
  passing_samples(25, &failure);
  ASSERT_NE(failure, 0);
  // Good samples are available again, so the errors below can only come from the remembered
  // failure.
  script(healthy_noise(1000));
  uint8_t sample = 0x77;
  EXPECT_EQ(vesk::entropy_sample_checked(&sample), failure);
  // A refused sample leaves the caller's byte alone, whereas the failed gather below zeroes its
  // whole output.
  EXPECT_EQ(sample, 0x77);
  bytes out(32, 0xee);
  EXPECT_EQ(vesk::entropy_gather(99, out.data(), out.size()), failure);
  EXPECT_EQ(out, bytes(32, 0));
  EXPECT_FALSE(vesk::test::state().noise_started);
}

TEST_F(Entropy, NoiseSourceErrorsAreReturnedAndTheSampleOneIsSticky) {
  const int broken = vesk::error_code(vesk::errnum::eio, vesk::errfile_efi_noise, 3);
  vesk::test::state().noise_error = broken;
  bytes out(32, 0xee);
  EXPECT_EQ(vesk::entropy_gather(99, out.data(), out.size()), broken);  // at start
  EXPECT_EQ(out, bytes(32, 0));
  uint8_t sample;
  EXPECT_EQ(vesk::entropy_sample_checked(&sample), broken);
  // The source works again from here and has samples queued, so getting the old error once more
  // shows that it was stored.
  vesk::test::state().noise_error = 0;
  script(healthy_noise(200));
  EXPECT_EQ(vesk::entropy_sample_checked(&sample), broken);
}

// A failure part-way through never hands out what was mixed so far.
TEST_F(Entropy, GatherFailingMidwayZeroesTheOutputAndStopsTheSource) {
  // The start-up test takes 51 samples and 40 more are mixed in before the bad run. Its 25th equal
  // byte fails the gather well short of the 148 samples requested.
  script(healthy_noise(51 + 40));
  script(bytes(30, 0x99));
  bytes out(48, 0xee);
  int rc = vesk::entropy_gather(148, out.data(), out.size());
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::epipe));
  EXPECT_EQ(out, bytes(48, 0));
  EXPECT_FALSE(vesk::test::state().noise_started);
}

TEST_F(Entropy, StartupTestRunsOnceThenEachSampleIsMixedIn) {
  // The first gather uses 51 + 148 samples and leaves 99. The second takes just those 99, which
  // shows that the start-up test is not run again.
  script(healthy_noise(51 + 148 + 99));
  bytes first(48), second(32);
  ASSERT_EQ(vesk::entropy_gather(148, first.data(), first.size()), 0);
  EXPECT_EQ(left(), 99u);
  ASSERT_EQ(vesk::entropy_gather(99, second.data(), second.size()), 0);
  EXPECT_EQ(left(), 0u);
  EXPECT_FALSE(vesk::test::state().noise_started);
  EXPECT_NE(first, bytes(48, 0));
  EXPECT_NE(second, bytes(32, 0));
}

TEST_F(Entropy, DeriveIsHashDfOverTheGivenDigest) {
  uint8_t out[48];
  // SHA-256 gives 32 bytes at a time, so 48 bytes take two rounds, with the second cut to 16.
  vesk::entropy_derive(&vesk::sha256_digest, "abc", 3, out, 48);
  EXPECT_EQ(hex(out, 48),
            "d3317e0ef922883de460215a843cbb5b6bae1bc4799c8b472b8164926fa213a7"
            "c52d3b8aea03214a4475b68e7554007d");
  vesk::entropy_derive(&vesk::sha256_digest, "", 0, out, 32);
  EXPECT_EQ(hex(out, 32), "00294d7f4cd010c52fcb674e5b72f31f49c8ed8fd1343e7b397268fd14f0d7ae");
  vesk::entropy_derive(&vesk::sha1_digest, "abc", 3, out, 20);
  EXPECT_EQ(hex(out, 20), "c4932a7cbf74f37e325b6ac6f5759df3e3aadb7d");
}

}  // namespace
