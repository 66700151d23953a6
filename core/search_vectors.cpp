#include "core/search_vectors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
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

}  // namespace

std::optional<std::int64_t> chunk_generation(sqlite::Database& db) {
  auto value = sql::first_value<std::int64_t>(db, "SELECT value FROM library_counters WHERE name = 'chunk_generation'");
  if (!value) return std::nullopt;
  return *value;
}

float* ChunkVectors::next_slot(std::size_t chunk) {
  const std::size_t slot = lane_chunk_.size();
  const std::size_t per_slab = kBlocksPerSlab * kLanes;
  if (slot % per_slab == 0) {
    slabs_.push_back(std::make_unique<float[]>(kBlocksPerSlab * kLanes * dimension_));
  }
  lane_chunk_.push_back(static_cast<std::uint32_t>(chunk));
  const std::size_t in_slab = slot % per_slab;
  return slabs_.back().get() + (in_slab / kLanes) * dimension_ * kLanes + in_slab % kLanes;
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
      first = false;
    }
    Chunk chunk{found->second, row.get<std::int64_t>(1), row.get<std::optional<std::int64_t>>(3),
                row.get<std::optional<std::int64_t>>(4), {}, 0};
    const std::size_t index = list.chunks_.size();
    if (length == list.dimension_ && length > 0) {
      // Decoded straight into its lane; the squared norm is summed in vector order meanwhile.
      float* lane = list.next_slot(index);
      float norm2 = 0;
      for (std::size_t d = 0; d < length; ++d) {
        const float value = little_endian_float(blob.data() + d * 4);
        lane[d * kLanes] = value;
        norm2 += value * value;
      }
      chunk.norm2 = norm2;
    } else {
      chunk.vector = decode_embedding(blob);
    }
    list.chunks_.push_back(std::move(chunk));
    return {};
  });
  if (!read) return core_fail(read.error());
  if (first) list.dimension_ = fallback_dimension;
  return list;
}

void ChunkVectors::consider(std::size_t chunk, float cosine, std::vector<std::pair<std::size_t, float>>& best,
                            std::vector<std::int64_t>& best_of_item) const {
  if (!std::isfinite(cosine) || cosine < kMinCosine) return;
  auto& slot = best_of_item[chunks_[chunk].item];
  if (slot < 0) {
    slot = static_cast<std::int64_t>(best.size());
    best.emplace_back(chunk, cosine);
  } else if (cosine > best[static_cast<std::size_t>(slot)].second) {
    best[static_cast<std::size_t>(slot)] = {chunk, cosine};
  }
}

std::vector<VectorHit> ChunkVectors::best_per_item(std::span<const float> query, std::size_t k) const {
  std::vector<std::pair<std::size_t, float>> best;  // (chunk, cosine) in first-seen item order
  std::vector<std::int64_t> best_of_item(media_ids_.size(), -1);
  if (query.empty()) return {};
  const float query_norm2 = sum_of_squares(query);
  const float query_norm = std::sqrt(query_norm2);

  if (query.size() == dimension_) {
    const std::size_t dim = dimension_;
    const std::size_t slots = lane_chunk_.size();
    const std::size_t per_slab = kBlocksPerSlab * kLanes;
    for (std::size_t block = 0; block * kLanes < slots; ++block) {
      float dots[kLanes] = {};
      const std::size_t first_slot = block * kLanes;
      const float* base = slabs_[first_slot / per_slab].get() + ((first_slot % per_slab) / kLanes) * dim * kLanes;
      for (std::size_t d = 0; d < dim; ++d) {
        const float q = query[d];
        const float* row = base + d * kLanes;
        for (std::size_t lane = 0; lane < kLanes; ++lane) dots[lane] += q * row[lane];
      }
      const std::size_t lanes = std::min(kLanes, slots - first_slot);
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        const std::size_t chunk = lane_chunk_[first_slot + lane];
        const float norm2 = chunks_[chunk].norm2;
        if (query_norm2 == 0 || norm2 == 0) continue;
        consider(chunk, dots[lane] / (query_norm * std::sqrt(norm2)), best, best_of_item);
      }
    }
  } else {
    for (std::size_t chunk = 0; chunk < chunks_.size(); ++chunk) {
      const auto& vector = chunks_[chunk].vector;
      if (vector.size() != query.size()) continue;
      float dot = 0;
      for (std::size_t d = 0; d < vector.size(); ++d) dot += query[d] * vector[d];
      const float norm2 = sum_of_squares(vector);
      if (query_norm2 == 0 || norm2 == 0) continue;
      consider(chunk, dot / (query_norm * std::sqrt(norm2)), best, best_of_item);
    }
  }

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

CoreResult<std::vector<VectorHit>> ChunkVectorCache::search(sqlite::Database& db, std::span<const float> query,
                                                            std::size_t k) {
  auto uncached = [&]() -> CoreResult<std::vector<VectorHit>> {
    auto list = ChunkVectors::load(db, query.size());
    if (!list) return core_fail(list.error());
    return list->best_per_item(query, k);
  };
  // Read before the chunks: a change committed in between makes the next search read again.
  auto generation = chunk_generation(db);
  if (!generation) return uncached();

  std::shared_ptr<const ChunkVectors> list;
  {
    std::lock_guard lock(mutex_);
    if (!list_ || generation_ != *generation || list_->dimension() != query.size()) {
      auto loaded = ChunkVectors::load(db, query.size());
      if (!loaded) return uncached();
      list_ = std::make_shared<const ChunkVectors>(std::move(*loaded));
      generation_ = *generation;
      ++builds_;
    }
    list = list_;
  }
  return list->best_per_item(query, k);
}

std::size_t ChunkVectorCache::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

}  // namespace quorvane::core
