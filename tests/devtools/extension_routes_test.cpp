// The browser extension's side of a recording: /ext/state and its long poll on the virtual
// clock, batches into the live log, the grace window after a stop and the log's way into the
// library, the guard against web pages, and a fake extension in node over a real loopback server.
// Recordings are driven through the commands with scripted recorders of a Chromium window.
#include "recording/recording_fixture.hpp"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/devtools_captures.hpp"
#include "core/library_listing.hpp"
#include "core/settings.hpp"
#include "devtools/capture_signal.hpp"
#include "devtools/devtools_commands.hpp"
#include "devtools/extension_routes.hpp"
#include "devtools/subsystem.hpp"
#include "mcp/local_server.hpp"
#include "mcp/tool_dispatch.hpp"
#include "redaction_cases.hpp"
#include "runtime/subprocess.hpp"
#include "support/log_capture.hpp"
#include "support/time_scale.hpp"

namespace quorvane::devtools {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::error;
using quorvane::testing::ok;
using Json = nlohmann::json;
using ms = std::chrono::milliseconds;

constexpr const char* kExtension = "chrome-extension://fakeextensionid";
constexpr const char* kWindow = R"({"windowId":7,"captureDevtools":true})";

class ExtensionRoutes : public quorvane::testing::RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    if (HasFatalFailure()) return;
    auto options = scripted_options();
    // The recorded window belongs to a Chromium browser.
    options.backends.screen = [screen = options.backends.screen](const capture::ScreenStart& start) {
      auto recorder = screen(start);
      if (recorder) {
        capture::ScreenInfo info;
        info.window_title = "Docs — Chromium";
        info.window_pid = 4242;
        info.window_bundle_id = "chromium";
        recorder->screen = info;
      }
      return recorder;
    };
    make_session(std::move(options));
    register_devtools_commands(dispatcher_);
    startup::StartContext context{app_, *store_};
    subsystem(clock_).register_state(context);
    routes_ = app_.state().get<mcp::LocalRoutes>()->routes;
    presence_ = app_.state().get<ExtensionPresence>();
  }

  mcp::JsonReply request(const std::string& method, const std::string& target, const std::string& body = "",
                         std::optional<std::string> origin = kExtension) {
    mcp::LocalRequest request;
    request.method = method;
    request.target = target;
    request.headers = {{"Host", "127.0.0.1:4320"}};
    if (origin) request.headers.emplace_back("Origin", *origin);
    request.read_body = [body]() -> std::expected<std::string, mcp::BodyError> { return body; };
    return mcp::route_local_request(routes_, request);
  }
  Json state(const std::string& query = "") { return request("GET", "/ext/state" + query).body; }
  mcp::JsonReply post(const std::string& token, const Json& events, std::optional<std::string> origin = kExtension) {
    return request("POST", "/devtools/events", Json{{"sessionToken", token}, {"events", events}}.dump(), origin);
  }

  quorvane::testing::Answer start(const std::string& args = kWindow) {
    auto pending = call("capture_start", args);
    return drive(pending, {{ms(0), [this] { app_.emit_from_window("countdown:ready", nullptr); }}});
  }
  // The current screen segment delivers its first frame; time counts from then.
  // The supervisor looks every 250 ms of clock time; each step waits (real time) for it to look,
  // so a loaded machine never lets the clock run into the first-frame retry.
  void first_frame() {
    last_recorder()->frames = 1;
    for (int step = 0; step < 8 && status_starting(); ++step) {
      clock_.advance(ms(250));
      const auto until = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(5));
      while (status_starting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(ms(2));
    }
    ASSERT_FALSE(status_starting());
  }
  bool status_starting() { return Json::parse(invoke("capture_status").json)["starting"].get<bool>(); }
  std::int64_t elapsed_ms() { return Json::parse(invoke("capture_status").json)["elapsedMs"].get<std::int64_t>(); }
  std::uint64_t now_wall() const { return wall_ms(clock_); }

  fs::path live_log() const { return *finish::captures_pending_location() / "Recording 2026-03-01 09.15.00.devtools.jsonl"; }
  static std::vector<Json> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The item the recording became, once its log is recorded.
  std::string captured_media_id() {
    std::vector<std::string> ids;
    EXPECT_TRUE(eventually([&] {
      ids = core::devtools_present_media_ids(*store_).value_or(std::vector<std::string>{});
      return ids.size() == 1;
    }));
    return ids.empty() ? std::string() : ids.front();
  }
  static Json event_at(std::uint64_t wall, const std::string& kind = "console") {
    return {{"kind", kind}, {"wallMs", wall}};
  }

  mcp::Routes routes_;
  std::shared_ptr<ExtensionPresence> presence_;
};

TEST_F(ExtensionRoutes, StateLongPollsOnTheVirtualClockUntilTheRecordingChanges) {
  EXPECT_EQ(invoke("devtools_extension_present"), ok("false"));
  EXPECT_EQ(invoke("devtools_extension_connected"), ok("false"));
  const Json idle = state();
  const std::uint64_t gen = idle["gen"].get<std::uint64_t>();
  EXPECT_EQ(idle, (Json{{"devtools", nullptr}, {"elapsedMs", nullptr}, {"gen", gen}, {"paused", false},
                        {"recording", false}, {"target", nullptr}}));
  EXPECT_EQ(core::get_meta(*store_, kConnectedKey).value(), std::optional<std::string>("1"));
  EXPECT_EQ(invoke("devtools_extension_present"), ok("true"));

  // Anything but the current generation answers at once.
  for (const auto& query : {fmt::format("?gen={}", gen + 1), std::string("?gen=abc"), std::string("?gen="),
                                  std::string(""), fmt::format("?x=1&gen=+{}", gen + 1)}) {
    EXPECT_EQ(state(query)["gen"], gen) << query;
  }
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> queries = {
      {"/ext/state?gen=7", 7},       {"/ext/state?gen=+7", 7},       {"/ext/state?a=1&gen=7&gen=8", 7},
      {"/ext/state?gen=6x", {}},     {"/ext/state?gen=-1", {}},      {"/ext/state?gen=18446744073709551616", {}},
      {"/ext/state?gen", {}},        {"/ext/state?generation=7", {}}, {"/ext/state", {}},
      {"/ext/state?gen=abc&gen=7", {}},
  };
  for (const auto& [target, expected] : queries) EXPECT_EQ(generation_query(target), expected) << target;

  // The current one waits 20 s of clock time, then answers unchanged.
  // Its deadline is set when it starts waiting (its timer is then pending): only then does the
  // clock move, or a loaded machine would start the wait late and never see it end.
  const std::size_t timers = clock_.pending_timers();
  auto waiting = std::async(std::launch::async, [&] { return state(fmt::format("?gen={}", gen)); });
  ASSERT_TRUE(eventually([&] { return clock_.pending_timers() > timers; }));
  advance(ms(19'900), ms(100));
  EXPECT_EQ(waiting.wait_for(ms(50)), std::future_status::timeout);
  advance(ms(200), ms(100));
  ASSERT_EQ(waiting.wait_for(quorvane::testing::scaled(std::chrono::seconds(10))), std::future_status::ready);
  EXPECT_EQ(waiting.get()["gen"], gen);

  // A change of the recording's state ends the wait at once.
  ASSERT_EQ(start(), ok("null"));
  const std::uint64_t started = state()["gen"].get<std::uint64_t>();
  EXPECT_GT(started, gen);
  // Cleared before the poll starts: a poll that registers first must not be wiped out.
  presence_->last_poll_ms = 0;
  waiting = std::async(std::launch::async, [&] { return state(fmt::format("?gen={}", started)); });
  ASSERT_TRUE(eventually([&] { return presence_->last_poll_ms.load() != 0; }));
  ASSERT_EQ(invoke("capture_pause"), ok("null"));
  ASSERT_EQ(waiting.wait_for(quorvane::testing::scaled(std::chrono::seconds(10))), std::future_status::ready);
  const Json live = waiting.get();
  EXPECT_GT(live["gen"].get<std::uint64_t>(), started);
  EXPECT_EQ(live["recording"], true);
  EXPECT_EQ(live["paused"], true);
  EXPECT_EQ(live["target"], (Json{{"mode", "window"}, {"windowId", 7}}));
  const Json& devtools = live["devtools"];
  EXPECT_EQ(devtools["sessionToken"].get<std::string>().size(), kTokenLength);
  EXPECT_EQ(devtools["target"], (Json{{"bundleId", "chromium"}, {"pid", 4242}, {"title", "Docs — Chromium"}}));
  EXPECT_EQ(Json::parse(invoke("capture_status").json)["captureDevtools"], true);
  EXPECT_TRUE(fs::exists(live_log()));
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
  EXPECT_FALSE(fs::exists(live_log()));

  // Presence lasts 45 s after the last poll; the stored flag for good.
  (void)state();
  advance(ms(45'000), ms(500));
  EXPECT_EQ(invoke("devtools_extension_present"), ok("true"));
  advance(ms(1'000), ms(500));
  EXPECT_EQ(invoke("devtools_extension_present"), ok("false"));
  EXPECT_EQ(invoke("devtools_extension_connected"), ok("true"));
  ASSERT_TRUE(core::set_meta(*store_, kConnectedKey, "  "));
  EXPECT_EQ(invoke("devtools_extension_connected"), ok("false"));
}

TEST_F(ExtensionRoutes, BatchesFollowTheRecordingIntoTheLibrary) {
  ASSERT_EQ(start(), ok("null"));
  const std::string token = state()["devtools"]["sessionToken"];
  // Before the first frame nothing has been recorded yet.
  const std::uint64_t before_frame = now_wall();
  advance(ms(700));
  first_frame();
  advance(ms(1'000));
  EXPECT_EQ(post(token, Json::array({event_at(before_frame), event_at(now_wall())})).body,
            (Json{{"accepted", 1}, {"dropped", 1}}));
  const auto first_offset = elapsed_ms();

  ASSERT_EQ(invoke("capture_pause"), ok("null"));
  advance(ms(5'000));
  EXPECT_EQ(post(token, Json::array({event_at(now_wall())})).body, (Json{{"accepted", 0}, {"dropped", 1}}));
  ASSERT_EQ(invoke("capture_resume"), ok("null"));
  advance(ms(300));
  first_frame();
  advance(ms(1'000));
  EXPECT_EQ(post(token, Json::array({event_at(now_wall(), "network")})).body, (Json{{"accepted", 1}, {"dropped", 0}}));
  const auto second_offset = elapsed_ms();
  EXPECT_EQ(post(token, Json::array()).body, (Json{{"accepted", 0}, {"dropped", 0}}));

  const Json gap = {{"kind", "marker"}, {"reason", "paused-gap"}, {"truncated", 1}};
  const auto lines = lines_of(live_log());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], gap);  // the event from before the first frame
  EXPECT_EQ(lines[1]["offsetMs"], first_offset);
  EXPECT_EQ(lines[2], gap);
  EXPECT_EQ(lines[3]["offsetMs"], second_offset);  // the pause is not on the timeline
  EXPECT_EQ(fs::status(live_log()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Late events are written for 3 s after the stop, then refused.
  const std::uint64_t last_frame = now_wall();
  ASSERT_EQ(invoke("capture_stop"), ok("null"));
  EXPECT_EQ(state()["devtools"], nullptr);
  advance(ms(2'000));
  EXPECT_EQ(post(token, Json::array({event_at(last_frame), event_at(now_wall())})).body,
            (Json{{"accepted", 1}, {"dropped", 1}}));
  advance(ms(2'000));
  EXPECT_EQ(post(token, Json::array({event_at(last_frame)})).status, 403);

  const std::string media_id = captured_media_id();
  ASSERT_TRUE(eventually([&] { return finishing_->count.load() == 0; }));
  const auto item = core::get_media_item(*store_, media_id).value();
  ASSERT_TRUE(item);
  const auto capture = core::get_devtools_capture(*store_, media_id).value();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->rel_path, "devtools/" + item->sha256 + ".jsonl");
  EXPECT_EQ(capture->counts_json, R"({"accepted":3,"dropped":3,"truncated":0})");
  EXPECT_EQ(capture->window_title, "Docs — Chromium");
  EXPECT_EQ(capture->browser_bundle_id, "chromium");
  const fs::path moved = store_->media_root() / capture->rel_path;
  const auto kept = lines_of(moved);
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept[5], gap);  // the drops of the grace period keep their marker
  EXPECT_EQ(fs::status(moved).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(moved.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(live_log()));
  EXPECT_FALSE(events_named("library:changed").empty());
}

TEST_F(ExtensionRoutes, WebPagesGetNeitherTheTokenNorAWrite) {
  ASSERT_EQ(start(), ok("null"));
  first_frame();
  presence_->last_poll_ms = 0;
  for (const char* origin : {"https://evil.example", "null", "chrome-extension://", "quorvane://localhost",
                             "chrome-extension://abc.evil.example", "chrome-extension://abc/x",
                             "chrome-extension://abc@evil.example"}) {
    const auto reply = request("GET", "/ext/state", "", origin);
    EXPECT_EQ(reply.status, 403) << origin;
    EXPECT_EQ(reply.body.dump().find("sessionToken"), std::string::npos) << origin;
  }
  EXPECT_EQ(presence_->last_poll_ms.load(), 0u);  // a page never counts as the extension

  const std::string token = state()["devtools"]["sessionToken"];
  EXPECT_EQ(post(token, Json::array({event_at(now_wall())}), "https://evil.example").status, 403);
  EXPECT_EQ(post(token, Json::array({event_at(now_wall())}), std::nullopt).status, 200);  // a local program
  EXPECT_EQ(lines_of(live_log()).size(), 1u);
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
}

TEST_F(ExtensionRoutes, OnlyTheExtensionsOwnPollMarksItPresent) {
  struct Case {
    const char* what;
    std::optional<std::string> origin;
    bool counts;
  };
  // An <img src="http://127.0.0.1:4320/ext/state"> on any page is a GET without Origin.
  const std::vector<Case> cases = {
      {"a GET without Origin", std::nullopt, false},
      {"the extension", std::string(kExtension), true},
  };
  for (const auto& c : cases) {
    presence_->last_poll_ms = 0;
    const auto reply = request("GET", "/ext/state", "", c.origin);
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(extension_present(*presence_), c.counts) << c.what;
    EXPECT_EQ(invoke("devtools_extension_connected"), ok(c.counts ? "true" : "false")) << c.what;
    EXPECT_EQ(core::get_meta(*store_, kConnectedKey)->has_value(), c.counts) << c.what;
  }
}

TEST_F(ExtensionRoutes, MalformedBatchesAreRefusedWhole) {
  ASSERT_EQ(start(), ok("null"));
  first_frame();
  const std::string token = state()["devtools"]["sessionToken"];
  const std::string wall = std::to_string(now_wall());
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"sessionToken":5,"events":[]})", 400, "missing or invalid sessionToken"},
      {R"([])", 400, "missing or invalid sessionToken"},
      {R"({"sessionToken":"x"})", 400, "missing or invalid events (must be an array)"},
      {R"({"sessionToken":")" + token + R"(","events":[{"wallMs":)" + wall + R"(},7]})", 400, "events[1] must be an object"},
      {R"({"sessionToken":")" + token + R"(","events":[{"wallMs":)" + wall + R"(},{"wallMs":1.5}]})", 400,
       "events[1] missing numeric wallMs"},
      {R"({"sessionToken":")" + token + R"(","events":[{"wallMs":-3}]})", 400, "events[0] missing numeric wallMs"},
      {R"({"sessionToken":")" + token + R"(","events":[{"wallMs":"17"}]})", 400, "events[0] missing numeric wallMs"},
      {R"({"sessionToken":"wrong","events":[]})", 403, "forbidden"},
  };
  for (const auto& c : cases) {
    const auto reply = request("POST", "/devtools/events", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, (Json{{"error", c.error}})) << c.body;
  }
  {
    // A refusal names the presented token's first six characters only: it may be the live one,
    // mistyped; a control character in it cannot start a log line of its own.
    quorvane::testing::LogCapture log;
    // One character off; never the token itself, whatever its last character happens to be.
    const std::string mistyped = token.substr(0, 39) + (token.back() == 'x' ? "y" : "x");
    EXPECT_EQ(post(mistyped, Json::array()).status, 403);
    EXPECT_EQ(post("a\nb\u00e9", Json::array()).status, 403);
    std::vector<std::string> lines;
    for (const auto& line : log.texts()) {
      if (line.find("REFUSED") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[quorvane] devtools ingest: REFUSED batch of 0 — no live session or token mismatch (token " +
                            token.substr(0, 6) + "…)");
    EXPECT_EQ(lines[0].find(token.substr(0, 7)), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with("(token a?b\u00e9…)")) << lines[1];
  }
  const auto bad_json = request("POST", "/devtools/events", "{");
  EXPECT_EQ(bad_json.status, 400);
  EXPECT_TRUE(bad_json.body["error"].get<std::string>().starts_with("invalid JSON: "));
  EXPECT_EQ(request("GET", "/devtools/events").body, (Json{{"error", "POST only"}}));
  EXPECT_EQ(request("POST", "/ext/state").body, (Json{{"error", "GET only"}}));

  // Exactly 2 MiB is read; one byte more is not.
  std::string body = Json{{"sessionToken", token}, {"events", Json::array()}}.dump();
  body.append(kBatchCapBytes - body.size(), ' ');
  EXPECT_EQ(request("POST", "/devtools/events", body).status, 200);
  EXPECT_EQ(request("POST", "/devtools/events", body + " ").body, (Json{{"error", "body too large"}}));
  EXPECT_TRUE(lines_of(live_log()).empty());
  EXPECT_EQ(invoke("capture_cancel"), ok("null"));
}

// The extension as a separate program over a real socket: it polls with generations and posts
// during a recording; the log shows the rate-limit and paused-gap markers; the MCP tool reads it
// back filtered once the recording is an item.
// Every form of secret, in every variant, posted as the extension posts it: no piece of any reaches
// the item's log or what the agent tools read back from it; and every harmless control is written
// exactly as it was sent.
TEST_F(ExtensionRoutes, NoSecretOfAnyFormPassesTheIntakeAndNoControlIsChanged) {
  ASSERT_EQ(start(), ok("null"));
  const std::string token = state()["devtools"]["sessionToken"];
  advance(ms(700));
  first_frame();
  advance(ms(1'000));
  Json batch = Json::array();
  std::vector<std::string> pieces;
  for (const auto& c : quorvane::testing::secret_cases()) {
    for (const auto& secret : c.secrets) {
      for (auto& piece : quorvane::testing::secret_pieces(secret)) pieces.push_back(std::move(piece));
    }
    for (auto& variant : quorvane::testing::variants_of(c.event)) {
      Json event = std::move(variant.event);
      // Each is read back by the tool of its kind (a variant's words around a text reach the kind too).
      event["kind"] = c.event.value("kind", "network");
      event["wallMs"] = now_wall();
      batch.push_back(std::move(event));
    }
  }
  const std::size_t sent = batch.size();
  ASSERT_EQ(post(token, batch).body, (Json{{"accepted", sent}, {"dropped", 0}}));
  advance(ms(1'000));
  Json controls = Json::array();
  for (const auto& control : quorvane::testing::harmless_controls()) {
    Json event = control.event;
    event["wallMs"] = now_wall();
    controls.push_back(std::move(event));
  }
  ASSERT_EQ(post(token, controls).body, (Json{{"accepted", controls.size()}, {"dropped", 0}}));
  ASSERT_EQ(invoke("capture_stop"), ok("null"));
  advance(ms(4'000));  // past the grace window for late events, after which the log is the item's

  const std::string media_id = captured_media_id();
  ASSERT_TRUE(eventually([&] { return finishing_->count.load() == 0; }));
  const auto capture = core::get_devtools_capture(*store_, media_id).value();
  ASSERT_TRUE(capture);
  std::ifstream in(store_->media_root() / capture->rel_path, std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), {}};
  mcp::ToolContext tools{app_, runtime_};
  auto network = mcp::call_mcp_tool(tools, "get_network_requests", {{"mediaId", media_id}});
  auto console = mcp::call_mcp_tool(tools, "get_console_logs", {{"mediaId", media_id}});
  ASSERT_TRUE(network) << network.error();
  ASSERT_TRUE(console) << console.error();
  EXPECT_EQ((*network)["entries"].size() + (*console)["entries"].size(), sent + controls.size());
  const std::vector<std::pair<std::string, std::string>> read_back = {
      {"the log file", file}, {"get_network_requests", network->dump()}, {"get_console_logs", console->dump()}};
  for (const auto& [where, text] : read_back) {
    for (const auto& piece : pieces) EXPECT_EQ(text.find(piece), std::string::npos) << where << " holds " << piece;
  }

  const auto lines = lines_of(store_->media_root() / capture->rel_path);
  ASSERT_EQ(lines.size(), sent + controls.size());
  const auto names = quorvane::testing::harmless_controls();
  for (std::size_t i = 0; i < controls.size(); ++i) {
    Json written = lines[sent + i];
    written.erase("offsetMs");
    EXPECT_EQ(written, controls[i]) << names[i].name;
  }
}

TEST_F(ExtensionRoutes, AFakeExtensionInNodeFeedsARecordingTheAgentToolsReadBack) {
  mcp::LocalServer server(routes_, {.port = 0});
  auto port = server.start();
  ASSERT_TRUE(port) << port.error();
  auto extension = [&](Json steps) -> Json {
    SubprocessOptions options;
    options.program = QUORVANE_NODE;
    options.args = {QUORVANE_FAKE_EXTENSION, Json{{"port", *port}, {"steps", std::move(steps)}}.dump()};
    options.time_limit = quorvane::testing::scaled(std::chrono::seconds(60));
    auto ran = run(std::move(options));
    EXPECT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->stderr_text : ran.error());
    return ran ? Json::parse(ran->stdout_text, nullptr, false) : Json();
  };

  ASSERT_EQ(start(), ok("null"));
  first_frame();
  advance(ms(1'000));
  const std::uint64_t now = now_wall();
  const auto replies = extension(Json::array({
      {{"poll", Json::object()}},
      {{"post", {{"wallMs", now}, {"count", 2'500}, {"kind", "network"}}}},
      {{"post", {{"wallMs", now}, {"count", 1'500}, {"kind", "console"}, {"level", "error"}}}},
      {{"post", {{"wallMs", now + 1'000}, {"count", 1}, {"kind", "console"}, {"level", "warn"}}}},
  }));
  ASSERT_EQ(replies.size(), 4u) << replies;
  const auto gen = replies[0]["body"]["gen"].get<std::uint64_t>();
  EXPECT_EQ(replies[1]["body"], (Json{{"accepted", 2'000}, {"dropped", 500}}));
  EXPECT_EQ(replies[2]["body"], (Json{{"accepted", 1'000}, {"dropped", 500}}));
  EXPECT_EQ(replies[3]["body"], (Json{{"accepted", 1}, {"dropped", 0}}));

  ASSERT_EQ(invoke("capture_pause"), ok("null"));
  advance(ms(500));
  const auto paused = extension(Json::array({
      {{"poll", {{"gen", gen}}}},  // answers at once: the state moved on
      {{"post", {{"wallMs", now_wall()}, {"count", 3}, {"kind", "console"}}}},
  }));
  ASSERT_EQ(paused.size(), 2u) << paused;
  EXPECT_EQ(paused[0]["body"]["paused"], true);
  EXPECT_EQ(paused[1]["body"], (Json{{"accepted", 0}, {"dropped", 3}}));

  // A poll that waits for the next change, answered by the stop.
  presence_->last_poll_ms = 0;
  auto waiting = std::async(std::launch::async, [&, gen = capture_signal().generation()] {
    return extension(Json::array({{{"poll", Json::object()}}, {{"poll", {{"gen", gen}}}}}));
  });
  ASSERT_TRUE(eventually([&] { return presence_->last_poll_ms.load() != 0; }));
  std::this_thread::sleep_for(ms(100));
  ASSERT_EQ(invoke("capture_stop"), ok("null"));
  ASSERT_EQ(waiting.wait_for(quorvane::testing::scaled(std::chrono::seconds(30))), std::future_status::ready);
  const auto stopped = waiting.get();
  ASSERT_EQ(stopped.size(), 2u) << stopped;
  EXPECT_EQ(stopped[1]["body"]["recording"], false);
  const std::string token = stopped[0]["body"]["devtools"]["sessionToken"];

  advance(ms(2'000));
  EXPECT_EQ(extension(Json::array({{{"post", {{"wallMs", now}, {"count", 1}, {"kind", "console"}, {"token", token}}}}}))[0]["status"], 200);
  advance(ms(2'000));
  EXPECT_EQ(extension(Json::array({{{"post", {{"wallMs", now}, {"count", 1}, {"kind", "console"}, {"token", token}}}}}))[0]["status"], 403);

  const std::string media_id = captured_media_id();
  mcp::ToolContext tools{app_, runtime_};
  auto network = mcp::call_mcp_tool(tools, "get_network_requests",
                                    {{"mediaId", media_id}, {"host", "API.EXAMPLE"}, {"statusMin", 200}, {"limit", 3}});
  ASSERT_TRUE(network) << network.error();
  ASSERT_EQ((*network)["entries"].size(), 3u);
  const Json& entry = (*network)["entries"][0];
  EXPECT_EQ(entry["url"], "https://api.example/items/0?access_token=[redacted]");
  EXPECT_EQ(entry["requestHeaders"]["Authorization"], "[redacted]");
  const Json markers = (*network)["truncations"];
  const Json rate_limit = {{"kind", "marker"}, {"reason", "rate-limit"}, {"truncated", 500}};
  EXPECT_EQ(markers, Json::array({rate_limit, rate_limit, {{"kind", "marker"}, {"reason", "paused-gap"}, {"truncated", 3}}}));
  EXPECT_EQ((*network)["counts"], (Json{{"accepted", 3'002}, {"dropped", 1'003}, {"truncated", 0}}));

  auto console = mcp::call_mcp_tool(tools, "get_console_logs", {{"mediaId", media_id}, {"level", "warn"}});
  ASSERT_TRUE(console) << console.error();
  ASSERT_EQ((*console)["entries"].size(), 1u);  // console errors are not warnings
  EXPECT_EQ((*console)["entries"][0]["level"], "warn");
  server.stop();
}

}  // namespace
}  // namespace quorvane::devtools
