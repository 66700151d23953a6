#pragma once
// Chunk vectors as 8-bit codes: each value times 127 over the vector's largest magnitude,
// rounded half away from zero, with the scale back and a bound on how far the codes are from the
// vector, relative to its norm. A vector that is not finite (or is all zeros) gets zero codes and
// an unbounded error, so it is always scored again in float.
//
// On processors with AVX2 both steps run four values at a time, with the same operations in the
// same order, so the codes and bounds are the same bits on every machine; `portable` holds the
// plain versions the others must match.
//
// The scan's products of codes are integers, so every version gives the same sums.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quorvane::core {

struct Quantised {
  float scale = 0;
  float error = 0;
};

// The vector's largest magnitude (NaNs passed over) and its norm, the squares summed in four
// interleaved sums.
std::pair<double, double> largest_and_norm(const float* vector, std::size_t length);

// Writes `length` codes to `out`, from the vector's largest_and_norm.
Quantised quantise(const float* vector, std::size_t length, double largest, double norm, std::int8_t* out);

// The products of `query` with `count` rows of codes laid one after another, each `length`
// long (a multiple of 32, zero-padded), into out[0..count). Codes are those quantise() writes,
// within ±127: the fast version relies on it.
void dot_codes(const std::int8_t* query, const std::int8_t* rows, std::size_t count, std::size_t length,
               std::int32_t* out);

namespace portable {
std::pair<double, double> largest_and_norm(const float* vector, std::size_t length);
Quantised quantise(const float* vector, std::size_t length, double largest, double norm, std::int8_t* out);
void dot_codes(const std::int8_t* query, const std::int8_t* rows, std::size_t count, std::size_t length,
               std::int32_t* out);
}  // namespace portable

}  // namespace quorvane::core
