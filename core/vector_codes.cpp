#include "core/vector_codes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane::core {

namespace {

// A vector that is not finite or is all zeros: zero codes and an unbounded error.
std::optional<Quantised> without_scale(double largest, double norm, std::size_t length, std::int8_t* out) {
  if (std::isfinite(largest) && std::isfinite(norm) && norm != 0) return std::nullopt;
  std::fill(out, out + length, std::int8_t{0});
  return Quantised{0, std::numeric_limits<float>::infinity()};
}

// One value's code, and the square of what the code leaves of it.
double code_one(float value, double inverse, double scale, std::int8_t& out) {
  const double t = value * inverse;
  const double q = static_cast<double>(static_cast<int>(t + std::copysign(0.5, t)));
  out = static_cast<std::int8_t>(q);
  const double left = value - q * scale;
  return left * left;
}

// The four sums of squared residuals, added in order, as a bound relative to the norm; rounded
// up, so the bound stays a bound after the conversion to float.
Quantised with_bound(double scale, const double (&residual2)[4], double norm) {
  const double residual = std::sqrt(residual2[0] + residual2[1] + residual2[2] + residual2[3]);
  return {static_cast<float>(scale), static_cast<float>(residual / norm * (1 + 1e-6) + 1e-7)};
}

}  // namespace

namespace portable {

Quantised quantise(const float* vector, std::size_t length, double largest, double norm, std::int8_t* out) {
  if (auto odd = without_scale(largest, norm, length, out)) return *odd;
  const double scale = largest / 127.0;
  const double inverse = 127.0 / largest;
  // |x| * inverse never exceeds 127, so no clamp is needed. Rounded by truncation after adding
  // a signed half, which compiles to plain instructions; any rounding keeps the bound, since
  // the residual is measured. Four sums, so the additions need not wait on one another.
  auto one = [&](std::size_t d) { return code_one(vector[d], inverse, scale, out[d]); };
  double residual2[4] = {};
  std::size_t d = 0;
  for (; d + 4 <= length; d += 4) {
    residual2[0] += one(d);
    residual2[1] += one(d + 1);
    residual2[2] += one(d + 2);
    residual2[3] += one(d + 3);
  }
  for (; d < length; ++d) residual2[0] += one(d);
  return with_bound(scale, residual2, norm);
}

std::pair<double, double> largest_and_norm(const float* vector, std::size_t length) {
  double largest = 0, norm2[4] = {};
  for (std::size_t d = 0; d < length; ++d) {
    const double x = vector[d];
    largest = std::max(largest, std::fabs(x));
    norm2[d % 4] += x * x;
  }
  return {largest, std::sqrt(norm2[0] + norm2[1] + norm2[2] + norm2[3])};
}

}  // namespace portable

namespace {

#if defined(__x86_64__)
// The portable versions four values at a time, lane k holding sum k. Reading a million vectors
// at start-up spent a third of its time in them.
[[gnu::target("avx2")]]
Quantised quantise_avx2(const float* vector, std::size_t length, double largest, double norm, std::int8_t* out) {
  if (auto odd = without_scale(largest, norm, length, out)) return *odd;
  const double scale = largest / 127.0;
  const double inverse = 127.0 / largest;
  const __m256d scales = _mm256_set1_pd(scale), inverses = _mm256_set1_pd(inverse);
  const __m256d half = _mm256_set1_pd(0.5), sign = _mm256_set1_pd(-0.0);
  __m256d sums = _mm256_setzero_pd();
  std::size_t d = 0;
  for (; d + 4 <= length; d += 4) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(vector + d));
    const __m256d t = _mm256_mul_pd(x, inverses);
    const __m256d q = _mm256_round_pd(_mm256_add_pd(t, _mm256_or_pd(half, _mm256_and_pd(t, sign))),
                                      _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m128i codes = _mm256_cvttpd_epi32(q);
    const __m128i words = _mm_packs_epi32(codes, codes);
    const std::int32_t packed = _mm_cvtsi128_si32(_mm_packs_epi16(words, words));
    std::memcpy(out + d, &packed, 4);
    const __m256d left = _mm256_sub_pd(x, _mm256_mul_pd(q, scales));
    sums = _mm256_add_pd(sums, _mm256_mul_pd(left, left));
  }
  alignas(32) double residual2[4];
  _mm256_store_pd(residual2, sums);
  for (; d < length; ++d) residual2[0] += code_one(vector[d], inverse, scale, out[d]);
  return with_bound(scale, residual2, norm);
}

[[gnu::target("avx2")]]
std::pair<double, double> largest_and_norm_avx2(const float* vector, std::size_t length) {
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  __m256d largest4 = _mm256_setzero_pd(), sums = _mm256_setzero_pd();
  std::size_t d = 0;
  for (; d + 4 <= length; d += 4) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(vector + d));
    // The new value first: for a NaN there, max gives the other operand, as std::max does.
    largest4 = _mm256_max_pd(_mm256_and_pd(x, magnitude), largest4);
    sums = _mm256_add_pd(sums, _mm256_mul_pd(x, x));
  }
  alignas(32) double lanes[4], norm2[4];
  _mm256_store_pd(lanes, largest4);
  _mm256_store_pd(norm2, sums);
  double largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; d < length; ++d) {
    const double x = vector[d];
    largest = std::max(largest, std::fabs(x));
    norm2[d % 4] += x * x;
  }
  return {largest, std::sqrt(norm2[0] + norm2[1] + norm2[2] + norm2[3])};
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

std::pair<double, double> largest_and_norm(const float* vector, std::size_t length) {
#if defined(__x86_64__)
  if (has_avx2()) return largest_and_norm_avx2(vector, length);
#endif
  return portable::largest_and_norm(vector, length);
}

Quantised quantise(const float* vector, std::size_t length, double largest, double norm, std::int8_t* out) {
#if defined(__x86_64__)
  if (has_avx2()) return quantise_avx2(vector, length, largest, norm, out);
#endif
  return portable::quantise(vector, length, largest, norm, out);
}

}  // namespace quorvane::core
