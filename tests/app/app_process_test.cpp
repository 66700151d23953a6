// The application as a user starts it: a headless process in an empty home, driven through
// its test bridge, ended by a signal.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/running_app.hpp"
#include "mcp/raw_http.hpp"
#include "support/query_escape.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "runtime/subprocess.hpp"

using namespace quorvane;
using quorvane::testing::query_escape;
namespace fs = std::filesystem;

namespace {


using TempHome = quorvane::testing::TempDir;

// A loopback port nothing listens on right now.
std::string free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  std::string port = "0";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = std::to_string(ntohs(address.sin_port));
  }
  ::close(fd);
  return port;
}

SubprocessOptions app_options(const TempHome& home) {
  SubprocessOptions options;
  options.program = QUORVANE_EXECUTABLE;
  options.args = {"--headless"};
  options.env = {{"HOME", home.path().string()},
                     {"XDG_DATA_HOME", (home.path() / "data").string()},
                     {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                     // Tests run side by side; the fixed ports belong to a real app.
                     {"QUORVANE_MCP_PORT", "0"},
                     {"QUORVANE_COMPANION_PORT", free_port()},
                     {"QUORVANE_TEST_BRIDGE", "0"}};
  options.time_limit = quorvane::testing::scaled(std::chrono::seconds(60));
  return options;
}

}  // namespace

TEST(AppProcess, StartsInAnEmptyHomeServesTheBridgeAndQuitsOnSigterm) {
  TempHome home;
  auto child = spawn(app_options(home));
  ASSERT_TRUE(child) << child.error();
  fs::path bridge_file = home.path() / "data/org.quorvane.quorvane/test-bridge.json";
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(30));
  while (!fs::exists(bridge_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(bridge_file));
  EXPECT_EQ(fs::status(bridge_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto bridge = nlohmann::json::parse(std::ifstream(bridge_file));
  std::string key = bridge["key"];
  EXPECT_EQ(key.size(), 20u);

  httplib::Client client("127.0.0.1", bridge["port"].get<int>());
  auto page = client.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<div id=\"root\">"), std::string::npos);
  // The page is told what this build answers: the library's commands, not the recorder's yet.
  EXPECT_NE(page->body.find("<script>window.__QO_COMMANDS__=["), std::string::npos);
  EXPECT_NE(page->body.find("\"list_media\""), std::string::npos);
  auto reply = client.Post("/invoke", {{"x-quorvane-key", key}}, R"({"cmd":"open_library","args":{}})", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"ok":true,"value":null})");
  auto refused = client.Post("/invoke", {{"x-quorvane-key", "x"}}, R"({"cmd":"open_library","args":{}})", "application/json");
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(client.Get("/media/x.mp4?key=" + query_escape(key))->status, 404);

  EXPECT_TRUE(fs::exists(home.path() / "data/org.quorvane.quorvane/app.db"));
  EXPECT_TRUE(fs::is_directory(home.path() / "Videos/quorvane"));
  // The window libraries are loaded only by a windowed start: binding them is most of a start.
  std::stringstream maps;
  maps << std::ifstream("/proc/" + std::to_string(child->pid()) + "/maps").rdbuf();
  for (const char* library : {"libgtk-3.so", "libwebkit2gtk-4.1.so", "libquorvane-windowed.so"}) {
    EXPECT_EQ(maps.str().find(library), std::string::npos) << library << " in a headless process";
  }

  ::kill(child->pid(), SIGTERM);
  auto done = child->wait();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 0) << done->stderr_text;
  EXPECT_NE(done->stderr_text.find("[quorvane] quitting on signal 15"), std::string::npos) << done->stderr_text;
  EXPECT_NE(done->stderr_text.find("[quorvane] MCP endpoint ready → http://127.0.0.1:"), std::string::npos)
      << done->stderr_text;
  EXPECT_FALSE(fs::exists(bridge_file)) << "the address of a bridge that is gone";
}

// SIGTERM while a transcription is in one of its long native steps: the app ends within seconds
// and cleanly, whatever the step. Each case stops the app once its step has begun.
TEST(AppProcess, SigtermEndsTheAppWithinSecondsDuringSpeechDetectionOrDecoding) {
  const fs::path fixtures = QUORVANE_FIXTURE_DIR;
  struct Case {
    std::string step;
    std::vector<std::string> source;  // ffmpeg input arguments of the imported file
    std::string log_mark;             // the log line's text once the step runs
  };
  const std::vector<Case> cases = {
      {"speech detection", {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "1200"}, ": detecting speech in 1200s"},
      {"decoding", {"-stream_loop", "25", "-i", (fixtures / "speech_16k.wav").string()}, " speech region(s) ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempHome home;
    const fs::path models = home.path() / "data/org.quorvane.quorvane/models";
    fs::create_directories(models);
    // The VAD model where a download puts it, as a user has it.
    fs::copy_file(fixtures / "ggml-silero-v5.bin", models / "ggml-silero-v5.1.2.bin");
    const fs::path media = home.path() / "talk.wav";
    SubprocessOptions make{.program = "ffmpeg"};
    make.args = {"-v", "error", "-y"};
    make.args.insert(make.args.end(), c.source.begin(), c.source.end());
    make.args.insert(make.args.end(), {"-ac", "1", "-ar", "16000", media.string()});
    auto made = run(make);
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());

    std::mutex mutex;
    std::vector<std::string> lines;
    auto options = app_options(home);
    options.time_limit = quorvane::testing::scaled(std::chrono::seconds(180));
    options.env.emplace_back("QUORVANE_WHISPER_MODEL", (fixtures / "ggml-random-tiny.bin").string());
    // The project's own conversion of the VAD model: not the published file, so named, not placed.
    options.env.emplace_back("QUORVANE_VAD_MODEL", (fixtures / "ggml-silero-v5.bin").string());
    options.stderr_opts.on_line = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    auto ended = std::async(std::launch::async, [&] { return child->wait(); });
    const auto seen = [&](const std::string& text) {
      std::lock_guard lock(mutex);
      return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const fs::path bridge_file = home.path() / "data/org.quorvane.quorvane/test-bridge.json";
    const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(60));
    while (!fs::exists(bridge_file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(bridge_file));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // written whole by a rename; read it once there
    auto bridge = nlohmann::json::parse(std::ifstream(bridge_file));
    httplib::Client client("127.0.0.1", bridge["port"].get<int>());
    const nlohmann::json import = {{"cmd", "import_media"}, {"args", {{"paths", {media.string()}}}}};
    auto reply = client.Post("/invoke", {{"x-quorvane-key", bridge["key"].get<std::string>()}}, import.dump(),
                             "application/json");
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->body.find(R"("ok":true)"), std::string::npos) << reply->body;
    while (!seen(c.log_mark) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(seen(c.log_mark)) << "the step never started";

    ::kill(pid, SIGTERM);
    if (ended.wait_for(quorvane::testing::scaled(std::chrono::seconds(10))) != std::future_status::ready) {
      ::kill(pid, SIGKILL);
      ended.wait();
      FAIL() << "still running after SIGTERM";
    }
    auto done = ended.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->exit_code, 0);
    EXPECT_FALSE(seen("VAD model unavailable"));
  }
}

TEST(AppProcess, HelpListsTheOptionsWithoutADisplay) {
  TempHome home;
  auto options = app_options(home);
  options.args = {"--help"};
  options.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "QUORVANE_TEST_BRIDGE"};
  options.env.pop_back();
  auto done = run(options);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 0) << done->stderr_text;
  for (const char* text : {"Usage: quorvane", "--headless", "QUORVANE_HEADLESS=1", "QUORVANE_TEST_BRIDGE=PORT"}) {
    EXPECT_NE(done->stdout_text.find(text), std::string::npos) << text << " in:\n" << done->stdout_text;
  }
  EXPECT_FALSE(fs::exists(home.path() / "data")) << "--help starts nothing";
}

// A windowed start whose window module is missing (a program copied away from its folder)
// ends at once and says why, before it needs a display.
TEST(AppProcess, AWindowedStartWithoutItsModuleSaysWhy) {
  TempHome home;
  const fs::path alone = home.path() / "bin" / "quorvane";
  fs::create_directories(alone.parent_path());
  std::error_code linked;
  fs::create_hard_link(QUORVANE_EXECUTABLE, alone, linked);
  if (linked) fs::copy_file(QUORVANE_EXECUTABLE, alone);
  auto options = app_options(home);
  options.program = alone.string();
  options.args = {};
  options.env_remove = {"QUORVANE_HEADLESS"};
  auto done = run(options);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 1);
  EXPECT_NE(done->stderr_text.find("error while building quorvane: cannot load the windowed shell: "), std::string::npos)
      << done->stderr_text;
  EXPECT_NE(done->stderr_text.find("(try --headless)"), std::string::npos) << done->stderr_text;
  EXPECT_FALSE(fs::exists(home.path() / "data")) << "nothing starts without a shell";
}

TEST(AppProcess, AFatalStartUpFailureEndsTheLaunchWithItsText) {
  TempHome home;
  fs::path data = home.path() / "data/org.quorvane.quorvane";
  fs::create_directories(data);
  // A folder where the database file belongs: it cannot be opened at all (a damaged file is
  // not fatal: the app starts and offers its repair).
  fs::create_directories(data / "app.db");
  auto done = run(app_options(home));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 1);
  EXPECT_NE(done->stderr_text.find("Failed to setup app: sqlite: unable to open database file"), std::string::npos)
      << done->stderr_text;
}

namespace {

using quorvane::testing::children_of;
using quorvane::testing::eventually;
using quorvane::testing::process_ended;
using quorvane::testing::RawConnection;
using quorvane::testing::RunningApp;

// Ended by SIGTERM: exited cleanly, without the quit guard's hard end, and every child it had
// just before has ended with it.
void expect_quit_leaves_nothing(RunningApp& app, const std::vector<std::pair<pid_t, std::string>>& children) {
  app.kill(SIGTERM);
  ASSERT_TRUE(app.wait_exit(std::chrono::seconds(60))) << app.log_text();
  const auto ended = app.ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << app.log_text();
  EXPECT_FALSE(app.logged("still stopping after")) << app.log_text();
  for (const auto& [pid, command] : children) {
    EXPECT_TRUE(eventually([pid] { return process_ended(pid); }, std::chrono::seconds(5)))
        << "outlived the app: " << pid << " " << command;
  }
}

}  // namespace

// Kept-alive connections on the agent endpoint and the test bridge, idle and never closed by
// their clients, do not hold a quit.
TEST(AppQuit, SigtermWithKeptAgentAndBridgeConnectionsEndsTheProcess) {
  TempHome home;
  RunningApp app(home.path(), {{"QUORVANE_COMPANION_PORT", free_port()}});
  ASSERT_TRUE(app.started()) << app.log_text();
  ASSERT_NE(app.mcp_port(), 0) << app.log_text();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  RawConnection agent(static_cast<std::uint16_t>(app.mcp_port()));
  const auto pinged = agent.exchange("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(pinged.status, 200) << pinged.head;
  RawConnection page(static_cast<std::uint16_t>(app.bridge_port()));
  const auto served = page.exchange("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(served.status, 200) << served.head;
  expect_quit_leaves_nothing(app, children_of(app.pid()));
  EXPECT_TRUE(agent.read_sees_end());
  EXPECT_TRUE(page.read_sees_end());
}

// A quit while a render encodes: the render's ffmpeg ends with the app, and nothing is left
// writing into the library folder.
TEST(AppQuit, SigtermDuringARenderLeavesNoFfmpegBehind) {
  TempHome home;
  const fs::path clip = home.path() / "long clip.mp4";
  auto made = run({.program = "ffmpeg",
                   .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi",
                            "-i", "sine=frequency=440:sample_rate=48000", "-t", "120", "-c:v", "libx264", "-preset",
                            "ultrafast", "-c:a", "aac", "-shortest", clip.string()}});
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  RunningApp app(home.path(), {{"QUORVANE_COMPANION_PORT", free_port()}});
  ASSERT_TRUE(app.started()) << app.log_text();
  ASSERT_EQ(app.invoke("import_media", {{"paths", {clip.string()}}})["ok"], true) << app.log_text();
  std::string id;
  ASSERT_TRUE(eventually([&] {
    const auto listed = app.invoke("list_media");
    if (!listed.is_object() || !listed["value"].is_array() || listed["value"].empty()) return false;
    id = listed["value"][0]["id"].get<std::string>();
    return true;
  })) << app.log_text();
  // The same clip three times over: minutes of encoding.
  const nlohmann::json clips = nlohmann::json::array({{{"mediaId", id}}, {{"mediaId", id}}, {{"mediaId", id}}});
  auto rendering = std::async(std::launch::async, [&] { return app.invoke("stitch_media", {{"clips", clips}}); });
  std::vector<std::pair<pid_t, std::string>> children;
  const auto encoding = [&] {
    children = children_of(app.pid());
    return std::ranges::any_of(children, [](const auto& c) { return c.second.find(".render-tmp") != std::string::npos; });
  };
  ASSERT_TRUE(eventually(encoding, std::chrono::seconds(60))) << app.log_text();
  expect_quit_leaves_nothing(app, children);
  rendering.wait();
}
