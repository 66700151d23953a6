#pragma once
// The one place test time limits stretch from. Limits are generous already; every limit built
// with scaled() is multiplied by QUORVANE_TEST_TIME_SCALE (a positive number, default 1) and by
// how overloaded the machine is when the process first asks: the one-minute load average per
// processor this process may run on, when above 1 (capped at 10). So a suite pinned to two busy
// cores, or run beside other builds, waits longer instead of failing. The end-to-end tests'
// harness computes the same factor.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace quorvane::testing {

inline double load_factor() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(load / std::max(cpus, 1), 1.0, 10.0);
}

inline double time_scale() {
  static const double scale = [] {
    double value = 1.0;
    if (const char* text = std::getenv("QUORVANE_TEST_TIME_SCALE")) {
      try {
        value = std::stod(text);
      } catch (...) {
      }
      if (!(value > 0)) value = 1.0;
    }
    return value * load_factor();
  }();
  return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(limit);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms.count() * time_scale()));
}

}  // namespace quorvane::testing
