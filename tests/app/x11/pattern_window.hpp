#pragma once
// What the X11 window suites record and read back: a pattern of four coloured quarters in a
// window of its own, painted by the X server, and the frames of a recording as RGB bytes.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/subprocess.hpp"

// Xlib's macros (Status, None, ...) clash with names above: it comes last, and its Status goes
// once its declarations are read, so the suites can name the project's own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace quorvane::testing {

struct Colour {
  int r, g, b;
};

// A pattern of four coloured quarters in an undecorated window of the window manager (above the
// library window, below the app's overlays, which are kept above), painted by the X server itself
// (its background), so nothing in this process has to redraw it.
class PatternWindow {
 public:
  static constexpr int kX = 240, kY = 160, kWidth = 800, kHeight = 600;
  static constexpr std::array<Colour, 4> kQuarters = {
      Colour{220, 40, 40}, Colour{40, 200, 60}, Colour{40, 80, 220}, Colour{230, 210, 40}};

  // At (kX, kY) of the screen, or at that place of another monitor (its origin's x given), with
  // its own title and its quarters in their own order, so the two cannot be mistaken.
  explicit PatternWindow(int monitor_x = 0, std::array<Colour, 4> quarters = kQuarters,
                         const char* title = "Test pattern")
      : x_(monitor_x + kX), quarters_(quarters) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    window_ = XCreateSimpleWindow(display_, root, x_, kY, kWidth, kHeight, 0, 0, 0);
    XStoreName(display_, window_, title);
    XSizeHints hints{};
    hints.flags = USPosition | PPosition | USSize | PSize;
    hints.x = x_;
    hints.y = kY;
    hints.width = kWidth;
    hints.height = kHeight;
    XSetWMNormalHints(display_, window_, &hints);
    // Motif hints: no decorations, so the window's inside is where it was asked to be.
    const long motif[5] = {2, 0, 0, 0, 0};
    const Atom motif_hints = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display_, window_, motif_hints, motif_hints, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
    // Above the library window, which the app may raise; the overlays shown later go above it.
    const Atom above = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&above), 1);
    Pixmap pattern = XCreatePixmap(display_, window_, kWidth, kHeight, DefaultDepth(display_, screen));
    GC gc = XCreateGC(display_, pattern, 0, nullptr);
    for (int i = 0; i < 4; ++i) {
      const auto& c = quarters[i];
      XSetForeground(display_, gc, (unsigned long)((c.r << 16) | (c.g << 8) | c.b));
      XFillRectangle(display_, pattern, gc, (i % 2) * kWidth / 2, (i / 2) * kHeight / 2, kWidth / 2, kHeight / 2);
    }
    XSetWindowBackgroundPixmap(display_, window_, pattern);
    XFreeGC(display_, gc);
    XFreePixmap(display_, pattern);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  // Off the screen, for a look at what it covers, and back above the others where it was (the
  // window manager drops the state of a window taken off the screen).
  void hide() {
    if (display_ == nullptr) return;
    XUnmapWindow(display_, window_);
    XSync(display_, False);
  }
  void show() {
    if (display_ == nullptr) return;
    const Atom above = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&above), 1);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  bool viewable() const {
    XWindowAttributes attributes;
    return display_ != nullptr && XGetWindowAttributes(display_, window_, &attributes) && attributes.map_state == IsViewable;
  }
  ~PatternWindow() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  // Mapped where it was asked to be.
  bool placed() const {
    if (display_ == nullptr) return false;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window_, &attributes) || attributes.map_state != IsViewable) return false;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return x == x_ && y == kY;
  }
  // What the screen shows at each quarter's centre: true when every one is its quarter's colour
  // (the pattern is drawn), false when none is (what it covered shows), empty in between.
  std::optional<bool> seen_on_screen() const {
    if (display_ == nullptr) return std::nullopt;
    int matching = 0;
    for (int i = 0; i < 4; ++i) {
      const int x = x_ + (i % 2) * kWidth / 2 + kWidth / 4, y = kY + (i / 2) * kHeight / 2 + kHeight / 4;
      XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
      if (image == nullptr) return std::nullopt;
      const unsigned long pixel = XGetPixel(image, 0, 0);
      XDestroyImage(image);
      const Colour& want = quarters_[i];
      const auto near = [](unsigned long got, int wanted) { return std::abs(int(got & 0xff) - wanted) <= 8; };
      matching += near(pixel >> 16, want.r) && near(pixel >> 8, want.g) && near(pixel, want.b);
    }
    if (matching == 4) return true;
    if (matching == 0) return false;
    return std::nullopt;
  }
  // Each quarter's centre on the screen and its colour.
  static std::vector<std::pair<std::pair<int, int>, Colour>> probes() {
    std::vector<std::pair<std::pair<int, int>, Colour>> out;
    for (int i = 0; i < 4; ++i) {
      out.push_back({{kX + (i % 2) * kWidth / 2 + kWidth / 4, kY + (i / 2) * kHeight / 2 + kHeight / 4}, kQuarters[i]});
    }
    return out;
  }

 private:
  int x_ = kX;
  std::array<Colour, 4> quarters_;
  Display* display_ = nullptr;
  Window window_ = 0;
};


// One frame of a video at `seconds`, scaled to width × height, as RGB bytes.
inline Result<std::string> frame_at(const std::filesystem::path& video, double seconds, int width, int height) {
  auto grabbed = run({.program = "ffmpeg",
                      .args = {"-v", "error", "-ss", std::to_string(seconds), "-i", video.string(), "-frames:v", "1",
                               "-vf", "scale=" + std::to_string(width) + ":" + std::to_string(height), "-f",
                               "rawvideo", "-pix_fmt", "rgb24", "-"}});
  if (!grabbed) return fail(grabbed.error());
  if (!grabbed->success() || grabbed->stdout_text.size() != std::size_t(width) * height * 3) {
    // What the file holds, so that a miss says whether the video was short, late or absent.
    auto streams = run({.program = "ffprobe",
                        .args = {"-v", "error", "-show_entries",
                                 "stream=codec_type,start_time,duration,nb_frames:format=start_time,duration", "-of",
                                 "compact", video.string()}});
    return fail("no frame at " + std::to_string(seconds) + " s: " + grabbed->stderr_text +
                (streams ? streams->stdout_text : std::string()));
  }
  return std::move(grabbed->stdout_text);
}

// The colour at (x, y) of an RGB frame `width` pixels wide.
inline Colour colour_at(const std::string& rgb, int width, int x, int y) {
  const std::size_t i = (std::size_t(y) * width + x) * 3;
  return Colour{(unsigned char)rgb[i], (unsigned char)rgb[i + 1], (unsigned char)rgb[i + 2]};
}

// Within what compression explains of `want`.
inline bool near(Colour got, Colour want) {
  return std::abs(got.r - want.r) <= 40 && std::abs(got.g - want.g) <= 40 && std::abs(got.b - want.b) <= 40;
}

inline std::string describe(int x, int y, Colour got) {
  return "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + std::to_string(got.r) + "," +
         std::to_string(got.g) + "," + std::to_string(got.b);
}

// Where a frame of the whole screen (`width` pixels wide) differs from the pattern's quarters.
inline std::vector<std::string> pattern_misses(const std::string& rgb, int width,
                                               const std::array<Colour, 4>& quarters = PatternWindow::kQuarters) {
  std::vector<std::string> misses;
  int i = 0;
  for (const auto& [at, unused] : PatternWindow::probes()) {
    (void)unused;
    const Colour want = quarters[i++];
    const Colour got = colour_at(rgb, width, at.first, at.second);
    if (!near(got, want)) misses.push_back(describe(at.first, at.second, got));
  }
  return misses;
}

}  // namespace quorvane::testing
