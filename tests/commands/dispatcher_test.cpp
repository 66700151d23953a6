#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "ipc/command_index.hpp"
#include "commands/common_args.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/clock.hpp"
#include "shell/headless_shell.hpp"
#include "support/time_scale.hpp"

using namespace quorvane;
using commands::CommandContext;
using ipc::Invoke;

namespace {

struct Answer {
  bool ok = false;
  std::string json;
};

// Collects answers as they arrive, in arrival order.
struct Answers {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Answer>> got;

  std::shared_ptr<ipc::ReplyChannel> channel(const std::string& tag) {
    return std::make_shared<ipc::ReplyChannel>([this, tag](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      got.push_back({tag, {ok, std::move(text)}});
      cv.notify_all();
    });
  }
  Answer wait(const std::string& tag) {
    std::unique_lock lock(mutex);
    Answer found;
    cv.wait_for(lock, quorvane::testing::scaled(std::chrono::seconds(30)), [&] {
      for (auto& [t, a] : got) {
        if (t == tag) {
          found = a;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

Invoke call(const std::string& command, const std::string& args_json, std::shared_ptr<ipc::ReplyChannel> reply) {
  Invoke invoke;
  invoke.command = command;
  auto document = strict_json::parse_noting_duplicates(args_json);
  EXPECT_TRUE(document.has_value()) << args_json;
  invoke.payload = std::move(*document);
  invoke.window_label = "main";
  invoke.reply = std::move(reply);
  return invoke;
}

std::string error_json(const std::string& text) { return nlohmann::json(text).dump(); }

struct SomeState {
  int value = 7;
};

// Argument records as command files declare them.
struct PrefsArgs {
  bool mic = false;
  bool systemAudio = false;
};
const auto& record_reader(std::type_identity<PrefsArgs>) {
  static const auto reader =
      RecordReader<PrefsArgs>("PrefsArgs").field("mic", &PrefsArgs::mic).field("systemAudio", &PrefsArgs::systemAudio);
  return reader;
}

struct PlayArgs {
  std::string id;
  std::optional<uint64_t> atMs;
};
const auto& record_reader(std::type_identity<PlayArgs>) {
  static const auto reader = RecordReader<PlayArgs>("PlayArgs").field("id", &PlayArgs::id).field("atMs", &PlayArgs::atMs);
  return reader;
}

struct PathsArgs {
  std::vector<std::string> paths;
};
const auto& record_reader(std::type_identity<PathsArgs>) {
  static const auto reader = RecordReader<PathsArgs>("PathsArgs").field("paths", &PathsArgs::paths);
  return reader;
}

using commands::IdArgs;

class DispatcherTest : public ::testing::Test {
 protected:
  // The bodies here are stand-ins that echo what they read, not the commands' own: the reply
  // check is off except where a test turns it on (the real bodies' suites run with it on).
  DispatcherTest() { dispatcher.check_replies(false); }

  RealClock clock;
  TaskRuntime runtime{clock, 2};
  shell::HeadlessShell app;
  commands::Dispatcher dispatcher{app, runtime};
  Answers answers;
};

}  // namespace

TEST(CommandIndex, HoldsEveryCommandOnceWithItsKind) {
  auto index = ipc::command_index();
  ASSERT_EQ(index.size(), 187u);
  size_t sync = 0;
  std::set<std::string_view> names;
  for (const auto& info : index) {
    names.insert(info.name);
    if (info.kind == ipc::CommandKind::Sync) ++sync;
    EXPECT_GE(static_cast<int>(info.owner), static_cast<int>(ipc::Subsystem::Shell));
    EXPECT_LE(static_cast<int>(info.owner), static_cast<int>(ipc::Subsystem::Editor));
    EXPECT_NE(ipc::subsystem_name(info.owner), "unknown");
  }
  EXPECT_EQ(names.size(), 187u);
  EXPECT_EQ(sync, 89u);
  EXPECT_EQ(ipc::find_command("set_capture_prefs")->kind, ipc::CommandKind::Sync);
  EXPECT_EQ(ipc::find_command("import_media")->kind, ipc::CommandKind::Async);
  EXPECT_EQ(ipc::find_command("transcribe_media")->owner, ipc::Subsystem::Transcription);
  EXPECT_EQ(ipc::find_command("list_url_imports")->owner, ipc::Subsystem::LinkImport);
}

TEST_F(DispatcherTest, OnlyExactNamesOfRegisteredCommandsAreHandled) {
  dispatcher.add("show_main_window", [](CommandContext&) -> Result<nlohmann::ordered_json> { return nullptr; });
  struct Case {
    const char* name;
    bool handled;
  };
  const Case cases[] = {
      {"show_main_window", true},   {"Show_main_window", false}, {"show_main_window ", false},
      {"showMainWindow", false},    {"show_main", false},        {"open_library", false},  // indexed, no body yet
      {"no_such_command", false},
  };
  for (const auto& c : cases) {
    dispatcher.dispatch(call(c.name, "{}", answers.channel(c.name)));
    Answer a = answers.wait(c.name);
    if (c.handled) {
      EXPECT_TRUE(a.ok) << c.name;
      EXPECT_EQ(a.json, "null");
    } else {
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_EQ(a.json, error_json(std::string("Command ") + c.name + " not found"));
    }
  }
}

TEST_F(DispatcherTest, ArgumentErrorsHaveTheirFixedTexts) {
  std::atomic<int> bodies_run{0};
  dispatcher.add("set_capture_prefs", [&](CommandContext&, const PrefsArgs& args) -> Result<nlohmann::ordered_json> {
    ++bodies_run;
    return write_record(args);
  });
  dispatcher.add("play_media", [&](CommandContext&, const PlayArgs& args) -> Result<nlohmann::ordered_json> {
    ++bodies_run;
    return args.atMs ? nlohmann::ordered_json(*args.atMs) : nlohmann::ordered_json("none");
  });
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string reply;
  };
  const Case cases[] = {
      {"set_capture_prefs", R"({"mic":true,"systemAudio":false,"extra":1})", true, R"({"mic":true,"systemAudio":false})"},
      {"set_capture_prefs", R"({"mic":true})", false,
       error_json("invalid args `systemAudio` for command `set_capture_prefs`: command set_capture_prefs missing required key systemAudio")},
      {"set_capture_prefs", R"({"mic":"true","systemAudio":true})", false,
       error_json("invalid args `mic` for command `set_capture_prefs`: invalid type: string \"true\", expected a boolean")},
      {"set_capture_prefs", R"({"mic":null,"systemAudio":true})", false,
       error_json("invalid args `mic` for command `set_capture_prefs`: invalid type: null, expected a boolean")},
      {"set_capture_prefs", R"([true,false])", false,
       error_json("invalid args `mic` for command `set_capture_prefs`: command set_capture_prefs missing required key mic")},
      {"play_media", R"({"media_id":"abc"})", false,
       error_json("invalid args `id` for command `play_media`: command play_media missing required key id")},
      {"play_media", R"({"id":"abc"})", true, R"("none")"},
      {"play_media", R"({"id":"abc","atMs":null})", true, R"("none")"},
      {"play_media", R"({"id":"abc","atMs":1500})", true, "1500"},
      {"play_media", R"({"id":"abc","atMs":-1})", false,
       error_json("invalid args `atMs` for command `play_media`: invalid value: integer `-1`, expected u64")},
      {"play_media", R"({"id":"abc","atMs":1.5})", false,
       error_json("invalid args `atMs` for command `play_media`: invalid type: floating point `1.5`, expected u64")},
  };
  int expected_runs = 0;
  for (const auto& c : cases) {
    std::string tag = std::string(c.command) + c.args;
    dispatcher.dispatch(call(c.command, c.args, answers.channel(tag)));
    Answer a = answers.wait(tag);
    EXPECT_EQ(a.ok, c.ok) << tag;
    EXPECT_EQ(a.json, c.reply) << tag;
    if (c.ok) ++expected_runs;
  }
  EXPECT_EQ(bodies_run.load(), expected_runs);  // a refused call never runs its body
}

TEST_F(DispatcherTest, BytesPayloadAndUnmanagedStateAreRefused) {
  dispatcher.add("rename_media", [](CommandContext&, const IdArgs&) -> Result<nlohmann::ordered_json> { return nullptr; });
  dispatcher.add("store_info", [](CommandContext& ctx) -> Result<nlohmann::ordered_json> {
    auto state = ctx.state<SomeState>("state");
    if (!state) return fail(state.error());
    return (*state)->value;
  });

  Invoke bytes;
  bytes.command = "rename_media";
  bytes.payload = ipc::BytesPayload{"\x01\x02"};
  bytes.reply = answers.channel("bytes");
  dispatcher.dispatch(std::move(bytes));
  EXPECT_EQ(answers.wait("bytes").json,
            error_json("invalid args `id` for command `rename_media`: command rename_media expected a value for key id "
                       "but the IPC call used a bytes payload"));

  dispatcher.dispatch(call("store_info", "{}", answers.channel("unmanaged")));
  EXPECT_EQ(answers.wait("unmanaged").json,
            error_json("state not managed for field `state` on command `store_info`. You must call `.manage()` before "
                       "using this command"));

  app.state().manage(std::make_shared<SomeState>());
  app.state().manage(std::make_shared<SomeState>(SomeState{99}));  // the first registration stays
  Invoke state_bytes;
  state_bytes.command = "store_info";
  state_bytes.payload = ipc::BytesPayload{"raw"};
  state_bytes.reply = answers.channel("managed");
  dispatcher.dispatch(std::move(state_bytes));  // state-only commands ignore the payload's form
  Answer managed = answers.wait("managed");
  EXPECT_TRUE(managed.ok);
  EXPECT_EQ(managed.json, "7");
}

TEST_F(DispatcherTest, SyncAnswersInsideTheCallAsyncAnswersInTaskOrder) {
  std::promise<void> release_first;
  auto first_released = release_first.get_future().share();
  dispatcher.add("get_media", [first_released](CommandContext&, const IdArgs& args) -> Result<nlohmann::ordered_json> {
    if (args.id == "slow") first_released.wait();
    return args.id;
  });
  dispatcher.add("rename_media", [](CommandContext&) -> Result<nlohmann::ordered_json> { return "sync"; });

  // Synchronous: answered before dispatch returns, on the calling thread.
  auto sync_reply = answers.channel("sync");
  dispatcher.dispatch(call("rename_media", "{}", sync_reply));
  EXPECT_TRUE(sync_reply->answered());

  // Asynchronous: dispatch returns at once; a later call can be answered first.
  auto slow_reply = answers.channel("slow");
  dispatcher.dispatch(call("get_media", R"({"id":"slow"})", slow_reply));
  EXPECT_FALSE(slow_reply->answered());
  dispatcher.dispatch(call("get_media", R"({"id":"fast"})", answers.channel("fast")));
  EXPECT_TRUE(answers.wait("fast").ok);
  release_first.set_value();
  EXPECT_EQ(answers.wait("slow").json, R"("slow")");
  std::lock_guard lock(answers.mutex);
  ASSERT_EQ(answers.got.size(), 3u);
  EXPECT_EQ(answers.got[1].first, "fast");
  EXPECT_EQ(answers.got[2].first, "slow");
}

TEST_F(DispatcherTest, AsyncArgumentErrorHasTheSameTextAndBodyErrorsPassUnchanged) {
  dispatcher.add("import_media", [](CommandContext&, const PathsArgs& args) -> Result<nlohmann::ordered_json> {
    return fail("not a media file: " + args.paths.front());
  });
  dispatcher.dispatch(call("import_media", "{}", answers.channel("missing")));
  EXPECT_EQ(answers.wait("missing").json,
            error_json("invalid args `paths` for command `import_media`: command import_media missing required key paths"));
  dispatcher.dispatch(call("import_media", R"({"paths":["/x.txt"]})", answers.channel("body")));
  EXPECT_EQ(answers.wait("body").json, error_json("not a media file: /x.txt"));
}

// With the check on, a reply that differs from its command's declared shape is refused, naming
// the difference, whether the body ran inside the call or as a task; a matching one passes.
TEST_F(DispatcherTest, RepliesThatDifferFromTheirDeclaredShapeAreRefusedWhenChecked) {
  dispatcher.check_replies(true);
  dispatcher.add("system_memory", [](CommandContext&) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json{{"totalBytes", 1024}};
  });
  dispatcher.add("store_info", [](CommandContext&) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json{{"db_path", "a"}, {"media_root", "b"}, {"device_id", "c"}, {"sidecar_url", "d"}};
  });
  dispatcher.add("get_meeting_detect", [](CommandContext&) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json{{"on", true}};
  });
  dispatcher.add("get_capture_quality", [](CommandContext&) -> Result<nlohmann::ordered_json> { return "1920"; });
  dispatcher.add_blocking("media_count", [](CommandContext&) -> Result<nlohmann::ordered_json> { return 3; });
  dispatcher.add_blocking("trash_count", [](CommandContext&) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json::array();
  });
  struct Case {
    const char* command;
    bool ok;
    std::string reply;
  };
  const Case cases[] = {
      {"system_memory", true, R"({"totalBytes":1024})"},
      {"store_info", false,
       error_json("the reply of store_info differs from its declared shape: the value: the key \"media_count\" is missing")},
      {"get_meeting_detect", false,
       error_json("the reply of get_meeting_detect differs from its declared shape: the value: expected boolean, got "
                  "{\"on\":true}")},
      {"get_capture_quality", false,
       error_json("the reply of get_capture_quality differs from its declared shape: the value: expected integer, got "
                  "\"1920\"")},
      {"media_count", true, "3"},
      {"trash_count", false,
       error_json("the reply of trash_count differs from its declared shape: the value: expected integer, got []")},
  };
  for (const auto& c : cases) {
    dispatcher.dispatch(call(c.command, "{}", answers.channel(c.command)));
    Answer a = answers.wait(c.command);
    EXPECT_EQ(a.ok, c.ok) << c.command;
    EXPECT_EQ(a.json, c.reply) << c.command;
  }

  // Unchecked, the same body's reply goes out as written.
  dispatcher.check_replies(false);
  dispatcher.dispatch(call("get_capture_quality", "{}", answers.channel("unchecked")));
  Answer unchecked = answers.wait("unchecked");
  EXPECT_TRUE(unchecked.ok);
  EXPECT_EQ(unchecked.json, "\"1920\"");
}

TEST_F(DispatcherTest, RegisteringOutsideTheIndexOrTwiceIsRefused) {
  auto body = [](CommandContext&) -> Result<nlohmann::ordered_json> { return nullptr; };
  EXPECT_THROW(dispatcher.add("not_a_command", body), std::logic_error);
  dispatcher.add("open_library", body);
  EXPECT_THROW(dispatcher.add("open_library", body), std::logic_error);
}

TEST_F(DispatcherTest, RegisteredListsTheBuiltCommandsInIndexOrder) {
  auto body = [](CommandContext&) -> Result<nlohmann::ordered_json> { return nullptr; };
  EXPECT_TRUE(dispatcher.registered().empty());
  dispatcher.add("open_library", body);
  dispatcher.add("store_info", body);
  EXPECT_EQ(dispatcher.registered(), (std::vector<std::string_view>{"store_info", "open_library"}));
  EXPECT_TRUE(dispatcher.registered("open_library"));
  EXPECT_FALSE(dispatcher.registered("list_media"));
}
