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

void split_codes(const std::int8_t* codes, std::size_t length, std::uint8_t* high, std::uint8_t* low) {
  for (std::size_t d = 0; d < length; d += 64) {
    for (std::size_t j = 0; j < 32; ++j) {
      const std::int8_t a = codes[d + j], b = codes[d + 32 + j];
      // >> of a negative code rounds down, so c = 16 * (c >> 4) + (c & 15) in every case.
      high[d / 2 + j] = static_cast<std::uint8_t>(((a >> 4) + 8) | (((b >> 4) + 8) << 4));
      low[d / 2 + j] = static_cast<std::uint8_t>((a & 15) | ((b & 15) << 4));
    }
  }
}

void dot_halves(const std::int8_t* query, const std::uint8_t* rows, std::size_t count, std::size_t length,
                std::int32_t* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint8_t* row = rows + r * length / 2;
    std::int32_t sum = 0;
    for (std::size_t d = 0; d < length; ++d) {
      const std::uint8_t byte = row[d / 64 * 32 + d % 32];
      const std::int32_t half = d % 64 < 32 ? byte & 15 : byte >> 4;
      sum += std::int32_t{query[d]} * half;
    }
    out[r] = sum;
  }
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

// Per 64 codes the two nibbles of 32 bytes, times the query's codes as the instruction's signed
// operand, summed in pairs into 16 bits: a pair is at most 2 * 15 * 127 and two added at most
// 7,620, so nothing saturates; then summed into 32 bits. Four rows at a time share the query's
// loads and one final reduction.
[[gnu::target("avx2")]]
inline __m256i add_halves(__m256i sum, __m256i first, __m256i second, const std::uint8_t* row) {
  const __m256i nibble = _mm256_set1_epi8(15);
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  const __m256i pairs =
      _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_and_si256(bytes, nibble), first),
                       _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble), second));
  return _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

[[gnu::target("avx2")]]
inline __m256i load_codes(const std::int8_t* codes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
}

[[gnu::target("avx2")]]
void dot_halves_avx2(const std::int8_t* query, const std::uint8_t* rows, std::size_t count, std::size_t length,
                     std::int32_t* out) {
  const std::size_t bytes = length / 2;
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const std::uint8_t* row = rows + r * bytes;
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t d = 0; d < length; d += 64) {
      const __m256i first = load_codes(query + d), second = load_codes(query + d + 32);
      const std::uint8_t* at = row + d / 2;
      s0 = add_halves(s0, first, second, at);
      s1 = add_halves(s1, first, second, at + bytes);
      s2 = add_halves(s2, first, second, at + 2 * bytes);
      s3 = add_halves(s3, first, second, at + 3 * bytes);
    }
    // Lane k of each half ends up with row k's partial sum; the halves added give the four.
    const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(s0, s1), _mm256_hadd_epi32(s2, s3));
    const __m128i four = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r), four);
  }
  for (; r < count; ++r) {
    const std::uint8_t* row = rows + r * bytes;
    __m256i sum = _mm256_setzero_si256();
    for (std::size_t d = 0; d < length; d += 64) {
      sum = add_halves(sum, load_codes(query + d), load_codes(query + d + 32), row + d / 2);
    }
    __m128i four = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    four = _mm_add_epi32(four, _mm_shuffle_epi32(four, 0x4e));
    four = _mm_add_epi32(four, _mm_shuffle_epi32(four, 0xb1));
    out[r] = _mm_cvtsi128_si32(four);
  }
}

// The same products with AVX-512 VNNI, which multiplies 64 halves by their query codes and adds
// each four into 32 bits in one instruction (never saturating): a row of 384 codes is three
// loads. A 512-bit load holds two blocks of 64 codes, its low halves codes 0-31 of each and its
// high halves codes 32-63, so the query is laid out once to match; a last block alone is read
// as 256 bits. Longer rows than kVnniCodes codes go to the AVX2 version.
constexpr std::size_t kVnniCodes = 2048;

// GCC 12 takes the headers' undefined upper halves for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::target("avx512f,avx512bw,avx512vl,avx512vnni")]]
inline __m512i pair_of_codes(const std::int8_t* first, const std::int8_t* second) {
  return _mm512_inserti64x4(_mm512_inserti64x4(_mm512_setzero_si512(), load_codes(first), 0), load_codes(second), 1);
}

[[gnu::target("avx512f,avx512bw,avx512vl,avx512vnni")]]
void dot_halves_vnni(const std::int8_t* query, const std::uint8_t* rows, std::size_t count, std::size_t length,
                     std::int32_t* out) {
  if (length > kVnniCodes) return dot_halves_avx2(query, rows, count, length, out);
  const std::size_t bytes = length / 2, pairs = length / 128;
  const bool last_alone = length % 128 != 0;
  __m512i lows[kVnniCodes / 128] = {}, highs[kVnniCodes / 128] = {};
  for (std::size_t p = 0; p < pairs; ++p) {
    lows[p] = pair_of_codes(query + 128 * p, query + 128 * p + 64);
    highs[p] = pair_of_codes(query + 128 * p + 32, query + 128 * p + 96);
  }
  const __m256i last_low = last_alone ? load_codes(query + 128 * pairs) : _mm256_setzero_si256();
  const __m256i last_high = last_alone ? load_codes(query + 128 * pairs + 32) : _mm256_setzero_si256();
  const __m512i nibble = _mm512_set1_epi8(15);
  const __m256i nibble256 = _mm256_set1_epi8(15);
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint8_t* row = rows + r * bytes;
    __m512i sum = _mm512_setzero_si512();
    for (std::size_t p = 0; p < pairs; ++p) {
      const __m512i halves = _mm512_loadu_si512(row + 64 * p);
      sum = _mm512_dpbusd_epi32(sum, _mm512_and_si512(halves, nibble), lows[p]);
      sum = _mm512_dpbusd_epi32(sum, _mm512_and_si512(_mm512_srli_epi16(halves, 4), nibble), highs[p]);
    }
    __m256i eight = _mm256_add_epi32(_mm512_castsi512_si256(sum), _mm512_extracti64x4_epi64(sum, 1));
    if (last_alone) {
      const __m256i halves = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 64 * pairs));
      eight = _mm256_dpbusd_epi32(eight, _mm256_and_si256(halves, nibble256), last_low);
      eight = _mm256_dpbusd_epi32(eight, _mm256_and_si256(_mm256_srli_epi16(halves, 4), nibble256), last_high);
    }
    __m128i four = _mm_add_epi32(_mm256_castsi256_si128(eight), _mm256_extracti128_si256(eight, 1));
    four = _mm_add_epi32(four, _mm_shuffle_epi32(four, 0x4e));
    four = _mm_add_epi32(four, _mm_shuffle_epi32(four, 0xb1));
    out[r] = _mm_cvtsi128_si32(four);
  }
}
#pragma GCC diagnostic pop

// (c >> 4) + 8 is the top four bits of c + 128, so both halves are masks and shifts of bytes.
[[gnu::target("avx2")]]
void split_codes_avx2(const std::int8_t* codes, std::size_t length, std::uint8_t* high, std::uint8_t* low) {
  const __m256i nibble = _mm256_set1_epi8(15), top = _mm256_set1_epi8(static_cast<char>(0xf0));
  const __m256i offset = _mm256_set1_epi8(static_cast<char>(0x80));
  for (std::size_t d = 0; d < length; d += 64) {
    const __m256i a = load_codes(codes + d), b = load_codes(codes + d + 32);
    const __m256i raised_a = _mm256_xor_si256(a, offset), raised_b = _mm256_xor_si256(b, offset);
    const __m256i highs = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(raised_a, 4), nibble),
                                          _mm256_and_si256(raised_b, top));
    const __m256i lows =
        _mm256_or_si256(_mm256_and_si256(a, nibble), _mm256_and_si256(_mm256_slli_epi16(b, 4), top));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + d / 2), highs);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + d / 2), lows);
  }
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool has_vnni() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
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

void split_codes(const std::int8_t* codes, std::size_t length, std::uint8_t* high, std::uint8_t* low) {
#if defined(__x86_64__)
  if (has_avx2() && length % 64 == 0) return split_codes_avx2(codes, length, high, low);
#endif
  portable::split_codes(codes, length, high, low);
}

void dot_halves(const std::int8_t* query, const std::uint8_t* rows, std::size_t count, std::size_t length,
                std::int32_t* out) {
#if defined(__x86_64__)
  if (has_vnni() && length % 64 == 0) return dot_halves_vnni(query, rows, count, length, out);
  if (has_avx2() && length % 64 == 0) return dot_halves_avx2(query, rows, count, length, out);
#endif
  portable::dot_halves(query, rows, count, length, out);
}

std::vector<DotHalves> dot_halves_versions() {
  std::vector<DotHalves> versions{portable::dot_halves};
#if defined(__x86_64__)
  if (has_avx2()) versions.push_back(dot_halves_avx2);
  if (has_vnni()) versions.push_back(dot_halves_vnni);
#endif
  return versions;
}

}  // namespace quorvane::core
