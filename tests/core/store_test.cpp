// The store's two connections, its device id, its error texts and the settings in app_meta.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "core/settings.hpp"
#include "core/store.hpp"
#include "core/store_fixture.hpp"

namespace quorvane::core {
namespace {

using testing::StoreTest;
using testing::TempHome;

TEST_F(StoreTest, ReadOnlyConnectionRefusesEveryWrite) {
  ASSERT_TRUE(set_meta(store(), "k", "before"));
  // Covers changes to rows and to the schema, since either would break the promise of a read-only
  // connection.
  for (const std::string statement :
       {"INSERT INTO app_meta (key, value) VALUES ('x', 'y')", "UPDATE app_meta SET value = 'after' WHERE key = 'k'",
        "DELETE FROM app_meta", "CREATE TABLE intruder (x)", "DROP TABLE tags"}) {
    auto ran = store().read().with([&](sqlite::Database& db) { return db.exec(statement); });
    ASSERT_FALSE(ran) << statement;
    // Checks the code as well as the failure, so a statement that fails for another reason, such
    // as a missing table, does not pass as a refusal.
    EXPECT_EQ(ran.error().primary_code(), SQLITE_READONLY) << ran.error();
  }
  // The old value is still there and "x" was not added, so the refused statements left nothing
  // behind.
  EXPECT_EQ(*get_meta(store(), "k"), "before");
  EXPECT_EQ(*get_meta(store(), "x"), std::nullopt);
  // Committed writes are visible to the reader at once.
  ASSERT_TRUE(set_meta(store(), "k", "after"));
  EXPECT_EQ(*get_meta(store(), "k"), "after");
}

TEST(StoreOpening, DeviceIdIsMadeOnceAndKept) {
  TempHome home;
  std::string first;
  {
    // The inner scope closes this store before the next one opens, so the id compared later has to
    // come from the database file and not from memory.
    auto store = open_store(home.root() / "app.db", home.root());
    ASSERT_TRUE(store) << store.error().text();
    first = (*store)->device_id();
  }
  // The form of a version 4 UUID in lower case: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  // Opening twice more also catches an id that is replaced on a later start.
  for (int i = 0; i < 2; ++i) {
    auto again = open_store(home.root() / "app.db", home.root());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->device_id(), first);
  }
}

TEST(StoreOpening, TwoOpenersCreatingTheDatabaseTogetherBothSucceedWithOneDeviceId) {
  // The app and its companion may both create app.db on a first start.
  for (int round = 0; round < 30; ++round) {
    // A new folder in every round makes both threads start without a database. It also changes the
    // environment before the threads exist, since setenv is not safe to run beside code reading
    // it.
    TempHome home;
    const auto db = home.root() / "app.db";
    // Both results begin as failures, so one that was never assigned would fail the asserts below.
    CoreResult<std::unique_ptr<Store>> first = core_fail(CoreError::sqlite("not run"));
    CoreResult<std::unique_ptr<Store>> second = core_fail(CoreError::sqlite("not run"));
    // Each thread writes its own result, and the main thread reads them after both joins, so no
    // lock is needed.
    std::thread a([&] { first = open_store(db, home.root()); });
    std::thread b([&] { second = open_store(db, home.root()); });
    a.join();
    b.join();
    ASSERT_TRUE(first) << "round " << round << ": " << first.error().text();
    ASSERT_TRUE(second) << "round " << round << ": " << second.error().text();
    // Success alone is not enough: if each opener kept an id it had made itself, one of them would
    // disagree with the file.
    EXPECT_EQ((*first)->device_id(), (*second)->device_id());
  }
}

TEST(StoreOpening, AFileThatIsNotADatabaseFailsWithSqlitesMessage) {
  TempHome home;
  {
    // The scope closes the stream and flushes the bytes before the store opens the file. They are
    // longer than SQLite's 100-byte header and do not start with its signature, so the file is
    // rejected instead of being treated as new.
    std::ofstream garbage(home.root() / "app.db");
    garbage << std::string(4096, 'x');
  }
  auto store = open_store(home.root() / "app.db", home.root());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "sqlite: file is not a database");
}

TEST(CoreErrorText, EveryKindHasItsPrefix) {
  using Kind = CoreError::Kind;
  // The prefixes are pinned in full because other tests compare whole error texts built from them.
  const std::vector<std::pair<Kind, std::string>> cases = {
      {Kind::Sqlite, "sqlite: d"},
      {Kind::Io, "io: d"},
      {Kind::Embedding, "embedding: d"},
      {Kind::NotFound, "not found: d"},
      {Kind::InvalidEdit, "invalid edit draft: d"},
      {Kind::InvalidAnnotation, "invalid annotation: d"},
      {Kind::InvalidNote, "invalid note: d"},
      {Kind::InvalidVoiceProfile, "invalid voice profile: d"},
      {Kind::InvalidTag, "invalid tag: d"},
      {Kind::InvalidDiarization, "invalid diarization turns: d"},
      {Kind::InvalidShare, "invalid share operation: d"},
      {Kind::Transport, "sync transport: d"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(CoreError(kind, "d").text(), text);
  // The prefix is added even when the message already says "not found", so the words appear twice.
  EXPECT_EQ(CoreError::not_found("media item 0123456789ab not found").text(),
            "not found: media item 0123456789ab not found");
}

TEST_F(StoreTest, MetaKeepsAbsentApartFromEmpty) {
  EXPECT_EQ(*get_meta(store(), "never"), std::nullopt);
  // Folds an absent key into an empty string, for callers that do not need the difference.
  EXPECT_EQ(*get_meta_or_empty(store(), "never"), "");
  // An empty value is stored as a real row, so get_meta now returns an empty string where the
  // absent key gave nullopt.
  ASSERT_TRUE(set_meta(store(), "k", ""));
  EXPECT_EQ(*get_meta(store(), "k"), std::optional<std::string>(""));
  ASSERT_TRUE(set_meta(store(), "k", "one"));
  // The second call replaces the value of the same key, leaving one row instead of two.
  ASSERT_TRUE(set_meta(store(), "k", "two"));
  EXPECT_EQ(*get_meta(store(), "k"), "two");
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_meta WHERE key = 'k'"), 1);
}

TEST_F(StoreTest, EmptySettingsLoadAsDefaults) {
  // Nothing has been written to app_meta by the test, so what is loaded must equal a default-built
  // config.
  EXPECT_EQ(*load_stt_settings(store()), SttConfig{});
  auto engine = load_engine_settings(store());
  ASSERT_TRUE(engine);
  // The values are spelled out as well, because the comparison with EngineConfig{} would still
  // pass if a default were changed in the struct.
  EXPECT_EQ(engine->engine, "local");
  EXPECT_EQ(engine->claudeAuthMode, "subscription");
  EXPECT_EQ(engine->cloudProvider, "anthropic");
  EXPECT_FALSE(engine->autoSummarize);
  EXPECT_EQ(*engine, EngineConfig{});
}

TEST_F(StoreTest, EnumeratedSettingsMatchExactly) {
  struct Case {
    std::string key;
    std::string stored;
    // Takes both configs so that one table can cover engine and speech settings; each lambda below
    // picks out the field its key controls.
    std::function<std::string(const EngineConfig&, const SttConfig&)> field;
    std::string expected;
  };
  auto engine = [](const EngineConfig& e, const SttConfig&) { return e.engine; };
  auto auth = [](const EngineConfig& e, const SttConfig&) { return e.claudeAuthMode; };
  auto provider = [](const EngineConfig& e, const SttConfig&) { return e.cloudProvider; };
  auto summarize = [](const EngineConfig& e, const SttConfig&) { return std::string(e.autoSummarize ? "on" : "off"); };
  auto backend = [](const EngineConfig&, const SttConfig& s) { return s.backend; };
  // Most keys appear with an exact spelling and with one that differs in case. The wrong one must
  // give the default and not the value stored just before: "Claude" follows "claude" on the same
  // key and yields "local".
  const std::vector<Case> cases = {
      {"enrich_engine", "claude", engine, "claude"},     {"enrich_engine", "Claude", engine, "local"},
      {"enrich_engine", "cloud", engine, "cloud"},       {"enrich_engine", "gemini", engine, "gemini"},
      {"enrich_claude_auth_mode", "apiKey", auth, "apiKey"},
      {"enrich_claude_auth_mode", "apikey", auth, "subscription"},
      {"enrich_cloud_provider", "openAi", provider, "openAi"},
      {"enrich_cloud_provider", "openai", provider, "anthropic"},
      {"enrich_cloud_provider", "custom", provider, "custom"},
      {"enrich_auto_summarize", "true", summarize, "on"}, {"enrich_auto_summarize", "TRUE", summarize, "off"},
      {"stt_backend", "cloud", backend, "cloud"},        {"stt_backend", "Cloud", backend, "local"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_meta(store(), c.key, c.stored));
    // Both configs are read again for each case, since the settings are taken from the store at
    // load time.
    auto e = load_engine_settings(store());
    auto s = load_stt_settings(store());
    ASSERT_TRUE(e && s);
    EXPECT_EQ(c.field(*e, *s), c.expected) << c.key << " = " << c.stored;
  }
}

TEST_F(StoreTest, FreeTextSettingsAreTakenAsStored) {
  // The spaces at both ends must come back unchanged: this setting is neither trimmed nor checked
  // on the way in or out.
  ASSERT_TRUE(set_meta(store(), "stt_cloud_base_url", " http://127.0.0.1:9/v1 "));
  ASSERT_TRUE(set_meta(store(), "stt_cloud_model", "m"));
  ASSERT_TRUE(set_meta(store(), "enrich_path_codex", "/opt/codex"));
  ASSERT_TRUE(set_meta(store(), "enrich_cloud_model", "big"));
  auto stt = load_stt_settings(store());
  auto engine = load_engine_settings(store());
  ASSERT_TRUE(stt && engine);
  EXPECT_EQ(stt->cloud.baseUrl, " http://127.0.0.1:9/v1 ");
  EXPECT_EQ(stt->cloud.model, "m");
  // This key was never stored, and it loads as an empty string, not as an error.
  EXPECT_EQ(stt->cloud.apiKey, "");
  EXPECT_EQ(engine->cliPaths.codex, "/opt/codex");
  EXPECT_EQ(engine->cloudModel, "big");
}

}  // namespace
}  // namespace quorvane::core
