#pragma once
// The vector leg of the library search: every embedded chunk of a live item held in memory as
// an 8-bit copy and scanned per query. The set is read whole once; afterwards each committed
// change of a chunk, a chunk's vector or an item's liveness (logged by triggers beside the
// chunk generation) is applied to it row by row. It is read whole again only when the log
// cannot say what changed (another program opened the library, or too many changes went by)
// or when the query's dimension differs.
//
// The scan reads each vector as 8-bit integers and keeps, per chunk, a bound on how far that
// estimate can be from the float cosine. The codes are held split in halves of four bits: a
// first pass reads only the high halves (the scan goes at the pace of memory) and bounds each
// estimate from them; the chunks it cannot rule out are read whole, so the chunks kept are
// those a pass over the whole codes keeps. Only the chunks whose bound reaches the float
// results' threshold are scored again, from the stored floats read by rowid, in the same
// summation order as a plain float scan, so the hits and their cosines are exactly what a
// float-only scan gives (equal cosines are ordered by chunk rowid). A small set also keeps its
// floats, so those chunks are scored again from memory, with no read of the database (the
// stored rows are mostly no longer in SQLite's cache by then, and each costs microseconds);
// a large one does not: at a million chunks they would be four times the memory of the copies.
// A set that holds its floats also holds what a shown hit needs of each chunk (its snippet and
// span) and of its item (the title the exact-title check compares), so showing its hits reads
// no chunk or item row either; the log names every change of a chunk's text or span, and of an
// item's title, too, so those copies are as current as the vectors.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

// Chunks below this cosine never count as a match.
inline constexpr float kMinCosine = 0.3f;

// The best chunk of one item for a query. What is shown of the chunk is a ChunkPage, held by a
// small set (held_pages) and read by rowid from a large one's rows.
struct VectorHit {
  std::string media_id;
  float cosine = 0;
  std::int64_t chunk_rowid = 0;
};

// What a shown vector hit shows of its chunk: the first characters of its text, and its span.
struct ChunkPage {
  std::string snippet;  // snippet_from_text of the text ("" for none)
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
};

// A map from rowids to small indexes: an array while the rowids are dense (as SQLite hands
// them out), a hash map for the few beyond it. The array covers a rowid once it would hold at
// least an eighth of the rowids it spans (a map entry costs about ten times an array slot),
// in whatever order the rowids come: a set read newest first starts at its highest rowid.
class RowidIndex {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::uint32_t find(std::int64_t rowid) const;
  void set(std::int64_t rowid, std::uint32_t index);
  void erase(std::int64_t rowid) { set(rowid, kNone); }
  // Gives back the array's room beyond its highest rowid (once a bulk read is done).
  void shrink();
  // The heap it holds, in bytes (the hash map's nodes estimated).
  std::size_t held_bytes() const;

 private:
  // The array size that covers `size` and every mapped rowid below `reach`.
  std::size_t covering(std::uint64_t reach, std::size_t size) const;
  void cover(std::size_t size);

  std::vector<std::uint32_t> dense_;
  std::size_t dense_entries_ = 0;
  std::unordered_map<std::int64_t, std::uint32_t> sparse_;
};

// Unless told otherwise, the first pass over a set of at least this many chunks is read in
// ranges side by side.
inline constexpr std::size_t kChunksReadInParts = 65536;

// A set keeps its floats as long as they take at most this many bytes (40,960 chunks of 384
// dimensions, in whole slabs); one that grows beyond it lets them go until it is read whole again.
inline constexpr std::size_t kFloatsHeldBytes = std::size_t{64} << 20;

struct ChunkScanOptions {
  // Ranges the 8-bit rows are read in side by side; 0: by the set's size and the processors the
  // app may run on (one below kChunksReadInParts chunks).
  std::size_t parts = 0;
};

// The embedded chunks of live items. Searches may scan it at once; an update waits for them.
class ChunkVectors {
 public:
  // Chunks are held in slabs of this many; the floats' budget is counted in whole slabs.
  static constexpr std::size_t kChunksPerSlab = 4096;

  // Reads every chunk; the dimension is the first non-empty vector's length, or
  // fallback_dimension when there is none. The floats are kept while they fit in
  // `floats_held_bytes`.
  static CoreResult<std::shared_ptr<ChunkVectors>> load(sqlite::Database& db, std::size_t fallback_dimension,
                                                        std::size_t floats_held_bytes = kFloatsHeldBytes);

  // Reads these chunks again (each is added, replaced or dropped as its row now says), and
  // every chunk of these items.
  CoreStatus update(sqlite::Database& db, std::span<const std::int64_t> chunk_rowids,
                    std::span<const std::string> media_ids);

  std::size_t dimension() const;
  std::size_t size() const;
  // Whether the floats are in memory, so a query of the set's dimension needs no connection.
  bool holds_floats() const;

  // The chunks the 8-bit scan cannot rule out, in rowid order. Needs no connection.
  struct Candidates {
    std::vector<std::pair<std::int64_t, std::uint32_t>> chunks;  // (rowid, item)
    std::size_t items = 0;
  };
  Candidates candidates(std::span<const float> query, std::size_t k, const ChunkScanOptions& options = {}) const;
  // The candidates scored from their stored floats, read on `db` (the connection the set is
  // current for). Chunks with a zero norm or a cosine below 0.3 (or not finite) are skipped;
  // keeps the first best chunk per item (a later one must be strictly better), then the best k
  // items, highest cosine first.
  CoreResult<std::vector<VectorHit>> rescore(sqlite::Database& db, const Candidates& candidates,
                                             std::span<const float> query, std::size_t k) const;
  // Both from the floats in memory, with no connection: the hits rescore() gives. None when
  // the set does not hold them or the query has another length.
  std::optional<std::vector<VectorHit>> held_best_per_item(std::span<const float> query, std::size_t k,
                                                           const ChunkScanOptions& options = {},
                                                           std::uint64_t* state = nullptr) const;
  // The pages of these chunks (in their order) from memory, as their rows were at `state` (the
  // set's state held_best_per_item's scan saw; each update() changes it); none when the set
  // holds no pages, has changed since, or lacks one of them.
  std::optional<std::vector<ChunkPage>> held_pages(std::span<const std::int64_t> chunk_rowids,
                                                   std::uint64_t state) const;
  // The titles ("" for none) of these hits' items, as held_pages() gives pages.
  std::optional<std::vector<std::string>> held_titles(std::span<const VectorHit> hits, std::uint64_t state) const;
  // The hits for a query of any length: from memory when the set can, else candidates() and
  // rescore().
  CoreResult<std::vector<VectorHit>> best_per_item(sqlite::Database& db, std::span<const float> query,
                                                   std::size_t k, const ChunkScanOptions& options = {}) const;

  // What a set holding pages reads of a chunk's row beside its vector.
  struct HeldRow {
    ChunkPage page;
    std::string_view title;  // valid while the row is
  };

 private:
  struct Chunk {
    std::int64_t rowid = 0;
    std::uint32_t item = 0;  // compact index of the item
    float norm = 0;          // square root of the squared norm summed in vector order; 0: skipped
    float weight = 0;        // the codes' scale over the norm, so a scan needs no division
    float error = 0;         // |vector - 8-bit copy| / |vector|
  };

  Candidates candidates_locked(std::span<const float> query, std::size_t k, const ChunkScanOptions& options) const;
  Candidates other_lengths(std::size_t length) const;
  // Room reused from one chunk to the next.
  struct Scratch {
    std::vector<float> values;
    std::vector<std::int8_t> codes;
  };
  // Adds or replaces a chunk of the item (its rowid and media id) from its stored blob, and
  // its page while the set holds pages; an empty blob drops it.
  void put(std::int64_t rowid, std::int64_t item_rowid, std::string_view media_id, std::span<const std::uint8_t> blob,
           HeldRow page, Scratch& scratch);
  void drop(std::int64_t rowid);
  std::uint32_t item_of(std::int64_t item_rowid, std::string_view media_id, std::string_view title);
  // Lets the floats go when one more chunk would not fit.
  void keep_floats_within_budget();
  std::size_t new_slot();
  // Slot i's packed high and low halves.
  const std::uint8_t* high(std::size_t slot) const;
  const std::uint8_t* low(std::size_t slot) const;
  std::uint8_t* high(std::size_t slot) { return const_cast<std::uint8_t*>(std::as_const(*this).high(slot)); }
  std::uint8_t* low(std::size_t slot) { return const_cast<std::uint8_t*>(std::as_const(*this).low(slot)); }
  const float* floats(std::size_t slot) const;
  float* floats(std::size_t slot) { return const_cast<float*>(std::as_const(*this).floats(slot)); }
  std::vector<VectorHit> score_held(const Candidates& candidates, std::span<const float> query, std::size_t k) const;

  mutable std::shared_mutex mutex_;
  std::size_t dimension_ = 0;
  std::size_t padded_ = 0;  // the 8-bit row length: the dimension rounded up to 64
  // Slot i's chunk and its 8-bit row (zero-padded) as two rows of halves, each in fixed-size
  // slabs so that growing never copies a large buffer. Dropped slots are reused.
  std::vector<Chunk> chunks_;
  std::vector<std::unique_ptr<std::uint8_t[]>> high_slabs_, low_slabs_;
  // Slot i's floats, while the set holds them (float_slabs_ is then as long as the others).
  std::size_t floats_budget_ = 0;
  bool holds_floats_ = false;
  std::vector<std::unique_ptr<float[]>> float_slabs_;
  // Slot i's page, kept and let go with the floats.
  std::vector<ChunkPage> pages_;
  std::uint64_t state_ = 0;
  std::vector<std::uint32_t> free_slots_;
  std::size_t live_ = 0;
  RowidIndex slot_of_;  // chunk rowid to slot
  // Chunks whose vector has another length: only their rowids, scanned from the database when
  // a query of another length comes.
  std::unordered_map<std::int64_t, std::uint32_t> other_lengths_;  // rowid to item
  RowidIndex item_index_;  // media item rowid to compact item index
  std::uint32_t items_ = 0;
  std::vector<std::string> item_ids_;  // compact item index to media id
  std::vector<std::string> item_titles_;  // and to its title, kept with the ids
};

// The cached chunk set with the chunk generation it is current at.
//
// A large library's first read takes seconds, so the app makes it in the background after
// start (expect_warm, then warm on a connection of its own); until it ends, searches get no
// set and answer from their other legs. Without expect_warm the first search reads the set.
class ChunkVectorCache {
 public:
  explicit ChunkVectorCache(std::size_t floats_held_bytes = kFloatsHeldBytes) : floats_held_bytes_(floats_held_bytes) {}

  // The set for a query of this dimension, brought up to date on the caller's read connection
  // (held by the caller, inside its read transaction). A null set while the first read runs
  // in the background.
  CoreResult<std::shared_ptr<const ChunkVectors>> current(sqlite::Database& db, std::size_t dimension);
  // The first read will be made by warm(): searches until then skip the vector leg.
  void expect_warm();
  // The first read, on the caller's connection. A set built meanwhile by a search is kept.
  // On failure searches read the set themselves again.
  CoreStatus warm(sqlite::Database& db);
  // warm() will not run after all: searches read the set themselves again.
  void cancel_warm();
  // current() and the scan, in one call.
  CoreResult<std::vector<VectorHit>> search(sqlite::Database& db, std::span<const float> query, std::size_t k);
  // How many times the whole set was read, and how many times changes were applied to it
  // (tests and benchmarks watch them).
  std::size_t builds() const;
  std::size_t updates() const;

 private:
  CoreStatus rebuild(sqlite::Database& db, std::size_t dimension, std::int64_t generation);

  const std::size_t floats_held_bytes_;
  mutable std::mutex mutex_;
  std::shared_ptr<ChunkVectors> list_;
  std::int64_t generation_ = 0;
  std::size_t builds_ = 0;
  std::size_t updates_ = 0;
  bool warming_ = false;
};

// The chunk generation: changes whenever a chunk, a chunk's vector or the set of live items
// changes (kept by triggers); none when it cannot be read.
std::optional<std::int64_t> chunk_generation(sqlite::Database& db);

// How many generations the change log keeps; a set further behind is read whole again.
inline constexpr std::int64_t kChunkChangesKept = 65536;

}  // namespace quorvane::core
