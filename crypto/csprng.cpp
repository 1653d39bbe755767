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

int csprng_instantiate(csprng_state* state, const void* personal, size_t length) {
  csprng_wipe(state);
  if (length > csprng_max_input) return input_too_long;
  u8 gathered[csprng_instantiate_gathered];
  u8 entropy[csprng_seed_length];
  int rc = entropy_gather(csprng_instantiate_samples, gathered, sizeof gathered);
  if (rc == 0) {
    entropy_derive(&sha256_digest, gathered, sizeof gathered, entropy, sizeof entropy);
    hdrbg_instantiate_with(&sha256_digest, &state->drbg, entropy, sizeof entropy, personal, length);
    state->reseed_required = 0;
    state->valid = 1;
  }
  crypto_bytes::wipe(gathered, sizeof gathered);
  crypto_bytes::wipe(entropy, sizeof entropy);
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
    state->reseed_required = 0;
    // At most two passes: a refusal for the reseed limit is followed by a
    // reseed, after which the counter is fresh.
    for (int pass = 0; pass < 2; ++pass) {
      if (prediction_resistance || state->reseed_required) {
        rc = reseed(state, additional, length);
        if (rc) break;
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
  u8 uuid[16];
  int length = csprng_fetch_uuid(uuid, sizeof uuid);
  size_t personal_length = length < 0 ? 0 : length > 16 ? 16 : static_cast<size_t>(length);
  // A failure leaves the generator not instantiated; every later generate
  // then fails with the invalid-argument error.
  (void)csprng_instantiate(&system_csprng, uuid, personal_length);
}

void csprng_shutdown(u32) { csprng_wipe(&system_csprng); }

}  // namespace vesk
