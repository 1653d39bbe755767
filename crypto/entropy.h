// The entropy source: health-tested noise samples from the platform,
// condensed into entropy input for the random bit generator.
//
// Two continuous health tests watch every sample: a run of more than 24
// identical samples fails the repetition count test, and more than 51
// matches of a reference sample among the 64 samples after it fail the
// adaptive proportion test. The first failure is sticky: every later
// sample and gather fails with the same code for the rest of the run.
#pragma once

#include "crypto/digest.h"

namespace vesk {

// Health-test limits.
constexpr u32 entropy_repetition_cutoff = 24;
constexpr u32 entropy_proportion_window = 64;
constexpr u32 entropy_proportion_cutoff = 51;
constexpr u32 entropy_startup_samples = 51;

// One health-tested noise byte.
[[nodiscard]] int entropy_sample_checked(u8* out);

// Entropy input: the first call of the run discards the start-up test's
// samples; then each of `samples` checked samples is stretched over the
// whole output with Hash_df and XOR-ed into it. On failure the output is
// zeroed, never handed out in part.
[[nodiscard]] int entropy_gather(u32 samples, void* output, size_t length);

// The same gathering in steps, for a caller that must not wait for the
// noise source: begin starts the source and zeroes the output; each poll
// takes whatever samples are ready and returns `entropy_gather_pending`
// while more are due, then 0 (the source stopped) or the failure (the
// output zeroed). Cancel stops the source of an unfinished gathering.
struct entropy_gathering {
  u8* output;
  size_t length;
  u32 samples_left;
  bool running;
};
constexpr int entropy_gather_pending = 1;
[[nodiscard]] int entropy_gather_begin(entropy_gathering* gathering, u32 samples, void* output,
                                       size_t length);
[[nodiscard]] int entropy_gather_poll(entropy_gathering* gathering);
void entropy_gather_cancel(entropy_gathering* gathering);

// Hash_df: digest(counter, output length in bits as u32 big-endian, input)
// for counter = 1, 2, ..., concatenated and cut to the output length.
void entropy_derive(const digest_descriptor* digest, const void* input, size_t input_length,
                    void* output, size_t output_length);

// Brings the source back to its state at the start of a run.
void entropy_reset();

}  // namespace vesk
