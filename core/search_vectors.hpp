#pragma once
// The vector leg of the library search: every embedded chunk of a live item held in memory
// and scanned per query. The list is read again only when a chunk, a chunk's vector or the set
// of live items changed (the chunk generation kept by the database moved) or when the query's
// dimension differs; other writes keep it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

// Chunks below this cosine never count as a match.
inline constexpr float kMinCosine = 0.3f;

// The best chunk of one item for a query. The chunk's text is not kept in memory; it is read
// by its rowid for the hits that are shown.
struct VectorHit {
  std::string media_id;
  float cosine = 0;
  std::int64_t chunk_rowid = 0;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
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
    std::uint32_t item = 0;  // index into media_ids_
    std::int64_t rowid = 0;
    std::optional<std::int64_t> start_ms;
    std::optional<std::int64_t> end_ms;
    std::vector<float> vector;  // kept only when its length is not the dimension
    float norm2 = 0;            // squared norm, for vectors of the dimension
  };
  static constexpr std::size_t kLanes = 8;
  static constexpr std::size_t kBlocksPerSlab = 512;  // 4,096 chunks per allocation

  void consider(std::size_t chunk, float cosine, std::vector<std::pair<std::size_t, float>>& best,
                std::vector<std::int64_t>& best_of_item) const;
  // Where the next vector of the dimension goes, allocating a slab when the last one is full.
  float* next_slot(std::size_t chunk);

  std::vector<std::string> media_ids_;
  std::vector<Chunk> chunks_;
  std::size_t dimension_ = 0;
  // Vectors of the dimension, eight chunks side by side per dimension, so eight sums run at
  // once while each one still adds its products in vector order. Filled in fixed-size slabs,
  // decoded straight from the rows, so a rebuild never copies or grows a large buffer.
  std::vector<std::unique_ptr<float[]>> slabs_;
  std::vector<std::uint32_t> lane_chunk_;  // chunk index of each lane slot
};

// The cached chunk list with the chunk generation it was read at.
class ChunkVectorCache {
 public:
  // The vector leg on the caller's read connection (held by the caller).
  CoreResult<std::vector<VectorHit>> search(sqlite::Database& db, std::span<const float> query, std::size_t k);
  // How many times the list was read from the database (tests and benchmarks watch it).
  std::size_t builds() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ChunkVectors> list_;
  std::int64_t generation_ = 0;
  std::size_t builds_ = 0;
};

// The chunk generation: changes whenever a chunk, a chunk's vector or the set of live items
// changes (kept by triggers); none when it cannot be read.
std::optional<std::int64_t> chunk_generation(sqlite::Database& db);

}  // namespace quorvane::core
