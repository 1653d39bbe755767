// HMAC-DRBG (NIST SP 800-90A) over any digest; the key and value are
// digest-size bytes. Callers hold the state and supply the entropy.
//
// Inputs that the standard concatenates (entropy and additional input,
// entropy and personalisation) are passed as two pieces and fed to HMAC
// one after the other, so nothing is copied into a buffer sized by them.
#pragma once

#include "core.h"
#include "crypto/digest.h"

namespace vesk {

struct hdrbg_state {
  u8 value[64];  // V
  u8 key[64];    // Key
  u32 reseed_counter;
};

// Requests between reseeds: the request after the last one is refused.
constexpr u32 hdrbg_reseed_interval = 1024;

// The refusal of `hdrbg_produce` past the reseed interval.
constexpr int hdrbg_reseed_required = error_code(errnum::estale, errfile_drbg, 1);

// V = HMAC(Key, V).
void hdrbg_refresh_value(const digest_descriptor* digest, hdrbg_state* state);
// Key = HMAC(Key, V || byte || first || second).
void hdrbg_refresh_key(const digest_descriptor* digest, hdrbg_state* state, u8 byte,
                       const void* first, size_t first_length, const void* second,
                       size_t second_length);
// The update function over first || second.
void hdrbg_mix(const digest_descriptor* digest, hdrbg_state* state, const void* first,
               size_t first_length, const void* second, size_t second_length);
void hdrbg_reseed_with(const digest_descriptor* digest, hdrbg_state* state, const void* entropy,
                       size_t entropy_length, const void* additional, size_t additional_length);
void hdrbg_instantiate_with(const digest_descriptor* digest, hdrbg_state* state,
                            const void* entropy, size_t entropy_length, const void* personal,
                            size_t personal_length);
// Fails with the reseed-required error (stale class) past the reseed
// interval, writing nothing.
[[nodiscard]] int hdrbg_produce(const digest_descriptor* digest, hdrbg_state* state,
                                const void* additional, size_t additional_length, void* output,
                                size_t output_length);

}  // namespace vesk
