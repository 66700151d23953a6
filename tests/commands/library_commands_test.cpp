// The library listing commands, the permission report and the relaunch through the dispatcher,
// against a real store: replies in their record forms, argument errors, store errors unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "command_fixture.hpp"
#include "commands/library_commands.hpp"
#include "commands/relaunch.hpp"
#include "commands/settings_commands.hpp"
#include "commands/tag_commands.hpp"
#include "commands/window_commands.hpp"

using namespace quorvane;
using namespace quorvane::testing;

namespace {

class LibraryCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    commands::register_library_commands(dispatcher_);
  }

  std::vector<std::string> ids_of(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer;
    std::vector<std::string> ids;
    if (!answer.ok) return ids;
    for (const auto& item : nlohmann::json::parse(answer.json)) ids.push_back(item.at("id"));
    return ids;
  }

  void touch(const std::string& rel_path) { std::ofstream(media_root_ / rel_path) << "x"; }
};

TEST_F(LibraryCommandsTest, StoreInfoReportsTheStoreWithSnakeCaseKeys) {
  auto expected = [&](int count) {
    return "{\"db_path\":" + nlohmann::json(db_path_.string()).dump() +
           ",\"media_root\":" + nlohmann::json(media_root_.string()).dump() + ",\"device_id\":\"" +
           store().device_id() + "\",\"media_count\":" + std::to_string(count) +
           ",\"sidecar_url\":\"http://127.0.0.1:4319/\"}";
  };
  EXPECT_EQ(invoke("store_info"), ok(expected(0)));
  insert_media({.id = "a"});
  insert_media({.id = "b"});
  insert_media({.id = "t", .deleted_at = "2024-02-01 00:00:00"});
  EXPECT_EQ(invoke("store_info"), ok(expected(2))) << "a trashed item is not counted";

  // Commands without JSON arguments run whatever the payload is, a byte buffer included.
  ipc::Invoke bytes;
  bytes.command = "store_info";
  bytes.payload = ipc::BytesPayload{"\x01\x02"};
  EXPECT_EQ(answer_of(std::move(bytes)), ok(expected(2)));
}

TEST_F(LibraryCommandsTest, ListMediaWritesEachItemInItsFormNewestFirst) {
  EXPECT_EQ(invoke("list_media"), ok("[]"));
  insert_media({.id = "older", .created_at = "2024-01-01 09:00:00", .rel_path = "older.mp4"});
  insert_media({.id = "b", .created_at = "2024-01-02 09:00:00", .rel_path = "gone.mp4"});
  insert_media({.id = "c", .created_at = "2024-01-02 09:00:00", .rel_path = "", .title = std::nullopt,
                .shared_from_url = "https://share.example/x"});
  insert_media({.id = "trashed", .created_at = "2024-01-03 09:00:00", .deleted_at = "2024-01-04 00:00:00"});
  touch("older.mp4");
  exec("INSERT INTO tags (id, name, color, created_at, updated_at) VALUES ('t1', 'Zed', '#6e9ec4', 'x', 'x')");
  exec("INSERT INTO media_tags (media_id, tag_id, created_at) VALUES ('older', 't1', 'x')");

  Answer a = invoke("list_media");
  // Equal times list the greater id first; the trashed item is left out.
  EXPECT_EQ(ids_of(a), (std::vector<std::string>{"c", "b", "older"}));
  auto items = nlohmann::json::parse(a.json);
  EXPECT_EQ(items[0].at("remotePlayback"), true);
  EXPECT_EQ(items[0].at("mediaMissing"), false);
  EXPECT_EQ(items[1].at("mediaMissing"), true) << "its file is not in the library folder";
  EXPECT_EQ(items[2].at("tagIds"), nlohmann::json::array({"t1"}));
  // The whole text of one item: 20 keys in order, absent values null, no tags an empty list.
  EXPECT_EQ(items[1].dump(), nlohmann::json::parse(R"({"id":"b","sha256":"sha-b","relPath":"gone.mp4","kind":"video",
      "mime":"video/mp4","sizeBytes":0,"durationMs":null,"width":null,"height":null,"title":"Title","source":"import",
      "thumbPath":null,"sharerName":null,"sharedFromUrl":null,"remotePlayback":false,"mediaMissing":true,
      "speakerNamesJson":null,"tagIds":[],"createdAt":"2024-01-02 09:00:00","updatedAt":"2024-01-02 09:00:00"})")
                                .dump());
  EXPECT_TRUE(a.json.find(R"({"id":"b","sha256":"sha-b","relPath":"gone.mp4","kind":"video","mime":"video/mp4",)"
                          R"("sizeBytes":0,"durationMs":null,"width":null,"height":null,"title":"Title",)"
                          R"("source":"import","thumbPath":null,"sharerName":null,"sharedFromUrl":null,)"
                          R"("remotePlayback":false,"mediaMissing":true,"speakerNamesJson":null,"tagIds":[],)"
                          R"("createdAt":"2024-01-02 09:00:00","updatedAt":"2024-01-02 09:00:00"})") !=
              std::string::npos)
      << a.json;
}

TEST_F(LibraryCommandsTest, ListMediaPageFollowsItsCursorAndLimits) {
  for (const char* id : {"a", "b", "c"}) insert_media({.id = id, .created_at = "2024-05-05 05:05:05"});
  insert_media({.id = "z", .created_at = "2024-01-01 00:00:00"});
  struct Case {
    const char* args;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {R"({"limit":2})", {"c", "b"}},
      {R"({"limit":2,"beforeCreatedAt":"2024-05-05 05:05:05","beforeId":"b"})", {"a", "z"}},
      {R"({"limit":2,"beforeCreatedAt":"2024-01-01 00:00:00","beforeId":"z"})", {}},
      {R"({"limit":0})", {"c"}},
      {R"({"limit":10000})", {"c", "b", "a", "z"}},
      // Half a cursor is no cursor; null is the same as absent.
      {R"({"limit":2,"beforeCreatedAt":"2024-05-05 05:05:05"})", {"c", "b"}},
      {R"({"limit":2,"beforeCreatedAt":null,"beforeId":"b"})", {"c", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(invoke("list_media_page", c.args)), c.ids) << c.args;

  const std::string prefix = "invalid args `";
  struct Refusal {
    const char* args;
    std::string text;
  };
  const Refusal refusals[] = {
      {"{}", "invalid args `limit` for command `list_media_page`: command list_media_page missing required key limit"},
      {R"({"limit":-1})",
       "invalid args `limit` for command `list_media_page`: invalid value: integer `-1`, expected u64"},
      {R"({"limit":2.5})",
       "invalid args `limit` for command `list_media_page`: invalid type: floating point `2.5`, expected u64"},
      {R"({"limit":5,"beforeId":7})",
       "invalid args `beforeId` for command `list_media_page`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& r : refusals) EXPECT_EQ(invoke("list_media_page", r.args), error(r.text)) << r.args;
}

TEST_F(LibraryCommandsTest, LargeLimitsStopAtFiveHundred) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
       "INSERT INTO media_items (id, sha256, rel_path, kind, mime, source, created_at, updated_at) "
       "SELECT printf('%04d', i), printf('h%04d', i), '', 'video', 'video/mp4', 'import', '2024-01-01', '2024-01-01' "
       "FROM n");
  EXPECT_EQ(ids_of(invoke("list_media_page", R"({"limit":10000})")).size(), 500u);
  EXPECT_EQ(invoke("media_count"), ok("501"));
}

TEST_F(LibraryCommandsTest, GetMediaAnswersALiveItemOrNull) {
  insert_media({.id = "live"});
  insert_media({.id = "binned", .deleted_at = "2024-03-03 03:03:03"});
  exec("INSERT INTO tags (id, name, color, created_at, updated_at) VALUES ('t1', 'Zed', '#6e9ec4', 'x', 'x')");
  exec("INSERT INTO media_tags (media_id, tag_id, created_at) VALUES ('live', 't1', 'x')");

  Answer live = invoke("get_media", R"({"id":"live"})");
  ASSERT_TRUE(live.ok) << live;
  auto item = nlohmann::ordered_json::parse(live.json);
  EXPECT_EQ(item.size(), 20u);
  EXPECT_EQ(item.begin().key(), "id");
  EXPECT_EQ(item["tagIds"], nlohmann::json::array({"t1"}));
  EXPECT_EQ(item["speakerNamesJson"], nullptr);
  EXPECT_EQ(invoke("get_media", R"({"id":"binned"})"), ok("null"));
  EXPECT_EQ(invoke("get_media", R"({"id":"nothing"})"), ok("null"));
  EXPECT_EQ(invoke("get_media", R"({"mediaId":"live"})"),
            error("invalid args `id` for command `get_media`: command get_media missing required key id"));
}

TEST_F(LibraryCommandsTest, TrashListingsAndCounts) {
  EXPECT_EQ(invoke("media_count"), ok("0"));
  EXPECT_EQ(invoke("trash_count"), ok("0"));
  EXPECT_EQ(invoke("list_trashed"), ok("[]"));
  insert_media({.id = "live"});
  insert_media({.id = "first", .deleted_at = "2024-03-01 00:00:00"});
  insert_media({.id = "second", .deleted_at = "2024-03-02 00:00:00"});
  EXPECT_EQ(invoke("media_count"), ok("1"));
  EXPECT_EQ(invoke("trash_count"), ok("2"));
  Answer trashed = invoke("list_trashed");
  EXPECT_EQ(ids_of(trashed), (std::vector<std::string>{"second", "first"}));
  auto item = nlohmann::ordered_json::parse(trashed.json)[0];
  EXPECT_EQ(item.size(), 21u);
  EXPECT_EQ(std::prev(item.end()).key(), "deletedAt");
  EXPECT_EQ(item["deletedAt"], "2024-03-02 00:00:00");
}

TEST_F(LibraryCommandsTest, StoreErrorsReachTheCallerAsTheirText) {
  exec("ALTER TABLE media_items RENAME TO media_items_elsewhere;"
       "ALTER TABLE library_counters RENAME TO library_counters_elsewhere");
  struct Case {
    const char* command;
    const char* table;  // the live count is kept apart from the items
  } cases[] = {{"store_info", "library_counters"},
               {"list_media", "media_items"},
               {"media_count", "library_counters"},
               {"list_trashed", "media_items"}};
  for (const auto& c : cases) {
    Answer a = invoke(c.command);
    ASSERT_FALSE(a.ok) << c.command;
    auto text = nlohmann::json::parse(a.json).get<std::string>();
    EXPECT_TRUE(text.starts_with("sqlite: ") && text.find(std::string("no such table: ") + c.table) != std::string::npos)
        << c.command << ": " << text;
  }
}

TEST_F(LibraryCommandsTest, PermissionsStatusAnswersThreeBooleansInOrder) {
  Answer a = invoke("permissions_status");
  ASSERT_TRUE(a.ok) << a;
  auto status = nlohmann::ordered_json::parse(a.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_boolean()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"screen", "mic", "camera"}));
  EXPECT_EQ(status["screen"], true);
}

TEST_F(LibraryCommandsTest, SystemMemoryAnswersThePhysicalMemory) {
  commands::register_window_commands(dispatcher_);
  const auto answer = invoke("system_memory");
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto expected = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGE_SIZE);
  EXPECT_EQ(answer.json, (nlohmann::json{{"totalBytes", expected}}.dump()));
}

TEST_F(LibraryCommandsTest, RelaunchEndsTheEventLoopAndAsksForARestart) {
  EXPECT_EQ(invoke("relaunch_app"),
            error("state not managed for field `restart` on command `relaunch_app`. You must call `.manage()` before "
                  "using this command"));
  auto restart = std::make_shared<commands::RestartRequest>();
  app_.state().manage(restart);
  Answer answer;
  int code = app_.run([&] { answer = invoke("relaunch_app"); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(answer, ok("null"));
  EXPECT_TRUE(restart->requested);
}

// Each group registers its own commands and none of another group's (a name registered twice
// would stop the application at start).
TEST(LibraryCommandSet, GroupsRegisterOnlyTheirOwnCommands) {
  RealClock clock;
  TaskRuntime runtime{clock, 1};
  shell::HeadlessShell app;
  commands::Dispatcher dispatcher{app, runtime};
  commands::register_window_commands(dispatcher);
  commands::register_library_commands(dispatcher);
  commands::register_settings_commands(dispatcher);
  commands::register_tag_commands(dispatcher);
  for (const char* name : {"store_info", "list_media", "get_media", "list_media_page", "media_count", "list_trashed",
                           "trash_count", "permissions_status", "relaunch_app", "set_capture_prefs", "list_tags",
                           "create_tag", "update_tag", "delete_tag", "add_tag_to_media", "remove_tag_from_media"}) {
    EXPECT_TRUE(dispatcher.registered(name)) << name;
  }
  for (const char* name : {"rename_media", "trash_media", "restore_media", "import_media", "delete_media_forever",
                           "empty_trash", "export_media", "reveal_media", "reveal_extension_folder", "save_settings",
                           "save_note", "play_media", "search_media", "set_media_root"}) {
    EXPECT_FALSE(dispatcher.registered(name)) << name;
  }
}

}  // namespace
