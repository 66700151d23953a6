// The X11 back ends against a real X server (the suite runs under xvfb-run): displays, windows
// as a window manager would list them, thumbnails, and display, region and window recordings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/capture_sources.hpp"
#include "capture/capture_types.hpp"
#include "capture/compositing.hpp"
#include "capture/display_thumbnail.hpp"
#include "capture/recorder.hpp"
#include "capture/recorder_waits.hpp"
#include "capture/window_redirect.hpp"
#include "capture/x11_sources.hpp"
#include "commands/screen_portal.hpp"
#include "finish/track_ends.hpp"
#include "support/frame_pixels.hpp"
#include "support/media_probe.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (Status, None, ...) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quorvane::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Top-level windows this test owns on the server, mapped and named like an application's.
class TestWindows {
 public:
  TestWindows() : display_(XOpenDisplay(nullptr)) {}
  ~TestWindows() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  Window add(const std::string& title, const std::string& wm_class, long pid, int x, int y, unsigned w, unsigned h) {
    Window win = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, 0, 0x3366cc);
    XStoreName(display_, win, title.c_str());
    XChangeProperty(display_, win, XInternAtom(display_, "_NET_WM_NAME", False), XInternAtom(display_, "UTF8_STRING", False),
                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XClassHint hint{const_cast<char*>(wm_class.c_str()), const_cast<char*>(wm_class.c_str())};
    XSetClassHint(display_, win, &hint);
    XChangeProperty(display_, win, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display_, win);
    XSync(display_, False);
    return win;
  }

 private:
  ::Display* display_;
};

// A window of two halves, red on the left and blue on the right: a recording that follows it
// shows both halves whole at every size, scaled into the recording's frame with black beside.
class HalvedWindow {
 public:
  HalvedWindow(::Display* d, int x, int y, unsigned w, unsigned h) : d_(d) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, 0, 0x0000ff);
    XStoreName(d_, window_, "Halved");
    left_ = XCreateSimpleWindow(d_, window_, 0, 0, w / 2, h, 0, 0, 0xff0000);
    XMapWindow(d_, left_);
    XMapWindow(d_, window_);
    XSync(d_, False);
  }
  Window id() const { return window_; }
  void resize(unsigned w, unsigned h) {
    XResizeWindow(d_, window_, w, h);
    XResizeWindow(d_, left_, w / 2, h);
    XSync(d_, False);
  }
  void move(int x, int y) {
    XMoveWindow(d_, window_, x, y);
    XSync(d_, False);
  }
  void close() {
    XDestroyWindow(d_, window_);
    XSync(d_, False);
  }

 private:
  ::Display* d_;
  Window window_ = 0, left_ = 0;
};

// How many of a 16 x 12 sampling of the frame `seconds` into `file` differ from what a picture of
// the two halves, `content_rows` of the 12 rows high and centred, shows (cells on the edges of
// the halves and bars are not counted: the encoder blends them).
int wrong_cells(const fs::path& file, double seconds, int content_rows) {
  constexpr int kW = 16, kH = 12;
  const auto pixels = quorvane::testing::frame_pixels(file, seconds, kW, kH);
  if (pixels.size() != static_cast<std::size_t>(kW * kH)) return kW * kH;
  const int top = (kH - content_rows) / 2;
  int wrong = 0;
  for (int y = 0; y < kH; ++y) {
    if (y == top - 1 || y == top || y == top + content_rows - 1 || y == top + content_rows) continue;
    const bool content = y >= top && y < top + content_rows;
    for (int x = 0; x < kW; ++x) {
      if (x == kW / 2 - 1 || x == kW / 2) continue;
      const quorvane::testing::Rgb want = !content ? quorvane::testing::Rgb{0, 0, 0}
                                          : x < kW / 2 ? quorvane::testing::Rgb{255, 0, 0}
                                                       : quorvane::testing::Rgb{0, 0, 255};
      if (!pixels[static_cast<std::size_t>(y * kW + x)].near(want)) ++wrong;
    }
  }
  return wrong;
}

// Records a 400 x 300 window that grows to 800 x 300, moves, then closes: the picture follows
// it, scaled whole into the recording's 400 x 300, each change is counted for the frame around
// it, and the close ends the recording by itself at the window's last picture, saying why.
void record_window_that_changes_then_closes(const fs::path& path, bool sound) {
  ::Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  HalvedWindow window(d, 100, 100, 400, 300);
  auto recorder =
      start_screen_recording({path, WindowTarget{static_cast<std::uint32_t>(window.id())}, false, sound, std::nullopt});
  ASSERT_TRUE(recorder) << recorder.error();
  EXPECT_EQ(std::pair(recorder->width, recorder->height), std::pair(400u, 300u));
  record_frames(*recorder, 24);
  window.resize(800, 300);
  const auto moves = recorder->shared->moves.wait_past(0, std::chrono::seconds(30));
  EXPECT_GE(moves, 1u) << "the grown window was not told";
  window.move(600, 400);
  EXPECT_GT(recorder->shared->moves.wait_past(moves, std::chrono::seconds(30)), moves) << "the move was not told";
  record_frames(*recorder, recorder->shared->frames.load() + 36);
  window.close();
  const auto ended = recorder->shared->stream_end.wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended) << "the recording went on after its window closed";
  EXPECT_EQ(ended->value_or(""), "the recorded window was closed");
  auto stopped = finalize_recorder(*recorder);
  EXPECT_FALSE(stopped.error) << stopped.error.value_or("");
  XCloseDisplay(d);
}

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUORVANE_CAPTURE_SOURCE");
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run through xvfb-run)";
  }
  quorvane::testing::TempDir dir_;
};

TEST_F(X11Capture, DisplaysWindowsAndThumbnails) {
  auto displays = list_x11_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].width, 1920u);
  EXPECT_EQ((*displays)[0].height, 1080u);
  EXPECT_TRUE((*displays)[0].primary);

  TestWindows windows;
  ASSERT_TRUE(windows.ok());
  const Window editor = windows.add("Notes - Editor", "Editor", 1, 100, 100, 640, 480);
  windows.add("Zed", "Zed", 1, 200, 200, 300, 300);
  windows.add("safari", "safari", 1, 220, 220, 300, 300);
  windows.add("   ", "Blank", 1, 300, 300, 300, 300);
  windows.add("Tiny", "Tiny", 1, 10, 10, 40, 300);
  windows.add("Mine", "quorvane", ::getpid(), 400, 400, 300, 300);

  auto raw = list_x11_windows();
  ASSERT_TRUE(raw) << raw.error();
  auto picked = pickable_windows(*raw, ::getpid());
  std::vector<std::string> titles;
  for (const auto& w : picked) titles.push_back(w.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Notes - Editor", "safari", "Zed"}));
  EXPECT_EQ(picked[0].window_id, static_cast<std::uint32_t>(editor));
  EXPECT_EQ(picked[0].width, 640u);
  EXPECT_EQ(picked[0].owner_pid, 1);

  auto thumbnail = display_thumbnail((*displays)[0]);
  ASSERT_TRUE(thumbnail);
  EXPECT_TRUE(thumbnail->starts_with("data:image/jpeg;base64,/9j/")) << thumbnail->substr(0, 40);
}

// A Wayland session without the screen-cast portal whose $DISPLAY is an X server of its own (here
// Xvfb, not the compositor's XWayland): the refusal does not blame XWayland.
TEST_F(X11Capture, AnXServerThatIsNotXWaylandIsNotBlamedForAMissingPortal) {
  EXPECT_FALSE(x_display_is_xwayland());
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string kept_bus = bus ? bus : "";
  ::setenv("WAYLAND_DISPLAY", "quorvane-no-such-compositor", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-bus", 1);
  auto displays = current_displays();
  ::unsetenv("WAYLAND_DISPLAY");
  if (bus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kept_bus.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(displays);
  EXPECT_EQ(displays.error(), commands::no_screen_cast_portal_reason(false));
}

// The overlays, the recorder and the commands ask the server from their own threads at once, while a
// window recording redirects its window on a connection of its own.
TEST_F(X11Capture, QueriesFromManyThreadsAtOnceAllAnswer) {
  TestWindows windows;
  ASSERT_TRUE(windows.ok());
  const Window window = windows.add("Queried", "Queried", 1, 50, 50, 320, 240);
  const auto displays = list_x11_displays();
  ASSERT_TRUE(displays) << displays.error();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        if (t == 0) {
          if (!WindowRedirect::start(static_cast<std::uint32_t>(window))) ++wrong;
          continue;
        }
        const auto again = list_x11_displays();
        if (!again || again->size() != displays->size() || again->front().width != displays->front().width) ++wrong;
        const auto found = find_x11_window(static_cast<std::uint32_t>(window));
        if (!found || !*found) ++wrong;
        (void)screen_composited();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(X11Capture, DisplayRegionAndWindowRecordingsArePlayable) {
  TestWindows windows;
  ASSERT_TRUE(windows.ok());
  const Window target = windows.add("Recorded", "Recorded", 1, 50, 60, 800, 600);
  set_capture_long_edge(1280);
  struct Case {
    const char* what;
    CaptureTarget target;
    int want_w, want_h;
  };
  const Case cases[] = {
      {"display", DisplayTarget{}, 1280, 720},
      {"region", RegionTarget{0.25, 0.25, 0.5, 0.5, {}}, 960, 540},
      {"window", WindowTarget{static_cast<std::uint32_t>(target)}, 800, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / (std::string(c.what) + ".mp4");
    const auto started_ms = now_epoch_ms();
    auto recorder = start_screen_recording({path, c.target, false, false, std::nullopt});
    ASSERT_TRUE(recorder) << recorder.error();
    record_frames(*recorder, 48);
    // The status clock's time: from the recording's time zero to the stop.
    const std::uint64_t stop_ns = monotonic_ns();
    const double clocked = static_cast<double>(stop_ns - recorder->shared->first_frame_ns.load()) / 1e9;
    auto stopped = finalize_recorder(*recorder);
    // From the start call to the stop signal: the file cannot hold more than that.
    const double recorded = static_cast<double>(stopped.ended_at_ms - started_ms) / 1000.0;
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
    EXPECT_LT(probed->duration, recorded * 1.1 + 0.5);
    // What the clock showed is in the file, to within the fragment a stop may still be writing,
    // however far behind its grabber ffmpeg ran.
    EXPECT_GE(probed->duration, clocked - 0.5);
  }
  set_capture_long_edge(1920);
}

// With the sound server's two inputs ffmpeg runs furthest behind its grabber (seconds on a busy
// machine); the ctest entry that runs this starts a private sound server for it.
TEST_F(X11Capture, ARecordingWithSoundHoldsWhatItsClockShowed) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (run through with-pulse)";
  set_capture_long_edge(1280);
  const fs::path path = dir_ / "sound.mp4";
  auto recorder = start_screen_recording({path, DisplayTarget{}, true, true, std::nullopt});
  ASSERT_TRUE(recorder) << recorder.error();
  record_frames(*recorder, 72);
  const double clocked =
      static_cast<double>(monotonic_ns() - recorder->shared->first_frame_ns.load()) / 1e9;
  auto stopped = finalize_recorder(*recorder);
  EXPECT_FALSE(stopped.error) << *stopped.error;
  auto probed = quorvane::testing::probe_media(path);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->count("video"), 1);
  EXPECT_EQ(probed->count("audio"), 1);
  EXPECT_GE(probed->duration, clocked - 0.5) << "the clock showed " << clocked << " s";
  set_capture_long_edge(1920);
}

TEST_F(X11Capture, AWindowRecordingFollowsItsWindowAndEndsAtItsLastPictureWhenItCloses) {
  const fs::path path = dir_ / "window.mp4";
  record_window_that_changes_then_closes(path, false);
  const auto ends = quorvane::testing::probe_media(path);
  ASSERT_TRUE(ends);
  // At first the window fills the frame; at the end, grown to twice as wide and moved, it is
  // half as high in the middle of it.
  EXPECT_EQ(wrong_cells(path, 0.3, 12), 0) << "at the start";
  EXPECT_EQ(wrong_cells(path, ends->duration - 0.2, 6), 0) << "at the end, after the window grew and moved";
}

// With the sound server the recording that ends by itself ends both its tracks at the window's
// last picture.
TEST_F(X11Capture, ARecordingWithSoundOfAWindowThatClosesEndsBothTracksTogether) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (run through with-pulse)";
  const fs::path path = dir_ / "window-sound.mp4";
  record_window_that_changes_then_closes(path, true);
  const auto ends = finish::probe_track_ends(path);
  ASSERT_TRUE(ends && ends->video && ends->audio);
  EXPECT_GT(*ends->video, 2.0);
  EXPECT_LE(std::abs(*ends->video - *ends->audio), 0.1) << "picture " << *ends->video << " s, sound " << *ends->audio << " s";
  EXPECT_EQ(wrong_cells(path, *ends->video - 0.2, 6), 0) << "the last picture is not the window's";
}

}  // namespace
}  // namespace quorvane::capture
