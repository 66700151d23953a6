#pragma once
// The machine's load beside a benchmark's figures: ratios measured on a busy machine read
// differently from a quiet one's.
#include <benchmark/benchmark.h>

#include <cstdlib>

namespace quorvane::bench {

// The one-minute load average, or -1 when it cannot be read.
inline double load_average() {
  double load[1] = {-1};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Sets the counter `load_avg` to it.
inline void report_load(benchmark::State& state) { state.counters["load_avg"] = load_average(); }

}  // namespace quorvane::bench
