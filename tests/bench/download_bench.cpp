// Growth of a download's page memory: an image of 1, 8, 32 or 128 MiB
// delivered in 1460-byte pieces into a page-memory databuf, with and
// without its size announced first (a seek to the end and back, as a
// server's length gives). Reports the bytes that reallocation copied and
// the most page memory held at once, each per byte of the image; with
// page memory that can grow in place, and without.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/databuf.h"
#include "core/heap.h"
#include "support/fake_platform.h"

namespace {

constexpr size_t piece = 1460;

void download(benchmark::State& state) {
  vesk::heap_init();
  const vesk::u64 size = static_cast<vesk::u64>(state.range(0)) << 20;
  const bool announced = state.range(1) != 0;
  // 0: the pages after a block are never free, so growth must move it.
  vesk::test::state().page_grow_in_place = state.range(2) != 0;
  std::vector<vesk::u8> data(piece, 0x5a);
  double copied = 0, peak = 0;
  for (auto _ : state) {
    vesk::test::platform_state& s = vesk::test::state();
    s.page_bytes_copied = 0;
    s.page_bytes_peak = s.page_bytes_live;
    vesk::u64 base = s.page_bytes_live;
    void* memory = nullptr;
    vesk::databuf buffer = vesk::databuf_over(&memory, &vesk::databuf_pages_ops);
    if (announced && vesk::databuf_write(&buffer, size, nullptr, 0) != 0) {
      state.SkipWithError("no space");
      break;
    }
    bool failed = false;
    for (vesk::u64 at = 0; at < size; at += piece) {
      vesk::u64 n = size - at < piece ? size - at : piece;
      if (vesk::databuf_write(&buffer, at, data.data(), n) != 0) {
        failed = true;
        break;
      }
    }
    vesk::databuf_trim(&buffer);
    copied = static_cast<double>(s.page_bytes_copied) / static_cast<double>(size);
    peak = static_cast<double>(s.page_bytes_peak - base) / static_cast<double>(size);
    if (memory) (void)vesk::efi_umem_realloc(memory, 0);
    if (failed) {
      state.SkipWithError("no space");
      break;
    }
  }
  state.counters["copied/image"] = copied;
  state.counters["peak/image"] = peak;
  state.counters["MiB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(download)
    ->ArgNames({"MiB", "announced", "in_place"})
    ->ArgsProduct({{1, 8, 32, 128}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
