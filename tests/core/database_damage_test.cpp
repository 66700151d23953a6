#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "core/database_damage.hpp"
#include "core/library_listing.hpp"
#include "core/settings.hpp"
#include "core/tags.hpp"
#include "core/sql.hpp"
#include "core/store.hpp"
#include "core/store_fixture.hpp"
#include "support/damaged_pages.hpp"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::flip_page_of;

constexpr int kItems = 400;

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::int64_t value_of(sqlite::Database& db, const std::string& query) {
  auto value = sql::first_value<std::int64_t>(db, query);
  EXPECT_TRUE(value) << value.error().text();
  return value && *value ? **value : -1;
}

// A library of kItems items, each with a transcript and a tag, closed (its log folded in).
void build_library(const fs::path& db_path, const fs::path& media_root) {
  auto store = open_store(db_path, media_root);
  ASSERT_TRUE(store) << store.error().text();
  auto filled = (*store)->write().with([](sqlite::Database& db) -> CoreStatus {
    return sql::in_transaction(db, [](sqlite::Database& tx) -> CoreStatus {
      for (int i = 0; i < kItems; ++i) {
        const std::string id = fmt::format("{:012x}", i + 1);
        auto row = sql::execute(tx,
                                "INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, r2_state, "
                                "created_at, updated_at) VALUES (?1, 'sha-' || ?1, ?1 || '.mp4', 'video', "
                                "'video/mp4', ?2, 'import', 'local', '2024-01-01 10:00:00', '2024-01-01 10:00:00')",
                                id, fmt::format("Recording {} {}", i, std::string(120, 'x')));
        if (!row) return core_fail(row.error());
        auto said = sql::execute(tx,
                                 "INSERT INTO transcripts (id, media_id, text, created_at, updated_at) VALUES "
                                 "('t' || ?1, ?1, ?2, '2024-01-01', '2024-01-01')",
                                 id, std::string(300, 'w'));
        if (!said) return core_fail(said.error());
        auto noted = sql::execute(tx,
                                  "INSERT INTO recording_notes (id, media_id, offset_ms, text, source, created_at, "
                                  "updated_at) VALUES ('n' || ?1, ?1, 0, ?2, 'app', '2024-01-01', '2024-01-01')",
                                  id, std::string(100, 'n'));
        if (!noted) return core_fail(noted.error());
      }
      return {};
    });
  });
  ASSERT_TRUE(filled) << filled.error().text();
}

// A flipped page in each table is found by the first query that reads it; writes stop there and
// then (the file stays byte for byte as found), a copy as found is kept beside it, the check
// finds it too, and the repair rebuilds a whole database from the copy with every item whose
// page survived; the library folder is never touched.
TEST(DatabaseDamage, AFlippedPageInAnyTableStopsWritesKeepsACopyAndIsRepaired) {
  struct Case {
    std::string table;
    std::function<bool(Store&)> query_fails;  // the query the user's step makes
    bool every_item_recovered;
  } cases[] = {
      {"media_items", [](Store& store) { return !list_media(store); }, false},
      {"transcripts",
       [](Store& store) {
         return !store.read().with([](sqlite::Database& db) {
           return sql::first_value<std::int64_t>(db, "SELECT SUM(length(text)) FROM transcripts");
         });
       },
       true},
      {"recording_notes",
       [](Store& store) {
         return !store.read().with([](sqlite::Database& db) {
           return sql::first_value<std::int64_t>(db, "SELECT SUM(length(text)) FROM recording_notes");
         });
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    TempHome home;
    const fs::path db_path = home.root() / "app.db";
    const fs::path media_root = home.root() / "library";
    fs::create_directories(media_root);
    std::ofstream(media_root / "000000000001.mp4") << "movie";
    build_library(db_path, media_root);
    std::int64_t lost_rows = 0;
    flip_page_of(db_path, c.table, &lost_rows);
    ASSERT_GT(lost_rows, 0);

    std::vector<DatabaseDamage> told;
    watch_database(db_path, [&](const DatabaseDamage& damage) { told.push_back(damage); });
    ASSERT_FALSE(database_damage(db_path));
    const std::string as_found = bytes_of(db_path);

    // Found by the opening (its upkeep reads some tables) or by the user's next step.
    auto opened = open_store(db_path, media_root);
    if (opened) {
      ASSERT_TRUE(c.query_fails(**opened)) << "the damaged page was read without an error";
    } else {
      EXPECT_TRUE(sqlite::is_damage(sqlite::Error(opened.error().sqlite_code(), {}))) << opened.error().text();
    }
    ASSERT_EQ(told.size(), 1u);
    auto damage = database_damage(db_path);
    ASSERT_TRUE(damage);
    EXPECT_EQ(damage->what, "database disk image is malformed");
    EXPECT_EQ(damage->found_by, "query");
    ASSERT_TRUE(damage->copy_error.empty()) << damage->copy_error;
    EXPECT_EQ(damage->kept_copy.parent_path(), db_path.parent_path());
    EXPECT_TRUE(damage->kept_copy.filename().string().starts_with("app.db.damaged-"));
    EXPECT_EQ(bytes_of(damage->kept_copy), as_found);
    EXPECT_NE(damage_message(*damage).find(damage->kept_copy.string()), std::string::npos);

    // Nothing more is written, by any connection, prepared before the damage or after.
    const std::string refusal = "The library database is damaged, so nothing more is written to it until it is repaired.";
    auto other_opened = sqlite::Database::open(db_path);
    ASSERT_TRUE(other_opened);
    std::optional<sqlite::Database> other(std::move(*other_opened));
    auto script = other->exec("INSERT INTO app_meta (key, value) VALUES ('after', 'damage')");
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().message, refusal);
    if (opened) {
      auto refused = set_meta(**opened, "after", "damage");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), "sqlite: " + refusal);
      EXPECT_TRUE(list_tags(**opened)) << "reads of the undamaged pages still answer";
      told.clear();
      EXPECT_TRUE(c.query_fails(**opened));
      EXPECT_TRUE(told.empty()) << "the damage is told once";
    }
    EXPECT_EQ(bytes_of(db_path), as_found);

    auto checked = check_database(db_path);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(checked->has_value()) << "the check found the file whole";

    if (opened) opened->reset();
    other.reset();
    auto recovered = recover_database(damage->kept_copy, recovered_name(db_path));
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(bytes_of(damage->kept_copy), as_found) << "the recovery changed the kept copy";
    // Exactly the rows on the flipped page are lost: every item elsewhere comes back.
    EXPECT_EQ(recovered->items, c.every_item_recovered ? kItems : kItems - lost_rows);
    EXPECT_EQ(recovered->unreadable_parts, 1);
    RecordProperty("recovered_items_" + c.table, std::to_string(recovered->items));
    auto installed = install_recovered_database(db_path);
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_TRUE(*installed) << "nothing was put in place";
    // The start that puts it in place knows what the repair recovered, reply or not.
    ASSERT_TRUE((*installed)->recovered);
    EXPECT_EQ((*installed)->recovered->items, recovered->items);
    EXPECT_EQ((*installed)->recovered->unreadable_parts, recovered->unreadable_parts);
    EXPECT_EQ((*installed)->damaged_copy, damage->kept_copy);
    EXPECT_FALSE(fs::exists(recovered_name(db_path)));
    EXPECT_FALSE(fs::exists(recovered_name(db_path).string() + ".report"));
    auto rebuilt = sqlite::Database::open(db_path, sqlite::OpenMode::ReadOnly);
    ASSERT_TRUE(rebuilt);
    auto whole = sql::first_value<std::string>(*rebuilt, "PRAGMA integrity_check");
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ(**whole, "ok");
    EXPECT_EQ(value_of(*rebuilt, "SELECT COUNT(*) FROM media_items"), recovered->items);
    EXPECT_EQ(bytes_of(media_root / "000000000001.mp4"), "movie");
    EXPECT_TRUE(fs::exists(damage->kept_copy));
  }
}

// A rebuilt file whose report was lost (a kill between the two) still takes app.db's place; its
// counts are then unknown rather than made up.
TEST(DatabaseDamage, ARepairWithoutItsReportIsStillPutInPlace) {
  TempHome home;
  const fs::path db_path = home.root() / "app.db";
  fs::create_directories(home.root() / "library");
  build_library(recovered_name(db_path), home.root() / "library");
  std::ofstream(db_path) << "damaged";
  auto installed = install_recovered_database(db_path);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(*installed);
  EXPECT_FALSE((*installed)->recovered);
  EXPECT_TRUE((*installed)->damaged_copy.empty());
  EXPECT_FALSE(fs::exists(recovered_name(db_path)));
  auto reopened = sqlite::Database::open(db_path, sqlite::OpenMode::ReadOnly);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(value_of(*reopened, "SELECT COUNT(*) FROM media_items"), kItems);
}

// A whole file passes the check: no false alarm, nothing refused.
TEST(DatabaseDamage, AWholeFilePassesTheCheck) {
  TempHome home;
  const fs::path db_path = home.root() / "app.db";
  fs::create_directories(home.root() / "library");
  build_library(db_path, home.root() / "library");
  watch_database(db_path, {});
  auto checked = check_database(db_path);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(checked->has_value()) << **checked;
  EXPECT_FALSE(database_damage(db_path));
}

// The check reads the file table by table, each table with its indexes: damage in a table, in
// one of its indexes or in the full-text index's own tables is found and named by its table, and
// a stop ends the check without a finding.
TEST(DatabaseDamage, TheCheckFindsDamageTableByTableAndNamesItsTable) {
  struct Case {
    std::string flipped;  // a table or an index
    std::string table;    // what the finding names
  } cases[] = {
      {"transcripts", "transcripts"},
      {"idx_notes_media", "recording_notes"},
      {"idx_media_created", "media_items"},
      {"media_fts_data", "media_fts_data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flipped);
    TempHome home;
    const fs::path db_path = home.root() / "app.db";
    fs::create_directories(home.root() / "library");
    build_library(db_path, home.root() / "library");
    flip_page_of(db_path, c.flipped);
    auto checked = check_database(db_path);
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_TRUE(checked->has_value()) << "the check found the file whole";
    EXPECT_TRUE((*checked)->starts_with(c.table + ": ")) << **checked;

    std::stop_source quit;
    quit.request_stop();
    auto stopped = check_database(db_path, quit.get_token());
    ASSERT_FALSE(stopped) << "a stopped check gave a finding";
    EXPECT_EQ(stopped.error(), "stopped");
  }
}

// A write-ahead log torn by a crash (a frame whose checksum no longer matches) ends the log
// there: the database opens at its last whole commit, the check finds it whole, and the library
// goes on taking writes. Nothing is reported as damage, since nothing committed before the tear
// is lost.
TEST(DatabaseDamage, ATornWriteAheadLogOpensAtItsLastWholeCommit) {
  TempHome home;
  const fs::path db_path = home.root() / "app.db";
  const fs::path media_root = home.root() / "library";
  fs::create_directories(media_root);
  build_library(db_path, media_root);
  const fs::path crashed = home.root() / "crashed";
  fs::create_directories(crashed);
  {
    auto store = open_store(db_path, media_root);
    ASSERT_TRUE(store);
    // Commits that stay in the log while the store is open, as at a crash.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(set_meta(**store, fmt::format("late-{}", i), std::string(3000, 'l')));
    fs::copy_file(db_path, crashed / "app.db");
    fs::copy_file(fs::path(db_path.string() + "-wal"), crashed / "app.db-wal");
  }
  const fs::path wal = crashed / "app.db-wal";
  const auto size = fs::file_size(wal);
  ASSERT_GT(size, 4096u);
  {
    std::fstream file(wal, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size - 1000));
    const std::string junk(200, '\x5a');
    file.write(junk.data(), junk.size());
  }
  const fs::path db = crashed / "app.db";
  watch_database(db, {});
  auto store = open_store(db, media_root);
  ASSERT_TRUE(store) << store.error().text();
  auto items = list_media(**store);
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ(items->size(), static_cast<std::size_t>(kItems));
  auto first_late = get_meta(**store, "late-0");
  ASSERT_TRUE(first_late);
  EXPECT_TRUE(first_late->has_value()) << "a commit before the tear was lost";
  auto checked = check_database(db);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(checked->has_value());
  EXPECT_TRUE(set_meta(**store, "after", "tear"));
  EXPECT_FALSE(database_damage(db));
}

}  // namespace
}  // namespace quorvane::core
