/*
 * Checks the HMAC-DRBG by itself, then the whole generator that feeds it from health-tested noise
 * samples. Samples come from a scripted queue in the fake platform, so outputs can be compared
 * with reference vectors and the number of samples taken can be read from what is left. Some tests
 * use the fixture's own state through instantiate, reseed and generate; others run the global
 * system generator through startup, gathering, await and shutdown. The noise queue, the entropy
 * state and the system generator are shared globals, so they must be reset before a new script is
 * queued.
 */
#include "crypto/csprng.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "crypto/entropy.h"
#include "crypto/hmac_drbg.h"
#include "crypto/sha256.h"
#include "crypto_test_util.h"
#include "support/fake_platform.h"

namespace {

using crypto_test::bytes;
using crypto_test::hex;
using crypto_test::unhex;

// The step of 7 is odd, so the byte runs through all 256 values before one returns: 3, 10, 17 and
// so on. Neighbouring samples therefore never match, and no run builds up for the health tests to
// reject.
bytes healthy_noise(size_t count) {
  bytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  return out;
}

// Held at file scope because the fetcher below takes only a buffer and a length, which leaves no
// way to hand it the bytes a test wants.
bytes machine_uuid;
// Copies no more than the buffer holds but returns the full size of the identifier, so a result
// above length would tell the caller that the copy was cut.
int fetch_test_uuid(void* buffer, size_t length) {
  std::memcpy(buffer, machine_uuid.data(), std::min(length, machine_uuid.size()));
  return static_cast<int>(machine_uuid.size());
}

// The fixture puts the shared globals back to a known start before each test and restores the UUID
// fetcher afterwards, so a test may install its own fetcher without affecting the next one.
class Csprng : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::test::reset();
    vesk::entropy_reset();
    vesk::csprng_wipe(&vesk::system_csprng);
    saved_fetch_ = vesk::csprng_fetch_uuid;
  }
  void TearDown() override { vesk::csprng_fetch_uuid = saved_fetch_; }
  // Appends to the queue and does not replace it, so a test can add samples in stages, for example
  // good ones for an instantiation and then bad ones for the reseed.
  void script(const bytes& samples) {
    auto& noise = vesk::test::state().noise;
    noise.insert(noise.end(), samples.begin(), samples.end());
  }
  size_t left() { return vesk::test::state().noise.size(); }
  void instantiate() {
    // The first 51 samples go to the start-up health test and the next 148 to the instantiation,
    // which leaves the queue empty. An ASSERT here ends only this helper, not the test that called
    // it.
    script(healthy_noise(51 + 148));
    ASSERT_EQ(vesk::csprng_instantiate(&state_, nullptr, 0), 0);
  }

  // Starts zeroed, so valid is false until an instantiation succeeds.
  vesk::csprng_state state_ = {};
  vesk::csprng_uuid_fetcher saved_fetch_ = nullptr;
};

// One reference run of the DRBG with its inputs and outputs as hex text: instantiate, an optional
// reseed, then two requests of the same length. The two reseed strings are read only when reseed
// is true.
struct hdrbg_case {
  const char* entropy;  // entropy input followed by the nonce
  const char* personal;
  bool reseed;
  const char* reseed_entropy;
  const char* reseed_additional;
  const char* additional1;
  const char* additional2;
  size_t length;
  const char* output1;
  const char* output2;
};
constexpr hdrbg_case hdrbg_cases[] = {
#include "hdrbg_vectors.inc"
};

TEST(HmacDrbg, AgreesWithTheReferenceOnRandomInputs) {
  for (const hdrbg_case& c : hdrbg_cases) {
    bytes entropy = unhex(c.entropy), personal = unhex(c.personal);
    bytes add1 = unhex(c.additional1), add2 = unhex(c.additional2);
    vesk::hdrbg_state state;
    vesk::hdrbg_instantiate_with(&vesk::sha256_digest, &state, entropy.data(), entropy.size(),
                                 personal.data(), personal.size());
    if (c.reseed) {
      bytes e = unhex(c.reseed_entropy), a = unhex(c.reseed_additional);
      vesk::hdrbg_reseed_with(&vesk::sha256_digest, &state, e.data(), e.size(), a.data(), a.size());
    }
    bytes out(c.length);
    ASSERT_EQ(vesk::hdrbg_produce(&vesk::sha256_digest, &state, add1.data(), add1.size(),
                                  out.data(), out.size()),
              0);
    EXPECT_EQ(hex(out), c.output1) << c.entropy;
    // The second request starts from the state the first one left, so it also checks the update
    // made after output, which a single request could not show.
    ASSERT_EQ(vesk::hdrbg_produce(&vesk::sha256_digest, &state, add2.data(), add2.size(),
                                  out.data(), out.size()),
              0);
    EXPECT_EQ(hex(out), c.output2) << c.entropy;
  }
}

TEST(HmacDrbg, RefusesTheRequestAfterTheReseedIntervalWritingNothing) {
  vesk::hdrbg_state state;
  // Sets the first byte to 1 and the other 31 to zero; the content does not matter here, only the
  // number of requests.
  uint8_t entropy[32] = {1};
  vesk::hdrbg_instantiate_with(&vesk::sha256_digest, &state, entropy, sizeof entropy, nullptr, 0);
  uint8_t out[8];
  for (uint32_t i = 0; i < vesk::hdrbg_reseed_interval; ++i)
    ASSERT_EQ(vesk::hdrbg_produce(&vesk::sha256_digest, &state, nullptr, 0, out, sizeof out), 0)
        << i;
  // The earlier requests left output in the buffer, so it is filled with a marker that would show
  // any byte written by the refused one.
  std::memset(out, 0xee, sizeof out);
  int rc = vesk::hdrbg_produce(&vesk::sha256_digest, &state, nullptr, 0, out, sizeof out);
  EXPECT_EQ(rc, vesk::hdrbg_reseed_required);
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::estale));
  EXPECT_EQ(hex(out, sizeof out), "eeeeeeeeeeeeeeee");
}

// The additional input and the expected output are hex text; a reseed produces no output, so only
// its additional input is used.
struct csprng_op {
  char kind;  // 'g' generate, 'p' generate with prediction resistance, 'r' reseed
  const char* additional;
  size_t length;
  const char* expected;
};
// A case with fewer than four operations leaves the remaining ones zeroed, and the zero kind ends
// its list.
struct csprng_case {
  const char* noise;
  const char* personal;
  csprng_op ops[4];
};
constexpr csprng_case csprng_cases[] = {
#include "csprng_vectors.inc"
};

// The whole generator over scripted noise: start-up tests, per-sample
// Hash_df, the 148-sample instantiate, the 99-sample reseeds and the
// HMAC-DRBG, against the reference. Personalisations of 16 bytes (and
// none) come in as the machine's UUID through the start-up.
TEST_F(Csprng, AgreesWithTheReferenceOverScriptedNoise) {
  for (const csprng_case& c : csprng_cases) {
    // Each case has to begin with an empty queue and no start-up test done, or the samples would
    // be dealt out differently from the reference run.
    vesk::test::reset();
    vesk::entropy_reset();
    bytes personal = unhex(c.personal);
    script(unhex(c.noise));
    vesk::csprng_state* state = &vesk::system_csprng;
    if (personal.size() == 16) {
      machine_uuid = personal;
      vesk::csprng_fetch_uuid = fetch_test_uuid;
      vesk::csprng_startup();
      ASSERT_EQ(vesk::csprng_await(), 0);
    } else if (personal.empty()) {
      // An earlier case may have installed the test fetcher, so the saved one is put back before a
      // start-up without a personalisation.
      vesk::csprng_fetch_uuid = saved_fetch_;
      vesk::csprng_startup();
      ASSERT_EQ(vesk::csprng_await(), 0);
    } else {
      // Other lengths cannot come in as a 16-byte UUID, so they are passed straight to an
      // instantiation of the fixture's state.
      state = &state_;
      ASSERT_EQ(vesk::csprng_instantiate(state, personal.data(), personal.size()), 0);
    }
    ASSERT_TRUE(state->valid) << c.noise;
    for (const csprng_op& op : c.ops) {
      if (!op.kind) break;
      bytes additional = unhex(op.additional);
      if (op.kind == 'r') {
        ASSERT_EQ(vesk::csprng_reseed(state, additional.data(), additional.size()), 0);
        continue;
      }
      bytes out(op.length);
      ASSERT_EQ(vesk::csprng_generate(state, additional.data(), additional.size(), op.kind == 'p',
                                      out.data(), out.size()),
                0);
      EXPECT_EQ(hex(out), op.expected) << "personal " << c.personal;
    }
    // Checked per case, because matching output alone would not show samples queued but never
    // drawn.
    EXPECT_EQ(left(), 0u) << "samples taken differ from the reference";
  }
}

TEST_F(Csprng, RequestsUpTo65535BytesAreServedAndLargerOnesRefused) {
  instantiate();
  // One byte longer than the largest request, so the last byte stays a marker and shows that
  // serving 65535 bytes does not touch index 65535.
  std::vector<uint8_t> out(65536, 0xee);
  EXPECT_EQ(vesk::csprng_generate(&state_, nullptr, 0, false, out.data(), 65535), 0);
  EXPECT_EQ(out[65535], 0xee);
  int rc = vesk::csprng_generate(&state_, nullptr, 0, false, out.data(), 65536);
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::erange));
  // Too long an additional input is refused before it is read.
  const uint64_t too_long = uint64_t{1} << 32;
  // The length claims 4 GiB while the buffer holds 65536 bytes, so the call can only return
  // normally if the length is checked before the data is touched.
  rc = vesk::csprng_generate(&state_, out.data(), too_long, false, out.data(), 16);
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::erange));
  EXPECT_TRUE(
      vesk::error_is(vesk::csprng_reseed(&state_, out.data(), too_long), vesk::errnum::erange));
  EXPECT_TRUE(vesk::error_is(vesk::csprng_instantiate(&state_, out.data(), too_long),
                             vesk::errnum::erange));
  // The state was valid before the refused instantiation, so this shows that a failed one leaves
  // it unusable and does not keep the old generator.
  EXPECT_FALSE(state_.valid);
}

TEST_F(Csprng, TheRequestAfterTheLimitReseedsFirst) {
  instantiate();
  uint8_t out[4];
  // Uses up the whole interval. The queue is already empty after the instantiation, so none of
  // these requests can have drawn a sample.
  for (uint32_t i = 0; i < vesk::hdrbg_reseed_interval; ++i)
    ASSERT_EQ(vesk::csprng_generate(&state_, nullptr, 0, false, out, sizeof out), 0) << i;
  EXPECT_EQ(left(), 0u);
  // A reseed takes 99 samples; the start-up test has already run and is not repeated. The request
  // that follows must take exactly these.
  script(healthy_noise(99));
  EXPECT_EQ(vesk::csprng_generate(&state_, nullptr, 0, false, out, sizeof out), 0);
  EXPECT_EQ(left(), 0u);
  // The reseed sets the counter back to 1 and the request served after it raises it to 2.
  EXPECT_EQ(state_.drbg.reseed_counter, 2u);
}

TEST_F(Csprng, NotInstantiatedRefusesWithInvalidArgument) {
  uint8_t out[16];
  std::memset(out, 0xee, sizeof out);
  EXPECT_TRUE(vesk::error_is(vesk::csprng_generate(&state_, nullptr, 0, false, out, sizeof out),
                             vesk::errnum::einval));
  // Here the buffer is zeroed on refusal, unlike hdrbg_produce past its interval, which leaves the
  // caller's bytes as they were.
  EXPECT_EQ(hex(out, sizeof out), std::string(32, '0'));
  EXPECT_TRUE(vesk::error_is(vesk::csprng_reseed(&state_, nullptr, 0), vesk::errnum::einval));
}

// A health-test failure reaches every caller as an error: never output
// with success, and never partial output.
TEST_F(Csprng, EntropyFailureIsReturnedNotHandedOutAsOutput) {
  instantiate();
  // Thirty equal samples are more than the 24 the repetition test lets pass. Asking for prediction
  // resistance makes this request reseed, so it has to draw them.
  script(bytes(30, 0x00));
  uint8_t out[32];
  std::memset(out, 0xee, sizeof out);
  int rc = vesk::csprng_generate(&state_, nullptr, 0, true, out, sizeof out);
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::epipe));
  EXPECT_EQ(hex(out, sizeof out), std::string(64, '0'));
  // Plenty of good noise is queued now, yet the calls below return the same code, because the
  // entropy failure is remembered and not tried again.
  script(healthy_noise(1000));
  EXPECT_EQ(vesk::csprng_reseed(&state_, nullptr, 0), rc);
  EXPECT_EQ(vesk::csprng_instantiate(&state_, nullptr, 0), rc);
  EXPECT_FALSE(state_.valid);
  EXPECT_TRUE(vesk::error_is(vesk::csprng_generate(&state_, nullptr, 0, false, out, sizeof out),
                             vesk::errnum::einval));
}

TEST_F(Csprng, StartupWithoutEntropyLeavesTheGeneratorUnusable) {
  vesk::test::state().noise_error = vesk::error_code(vesk::errnum::enodev, vesk::errfile_efi_noise);
  vesk::csprng_startup();
  EXPECT_FALSE(vesk::system_csprng.valid);
  EXPECT_EQ(vesk::csprng_system_state(), vesk::csprng_startup_state::failed);
  EXPECT_FALSE(vesk::csprng_ready());
  // Await hands back the error from the failed start-up, so a caller learns the cause and not just
  // that the generator is missing.
  EXPECT_TRUE(vesk::error_is(vesk::csprng_await(), vesk::errnum::enodev));
  uint8_t out[8];
  EXPECT_TRUE(vesk::error_is(vesk::csprng_generate(&vesk::system_csprng, nullptr, 0, false, out, 8),
                             vesk::errnum::einval));
}

TEST_F(Csprng, ShutdownWipesTheSystemGenerator) {
  script(healthy_noise(51 + 148));
  vesk::csprng_startup();
  ASSERT_EQ(vesk::csprng_await(), 0);
  ASSERT_TRUE(vesk::system_csprng.valid);
  vesk::csprng_shutdown(1);
  const vesk::csprng_state zero = {};
  // Compares the full object with a zeroed one, so key or counter bytes left behind by the
  // shutdown would show even though valid is already false.
  EXPECT_EQ(std::memcmp(&vesk::system_csprng, &zero, sizeof zero), 0);
  uint8_t out[8];
  EXPECT_TRUE(vesk::error_is(vesk::csprng_generate(&vesk::system_csprng, nullptr, 0, false, out, 8),
                             vesk::errnum::einval));
}

TEST_F(Csprng, StartupGathersInTheBackgroundFromTheSameSamples) {
  // The generator a foreground instantiation makes from these samples.
  bytes noise = healthy_noise(51 + 148);
  script(noise);
  machine_uuid = bytes(16, 0x5c);
  ASSERT_EQ(vesk::csprng_instantiate(&state_, machine_uuid.data(), machine_uuid.size()), 0);
  uint8_t want[32];
  ASSERT_EQ(vesk::csprng_generate(&state_, nullptr, 0, false, want, sizeof want), 0);

  // The queue and the entropy state are both reset, so the same 199 samples are replayed with the
  // start-up test run again, just as in the foreground instantiation.
  vesk::test::reset();
  vesk::entropy_reset();
  script(noise);
  // A sample is ready on every fourth look only, as a timer tick is.
  vesk::test::state().noise_poll_every = 4;
  vesk::csprng_fetch_uuid = fetch_test_uuid;
  vesk::csprng_startup();
  EXPECT_EQ(vesk::csprng_system_state(), vesk::csprng_startup_state::gathering)
      << "start-up does not wait for the samples";
  // No sample has been taken yet: startup only begins the gathering, and the steps below do the
  // drawing.
  EXPECT_EQ(vesk::test::state().noise.size(), noise.size());
  uint8_t out[32];
  EXPECT_TRUE(vesk::error_is(vesk::csprng_generate(&vesk::system_csprng, nullptr, 0, false, out, sizeof out),
                             vesk::errnum::einval))
      << "not usable before it is instantiated";
  int steps = 0;
  // The bound keeps a gathering that never completes from hanging the test; the assertion after
  // the loop then reports it.
  while (!vesk::csprng_ready() && steps < 10000) {
    vesk::csprng_gather_step(nullptr);
    steps++;
  }
  ASSERT_TRUE(vesk::csprng_ready());
  EXPECT_GT(steps, 100) << "each step takes only the samples that are ready";
  EXPECT_TRUE(vesk::test::state().noise.empty());
  EXPECT_FALSE(vesk::test::state().noise_started) << "the source stops once the samples are in";
  EXPECT_EQ(vesk::csprng_await(), 0);
  // The foreground generator served one request as its first, so the outputs match only if this is
  // also the first one served here; the refused request above must not count.
  ASSERT_EQ(vesk::csprng_generate(&vesk::system_csprng, nullptr, 0, false, out, sizeof out), 0);
  EXPECT_EQ(bytes(out, out + sizeof out), bytes(want, want + sizeof want)) << "the same generator";
  vesk::csprng_shutdown(0);
}

TEST_F(Csprng, AwaitFinishesTheGatheringInTheForeground) {
  script(healthy_noise(51 + 148));
  vesk::test::state().noise_poll_every = 3;
  vesk::csprng_startup();
  EXPECT_FALSE(vesk::csprng_ready());
  // No gather step is called in this test, so await itself has to take the samples, including the
  // looks that find none ready.
  EXPECT_EQ(vesk::csprng_await(), 0);
  EXPECT_TRUE(vesk::csprng_ready());
  vesk::csprng_shutdown(0);
  EXPECT_FALSE(vesk::csprng_ready());
}

}  // namespace
