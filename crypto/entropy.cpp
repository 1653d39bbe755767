/*
 * Turns raw platform noise into seed material: a sample is read, health-tested, then either spent
 * on the start-up test or hashed into the output. entropy_gather does this in one waiting loop,
 * while entropy_gather_begin and entropy_gather_poll spread the same steps over several calls.
 * Both ways share one static source record, so the test runs, the start-up count and a recorded
 * failure carry over from one gathering to the next until entropy_reset.
 */
#include "crypto/entropy.h"

#include "core.h"
#include "crypto/bytes.h"
#include "crypto/sha256.h"

namespace vesk {
namespace {

struct entropy_source_state {
  u32 startup_samples;  // samples taken by the start-up test
  int failure;          // the first failure of the run, sticky
  u8 last_sample;       // repetition count test
  u32 run_length;       // 0 before the first sample
  u8 reference;         // adaptive proportion test
  u32 matches;
  u32 window_position;  // starts full, so the first sample becomes the reference
  u32 sample_counter;   // samples mixed into entropy input
};

constexpr entropy_source_state fresh_source = {.window_position = entropy_proportion_window};
constinit entropy_source_state source = fresh_source;

constexpr int repetition_failure = error_code(errnum::epipe, errfile_entropy, 1);
constexpr int proportion_failure = error_code(errnum::epipe, errfile_entropy, 2);

int fail(int code) {
  source.failure = code;
  return code;
}

// Makes one digest per output block and cuts the last one short. For 48 bytes with SHA-256, bits
// holds 384, counter 1 gives 32 bytes and counter 2 gives the first 16 of its digest.
void hash_df(const digest_descriptor* digest, const void* input, size_t input_length, u8* output,
             size_t output_length, bool xor_into) {
  u8 bits[4];
  store_be32(bits, static_cast<u32>(output_length * 8));
  digest_context context;
  u8 block[digest_max_size];
  for (u8 counter = 1; output_length; ++counter) {
    digest->start(&context);
    digest->feed(&context, &counter, 1);
    digest->feed(&context, bits, sizeof bits);
    digest->feed(&context, input, input_length);
    digest->finish(&context, block);
    size_t take = output_length < digest->digest_size ? output_length : digest->digest_size;
    if (xor_into) {
      // XOR keeps what earlier samples contributed; a copy would leave only the last sample's
      // digest.
      for (size_t k = 0; k < take; ++k) output[k] ^= block[k];
    } else {
      memcpy(output, block, take);
    }
    output += take;
    output_length -= take;
  }
  crypto_bytes::wipe(block, sizeof block);
  crypto_bytes::wipe(&context, sizeof context);
}

}  // namespace

namespace {

// The health tests over one noise byte.
int check_sample(u8 sample, u8* out) {
  // A run_length of 0 keeps the initial last_sample from counting as a match. The 25th equal
  // sample in a row raises run_length to 25, above the cutoff of 24, and fails.
  if (source.run_length && sample == source.last_sample) {
    if (++source.run_length > entropy_repetition_cutoff) return fail(repetition_failure);
  } else {
    source.last_sample = sample;
    source.run_length = 1;
  }

  // The sample that finds the window full becomes the new reference and is not counted as a match.
  // The next 64 are compared with it, and the 52nd match among them fails.
  if (source.window_position == entropy_proportion_window) {
    source.reference = sample;
    source.window_position = 0;
    source.matches = 0;
  } else {
    ++source.window_position;
    if (sample == source.reference && ++source.matches > entropy_proportion_cutoff)
      return fail(proportion_failure);
  }

  *out = sample;
  return 0;
}

// Mixes one checked sample into entropy input.
void mix_sample(u8 sample, u8* out, size_t length) {
  // The counter makes each hash input different. Without it, two equal samples would XOR in the
  // same digest twice and cancel out.
  ++source.sample_counter;
  u8 input[5];
  store_le32(input, source.sample_counter);
  input[4] = sample;
  hash_df(&sha256_digest, input, sizeof input, out, length, true);
  crypto_bytes::wipe(input, sizeof input);
}

// A checked sample goes to the start-up test while it is not through,
// else into the output; true when it went into the output.
bool take_sample(u8 sample, u8* out, size_t length) {
  // The count outlives a gathering, so only the first pays for the test: asked for 148 samples, it
  // draws 51 + 148 = 199 when nothing fails.
  if (source.startup_samples < entropy_startup_samples) {
    ++source.startup_samples;
    return false;
  }
  mix_sample(sample, out, length);
  return true;
}

}  // namespace

int entropy_sample_checked(u8* out) {
  if (source.failure) return source.failure;
  u8 sample;
  int rc = efinoise_get_sample(&sample);
  // A failed read is recorded like a failed health test, so later calls return its code without
  // reading again.
  if (rc) return fail(rc);
  rc = check_sample(sample, out);
  crypto_bytes::wipe(&sample, sizeof sample);
  return rc;
}

int entropy_gather(u32 samples, void* output, size_t length) {
  // Zeroed before the source starts, so that no failure leaves the caller
  // holding whatever the buffer held before.
  u8* out = static_cast<u8*>(output);
  memset(out, 0, length);
  int rc = efinoise_start();
  // A failed start leaves nothing to stop and is not recorded in source.failure, so a later
  // gathering can try again.
  if (rc) return rc;
  u8 sample = 0;
  for (u32 n = 0; n < samples;) {
    rc = entropy_sample_checked(&sample);
    if (rc) break;
    // Samples spent on the start-up test do not advance n.
    if (take_sample(sample, out, length)) ++n;
  }
  efinoise_stop();
  crypto_bytes::wipe(&sample, sizeof sample);
  if (rc) crypto_bytes::wipe(out, length);
  return rc;
}

int entropy_gather_begin(entropy_gathering* gathering, u32 samples, void* output, size_t length) {
  gathering->output = static_cast<u8*>(output);
  gathering->length = length;
  gathering->samples_left = samples;
  memset(output, 0, length);
  int rc = efinoise_start();
  // Records whether there is a source to stop; after a failed start, a cancel does nothing.
  gathering->running = rc == 0;
  return rc;
}

int entropy_gather_poll(entropy_gathering* gathering) {
  int rc = 0;
  u8 sample = 0;
  while (gathering->samples_left) {
    if (source.failure) {
      rc = source.failure;
      break;
    }
    u8 raw;
    int got = efinoise_poll_sample(&raw);
    if (got == 0) {
      crypto_bytes::wipe(&raw, sizeof raw);
      // The source keeps running and the partly mixed output stays in place, so the next poll
      // resumes from samples_left.
      return entropy_gather_pending;
    }
    if (got < 0) {
      rc = fail(got);
      break;
    }
    rc = check_sample(raw, &sample);
    crypto_bytes::wipe(&raw, sizeof raw);
    if (rc) break;
    if (take_sample(sample, gathering->output, gathering->length)) gathering->samples_left--;
  }
  crypto_bytes::wipe(&sample, sizeof sample);
  if (rc) crypto_bytes::wipe(gathering->output, gathering->length);
  // Both success and failure end here. The cancel clears running, so another one later does not
  // stop the source a second time.
  entropy_gather_cancel(gathering);
  return rc;
}

void entropy_gather_cancel(entropy_gathering* gathering) {
  if (gathering->running) efinoise_stop();
  gathering->running = false;
}

void entropy_derive(const digest_descriptor* digest, const void* input, size_t input_length,
                    void* output, size_t output_length) {
  hash_df(digest, input, input_length, static_cast<u8*>(output), output_length, false);
}

// Also clears the sticky failure and the start-up count, so the next gathering runs the start-up
// test again.
void entropy_reset() { source = fresh_source; }

}  // namespace vesk
