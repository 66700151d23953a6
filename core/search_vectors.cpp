#include "core/search_vectors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

#include <sqlite3.h>

#include "core/embedding_store.hpp"
#include "core/sql.hpp"

namespace quorvane::core {

namespace {

constexpr std::string_view kChunks =
    "SELECT c.media_id, c.rowid, c.embedding, c.start_ms, c.end_ms\n"
    "         FROM media_chunks c\n"
    "         JOIN media_items m ON m.id = c.media_id\n"
    "         WHERE m.deleted_at IS NULL AND c.embedding IS NOT NULL";

constexpr std::size_t kRowAlign = 32;

float sum_of_squares(std::span<const float> vector) {
  float sum = 0;
  for (float value : vector) sum += value * value;
  return sum;
}

float little_endian_float(const std::uint8_t* bytes) {
  std::uint32_t bits = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, bytes, 4);
  } else {
    for (std::size_t b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[b]) << (8 * b);
  }
  return std::bit_cast<float>(bits);
}

// A vector as 8-bit integers times a scale, and how far that copy is from the vector,
// relative to its norm. A vector that is not finite gets an unbounded error, so it is always
// scored again in float.
struct Quantised {
  float scale = 0;
  float error = 0;
};

Quantised quantise(const float* vector, std::size_t length, double largest, double norm, std::int8_t* out) {
  if (!std::isfinite(largest) || !std::isfinite(norm) || norm == 0) {
    std::fill(out, out + length, std::int8_t{0});
    return {0, std::numeric_limits<float>::infinity()};
  }
  const double scale = largest / 127.0;
  const double inverse = 127.0 / largest;
  // |x| * inverse never exceeds 127, so no clamp is needed. Rounded by truncation after adding
  // a signed half, which compiles to plain instructions; any rounding keeps the bound, since
  // the residual is measured. Four sums, so the additions need not wait on one another.
  auto one = [&](std::size_t d) {
    const double t = vector[d] * inverse;
    const double q = static_cast<double>(static_cast<int>(t + std::copysign(0.5, t)));
    out[d] = static_cast<std::int8_t>(q);
    const double left = vector[d] - q * scale;
    return left * left;
  };
  double residual2[4] = {};
  std::size_t d = 0;
  for (; d + 4 <= length; d += 4) {
    residual2[0] += one(d);
    residual2[1] += one(d + 1);
    residual2[2] += one(d + 2);
    residual2[3] += one(d + 3);
  }
  for (; d < length; ++d) residual2[0] += one(d);
  const double residual = std::sqrt(residual2[0] + residual2[1] + residual2[2] + residual2[3]);
  // Rounded up, so the bound stays a bound after the conversion to float.
  return {static_cast<float>(scale), static_cast<float>(residual / norm * (1 + 1e-6) + 1e-7)};
}

// The largest magnitude and the norm, in double.
std::pair<double, double> largest_and_norm(const float* vector, std::size_t length) {
  double largest = 0, norm2[4] = {};
  for (std::size_t d = 0; d < length; ++d) {
    const double x = vector[d];
    largest = std::max(largest, std::fabs(x));
    norm2[d % 4] += x * x;
  }
  return {largest, std::sqrt(norm2[0] + norm2[1] + norm2[2] + norm2[3])};
}

// Products of the 8-bit rows; n is a multiple of 32 (rows are zero-padded). Compiled twice, the
// wide version picked at run time on processors that have it.
[[gnu::target_clones("avx2", "default")]]
std::int32_t dot_bytes(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  if (n % kRowAlign != 0) __builtin_unreachable();
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
  return sum;
}

}  // namespace

std::optional<std::int64_t> chunk_generation(sqlite::Database& db) {
  auto value = sql::first_value<std::int64_t>(db, "SELECT value FROM library_counters WHERE name = 'chunk_generation'");
  if (!value) return std::nullopt;
  return *value;
}

std::size_t ChunkVectors::next_slot(std::size_t chunk) {
  const std::size_t slot = slot_chunk_.size();
  if (slot % kChunksPerSlab == 0) {
    float_slabs_.push_back(std::make_unique<float[]>(kChunksPerSlab * dimension_));
    byte_slabs_.push_back(std::make_unique<std::int8_t[]>(kChunksPerSlab * padded_));
  }
  slot_chunk_.push_back(static_cast<std::uint32_t>(chunk));
  return slot;
}

const float* ChunkVectors::floats(std::size_t slot) const {
  return float_slabs_[slot / kChunksPerSlab].get() + (slot % kChunksPerSlab) * dimension_;
}

const std::int8_t* ChunkVectors::bytes(std::size_t slot) const {
  return byte_slabs_[slot / kChunksPerSlab].get() + (slot % kChunksPerSlab) * padded_;
}

CoreResult<ChunkVectors> ChunkVectors::load(sqlite::Database& db, std::size_t fallback_dimension) {
  ChunkVectors list;
  std::unordered_map<std::string, std::uint32_t> item_index;
  bool first = true;
  auto read = sql::each_row(db, kChunks, [&](sqlite::Statement& row) -> CoreStatus {
    std::string id = row.get<std::string>(0);
    auto found = item_index.find(id);
    if (found == item_index.end()) {
      found = item_index.emplace(id, static_cast<std::uint32_t>(list.media_ids_.size())).first;
      list.media_ids_.push_back(std::move(id));
    }
    // Read in place: the bytes stay valid until the next step.
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(row.handle(), 2));
    const std::span<const std::uint8_t> blob(bytes, bytes ? static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), 2)) : 0);
    const std::size_t length = blob.size() / 4;
    if (first) {
      list.dimension_ = length;
      list.padded_ = (length + kRowAlign - 1) / kRowAlign * kRowAlign;
      first = false;
    }
    Chunk chunk{found->second, row.get<std::int64_t>(1), row.get<std::optional<std::int64_t>>(3),
                row.get<std::optional<std::int64_t>>(4), {}, 0, 0, 0, 0};
    const std::size_t index = list.chunks_.size();
    if (length == list.dimension_ && length > 0) {
      // Decoded straight into its slot; the squared norm is summed in vector order meanwhile.
      const std::size_t slot = list.next_slot(index);
      float* floats = list.floats(slot);
      float norm2 = 0;
      for (std::size_t d = 0; d < length; ++d) {
        floats[d] = little_endian_float(blob.data() + d * 4);
        norm2 += floats[d] * floats[d];
      }
      chunk.norm2 = norm2;
      chunk.norm = std::sqrt(norm2);
      const auto [largest, exact_norm] = largest_and_norm(floats, length);
      const auto q = quantise(floats, length, largest, exact_norm, list.bytes(slot));
      chunk.scale = q.scale;
      chunk.error = q.error;
    } else {
      chunk.vector = decode_embedding(blob);
    }
    list.chunks_.push_back(std::move(chunk));
    return {};
  });
  if (!read) return core_fail(read.error());
  if (first) {
    list.dimension_ = fallback_dimension;
    list.padded_ = (fallback_dimension + kRowAlign - 1) / kRowAlign * kRowAlign;
  }
  return list;
}

namespace {

// Keeps the first best chunk of each item: a later chunk must be strictly better.
void consider(std::size_t chunk, std::uint32_t item, float cosine, std::vector<std::pair<std::size_t, float>>& best,
              std::vector<std::int64_t>& best_of_item) {
  if (!std::isfinite(cosine) || cosine < kMinCosine) return;
  auto& at = best_of_item[item];
  if (at < 0) {
    at = static_cast<std::int64_t>(best.size());
    best.emplace_back(chunk, cosine);
  } else if (cosine > best[static_cast<std::size_t>(at)].second) {
    best[static_cast<std::size_t>(at)] = {chunk, cosine};
  }
}

}  // namespace

float ChunkVectors::float_cosine(std::size_t slot, std::span<const float> query, float query_norm) const {
  const float* vector = floats(slot);
  float dot = 0;
  for (std::size_t d = 0; d < dimension_; ++d) dot += query[d] * vector[d];
  return dot / (query_norm * chunks_[slot_chunk_[slot]].norm);
}

std::vector<VectorHit> ChunkVectors::hits_of(std::vector<std::pair<std::size_t, float>> best, std::size_t k) const {
  std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (best.size() > k) best.resize(k);
  std::vector<VectorHit> hits;
  hits.reserve(best.size());
  for (const auto& [chunk, cosine] : best) {
    const Chunk& c = chunks_[chunk];
    hits.push_back({media_ids_[c.item], cosine, c.rowid, c.start_ms, c.end_ms});
  }
  return hits;
}

std::vector<VectorHit> ChunkVectors::scan_other_lengths(std::span<const float> query, std::size_t k) const {
  std::vector<std::pair<std::size_t, float>> best;  // (chunk, cosine) in first-seen item order
  std::vector<std::int64_t> best_of_item(media_ids_.size(), -1);
  const float query_norm2 = sum_of_squares(query);
  const float query_norm = std::sqrt(query_norm2);
  for (std::size_t chunk = 0; chunk < chunks_.size(); ++chunk) {
    const auto& vector = chunks_[chunk].vector;
    if (vector.size() != query.size()) continue;
    float dot = 0;
    for (std::size_t d = 0; d < vector.size(); ++d) dot += query[d] * vector[d];
    const float norm2 = sum_of_squares(vector);
    if (query_norm2 == 0 || norm2 == 0) continue;
    consider(chunk, chunks_[chunk].item, dot / (query_norm * std::sqrt(norm2)), best, best_of_item);
  }
  return hits_of(std::move(best), k);
}

std::vector<VectorHit> ChunkVectors::best_per_item(std::span<const float> query, std::size_t k) const {
  if (query.empty() || k == 0) return {};
  if (query.size() != dimension_) return scan_other_lengths(query, k);
  const float query_norm2 = sum_of_squares(query);
  // A zero query matches nothing; one whose norm overflows gives no finite cosine.
  if (query_norm2 == 0 || !std::isfinite(query_norm2)) return {};
  const float query_norm = std::sqrt(query_norm2);

  const auto [query_largest, query_exact_norm] = largest_and_norm(query.data(), query.size());
  std::vector<std::int8_t> query_bytes(padded_, 0);
  const auto q = quantise(query.data(), query.size(), query_largest, query_exact_norm, query_bytes.data());
  // How far a float cosine may sit from the exact one: rounding in sums of `dimension_` terms.
  const double rounding = 1e-3 + 4.0 * static_cast<double>(dimension_) * std::numeric_limits<float>::epsilon();

  // First pass, over the 8-bit rows: each chunk's estimate and the ceiling of its float cosine;
  // per item, the floor of its best chunk's.
  const std::size_t slots = slot_chunk_.size();
  std::vector<float> ceiling(slots);
  std::vector<double> item_floor(media_ids_.size(), -std::numeric_limits<double>::infinity());
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const Chunk& chunk = chunks_[slot_chunk_[slot]];
    if (chunk.norm2 == 0) {
      ceiling[slot] = -std::numeric_limits<float>::infinity();
      continue;
    }
    const double estimate = static_cast<double>(dot_bytes(query_bytes.data(), bytes(slot), padded_)) * q.scale *
                            chunk.scale / (query_exact_norm * chunk.norm);
    const double error = static_cast<double>(q.error) * (1 + chunk.error) + chunk.error + rounding;
    ceiling[slot] = std::isfinite(error) ? static_cast<float>(estimate + error) : std::numeric_limits<float>::infinity();
    double& floor = item_floor[chunk.item];
    floor = std::max(floor, estimate - error);
  }
  // The k-th best item floor bounds the k-th best cosine from below: a chunk whose ceiling is
  // under it (or under the minimum) can be no shown item's best chunk.
  double threshold = kMinCosine;
  std::vector<double> floors;
  for (double floor : item_floor) {
    if (floor >= kMinCosine) floors.push_back(floor);
  }
  if (floors.size() >= k) {
    std::nth_element(floors.begin(), floors.begin() + static_cast<std::ptrdiff_t>(k - 1), floors.end(), std::greater<>());
    threshold = std::max(threshold, floors[k - 1]);
  }

  // Second pass, in float over the chunks that can still count, in chunk order.
  std::vector<std::pair<std::size_t, float>> best;  // (chunk, cosine) in first-seen item order
  std::vector<std::int64_t> best_of_item(media_ids_.size(), -1);
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (static_cast<double>(ceiling[slot]) < threshold) continue;
    const std::size_t chunk = slot_chunk_[slot];
    consider(chunk, chunks_[chunk].item, float_cosine(slot, query, query_norm), best, best_of_item);
  }
  return hits_of(std::move(best), k);
}

CoreResult<std::shared_ptr<const ChunkVectors>> ChunkVectorCache::current(sqlite::Database& db, std::size_t dimension) {
  // Read before the chunks: a change committed in between makes the next search read again.
  auto generation = chunk_generation(db);
  if (!generation) {
    auto list = ChunkVectors::load(db, dimension);
    if (!list) return core_fail(list.error());
    return std::make_shared<const ChunkVectors>(std::move(*list));
  }
  std::lock_guard lock(mutex_);
  if (!list_ && warming_) return std::shared_ptr<const ChunkVectors>{};
  if (!list_ || generation_ != *generation || list_->dimension() != dimension) {
    auto loaded = ChunkVectors::load(db, dimension);
    if (!loaded) return core_fail(loaded.error());
    list_ = std::make_shared<const ChunkVectors>(std::move(*loaded));
    generation_ = *generation;
    ++builds_;
  }
  return list_;
}

void ChunkVectorCache::expect_warm() {
  std::lock_guard lock(mutex_);
  if (!list_) warming_ = true;
}

void ChunkVectorCache::cancel_warm() {
  std::lock_guard lock(mutex_);
  warming_ = false;
}

CoreStatus ChunkVectorCache::warm(sqlite::Database& db) {
  // Read before the chunks, as in current(); no lock is held while they are read.
  auto generation = chunk_generation(db);
  if (!generation) {
    std::lock_guard lock(mutex_);
    warming_ = false;
    return core_fail(CoreError::sqlite("the chunk generation cannot be read"));
  }
  auto loaded = ChunkVectors::load(db, 0);
  std::lock_guard lock(mutex_);
  warming_ = false;
  if (!loaded) return core_fail(loaded.error());
  if (!list_) {
    list_ = std::make_shared<const ChunkVectors>(std::move(*loaded));
    generation_ = *generation;
    ++builds_;
  }
  return {};
}

CoreResult<std::vector<VectorHit>> ChunkVectorCache::search(sqlite::Database& db, std::span<const float> query,
                                                            std::size_t k) {
  auto list = current(db, query.size());
  if (!list) return core_fail(list.error());
  if (!*list) return std::vector<VectorHit>{};
  return (*list)->best_per_item(query, k);
}

std::size_t ChunkVectorCache::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

}  // namespace quorvane::core
