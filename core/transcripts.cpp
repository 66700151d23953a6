#include "core/transcripts.hpp"

#include <map>

#include <sqlite3.h>
#include <vector>

#include "core/search_index.hpp"
#include "core/sql.hpp"
#include "core/tombstone.hpp"
#include "core/utf8_text.hpp"
#include "core/uuid.hpp"

namespace quorvane::core {

namespace {

constexpr std::string_view kColumns =
    "id, media_id, lang, text, segments_json, model, created_at, updated_at, speaker_names_json, lang_confidence, "
    "lang_flagged";

CoreResult<Transcript> read_row(sqlite::Statement& row) {
  Transcript t;
  t.id = row.get<std::string>(0);
  t.media_id = row.get<std::string>(1);
  t.lang = row.get<std::optional<std::string>>(2);
  t.text = row.get<std::string>(3);
  t.segments_json = row.get<std::optional<std::string>>(4);
  t.model = row.get<std::optional<std::string>>(5);
  t.created_at = row.get<std::string>(6);
  t.updated_at = row.get<std::string>(7);
  t.speaker_names_json = row.get<std::optional<std::string>>(8);
  switch (sqlite3_column_type(row.handle(), 9)) {
    case SQLITE_NULL: break;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: t.lang_confidence = row.column_double(9); break;
    default: return core_fail(CoreError::sqlite("lang_confidence of transcript " + t.id + " is not a number"));
  }
  switch (sqlite3_column_type(row.handle(), 10)) {
    case SQLITE_NULL: break;
    case SQLITE_INTEGER: t.lang_flagged = row.column_int64(10) != 0; break;
    default: return core_fail(CoreError::sqlite("lang_flagged of transcript " + t.id + " is not an integer"));
  }
  return t;
}

CoreResult<std::optional<Transcript>> select_one(sqlite::Database& db, const std::string& statement, std::string_view key) {
  std::optional<Transcript> found;
  auto walked = sql::each_row(
      db, statement,
      [&](sqlite::Statement& row) -> CoreStatus {
        if (found) return {};  // first row only
        auto transcript = read_row(row);
        if (!transcript) return core_fail(transcript.error());
        found = std::move(*transcript);
        return {};
      },
      key);
  if (!walked) return core_fail(walked.error());
  return found;
}

CoreResult<Transcript> read_by_id(sqlite::Database& db, std::string_view id) {
  static const std::string statement = "SELECT " + std::string(kColumns) + " FROM transcripts WHERE id = ?1";
  auto found = select_one(db, statement, id);
  if (!found) return core_fail(found.error());
  if (!*found) return core_fail(CoreError::not_found("transcript " + std::string(id)));
  return std::move(**found);
}

// Shared shape of the three updates: find the live row, let `change` write it, log, commit,
// read back. No live row: nothing is written.
template <class Change>
CoreResult<std::optional<Transcript>> update_live_row(Store& store, std::string_view media_id, Change&& change) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::optional<Transcript>> {
    std::optional<std::string> updated_id;
    auto committed = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      std::optional<std::pair<std::string, std::optional<std::string>>> live;
      auto read = sql::each_row(
          tx, "SELECT id, speaker_names_json FROM transcripts WHERE media_id = ?1 AND deleted_at IS NULL",
          [&](sqlite::Statement& row) {
            if (!live) live.emplace(row.get<std::string>(0), row.get<std::optional<std::string>>(1));
          },
          media_id);
      if (!read) return read;
      if (!live) return {};  // committing an empty transaction writes nothing
      if (auto changed = change(tx, live->first, live->second); !changed) return changed;
      if (auto logged = enqueue_transcript_sync(tx, live->first); !logged) return logged;
      updated_id = live->first;
      return {};
    });
    if (!committed) return core_fail(committed.error());
    if (!updated_id) return std::optional<Transcript>{};
    auto transcript = read_by_id(db, *updated_id);
    if (!transcript) return core_fail(transcript.error());
    return std::optional<Transcript>(std::move(*transcript));
  });
}

// Stored names as a map ordered by key; anything but an object of texts counts as empty.
std::map<std::string, std::string> read_names(const std::optional<std::string>& stored) {
  std::map<std::string, std::string> names;
  if (!stored) return names;
  auto parsed = nlohmann::json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return names;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return {};
    names[key] = value.get<std::string>();
  }
  return names;
}

}  // namespace

nlohmann::ordered_json transcript_json(const Transcript& t) {
  nlohmann::ordered_json out;
  auto optional = [](const auto& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  out["id"] = t.id;
  out["mediaId"] = t.media_id;
  out["lang"] = optional(t.lang);
  out["text"] = t.text;
  out["segmentsJson"] = optional(t.segments_json);
  out["model"] = optional(t.model);
  out["createdAt"] = t.created_at;
  out["updatedAt"] = t.updated_at;
  out["speakerNamesJson"] = optional(t.speaker_names_json);
  out["langConfidence"] = optional(t.lang_confidence);
  out["langFlagged"] = optional(t.lang_flagged);
  return out;
}

CoreStatus enqueue_transcript_sync(sqlite::Database& db, std::string_view transcript_id) {
  auto done = sql::execute(
      db, "INSERT INTO sync_queue (entity, row_id, op, created_at) VALUES (?1, ?2, ?3, datetime('now'))",
      "transcripts", transcript_id, "upsert");
  if (!done) return core_fail(done.error());
  return {};
}

CoreResult<Transcript> save_transcript(Store& store, const NewTranscript& in) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<Transcript> {
    const std::string new_id = new_uuid_v4();
    const std::string& device = store.device_id();
    auto committed = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      std::vector<std::string> live;
      auto read = sql::each_row(
          tx, "SELECT id FROM transcripts WHERE media_id = ?1 AND deleted_at IS NULL",
          [&](sqlite::Statement& row) { live.push_back(row.get<std::string>(0)); }, in.media_id);
      if (!read) return read;
      for (const auto& old_id : live) {
        auto tombstoned = tombstone_live_rows(tx, SyncedTable::Transcripts, device, "id = ?1", old_id);
        if (!tombstoned) return core_fail(tombstoned.error());
        if (auto logged = enqueue_transcript_sync(tx, old_id); !logged) return logged;
      }
      std::optional<double> confidence;
      std::optional<std::int64_t> flagged;
      if (in.detection) {
        confidence = in.detection->first;
        flagged = in.detection->second ? 1 : 0;
      }
      auto inserted = sql::execute(tx,
                                   "INSERT INTO transcripts\n"
                                   "               (id, media_id, lang, text, segments_json, model,\n"
                                   "                lang_confidence, lang_flagged,\n"
                                   "                created_at, updated_at, device_id)\n"
                                   "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now'), "
                                   "datetime('now'), ?9)",
                                   new_id, in.media_id, in.lang, in.text, in.segments_json, in.model, confidence,
                                   flagged, device);
      if (!inserted) return core_fail(inserted.error());
      if (auto logged = enqueue_transcript_sync(tx, new_id); !logged) return logged;

      auto title = read_media_title(tx, in.media_id);
      if (!title) return core_fail(title.error());
      if (auto indexed = reindex_fts_row(tx, in.media_id, *title, in.text); !indexed) return indexed;
      if (auto chunked = rebuild_transcript_chunks(tx, in.media_id, in.text, in.segments_json); !chunked) {
        return chunked;
      }
      auto done = sql::execute(tx,
                               "UPDATE transcript_jobs SET state = 'done', error = NULL, empty_reason = ?2, "
                               "updated_at = datetime('now') WHERE media_id = ?1 AND state IN ('queued', 'running')",
                               in.media_id, in.empty_reason);
      if (!done) return core_fail(done.error());
      return {};
    });
    if (!committed) return core_fail(committed.error());
    return read_by_id(db, new_id);
  });
}

CoreResult<std::optional<Transcript>> transcript_for_media(Store& store, std::string_view media_id) {
  static const std::string statement =
      "SELECT " + std::string(kColumns) + " FROM transcripts WHERE media_id = ?1 AND deleted_at IS NULL";
  return store.read().with([&](sqlite::Database& db) { return select_one(db, statement, media_id); });
}

CoreResult<bool> has_transcript_text(Store& store, std::string_view media_id) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<bool> {
    auto found = sql::first_value<std::int64_t>(
        db,
        "SELECT 1 FROM transcripts WHERE media_id = ?1 AND deleted_at IS NULL AND TRIM(text, char(32) || char(9) || "
        "char(10) || char(13)) <> ''",
        media_id);
    if (!found) return core_fail(found.error());
    return found->has_value();
  });
}

CoreResult<bool> had_prior_diarization(Store& store, std::string_view media_id) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<bool> {
    auto found = sql::first_value<std::int64_t>(
        db,
        "SELECT 1 FROM transcripts WHERE media_id = ?1 AND deleted_at IS NOT NULL AND ((speaker_names_json IS NOT "
        "NULL AND speaker_names_json NOT IN ('', '{}')) OR segments_json LIKE '%\"speaker\":%')",
        media_id);
    if (!found) return core_fail(found.error());
    return found->has_value();
  });
}

CoreResult<std::optional<Transcript>> set_speaker_name(Store& store, std::string_view media_id,
                                                       std::int64_t speaker, std::string_view name) {
  return update_live_row(store, media_id,
                         [&](sqlite::Database& tx, const std::string& id,
                             const std::optional<std::string>& stored) -> CoreStatus {
                           auto names = read_names(stored);
                           std::string key = std::to_string(speaker);
                           std::string_view trimmed = trim_unicode_whitespace(name);
                           if (trimmed.empty()) {
                             names.erase(key);
                           } else {
                             names[key] = std::string(trimmed);
                           }
                           nlohmann::json object = nlohmann::json::object();
                           for (const auto& [k, v] : names) object[k] = v;
                           auto written = sql::execute(tx,
                                                       "UPDATE transcripts SET speaker_names_json = ?2, updated_at "
                                                       "= datetime('now'), device_id = ?3 WHERE id = ?1",
                                                       id, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                                       store.device_id());
                           if (!written) return core_fail(written.error());
                           return {};
                         });
}

CoreResult<std::optional<Transcript>> set_speaker_names_json(Store& store, std::string_view media_id,
                                                             std::string_view names_json) {
  return update_live_row(store, media_id,
                         [&](sqlite::Database& tx, const std::string& id, const auto&) -> CoreStatus {
                           auto written = sql::execute(tx,
                                                       "UPDATE transcripts SET speaker_names_json = ?2, updated_at "
                                                       "= datetime('now'), device_id = ?3 WHERE id = ?1",
                                                       id, names_json, store.device_id());
                           if (!written) return core_fail(written.error());
                           return {};
                         });
}

CoreResult<std::optional<Transcript>> set_segments_json(Store& store, std::string_view media_id,
                                                        std::string_view segments_json) {
  return update_live_row(store, media_id,
                         [&](sqlite::Database& tx, const std::string& id, const auto&) -> CoreStatus {
                           auto written = sql::execute(tx,
                                                       "UPDATE transcripts SET segments_json = ?2, updated_at = "
                                                       "datetime('now'), device_id = ?3 WHERE id = ?1",
                                                       id, segments_json, store.device_id());
                           if (!written) return core_fail(written.error());
                           return {};
                         });
}

CoreResult<SegmentsUpdate> set_segments_json_if_current(Store& store, std::string_view media_id,
                                                        std::string_view transcript_id, std::string_view segments_json) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<SegmentsUpdate> {
    std::optional<std::string> live_id;
    auto committed = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto live = sql::first_value<std::string>(
          tx, "SELECT id FROM transcripts WHERE media_id = ?1 AND deleted_at IS NULL", media_id);
      if (!live) return core_fail(live.error());
      live_id = *live;
      if (!live_id || *live_id != transcript_id) return {};
      auto written = sql::execute(tx,
                                  "UPDATE transcripts SET segments_json = ?2, updated_at = datetime('now'), device_id "
                                  "= ?3 WHERE id = ?1",
                                  *live_id, segments_json, store.device_id());
      if (!written) return core_fail(written.error());
      return enqueue_transcript_sync(tx, *live_id);
    });
    if (!committed) return core_fail(committed.error());
    if (!live_id) return SegmentsUpdate{};
    auto row = read_by_id(db, *live_id);
    if (!row) return core_fail(row.error());
    const auto outcome =
        *live_id == transcript_id ? SegmentsUpdate::Outcome::Written : SegmentsUpdate::Outcome::Replaced;
    return SegmentsUpdate{outcome, std::move(*row)};
  });
}

CoreResult<std::optional<std::string>> latest_tombstoned_speaker_names(Store& store, std::string_view media_id) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::optional<std::string>> {
    auto names = sql::first_value<std::optional<std::string>>(
        db,
        "SELECT speaker_names_json FROM transcripts WHERE media_id = ?1 AND deleted_at IS NOT NULL ORDER BY "
        "deleted_at DESC, rowid DESC LIMIT 1",
        media_id);
    if (!names) return core_fail(names.error());
    if (!*names) return std::optional<std::string>{};
    return std::move(**names);
  });
}

CoreResult<std::optional<std::string>> load_diarization_turns(Store& store, std::string_view media_id) {
  return store.write().with([&](sqlite::Database& db) {
    return sql::first_value<std::string>(db, "SELECT turns_json FROM diarization_turns WHERE media_id = ?1",
                                         media_id);
  });
}

}  // namespace quorvane::core
