#include "core/search_index.hpp"

#include "core/sql.hpp"
#include "core/utf8_text.hpp"
#include "core/uuid.hpp"
#include "runtime/log.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::core {

inline const auto& record_reader(std::type_identity<Seg>) {
  static const auto reader = RecordReader<Seg>("Seg")
                                 .field("startMs", &Seg::startMs)
                                 .field("endMs", &Seg::endMs)
                                 .field("text", &Seg::text);
  return reader;
}

Result<std::vector<Seg>> read_segments(std::string_view segments_json) {
  return read_strict<std::vector<Seg>>(segments_json);
}

std::vector<std::string> split_chunk_text(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  auto close = [&] {
    if (!trim_unicode_whitespace(current).empty()) pieces.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = utf8_char_length(text, pos);
    if (current.size() + length > kChunkLimitBytes) close();
    current.append(text.substr(pos, length));
    pos += length;
  }
  close();
  return pieces;
}

namespace {

std::vector<Chunk> chunks_from_segments(const std::vector<Seg>& segments) {
  std::vector<Chunk> chunks;
  std::string buffer;
  std::int64_t buffer_start = 0;
  std::int64_t buffer_end = 0;
  auto emit_buffer = [&] {
    chunks.push_back({std::move(buffer), buffer_start, buffer_end});
    buffer.clear();
  };
  for (const auto& segment : segments) {
    std::string_view trimmed = trim_unicode_whitespace(segment.text);
    if (trimmed.empty()) continue;
    if (trimmed.size() > kChunkLimitBytes) {
      if (!buffer.empty()) emit_buffer();
      for (auto& piece : split_chunk_text(trimmed)) chunks.push_back({std::move(piece), segment.startMs, segment.endMs});
      continue;
    }
    if (buffer.empty()) {
      buffer_start = segment.startMs;
    } else if (buffer.size() + 1 + trimmed.size() <= kChunkLimitBytes) {
      buffer.push_back(' ');
    } else {
      emit_buffer();
      buffer_start = segment.startMs;
    }
    buffer_end = segment.endMs;
    buffer.append(trimmed);
  }
  if (!buffer.empty()) emit_buffer();
  return chunks;
}

}  // namespace

std::vector<Chunk> cut_transcript_chunks(std::string_view text, const std::optional<std::string>& segments_json) {
  if (segments_json) {
    // A segments text that does not read is not an error: the plain text is cut instead.
    if (auto segments = read_segments(*segments_json); segments && !segments->empty()) {
      return chunks_from_segments(*segments);
    }
  }
  std::vector<Chunk> chunks;
  for (auto& piece : split_chunk_text(trim_unicode_whitespace(text))) chunks.push_back({std::move(piece), {}, {}});
  return chunks;
}

CoreStatus reindex_fts_row(sqlite::Database& db, std::string_view media_id, const std::optional<std::string>& title,
                           const std::optional<std::string>& transcript) {
  if (auto deleted = sql::execute(db, "DELETE FROM media_fts WHERE media_id = ?1", media_id); !deleted) {
    return core_fail(deleted.error());
  }
  auto inserted = sql::execute(db, "INSERT INTO media_fts (media_id, title, transcript) VALUES (?1, ?2, ?3)",
                               media_id, title.value_or(""), transcript.value_or(""));
  if (!inserted) return core_fail(inserted.error());
  return {};
}

CoreResult<std::optional<std::string>> read_media_title(sqlite::Database& db, std::string_view media_id) {
  auto title = sql::first_value<std::optional<std::string>>(db, "SELECT title FROM media_items WHERE id = ?1", media_id);
  if (!title) return core_fail(title.error());
  if (!*title) return std::optional<std::string>{};
  return std::move(**title);
}

CoreStatus rebuild_transcript_chunks(sqlite::Database& db, std::string_view media_id, std::string_view text,
                                     const std::optional<std::string>& segments_json) {
  if (auto deleted = sql::execute(db, "DELETE FROM media_chunks WHERE media_id = ?1", media_id); !deleted) {
    return core_fail(deleted.error());
  }
  auto chunks = cut_transcript_chunks(text, segments_json);
  for (std::size_t ix = 0; ix < chunks.size(); ++ix) {
    auto inserted = sql::execute(db,
                                 "INSERT INTO media_chunks\n"
                                 "               (id, media_id, chunk_ix, text, start_ms, end_ms, needs_embedding)\n"
                                 "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1)",
                                 new_uuid_v4(), media_id, static_cast<std::int64_t>(ix), chunks[ix].text,
                                 chunks[ix].start_ms, chunks[ix].end_ms);
    if (!inserted) return core_fail(inserted.error());
  }
  return {};
}

// Both statements compare against a set built once per statement (SQLite makes a temporary
// index of the NOT IN list), so the work grows with the library, not with its square: media_id
// is not indexed in the full-text table, and a per-item lookup there scans every row.
CoreStatus reconcile_media_fts(sqlite::Database& db) {
  auto pruned = sql::execute(db,
                             "DELETE FROM media_fts\n"
                             "         WHERE rowid IN (SELECT c.id FROM media_fts_content c\n"
                             "                         WHERE c.c0 NOT IN (SELECT id FROM media_items))");
  if (!pruned) return core_fail(pruned.error());
  auto filled = sql::execute(db,
                             "INSERT INTO media_fts (media_id, title, transcript)\n"
                             "         SELECT m.id, COALESCE(m.title, ''), COALESCE(t.text, '')\n"
                             "         FROM media_items m\n"
                             "         LEFT JOIN transcripts t ON t.media_id = m.id AND t.deleted_at IS NULL\n"
                             "         WHERE m.deleted_at IS NULL\n"
                             "           AND m.id NOT IN (SELECT c0 FROM media_fts_content WHERE c0 IS NOT NULL)");
  if (!filled) return core_fail(filled.error());
  return {};
}

namespace {

constexpr std::string_view kBackfillCandidates =
    "SELECT t.media_id, t.text, t.segments_json\n"
    "                 FROM transcripts t\n"
    "                 JOIN media_items m ON m.id = t.media_id AND m.deleted_at IS NULL\n"
    "                 WHERE t.deleted_at IS NULL\n"
    "                   AND NOT EXISTS (SELECT 1 FROM media_chunks c WHERE c.media_id = t.media_id)";

// One item's chunks, in its own transaction: its transcript is read again there, so a save
// that wrote chunks since the list was read is left alone.
void backfill_one(sqlite::Database& db, const std::string& media_id) {
  using logging::Area;
  if (auto begun = sqlite::detail::begin(db, sqlite::Begin::Immediate); !begun) {
    logging::log(Area::Core, "reconcile txn failed for {}: {}", media_id, CoreError(begun.error()).text());
    return;
  }
  std::optional<std::pair<std::string, std::optional<std::string>>> transcript;
  auto read = sql::each_row(db, std::string(kBackfillCandidates) + " AND t.media_id = ?1",
                            [&](sqlite::Statement& row) {
                              if (!transcript) {
                                transcript.emplace(row.get<std::string>(1), row.get<std::optional<std::string>>(2));
                              }
                            },
                            media_id);
  if (!read) {
    logging::log(Area::Core, "chunk backfill failed for {}: {}", media_id, read.error().text());
    sqlite::detail::rollback(db);
    return;
  }
  if (transcript) {
    if (auto rebuilt = rebuild_transcript_chunks(db, media_id, transcript->first, transcript->second); !rebuilt) {
      logging::log(Area::Core, "chunk backfill failed for {}: {}", media_id, rebuilt.error().text());
      sqlite::detail::rollback(db);
      return;
    }
  }
  if (auto committed = sqlite::detail::commit(db); !committed) {
    logging::log(Area::Core, "chunk backfill commit failed for {}: {}", media_id, CoreError(committed.error()).text());
    sqlite::detail::rollback(db);
  }
}

}  // namespace

CoreStatus backfill_transcript_chunks(Store& store, std::stop_token stop) {
  auto reconciled = store.write().with([](sqlite::Database& db) { return reconcile_media_fts(db); });
  if (!reconciled) return reconciled;
  std::vector<std::string> candidates;
  auto listed = store.write().with([&](sqlite::Database& db) -> CoreStatus {
    return sql::each_row(db, kBackfillCandidates,
                         [&](sqlite::Statement& row) { candidates.push_back(row.get<std::string>(0)); });
  });
  if (!listed) return listed;
  // One lock per item, so the app's own writes go on during a long backfill.
  for (const auto& media_id : candidates) {
    if (stop.stop_requested()) break;
    store.write().with([&](sqlite::Database& db) { backfill_one(db, media_id); });
  }
  return {};
}

}  // namespace quorvane::core
