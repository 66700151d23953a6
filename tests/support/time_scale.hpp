#pragma once
// The one place test time limits stretch from. Limits are generous already; on a slow or
// loaded machine QUORVANE_TEST_TIME_SCALE (a positive number, default 1) multiplies every
// limit built with scaled(). The end-to-end tests read the same variable.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace quorvane::testing {

inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("QUORVANE_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    try {
      double value = std::stod(text);
      return value > 0 ? value : 1.0;
    } catch (...) {
      return 1.0;
    }
  }();
  return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(limit);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms.count() * time_scale()));
}

}  // namespace quorvane::testing
