#pragma once
// The vector leg of the library search: every embedded chunk of a live item held in memory
// and scanned per query. The list is read again only when a chunk, a chunk's vector or the set
// of live items changed (the chunk generation kept by the database moved) or when the query's
// dimension differs; other writes keep it.
//
// The scan reads each vector as 8-bit integers (a quarter of the memory traffic) and keeps,
// per chunk, a bound on how far that estimate can be from the float cosine. Only the chunks
// whose bound reaches the float results' threshold are scored again in float, in the same
// summation order as a plain float scan, so the hits and their cosines are exactly what a
// float-only scan gives (the order among equal cosines aside).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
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

// One read of the embedded chunks of live items, in the order SQLite returned them. Read-only
// once loaded, so several searches may scan it at once.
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
    float norm2 = 0;            // squared norm, summed in vector order
    float norm = 0;             // its square root
    float scale = 0;            // the 8-bit copy times this is the vector
    float error = 0;            // |vector - 8-bit copy| / |vector|
  };
  static constexpr std::size_t kChunksPerSlab = 4096;

  // The float cosine, summed exactly as a float-only scan sums it.
  float float_cosine(std::size_t slot, std::span<const float> query, float query_norm) const;
  std::vector<VectorHit> hits_of(std::vector<std::pair<std::size_t, float>> best, std::size_t k) const;
  std::vector<VectorHit> scan_other_lengths(std::span<const float> query, std::size_t k) const;
  // The next slot for a vector of the dimension, allocating slabs as they fill.
  std::size_t next_slot(std::size_t chunk);
  const float* floats(std::size_t slot) const;
  const std::int8_t* bytes(std::size_t slot) const;
  float* floats(std::size_t slot) { return const_cast<float*>(std::as_const(*this).floats(slot)); }
  std::int8_t* bytes(std::size_t slot) { return const_cast<std::int8_t*>(std::as_const(*this).bytes(slot)); }

  std::vector<std::string> media_ids_;
  std::vector<Chunk> chunks_;
  std::size_t dimension_ = 0;
  std::size_t padded_ = 0;  // the 8-bit row length: the dimension rounded up to 32
  // Vectors of the dimension in fixed-size slabs, decoded straight from the rows, so a rebuild
  // never copies or grows a large buffer: the floats for rescoring and the 8-bit rows the scan
  // reads, zero-padded.
  std::vector<std::unique_ptr<float[]>> float_slabs_;
  std::vector<std::unique_ptr<std::int8_t[]>> byte_slabs_;
  std::vector<std::uint32_t> slot_chunk_;  // chunk index of each slot
};

// The cached chunk list with the chunk generation it was read at.
//
// A large library's first read takes seconds, so the app makes it in the background after
// start (expect_warm, then warm on a connection of its own); until it ends, searches get no
// list and answer from their other legs. Without expect_warm the first search reads the list.
class ChunkVectorCache {
 public:
  // The list for a query of this dimension, read on the caller's read connection (held by the
  // caller) when the cached one is stale. The scan itself needs no connection. A null list
  // while the first read runs in the background.
  CoreResult<std::shared_ptr<const ChunkVectors>> current(sqlite::Database& db, std::size_t dimension);
  // The first read will be made by warm(): searches until then skip the vector leg.
  void expect_warm();
  // The first read, on the caller's connection. A list built meanwhile by a search is kept.
  // On failure searches read the list themselves again.
  CoreStatus warm(sqlite::Database& db);
  // warm() will not run after all: searches read the list themselves again.
  void cancel_warm();
  // current() and the scan, in one call.
  CoreResult<std::vector<VectorHit>> search(sqlite::Database& db, std::span<const float> query, std::size_t k);
  // How many times the list was read from the database (tests and benchmarks watch it).
  std::size_t builds() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ChunkVectors> list_;
  std::int64_t generation_ = 0;
  std::size_t builds_ = 0;
  bool warming_ = false;
};

// The chunk generation: changes whenever a chunk, a chunk's vector or the set of live items
// changes (kept by triggers); none when it cannot be read.
std::optional<std::int64_t> chunk_generation(sqlite::Database& db);

}  // namespace quorvane::core
