/*
 * Keeps a key and a value in the caller's state and stretches them into output by repeated HMAC.
 * Instantiation sets fixed starting bytes and then takes the reseed path, so both absorb their
 * input through the same mixing step and leave the request counter at 1. Producing output
 * refreshes the value once per digest-size piece, then mixes again so that the state behind that
 * output is replaced. Each HMAC runs under the key of the moment, so the order of key and value
 * refreshes decides the result.
 */
#include "crypto/hmac_drbg.h"

#include "core.h"
#include "crypto/bytes.h"
#include "crypto/hmac.h"

namespace vesk {

namespace {

// HMAC under the state's key into a scratch block: the key must stay intact
// until the outer digest is done, so the result cannot go straight into it.
struct keyed_hmac {
  const digest_descriptor* digest;
  hdrbg_state* state;
  digest_context context;
  // Passed by address to both start and finish, because an overlong key would be shortened in
  // place and this length changed with it.
  size_t key_length;

  keyed_hmac(const digest_descriptor* d, hdrbg_state* s) : digest(d), state(s) {
    key_length = digest->digest_size;
    hmac_start(digest, &context, state->key, &key_length);
  }
  void feed(const void* data, size_t length) {
    if (length) digest->feed(&context, data, length);
  }
  // Ends the object's use: the context is wiped with the scratch result, so nothing can be fed
  // afterwards.
  void finish_into(u8* destination) {
    u8 result[digest_max_size];
    hmac_finish(digest, &context, state->key, &key_length, result);
    memcpy(destination, result, digest->digest_size);
    crypto_bytes::wipe(result, sizeof result);
    crypto_bytes::wipe(&context, sizeof context);
  }
};

}  // namespace

void hdrbg_refresh_value(const digest_descriptor* digest, hdrbg_state* state) {
  keyed_hmac hmac(digest, state);
  hmac.feed(state->value, digest->digest_size);
  hmac.finish_into(state->value);
}

void hdrbg_refresh_key(const digest_descriptor* digest, hdrbg_state* state, u8 byte,
                       const void* first, size_t first_length, const void* second,
                       size_t second_length) {
  keyed_hmac hmac(digest, state);
  hmac.feed(state->value, digest->digest_size);
  hmac.feed(&byte, 1);
  hmac.feed(first, first_length);
  hmac.feed(second, second_length);
  hmac.finish_into(state->key);
}

void hdrbg_mix(const digest_descriptor* digest, hdrbg_state* state, const void* first,
               size_t first_length, const void* second, size_t second_length) {
  hdrbg_refresh_key(digest, state, 0x00, first, first_length, second, second_length);
  hdrbg_refresh_value(digest, state);
  // Empty input stops after the 0x00 pass; otherwise the 0x01 pass runs under the key and value
  // just made.
  if (first_length + second_length == 0) return;
  hdrbg_refresh_key(digest, state, 0x01, first, first_length, second, second_length);
  hdrbg_refresh_value(digest, state);
}

void hdrbg_reseed_with(const digest_descriptor* digest, hdrbg_state* state, const void* entropy,
                       size_t entropy_length, const void* additional, size_t additional_length) {
  hdrbg_mix(digest, state, entropy, entropy_length, additional, additional_length);
  state->reseed_counter = 1;
}

void hdrbg_instantiate_with(const digest_descriptor* digest, hdrbg_state* state,
                            const void* entropy, size_t entropy_length, const void* personal,
                            size_t personal_length) {
  memset(state->key, 0x00, sizeof state->key);
  memset(state->value, 0x00, sizeof state->value);
  // With a 20-byte digest, the remaining 44 bytes stay zero.
  memset(state->value, 0x01, digest->digest_size);
  hdrbg_reseed_with(digest, state, entropy, entropy_length, personal, personal_length);
}

int hdrbg_produce(const digest_descriptor* digest, hdrbg_state* state, const void* additional,
                  size_t additional_length, void* output, size_t output_length) {
  // The counter starts at 1 and grows after each request, so 1024 requests pass before a reseed is
  // needed.
  if (state->reseed_counter > hdrbg_reseed_interval) return hdrbg_reseed_required;
  if (additional_length) hdrbg_mix(digest, state, additional, additional_length, nullptr, 0);
  u8* out = static_cast<u8*>(output);
  while (output_length) {
    // With a 20-byte digest, 50 bytes take three refreshes, giving 20, 20 and 10 bytes.
    hdrbg_refresh_value(digest, state);
    size_t take = output_length < digest->digest_size ? output_length : digest->digest_size;
    memcpy(out, state->value, take);
    out += take;
    output_length -= take;
  }
  // Runs without additional input too, refreshing key and value once.
  hdrbg_mix(digest, state, additional, additional_length, nullptr, 0);
  ++state->reseed_counter;
  return 0;
}

}  // namespace vesk
