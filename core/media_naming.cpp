/*
 * Keeps the names of library files in line with item titles. A title is turned into a stem, a free
 * name is searched for in both the table and the media folder, the file is moved, and only then is
 * the row updated. If that update fails the file is moved back, so row and disk keep agreeing.
 * Renaming one item and the two start-up repairs all follow this path, the title repair by calling
 * the rename itself.
 */
#include "core/media_naming.hpp"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "core/library_path.hpp"
#include "core/schema.hpp"
#include "core/search_index.hpp"
#include "core/settings.hpp"
#include "core/sql.hpp"
#include "core/unicode_case.hpp"
#include "core/uuid.hpp"
#include "runtime/log.hpp"

namespace quorvane::core {

namespace fs = std::filesystem;
using logging::Area;

namespace {

// Counts failures in a row, not in total: one query that succeeds sets the count back to zero.
constexpr int kMaxFailedNameQueries = 64;

// Tab to carriage return and U+0085 are controls that are also Unicode white space. They are kept
// from becoming '-' so that they separate words instead.
bool is_kept_control(std::int32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x85; }
// Covers 0x00 to 0x1F, then DEL together with the range 0x80 to 0x9F.
bool is_control(std::int32_t c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

// Reads on the connection that has just written, so the caller gets the row as stored, with the
// timestamps the database set. Trashed rows are found as well, since there is no deleted_at test.
CoreResult<MediaItem> read_back(sqlite::Database& db, const fs::path& media_root, std::string_view id) {
  auto statement = db.cached(fmt::format("SELECT {} FROM media_items WHERE id = ?1", MEDIA_COLUMNS));
  if (!statement) return sql::db_fail(statement.error());
  if (auto bound = sql::bind_all(**statement, id); !bound) return core_fail(bound.error());
  auto stepped = (*statement)->step();
  if (!stepped) return sql::db_fail(stepped.error());
  if (*stepped != sqlite::Step::Row) return core_fail(CoreError::not_found(fmt::format("media item {} not found", id)));
  auto item = read_media_row(**statement);
  if (!item) return item;
  // The flags depend on the disk, so this has to come after the file has been moved.
  set_file_presence_flags(media_root, *item);
  return item;
}

// Moves a library file back after the row that should have followed it could not be written.
void move_back(const fs::path& moved_to, const fs::path& original) {
  // A failure is only logged, because the caller is already returning the database error that made
  // the move back necessary.
  if (auto back = move_without_replacing(moved_to, original); !back) {
    logging::log(Area::Core, "could not move {} back to {}: {}", moved_to.string(), original.string(), back.error());
  }
}

}  // namespace

std::string new_media_id() {
  std::string hex;
  // Twelve digits are the first two groups of the UUID (8 + 4). The third group starts with the
  // fixed version digit, so stopping here leaves it out.
  for (char c : new_uuid_v4()) {
    if (c != '-') hex.push_back(c);
    if (hex.size() == 12) break;
  }
  return hex;
}

// For example " a/b:  c. " gives the words "a-b-" and "c.", joined as "a-b- c.", and trimming the
// end leaves "a-b- c". The result is never empty, so callers can build a file name from it
// directly.
std::string file_stem_for_title(std::string_view title) {
  // Steps 1-3: separators and controls to '-', then white-space runs collapse to one space.
  std::vector<std::string> words;
  std::string word;
  for_each_char(title, [&](const Utf8Char& ch) {
    std::int32_t c = ch.code_point;
    // This test comes before the white-space test, so a control character that is not kept turns
    // into '-' and stays inside its word.
    if (c == '/' || c == ':' || c == '\\' || (is_control(c) && !is_kept_control(c))) {
      word.push_back('-');
    } else if (is_unicode_white_space(c)) {
      // Empty words are dropped, which is what makes a run of spaces collapse and leading space
      // vanish. The clear after the move puts the string back into a known state.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(ch.bytes);
    }
  });
  if (!word.empty()) words.push_back(std::move(word));
  std::string joined;
  for (const auto& each : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined += each;
  }
  // Step 4: dots and spaces off both ends.
  std::string_view trimmed = joined;
  while (!trimmed.empty() && (trimmed.front() == '.' || trimmed.front() == ' ')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return "Untitled";
  // Step 5: whole characters up to 120 bytes; no trimming after the cut.
  std::string stem;
  // Once one character does not fit, all later ones are dropped too, so the stem is a true prefix
  // of the title. With 119 bytes used, a two-byte character would make 121 and ends the stem, even
  // if a one-byte character follows.
  bool full = false;
  for_each_char(trimmed, [&](const Utf8Char& ch) {
    if (full || stem.size() + ch.bytes.size() > kMaxStemBytes) {
      full = true;
      return;
    }
    stem.append(ch.bytes);
  });
  return stem;
}

std::string lowered_extension(std::string_view path) {
  // Taking the last component first keeps a dot in a folder name from being read as the start of
  // an extension.
  return unicode_lower(split_file_name(last_component(path)).extension);
}

// The name is only checked, not reserved, so the caller should move the file and store the name
// before asking for another one. The number and the extension are added to the stem, so the full
// name can be longer than kMaxStemBytes.
CoreResult<std::string> unique_library_name(sqlite::Database& db, const fs::path& media_root, std::string_view stem,
                                            std::string_view ext, std::string_view excluded_id) {
  int failed_queries = 0;
  for (std::uint64_t n = 1;; ++n) {
    // The first candidate has no number, so the second one is " (2)" and there is never a " (1)".
    std::string suffix = n == 1 ? std::string() : fmt::format(" ({})", n);
    std::string candidate =
        ext.empty() ? fmt::format("{}{}", stem, suffix) : fmt::format("{}{}.{}", stem, suffix, ext);
    auto used = sql::first_value<std::int64_t>(
        db, "SELECT EXISTS(SELECT 1 FROM media_items WHERE rel_path = ?1 AND id != ?2)", candidate, excluded_id);
    if (!used) {
      // The search goes on with the next number, so a database that fails every time gives up at
      // candidate 64 instead of looping without end.
      if (++failed_queries >= kMaxFailedNameQueries) return core_fail(used.error());
      continue;
    }
    failed_queries = 0;
    if (*used && **used != 0) continue;
    // A dangling link still occupies the name, so look at the entry itself.
    struct stat info {};
    if (::lstat((media_root / candidate).c_str(), &info) == 0) continue;
    return candidate;
  }
}

CoreResult<MediaItem> rename_media_item(Store& store, std::string_view id, std::string_view title) {
  const fs::path& root = store.media_root();
  return store.write().with([&](sqlite::Database& db) -> CoreResult<MediaItem> {
    // The result has two layers: an outer failure is a database error, while an empty value inside
    // means there is no live row with this id.
    auto current = sql::first_value<std::string>(
        db, "SELECT rel_path FROM media_items WHERE id = ?1 AND deleted_at IS NULL", id);
    if (!current) return core_fail(current.error());
    if (!*current) return core_fail(CoreError::not_found(fmt::format("media item {} not found", id)));
    const std::string old_rel = **current;

    std::string new_rel = old_rel;
    std::string stem = file_stem_for_title(title);
    // Set only when the file really moved, and holds both ends of the move, so the failure path
    // below knows whether there is something to undo.
    std::optional<std::pair<fs::path, fs::path>> moved;
    // When the stem already matches, the file stays put and only the title changes. "Team sync
    // (2).mp4" has the stem "Team sync (2)", so the title "Team sync" does not match it.
    if (split_file_name(last_component(old_rel)).stem != stem || last_component(old_rel).empty()) {
      auto name = unique_library_name(db, root, stem, lowered_extension(old_rel), id);
      if (!name) return core_fail(name.error());
      auto from = library_file_path(root, old_rel);
      // A path that cannot be resolved is treated like a failed move. In both cases new_rel keeps
      // the old name, so the row goes on pointing at the file where it is.
      Status move = from ? move_without_replacing(*from, root / *name) : Status(fail(from.error()));
      if (!move) {
        logging::log(Area::Core, "rename fs move failed for {} \u2192 {}: {} (title-only)", old_rel, *name,
                     move.error());
      } else {
        moved.emplace(*from, root / *name);
        new_rel = *name;
      }
    }

    auto updated = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto changed = sql::execute(tx,
                                  "UPDATE media_items SET title = ?1, rel_path = ?2, updated_at = datetime('now'), "
                                  "device_id = ?4 WHERE id = ?3",
                                  title, new_rel, id, store.device_id());
      if (!changed) return core_fail(changed.error());
      return enqueue_media_item_sync(tx, id, "upsert");
    });
    if (!updated) {
      // The row still names the old file, so the file goes back to that name.
      if (moved) move_back(moved->second, moved->first);
      return core_fail(updated.error());
    }

    // The full-text row is written with title and transcript text together, so the text is fetched
    // again to go with the new title.
    auto transcript = sql::first_value<std::string>(
        db, "SELECT text FROM transcripts WHERE media_id = ?1 AND deleted_at IS NULL", id);
    std::optional<std::string> text = transcript ? *transcript : std::nullopt;
    if (auto indexed = reindex_fts_row(db, id, std::string(title), text); !indexed) return core_fail(indexed.error());
    return read_back(db, root, id);
  });
}

CoreResult<std::size_t> repair_compressed_suffix_titles(Store& store) {
  std::vector<std::pair<std::string, std::string>> rows;
  // The rows are collected first and renamed after this call has ended, because rename_media_item
  // takes the write connection itself.
  auto listed = store.write().with([&](sqlite::Database& db) {
    return sql::each_row(
        // The index holds only such titles: left to itself the planner may walk every live item.
        db, "SELECT id, title FROM media_items INDEXED BY idx_media_qoz_title WHERE deleted_at IS NULL AND title LIKE '%.qoz'",
        [&](sqlite::Statement& row) { rows.emplace_back(row.get<std::string>(0), row.get<std::string>(1)); });
  });
  if (!listed) return core_fail(listed.error());

  std::size_t repaired = 0;
  for (auto& [id, title] : rows) {
    std::string_view fixed = title;
    if (fixed.ends_with(".qoz")) fixed.remove_suffix(4);
    // One item that fails is logged and passed over, so it does not stop the rest from being
    // repaired.
    if (auto renamed = rename_media_item(store, id, fixed); !renamed) {
      logging::log(Area::Core, ".qoz title repair skipped {}: {}", id, renamed.error().text());
    } else {
      ++repaired;
    }
  }
  return repaired;
}

CoreResult<std::size_t> migrate_filenames_v1(Store& store) {
  const fs::path& root = store.media_root();
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::size_t> {
    // The marker in app_meta makes this run once: when the key exists, nothing is read or moved
    // and the count is 0.
    auto done = meta_key_exists(db, "filenames_migrated_v1");
    if (!done) return core_fail(done.error());
    if (*done) return std::size_t{0};

    struct Row {
      std::string id, sha256, rel_path;
      std::optional<std::string> title;
    };
    std::vector<Row> rows;
    auto listed = sql::each_row(db, "SELECT id, sha256, rel_path, title FROM media_items WHERE deleted_at IS NULL",
                                [&](sqlite::Statement& row) {
                                  Row r{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                                        row.get<std::optional<std::string>>(3)};
                                  // Picks files in the library root whose name begins with the
                                  // item's own hash. The empty test is needed because every string
                                  // starts with an empty prefix, and the '/' test leaves out files
                                  // in folders.
                                  if (!r.sha256.empty() && r.rel_path.starts_with(r.sha256) &&
                                      r.rel_path.find('/') == std::string::npos) {
                                    rows.push_back(std::move(r));
                                  }
                                });
    if (!listed) return core_fail(listed.error());

    std::size_t moved = 0;
    for (const auto& row : rows) {
      // Names are chosen one at a time, after the previous row was updated, so two items titled
      // "Sync" become "Sync.mp4" and "Sync (2).mp4". An item without a title is named "Untitled".
      auto name = unique_library_name(db, root, file_stem_for_title(row.title.value_or("Untitled")),
                                      lowered_extension(row.rel_path), "");
      if (!name) return core_fail(name.error());
      auto from = library_file_path(root, row.rel_path);
      Status move = from ? move_without_replacing(*from, root / *name) : Status(fail(from.error()));
      if (!move) {
        // A file that cannot be moved keeps its hash name and its row, and the others still go
        // ahead.
        logging::log(Area::Core, "filename migration skipped {}: {}", row.rel_path, move.error());
        continue;
      }
      auto updated = sql::execute(db, "UPDATE media_items SET rel_path = ?1, updated_at = datetime('now') WHERE id = ?2",
                                  *name, row.id);
      if (!updated) {
        // Returning here leaves the marker unwritten, so a later start tries again. Rows already
        // done then carry title-based names, which the hash filter passes over.
        move_back(root / *name, *from);
        return core_fail(updated.error());
      }
      ++moved;
    }
    // Written last, so an early return above never marks the migration as done.
    auto marked = sql::execute(db,
                               "INSERT INTO app_meta (key, value) VALUES (?1, datetime('now')) "
                               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                               "filenames_migrated_v1");
    if (!marked) return core_fail(marked.error());
    return moved;
  });
}

}  // namespace quorvane::core
