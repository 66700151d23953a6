#include "core/search_vectors.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/embedding_store.hpp"
#include "core/sql.hpp"

namespace quorvane::core {

namespace {

std::string chunk_statement() {
  std::string columns;
  for (std::string_view rest = MEDIA_COLUMNS; !rest.empty();) {
    auto comma = rest.find(", ");
    if (!columns.empty()) columns += ", ";
    columns += "m." + std::string(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  return "SELECT " + columns +
         ", c.embedding, c.text, c.start_ms, c.end_ms\n"
         "         FROM media_chunks c\n"
         "         JOIN media_items m ON m.id = c.media_id\n"
         "         WHERE m.deleted_at IS NULL AND c.embedding IS NOT NULL";
}

float sum_of_squares(std::span<const float> vector) {
  float sum = 0;
  for (float value : vector) sum += value * value;
  return sum;
}

}  // namespace

CoreResult<ChunkVectors> ChunkVectors::load(sqlite::Database& db, std::size_t fallback_dimension) {
  static const std::string statement = chunk_statement();
  ChunkVectors list;
  std::vector<std::vector<float>> vectors;
  std::unordered_map<std::string, std::uint32_t> item_index;
  auto read = sql::each_row(db, statement, [&](sqlite::Statement& row) -> CoreStatus {
    std::string id = row.get<std::string>(0);
    auto found = item_index.find(id);
    if (found == item_index.end()) {
      auto item = read_media_row(row);
      if (!item) return core_fail(item.error());
      found = item_index.emplace(std::move(id), static_cast<std::uint32_t>(list.items_.size())).first;
      list.items_.push_back(std::move(*item));
    }
    auto blob = row.column_blob(16);
    vectors.push_back(decode_embedding(blob));
    list.chunks_.push_back({found->second,
                            row.get<std::optional<std::int64_t>>(18),
                            row.get<std::optional<std::int64_t>>(19),
                            row.get<std::string>(17),
                            {},
                            0});
    return {};
  });
  if (!read) return core_fail(read.error());
  list.dimension_ = vectors.empty() ? fallback_dimension : vectors.front().size();
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].size() != list.dimension_) list.chunks_[i].vector = std::move(vectors[i]);
  }
  // Lay the vectors of the dimension out side by side.
  std::size_t count = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) count += vectors[i].size() == list.dimension_ ? 1 : 0;
  const std::size_t dim = list.dimension_;
  const std::size_t blocks = (count + kLanes - 1) / kLanes;
  list.lanes_.assign(blocks * dim * kLanes, 0.0f);
  list.lane_chunk_.reserve(count);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].size() != dim || dim == 0) continue;
    const std::size_t slot = list.lane_chunk_.size();
    const std::size_t block = slot / kLanes;
    const std::size_t lane = slot % kLanes;
    for (std::size_t d = 0; d < dim; ++d) list.lanes_[(block * dim + d) * kLanes + lane] = vectors[i][d];
    list.chunks_[i].norm2 = sum_of_squares(vectors[i]);
    list.lane_chunk_.push_back(static_cast<std::uint32_t>(i));
  }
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
  std::vector<std::int64_t> best_of_item(items_.size(), -1);
  if (query.empty()) return {};
  const float query_norm2 = sum_of_squares(query);
  const float query_norm = std::sqrt(query_norm2);

  if (query.size() == dimension_) {
    const std::size_t dim = dimension_;
    const std::size_t slots = lane_chunk_.size();
    for (std::size_t block = 0; block * kLanes < slots; ++block) {
      float dots[kLanes] = {};
      const float* base = lanes_.data() + block * dim * kLanes;
      for (std::size_t d = 0; d < dim; ++d) {
        const float q = query[d];
        const float* row = base + d * kLanes;
        for (std::size_t lane = 0; lane < kLanes; ++lane) dots[lane] += q * row[lane];
      }
      const std::size_t lanes = std::min(kLanes, slots - block * kLanes);
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        const std::size_t chunk = lane_chunk_[block * kLanes + lane];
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
    hits.push_back({items_[c.item], cosine, c.start_ms, c.end_ms, c.text});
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
  auto version = sql::first_value<std::int64_t>(db, "PRAGMA data_version");
  if (!version || !*version) return uncached();

  std::shared_ptr<const ChunkVectors> list;
  {
    std::lock_guard lock(mutex_);
    if (!list_ || data_version_ != **version || list_->dimension() != query.size()) {
      auto loaded = ChunkVectors::load(db, query.size());
      if (!loaded) return uncached();
      list_ = std::make_shared<const ChunkVectors>(std::move(*loaded));
      data_version_ = **version;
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
