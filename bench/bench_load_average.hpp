#pragma once
// The machine's load beside a benchmark's figures: ratios measured on a busy machine read
// differently from a quiet one's, and a load reads against the processors it is shared by.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/processors.hpp"

namespace quorvane::bench {

// The one-minute load average, or -1 when it cannot be read.
inline double load_average() {
  double load[1] = {-1};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Sets the counter `load_avg` to it and `cores` to the processors the benchmark may run on (its
// affinity set: under taskset, fewer than the machine has).
inline void report_load(benchmark::State& state) {
  state.counters["load_avg"] = load_average();
  state.counters["cores"] = usable_processors();
}

}  // namespace quorvane::bench
