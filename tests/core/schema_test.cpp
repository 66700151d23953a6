// The schema script, the guarded column adds, the seeds and the triggers, on fresh and on
// older-shaped databases.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "core/schema.hpp"
#include "core/store.hpp"
#include "core/transcript_jobs.hpp"
#include "core/store_fixture.hpp"

namespace quorvane::core {
namespace {

using testing::MediaRow;
using testing::StoreTest;
using testing::TempHome;

using Column = std::tuple<std::string, std::string, int, std::string, int>;  // name, type, notnull, default, pk

std::vector<Column> columns_of(sqlite::Database& db, const std::string& table) {
  std::vector<Column> out;
  auto statement = db.prepare("PRAGMA table_info(" + table + ")");
  EXPECT_TRUE(statement) << statement.error();
  while (statement && *statement->step() == sqlite::Step::Row) {
    out.emplace_back(statement->column_text(1), statement->column_text(2), statement->column_int64(3),
                     statement->column_text(4), statement->column_int64(5));
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<Column>& columns) {
  std::vector<std::string> names;
  for (const auto& column : columns) names.push_back(std::get<0>(column));
  return names;
}

const std::vector<std::string> kTables = {
    "app_meta",      "media_items",     "transcripts",       "transcript_jobs",   "url_intake_jobs",
    "diarization_turns", "scene_marks", "media_chunks",      "sync_queue",        "sync_cursors",
    "media_edits",   "media_annotations", "recording_notes", "devtools_captures", "voice_profiles",
    "tags",          "media_tags"};

// The shape of a first release: no share, speaker-name, language or edit columns yet.
constexpr const char* kOlderShape = R"SQL(
CREATE TABLE media_items (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL, rel_path TEXT NOT NULL, kind TEXT NOT NULL,
  mime TEXT NOT NULL, size_bytes INTEGER NOT NULL DEFAULT 0, duration_ms INTEGER, width INTEGER, height INTEGER,
  title TEXT, source TEXT, thumb_path TEXT, r2_key TEXT, r2_state TEXT NOT NULL DEFAULT 'local',
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT, device_id TEXT, remote_updated_at TEXT);
CREATE TABLE transcripts (id TEXT PRIMARY KEY, media_id TEXT NOT NULL, lang TEXT, text TEXT NOT NULL,
  segments_json TEXT, model TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT,
  device_id TEXT, remote_updated_at TEXT);
CREATE TABLE media_chunks (id TEXT PRIMARY KEY, media_id TEXT NOT NULL, chunk_ix INTEGER NOT NULL,
  text TEXT NOT NULL, embedding BLOB, needs_embedding INTEGER NOT NULL DEFAULT 1);
CREATE TABLE voice_profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL, embedding BLOB NOT NULL,
  source_media_id TEXT, created_at TEXT NOT NULL);
CREATE TABLE tags (id TEXT PRIMARY KEY, name TEXT NOT NULL, emoji TEXT, color TEXT NOT NULL,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT, device_id TEXT, remote_updated_at TEXT);
INSERT INTO tags (id, name, color, created_at, updated_at) VALUES ('old-red', 'Urgent', '#ff6b6b', 'x', 'x');
INSERT INTO media_items (id, sha256, rel_path, kind, mime, source, created_at, updated_at)
  VALUES ('0123456789ab', 'abc', 'a.mp4', 'video', 'video/mp4', 'import', 'x', 'x');
CREATE TABLE transcript_jobs (media_id TEXT PRIMARY KEY, state TEXT NOT NULL, error TEXT,
  attempt INTEGER NOT NULL DEFAULT 0, started_at TEXT, updated_at TEXT NOT NULL);
INSERT INTO transcript_jobs (media_id, state, attempt, updated_at) VALUES ('0123456789ab', 'done', 1, 'x');
)SQL";

TEST(SchemaShape, FreshAndOlderDatabasesEndWithTheSameColumns) {
  TempHome home;
  auto fresh = open_store(home.root() / "fresh.db", home.root());
  ASSERT_TRUE(fresh) << fresh.error().text();
  {
    auto old = sqlite::Database::open(home.root() / "old.db");
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec(kOlderShape));
  }
  auto upgraded = open_store(home.root() / "old.db", home.root());
  ASSERT_TRUE(upgraded) << upgraded.error().text();

  for (const auto& table : kTables) {
    auto fresh_columns = (*fresh)->write().with([&](sqlite::Database& db) { return columns_of(db, table); });
    auto old_columns = (*upgraded)->write().with([&](sqlite::Database& db) { return columns_of(db, table); });
    ASSERT_FALSE(fresh_columns.empty()) << table;
    EXPECT_EQ(std::set<Column>(fresh_columns.begin(), fresh_columns.end()),
              std::set<Column>(old_columns.begin(), old_columns.end()))
        << table;
  }
  // The old row survived the upgrade with the new columns empty.
  auto old_row = (*upgraded)->write().with([](sqlite::Database& db) {
    return sql::first_value<std::optional<std::string>>(db, "SELECT sharer_name FROM media_items");
  });
  ASSERT_TRUE(old_row && *old_row);
  EXPECT_FALSE(**old_row);
  auto old_job = transcription_job_for_media(**upgraded, "0123456789ab");
  ASSERT_TRUE(old_job && *old_job);
  EXPECT_EQ((*old_job)->state, "done");
  EXPECT_EQ((*old_job)->empty_reason, std::nullopt) << "a run from before the reason was kept says none";
}

TEST(SchemaShape, FreshTablesHoldTheAddOnlyColumnsLast) {
  TempHome home;
  auto store = open_store(home.root() / "app.db", home.root());
  ASSERT_TRUE(store) << store.error().text();
  auto media = (*store)->write().with([](sqlite::Database& db) { return names_of(columns_of(db, "media_items")); });
  EXPECT_EQ(media, (std::vector<std::string>{
                       "id", "sha256", "rel_path", "kind", "mime", "size_bytes", "duration_ms", "width", "height",
                       "title", "source", "thumb_path", "r2_key", "r2_state", "share_expires_at", "share_ttl_days",
                       "sharer_name", "shared_from_url", "created_at", "updated_at", "deleted_at", "device_id",
                       "remote_updated_at", "edited_from", "share_manifest_at", "share_takedown_error"}));
  auto voices = (*store)->write().with([](sqlite::Database& db) { return names_of(columns_of(db, "voice_profiles")); });
  EXPECT_EQ(voices.back(), "color");
}

class SchemaStoreTest : public StoreTest {
 protected:
  void reopen() {
    store_.reset();
    auto opened = open_store(db_path_, media_root_);
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(*opened);
  }
};

TEST_F(SchemaStoreTest, ReopeningChangesNothing) {
  insert_media({.id = "aaaaaaaaaaaa", .r2_state = "synced"});
  exec("INSERT INTO devtools_captures (id, media_id, rel_path, created_at, updated_at) "
       "VALUES ('d1', 'aaaaaaaaaaaa', 'devtools/x.jsonl', 'x', 'x')");
  auto snapshot = [&] {
    return std::vector<std::int64_t>{
        count("SELECT COUNT(*) FROM tags"), count("SELECT COUNT(*) FROM media_tags"),
        count("SELECT COUNT(*) FROM sync_queue"), count("SELECT COUNT(*) FROM app_meta"),
        count("SELECT COUNT(*) FROM sqlite_master")};
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE deleted_at IS NULL"), 7);
  auto before = snapshot();
  reopen();
  reopen();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'Bug'"), 1);
}

TEST_F(SchemaStoreTest, SeedsRunOnceEvenAfterTheirTagsWereDeleted) {
  exec("UPDATE tags SET deleted_at = 'x' WHERE name IN ('Bug', 'DevTools')");
  exec("INSERT INTO tags (id, name, color, created_at, updated_at) VALUES ('mine', 'Bug', '#6e9ec4', 'x', 'x')");
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'Bug'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'Bug' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE id = 'system-devtools' AND deleted_at IS NULL"), 0);
}

TEST_F(SchemaStoreTest, AFailedSeedRunsAgainWithoutDoublingItsRows) {
  // Flag lost between insert and flag: the next start inserts nothing twice.
  exec("DELETE FROM app_meta WHERE key IN ('tags_seeded', 'devtools_tag_seeded', 'shared_tag_seeded')");
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 7);
}

TEST_F(SchemaStoreTest, RetiredTagColoursAreRepairedAtOpen) {
  exec("INSERT INTO tags (id, name, color, created_at, updated_at) VALUES ('r', 'Red', '#ff6b6b', 'x', 'x'),"
       " ('g', 'Gone', '#f4c430', 'x', 'x')");
  exec("UPDATE tags SET deleted_at = 'x' WHERE id = 'g'");
  reopen();
  EXPECT_EQ(text("SELECT color FROM tags WHERE id = 'r'"), "#c58a76");
  EXPECT_EQ(text("SELECT color FROM tags WHERE id = 'g'"), "#8f9bb3");
}

TEST_F(SchemaStoreTest, SharedTagFollowsTheShareState) {
  struct Case {
    std::vector<std::string> states;  // applied in order
    std::int64_t links;
  };
  const std::vector<Case> cases = {
      {{"synced"}, 1},           {{"uploading", "synced"}, 1}, {{"interrupted"}, 1},
      {{"synced", "local"}, 0},  {{"synced", "expired"}, 0},   {{"remote-only"}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "item" + std::to_string(n++);
    insert_media({.id = id});
    for (const auto& state : c.states) exec("UPDATE media_items SET r2_state = '" + state + "' WHERE id = '" + id + "'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE tag_id = 'system-shared' AND media_id = '" + id + "'"),
              c.links)
        << id;
  }
  // Inserting a row already shared does not fire the triggers; a deleted Shared tag is never linked.
  insert_media({.id = "inserted", .r2_state = "synced"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE media_id = 'inserted'"), 0);
  exec("UPDATE tags SET deleted_at = 'x' WHERE id = 'system-shared'");
  exec("UPDATE media_items SET r2_state = 'synced' WHERE id = 'item3'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE media_id = 'item3'"), 0);
}

TEST_F(SchemaStoreTest, CompanionTableIsWiredOnceItExists) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'resources_sync_%'"), 0);
  exec("CREATE TABLE resources (id TEXT PRIMARY KEY, updated_at TEXT, name TEXT);"
       "INSERT INTO resources VALUES ('r1', 't1', 'one'), ('r2', 't1', 'two');");
  reopen();
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'resources_sync_%'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE entity = 'resources'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('resources') WHERE name IN "
                  "('deleted_at', 'device_id', 'remote_updated_at')"),
            3);

  struct Case {
    std::string applying;  // "" = key absent
    bool logged;
  };
  for (const auto& c : std::vector<Case>{{"1", false}, {"", true}, {"0", true}, {"yes", true}}) {
    exec("DELETE FROM app_meta WHERE key = 'sync_applying'");
    if (!c.applying.empty()) exec("INSERT INTO app_meta VALUES ('sync_applying', '" + c.applying + "')");
    const std::string id = "new-" + c.applying;
    auto before = count("SELECT COUNT(*) FROM sync_queue");
    exec("INSERT INTO resources (id, updated_at, name) VALUES ('" + id + "', 't1', 'n')");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue") - before, c.logged ? 1 : 0) << c.applying;
    EXPECT_EQ(text("SELECT device_id FROM resources WHERE id = '" + id + "'"),
              c.logged ? std::optional(store().device_id()) : std::nullopt);
  }
  exec("DELETE FROM app_meta WHERE key = 'sync_applying'");
  auto before = count("SELECT COUNT(*) FROM sync_queue");
  exec("UPDATE resources SET name = 'renamed' WHERE id = 'r1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), before);
  exec("UPDATE resources SET updated_at = 't2' WHERE id = 'r1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), before + 1);
}

TEST_F(SchemaStoreTest, ChangeLogAcceptsOnlyUpsertAndDelete) {
  auto logged = store().write().with([](sqlite::Database& db) {
    auto upsert = enqueue_media_item_sync(db, "0123456789ab", "upsert");
    auto removal = enqueue_media_item_sync(db, "0123456789ab", "delete");
    auto other = enqueue_media_item_sync(db, "0123456789ab", "update");
    return std::tuple(upsert.has_value(), removal.has_value(), other.has_value());
  });
  EXPECT_EQ(logged, std::tuple(true, true, false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE entity = 'media_items'"), 2);
}

TEST_F(SchemaStoreTest, ColumnAddTreatsOnlyAnExistingColumnAsDone) {
  auto results = store().write().with([](sqlite::Database& db) {
    return std::vector<CoreStatus>{add_column_if_missing(db, "media_items", "title TEXT"),
                                   add_column_if_missing(db, "no_such_table", "x TEXT")};
  });
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().text(), "sqlite: no such table: no_such_table");
}

}  // namespace
}  // namespace quorvane::core
