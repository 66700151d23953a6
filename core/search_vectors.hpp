#pragma once
// The vector leg of the library search: every embedded chunk of a live item held in memory
// and scanned per query, rebuilt from the database only after something was committed
// (SQLite's data version of the read connection moved) or when the query's dimension differs.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core_error.hpp"
#include "core/media_item.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

// Chunks below this cosine never count as a match.
inline constexpr float kMinCosine = 0.3f;

// The best chunk of one item for a query.
struct VectorHit {
  MediaItem item;
  float cosine = 0;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::string text;
};

// One read of the embedded chunks of live items, in the order SQLite returned them.
class ChunkVectors {
 public:
  // Reads every chunk; the dimension is the first chunk's vector length, or fallback_dimension
  // when there is none.
  static CoreResult<ChunkVectors> load(sqlite::Database& db, std::size_t fallback_dimension);

  std::size_t dimension() const { return dimension_; }
  std::size_t size() const { return chunks_.size(); }

  // Cosine of every chunk whose vector has the query's length; chunks with a zero norm or a
  // cosine below 0.3 (or not finite) are skipped. Keeps the first best chunk per item (a later
  // one must be strictly better), then the best k items, highest cosine first.
  std::vector<VectorHit> best_per_item(std::span<const float> query, std::size_t k) const;

 private:
  struct Chunk {
    std::uint32_t item = 0;  // index into items_
    std::optional<std::int64_t> start_ms;
    std::optional<std::int64_t> end_ms;
    std::string text;
    std::vector<float> vector;  // kept only when its length is not the dimension
    float norm2 = 0;            // squared norm, for vectors of the dimension
  };
  static constexpr std::size_t kLanes = 8;

  void consider(std::size_t chunk, float cosine, std::vector<std::pair<std::size_t, float>>& best,
                std::vector<std::int64_t>& best_of_item) const;

  std::vector<MediaItem> items_;
  std::vector<Chunk> chunks_;
  std::size_t dimension_ = 0;
  // Vectors of the dimension, eight chunks side by side per dimension, so eight sums run at
  // once while each one still adds its products in vector order.
  std::vector<float> lanes_;
  std::vector<std::uint32_t> lane_chunk_;  // chunk index of each lane slot
};

// The cached chunk list with the data version it was read at.
class ChunkVectorCache {
 public:
  // The vector leg on the caller's read connection (held by the caller).
  CoreResult<std::vector<VectorHit>> search(sqlite::Database& db, std::span<const float> query, std::size_t k);
  // How many times the list was read from the database (tests and benchmarks watch it).
  std::size_t builds() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ChunkVectors> list_;
  std::int64_t data_version_ = 0;
  std::size_t builds_ = 0;
};

}  // namespace quorvane::core
