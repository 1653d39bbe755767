// The system random bit generator: HMAC-DRBG with SHA-256 over the
// health-tested entropy source, with automatic and prediction-resistance
// reseeding. `system_csprng` is the one instance; the start-up table
// instantiates it and wipes it at the end.
#pragma once

#include "crypto/hmac_drbg.h"

namespace vesk {

struct csprng_state {
  hdrbg_state drbg;
  u32 reseed_required;
  u32 valid;  // 0: not instantiated
};

// Entropy drawn per instantiate and per reseed.
constexpr u32 csprng_instantiate_samples = 148;
constexpr size_t csprng_instantiate_gathered = 48;
constexpr size_t csprng_seed_length = 32;
constexpr u32 csprng_reseed_samples = 99;
// Largest output of one generate request.
constexpr size_t csprng_max_request = 65535;
// Largest personalisation or additional input.
constexpr u64 csprng_max_input = 0xffffffffu;

extern constinit csprng_state system_csprng;

// A failure (entropy, input too long) leaves the state not instantiated.
[[nodiscard]] int csprng_instantiate(csprng_state* state, const void* personal, size_t length);
[[nodiscard]] int csprng_reseed(csprng_state* state, const void* additional, size_t length);
// Fills the output, or fails and zeroes it (a request refused as too large
// leaves it untouched). Not instantiated: the invalid-argument error; a
// request above `csprng_max_request` or too long an additional input: the
// result-too-large error. An entropy failure during a reseed is returned.
[[nodiscard]] int csprng_generate(csprng_state* state, const void* additional, size_t length,
                                  bool prediction_resistance, void* output, size_t output_length);
void csprng_wipe(csprng_state* state);

// The start-up table pair. Start-up takes the machine's UUID as
// personalisation (none when the machine has no UUID) and starts
// gathering the instantiation's entropy in the background; the generator
// is instantiated once the samples are in, without start-up waiting for
// the noise source. Shutdown stops the gathering and wipes the generator.
void csprng_startup();
void csprng_shutdown(u32 flags);

// Where the background instantiation of `system_csprng` stands.
enum class csprng_startup_state : u8 { idle, gathering, ready, failed };
[[nodiscard]] csprng_startup_state csprng_system_state();
// The step of the gathering process: takes the noise samples that are
// ready, and instantiates `system_csprng` when the last one is in.
void csprng_gather_step(void* unused);
// True once `system_csprng` is instantiated. Until then a generate on it
// fails with the invalid-argument error: a user that cannot go on
// without random bytes waits with csprng_await, one that can takes its
// fall-back.
[[nodiscard]] bool csprng_ready();
// Finishes the gathering in the foreground (waiting for the noise source)
// and returns 0 once `system_csprng` is instantiated, or the failure that
// left it not instantiated.
[[nodiscard]] int csprng_await();

// Where the start-up reads the machine's UUID: copies at most `length`
// bytes of the "uuid" setting and returns the setting's full length, or a
// negative error code when it has none.
using csprng_uuid_fetcher = int (*)(void* buffer, size_t length);
extern constinit csprng_uuid_fetcher csprng_fetch_uuid;

}  // namespace vesk
