// The 8-bit codes of chunk vectors: the version this processor runs gives the same bits as the
// portable one (on a processor without AVX2 the two are the same code), for vectors of every
// length around the four-value steps and with the values that take their own paths; and the
// products of codes held in halves give the exact integer sums in every version the processor
// runs, for row counts around the four-row steps, lengths around the wider versions' steps and
// codes at the ends of their range.
#include "core/vector_codes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quorvane::core {
namespace {

bool same_bits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
bool same_bits(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

TEST(VectorCodes, EveryVersionGivesThePortableBits) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> exponent(-40.0f, 40.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Kind {
    const char* name;
    std::function<float(std::size_t)> value;
  };
  const std::vector<Kind> kinds = {
      {"normal", [&](std::size_t) { return normal(random); }},
      {"wide range", [&](std::size_t) { return normal(random) * std::exp2(exponent(random)); }},
      {"ties at the half", [&](std::size_t d) { return static_cast<float>(d % 9) - 4.0f + (d % 2 ? 0.5f : -0.5f); }},
      {"signed zeros and a largest value", [&](std::size_t d) { return d == 2 ? 3.0f : (d % 2 ? -0.0f : 0.0f); }},
      {"all zeros", [&](std::size_t) { return 0.0f; }},
      // The largest value, then a NaN in the same place of a later group of four.
      {"a NaN", [&](std::size_t d) { return d == 1 ? 1e3f : d == 5 ? nan : normal(random); }},
      {"an infinity", [&](std::size_t d) { return d == 3 ? -inf : normal(random); }},
  };
  for (const std::size_t length : {0, 1, 3, 4, 5, 7, 8, 383, 384, 385, 1024}) {
    for (const auto& kind : kinds) {
      std::vector<float> vector(length);
      for (std::size_t d = 0; d < length; ++d) vector[d] = kind.value(d);
      SCOPED_TRACE(std::string(kind.name) + ", length " + std::to_string(length));

      const auto [largest, norm] = largest_and_norm(vector.data(), length);
      const auto [plain_largest, plain_norm] = portable::largest_and_norm(vector.data(), length);
      EXPECT_TRUE(same_bits(largest, plain_largest)) << largest << " against " << plain_largest;
      EXPECT_TRUE(same_bits(norm, plain_norm)) << norm << " against " << plain_norm;

      std::vector<std::int8_t> codes(length + 1, 99), plain_codes(length + 1, 99);
      const auto q = quantise(vector.data(), length, plain_largest, plain_norm, codes.data());
      const auto plain = portable::quantise(vector.data(), length, plain_largest, plain_norm, plain_codes.data());
      EXPECT_EQ(codes, plain_codes);  // the byte past the end included: neither writes it
      EXPECT_TRUE(same_bits(q.scale, plain.scale)) << q.scale << " against " << plain.scale;
      EXPECT_TRUE(same_bits(q.error, plain.error)) << q.error << " against " << plain.error;
    }
  }
}

TEST(VectorCodes, ProductsAreTheExactSums) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> any_code(-127, 127);
  struct Kind {
    const char* name;
    std::function<std::int8_t(std::size_t row, std::size_t d)> query, rows;
  };
  const auto code = [&](std::size_t, std::size_t) { return static_cast<std::int8_t>(any_code(random)); };
  const std::vector<Kind> kinds = {
      {"random", code, code},
      // Codes at the ends of their range, of both signs.
      {"largest alike", [](std::size_t, std::size_t) { return std::int8_t{127}; },
       [](std::size_t row, std::size_t) { return static_cast<std::int8_t>(row % 2 ? -127 : 127); }},
      {"largest opposed", [](std::size_t, std::size_t d) { return static_cast<std::int8_t>(d % 2 ? -127 : 127); },
       [](std::size_t row, std::size_t d) { return static_cast<std::int8_t>((d + row) % 2 ? 127 : -127); }},
      {"zeros in the query", [&](std::size_t, std::size_t d) { return d % 3 ? std::int8_t{0} : code(0, d); }, code},
  };
  // Lengths in whole 128-code pairs, with a 64-code block after them, and beyond the longest
  // rows the widest version takes.
  for (const std::size_t length : {64, 128, 192, 384, 1024, 2112}) {
    for (const std::size_t count : {0, 1, 3, 4, 5, 8, 9}) {
      for (const auto& kind : kinds) {
        SCOPED_TRACE(std::string(kind.name) + ", length " + std::to_string(length) + ", rows " + std::to_string(count));
        std::vector<std::int8_t> query(length), rows(length * count);
        for (std::size_t d = 0; d < length; ++d) query[d] = kind.query(0, d);
        for (std::size_t r = 0; r < count; ++r) {
          for (std::size_t d = 0; d < length; ++d) rows[r * length + d] = kind.rows(r, d);
        }
        std::vector<std::uint8_t> high(length / 2 * count), low(length / 2 * count);
        for (std::size_t r = 0; r < count; ++r) {
          split_codes(rows.data() + r * length, length, high.data() + r * length / 2, low.data() + r * length / 2);
        }
        std::vector<std::uint8_t> plain_high(high.size()), plain_low(low.size());
        for (std::size_t r = 0; r < count; ++r) {
          portable::split_codes(rows.data() + r * length, length, plain_high.data() + r * length / 2,
                                plain_low.data() + r * length / 2);
        }
        EXPECT_EQ(high, plain_high);
        EXPECT_EQ(low, plain_low);
        std::int32_t query_sum = 0;
        for (const std::int8_t value : query) query_sum += value;
        std::vector<std::int32_t> want(count + 1, -1);
        for (std::size_t r = 0; r < count; ++r) {
          std::int64_t sum = 0;
          for (std::size_t d = 0; d < length; ++d) sum += std::int64_t{query[d]} * rows[r * length + d];
          want[r] = static_cast<std::int32_t>(sum);
        }
        // Every version and the one that picks among them, each half's products, and the one slot
        // past the end, which none writes.
        std::vector<DotHalves> versions = dot_halves_versions();
        versions.push_back(dot_halves);
        for (const DotHalves dot : versions) {
          std::vector<std::int32_t> highs(count + 1, -1), lows(count + 1, -1), got(count + 1, -1);
          dot(query.data(), high.data(), count, length, highs.data());
          dot(query.data(), low.data(), count, length, lows.data());
          for (std::size_t r = 0; r < count; ++r) got[r] = 16 * (highs[r] - 8 * query_sum) + lows[r];
          EXPECT_EQ(got, want);
          EXPECT_EQ(highs[count], -1);
          EXPECT_EQ(lows[count], -1);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::core
