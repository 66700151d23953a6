#include "core/search_vectors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ranges>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "core/embedding_store.hpp"
#include "core/search_text.hpp"
#include "core/sql.hpp"
#include "core/vector_codes.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/processors.hpp"

namespace quorvane::core {

namespace {

constexpr std::string_view kChunks =
    "SELECT c.rowid, m.rowid, m.id, c.embedding\n"
    "         FROM media_chunks c\n"
    "         JOIN media_items m ON m.id = c.media_id\n"
    "         WHERE m.deleted_at IS NULL AND c.embedding IS NOT NULL";
// What a set holding pages reads besides (a large set's read would copy every text for nothing).
constexpr std::string_view kChunksWithPages =
    "SELECT c.rowid, m.rowid, m.id, c.embedding, c.text, c.start_ms, c.end_ms, m.title\n"
    "         FROM media_chunks c\n"
    "         JOIN media_items m ON m.id = c.media_id\n"
    "         WHERE m.deleted_at IS NULL AND c.embedding IS NOT NULL";
constexpr std::string_view kChunkByRowid =
    "SELECT m.rowid, m.id, c.embedding, c.text, c.start_ms, c.end_ms, m.title\n"
    "         FROM media_chunks c\n"
    "         JOIN media_items m ON m.id = c.media_id\n"
    "         WHERE c.rowid = ?1 AND m.deleted_at IS NULL AND c.embedding IS NOT NULL";
constexpr std::string_view kChunksOfItem = "SELECT rowid FROM media_chunks WHERE media_id = ?1";
// Driven by the list, in its (rowid) order.
constexpr std::string_view kStoredVectors =
    "SELECT c.rowid, c.embedding, c.media_id FROM json_each(?1) j\n"
    "         CROSS JOIN media_chunks c ON c.rowid = j.value";
constexpr std::string_view kChanges =
    "SELECT chunk_rowid, media_id FROM chunk_changes WHERE generation > ?1 AND generation <= ?2";

constexpr std::size_t kRowAlign = 64;
// Products of this many rows are made in one call, then turned into bounds.
constexpr std::size_t kDotsAtOnce = 256;
// Unless told otherwise, the first pass of a large set is split in ranges of at least this
// many chunks, at most kMostParts of them (and at most one per two processors).
constexpr std::size_t kSlotsPerPart = kChunksReadInParts / 2;
constexpr std::size_t kMostParts = 4;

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

// The blob of column `column` of the current row, in place: valid until the next step.
std::span<const std::uint8_t> blob_of(sqlite::Statement& row, int column) {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(row.handle(), column));
  return {bytes, bytes ? static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), column)) : 0};
}

// The text of column `column` of the current row, in place: valid until the next step.
std::string_view text_of(sqlite::Statement& row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row.handle(), column));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), column)))
              : std::string_view();
}

// What a set holding pages keeps of a row whose text, span and item title are its columns
// `column` on.
ChunkVectors::HeldRow held_row_of(sqlite::Statement& row, int column) {
  return {{snippet_from_text(text_of(row, column)), row.get<std::optional<std::int64_t>>(column + 1),
           row.get<std::optional<std::int64_t>>(column + 2)},
          text_of(row, column + 3)};
}

// Keeps the first best chunk of each item: a later chunk must be strictly better.
void consider(VectorHit hit, std::uint32_t item, std::vector<VectorHit>& best, std::vector<std::int64_t>& best_of_item) {
  if (!std::isfinite(hit.cosine) || hit.cosine < kMinCosine) return;
  auto& at = best_of_item[item];
  if (at < 0) {
    at = static_cast<std::int64_t>(best.size());
    best.push_back(std::move(hit));
  } else if (hit.cosine > best[static_cast<std::size_t>(at)].cosine) {
    best[static_cast<std::size_t>(at)] = std::move(hit);
  }
}

}  // namespace

std::uint32_t RowidIndex::find(std::int64_t rowid) const {
  if (rowid >= 0 && static_cast<std::uint64_t>(rowid) < dense_.size()) return dense_[static_cast<std::size_t>(rowid)];
  auto found = sparse_.find(rowid);
  return found == sparse_.end() ? kNone : found->second;
}

std::size_t RowidIndex::covering(std::uint64_t reach, std::size_t size) const {
  for (const auto& [mapped, _] : sparse_) {
    if (mapped >= 0 && static_cast<std::uint64_t>(mapped) < reach) {
      size = std::max(size, static_cast<std::size_t>(mapped) + 1);
    }
  }
  return size;
}

void RowidIndex::cover(std::size_t size) {
  dense_.resize(size, kNone);
  // Rowids the array now covers leave the hash map.
  for (auto it = sparse_.begin(); it != sparse_.end();) {
    if (it->first >= 0 && static_cast<std::uint64_t>(it->first) < dense_.size()) {
      dense_[static_cast<std::size_t>(it->first)] = it->second;
      ++dense_entries_;
      it = sparse_.erase(it);
    } else {
      ++it;
    }
  }
}

void RowidIndex::set(std::int64_t rowid, std::uint32_t index) {
  if (rowid >= 0 && static_cast<std::uint64_t>(rowid) < dense_.size()) {
    std::uint32_t& slot = dense_[static_cast<std::size_t>(rowid)];
    if (slot == kNone && index != kNone) ++dense_entries_;
    if (slot != kNone && index == kNone) --dense_entries_;
    slot = index;
    return;
  }
  if (index == kNone) {
    sparse_.erase(rowid);
    return;
  }
  // Beyond the array: it grows to cover the rowid when it would still hold an eighth of what
  // it spans, so a few far-off rowids cannot make it large.
  const std::uint64_t entries = dense_entries_ + sparse_.size() + 1;
  const std::uint64_t reach = 8 * entries + 65536;
  if (rowid >= 0 && static_cast<std::uint64_t>(rowid) < reach) {
    const auto at = static_cast<std::size_t>(rowid);
    sparse_.erase(rowid);
    // Far enough for the mapped rowids within reach too, so that none of them stays behind.
    cover(covering(reach, std::max(at + 1, dense_.size() + dense_.size() / 2)));
    dense_[at] = index;
    ++dense_entries_;
    return;
  }
  sparse_[rowid] = index;
}

void RowidIndex::shrink() {
  // The map's rowids the array can take at the count now held: a read from the highest rowid
  // down leaves the first ones it met in the map.
  const std::uint64_t reach = 8 * (dense_entries_ + sparse_.size()) + 65536;
  std::size_t size = covering(reach, dense_.size());
  if (size > dense_.size()) cover(size);
  while (size > 0 && dense_[size - 1] == kNone) --size;
  dense_.resize(size);
  dense_.shrink_to_fit();
  sparse_.rehash(0);  // buckets left from rowids the array took over
}

std::size_t RowidIndex::held_bytes() const {
  // A node holds the pair and a link, rounded up by the allocator; a bucket is a pointer.
  constexpr std::size_t kNodeBytes = 32;
  return dense_.capacity() * sizeof(std::uint32_t) + sparse_.size() * kNodeBytes +
         sparse_.bucket_count() * sizeof(void*);
}

std::optional<std::int64_t> chunk_generation(sqlite::Database& db) {
  auto value = sql::first_value<std::int64_t>(db, "SELECT value FROM library_counters WHERE name = 'chunk_generation'");
  if (!value) return std::nullopt;
  return *value;
}

std::size_t ChunkVectors::dimension() const {
  std::shared_lock lock(mutex_);
  return dimension_;
}

std::size_t ChunkVectors::size() const {
  std::shared_lock lock(mutex_);
  return live_ + other_lengths_.size();
}

bool ChunkVectors::holds_floats() const {
  std::shared_lock lock(mutex_);
  return holds_floats_;
}

void ChunkVectors::keep_floats_within_budget() {
  if (!holds_floats_) return;
  if ((float_slabs_.size() + 1) * kChunksPerSlab * dimension_ * sizeof(float) <= floats_budget_) return;
  holds_floats_ = false;
  float_slabs_.clear();
  float_slabs_.shrink_to_fit();
  std::vector<ChunkPage>().swap(pages_);
  // The ids serve only scoring from the floats; a string each is tens of megabytes at a million.
  std::vector<std::string>().swap(item_ids_);
  std::vector<std::string>().swap(item_titles_);
}

std::size_t ChunkVectors::new_slot() {
  if (!free_slots_.empty()) {
    const std::size_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
  }
  const std::size_t slot = chunks_.size();
  if (slot % kChunksPerSlab == 0) {
    high_slabs_.push_back(std::make_unique<std::uint8_t[]>(kChunksPerSlab * padded_ / 2));
    low_slabs_.push_back(std::make_unique<std::uint8_t[]>(kChunksPerSlab * padded_ / 2));
    keep_floats_within_budget();
    // Every slot's floats are written before they are read.
    if (holds_floats_) float_slabs_.push_back(std::make_unique_for_overwrite<float[]>(kChunksPerSlab * dimension_));
  }
  chunks_.emplace_back();
  if (holds_floats_) pages_.emplace_back();
  return slot;
}

const std::uint8_t* ChunkVectors::high(std::size_t slot) const {
  return high_slabs_[slot / kChunksPerSlab].get() + (slot % kChunksPerSlab) * padded_ / 2;
}

const std::uint8_t* ChunkVectors::low(std::size_t slot) const {
  return low_slabs_[slot / kChunksPerSlab].get() + (slot % kChunksPerSlab) * padded_ / 2;
}

const float* ChunkVectors::floats(std::size_t slot) const {
  return float_slabs_[slot / kChunksPerSlab].get() + (slot % kChunksPerSlab) * dimension_;
}

std::uint32_t ChunkVectors::item_of(std::int64_t item_rowid, std::string_view media_id, std::string_view title) {
  std::uint32_t item = item_index_.find(item_rowid);
  if (item == RowidIndex::kNone) {
    item = items_++;
    item_index_.set(item_rowid, item);
    if (holds_floats_) {
      item_ids_.emplace_back(media_id);
      item_titles_.emplace_back(title);
    }
  } else if (holds_floats_) {
    if (item_ids_[item] != media_id) item_ids_[item] = media_id;
    if (item_titles_[item] != title) item_titles_[item] = title;
  }
  return item;
}

void ChunkVectors::drop(std::int64_t rowid) {
  other_lengths_.erase(rowid);
  const std::uint32_t slot = slot_of_.find(rowid);
  if (slot == RowidIndex::kNone) return;
  chunks_[slot] = Chunk{};  // a zero norm: the scan skips it
  if (holds_floats_) pages_[slot] = {};
  free_slots_.push_back(slot);
  slot_of_.erase(rowid);
  --live_;
}

void ChunkVectors::put(std::int64_t rowid, std::int64_t item_rowid, std::string_view media_id,
                       std::span<const std::uint8_t> blob, HeldRow page, Scratch& scratch) {
  const std::size_t length = blob.size() / 4;
  // An empty vector matches no query.
  if (length == 0) return drop(rowid);
  if (dimension_ == 0) {
    dimension_ = length;
    padded_ = (length + kRowAlign - 1) / kRowAlign * kRowAlign;
  }
  const std::uint32_t item = item_of(item_rowid, media_id, page.title);
  if (length != dimension_) {
    drop(rowid);
    other_lengths_[rowid] = item;
    return;
  }
  other_lengths_.erase(rowid);
  std::uint32_t slot = slot_of_.find(rowid);
  if (slot == RowidIndex::kNone) {
    slot = static_cast<std::uint32_t>(new_slot());
    slot_of_.set(rowid, slot);
    ++live_;
  }
  // The squared norm is summed in vector order, as the float scores are.
  std::vector<float>& values = scratch.values;
  values.resize(length);
  float norm2 = 0;
  for (std::size_t d = 0; d < length; ++d) {
    values[d] = little_endian_float(blob.data() + d * 4);
    norm2 += values[d] * values[d];
  }
  const auto [largest, exact_norm] = largest_and_norm(values.data(), length);
  // quantise() writes `length` codes: the padding's stay zero.
  scratch.codes.resize(padded_, 0);
  const auto q = quantise(values.data(), length, largest, exact_norm, scratch.codes.data());
  split_codes(scratch.codes.data(), padded_, high(slot), low(slot));
  if (holds_floats_) {
    std::memcpy(floats(slot), values.data(), length * sizeof(float));
    pages_[slot] = std::move(page.page);
  }
  const float norm = std::sqrt(norm2);
  chunks_[slot] = Chunk{rowid, item, norm, static_cast<float>(static_cast<double>(q.scale) / norm), q.error};
}

namespace {

// Whether the live chunks' floats fit the budget, known before any is read: a large library's
// read-in would otherwise hold them (and the ids) until it crossed the budget, a peak of the
// whole budget on the way. The count stops one past what fits.
bool fits_floats_budget(sqlite::Database& db, std::size_t floats_held_bytes) {
  auto dimension = sql::first_value<std::int64_t>(
      db, "SELECT length(embedding) / 4 FROM media_chunks WHERE length(embedding) >= 4 LIMIT 1");
  if (!dimension || !*dimension || **dimension <= 0) return true;  // none stored yet, or unreadable: as before
  const std::size_t chunk_bytes = static_cast<std::size_t>(**dimension) * sizeof(float);
  const std::size_t slab_bytes = ChunkVectors::kChunksPerSlab * chunk_bytes;
  const std::int64_t fitting = static_cast<std::int64_t>(floats_held_bytes / slab_bytes * ChunkVectors::kChunksPerSlab);
  auto counted = sql::first_value<std::int64_t>(
      db,
      "SELECT count(*) FROM (SELECT 1 FROM media_chunks c JOIN media_items m ON m.id = c.media_id"
      " WHERE m.deleted_at IS NULL AND c.embedding IS NOT NULL LIMIT ?1)",
      fitting + 1);
  if (!counted || !*counted) return true;
  return **counted <= fitting;
}

}  // namespace

CoreResult<std::shared_ptr<ChunkVectors>> ChunkVectors::load(sqlite::Database& db, std::size_t fallback_dimension,
                                                             std::size_t floats_held_bytes) {
  auto list = std::make_shared<ChunkVectors>();
  list->floats_budget_ = floats_held_bytes;
  list->holds_floats_ = floats_held_bytes > 0 && fits_floats_budget(db, floats_held_bytes);
  Scratch scratch;
  const bool pages = list->holds_floats_;
  auto read = sql::each_row(db, pages ? kChunksWithPages : kChunks, [&](sqlite::Statement& row) {
    list->put(row.get<std::int64_t>(0), row.get<std::int64_t>(1), text_of(row, 2), blob_of(row, 3),
              pages ? held_row_of(row, 4) : HeldRow{}, scratch);
  });
  if (!read) return core_fail(read.error());
  list->slot_of_.shrink();
  list->item_index_.shrink();
  if (list->dimension_ == 0) {
    list->dimension_ = fallback_dimension;
    list->padded_ = (fallback_dimension + kRowAlign - 1) / kRowAlign * kRowAlign;
  }
  return list;
}

CoreStatus ChunkVectors::update(sqlite::Database& db, std::span<const std::int64_t> chunk_rowids,
                                std::span<const std::string> media_ids) {
  std::vector<std::int64_t> rowids(chunk_rowids.begin(), chunk_rowids.end());
  for (const auto& media_id : media_ids) {
    auto read = sql::each_row(
        db, kChunksOfItem, [&](sqlite::Statement& row) { rowids.push_back(row.get<std::int64_t>(0)); }, media_id);
    if (!read) return read;
  }
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  std::unique_lock lock(mutex_);
  ++state_;
  Scratch scratch;
  for (std::int64_t rowid : rowids) {
    bool found = false;
    auto read = sql::each_row(
        db, kChunkByRowid,
        [&](sqlite::Statement& row) {
          found = true;
          put(rowid, row.get<std::int64_t>(0), text_of(row, 1), blob_of(row, 2),
              holds_floats_ ? held_row_of(row, 3) : HeldRow{}, scratch);
        },
        rowid);
    if (!read) return read;
    if (!found) drop(rowid);
  }
  return {};
}

ChunkVectors::Candidates ChunkVectors::other_lengths(std::size_t length) const {
  // Their floats are not held: every one is read, and those of the query's length scored.
  (void)length;
  Candidates out;
  out.items = items_;
  out.chunks.assign(other_lengths_.begin(), other_lengths_.end());
  std::sort(out.chunks.begin(), out.chunks.end());
  return out;
}

ChunkVectors::Candidates ChunkVectors::candidates(std::span<const float> query, std::size_t k,
                                                  const ChunkScanOptions& options) const {
  std::shared_lock lock(mutex_);
  if (query.empty() || k == 0) return {};
  if (query.size() != dimension_) return other_lengths(query.size());
  return candidates_locked(query, k, options);
}

ChunkVectors::Candidates ChunkVectors::candidates_locked(std::span<const float> query, std::size_t k,
                                                         const ChunkScanOptions& options) const {
  const float query_norm2 = sum_of_squares(query);
  // A zero query matches nothing; one whose norm overflows gives no finite cosine.
  if (query_norm2 == 0 || !std::isfinite(query_norm2)) return {};

  const auto [query_largest, query_exact_norm] = largest_and_norm(query.data(), query.size());
  std::vector<std::int8_t> query_bytes(padded_, 0);
  const auto q = quantise(query.data(), query.size(), query_largest, query_exact_norm, query_bytes.data());
  // How far a float cosine may sit from the exact one: rounding in sums of `dimension_` terms;
  // and how far an estimate may move with its weight rounded to a float.
  const double rounding =
      1e-3 + 4.0 * static_cast<double>(dimension_) * std::numeric_limits<float>::epsilon() + 1e-6;
  const double query_weight = q.scale / query_exact_norm;
  // The low halves' share of a product lies between 15 times the query's negative codes and 15
  // times its positive ones.
  std::int32_t query_sum = 0, least_low = 0, most_low = 0;
  for (const std::int8_t code : query_bytes) {
    query_sum += code;
    (code < 0 ? least_low : most_low) += 15 * code;
  }

  // Each chunk's estimate from its product of codes, the ceiling of its float cosine and the
  // floor of it. Every step rises with the product (the weights are not negative and rounding
  // keeps order), so a product's bounds give the bounds' bounds.
  const auto estimate_of = [&](std::int32_t product, const Chunk& chunk) {
    return static_cast<double>(product) * query_weight * chunk.weight;
  };
  const auto error_of = [&](const Chunk& chunk) {
    return static_cast<double>(q.error) * (1 + chunk.error) + chunk.error + rounding;
  };
  const auto ceiling_of = [](double estimate, double error) {
    return std::isfinite(error) ? static_cast<float>(estimate + error) : std::numeric_limits<float>::infinity();
  };

  // First pass, over the high halves: per chunk the ceiling its codes' product can reach, per
  // item the least floor of its best chunk. Second pass, over the chunks whose ceiling reaches
  // the threshold those floors give: their products whole, and so their own ceilings and floors.
  // A chunk left out is under that threshold, so under the one the products whole give; and the
  // floors it leaves lower are under it too, so the threshold and the chunks kept are those of
  // one pass over the whole codes.
  const std::size_t slots = chunks_.size();
  std::vector<float> ceiling(slots);
  const auto first_pass = [&](std::size_t from, std::size_t to, std::vector<double>& item_floor) {
    std::int32_t dots[kDotsAtOnce];
    for (std::size_t begin = from; begin < to;) {
      // The rows of one slab lie one after another.
      const std::size_t end = std::min({to, begin + kDotsAtOnce, (begin / kChunksPerSlab + 1) * kChunksPerSlab});
      dot_halves(query_bytes.data(), high(begin), end - begin, padded_, dots);
      for (std::size_t slot = begin; slot < end; ++slot) {
        const Chunk& chunk = chunks_[slot];
        if (chunk.norm == 0) {
          ceiling[slot] = -std::numeric_limits<float>::infinity();
          continue;
        }
        const std::int32_t base = 16 * (dots[slot - begin] - 8 * query_sum);
        const double error = error_of(chunk);
        const float top = ceiling_of(estimate_of(base + most_low, chunk), error);
        ceiling[slot] = top;
        // Its floor lies under its ceiling, and a floor under the least cosine counts nowhere.
        if (top < kMinCosine) continue;
        double& floor = item_floor[chunk.item];
        floor = std::max(floor, estimate_of(base + least_low, chunk) - error);
      }
      begin = end;
    }
  };
  double threshold = kMinCosine;
  // The slots whose first ceiling reaches the first threshold, in slot order: only they are read
  // whole, and only they can be candidates (the threshold only rises). Few, and scattered, so
  // the rows a few places ahead are asked for while one is read.
  std::vector<std::uint32_t> reaching;
  constexpr std::size_t kAhead = 4;
  const auto second_pass = [&](std::size_t from, std::size_t to, std::vector<double>& item_floor) {
    const auto first = std::lower_bound(reaching.begin(), reaching.end(), from);
    const auto last = std::lower_bound(first, reaching.end(), to);
    for (auto at = first; at != last; ++at) {
      if (last - at > static_cast<std::ptrdiff_t>(kAhead)) {
        const std::size_t ahead = at[kAhead];
        for (std::size_t byte = 0; byte < padded_ / 2; byte += 64) {
          __builtin_prefetch(high(ahead) + byte);
          __builtin_prefetch(low(ahead) + byte);
        }
      }
      const std::size_t slot = *at;
      const Chunk& chunk = chunks_[slot];
      std::int32_t high_dot = 0, low_dot = 0;
      dot_halves(query_bytes.data(), high(slot), 1, padded_, &high_dot);
      dot_halves(query_bytes.data(), low(slot), 1, padded_, &low_dot);
      const double estimate = estimate_of(16 * (high_dot - 8 * query_sum) + low_dot, chunk);
      const double error = error_of(chunk);
      ceiling[slot] = ceiling_of(estimate, error);
      double& floor = item_floor[chunk.item];
      floor = std::max(floor, estimate - error);
    }
  };
  // A large set is read in ranges side by side: the pass goes at the pace of memory, which
  // several processors reading at once multiply. The floors are joined by their maximum, so
  // the outcome is the one pass's.
  // Counted from the processors the app may run on (under taskset or a cpuset, fewer than the
  // machine's), as the search's other threads are; asked only for a set large enough to be
  // split, and at every scan, since the affinity may change while the app runs.
  std::size_t parts = options.parts;
  if (parts == 0) {
    const std::size_t most_by_size = slots / kSlotsPerPart;
    const std::size_t processors = most_by_size > 1 ? static_cast<std::size_t>(usable_processors()) : 2;
    parts = std::clamp<std::size_t>(std::min(most_by_size, processors / 2), 1, kMostParts);
  }
  std::vector<std::vector<double>> floors_of(parts);
  for (auto& floors : floors_of) floors.assign(items_, -std::numeric_limits<double>::infinity());
  const auto range_end = [&](std::size_t part) { return slots * (part + 1) / parts; };
  const auto in_parts = [&](const auto& pass) {
    std::vector<std::thread> helpers;
    for (std::size_t part = 1; part < parts; ++part) {
      try {
        helpers.emplace_back([&, part] { pass(range_end(part - 1), range_end(part), floors_of[part]); });
      } catch (const std::system_error&) {
        // No thread to be had: this part is read here.
        pass(range_end(part - 1), range_end(part), floors_of[part]);
      }
    }
    pass(0, range_end(0), floors_of[0]);
    for (auto& helper : helpers) helper.join();
    for (std::size_t part = 1; part < parts; ++part) {
      for (std::size_t item = 0; item < items_; ++item) {
        floors_of[0][item] = std::max(floors_of[0][item], floors_of[part][item]);
      }
    }
  };
  // The k-th best item floor bounds the k-th best cosine from below: a chunk whose ceiling is
  // under it (or under the minimum) can be no shown item's best chunk; nor can one under its
  // own item's floor, since another chunk of that item is surely better.
  std::vector<double>& item_floor = floors_of[0];
  const auto threshold_of_floors = [&] {
    std::vector<double> floors;
    for (double floor : item_floor) {
      if (floor >= kMinCosine) floors.push_back(floor);
    }
    if (floors.size() < k) return static_cast<double>(kMinCosine);
    std::nth_element(floors.begin(), floors.begin() + static_cast<std::ptrdiff_t>(k - 1), floors.end(), std::greater<>());
    return std::max<double>(kMinCosine, floors[k - 1]);
  };
  in_parts(first_pass);
  threshold = threshold_of_floors();
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (!(ceiling[slot] < threshold)) reaching.push_back(static_cast<std::uint32_t>(slot));
  }
  // The second pass raises the first's floors, part 0's in place.
  for (std::size_t part = 1; part < parts; ++part) {
    floors_of[part].assign(items_, -std::numeric_limits<double>::infinity());
  }
  in_parts(second_pass);
  threshold = threshold_of_floors();
  Candidates out;
  out.items = items_;
  for (const std::size_t slot : reaching) {
    const double top = ceiling[slot];
    const Chunk& chunk = chunks_[slot];
    if (top < threshold || top < item_floor[chunk.item]) continue;
    out.chunks.emplace_back(chunk.rowid, chunk.item);
  }
  std::sort(out.chunks.begin(), out.chunks.end());
  return out;
}

CoreResult<std::vector<VectorHit>> ChunkVectors::rescore(sqlite::Database& db, const Candidates& candidates,
                                                         std::span<const float> query, std::size_t k) const {
  if (query.empty() || k == 0 || candidates.chunks.empty()) return std::vector<VectorHit>{};
  const float query_norm2 = sum_of_squares(query);
  if (query_norm2 == 0 || !std::isfinite(query_norm2)) return std::vector<VectorHit>{};
  const float query_norm = std::sqrt(query_norm2);
  std::vector<VectorHit> best;  // in first-seen item order
  std::vector<std::int64_t> best_of_item(candidates.items, -1);
  // One statement for all of them; its rows come in the candidates' order, without those gone.
  const std::string rowids = fmt::format("[{}]", fmt::join(candidates.chunks | std::views::keys, ","));
  std::size_t next = 0;
  auto read = sql::each_row(
      db, kStoredVectors,
      [&](sqlite::Statement& row) {
        const std::int64_t rowid = row.get<std::int64_t>(0);
        while (next < candidates.chunks.size() && candidates.chunks[next].first != rowid) ++next;
        if (next == candidates.chunks.size()) return;
        const std::uint32_t item = candidates.chunks[next++].second;
        const auto blob = blob_of(row, 1);
        if (blob.size() != query.size() * 4) return;
        // Dot product and squared norm summed in vector order, in float.
        float dot = 0, norm2 = 0;
        for (std::size_t d = 0; d < query.size(); ++d) {
          const float x = little_endian_float(blob.data() + d * 4);
          dot += query[d] * x;
          norm2 += x * x;
        }
        if (norm2 == 0) return;
        consider({row.get<std::string>(2), dot / (query_norm * std::sqrt(norm2)), rowid}, item, best, best_of_item);
      },
      rowids);
  if (!read) return core_fail(read.error());
  std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return a.cosine > b.cosine; });
  if (best.size() > k) best.resize(k);
  return best;
}

std::vector<VectorHit> ChunkVectors::score_held(const Candidates& candidates, std::span<const float> query,
                                                std::size_t k) const {
  if (k == 0 || candidates.chunks.empty()) return {};
  const float query_norm2 = sum_of_squares(query);
  if (query_norm2 == 0 || !std::isfinite(query_norm2)) return {};
  const float query_norm = std::sqrt(query_norm2);
  // As rescore() scores the stored rows: the same floats, each dot product summed in vector
  // order, and the squared norm put() summed the same way. Four products are summed side by
  // side, each in its own order: one alone waits on every addition before it.
  const auto& chunks = candidates.chunks;
  std::vector<std::uint32_t> slots(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) slots[i] = slot_of_.find(chunks[i].first);
  std::vector<float> dots(chunks.size());
  const std::size_t length = query.size();
  std::size_t i = 0;
  for (; i + 4 <= chunks.size(); i += 4) {
    const float *x0 = floats(slots[i]), *x1 = floats(slots[i + 1]), *x2 = floats(slots[i + 2]),
                *x3 = floats(slots[i + 3]);
    float d0 = 0, d1 = 0, d2 = 0, d3 = 0;
    for (std::size_t d = 0; d < length; ++d) {
      d0 += query[d] * x0[d];
      d1 += query[d] * x1[d];
      d2 += query[d] * x2[d];
      d3 += query[d] * x3[d];
    }
    dots[i] = d0, dots[i + 1] = d1, dots[i + 2] = d2, dots[i + 3] = d3;
  }
  for (; i < chunks.size(); ++i) {
    const float* x = floats(slots[i]);
    float dot = 0;
    for (std::size_t d = 0; d < length; ++d) dot += query[d] * x[d];
    dots[i] = dot;
  }
  std::vector<VectorHit> best;
  std::vector<std::int64_t> best_of_item(candidates.items, -1);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const auto [rowid, item] = chunks[c];
    const float norm = chunks_[slots[c]].norm;
    if (norm == 0) continue;
    consider({item_ids_[item], dots[c] / (query_norm * norm), rowid}, item, best, best_of_item);
  }
  std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return a.cosine > b.cosine; });
  if (best.size() > k) best.resize(k);
  return best;
}

std::optional<std::vector<VectorHit>> ChunkVectors::held_best_per_item(std::span<const float> query, std::size_t k,
                                                                       const ChunkScanOptions& options,
                                                                       std::uint64_t* state) const {
  // One lock over both steps, so the candidates and their floats are of one state of the set.
  std::shared_lock lock(mutex_);
  if (!holds_floats_ || query.size() != dimension_) return std::nullopt;
  if (state) *state = state_;
  if (query.empty() || k == 0) return std::vector<VectorHit>{};
  return score_held(candidates_locked(query, k, options), query, k);
}

std::optional<std::vector<ChunkPage>> ChunkVectors::held_pages(std::span<const std::int64_t> chunk_rowids,
                                                               std::uint64_t state) const {
  std::shared_lock lock(mutex_);
  if (!holds_floats_ || state != state_) return std::nullopt;
  std::vector<ChunkPage> pages;
  pages.reserve(chunk_rowids.size());
  for (const std::int64_t rowid : chunk_rowids) {
    const std::uint32_t slot = slot_of_.find(rowid);
    if (slot == RowidIndex::kNone) return std::nullopt;
    pages.push_back(pages_[slot]);
  }
  return pages;
}

std::optional<std::vector<std::string>> ChunkVectors::held_titles(std::span<const VectorHit> hits,
                                                                  std::uint64_t state) const {
  std::shared_lock lock(mutex_);
  if (!holds_floats_ || state != state_) return std::nullopt;
  std::vector<std::string> titles;
  titles.reserve(hits.size());
  for (const auto& hit : hits) {
    const std::uint32_t slot = slot_of_.find(hit.chunk_rowid);
    if (slot == RowidIndex::kNone) return std::nullopt;
    titles.push_back(item_titles_[chunks_[slot].item]);
  }
  return titles;
}

CoreResult<std::vector<VectorHit>> ChunkVectors::best_per_item(sqlite::Database& db, std::span<const float> query,
                                                               std::size_t k, const ChunkScanOptions& options) const {
  if (auto held = held_best_per_item(query, k, options)) return std::move(*held);
  return rescore(db, candidates(query, k, options), query, k);
}

namespace {

// The chunks and items the change log names between two generations; none when the log does
// not hold every generation between them.
struct Changes {
  std::vector<std::int64_t> chunk_rowids;
  std::vector<std::string> media_ids;
};

CoreResult<std::optional<Changes>> changes_between(sqlite::Database& db, std::int64_t from, std::int64_t to) {
  if (to < from || to - from > kChunkChangesKept) return std::optional<Changes>{};
  Changes changes;
  std::int64_t rows = 0;
  auto read = sql::each_row(
      db, kChanges,
      [&](sqlite::Statement& row) {
        ++rows;
        if (auto chunk = row.get<std::optional<std::int64_t>>(0)) changes.chunk_rowids.push_back(*chunk);
        if (auto media = row.get<std::optional<std::string>>(1)) changes.media_ids.push_back(std::move(*media));
      },
      from, to);
  if (!read) return core_fail(read.error());
  if (rows != to - from) return std::optional<Changes>{};
  return std::optional<Changes>(std::move(changes));
}

}  // namespace

CoreStatus ChunkVectorCache::rebuild(sqlite::Database& db, std::size_t dimension, std::int64_t generation) {
  // The old set goes first, so the two are never held at once (a search still scanning it
  // keeps its own reference).
  list_.reset();
  return_free_memory();
  auto loaded = ChunkVectors::load(db, dimension, floats_held_bytes_);
  return_free_memory();
  if (!loaded) return core_fail(loaded.error());
  list_ = std::move(*loaded);
  generation_ = generation;
  ++builds_;
  return {};
}

CoreResult<std::shared_ptr<const ChunkVectors>> ChunkVectorCache::current(sqlite::Database& db, std::size_t dimension) {
  // Read first, inside the caller's read transaction, so the log and the rows below are of
  // the same state.
  auto generation = chunk_generation(db);
  if (!generation) {
    auto list = ChunkVectors::load(db, dimension, floats_held_bytes_);
    if (!list) return core_fail(list.error());
    return std::shared_ptr<const ChunkVectors>(std::move(*list));
  }
  std::lock_guard lock(mutex_);
  if (!list_ && warming_) return std::shared_ptr<const ChunkVectors>{};
  if (!list_ || list_->dimension() != dimension) {
    if (auto built = rebuild(db, dimension, *generation); !built) return core_fail(built.error());
  } else if (generation_ != *generation) {
    auto changes = changes_between(db, generation_, *generation);
    if (!changes) return core_fail(changes.error());
    if (!*changes) {
      if (auto built = rebuild(db, dimension, *generation); !built) return core_fail(built.error());
    } else {
      if (auto updated = list_->update(db, (*changes)->chunk_rowids, (*changes)->media_ids); !updated) {
        list_.reset();  // half applied: read whole by the next search
        return core_fail(updated.error());
      }
      generation_ = *generation;
      ++updates_;
    }
  }
  return std::shared_ptr<const ChunkVectors>(list_);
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
  // Read before the chunks, as in current(): changes committed in between are in the log
  // after this generation, and applying one again changes nothing. No lock is held meanwhile.
  auto generation = chunk_generation(db);
  if (!generation) {
    std::lock_guard lock(mutex_);
    warming_ = false;
    return core_fail(CoreError::sqlite("the chunk generation cannot be read"));
  }
  auto loaded = ChunkVectors::load(db, 0, floats_held_bytes_);
  return_free_memory();
  std::lock_guard lock(mutex_);
  warming_ = false;
  if (!loaded) return core_fail(loaded.error());
  if (!list_) {
    list_ = std::move(*loaded);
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
  return (*list)->best_per_item(db, query, k);
}

std::size_t ChunkVectorCache::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

std::size_t ChunkVectorCache::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

}  // namespace quorvane::core
