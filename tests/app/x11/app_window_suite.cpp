// The application in its real windows under Xvfb, a window manager and a sound server, driven
// through its agent endpoint as an AI client would: a full-screen recording, with and without a
// compositing manager, records the test pattern on the screen and not the app's own overlays;
// and a quit during the countdown or a recording ends the process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/subprocess.hpp"
#include "support/compositor.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "x11/pattern_window.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using quorvane::testing::Compositor;
using quorvane::testing::compositor_running;
using quorvane::testing::PatternWindow;

namespace {

constexpr int kScreenWidth = 1280, kScreenHeight = 1024;  // the Xvfb screen of this suite's ctest entry

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The application in window mode in a home of its own, its log in a file.
class App {
 public:
  explicit App(std::string name) : name_(std::move(name)) {
    log_ = home_ / "app.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDERR_FILENO);
      const std::string home = home_.path().string();
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
      ::setenv("QUORVANE_MCP_PORT", "0", 1);  // never the fixed port a real app may hold
      ::unsetenv("QUORVANE_HEADLESS");
      ::unsetenv("QUORVANE_TEST_BRIDGE");
      ::execl(QUORVANE_BINARY, QUORVANE_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~App() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string log() const { return read_text(log_); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Start-up is done and the agent endpoint listens; false (with the log kept) otherwise.
  bool ready() {
    if (!wait_until([&] { return logged("ready (windowed)") || ended(); }, 60s) || ended()) return false;
    std::smatch port;
    const std::string text = log();
    if (!std::regex_search(text, port, std::regex(R"(MCP endpoint ready → http://127\.0\.0\.1:(\d+)/mcp)"))) return false;
    port_ = std::stoi(port[1]);
    return true;
  }

  // A tool of the agent endpoint: its JSON value, or the failure text.
  Result<Json> tool(const std::string& name, const Json& arguments = Json::object()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(quorvane::testing::scaled(120s));
    const Json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", arguments}}}};
    auto reply = client.Post("/mcp", call.dump(), "application/json");
    if (!reply) return fail("no answer from the agent endpoint");
    auto body = Json::parse(reply->body, nullptr, false);
    if (!body.contains("result")) return fail(reply->body);
    const auto& result = body["result"];
    const std::string text = result["content"][0]["text"];
    if (result["isError"].get<bool>()) return fail(text);
    return Json::parse(text, nullptr, false);
  }

  void signal(int sig) { ::kill(pid_, sig); }
  // The process has ended (reaped here); its status is kept.
  bool ended() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    status_ = status;
    return true;
  }
  int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // What its threads are doing: the clue to a quit that does not end.
  std::string stacks() const {
    auto traced = run({.program = "gdb",
                       .args = {"-p", std::to_string(pid_), "-batch", "-ex", "thread apply all bt 16"},
                       .time_limit = quorvane::testing::scaled(60s)});
    return traced ? traced->stdout_text : traced.error();
  }
  const fs::path& home() const { return home_.path(); }

 private:
  std::string name_;
  quorvane::testing::TempDir home_;
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

void screenshot(const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto made = run({.program = "ffmpeg",
                   .args = {"-v", "error", "-y", "-f", "x11grab", "-video_size",
                            std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight), "-i",
                            std::string(std::getenv("DISPLAY")) + "+0,0", "-frames:v", "1", file.string()}});
  EXPECT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
}

// The screen now, as RGB bytes.
Result<std::string> screen_rgb() {
  auto grabbed = run({.program = "ffmpeg",
                      .args = {"-v", "error", "-f", "x11grab", "-video_size",
                               std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight), "-i",
                               std::string(std::getenv("DISPLAY")) + "+0,0", "-frames:v", "1", "-f", "rawvideo",
                               "-pix_fmt", "rgb24", "-"}});
  if (!grabbed) return fail(grabbed.error());
  if (!grabbed->success()) return fail(grabbed->stderr_text);
  return std::move(grabbed->stdout_text);
}

// White pixels (the count's digit; the pattern has none) in the middle of the screen.
int white_in_the_middle(const std::string& rgb) {
  int white = 0;
  for (int y = kScreenHeight / 2 - 100; y < kScreenHeight / 2 + 100; ++y) {
    for (int x = kScreenWidth / 2 - 100; x < kScreenWidth / 2 + 100; ++x) {
      const std::size_t i = (std::size_t(y) * kScreenWidth + x) * 3;
      if ((unsigned char)rgb[i] > 230 && (unsigned char)rgb[i + 1] > 230 && (unsigned char)rgb[i + 2] > 230) ++white;
    }
  }
  return white;
}

// The count's number is on the screen within a few seconds.
bool count_shows() {
  return wait_until(
      [] {
        auto counting = screen_rgb();
        return counting && white_in_the_middle(*counting) > 100;
      },
      10s);
}

bool recorded_for(App& app, std::int64_t ms) {
  return wait_until(
      [&] {
        auto status = app.tool("capture_status");
        return status && status->value("recording", false) && (*status)["elapsedMs"].is_number() &&
               (*status)["elapsedMs"].get<std::int64_t>() >= ms;
      },
      60s);
}

void records_the_pattern(bool composited) {
  const std::string variant = composited ? "composited" : "plain";
  std::optional<Compositor> compositor;
  if (composited) {
    compositor.emplace();
    ASSERT_TRUE(compositor->started()) << "xcompmgr holds the compositing selection";
  } else {
    ASSERT_FALSE(compositor_running());
  }
  App app(variant);
  ASSERT_TRUE(app.ready()) << app.log();
  PatternWindow pattern;
  ASSERT_TRUE(wait_until([&] { return pattern.placed(); }, 10s)) << "the pattern window is on the screen";

  // A stop during the countdown cancels it: nothing is recorded. Counts are started and stopped
  // so until the countdown's page (built at launch, loading beside everything else on a busy
  // machine) has reported its face once.
  auto faces = [&](const std::string& said) {
    const std::string log = app.log();
    std::size_t n = 0;
    for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        const auto counted = faces("countdown: face");
        auto cancelled = std::async(std::launch::async, [&] { return app.tool("capture_start", {{"mode", "display"}}); });
        if (!wait_until([&] { return faces("countdown: face") > counted; }, 30s)) return false;
        auto stopped = app.tool("capture_stop");
        EXPECT_FALSE(stopped);
        if (!stopped) {
          EXPECT_EQ(stopped.error(), "countdown cancelled") << "the stop names what it did";
        }
        auto ended = cancelled.get();
        EXPECT_FALSE(ended);
        if (!ended) {
          EXPECT_EQ(ended.error(), "countdown cancelled");
        }
        auto idle = app.tool("capture_status");
        EXPECT_TRUE(idle && !(*idle)["recording"].get<bool>());
        return faces("countdown: face painted") > 0;
      },
      120s))
      << app.log();

  // The countdown shows its number while it counts; capture_start answers once the recording runs.
  auto started = std::async(std::launch::async, [&] { return app.tool("capture_start", {{"mode", "display"}}); });
  ASSERT_TRUE(wait_until([&] { return app.logged("countdown: face"); }, 30s)) << app.log();
  EXPECT_TRUE(count_shows()) << "the count's number shows";
  screenshot(fs::path(SCREENSHOT_DIR) / (variant + "-countdown.png"));
  auto answer = started.get();
  ASSERT_TRUE(answer) << answer.error() << "\n" << app.log();

  ASSERT_TRUE(recorded_for(app, 6500)) << app.log();
  screenshot(fs::path(SCREENSHOT_DIR) / (variant + "-recording.png"));
  auto item = app.tool("capture_stop");
  ASSERT_TRUE(item) << item.error() << "\n" << app.log();
  auto info = app.tool("store_info");
  ASSERT_TRUE(info) << info.error();
  const fs::path video = fs::path((*info)["media_root"].get<std::string>()) / (*item)["relPath"].get<std::string>();
  ASSERT_TRUE(fs::exists(video)) << video;

  for (double at : {1.0, 3.5, 5.5}) {
    auto frame = quorvane::testing::frame_at(video, at, kScreenWidth, kScreenHeight);
    ASSERT_TRUE(frame) << frame.error();
    const auto misses = quorvane::testing::pattern_misses(*frame, kScreenWidth);
    EXPECT_TRUE(misses.empty()) << variant << " at " << at << " s: " << ::testing::PrintToString(misses);
  }
  EXPECT_TRUE(app.logged("frame: none over a full-screen recording")) << app.log();
  const std::string told = "overlays: no compositing manager";
  if (composited) {
    EXPECT_FALSE(app.logged(told)) << app.log();
  } else {
    const std::string log = app.log();
    EXPECT_NE(log.find(told), std::string::npos) << log;
    EXPECT_EQ(log.find(told), log.rfind(told)) << "said once";
  }
  app.signal(SIGTERM);
  EXPECT_TRUE(wait_until([&] { return app.ended(); }, 20s));
}

TEST(AppWindow, AFullScreenRecordingRecordsTheScreenNotTheOverlays) {
  for (bool composited : {true, false}) {
    SCOPED_TRACE(composited ? "with a compositing manager" : "without a compositing manager");
    records_the_pattern(composited);
  }
}

// The rectangle of the screen the countdown's card covers when no compositing manager runs.
struct Area {
  int x, y, width, height;
};
constexpr Area kCard{(kScreenWidth - 440) / 2, (kScreenHeight - 320) / 2, 440, 320};

// How many pixels of `area` differ between two grabs of the screen by more than a shade.
int differing_pixels(const std::string& a, const std::string& b, Area area) {
  int differing = 0;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      const std::size_t i = (std::size_t(y) * kScreenWidth + x) * 3;
      for (int c = 0; c < 3; ++c) {
        if (std::abs(int((unsigned char)a[i + c]) - int((unsigned char)b[i + c])) > 3) {
          ++differing;
          break;
        }
      }
    }
  }
  return differing;
}

// More than a plain background: at least a thousand pixels of `area` differ from its corner's.
bool drawn_in(const std::string& rgb, Area area) {
  const std::size_t corner = (std::size_t(area.y) * kScreenWidth + area.x) * 3;
  std::string plain(rgb.size(), 0);
  for (std::size_t i = 0; i + 2 < plain.size(); i += 3) plain.replace(i, 3, rgb, corner, 3);
  return differing_pixels(rgb, plain, area) > 1000;
}

// The pointer off the page, so no hover changes what is under the card.
void park_pointer() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, kScreenWidth - 2, kScreenHeight - 2);
  XSync(display, False);
  XCloseDisplay(display);
}

// Without a compositing manager the library window under the card has to paint that area again
// when the card goes; its web view left a strip of the card's area blank until something else
// changed there, and a recording started from the count showed that strip.
TEST(AppWindow, TheWindowUnderTheCountdownCardIsWholeOnceTheCardHides) {
  ASSERT_FALSE(compositor_running());
  App app("uncovered");
  ASSERT_TRUE(app.ready()) << app.log();
  park_pointer();
  // The library window's page, painted and still: two grabs a moment apart agree.
  std::string before;
  ASSERT_TRUE(wait_until(
      [&] {
        auto first = screen_rgb();
        std::this_thread::sleep_for(500ms);
        auto second = screen_rgb();
        if (!first || !second || differing_pixels(*first, *second, kCard) != 0) return false;
        if (!drawn_in(*second, kCard)) return false;
        before = std::move(*second);
        return true;
      },
      60s))
      << "the library window's page settles";
  screenshot(fs::path(SCREENSHOT_DIR) / "plain-before-card.png");

  auto started = std::async(std::launch::async, [&] { return app.tool("capture_start", {{"mode", "display"}}); });
  ASSERT_TRUE(wait_until([&] { return app.logged("countdown: face painted"); }, 30s)) << app.log();
  ASSERT_TRUE(count_shows()) << "the card shows over the window";
  auto stopped = app.tool("capture_stop");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "countdown cancelled");
  (void)started.get();

  // A repaint whose edge cuts through an antialiased corner may shade a few of its pixels
  // differently; anything the card left behind, even a one-pixel outline, is well over a thousand.
  constexpr int kEdgeShading = 50;
  int left = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        auto after = screen_rgb();
        left = after ? differing_pixels(before, *after, kCard) : -1;
        return left >= 0 && left <= kEdgeShading;
      },
      5s))
      << left << " pixels of the card's area are not as the window had them";
  screenshot(fs::path(SCREENSHOT_DIR) / "plain-uncovered.png");
  app.signal(SIGTERM);
  EXPECT_TRUE(wait_until([&] { return app.ended(); }, 20s));
}

TEST(AppWindow, QuitEndsTheProcessDuringTheCountdownAndDuringARecording) {
  struct Case {
    const char* when;
    const char* logged_first;  // quit once the log says this
  };
  const Case cases[] = {
      {"countdown", "countdown: face"},
      {"recording", "frame: none over a full-screen recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    App app(c.when);
    ASSERT_TRUE(app.ready()) << app.log();
    auto started = std::async(std::launch::async, [&] { return app.tool("capture_start", {{"mode", "display"}}); });
    ASSERT_TRUE(wait_until([&] { return app.logged(c.logged_first); }, 60s)) << app.log();
    // The quit of the tray's menu and of SIGTERM is the same call.
    app.signal(SIGTERM);
    if (!wait_until([&] { return app.ended(); }, 15s)) {
      ADD_FAILURE() << "still running after the quit:\n" << app.log() << "\n" << app.stacks();
      continue;
    }
    EXPECT_EQ(app.exit_code(), 0) << app.log();
    EXPECT_FALSE(app.logged("quit: still stopping")) << "everything stopped by itself:\n" << app.log();
    (void)started.wait_for(quorvane::testing::scaled(30s));
  }
}

}  // namespace
