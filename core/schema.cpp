/*
 * Creates the library's SQLite tables, brings older databases up to the current columns, seeds the
 * built-in tags and installs triggers that keep tag links, counters and the change log current.
 * The schema script comes first, since the later steps read and write its tables, and the column
 * adds come before the library counters, whose index and triggers use an added column. The setup
 * steps can be repeated on every opening: they look for what is already there, check a flag, or
 * drop and create again. Errors are passed back at once, which leaves the remaining steps undone.
 */
#include "core/schema.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/search_vectors.hpp"
#include "core/settings.hpp"
#include "core/sql.hpp"
#include "core/uuid.hpp"

namespace quorvane::core {

using sql::db_fail;

// No CHECK constraints except on sync_queue.op: under IF NOT EXISTS a CHECK would be frozen at
// the moment a table was first created, so value lists are checked in code.
const std::string_view STORE_SCHEMA = R"SQL(PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
PRAGMA busy_timeout = 5000;
PRAGMA synchronous = NORMAL;
PRAGMA temp_store = MEMORY;

CREATE TABLE IF NOT EXISTS app_meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS media_items (
  id                TEXT PRIMARY KEY,
  sha256            TEXT NOT NULL,
  rel_path          TEXT NOT NULL,
  kind              TEXT NOT NULL,
  mime              TEXT NOT NULL,
  size_bytes        INTEGER NOT NULL DEFAULT 0,
  duration_ms       INTEGER,
  width             INTEGER,
  height            INTEGER,
  title             TEXT,
  source            TEXT,
  thumb_path        TEXT,
  r2_key            TEXT,
  r2_state          TEXT NOT NULL DEFAULT 'local',
  share_expires_at  TEXT,
  share_ttl_days    INTEGER,
  sharer_name       TEXT,
  shared_from_url   TEXT,
  created_at        TEXT NOT NULL,
  updated_at        TEXT NOT NULL,
  deleted_at        TEXT,
  device_id         TEXT,
  remote_updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_media_sha ON media_items(sha256);
CREATE INDEX IF NOT EXISTS idx_media_updated ON media_items(updated_at, id);
CREATE INDEX IF NOT EXISTS idx_media_created ON media_items(deleted_at, created_at DESC, id DESC);
-- The start-up repair of ".qoz" titles finds its few rows here instead of reading every title.
CREATE INDEX IF NOT EXISTS idx_media_qoz_title ON media_items(id) WHERE title LIKE '%.qoz';

CREATE TABLE IF NOT EXISTS transcripts (
  id                 TEXT PRIMARY KEY,
  media_id           TEXT NOT NULL,
  lang               TEXT,
  text               TEXT NOT NULL,
  segments_json      TEXT,
  model              TEXT,
  speaker_names_json TEXT,
  lang_confidence    REAL,
  lang_flagged       INTEGER,
  created_at         TEXT NOT NULL,
  updated_at         TEXT NOT NULL,
  deleted_at         TEXT,
  device_id          TEXT,
  remote_updated_at  TEXT
);
CREATE INDEX IF NOT EXISTS idx_transcript_media ON transcripts(media_id);

CREATE TABLE IF NOT EXISTS transcript_jobs (
  media_id   TEXT PRIMARY KEY,
  state      TEXT NOT NULL,
  error      TEXT,
  attempt    INTEGER NOT NULL DEFAULT 0,
  started_at TEXT,
  updated_at TEXT NOT NULL,
  empty_reason TEXT
);

CREATE TABLE IF NOT EXISTS url_intake_jobs (
  id          TEXT PRIMARY KEY,
  url         TEXT NOT NULL,
  mode        TEXT NOT NULL,
  title       TEXT,
  state       TEXT NOT NULL,
  error       TEXT,
  media_id    TEXT,
  created_at  TEXT NOT NULL,
  started_at  TEXT,
  finished_at TEXT
);

CREATE TABLE IF NOT EXISTS diarization_turns (
  media_id   TEXT PRIMARY KEY,
  turns_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS scene_marks (
  media_id    TEXT PRIMARY KEY,
  marks_json  TEXT NOT NULL,
  params_json TEXT,
  created_at  TEXT NOT NULL
);

CREATE VIRTUAL TABLE IF NOT EXISTS media_fts USING fts5(
  media_id UNINDEXED,
  title,
  transcript,
  tokenize = 'unicode61'
);

CREATE TABLE IF NOT EXISTS media_chunks (
  id              TEXT PRIMARY KEY,
  media_id        TEXT NOT NULL,
  chunk_ix        INTEGER NOT NULL,
  text            TEXT NOT NULL,
  start_ms        INTEGER,
  end_ms          INTEGER,
  embedding       BLOB,
  needs_embedding INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_chunk_media ON media_chunks(media_id);
CREATE INDEX IF NOT EXISTS idx_chunk_pending ON media_chunks(needs_embedding);

CREATE TABLE IF NOT EXISTS sync_queue (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  entity     TEXT NOT NULL,
  row_id     TEXT NOT NULL,
  op         TEXT NOT NULL CHECK (op IN ('upsert','delete')),
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_syncq_entity ON sync_queue(entity, id);

CREATE TABLE IF NOT EXISTS sync_cursors (
  entity         TEXT PRIMARY KEY,
  last_pulled_at TEXT,
  last_pulled_id TEXT,
  last_pushed_at TEXT
);

CREATE TABLE IF NOT EXISTS media_edits (
  media_id          TEXT PRIMARY KEY,
  edits_json        TEXT NOT NULL,
  created_at        TEXT NOT NULL,
  updated_at        TEXT NOT NULL,
  deleted_at        TEXT,
  device_id         TEXT,
  remote_updated_at TEXT
);

CREATE TABLE IF NOT EXISTS media_annotations (
  id                TEXT PRIMARY KEY,
  media_id          TEXT NOT NULL,
  kind              TEXT NOT NULL,
  content_json      TEXT NOT NULL,
  model             TEXT,
  created_at        TEXT NOT NULL,
  updated_at        TEXT NOT NULL,
  deleted_at        TEXT,
  device_id         TEXT,
  remote_updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_annotations_media ON media_annotations(media_id, kind);

CREATE TABLE IF NOT EXISTS recording_notes (
  id                TEXT PRIMARY KEY,
  media_id          TEXT NOT NULL,
  offset_ms         INTEGER NOT NULL,
  text              TEXT NOT NULL,
  source            TEXT NOT NULL,
  created_at        TEXT NOT NULL,
  updated_at        TEXT NOT NULL,
  deleted_at        TEXT,
  device_id         TEXT,
  remote_updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_notes_media ON recording_notes(media_id);

CREATE TABLE IF NOT EXISTS devtools_captures (
  id                TEXT PRIMARY KEY,
  media_id          TEXT NOT NULL,
  rel_path          TEXT NOT NULL,
  browser_bundle_id TEXT,
  window_title      TEXT,
  counts_json       TEXT,
  created_at        TEXT NOT NULL,
  updated_at        TEXT NOT NULL,
  deleted_at        TEXT,
  device_id         TEXT,
  remote_updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_devtools_media ON devtools_captures(media_id);

CREATE TABLE IF NOT EXISTS voice_profiles (
  id              TEXT PRIMARY KEY,
  name            TEXT NOT NULL,
  embedding       BLOB NOT NULL,
  source_media_id TEXT,
  created_at      TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_voice_profiles_name ON voice_profiles(name);

CREATE TABLE IF NOT EXISTS tags (
  id                TEXT PRIMARY KEY,
  name              TEXT NOT NULL,
  emoji             TEXT,
  color             TEXT NOT NULL,
  created_at        TEXT NOT NULL,
  updated_at        TEXT NOT NULL,
  deleted_at        TEXT,
  device_id         TEXT,
  remote_updated_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tags_name_live ON tags(name COLLATE NOCASE) WHERE deleted_at IS NULL;

CREATE TABLE IF NOT EXISTS media_tags (
  media_id   TEXT NOT NULL,
  tag_id     TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (media_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_media_tags_tag ON media_tags(tag_id);
)SQL";

namespace {

// A ready SQL list, parentheses included, shared by the backfill in seed_shared_tag and both
// shared-tag triggers so that they agree on what counts as shared. It is pasted into the SQL text
// because a list cannot be bound as one parameter.
constexpr std::string_view kSharedStates = "('uploading','interrupted','synced')";
CoreResult<bool> flag_present(sqlite::Database& db, std::string_view flag) { return meta_key_exists(db, flag); }
CoreStatus set_flag(sqlite::Database& db, std::string_view flag) { return mark_meta_flag(db, flag); }

// Runs a script that takes no parameters. Outside a transaction, statements that finished before a
// failing one stay applied, so callers that need all or nothing wrap it in one.
CoreStatus exec(sqlite::Database& db, std::string_view script) {
  if (auto ran = db.exec(script); !ran) return db_fail(ran.error());
  return {};
}

}  // namespace

CoreStatus run_schema(sqlite::Database& db) { return exec(db, STORE_SCHEMA); }

namespace {

CoreResult<bool> column_exists(sqlite::Database& db, std::string_view table, std::string_view column) {
  auto statement = db.cached("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  if (!statement) return db_fail(statement.error());
  if (auto bound = sql::bind_all(**statement, table, column); !bound) return core_fail(bound.error());
  auto stepped = (*statement)->step();
  if (!stepped) return db_fail(stepped.error());
  return *stepped == sqlite::Step::Row;
}

}  // namespace

CoreStatus add_column_if_missing(sqlite::Database& db, std::string_view table, std::string_view definition) {
  // The name is the text before the first space: "start_ms INTEGER" gives "start_ms". Without a
  // space the whole definition is taken as the name.
  const std::string_view column = definition.substr(0, definition.find(' '));
  auto present = column_exists(db, table, column);
  if (!present) return core_fail(present.error());
  if (*present) return {};
  // Table names and column definitions cannot be bound, so they go in as plain text; pass only
  // fixed strings.
  std::string statement = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(definition);
  auto ran = db.exec(statement);
  if (ran) return {};
  // The companion may have added it between the look and the change.
  if (auto now_present = column_exists(db, table, column); now_present && *now_present) return {};
  // The first error is the one reported, whether the column is still absent or the second look
  // failed itself.
  return db_fail(ran.error());
}

// Most of these columns are also in the base script, but edited_from, share_manifest_at,
// share_takedown_error and the color of voice_profiles come only from here, so even a new database
// needs this step. The definitions are nullable and have no default, which lets SQLite add them to
// tables that already hold rows; existing rows read as NULL.
CoreStatus apply_column_adds(sqlite::Database& db) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kAdds{{
      {"media_chunks", "start_ms INTEGER"},
      {"media_chunks", "end_ms INTEGER"},
      {"media_items", "sharer_name TEXT"},
      {"media_items", "shared_from_url TEXT"},
      {"transcripts", "speaker_names_json TEXT"},
      {"transcripts", "lang_confidence REAL"},
      {"transcripts", "lang_flagged INTEGER"},
      {"media_items", "edited_from TEXT"},
      {"media_items", "share_expires_at TEXT"},
      {"media_items", "share_ttl_days INTEGER"},
      {"media_items", "share_manifest_at TEXT"},
      {"voice_profiles", "color TEXT"},
      {"media_items", "share_takedown_error TEXT"},
      {"transcript_jobs", "empty_reason TEXT"},
  }};
  // Columns added before a failure stay, and the next run skips them.
  for (const auto& [table, definition] : kAdds) {
    if (auto added = add_column_if_missing(db, table, definition); !added) return added;
  }
  return {};
}

// Replaces each retired tag colour by its successor, in deleted tags too, and leaves updated_at
// alone. It needs no flag: no successor is itself on the retired list, so "#f4c430" becomes
// "#8f9bb3" and stays there, and a second run finds nothing to change. The match is exact, so the
// same colour in capitals is not touched.
CoreStatus migrate_tag_colors(sqlite::Database& db) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kRetired{{
      {"#4f8cff", "#6e9ec4"},
      {"#ff6b6b", "#c58a76"},
      {"#28c76f", "#7fae8b"},
      {"#ff9f43", "#c0a05e"},
      {"#a66bff", "#a58cc0"},
      {"#00c2d1", "#5fa5a5"},
      {"#e83e8c", "#c07f9c"},
      {"#f4c430", "#8f9bb3"},
  }};
  for (const auto& [retired, current] : kRetired) {
    auto done = sql::execute(db, "UPDATE tags SET color = ?2 WHERE color = ?1", retired, current);
    if (!done) return core_fail(done.error());
  }
  return {};
}

CoreStatus seed_default_tags(sqlite::Database& db) {
  // The flag makes this a one-time step, so a starter tag that the user has since removed does not
  // come back at the next opening.
  auto seeded = flag_present(db, "tags_seeded");
  if (!seeded) return core_fail(seeded.error());
  if (*seeded) return {};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kStarters{{
      {"Bug", "#c58a76"},
      {"Demo", "#6e9ec4"},
      {"Tutorial", "#7fae8b"},
      {"Meeting", "#c0a05e"},
      {"Idea", "#8f9bb3"},
  }};
  for (const auto& [name, color] : kStarters) {
    // Each id is new, so what OR IGNORE skips is a name already held by a live tag. That index
    // ignores case: an existing "bug" keeps "Bug" out.
    auto inserted = sql::execute(db,
                                 "INSERT OR IGNORE INTO tags (id, name, color, created_at, updated_at)\n"
                                 "             VALUES (?1, ?2, ?3, datetime('now'), datetime('now'))",
                                 new_uuid_v4(), name, color);
    if (!inserted) return core_fail(inserted.error());
  }
  // Set last, so a run that failed partway is tried again; the tags it did insert are then skipped
  // by name.
  return set_flag(db, "tags_seeded");
}

// Adds the DevTools tag under a fixed id, which lets other code find it without knowing its name,
// and links the items that already have captures. The flag is again written last.
CoreStatus seed_devtools_tag(sqlite::Database& db) {
  auto seeded = flag_present(db, "devtools_tag_seeded");
  if (!seeded) return core_fail(seeded.error());
  if (*seeded) return {};
  auto inserted = sql::execute(db,
                               "INSERT OR IGNORE INTO tags (id, name, color, created_at, updated_at)\n"
                               "         VALUES (?1, 'DevTools', ?2, datetime('now'), datetime('now'))",
                               "system-devtools", "#5fa5a5");
  if (!inserted) return core_fail(inserted.error());
  // Joining on the tag means nothing is linked unless a live tag has this id. An item with three
  // live captures yields the same pair three times; the primary key of media_tags and OR IGNORE
  // keep one.
  auto linked = sql::execute(db,
                             "INSERT OR IGNORE INTO media_tags (media_id, tag_id, created_at)\n"
                             "         SELECT d.media_id, t.id, datetime('now')\n"
                             "           FROM devtools_captures d\n"
                             "           JOIN tags t ON t.id = ?1 AND t.deleted_at IS NULL\n"
                             "          WHERE d.deleted_at IS NULL",
                             "system-devtools");
  if (!linked) return core_fail(linked.error());
  return set_flag(db, "devtools_tag_seeded");
}

// Follows the same steps as seed_devtools_tag, but picks items by their r2_state. The backfill is
// needed because the shared-tag triggers act only on later updates, not on rows that are already
// in a shared state.
CoreStatus seed_shared_tag(sqlite::Database& db) {
  auto seeded = flag_present(db, "shared_tag_seeded");
  if (!seeded) return core_fail(seeded.error());
  if (*seeded) return {};
  auto inserted = sql::execute(db,
                               "INSERT OR IGNORE INTO tags (id, name, color, created_at, updated_at)\n"
                               "         VALUES (?1, 'Shared', ?2, datetime('now'), datetime('now'))",
                               "system-shared", "#a58cc0");
  if (!inserted) return core_fail(inserted.error());
  std::string link =
      "INSERT OR IGNORE INTO media_tags (media_id, tag_id, created_at)\n"
      "             SELECT m.id, t.id, datetime('now')\n"
      "               FROM media_items m\n"
      "               JOIN tags t ON t.id = ?1 AND t.deleted_at IS NULL\n"
      "              WHERE m.deleted_at IS NULL AND m.r2_state IN " +
      std::string(kSharedStates);
  auto linked = sql::execute(db, link, "system-shared");
  if (!linked) return core_fail(linked.error());
  return set_flag(db, "shared_tag_seeded");
}

// Keeps the system-shared link in step with r2_state. The column is NOT NULL, so each update that
// sets it meets exactly one of the two conditions: "synced" links the item, "local" unlinks it.
// Going from "uploading" to "synced" finds the link already there, and OR IGNORE passes over it.
// The triggers are dropped and created anew on each run so that a change to kSharedStates reaches
// databases that already have them.
CoreStatus install_shared_tag_triggers(sqlite::Database& db) {
  const std::string states(kSharedStates);
  const std::string batch =
      "DROP TRIGGER IF EXISTS shared_tag_link;\n"
      "CREATE TRIGGER shared_tag_link AFTER UPDATE OF r2_state ON media_items\n"
      "WHEN NEW.r2_state IN " + states + "\n"
      "BEGIN\n"
      "  INSERT OR IGNORE INTO media_tags (media_id, tag_id, created_at)\n"
      "  SELECT NEW.id, t.id, datetime('now') FROM tags t\n"
      "   WHERE t.id = 'system-shared' AND t.deleted_at IS NULL;\n"
      "END;\n"
      "DROP TRIGGER IF EXISTS shared_tag_unlink;\n"
      "CREATE TRIGGER shared_tag_unlink AFTER UPDATE OF r2_state ON media_items\n"
      "WHEN NEW.r2_state NOT IN " + states + "\n"
      "BEGIN\n"
      "  DELETE FROM media_tags WHERE media_id = NEW.id AND tag_id = 'system-shared';\n"
      "END;\n";
  // One transaction, so a second process opening the store at the same moment never finds a
  // trigger between its drop and its creation.
  return sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus { return exec(tx, batch); });
}

// Compare the value only for equality: each installation of the counters after the first moves it
// as well, so it does not count edits.
CoreResult<std::optional<std::int64_t>> facet_generation(sqlite::Database& db) {
  return sql::first_value<std::int64_t>(db, kFacetGenerationQuery);
}

// Keeps three counters. live_items is a real count, while the two generations only rise, to tell
// caches that their data may be old. Triggers run inside the transaction of the change that fires
// them, so a counter and its data commit or roll back together. The count follows deleted_at: with
// 5 live items, trashing one gives 4, and deleting that trashed row for good leaves 4, since only
// a row still live is subtracted.
CoreStatus install_library_counters(sqlite::Database& db) {
  // This has to run before log_chunks in a trigger body, because the log reads the counter back: a
  // bump from 7 to 8 is logged under 8.
  const std::string_view bump_chunks =
      "  UPDATE library_counters SET value = value + 1 WHERE name = 'chunk_generation';\n";
  // Each bump logs what it was for under the new generation, so the in-memory chunk vectors
  // can read just those rows again; the log keeps the latest generations only.
  auto log_chunks = [](std::string_view chunk_rowid, std::string_view media_id, std::string_view when = "") {
    // A chunk change logs the chunk's rowid and an item change the media id, the other being NULL.
    // The extra condition follows a WHERE, so it must begin with " AND". It must also match the
    // condition of the bump: if the counter had not moved, OR REPLACE would overwrite the entry of
    // the current generation and lose that change. The DELETE trims the tail: were
    // kChunkChangesKept 3, generation 10 would remove entries up to 7 and keep 8, 9 and 10.
    return fmt::format(
        "  INSERT OR REPLACE INTO chunk_changes (generation, chunk_rowid, media_id)\n"
        "   SELECT value, {}, {} FROM library_counters WHERE name = 'chunk_generation'{};\n"
        "  DELETE FROM chunk_changes WHERE generation <=\n"
        "   (SELECT value FROM library_counters WHERE name = 'chunk_generation') - {};\n",
        chunk_rowid, media_id, when, kChunkChangesKept);
  };
  // No log goes with this one, so a reader learns only that something changed. Transcript triggers
  // move it only where speaker names are involved, so ordinary transcript writes leave the cached
  // names valid.
  const std::string bump_facets =
      "  UPDATE library_counters SET value = value + 1 WHERE name = 'facet_generation';\n";
  // A new item moves the generations only if rows already exist under its id, such as chunks that
  // arrived before it; an ordinary insert just raises live_items. The trash trigger fires only
  // when deleted_at passes between NULL and a value, so changing one deletion date to another
  // counts nothing. At the end, the two generations start at 0 in a new database and rise by 1 in
  // an existing one, which makes caches built before this run out of date.
  const std::string batch = std::string(
      "CREATE TABLE IF NOT EXISTS library_counters (\n"
      "  name  TEXT PRIMARY KEY,\n"
      "  value INTEGER NOT NULL\n"
      ");\n"
      "CREATE TABLE IF NOT EXISTS chunk_changes (\n"
      "  generation  INTEGER PRIMARY KEY,\n"
      "  chunk_rowid INTEGER,\n"
      "  media_id    TEXT\n"
      ");\n"
      "CREATE INDEX IF NOT EXISTS idx_transcript_speaker_names ON transcripts(media_id, speaker_names_json)\n"
      "  WHERE deleted_at IS NULL AND speaker_names_json IS NOT NULL;\n"
      "CREATE INDEX IF NOT EXISTS idx_media_shared ON media_items(r2_state)\n"
      "  WHERE r2_state NOT IN ('local', 'remote-only');\n"
      "DROP TRIGGER IF EXISTS count_live_insert;\n"
      "CREATE TRIGGER count_live_insert AFTER INSERT ON media_items\n"
      "BEGIN\n"
      "  UPDATE library_counters SET value = value + 1 WHERE name = 'live_items' AND NEW.deleted_at IS NULL;\n"
      "  UPDATE library_counters SET value = value + 1 WHERE name = 'chunk_generation'\n"
      "   AND EXISTS (SELECT 1 FROM media_chunks WHERE media_id = NEW.id);\n" +
      log_chunks("NULL", "NEW.id", " AND EXISTS (SELECT 1 FROM media_chunks WHERE media_id = NEW.id)") +
      "  UPDATE library_counters SET value = value + 1 WHERE name = 'facet_generation'\n"
      "   AND (EXISTS (SELECT 1 FROM media_tags WHERE media_id = NEW.id)\n"
      "        OR EXISTS (SELECT 1 FROM transcripts WHERE media_id = NEW.id));\n"
      "END;\n"
      "DROP TRIGGER IF EXISTS count_live_delete;\n"
      "CREATE TRIGGER count_live_delete AFTER DELETE ON media_items\n"
      "BEGIN\n"
      "  UPDATE library_counters SET value = value - 1 WHERE name = 'live_items' AND OLD.deleted_at IS NULL;\n") +
      std::string(bump_chunks) + log_chunks("NULL", "OLD.id") + bump_facets +
      "END;\n"
      "DROP TRIGGER IF EXISTS count_live_trash;\n"
      "CREATE TRIGGER count_live_trash AFTER UPDATE OF deleted_at ON media_items\n"
      "WHEN (OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL)\n"
      "BEGIN\n"
      "  UPDATE library_counters SET value = value + (CASE WHEN NEW.deleted_at IS NULL THEN 1 ELSE -1 END)\n"
      "   WHERE name = 'live_items';\n" +
      std::string(bump_chunks) + log_chunks("NULL", "NEW.id") + bump_facets +
      "END;\n"
      "DROP TRIGGER IF EXISTS chunk_generation_insert;\n"
      "CREATE TRIGGER chunk_generation_insert AFTER INSERT ON media_chunks\n"
      "BEGIN\n" + std::string(bump_chunks) + log_chunks("NEW.rowid", "NULL") + "END;\n"
      "DROP TRIGGER IF EXISTS chunk_generation_delete;\n"
      "CREATE TRIGGER chunk_generation_delete AFTER DELETE ON media_chunks\n"
      "BEGIN\n" + std::string(bump_chunks) + log_chunks("OLD.rowid", "NULL") + "END;\n"
      // A small set holds each chunk's snippet and span beside its vector, and its item's title:
      // a change of a chunk's text or span, and a rename of an item with chunks, are logged too.
      "DROP TRIGGER IF EXISTS chunk_generation_title;\n"
      "CREATE TRIGGER chunk_generation_title AFTER UPDATE OF title ON media_items\n"
      "WHEN OLD.title IS NOT NEW.title AND EXISTS (SELECT 1 FROM media_chunks WHERE media_id = NEW.id)\n"
      "BEGIN\n" + std::string(bump_chunks) + log_chunks("NULL", "NEW.id") + "END;\n"
      "DROP TRIGGER IF EXISTS chunk_generation_update;\n"
      "CREATE TRIGGER chunk_generation_update\n"
      "AFTER UPDATE OF media_id, embedding, text, start_ms, end_ms ON media_chunks\n"
      "BEGIN\n" + std::string(bump_chunks) + log_chunks("NEW.rowid", "NULL") + "END;\n" +
      // A tag's liveness decides whether the listings show its links; a tag row that comes
      // (back) under an id that links already name makes those links count.
      "DROP TRIGGER IF EXISTS facet_generation_tags;\n"
      "CREATE TRIGGER facet_generation_tags AFTER UPDATE OF id, name, deleted_at ON tags\n"
      "BEGIN\n" + bump_facets + "END;\n"
      "DROP TRIGGER IF EXISTS facet_generation_tag_insert;\n"
      "CREATE TRIGGER facet_generation_tag_insert AFTER INSERT ON tags\n"
      "WHEN EXISTS (SELECT 1 FROM media_tags WHERE tag_id = NEW.id)\n"
      "BEGIN\n" + bump_facets + "END;\n"
      "DROP TRIGGER IF EXISTS facet_generation_tag_delete;\n"
      "CREATE TRIGGER facet_generation_tag_delete AFTER DELETE ON tags\n"
      "BEGIN\n" + bump_facets + "END;\n"
      "DROP TRIGGER IF EXISTS facet_generation_link_insert;\n"
      "CREATE TRIGGER facet_generation_link_insert AFTER INSERT ON media_tags\n"
      "BEGIN\n" + bump_facets + "END;\n"
      "DROP TRIGGER IF EXISTS facet_generation_link_delete;\n"
      "CREATE TRIGGER facet_generation_link_delete AFTER DELETE ON media_tags\n"
      "BEGIN\n" + bump_facets + "END;\n"
      "DROP TRIGGER IF EXISTS facet_generation_link_update;\n"
      "CREATE TRIGGER facet_generation_link_update AFTER UPDATE ON media_tags\n"
      "BEGIN\n" + bump_facets + "END;\n"
      "DROP TRIGGER IF EXISTS facet_generation_transcript_insert;\n"
      "CREATE TRIGGER facet_generation_transcript_insert AFTER INSERT ON transcripts\n"
      "WHEN NEW.speaker_names_json IS NOT NULL\n"
      "BEGIN\n" + bump_facets + "END;\n"
      "DROP TRIGGER IF EXISTS facet_generation_transcript_delete;\n"
      "CREATE TRIGGER facet_generation_transcript_delete AFTER DELETE ON transcripts\n"
      "WHEN OLD.speaker_names_json IS NOT NULL\n"
      "BEGIN\n" + bump_facets + "END;\n"
      "DROP TRIGGER IF EXISTS facet_generation_transcript_update;\n"
      "CREATE TRIGGER facet_generation_transcript_update\n"
      "AFTER UPDATE OF media_id, speaker_names_json, deleted_at ON transcripts\n"
      "WHEN OLD.speaker_names_json IS NOT NULL OR NEW.speaker_names_json IS NOT NULL\n"
      "BEGIN\n" + bump_facets + "END;\n"
      "DROP TRIGGER IF EXISTS facet_generation_item_dated;\n"
      "CREATE TRIGGER facet_generation_item_dated AFTER UPDATE OF created_at ON media_items\n"
      "BEGIN\n" + bump_facets + "END;\n"
      // Counted here only when there is no count yet: on a large library the count is dear,
      // and the first view waits for the opening. recount_live_items checks a kept count after
      // start-up, so one left wrong by a program without these triggers is put right then.
      "INSERT INTO library_counters (name, value)\n"
      "  SELECT 'live_items', (SELECT COUNT(*) FROM media_items WHERE deleted_at IS NULL)\n"
      "  WHERE NOT EXISTS (SELECT 1 FROM library_counters WHERE name = 'live_items');\n"
      "INSERT INTO library_counters (name, value) VALUES ('chunk_generation', 0), ('facet_generation', 0)\n"
      "  ON CONFLICT(name) DO UPDATE SET value = value + 1;\n"
      // That bump is logged nowhere, so every set older than it is read whole again: the log
      // before it is of no use.
      "DELETE FROM chunk_changes;\n";
  // In one transaction, no other connection's write can fall between the drop of a trigger and its
  // creation, or between the first count of live items and the triggers that carry it on.
  return sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus { return exec(tx, batch); });
}

// Succeeds without doing anything while the table is absent, so it has to be called again later
// for the wiring to happen.
CoreStatus install_resources_sync(sqlite::Database& db) {
  auto count = sql::first_value<std::int64_t>(
      db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", "resources");
  if (!count) return core_fail(count.error());
  if (count->value_or(0) == 0) return {};  // the companion has not made its table yet
  // These come before the triggers, which write device_id.
  for (std::string_view definition : {"deleted_at TEXT", "device_id TEXT", "remote_updated_at TEXT"}) {
    if (auto added = add_column_if_missing(db, "resources", definition); !added) return added;
  }
  // Both triggers rest while sync_applying is '1' in app_meta; a missing key counts as '0'. The
  // update trigger also needs a changed updated_at, so a writer that leaves it alone logs nothing.
  // That condition keeps the log to one row per change: setting device_id is itself an update, but
  // updated_at stays the same and nothing more is queued. IF NOT EXISTS keeps a trigger that is
  // already there, so an edit to this text does not reach such a database.
  auto triggers = exec(
      db,
      "CREATE TRIGGER IF NOT EXISTS resources_sync_insert AFTER INSERT ON resources WHEN COALESCE((SELECT value "
      "FROM app_meta WHERE key = 'sync_applying'), '0') <> '1' BEGIN UPDATE resources SET device_id = (SELECT "
      "value FROM app_meta WHERE key = 'device_id') WHERE id = NEW.id; INSERT INTO sync_queue (entity, row_id, op, "
      "created_at) VALUES ('resources', NEW.id, 'upsert', datetime('now')); END; CREATE TRIGGER IF NOT EXISTS "
      "resources_sync_update AFTER UPDATE ON resources WHEN COALESCE((SELECT value FROM app_meta WHERE key = "
      "'sync_applying'), '0') <> '1' AND NEW.updated_at IS NOT OLD.updated_at BEGIN UPDATE resources SET "
      "device_id = (SELECT value FROM app_meta WHERE key = 'device_id') WHERE id = NEW.id; INSERT INTO sync_queue "
      "(entity, row_id, op, created_at) VALUES ('resources', NEW.id, 'upsert', datetime('now')); END;");
  if (!triggers) return triggers;
  // The triggers see only later changes, so rows from before them are queued here, once. With the
  // triggers installed first, a row written in between is not missed.
  auto installed = flag_present(db, "hs_sync_installed_resources");
  if (!installed) return core_fail(installed.error());
  if (*installed) return {};
  auto logged = sql::execute(db,
                             "INSERT INTO sync_queue (entity, row_id, op, created_at) SELECT 'resources', id, "
                             "'upsert', datetime('now') FROM resources");
  if (!logged) return core_fail(logged.error());
  return set_flag(db, "hs_sync_installed_resources");
}

// Another op than the two allowed is refused by the table's CHECK and returned as a failure. Each
// call appends a row, even when the item is already queued. created_at has whole seconds only, so
// the rising id gives the order of changes.
CoreStatus enqueue_media_item_sync(sqlite::Database& db, std::string_view media_id, std::string_view op) {
  auto done = sql::execute(
      db, "INSERT INTO sync_queue (entity, row_id, op, created_at) VALUES (?1, ?2, ?3, datetime('now'))",
      "media_items", media_id, op);
  if (!done) return core_fail(done.error());
  return {};
}

}  // namespace quorvane::core
