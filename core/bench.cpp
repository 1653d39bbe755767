/*
 * Holds the zero-initialised counters that the inline functions in core/bench.h update.
 */
#include "core/bench.h"

namespace vesk {

constinit u64 bench_counts[bench_counter_count] = {};
constinit u64 bench_page_bytes = 0;
constinit u64 bench_page_bytes_peak = 0;

}  // namespace vesk
