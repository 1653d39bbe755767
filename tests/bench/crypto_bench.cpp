// Throughput of the digests and ciphers on the host: MB/s per algorithm
// over long inputs, and the cost of the WPA passphrase derivation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/aes.h"
#include "crypto/arc4.h"
#include "crypto/kdf.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

namespace {

// Each benchmark prepares its keys and buffers before the timing loop, so that only the algorithm
// is measured, and takes its size from the registered argument through state.range(0). Inputs come
// from one deterministic generator, which keeps runs comparable. Results pass through
// DoNotOptimize so that the compiler cannot drop the work, and the bulk benchmarks report the
// bytes processed to get a throughput.
std::vector<uint8_t> input(size_t length) {
  std::vector<uint8_t> data(length);
  // The bytes run 7, 138, 13 (269 mod 256) and so on. As 131 is odd, each value occurs once in
  // every 256 bytes.
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

void digest_bench(benchmark::State& state, const vesk::digest_descriptor* d) {
  auto data = input(static_cast<size_t>(state.range(0)));
  uint8_t out[vesk::digest_max_size];
  for (auto _ : state) {
    // Start and finish are timed too. With 64 bytes, padding adds a second 64-byte block, so the
    // short case shows the fixed cost that 16384 bytes spread out.
    vesk::digest_context context;
    d->start(&context);
    d->feed(&context, data.data(), data.size());
    d->finish(&context, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_CAPTURE(digest_bench, md5, &vesk::md5_digest)->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(digest_bench, sha1, &vesk::sha1_digest)->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(digest_bench, sha256, &vesk::sha256_digest)->Arg(64)->Arg(16384);

void aes_bench(benchmark::State& state, bool decrypt) {
  const size_t key_length = static_cast<size_t>(state.range(0));
  auto key = input(key_length);
  auto data = input(16384);
  vesk::aes_context context;
  // There is no return here: after an error set before the loop, the library runs the loop zero
  // times.
  if (vesk::aes_set_key(&context, key.data(), key_length) != 0) state.SkipWithError("key");
  for (auto _ : state) {
    // Blocks are processed in place, so each iteration works on the previous one's output. 16384
    // is a multiple of 16, which leaves no partial block.
    for (size_t off = 0; off < data.size(); off += 16) {
      if (decrypt)
        vesk::aes_decrypt_block(&context, &data[off], &data[off], 16);
      else
        vesk::aes_encrypt_block(&context, &data[off], &data[off], 16);
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK_CAPTURE(aes_bench, encrypt, false)->Arg(16)->Arg(32);
BENCHMARK_CAPTURE(aes_bench, decrypt, true)->Arg(16)->Arg(32);

void aes_key_setup(benchmark::State& state) {
  auto key = input(16);
  vesk::aes_context context;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::aes_set_key(&context, key.data(), 16));
    // Makes the compiler treat the key schedule written to the context as observed, so the stores
    // stay.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(aes_key_setup);

void arc4_bench(benchmark::State& state) {
  auto key = input(16);
  auto data = input(16384);
  vesk::arc4_context context;
  if (vesk::arc4_set_key(&context, key.data(), key.size()) != 0) state.SkipWithError("key");
  for (auto _ : state) {
    // The keystream continues from one iteration to the next; key setup stays outside the timing.
    vesk::arc4_crypt(&context, data.data(), data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK(arc4_bench);

// One WPA passphrase: 4096 iterations, 32 bytes of output.
void pbkdf2_wpa(benchmark::State& state) {
  uint8_t psk[32];
  for (auto _ : state) {
    // SHA-1 yields 20 bytes a block, so 32 bytes need two blocks and 2 * 4096 = 8192 HMAC rounds.
    // 21 and 11 are the string lengths without the terminator.
    vesk::kdf_sha1_pbkdf2("correct horse battery", 21, "HomeNetwork", 11, 4096, psk, sizeof psk);
    benchmark::DoNotOptimize(psk);
  }
}
BENCHMARK(pbkdf2_wpa)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
