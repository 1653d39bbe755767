/*
 * Keeps an HMAC-DRBG seeded from the entropy source, either in one blocking call for a caller's
 * state or step by step for system_csprng. On the background path csprng_startup begins the
 * gathering, csprng_gather_step polls it, and startup_finish turns the result into a ready or
 * failed phase. The static startup record carries the buffers and the phase between those calls.
 * Generation needs a state marked valid, and draws fresh entropy when asked to or when the DRBG
 * refuses to go on.
 */
#include "crypto/csprng.h"

#include "core.h"
#include "crypto/bytes.h"
#include "crypto/entropy.h"
#include "crypto/sha256.h"
#include "settings.h"

namespace vesk {
namespace {

constexpr int not_instantiated = error_code(errnum::einval, errfile_drbg, 2);
constexpr int input_too_long = error_code(errnum::erange, errfile_drbg, 3);
constexpr int request_too_large = error_code(errnum::erange, errfile_drbg, 4);

// The "uuid" setting from wherever it is stored (normally SMBIOS).
int fetch_uuid_setting(void* buffer, size_t length) {
  return cfg_fetch_raw(nullptr, &setting_uuid, buffer, length);
}

// Gathers straight into the 32-byte seed, without the derivation step that instantiation has. When
// the gathering fails, the DRBG state is not touched.
int reseed(csprng_state* state, const void* additional, size_t length) {
  u8 entropy[csprng_seed_length];
  int rc = entropy_gather(csprng_reseed_samples, entropy, sizeof entropy);
  if (rc == 0)
    hdrbg_reseed_with(&sha256_digest, &state->drbg, entropy, sizeof entropy, additional, length);
  crypto_bytes::wipe(entropy, sizeof entropy);
  return rc;
}

}  // namespace

constinit csprng_state system_csprng = {};
constinit csprng_uuid_fetcher csprng_fetch_uuid = fetch_uuid_setting;

namespace {

// Instantiates from gathered entropy input, which is wiped.
void instantiate_from(csprng_state* state, u8 (&gathered)[csprng_instantiate_gathered],
                      const void* personal, size_t length) {
  u8 entropy[csprng_seed_length];
  // Hash_df condenses the 48 gathered bytes into the 32-byte seed; one SHA-256 digest fills it.
  entropy_derive(&sha256_digest, gathered, sizeof gathered, entropy, sizeof entropy);
  hdrbg_instantiate_with(&sha256_digest, &state->drbg, entropy, sizeof entropy, personal, length);
  state->reseed_required = 0;
  state->valid = 1;
  crypto_bytes::wipe(gathered, sizeof gathered);
  crypto_bytes::wipe(entropy, sizeof entropy);
}

// The start-up's gathering for `system_csprng`, which runs in the
// background from start-up until the generator is instantiated.
struct system_startup {
  csprng_startup_state phase;
  int failure;
  entropy_gathering gathering;
  u8 gathered[csprng_instantiate_gathered];
  u8 personal[16];
  size_t personal_length;
};
constinit system_startup startup = {};

// Ends the background gathering; rc 0 means that startup.gathered holds complete entropy input.
// The phase becomes ready only after the instantiation, and the personalisation is wiped on both
// paths because it has no further use.
void startup_finish(int rc) {
  if (rc == 0) {
    instantiate_from(&system_csprng, startup.gathered, startup.personal, startup.personal_length);
    startup.phase = csprng_startup_state::ready;
  } else {
    crypto_bytes::wipe(startup.gathered, sizeof startup.gathered);
    startup.failure = rc;
    startup.phase = csprng_startup_state::failed;
  }
  crypto_bytes::wipe(startup.personal, sizeof startup.personal);
}

}  // namespace

int csprng_instantiate(csprng_state* state, const void* personal, size_t length) {
  // Wiping first clears valid, so a failure below leaves a state that refuses to generate.
  csprng_wipe(state);
  if (length > csprng_max_input) return input_too_long;
  u8 gathered[csprng_instantiate_gathered];
  int rc = entropy_gather(csprng_instantiate_samples, gathered, sizeof gathered);
  if (rc == 0) instantiate_from(state, gathered, personal, length);
  crypto_bytes::wipe(gathered, sizeof gathered);
  return rc;
}

int csprng_reseed(csprng_state* state, const void* additional, size_t length) {
  if (!state->valid) return not_instantiated;
  if (length > csprng_max_input) return input_too_long;
  return reseed(state, additional, length);
}

int csprng_generate(csprng_state* state, const void* additional, size_t length,
                    bool prediction_resistance, void* output, size_t output_length) {
  int rc;
  if (!state->valid) {
    rc = not_instantiated;
  } else if (output_length > csprng_max_request) {
    rc = request_too_large;
  } else if (length > csprng_max_input) {
    rc = input_too_long;
  } else {
    // The flag does not carry over from an earlier call; only a refusal by hdrbg_produce in this
    // one sets it.
    state->reseed_required = 0;
    // At most two passes: a refusal for the reseed limit is followed by a
    // reseed, after which the counter is fresh.
    for (int pass = 0; pass < 2; ++pass) {
      if (prediction_resistance || state->reseed_required) {
        rc = reseed(state, additional, length);
        if (rc) break;
        // The reseed has already absorbed the additional input, so the produce call gets none.
        // Without prediction resistance, a refusal in pass 0 leads to pass 1, which reseeds with
        // the input and then produces with length 0.
        additional = nullptr;
        length = 0;
        state->reseed_required = 0;
      }
      rc = hdrbg_produce(&sha256_digest, &state->drbg, additional, length, output, output_length);
      if (rc != hdrbg_reseed_required) break;
      state->reseed_required = 1;
    }
  }
  if (rc) memset(output, 0, output_length > csprng_max_request ? 0 : output_length);
  return rc;
}

void csprng_wipe(csprng_state* state) { crypto_bytes::wipe(state, sizeof *state); }

void csprng_startup() {
  csprng_wipe(&system_csprng);
  startup = system_startup{};
  int length = csprng_fetch_uuid(startup.personal, sizeof startup.personal);
  // The fetcher returns the setting's full length, which can exceed what was copied: 20 becomes
  // 16, and a negative error becomes 0, meaning no personalisation.
  startup.personal_length = length < 0 ? 0 : length > 16 ? 16 : static_cast<size_t>(length);
  // The samples come in the background (csprng_gather_step); start-up does
  // not wait for the noise source.
  int rc = entropy_gather_begin(&startup.gathering, csprng_instantiate_samples, startup.gathered,
                                sizeof startup.gathered);
  if (rc) {
    startup_finish(rc);
    return;
  }
  startup.phase = csprng_startup_state::gathering;
}

void csprng_gather_step(void*) {
  // Once the phase has left gathering, further calls do nothing, so a finished gathering is not
  // instantiated from twice.
  if (startup.phase != csprng_startup_state::gathering) return;
  int rc = entropy_gather_poll(&startup.gathering);
  if (rc != entropy_gather_pending) startup_finish(rc);
}

csprng_startup_state csprng_system_state() { return startup.phase; }

// Both are checked because csprng_wipe on system_csprng clears valid but leaves the phase at
// ready.
bool csprng_ready() { return startup.phase == csprng_startup_state::ready && system_csprng.valid; }

int csprng_await() {
  while (startup.phase == csprng_startup_state::gathering) csprng_gather_step(nullptr);
  if (csprng_ready()) return 0;
  // The failure is 0 when the gathering never began or when the generator was wiped after becoming
  // ready.
  return startup.failure ? startup.failure : not_instantiated;
}

void csprng_shutdown(u32) {
  // The cancel has to precede the wipe, which clears the running flag that tells it to stop the
  // source. The zeroed phase is idle, so a later gather step returns at once.
  entropy_gather_cancel(&startup.gathering);
  crypto_bytes::wipe(&startup, sizeof startup);
  csprng_wipe(&system_csprng);
}

}  // namespace vesk
