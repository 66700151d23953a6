// The X11 back end on one wide screen that XRandR splits into two monitors of different sizes,
// the second offset (the suite's ctest entries start Xvfb with a 3200 x 1080 screen): the
// displays are the monitors at their places, a recording of the second shows exactly it and
// follows it as it changes, as the screen is made smaller or it is removed, and a covered window
// records whole, with and without a compositing manager. Frames are written
// beside the build for a person to look at (QUORVANE_FRAMES_DIR).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "capture/capture_types.hpp"
#include "capture/recorder.hpp"
#include "capture/recorder_waits.hpp"
#include "capture/x11_sources.hpp"
#include "finish/track_ends.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"
#include "support/compositor.hpp"
#include "support/media_probe.hpp"
#include "support/split_monitors.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

#include <X11/Xlib.h>

namespace quorvane::capture {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::Rgb;

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0}, kMagenta{255, 0, 255};

unsigned long pixel_of(const Rgb& c) { return (c.r << 16) | (c.g << 8) | c.b; }

// Plain windows filled with one colour, owned by this test's connection.
class Painter {
 public:
  Painter() : d_(XOpenDisplay(nullptr)) {}
  ~Painter() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Window fill(const std::string& title, int x, int y, unsigned w, unsigned h, const Rgb& colour) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = pixel_of(colour);
    attributes.override_redirect = False;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel, &attributes);
    XStoreName(d_, win, title.c_str());
    XMapRaised(d_, win);
    XSync(d_, False);
    return win;
  }
  void close(Window w) {
    XDestroyWindow(d_, w);
    XSync(d_, False);
  }

 private:
  ::Display* d_;
};

// The two monitors: 1920 x 1080 at the origin, 1280 x 1024 right of it.
const std::vector<quorvane::testing::TestMonitor> kMonitors{{"QV-LEFT", 0, 0, 1920, 1080},
                                                              {"QV-RIGHT", 1920, 0, 1280, 1024}};

// The screen's size now.
std::pair<unsigned, unsigned> screen_size() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return {0, 0};
  Window root_of = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  XGetGeometry(d, DefaultRootWindow(d), &root_of, &x, &y, &width, &height, &border, &depth);
  XCloseDisplay(d);
  return {width, height};
}

// Makes the screen this size with `xrandr --fb`, as a person would; true once it is. Xvfb then
// turns off its one output, which no longer fits, and says so: the size is what counts.
bool resize_screen(unsigned width, unsigned height) {
  SubprocessOptions run;
  run.program = find_tool("xrandr");
  run.args = {"--fb", fmt::format("{}x{}", width, height)};
  (void)quorvane::run(std::move(run));
  return screen_size() == std::pair{width, height};
}

fs::path frames_dir() {
  const char* dir = std::getenv("QUORVANE_FRAMES_DIR");
  fs::path out = dir ? dir : fs::temp_directory_path() / "quorvane-frames";
  fs::create_directories(out);
  return out;
}

class X11Monitors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("QUORVANE_CAPTURE_SOURCE");
    if (std::getenv("DISPLAY")) split_ok_ = quorvane::testing::split_screen(kMonitors);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run through xvfb-run)";
    ASSERT_TRUE(split_ok_) << "the X server refused the monitors";
    set_capture_long_edge(1280);
  }
  void TearDown() override { set_capture_long_edge(1920); }

  // Records `target` for `frames` frames, with `during` run once half of them are in.
  fs::path record(const std::string& name, const CaptureTarget& target, std::uint64_t frames,
                  const std::function<void()>& during = {}) {
    const fs::path path = dir_ / (name + ".mp4");
    auto recorder = start_screen_recording({path, target, false, false, std::nullopt});
    EXPECT_TRUE(recorder) << (recorder ? "" : recorder.error());
    if (!recorder) return path;
    record_frames(*recorder, frames / 2);
    if (during) during();
    record_frames(*recorder, frames);
    auto stopped = finalize_recorder(*recorder);
    EXPECT_FALSE(stopped.error) << stopped.error.value_or("");
    return path;
  }

  static inline bool split_ok_ = false;
  quorvane::testing::TempDir dir_;
};

TEST_F(X11Monitors, TheDisplaysAreTheMonitorsAtTheirPlaces) {
  auto displays = list_x11_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 2u);
  const auto& [left, right] = std::pair{(*displays)[0], (*displays)[1]};
  EXPECT_TRUE(left.primary);
  EXPECT_EQ(std::tuple(left.x, left.y, left.width, left.height), std::tuple(0, 0, 1920u, 1080u));
  EXPECT_EQ(std::tuple(right.x, right.y, right.width, right.height), std::tuple(1920, 0, 1280u, 1024u));
  EXPECT_NE(left.id, right.id);
}

// Monitor 1 red; monitor 2 green with a blue top-left quarter: a grab that is off by an offset or
// takes the whole screen shows red, or the blue quarter in the wrong place.
TEST_F(X11Monitors, ARecordingOfTheSecondDisplayShowsExactlyIt) {
  Painter paint;
  ASSERT_TRUE(paint.ok());
  paint.fill("left", 0, 0, 1920, 1080, kRed);
  paint.fill("right", 1920, 0, 1280, 1024, kGreen);
  paint.fill("right-quarter", 1920, 0, 640, 512, kBlue);
  auto displays = list_x11_displays();
  ASSERT_TRUE(displays && displays->size() == 2);
  const fs::path file = record("display-2", DisplayTarget{(*displays)[1].id}, 24);
  auto probed = quorvane::testing::probe_media(file);
  ASSERT_TRUE(probed && probed->first("video"));
  EXPECT_EQ(probed->first("video")->width, 1280);
  EXPECT_EQ(probed->first("video")->height, 1024);
  quorvane::testing::save_frame(file, 0.5, frames_dir() / "display-2.png");
  constexpr int kW = 16, kH = 16;
  const auto pixels = quorvane::testing::frame_pixels(file, 0.5, kW, kH);
  ASSERT_EQ(pixels.size(), std::size_t(kW * kH));
  int wrong = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // The pixels next to the quarter's edges may blend with the encoder.
      if (x == kW / 2 - 1 || x == kW / 2 || y == kH / 2 - 1 || y == kH / 2) continue;
      const Rgb want = x < kW / 2 && y < kH / 2 ? kBlue : kGreen;
      if (!pixels[y * kW + x].near(want)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "see " << (frames_dir() / "display-2.png");
}

// A yellow window is recorded; half-way a magenta window covers it. The end of the recording must
// still show the yellow window alone.
TEST_F(X11Monitors, ACoveredWindowRecordsWhole) {
  for (const bool composited : {false, true}) {
    SCOPED_TRACE(composited ? "with a compositing manager" : "without a compositing manager");
    std::optional<quorvane::testing::Compositor> compositor;
    if (composited) {
      compositor.emplace();
      ASSERT_TRUE(compositor->started()) << "xcompmgr did not start";
    }
    Painter paint;
    ASSERT_TRUE(paint.ok());
    const Window recorded = paint.fill("recorded", 2000, 100, 640, 480, kYellow);
    Window cover = 0;
    const std::string name = composited ? "window-covered-composited" : "window-covered";
    const fs::path file =
        record(name, WindowTarget{static_cast<std::uint32_t>(recorded)}, 72,
               [&] { cover = paint.fill("cover", 1900, 50, 900, 700, kMagenta); });
    auto probed = quorvane::testing::probe_media(file);
    ASSERT_TRUE(probed && probed->first("video"));
    const double end = probed->duration - 0.3;
    quorvane::testing::save_frame(file, end, frames_dir() / (name + ".png"));
    const auto pixels = quorvane::testing::frame_pixels(file, end, 8, 6);
    ASSERT_EQ(pixels.size(), 48u);
    int wrong = 0;
    for (const auto& p : pixels) wrong += !p.near(kYellow);
    EXPECT_EQ(wrong, 0) << "see " << (frames_dir() / (name + ".png"));
    paint.close(cover);
    paint.close(recorded);
  }
}

// Monitor 2 (green with a blue top-left quarter) is recorded; half-way it is made the size of its
// quarter, then removed. The recording follows the monitor, its new size scaled into the
// recording's frame (all blue), and the removal ends it by itself, saying why.
TEST_F(X11Monitors, ADisplayRecordingFollowsItsMonitorAndEndsWhenItIsRemoved) {
  Painter paint;
  ASSERT_TRUE(paint.ok());
  paint.fill("left", 0, 0, 1920, 1080, kRed);
  paint.fill("right", 1920, 0, 1280, 1024, kGreen);
  paint.fill("right-quarter", 1920, 0, 640, 512, kBlue);
  auto displays = list_x11_displays();
  ASSERT_TRUE(displays && displays->size() == 2);
  const fs::path file = dir_ / "display-changes.mp4";
  auto recorder = start_screen_recording({file, DisplayTarget{(*displays)[1].id}, false, false, std::nullopt});
  ASSERT_TRUE(recorder) << recorder.error();
  record_frames(*recorder, 24);
  ASSERT_TRUE(quorvane::testing::replace_monitor({"QV-RIGHT", 1920, 0, 640, 512}));
  EXPECT_GE(recorder->shared->moves.wait_past(0, std::chrono::seconds(30)), 1u) << "the monitor's change was not told";
  record_frames(*recorder, recorder->shared->frames.load() + 24);
  ASSERT_TRUE(quorvane::testing::remove_monitor("QV-RIGHT"));
  const auto ended = recorder->shared->stream_end.wait(std::chrono::seconds(30));
  ASSERT_TRUE(quorvane::testing::split_screen(kMonitors));
  ASSERT_TRUE(ended) << "the recording went on after its monitor was removed";
  EXPECT_EQ(ended->value_or(""), "the recorded display was removed");
  auto stopped = finalize_recorder(*recorder);
  EXPECT_FALSE(stopped.error) << stopped.error.value_or("");

  auto probed = quorvane::testing::probe_media(file);
  ASSERT_TRUE(probed && probed->first("video"));
  EXPECT_EQ(probed->first("video")->width, 1280);
  EXPECT_EQ(probed->first("video")->height, 1024);
  const double end = probed->duration - 0.2;
  quorvane::testing::save_frame(file, end, frames_dir() / "display-shrunk.png");
  const auto pixels = quorvane::testing::frame_pixels(file, end, 8, 8);
  ASSERT_EQ(pixels.size(), 64u);
  int wrong = 0;
  for (const auto& p : pixels) wrong += !p.near(kBlue);
  EXPECT_EQ(wrong, 0) << "see " << (frames_dir() / "display-shrunk.png");
}

// Monitor 2 (green with a blue top-left quarter) is recorded with sound; the screen is made
// narrower with `xrandr --fb` so that it holds only the monitor's left quarter, then narrower
// than the first monitor. The recording shows what of its monitor the screen still holds (the
// quarter, upright in the middle of the frame, blue above green), then ends by itself, saying
// why, with the picture and the sound ending together.
TEST_F(X11Monitors, ARecordingWithSoundOfAMonitorTheScreenNoLongerHoldsEndsBothTracksTogether) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (run through with-pulse)";
  Painter paint;
  ASSERT_TRUE(paint.ok());
  paint.fill("left", 0, 0, 1920, 1080, kRed);
  paint.fill("right", 1920, 0, 1280, 1024, kGreen);
  paint.fill("right-quarter", 1920, 0, 640, 512, kBlue);
  auto displays = list_x11_displays();
  ASSERT_TRUE(displays && displays->size() == 2);
  const fs::path file = dir_ / "screen-shrunk.mp4";
  auto recorder = start_screen_recording({file, DisplayTarget{(*displays)[1].id}, false, true, std::nullopt});
  ASSERT_TRUE(recorder) << recorder.error();
  record_frames(*recorder, 24);
  const bool narrowed = resize_screen(2240, 1080);
  const auto moved = narrowed ? recorder->shared->moves.wait_past(0, quorvane::testing::scaled(std::chrono::seconds(30))) : 0;
  record_frames(*recorder, recorder->shared->frames.load() + 36);
  const double narrowed_at =
      static_cast<double>(monotonic_ns() - recorder->shared->first_frame_ns.load()) / 1e9;
  const bool outside = narrowed && resize_screen(1800, 1080);
  const auto ended = outside ? recorder->shared->stream_end.wait(quorvane::testing::scaled(std::chrono::seconds(30)))
                             : std::nullopt;
  auto stopped = finalize_recorder(*recorder);
  EXPECT_TRUE(resize_screen(3200, 1080));
  ASSERT_TRUE(quorvane::testing::split_screen(kMonitors));
  ASSERT_TRUE(narrowed) << "xrandr --fb did not make the screen narrower";
  EXPECT_GE(moved, 1u) << "the monitor's new extent was not told";
  ASSERT_TRUE(outside) << "xrandr --fb did not make the screen narrower than the first monitor";
  ASSERT_TRUE(ended) << "the recording went on when the screen no longer held its monitor";
  EXPECT_EQ(ended->value_or(""), "the recorded display was removed");
  EXPECT_FALSE(stopped.error) << stopped.error.value_or("");

  const auto ends = finish::probe_track_ends(file);
  ASSERT_TRUE(ends && ends->video && ends->audio);
  EXPECT_LE(std::abs(*ends->video - *ends->audio), 0.1) << "picture " << *ends->video << " s, sound " << *ends->audio << " s";
  std::fprintf(stderr, "picture ends at %.3f s, sound at %.3f s\n", *ends->video, *ends->audio);
  // The last picture: the 320 x 1024 that is left, unscaled in the middle of the 1280 x 1024 frame.
  const double last = std::min(*ends->video, narrowed_at) - 0.2;
  quorvane::testing::save_frame(file, last, frames_dir() / "screen-shrunk.png");
  constexpr int kW = 16, kH = 8;  // cells of 80 x 128: the picture is columns 6 to 9
  const auto pixels = quorvane::testing::frame_pixels(file, last, kW, kH);
  ASSERT_EQ(pixels.size(), std::size_t(kW * kH));
  int wrong = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // The cells next to the picture's edges may blend with the scaling.
      if (x == 5 || x == 6 || x == 9 || x == 10 || y == kH / 2 - 1 || y == kH / 2) continue;
      const Rgb want = x < 6 || x > 9 ? Rgb{0, 0, 0} : y < kH / 2 ? kBlue : kGreen;
      if (!pixels[y * kW + x].near(want)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "see " << (frames_dir() / "screen-shrunk.png");
}

}  // namespace
}  // namespace quorvane::capture
