#include "core/search_index.hpp"

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <span>

#include "core/page_allocator.hpp"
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

// media_id is not indexed in the full-text table, so a per-item lookup there scans every row:
// both sides are compared as whole sets instead.
namespace {

// The texts of one column, each with a flag, found again by text. A million ids sit in one
// buffer rather than in a million strings, in pages given back as soon as the table goes.
class TextTable {
 public:
  struct Entry {
    std::uint64_t hash;
    std::size_t offset;
    std::uint32_t size;
    bool flag;
    bool seen = false;
  };

  // Room for all at once: each growth of a large array maps new pages and unmaps the old ones,
  // and the other threads of the process wait on the memory map meanwhile.
  void reserve(std::size_t count, std::size_t bytes) {
    entries_.reserve(count);
    bytes_.reserve(bytes);
  }
  void add(std::string_view text, bool flag) {
    entries_.push_back({std::hash<std::string_view>{}(text), bytes_.size(), static_cast<std::uint32_t>(text.size()), flag});
    bytes_.insert(bytes_.end(), text.begin(), text.end());
  }
  // Once every text is added: open addressing in a power of two of at least twice as many slots.
  void seal() {
    std::size_t size = 16;
    while (size < 2 * entries_.size()) size *= 2;
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t slot = entries_[i].hash & (size - 1);
      while (slots_[slot] != 0) slot = (slot + 1) & (size - 1);
      slots_[slot] = i + 1;
    }
  }
  // The entry holding `text` (the first one added, for a text added twice), or none.
  Entry* find(std::string_view text) {
    if (slots_.empty()) return nullptr;
    const std::uint64_t hash = std::hash<std::string_view>{}(text);
    for (std::size_t slot = hash & (slots_.size() - 1); slots_[slot] != 0; slot = (slot + 1) & (slots_.size() - 1)) {
      Entry& entry = entries_[slots_[slot] - 1];
      if (entry.hash == hash && this->text(entry) == text) return &entry;
    }
    return nullptr;
  }
  std::string_view text(const Entry& entry) const { return {bytes_.data() + entry.offset, entry.size}; }
  std::span<const Entry> entries() const { return entries_; }

 private:
  std::vector<char, PageAllocator<char>> bytes_;
  std::vector<Entry, PageAllocator<Entry>> entries_;
  std::vector<std::size_t, PageAllocator<std::size_t>> slots_;
};

// Column 0 of the current row as a text, or none when it is NULL; `plain` goes false at a value
// of another type (a number or a blob compares by SQLite's rules of affinity, left to SQL).
std::optional<std::string_view> text_of(sqlite::Statement& row, bool& plain) {
  sqlite3_stmt* handle = row.handle();
  const int type = sqlite3_column_type(handle, 0);
  if (type != SQLITE_TEXT) {
    if (type != SQLITE_NULL) plain = false;
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(handle, 0)),
                          static_cast<std::size_t>(sqlite3_column_bytes(handle, 0)));
}

// The rows for items without one: these items' ids and titles with their live transcripts.
constexpr std::string_view kFillRows =
    "INSERT INTO media_fts (media_id, title, transcript)\n"
    "         SELECT m.id, COALESCE(m.title, ''), COALESCE(t.text, '')\n"
    "         FROM media_items m\n"
    "         LEFT JOIN transcripts t ON t.media_id = m.id AND t.deleted_at IS NULL\n"
    "         WHERE m.deleted_at IS NULL\n";

// The two statements as SQL runs them (it makes a temporary index of each NOT IN list), for
// tables whose values are not all texts.
CoreStatus reconcile_in_sql(sqlite::Database& db) {
  auto pruned = sql::execute(db,
                             "DELETE FROM media_fts\n"
                             "         WHERE rowid IN (SELECT c.id FROM media_fts_content c\n"
                             "                         WHERE c.c0 NOT IN (SELECT id FROM media_items))");
  if (!pruned) return core_fail(pruned.error());
  auto filled = sql::execute(
      db, std::string(kFillRows) + "           AND m.id NOT IN (SELECT c0 FROM media_fts_content WHERE c0 IS NOT NULL)");
  if (!filled) return core_fail(filled.error());
  return {};
}

// The same two changes from one read of each side: the items' ids in a table, then every row's
// media id looked up in it. On a large library the statements' NOT IN lists cost seconds at
// every start, nearly always to change nothing.
CoreStatus reconcile_by_lookup(sqlite::Database& db) {
  TextTable items;  // flag: live
  auto size = sql::each_row(db, "SELECT COUNT(*), SUM(length(CAST(id AS BLOB))) FROM media_items", [&](sqlite::Statement& row) {
    items.reserve(static_cast<std::size_t>(row.column_int64(0)), static_cast<std::size_t>(row.column_int64(1)));
  });
  if (!size) return core_fail(size.error());
  bool plain = true;
  bool unnamed_item = false;
  auto items_read = sql::each_row(db, "SELECT id, deleted_at IS NULL FROM media_items", [&](sqlite::Statement& row) {
    if (auto id = text_of(row, plain)) {
      items.add(*id, row.column_int64(1) != 0);
    } else {
      unnamed_item = true;
    }
  });
  if (!items_read) return core_fail(items_read.error());
  // A NULL id makes every NOT IN unknown: SQL's answer, not this one's.
  if (!plain || unnamed_item) return reconcile_in_sql(db);
  items.seal();

  std::vector<std::int64_t> orphans;  // rowids of rows whose item is gone
  bool unnamed_rows = false;
  auto rows_read = sql::each_row(db, "SELECT c0, id FROM media_fts_content", [&](sqlite::Statement& row) {
    auto media_id = text_of(row, plain);
    if (!media_id) {
      unnamed_rows = true;
      return;
    }
    if (auto* item = items.find(*media_id)) {
      item->seen = true;
    } else {
      orphans.push_back(row.column_int64(1));
    }
  });
  if (!rows_read) return core_fail(rows_read.error());
  if (!plain) return reconcile_in_sql(db);

  for (const std::int64_t rowid : orphans) {
    if (auto deleted = sql::execute(db, "DELETE FROM media_fts WHERE rowid = ?1", rowid); !deleted) {
      return core_fail(deleted.error());
    }
  }
  // A row without a media id matches no item: SQL removes it only from a library without items.
  if (unnamed_rows && items.entries().empty()) {
    auto deleted = sql::execute(db,
                                "DELETE FROM media_fts\n"
                                "         WHERE rowid IN (SELECT id FROM media_fts_content WHERE c0 IS NULL)");
    if (!deleted) return core_fail(deleted.error());
  }
  const std::string fill_one = std::string(kFillRows) + "           AND m.id = ?1";
  for (const auto& item : items.entries()) {
    if (!item.flag || item.seen) continue;
    auto inserted = sql::execute(db, fill_one, items.text(item));
    if (!inserted) return core_fail(inserted.error());
  }
  return {};
}

}  // namespace

// Both sides are read and changed in one transaction, the caller's when it has one open.
CoreStatus reconcile_media_fts(sqlite::Database& db) {
  if (!db.autocommit()) return reconcile_by_lookup(db);
  return sql::in_transaction(db, [](sqlite::Database& tx) { return reconcile_by_lookup(tx); });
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

// A text column read in order, one distinct value after another; NULLs are passed over. It
// stops, not plain, at a value that is not a text: the order of mixed types is SQLite's.
class OrderedTexts {
 public:
  explicit OrderedTexts(sqlite::Statement& statement) : statement_(statement) {}

  CoreStatus next() {
    for (;;) {
      auto stepped = statement_.step();
      if (!stepped) return sql::db_fail(stepped.error());
      if (*stepped != sqlite::Step::Row) {
        done_ = true;
        return {};
      }
      const auto text = text_of(statement_, plain_);
      if (!plain_) {
        done_ = true;
        return {};
      }
      if (!text || (started_ && *text == value_)) continue;
      started_ = true;
      value_.assign(*text);
      return {};
    }
  }
  bool done() const { return done_; }
  bool plain() const { return plain_; }
  const std::string& value() const { return value_; }

 private:
  sqlite::Statement& statement_;
  std::string value_;
  bool started_ = false;
  bool done_ = false;
  bool plain_ = true;
};

// The candidates of kBackfillCandidates. The query probes the chunks of every transcript, which
// takes seconds on a large library; here both media_id indexes are read in order side by side,
// and only the transcripts without chunks are looked at.
CoreStatus list_backfill_candidates(sqlite::Database& db, std::vector<std::string>& candidates) {
  auto collect = [&](std::string_view sql, const auto&... params) {
    return sql::each_row(
        db, sql, [&](sqlite::Statement& row) { candidates.push_back(row.get<std::string>(0)); }, params...);
  };
  auto transcripts = db.cached("SELECT media_id FROM transcripts ORDER BY media_id");
  if (!transcripts) return sql::db_fail(transcripts.error());
  auto chunks = db.cached("SELECT media_id FROM media_chunks ORDER BY media_id");
  if (!chunks) return sql::db_fail(chunks.error());
  OrderedTexts with_transcript(**transcripts);
  OrderedTexts with_chunks(**chunks);
  std::vector<std::string> without_chunks;
  auto advanced = with_transcript.next();
  if (advanced) advanced = with_chunks.next();
  while (advanced && !with_transcript.done()) {
    const int order = with_chunks.done() ? -1 : with_transcript.value().compare(with_chunks.value());
    if (order < 0) {
      without_chunks.push_back(with_transcript.value());
      advanced = with_transcript.next();
    } else if (order > 0) {
      advanced = with_chunks.next();
    } else {
      advanced = with_transcript.next();
    }
  }
  (*transcripts)->reset();
  (*chunks)->reset();
  if (!advanced) return advanced;
  if (!with_transcript.plain() || !with_chunks.plain()) return collect(kBackfillCandidates);
  const std::string one = std::string(kBackfillCandidates) + " AND t.media_id = ?1";
  for (const auto& media_id : without_chunks) {
    if (auto listed = collect(one, media_id); !listed) return listed;
  }
  return {};
}

}  // namespace

CoreStatus backfill_transcript_chunks(Store& store, std::stop_token stop) {
  auto reconciled = store.write().with([](sqlite::Database& db) { return reconcile_media_fts(db); });
  if (!reconciled) return reconciled;
  std::vector<std::string> candidates;
  // One read transaction: the list is of one moment, as one statement's would be.
  auto listed = store.write().with([&](sqlite::Database& db) {
    return sqlite::transaction(
        db, [&](sqlite::Database& tx) { return list_backfill_candidates(tx, candidates); }, sqlite::Begin::Deferred);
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
