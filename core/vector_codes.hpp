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
// The scan holds each row of codes split in two halves of four bits, c = 16 * high + low, so a
// first pass can read only the high halves: from them alone the product with a query is known
// to within the low halves' least and most (0 to 15 each), and only the rows that pass are read
// whole. The products are integers, so every version gives the same sums.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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

// The halves of `length` codes (a multiple of 64; codes within ±127, as quantise() writes
// them), each packed as `length / 2` bytes: per 64 codes, byte j holds code j's half in its low
// four bits and code 32 + j's in its high four. A high half is kept as (c >> 4) + 8, so both
// halves run from 0 to 15.
void split_codes(const std::int8_t* codes, std::size_t length, std::uint8_t* high, std::uint8_t* low);

// The products of `query` (`length` codes) with `count` rows of packed halves laid one after
// another, each `length / 2` bytes, into out[0..count): sums of query code times half.
// A row's product with its codes is 16 * (high - 8 * sum of the query) + low.
void dot_halves(const std::int8_t* query, const std::uint8_t* rows, std::size_t count, std::size_t length,
                std::int32_t* out);

// Every version of dot_halves this processor can run, the portable one first; dot_halves runs
// the fastest (AVX-512 VNNI, then AVX2), which take lengths that are multiples of 64.
using DotHalves = void (*)(const std::int8_t* query, const std::uint8_t* rows, std::size_t count, std::size_t length,
                           std::int32_t* out);
std::vector<DotHalves> dot_halves_versions();

namespace portable {
std::pair<double, double> largest_and_norm(const float* vector, std::size_t length);
Quantised quantise(const float* vector, std::size_t length, double largest, double norm, std::int8_t* out);
void split_codes(const std::int8_t* codes, std::size_t length, std::uint8_t* high, std::uint8_t* low);
void dot_halves(const std::int8_t* query, const std::uint8_t* rows, std::size_t count, std::size_t length,
                std::int32_t* out);
}  // namespace portable

}  // namespace quorvane::core
