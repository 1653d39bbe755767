// Counters of the per-frame work, for the benchmark build (the VESK_BENCH
// build option, off by default): they show where a fetch spends its time.
// In the product every count compiles to nothing and the table is empty.
#pragma once

#include "core/types.h"

#ifndef VESK_BENCH
#define VESK_BENCH 0
#endif

namespace vesk {

constexpr bool bench_build = VESK_BENCH != 0;

enum class bench_counter : u32 {
  device_polls,     // network device polls
  frames_received,  // frames a device handed to the stack
  key_tests,        // console key tests
  port_reads,       // I/O port reads
  port_writes,      // I/O port writes
  ring_notifies,    // doorbell writes of virtio rings
  mmio_reads,       // device memory register reads
  mmio_writes,      // device memory register writes
  count_of,
};

constexpr u32 bench_counter_count = static_cast<u32>(bench_counter::count_of);
constexpr const char* bench_counter_names[bench_counter_count] = {
    "device polls", "frames received", "key tests", "port reads", "port writes", "ring notifies",
    "mmio reads", "mmio writes",
};

extern constinit u64 bench_counts[bench_counter_count];

inline void bench_count(bench_counter which, u64 n = 1) {
  if constexpr (bench_build) bench_counts[static_cast<u32>(which)] += n;
}

// Page memory held now, and the most held since the last clear.
extern constinit u64 bench_page_bytes;
extern constinit u64 bench_page_bytes_peak;

inline void bench_page_memory(u64 released, u64 taken) {
  if constexpr (bench_build) {
    bench_page_bytes = bench_page_bytes - released + taken;
    if (bench_page_bytes > bench_page_bytes_peak) bench_page_bytes_peak = bench_page_bytes;
  }
}

inline void bench_counts_clear() {
  for (u64& count : bench_counts) count = 0;
  bench_page_bytes_peak = bench_page_bytes;
}

}  // namespace vesk
