#pragma once
// Upkeep of the two derived search indexes: the full-text row of an item (title + transcript)
// and its transcript chunks (pieces of at most 1400 bytes that later get an embedding).
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

inline constexpr std::size_t kChunkLimitBytes = 1400;

// One timed segment of a transcript's segments JSON.
struct Seg {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string text;
};

// The segments JSON read as a list: a JSON array whose elements are objects with startMs,
// endMs and text (other keys ignored) or arrays of those three values. Anything else fails.
Result<std::vector<Seg>> read_segments(std::string_view segments_json);

struct Chunk {
  std::string text;
  std::optional<std::int64_t> start_ms;  // both set for chunks cut from segments
  std::optional<std::int64_t> end_ms;
  bool operator==(const Chunk&) const = default;
};

// Cuts text into pieces of at most 1400 UTF-8 bytes, never inside a character; pieces that are
// empty or white space only are dropped. Pieces are not trimmed.
std::vector<std::string> split_chunk_text(std::string_view text);
// The chunks of a transcript: from its segments when they read as a non-empty list, else from
// its trimmed plain text.
std::vector<Chunk> cut_transcript_chunks(std::string_view text, const std::optional<std::string>& segments_json);

// These run on the connection the caller holds, inside the caller's transaction if any.
CoreStatus reindex_fts_row(sqlite::Database& db, std::string_view media_id, const std::optional<std::string>& title,
                           const std::optional<std::string>& transcript);
CoreResult<std::optional<std::string>> read_media_title(sqlite::Database& db, std::string_view media_id);
CoreStatus rebuild_transcript_chunks(sqlite::Database& db, std::string_view media_id, std::string_view text,
                                     const std::optional<std::string>& segments_json);
CoreStatus reconcile_media_fts(sqlite::Database& db);

// After start-up, in the background: reconciles the full-text table, then builds chunks for
// every live transcript of a live item that has none, until done or asked to stop. Per-item
// failures are logged; a failing query is returned.
CoreStatus backfill_transcript_chunks(Store& store, std::stop_token stop = {});

}  // namespace quorvane::core
