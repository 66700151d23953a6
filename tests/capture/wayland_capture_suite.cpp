// The Wayland back end against a real compositor (the suite runs under tests/support/with-wayland:
// headless sway, PipeWire and the desktop portal set to share the first output without asking):
// the sources the portal allows, display and region recordings of a window that shows the SMPTE
// colour bars, checked by the colours of their frames, and the desktop ending the cast.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string_view>
#include <thread>
#include <tuple>

#include "capture/capture_sources.hpp"
#include "capture/display_thumbnail.hpp"
#include "capture/recorder.hpp"
#include "capture/recorder_waits.hpp"
#include "capture/wayland_recorder.hpp"
#include "capture/wayland_sources.hpp"
#include "commands/permission_probe.hpp"
#include "commands/screen_portal.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"
#include "support/frame_pixels.hpp"
#include "support/log_capture.hpp"
#include "support/media_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace quorvane::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Rgb;

// The seven bars across the top two thirds of the SMPTE pattern (at full intensity), left to right.
constexpr std::array<Rgb, 7> kBars = {{{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                        {255, 0, 255}, {255, 0, 0}, {0, 0, 255}}};

bool near(const Rgb& got, const Rgb& want) {
  return std::abs(got.r - want.r) < 40 && std::abs(got.g - want.g) < 40 && std::abs(got.b - want.b) < 40;
}

using testing::frame_pixels;

// A Wayland client that shows the colour bars; sway tiles it over the whole output.
class PatternWindow {
 public:
  // `rate`: how often it draws (the caps' framerate).
  explicit PatternWindow(const std::string& rate = "10/1") {
    SubprocessOptions run;
    run.program = find_tool("gst-launch-1.0");
    run.args = {"-q", "videotestsrc", "is-live=true", "pattern=smpte", "!",
                "video/x-raw,width=1280,height=720,framerate=" + rate, "!", "waylandsink"};
    run.stdout_opts.capture = false;
    run.stderr_opts.capture = false;
    auto child = spawn(std::move(run));
    if (child) child_.emplace(std::move(*child));
  }
  ~PatternWindow() {
    if (child_) child_->kill_group();
  }
  bool started() const { return child_.has_value(); }
  pid_t pid() const { return child_ ? child_->pid() : 0; }

 private:
  std::optional<Child> child_;
};

// sway lists a window of the given process in its tree.
bool compositor_shows(pid_t pid) {
  SubprocessOptions run;
  run.program = "swaymsg";
  run.args = {"-t", "get_tree", "-r"};
  auto done = quorvane::run(std::move(run));
  return done && done->success() && done->stdout_text.find("\"pid\": " + std::to_string(pid)) != std::string::npos;
}

// Waits until the compositor shows the window.
bool shown(const PatternWindow& window) {
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(30s);
  while (!compositor_shows(window.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return compositor_shows(window.pid());
}

class WaylandCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUORVANE_CAPTURE_SOURCE");
    if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no Wayland session (run through tests/support/with-wayland)";
    ASSERT_TRUE(wayland_capture()) << "the screen-cast portal does not answer";
  }
  testing::TempDir dir_;
};

TEST_F(WaylandCapture, SourcesAreTheOutputsAndTheDialogsWindow) {
  auto displays = current_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].width, 1280u);
  EXPECT_EQ((*displays)[0].height, 720u);
  EXPECT_EQ((*displays)[0].x, 0);
  EXPECT_TRUE((*displays)[0].primary);
  // No preview without asking the person: none at all.
  EXPECT_FALSE(display_thumbnail((*displays)[0]));

  // Windows are chosen in the portal's dialog, where it offers them; a portal of monitors only
  // (xdg-desktop-portal-wlr's) refuses the window source as soon as windows are listed.
  auto windows = current_windows();
  if (commands::portal_screencast_source_types() & static_cast<std::uint32_t>(PortalSource::Window)) {
    ASSERT_TRUE(windows) << windows.error();
    const auto pickable = pickable_windows(*windows, ::getpid());
    ASSERT_EQ(pickable.size(), 1u);
    EXPECT_EQ(pickable[0].window_id, 0u);
    EXPECT_EQ(pickable[0].title, "Choose the window in the screen-sharing dialog");
    auto chosen = current_window(0);
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_TRUE(current_window(7) && !*current_window(7));
    EXPECT_TRUE(windows_recordable());
  } else {
    // The page is told so too, and offers no window source.
    EXPECT_FALSE(windows_recordable());
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error(), kPortalWindowsNotOffered);
    auto chosen = current_window(0);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), kPortalWindowsNotOffered);
  }

  EXPECT_TRUE(commands::probe_permissions().screen);
}

// xdg-desktop-portal-wlr shares monitors only: a window recording says so before any dialog.
TEST_F(WaylandCapture, AWindowRecordingOnAPortalOfMonitorsOnlyRefusesFirst) {
  const std::uint32_t types = commands::portal_screencast_source_types();
  if (types & static_cast<std::uint32_t>(PortalSource::Window)) GTEST_SKIP() << "this portal offers windows";
  auto prepared = prepare_screen_recording(WindowTarget{0});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), kPortalWindowsNotOffered);
}

TEST_F(WaylandCapture, DisplayAndRegionRecordingsShowThePattern) {
  PatternWindow pattern;
  ASSERT_TRUE(pattern.started());
  ASSERT_TRUE(shown(pattern)) << "the pattern window did not appear";
  std::map<PortalSource, std::string> tokens;
  std::vector<std::string> loaded;
  set_portal_token_store({[&](PortalSource source) -> std::optional<std::string> {
                            loaded.push_back(tokens.contains(source) ? tokens[source] : "");
                            if (!tokens.contains(source)) return std::nullopt;
                            return tokens[source];
                          },
                          [&](PortalSource source, const std::string& token) { tokens[source] = token; }});
  set_capture_long_edge(1280);
  struct Case {
    const char* what;
    CaptureTarget target;
    int want_w, want_h;
    // Bars expected at the columns of a 7-pixel-wide frame.
    std::vector<Rgb> columns;
  };
  const Case cases[] = {
      {"display", DisplayTarget{}, 1280, 720, {kBars.begin(), kBars.end()}},
      // The middle of the green bar (3/7 to 4/7 across) and the upper half.
      {"region", RegionTarget{0.45, 0.1, 0.1, 0.4, {}}, 128, 288, {7, kBars[3]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / (std::string(c.what) + ".mp4");
    auto recorder = start_screen_recording({path, c.target, false, false, std::nullopt});
    ASSERT_TRUE(recorder) << recorder.error();
    record_frames(*recorder, 48);
    auto stopped = finalize_recorder(*recorder);
    EXPECT_FALSE(stopped.error) << *stopped.error;
    auto probed = quorvane::testing::probe_media(path);
    ASSERT_TRUE(probed);
    const auto* video = probed->first("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->width, c.want_w);
    EXPECT_EQ(video->height, c.want_h);
    EXPECT_NEAR(video->frame_rate, 24.0, 0.01);
    EXPECT_GT(probed->duration, 1.0);
    // The last second: the window is up by then.
    const auto pixels = frame_pixels(path, std::max(0.0, probed->duration - 0.5), 7, 3);
    ASSERT_EQ(pixels.size(), 21u);
    for (std::size_t x = 0; x < c.columns.size(); ++x) {
      const Rgb& got = pixels[x];  // the top row
      EXPECT_TRUE(near(got, c.columns[x])) << "column " << x << ": " << got.r << "," << got.g << "," << got.b;
    }
  }
  // The portal issued a token at the first start, and the second start offered it back.
  ASSERT_TRUE(tokens.contains(PortalSource::Monitor));
  EXPECT_FALSE(tokens[PortalSource::Monitor].empty());
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], "");
  EXPECT_FALSE(loaded[1].empty());
  set_portal_token_store({});
  set_capture_long_edge(1920);
}

// The compositor sends a frame only when the screen changes. Once the window stops drawing (its
// process is stopped, its picture stays), the segments after a pause still get frames at the
// recording's rate, and they show what is on the screen from their first frame on.
TEST_F(WaylandCapture, AStillScreenGivesEverySegmentItsFramesAndPicture) {
  PatternWindow pattern;
  ASSERT_TRUE(pattern.started());
  ASSERT_TRUE(shown(pattern)) << "the pattern window did not appear";
  set_capture_long_edge(1280);
  for (const char* segment : {"drawing", "still", "still again"}) {
    SCOPED_TRACE(segment);
    const bool still = std::string_view(segment) != "drawing";
    const fs::path path = dir_ / (std::string(segment) + ".mp4");
    auto recorder = start_screen_recording({path, DisplayTarget{}, false, false, std::nullopt});
    ASSERT_TRUE(recorder) << recorder.error();
    record_frames(*recorder, 36);
    ASSERT_GE(recorder->shared->frames.load(), 36u) << "the segment got no frames";
    if (!still) {
      ASSERT_EQ(::kill(pattern.pid(), SIGSTOP), 0);
    }
    auto stopped = finalize_recorder(*recorder);
    EXPECT_FALSE(stopped.error) << *stopped.error;
    auto probed = quorvane::testing::probe_media(path);
    ASSERT_TRUE(probed);
    const auto* video = probed->first("video");
    ASSERT_TRUE(video);
    EXPECT_NEAR(video->frame_rate, 24.0, 0.01);
    EXPECT_GT(probed->duration, 1.0);
    // The last frame shows the bars; on the still screen the first one too.
    std::vector<double> times = {std::max(0.0, probed->duration - 0.5)};
    if (still) times.push_back(0.0);
    for (double at : times) {
      const auto pixels = frame_pixels(path, at, 7, 3);
      ASSERT_EQ(pixels.size(), 21u);
      for (std::size_t x = 0; x < kBars.size(); ++x) {
        EXPECT_TRUE(near(pixels[x], kBars[x])) << "at " << at << " s, column " << x << ": " << pixels[x].r << ","
                                               << pixels[x].g << "," << pixels[x].b;
      }
    }
  }
  ::kill(pattern.pid(), SIGCONT);
  set_capture_long_edge(1920);
}

// The screen-cast sessions the portal's back end holds, by object path.
std::vector<std::string> backend_sessions() {
  auto listed = run({.program = "gdbus",
                     .args = {"introspect", "--session", "--dest", "org.freedesktop.impl.portal.desktop.wlr",
                              "--object-path", "/org/freedesktop/portal/desktop/session", "--recurse"},
                     .time_limit = quorvane::testing::scaled(20s)});
  std::vector<std::string> paths;
  if (!listed || !listed->success()) return paths;
  static const std::regex node(R"(node (/org/freedesktop/portal/desktop/session/[A-Za-z0-9_]+/[A-Za-z0-9_]+) )");
  for (std::sregex_iterator it(listed->stdout_text.begin(), listed->stdout_text.end(), node), end; it != end; ++it) {
    paths.push_back((*it)[1]);
  }
  return paths;
}

// The desktop ends the cast from its side, as its screen-sharing indicator's Stop does: the
// portal's back end closes the session (org.freedesktop.impl.portal.Session.Close), which takes
// the stream's PipeWire node away; the wlroots back end sends no Closed signal for it, so this is
// the node's end. The recording's stream ends with the desktop's reason, and what was recorded
// until then is a whole file.
TEST_F(WaylandCapture, TheDesktopEndingTheCastEndsTheRecordingWithItsReason) {
  PatternWindow pattern;
  ASSERT_TRUE(pattern.started());
  ASSERT_TRUE(shown(pattern)) << "the pattern window did not appear";
  set_capture_long_edge(1280);
  const fs::path path = dir_ / "ended by the desktop.mp4";
  const auto before = backend_sessions();
  auto recorder = start_screen_recording({path, DisplayTarget{}, false, false, std::nullopt});
  ASSERT_TRUE(recorder) << recorder.error();
  record_frames(*recorder, 36);
  EXPECT_FALSE(recorder->shared->stream_end.ended());
  std::vector<std::string> sessions;
  for (const auto& s : backend_sessions()) {
    if (std::find(before.begin(), before.end(), s) == before.end()) sessions.push_back(s);
  }
  ASSERT_EQ(sessions.size(), 1u) << "the recording's session in the portal's back end";
  auto closed = run({.program = "gdbus",
                     .args = {"call", "--session", "--dest", "org.freedesktop.impl.portal.desktop.wlr", "--object-path",
                              sessions[0], "--method", "org.freedesktop.impl.portal.Session.Close"},
                     .time_limit = quorvane::testing::scaled(20s)});
  ASSERT_TRUE(closed && closed->success()) << (closed ? closed->stderr_text : closed.error());

  auto ended = recorder->shared->stream_end.wait(quorvane::testing::scaled(30s));
  ASSERT_TRUE(ended) << "the recording did not learn that the desktop ended the cast";
  EXPECT_EQ(ended->value_or(""), kScreenCastEnded);
  auto stopped = finalize_recorder(*recorder);
  EXPECT_FALSE(stopped.error) << *stopped.error;
  auto probed = quorvane::testing::probe_media(path);
  ASSERT_TRUE(probed);
  ASSERT_TRUE(probed->first("video"));
  EXPECT_GT(probed->duration, 1.0);
  const auto pixels = frame_pixels(path, 0.5, 7, 3);
  ASSERT_EQ(pixels.size(), 21u);
  for (std::size_t x = 0; x < kBars.size(); ++x) {
    EXPECT_TRUE(near(pixels[x], kBars[x])) << "column " << x << ": " << pixels[x].r << "," << pixels[x].g << ","
                                           << pixels[x].b;
  }
  set_capture_long_edge(1920);
}

// Two outputs (the ctest entry capture_wayland_outputs: a 1024 x 768 output right of the first,
// and the portal set to share that one): the displays are at the compositor's places, and the
// stream the portal starts is known as the display it shows, whichever was asked.
class WaylandOutputs : public WaylandCapture {
 protected:
  void SetUp() override {
    if (!std::getenv("QUORVANE_WAYLAND_SECOND_OUTPUT")) GTEST_SKIP() << "one output only (see capture_wayland_outputs)";
    WaylandCapture::SetUp();
  }
};

TEST_F(WaylandOutputs, TheDisplaysAreAtTheCompositorsPlaces) {
  auto displays = list_wayland_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 2u);
  const Display& first = (*displays)[0];
  const Display& second = (*displays)[1];
  EXPECT_EQ(std::tuple(first.x, first.y, first.width, first.height), std::tuple(0, 0, 1280u, 720u));
  EXPECT_EQ(std::tuple(second.x, second.y, second.width, second.height), std::tuple(1280, 0, 1024u, 768u));
}

TEST_F(WaylandOutputs, TheStreamIsKnownAsTheDisplayItShows) {
  auto displays = list_wayland_displays();
  ASSERT_TRUE(displays && displays->size() == 2u);
  const std::uint32_t first = (*displays)[0].id, second = (*displays)[1].id;
  set_portal_token_store({});
  set_capture_long_edge(1280);
  struct Case {
    const char* what;
    std::uint32_t asked;
  };
  for (const Case& c : {Case{"the shared display asked", second}, Case{"another display asked", first}}) {
    SCOPED_TRACE(c.what);
    auto grant = prepare_screen_recording(DisplayTarget{c.asked});
    ASSERT_TRUE(grant) << grant.error();
    ASSERT_TRUE(*grant);
    EXPECT_EQ(granted_display(**grant), std::optional<std::uint32_t>(second));
    const fs::path path = dir_ / (std::string("display-") + std::to_string(c.asked) + ".mp4");
    ScreenStart start{path, DisplayTarget{c.asked}, false, false, std::nullopt, *grant};
    auto recorder = start_screen_recording(start);
    ASSERT_TRUE(recorder) << recorder.error();
    ASSERT_TRUE(recorder->screen);
    EXPECT_EQ(recorder->screen->display_id, second) << "the recorded display is the one reported";
    EXPECT_EQ(recorder->screen->display.x, 1280);
    record_frames(*recorder, 24);
    auto stopped = finalize_recorder(*recorder);
    EXPECT_FALSE(stopped.error) << stopped.error.value_or("");
    auto probed = quorvane::testing::probe_media(path);
    ASSERT_TRUE(probed && probed->first("video"));
    EXPECT_EQ(probed->first("video")->width, 1024);
    EXPECT_EQ(probed->first("video")->height, 768);
  }
  set_capture_long_edge(1920);
}

// PipeWire, which carries every cast, dies under a recording (the ctest entry
// capture_wayland_pipewire_gone: the session's PipeWire is killed, so no other test shares it):
// the recording ends with that reason, not as the desktop's Stop, what was recorded until then is
// a whole file, and the next start fails with a reason instead of waiting for ever.
class WaylandPipewireGone : public WaylandCapture {
 protected:
  void SetUp() override {
    if (!std::getenv("QUORVANE_WAYLAND_KILL_PIPEWIRE")) GTEST_SKIP() << "PipeWire is shared (see capture_wayland_pipewire_gone)";
    WaylandCapture::SetUp();
  }
};

// The PipeWire daemon of this test's private session (the one with-wayland started).
pid_t private_pipewire() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return 0;
  const std::string wanted = std::string("XDG_RUNTIME_DIR=") + runtime;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || command != "pipewire") continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      if (variable == wanted) return static_cast<pid_t>(std::stoi(name));
    }
  }
  return 0;
}

TEST_F(WaylandPipewireGone, ARecordingWhosePipewireDiesEndsWithThatReason) {
  PatternWindow pattern;
  ASSERT_TRUE(pattern.started());
  ASSERT_TRUE(shown(pattern)) << "the pattern window did not appear";
  std::map<PortalSource, std::string> tokens;
  set_portal_token_store({[&](PortalSource source) -> std::optional<std::string> {
                            if (!tokens.contains(source)) return std::nullopt;
                            return tokens[source];
                          },
                          [&](PortalSource source, const std::string& token) { tokens[source] = token; }});
  set_capture_long_edge(1280);
  const fs::path path = dir_ / "pipewire gone.mp4";
  auto recorder = start_screen_recording({path, DisplayTarget{}, false, false, std::nullopt});
  ASSERT_TRUE(recorder) << recorder.error();
  record_frames(*recorder, 36);
  const pid_t pipewire = private_pipewire();
  ASSERT_GT(pipewire, 0) << "the session's PipeWire was not found";
  ASSERT_EQ(::kill(pipewire, SIGKILL), 0);

  auto ended = recorder->shared->stream_end.wait(quorvane::testing::scaled(30s));
  ASSERT_TRUE(ended) << "the recording did not learn that PipeWire went away";
  EXPECT_EQ(ended->value_or(""), kScreenCastServiceStopped);
  auto stopped = finalize_recorder(*recorder);
  EXPECT_FALSE(stopped.error) << *stopped.error;
  auto probed = quorvane::testing::probe_media(path);
  ASSERT_TRUE(probed);
  ASSERT_TRUE(probed->first("video"));
  EXPECT_GT(probed->duration, 1.0);

  // The kept choice is offered again, and the portal, which cannot cast without PipeWire, never
  // answers its Start: the start is given up with that reason.
  auto next = start_screen_recording({dir_ / "next.mp4", DisplayTarget{}, false, false, std::nullopt});
  ASSERT_FALSE(next) << "a recording started without PipeWire";
  EXPECT_EQ(next.error(), kPortalNoAnswer);
  set_portal_token_store({});
  set_capture_long_edge(1920);
}

// A second output at scale 1.5 whose own pixels (1280 x 720) are the first output's layout size
// (the ctest entry capture_wayland_scaled_output, the portal sharing the scaled one): asked for,
// the stream is known as that display (not the other one of that pixel size), the recording is
// reported and placed as it, and its kept choice is restored, not thrown away, at the next start.
class WaylandScaledOutput : public WaylandCapture {
 protected:
  void SetUp() override {
    if (!std::getenv("QUORVANE_WAYLAND_SECOND_OUTPUT_SCALE")) GTEST_SKIP() << "no scaled output (see capture_wayland_scaled_output)";
    WaylandCapture::SetUp();
  }
};

TEST_F(WaylandScaledOutput, TheStreamOfTheScaledOutputIsThatDisplay) {
  auto displays = list_wayland_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 2u);
  const Display& scaled = (*displays)[1];
  EXPECT_EQ(std::tuple(scaled.x, scaled.y), std::tuple(1280, 0));
  EXPECT_LT(scaled.width, 1280u) << "the layout size of the scaled output";
  EXPECT_EQ(std::tuple(scaled.pixel_width, scaled.pixel_height), std::tuple(1280u, 720u));
  EXPECT_EQ((*displays)[0].pixel_width, 0u) << "the unscaled output's own pixels are its layout size";

  std::map<PortalSource, std::string> tokens;
  int restored = 0;
  set_portal_token_store({[&](PortalSource source) -> std::optional<std::string> {
                            if (!tokens.contains(source)) return std::nullopt;
                            ++restored;
                            return tokens[source];
                          },
                          [&](PortalSource source, const std::string& token) { tokens[source] = token; }});
  set_capture_long_edge(1280);
  quorvane::testing::LogCapture log;
  std::string first_token;
  for (const char* start : {"first start", "next start"}) {
    SCOPED_TRACE(start);
    auto grant = prepare_screen_recording(DisplayTarget{scaled.id});
    ASSERT_TRUE(grant) << grant.error();
    ASSERT_TRUE(*grant);
    EXPECT_EQ(granted_display(**grant), std::optional<std::uint32_t>(scaled.id));
    const fs::path path = dir_ / (std::string(start) + ".mp4");
    auto recorder = start_screen_recording({path, DisplayTarget{scaled.id}, false, false, std::nullopt, *grant});
    ASSERT_TRUE(recorder) << recorder.error();
    ASSERT_TRUE(recorder->screen);
    EXPECT_EQ(recorder->screen->display_id, scaled.id);
    EXPECT_EQ(recorder->screen->display.x, 1280);
    EXPECT_EQ(recorder->screen->recorded.width, static_cast<double>(scaled.width));
    record_frames(*recorder, 24);
    auto stopped = finalize_recorder(*recorder);
    EXPECT_FALSE(stopped.error) << stopped.error.value_or("");
    if (first_token.empty()) {
      first_token = tokens[PortalSource::Monitor];
      EXPECT_FALSE(first_token.empty()) << "the portal issued no token";
    }
  }
  EXPECT_EQ(restored, 1) << "the next start did not offer the kept choice";
  for (const auto& line : log.texts()) {
    EXPECT_EQ(line.find("asking again"), std::string::npos) << "the kept choice was not taken for this display: " << line;
  }
  EXPECT_FALSE(tokens[PortalSource::Monitor].empty()) << "the kept choice was thrown away";
  set_portal_token_store({});
  set_capture_long_edge(1920);
}

}  // namespace
}  // namespace quorvane::capture
