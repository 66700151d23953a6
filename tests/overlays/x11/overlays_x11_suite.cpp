// The overlay windows in the real GTK shell under Xvfb with a window manager: each window lands
// where its placement rule says (read back from the X server), the frame lets a click through to
// the window below, the popover hides itself when it loses the focus, the bubble plays WebKit's
// mock camera, the bar, countdown, frame and popover are photographed in both themes, and an
// overlay reaches the screen only once its page has painted what it shows. Under a headless sway,
// the popover's first showing, and the popover and bar floating at their own sizes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "capture/x11_sources.hpp"
#include "overlays/overlays.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/subprocess.hpp"
#include "shell/gtk_shell.hpp"
#include "support/time_scale.hpp"

// Xlib's macros (Status, None, ...) clash with names above: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "overlays/recording_calls.hpp"
#include "support/compositor.hpp"
#include "support/split_monitors.hpp"

namespace {

std::optional<quorvane::overlays::Rect> unmanaged_window(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  std::optional<quorvane::overlays::Rect> found;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      char* name = nullptr;
      if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      if (XFetchName(d, children[i], &name) && name != nullptr && title == name) {
        found = quorvane::overlays::Rect{double(attributes.x), double(attributes.y), double(attributes.width), double(attributes.height)};
      }
      if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}

}  // namespace

using namespace quorvane;
using namespace quorvane::overlays;
using namespace std::chrono_literals;

namespace {

constexpr int kScreenWidth = 1280, kScreenHeight = 1024;  // the Xvfb screen of this suite's ctest entry

// Polls until `ready` holds or the (scaled) limit passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

// The client window the X server lists with this title, in root coordinates.
std::optional<capture::RawWindow> x11_window(const std::string& title) {
  auto windows = capture::list_x11_windows();
  if (!windows) return std::nullopt;
  for (const auto& w : *windows) {
    if (w.title == title && w.viewable) return w;
  }
  return std::nullopt;
}

// A mapped window with this title: a managed one from the window manager's list, else an
// unmanaged one among the root window's children.
std::optional<Rect> placed(const std::string& title) {
  auto w = x11_window(title);
  if (!w) return unmanaged_window(title);
  return Rect{double(w->x), double(w->y), double(w->width), double(w->height)};
}

// A script in a window's page, awaited from the test thread.
Result<std::string> page_script(shell::GtkShell& app, const std::string& label, const std::string& body) {
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = done->get_future();
  app.run_script(label, body, [done](Result<std::string> r) { done->set_value(std::move(r)); });
  return answer.get();
}

// What a page shows, for failure messages.
std::string page_text(shell::GtkShell& app, const std::string& label) {
  auto r = page_script(app, label, "return location.href + ' ' + document.body.innerHTML.slice(0, 400);");
  return r ? *r : r.error();
}

bool page_true(shell::GtkShell& app, const std::string& label, const std::string& body) {
  auto r = page_script(app, label, body);
  return r && *r == "true";
}

std::string describe(const std::optional<Rect>& r) {
  if (!r) return "not on screen";
  return "(" + std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) + "x" +
         std::to_string(r->height) + ")";
}

void click_at(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XCloseDisplay(display);
}

void screenshot(const Rect& r, const std::filesystem::path& file) {
  SubprocessOptions grab;
  grab.program = "ffmpeg";
  grab.args = {"-v", "error", "-y", "-f", "x11grab", "-video_size",
               std::to_string(int(r.width)) + "x" + std::to_string(int(r.height)), "-i",
               std::string(std::getenv("DISPLAY")) + "+" + std::to_string(int(r.x)) + "," + std::to_string(int(r.y)),
               "-frames:v", "1", file.string()};
  auto made = run(grab);
  EXPECT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
}

// Waits for the page's view, then shows it in the theme.
std::string loaded_in(const std::string& theme) {
  return std::string(
             "for (let i = 0; i < 400 && !(document.readyState === 'complete' && document.visibilityState === 'visible' && "
             "document.querySelector('.qo-overlay')); "
             "i++) await new Promise(r => setTimeout(r, 25)); "
             "if (!document.querySelector('.qo-overlay')) return false; "
             "document.documentElement.setAttribute('data-theme', '") +
         theme + "'); await document.fonts.ready; await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;";
}

// A script sent while the window's first page still loads is lost with that page: try again.
bool page_ready(shell::GtkShell& app, const std::string& label, const std::string& theme) {
  return wait_until([&] { return page_true(app, label, loaded_in(theme)); });
}

// What capture_status answers the pages (the only command answered here): idle until a
// scenario says otherwise.
std::mutex status_mutex;
nlohmann::json capture_status = {{"supported", true},  {"reason", nullptr},  {"permitted", true},
                                 {"cameraPermitted", true}, {"micPermitted", true}, {"windowsRecordable", true},
                                 {"recording", false},  {"paused", false},    {"starting", false},
                                 {"canPause", true},    {"elapsedMs", nullptr}, {"target", nullptr},
                                 {"captureDevtools", false}};
void set_capture_status(const nlohmann::json& changes) {
  std::lock_guard lock(status_mutex);
  capture_status.update(changes);
}
// How many windows list_windows answers (the first three always the same).
std::atomic<int> listed_windows{3};

// Runs `scenario` on a thread of its own while the shell's loop runs, as the commands do.
void run_in_shell(const std::function<void(shell::GtkShell&, std::shared_ptr<Overlays>)>& scenario) {
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  shell::GtkShellOptions options;
  options.application_id = "org.quorvane.overlays" + std::to_string(getpid());
  auto routed = std::make_shared<std::weak_ptr<Overlays>>();
  options.dispatch = [routed](ipc::Invoke call) {
    if (call.command == "set_controls_expanded") {
      const auto* args = std::get_if<strict_json::Document>(&call.payload);
      if (auto o = routed->lock(); o && args) o->set_controls_expanded(args->value.value("expanded", false));
      call.reply->resolve("null");
      return;
    }
    if (call.command == "list_windows") {
      nlohmann::json list = nlohmann::json::parse(R"([{"windowId":11,"title":"build","appName":"Terminal","bundleId":null},)"
                                                  R"({"windowId":12,"title":"notes.txt","appName":"Editor","bundleId":null},)"
                                                  R"({"windowId":13,"title":"Inbox","appName":"Mail","bundleId":null}])");
      for (int id = 14; int(list.size()) < listed_windows.load(); ++id) {
        list.push_back({{"windowId", id}, {"title", "Document " + std::to_string(id)}, {"appName", "Viewer"}, {"bundleId", nullptr}});
      }
      call.reply->resolve(list.dump());
      return;
    }
    if (call.command != "capture_status") return;
    std::lock_guard lock(status_mutex);
    call.reply->resolve(capture_status.dump());
  };
  options.runtime = &runtime;
  options.mock_capture_devices = true;
  shell::GtkShell app(options);
  auto overlays = std::make_shared<Overlays>(app, runtime);
  *routed = overlays;
  std::thread worker;
  app.run([&] {
    // The bar's hover tracker asks the main loop about the bar ten times a second, through the
    // quit too, as it does in the application.
    overlays->start_hover_tracker();
    worker = std::thread([&] {
      scenario(app, overlays);
      (void)overlays->show_record_controls(std::nullopt);
      app.exit(0);
    });
  });
  worker.join();
  // Once the loop has stopped, a window call answers at once instead of waiting for a loop that
  // will not turn again; quitting joins the threads that make such calls.
  auto late = std::async(std::launch::async, [&] { return app.has_window("record-controls"); });
  if (late.wait_for(quorvane::testing::scaled(10s)) != std::future_status::ready) {
    ADD_FAILURE() << "a window call after the loop stopped is still waiting";
    std::_Exit(1);  // the waiting thread can never be joined
  }
  EXPECT_FALSE(late.get());
  runtime.shutdown();
  overlays->stop();
}

void windows_land_where_their_rules_say(shell::GtkShell& app, std::shared_ptr<Overlays> shared) {
  Overlays& overlays = *shared;
  const std::filesystem::path shots = std::filesystem::path(SCREENSHOT_DIR);
  std::filesystem::create_directories(shots);
  quorvane::testing::Compositor compositor;
  ASSERT_TRUE(compositor.started());
  {
    // A plain window the frame surrounds, noting the clicks that reach it.
    shell::WindowConfig target;
    target.label = "target";
    target.title = "Target window";
    target.width = 400;
    target.height = 300;
    target.position = shell::LogicalPoint{100, 100};
    target.decorated = false;
    ASSERT_TRUE(app.create_window(target));
    ASSERT_TRUE(wait_until([] { return placed("Target window") == Rect{100, 100, 400, 300}; }))
        << "the window manager honours positions: " << describe(placed("Target window"));
    ASSERT_TRUE(wait_until([&] {
      return page_true(app, "target",
                       "if (document.readyState !== 'complete' || !document.getElementById('root')) return false; "
                       "if (window.__clicks === undefined) { window.__clicks = 0; "
                       "document.addEventListener('mousedown', () => window.__clicks++, true); } return true;");
    }));

    for (const char* theme : {"light", "dark"}) {
      for (const char* label : {"record-controls", "countdown", "record-frame", "popover"}) (void)app.close(label);

      ASSERT_TRUE(overlays.show_record_controls(std::nullopt));
      const Rect bar{kScreenWidth - 214.0, kScreenHeight - 78.0, 190, 54};
      EXPECT_TRUE(wait_until([&] { return placed("Recording controls") == bar; })) << theme;
      ASSERT_TRUE(page_ready(app, "record-controls", theme)) << page_text(app, "record-controls");
      screenshot(bar, shots / (std::string(theme) + "-controls.png"));

      auto xid = x11_window("Target window");
      ASSERT_TRUE(xid);
      ASSERT_TRUE(overlays.show_record_frame(std::nullopt, xid->id, "recording"));
      const Rect frame{94, 94, 412, 312};
      EXPECT_TRUE(wait_until([&] { return placed("quorvane-frame") == frame; })) << theme;
      ASSERT_TRUE(page_ready(app, "record-frame", theme)) << page_text(app, "record-frame");
      screenshot({0, 0, 600, 500}, shots / (std::string(theme) + "-frame.png"));
      // The frame covers the target, yet a click lands on the target.
      ASSERT_TRUE(page_true(app, "target", "window.__clicks = 0; return true;"));
      click_at(300, 250);
      EXPECT_TRUE(wait_until([&] { return page_true(app, "target", "return window.__clicks === 1;"); }))
          << "the click passed through the frame";

      // An area of the display: the frame sits around it, outside what is recorded.
      overlays.hide_record_frame();
      auto calls = recording_calls(shared);
      calls.show_frame(capture::RegionTarget{0.25, 0.5, 0.5, 0.25, std::nullopt});
      const Rect around_area{kScreenWidth / 4.0 - 6, kScreenHeight / 2.0 - 6, kScreenWidth / 2.0 + 12,
                             kScreenHeight / 4.0 + 12};
      EXPECT_TRUE(wait_until([&] { return placed("quorvane-frame") == around_area; }))
          << theme << " " << describe(placed("quorvane-frame"));
      ASSERT_TRUE(page_ready(app, "record-frame", theme)) << page_text(app, "record-frame");
      screenshot({0, 0, kScreenWidth, kScreenHeight}, shots / (std::string(theme) + "-area-frame.png"));
      // A whole display being recorded gets no frame: it would be in the recording.
      calls.show_frame(capture::DisplayTarget{std::nullopt});
      EXPECT_TRUE(wait_until([] { return !placed("quorvane-frame").has_value(); })) << theme;

      ASSERT_TRUE(overlays.show_countdown(std::nullopt, std::nullopt));
      EXPECT_TRUE(wait_until([&] {
        return placed("quorvane-countdown") == Rect{0, 0, kScreenWidth, kScreenHeight};
      }));
      ASSERT_TRUE(page_ready(app, "countdown", theme)) << page_text(app, "countdown");
      // The sheet lets the desktop through: only what the page draws covers it.
      EXPECT_TRUE(page_true(app, "countdown",
                            "return getComputedStyle(document.documentElement).backgroundColor === 'rgba(0, 0, 0, 0)';"));
      screenshot({0, 0, kScreenWidth, kScreenHeight}, shots / (std::string(theme) + "-countdown.png"));
      overlays.hide_countdown();

      ASSERT_TRUE(overlays.build_popover());
      EXPECT_TRUE(overlays.toggle_popover(false, 0));
      // At the top right, 336 wide, and as tall as its panel (which is shorter than the 600 cap).
      auto placed_at_top_right = [&] {
        auto r = placed("quorvane");
        return r && r->x == kScreenWidth - 344.0 && r->y == 6 && r->width == 336;
      };
      EXPECT_TRUE(wait_until(placed_at_top_right)) << describe(placed("quorvane"));
      ASSERT_TRUE(page_ready(app, "popover", theme)) << page_text(app, "popover");
      auto panel = page_script(app, "popover",
                               "return Math.ceil(document.querySelector('.qo-popover').getBoundingClientRect().height);");
      ASSERT_TRUE(panel) << panel.error();
      const double height = std::stod(*panel);
      EXPECT_GT(height, 100);
      EXPECT_LT(height, 600);
      const Rect popover{kScreenWidth - 344.0, 6, 336, height};
      EXPECT_TRUE(wait_until([&] { return placed("quorvane") == popover; })) << describe(placed("quorvane"));
      // The panel is painted, not only in the page: its sources row shows.
      EXPECT_TRUE(page_true(app, "popover",
                            "const r = document.querySelector('.qo-sources').getBoundingClientRect(); "
                            "return r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0;"));
      screenshot(popover, shots / (std::string(theme) + "-popover.png"));
    }

    ASSERT_TRUE(overlays.show_record_confirm("discard"));
    EXPECT_TRUE(wait_until([&] {
      return placed("Confirm") == Rect{(kScreenWidth - 320) / 2.0, (kScreenHeight - 140) / 2.0, 320, 140};
    }));
    overlays.hide_record_confirm();
    for (const char* label : {"target", "record-controls", "record-frame", "popover"}) (void)app.close(label);
  }
}

// Without a compositing manager a transparent window paints its empty parts opaque: the countdown
// is a card in the middle of the monitor and no frame is drawn at all.
void without_a_compositor_nothing_covers_the_screen(shell::GtkShell& app, std::shared_ptr<Overlays> shared) {
  ASSERT_FALSE(quorvane::testing::compositor_running());
  const std::filesystem::path shots = std::filesystem::path(SCREENSHOT_DIR);
  std::filesystem::create_directories(shots);
  // The count's face reports itself painted each time the warm window shows.
  std::atomic<int> painted{0};
  auto listener = app.listen("countdown:ready", [&](const nlohmann::json&) { ++painted; });
  shared->prebuild_countdown();
  for (int showing = 1; showing <= 2; ++showing) {
    ASSERT_TRUE(shared->show_countdown(std::nullopt, std::nullopt));
    EXPECT_TRUE(wait_until([&] { return painted.load() >= showing; }, 20s)) << "showing " << showing;
    shared->hide_countdown();
    EXPECT_TRUE(wait_until([] { return !placed("quorvane-countdown").has_value(); }));
  }
  app.unlisten(listener);

  ASSERT_TRUE(shared->show_countdown(std::nullopt, std::nullopt));
  const Rect card{(kScreenWidth - kCountdownCardWidth) / 2, (kScreenHeight - kCountdownCardHeight) / 2,
                  kCountdownCardWidth, kCountdownCardHeight};
  EXPECT_TRUE(wait_until([&] { return placed("quorvane-countdown") == card; })) << describe(placed("quorvane-countdown"));
  ASSERT_TRUE(page_ready(app, "countdown", "dark")) << page_text(app, "countdown");
  // The whole card shows: the ring and every button inside the window.
  EXPECT_TRUE(page_true(app, "countdown",
                        "return [...document.querySelectorAll('.qo-countdown-ring, .qo-countdown-actions button')]"
                        ".every(e => { const r = e.getBoundingClientRect(); return r.width > 0 && r.left >= 0 && "
                        "r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight; });"));
  screenshot({0, 0, kScreenWidth, kScreenHeight}, shots / "plain-countdown.png");
  shared->hide_countdown();

  auto calls = recording_calls(shared);
  for (const capture::CaptureTarget& target :
       {capture::CaptureTarget{capture::RegionTarget{0.25, 0.25, 0.5, 0.5, std::nullopt}},
        capture::CaptureTarget{capture::DisplayTarget{std::nullopt}}}) {
    calls.show_frame(target);
    ASSERT_TRUE(shared->show_record_controls(std::nullopt));
    EXPECT_TRUE(wait_until([] { return placed("Recording controls").has_value(); }));
    EXPECT_FALSE(placed("quorvane-frame").has_value());
    EXPECT_FALSE(app.has_window("record-frame"));
  }
  screenshot({0, 0, kScreenWidth, kScreenHeight}, shots / "plain-controls.png");
  for (const char* theme : {"light", "dark"}) {
    ASSERT_TRUE(page_ready(app, "record-controls", theme)) << page_text(app, "record-controls");
    screenshot({kScreenWidth - 214.0, kScreenHeight - 78.0, 190, 54}, shots / (std::string("plain-controls-bar-") + theme + ".png"));
  }
  shared->hide_record_controls();
}

// The screen as the X server has it in a rectangle, every `step`-th pixel each way: what a
// person sees there now.
struct Grab {
  int width = 0, height = 0;
  std::vector<quorvane::testing::Rgb> pixels;
  const quorvane::testing::Rgb& at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};
Grab grab_screen(const Rect& r, int step = 1) {
  Grab grab;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return grab;
  XImage* image = XGetImage(d, DefaultRootWindow(d), int(r.x), int(r.y), unsigned(r.width), unsigned(r.height), AllPlanes,
                            ZPixmap);
  if (image != nullptr) {
    grab.width = (int(r.width) + step - 1) / step;
    grab.height = (int(r.height) + step - 1) / step;
    grab.pixels.reserve(std::size_t(grab.width) * grab.height);
    for (int y = 0; y < grab.height; ++y) {
      for (int x = 0; x < grab.width; ++x) {
        const unsigned long p = XGetPixel(image, x * step, y * step);
        grab.pixels.push_back({int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)});
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return grab;
}
double share(const Grab& g, const std::function<bool(const quorvane::testing::Rgb&, std::size_t)>& counts) {
  if (g.pixels.empty()) return 0;
  int n = 0;
  for (std::size_t i = 0; i < g.pixels.size(); ++i) n += counts(g.pixels[i], i);
  return double(n) / double(g.pixels.size());
}
const quorvane::testing::Rgb kGreen{0, 255, 0};
double green_share(const Grab& g) {
  return share(g, [](const quorvane::testing::Rgb& p, std::size_t) { return p.near(kGreen); });
}
double differing_share(const Grab& a, const Grab& b) {
  if (a.pixels.size() != b.pixels.size()) return 1;
  return share(a, [&](const quorvane::testing::Rgb& p, std::size_t i) { return !p.near(b.pixels[i]); });
}

// A grab as a binary PPM, to look at when it is not what it should be.
void save_grab(const Grab& g, const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return;
  std::fprintf(out, "P6\n%d %d\n255\n", g.width, g.height);
  for (const auto& p : g.pixels) {
    const unsigned char rgb[3] = {static_cast<unsigned char>(p.r), static_cast<unsigned char>(p.g),
                                  static_cast<unsigned char>(p.b)};
    std::fwrite(rgb, 1, 3, out);
  }
  std::fclose(out);
}

// The screen in `area`, grabbed as fast as the X server answers for `length`, each grab with its
// time since the start.
struct Timeline {
  std::vector<Grab> grabs;
  std::vector<std::chrono::milliseconds> taken;
};
Timeline grab_for(const Rect& area, int step, std::chrono::milliseconds length) {
  Timeline t;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < length) {
    t.grabs.push_back(grab_screen(area, step));
    t.taken.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  return t;
}

// What an unpainted pixel of a see-through window is without a compositing manager: black to
// the last bit (a dark theme's panel is dark, not this).
bool unpainted(const quorvane::testing::Rgb& p) { return p.r <= 4 && p.g <= 4 && p.b <= 4; }

// The first row of `g` that is unpainted nearly all through where `painted`, the same area once
// the panel is whole, shows the panel there (not the green below it, nor black of its own).
std::optional<int> unpainted_panel_row(const Grab& g, const Grab& painted) {
  if (g.pixels.size() != painted.pixels.size()) return 0;
  for (int y = 0; y < g.height; ++y) {
    int panel = 0, black = 0;
    for (int x = 0; x < g.width; ++x) {
      const auto& p = painted.at(x, y);
      if (p.near(kGreen) || unpainted(p)) continue;
      ++panel;
      black += unpainted(g.at(x, y));
    }
    if (panel > g.width / 2 && black * 10 > panel * 9) return y;
  }
  return std::nullopt;
}

// The first of the first `rows` rows of `g` that is mostly unlike the same row of `reference`.
std::optional<int> row_unlike(const Grab& g, const Grab& reference, int rows) {
  if (g.pixels.size() != reference.pixels.size()) return 0;
  for (int y = 0; y < std::min(rows, g.height); ++y) {
    int unlike = 0;
    for (int x = 0; x < g.width; ++x) unlike += !g.at(x, y).near(reference.at(x, y));
    if (unlike * 2 > g.width) return y;
  }
  return std::nullopt;
}

// Shows the popover and grabs the screen where it opens as fast as the X server answers, for a
// few seconds; then, once its page shows `settled`, grabs what it finally shows. Every early grab
// must show either nothing of it yet (the green below) or that final picture, and none a row of
// the panel still unpainted. Returns the final grab, whole.
Grab popover_shows_only_painted(shell::GtkShell& app, Overlays& overlays, const std::string& what,
                                const std::string& settled) {
  const Rect area{kScreenWidth - 344.0, 6, 336, 600};
  constexpr int kStep = 4;
  EXPECT_GT(green_share(grab_screen(area, kStep)), 0.99) << what << ": the popover is hidden before";
  std::vector<Grab> grabs;
  std::vector<std::chrono::steady_clock::duration> taken;  // each grab's time since the show
  EXPECT_TRUE(overlays.toggle_popover(false, 0)) << what;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < quorvane::testing::scaled(3s)) {
    grabs.push_back(grab_screen(area, kStep));
    taken.push_back(std::chrono::steady_clock::now() - start);
  }
  EXPECT_TRUE(wait_until([&] { return page_true(app, "popover", settled); })) << what << ": " << page_text(app, "popover");
  std::this_thread::sleep_for(500ms);
  const Grab last = grab_screen(area, kStep);
  EXPECT_LT(green_share(last), 0.9) << what << ": the panel shows in the end";
  int unshown = 0;
  std::optional<std::size_t> first_shown;
  for (std::size_t i = 0; i < grabs.size(); ++i) {
    const double green = green_share(grabs[i]), off = differing_share(grabs[i], last);
    unshown += green > 0.99;
    if (green > 0.99) continue;
    if (!first_shown) first_shown = i;
    const auto shots = std::filesystem::path(SCREENSHOT_DIR);
    if (const auto row = unpainted_panel_row(grabs[i], last)) {
      save_grab(grabs[i], shots / "unpainted-row.ppm");
      save_grab(last, shots / "unpainted-row-final.ppm");
      ADD_FAILURE() << what << ": grab " << i << " of " << grabs.size() << " ("
                    << std::chrono::duration_cast<std::chrono::milliseconds>(taken[i]).count()
                    << " ms after the show) has the panel's row at " << *row * kStep
                    << " px unpainted; saved as unpainted-row.ppm beside unpainted-row-final.ppm";
      break;
    }
    if (off < 0.02) continue;
    save_grab(grabs[i], shots / "unpainted-grab.ppm");
    save_grab(last, shots / "unpainted-grab-final.ppm");
    ADD_FAILURE() << what << ": grab " << i << " of " << grabs.size() << " ("
                  << std::chrono::duration_cast<std::chrono::milliseconds>(taken[i]).count()
                  << " ms after the show) is neither unshown (" << green << " green) nor the painted panel (" << off
                  << " differs); saved as unpainted-grab.ppm beside unpainted-grab-final.ppm";
    break;
  }
  // Shown on the page's word, not at the shell's limit for a page that never reports.
  EXPECT_LT(std::size_t(unshown), grabs.size()) << what << ": the panel showed while the screen was grabbed";
  if (first_shown) {
    std::printf("%s: %zu grabs in the first 3 s; the panel first showed %lld ms after the show\n", what.c_str(),
                grabs.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(taken[*first_shown]).count()));
  }
  return grab_screen(area);
}

// Without a compositing manager a window is shown only once its page has painted what it shows
// now (never an unpainted black box, nor the idle screen of an earlier showing while a recording
// runs), and its corners are square, since a see-through corner would be painted black. With a
// manager its corners are round again, the screen showing through them.
void overlays_show_only_once_painted(shell::GtkShell& app, Overlays& overlays) {
  ASSERT_FALSE(quorvane::testing::compositor_running());
  Display* painter = XOpenDisplay(nullptr);
  ASSERT_NE(painter, nullptr);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0x00ff00;
  attributes.override_redirect = True;
  const Window green = XCreateWindow(painter, DefaultRootWindow(painter), kScreenWidth - 400, 0, 400, 700, 0,
                                     CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect,
                                     &attributes);
  XMapWindow(painter, green);
  XLowerWindow(painter, green);
  XSync(painter, False);

  if (app.has_window("popover")) (void)app.close("popover");
  ASSERT_TRUE(overlays.build_popover());
  const Grab first = popover_shows_only_painted(app, overlays, "a page shown for the first time",
                                                "return !!document.querySelector('.qo-popover .qo-sources');");
  ASSERT_FALSE(first.pixels.empty());
  EXPECT_TRUE(page_true(app, "popover", "return document.documentElement.getAttribute('data-composited') === 'false';"));
  const std::filesystem::path shots = std::filesystem::path(SCREENSHOT_DIR);
  std::filesystem::create_directories(shots);
  screenshot({kScreenWidth - 344.0, 6, 336, 600}, shots / "plain-popover-light.png");

  const Rect area{kScreenWidth - 344.0, 6, 336, 600};
  auto hide_popover = [&] {
    (void)app.hide("popover");
    ASSERT_TRUE(wait_until([] { return !placed("quorvane").has_value(); }));
    ASSERT_TRUE(wait_until([&] { return green_share(grab_screen(area, 4)) > 0.99; }));
  };
  hide_popover();

  // The window closed and made again under its name while the reveal limit of its last showing
  // still runs: that limit is not the new page's, which loads anew and shows only once painted.
  {
    // Both windows' first showing.
    ASSERT_TRUE(app.close("popover"));
    ASSERT_TRUE(overlays.build_popover());
    const auto shown = std::chrono::steady_clock::now();
    ASSERT_TRUE(overlays.toggle_popover(false, 0));
    ASSERT_TRUE(wait_until([&] { return green_share(grab_screen(area, 4)) < 0.9; }));
    hide_popover();
    ASSERT_TRUE(app.close("popover"));
    ASSERT_TRUE(overlays.build_popover());
    // The last limit ends 50 ms into the new showing, long before a page that loads anew paints.
    std::this_thread::sleep_until(shown + 3950ms);
    (void)popover_shows_only_painted(app, overlays, "a window made again while its last showing's limit runs",
                                     "return !!document.querySelector('.qo-popover .qo-sources');");
    hide_popover();
  }

  // The theme switched just before the popover shows, and while it shows: neither the first
  // grabs nor those after the switch show a row of the panel unpainted.
  for (const std::string theme : {"dark", "light"}) {
    const std::string other = theme == "dark" ? "light" : "dark";
    auto set_theme = [&](const std::string& to) {
      return page_true(app, "popover", "document.documentElement.setAttribute('data-theme', '" + to + "'); return true;");
    };
    auto in_theme = [](const std::string& to) {
      return "return document.documentElement.getAttribute('data-theme') === '" + to +
             "' && !!document.querySelector('.qo-popover .qo-sources');";
    };
    ASSERT_TRUE(set_theme(theme));
    (void)popover_shows_only_painted(app, overlays, "shown right after a switch to " + theme, in_theme(theme));
    screenshot(area, shots / ("plain-popover-shown-after-a-switch-to-" + theme + ".png"));
    ASSERT_TRUE(set_theme(other));
    const Timeline t = grab_for(area, 4, quorvane::testing::scaled(1s));
    ASSERT_TRUE(wait_until([&] { return page_true(app, "popover", in_theme(other)); }));
    std::this_thread::sleep_for(500ms);
    const Grab settled = grab_screen(area, 4);
    screenshot(area, shots / ("plain-popover-switched-to-" + other + "-while-shown.png"));
    for (std::size_t i = 0; i < t.grabs.size(); ++i) {
      const auto row = unpainted_panel_row(t.grabs[i], settled);
      if (!row) continue;
      save_grab(t.grabs[i], shots / "theme-switch-unpainted.ppm");
      ADD_FAILURE() << "switched to " << other << " while shown: grab " << i << " (" << t.taken[i].count()
                    << " ms after the switch) has the panel's row at " << *row * 4
                    << " px unpainted; saved as theme-switch-unpainted.ppm";
      break;
    }
    hide_popover();
  }
  // A recording runs now (paused, so its clock stands still for the comparison).
  set_capture_status({{"recording", true}, {"paused", true}, {"elapsedMs", 15000},
                      {"target", {{"mode", "display"}, {"displayId", nullptr}}}});
  (void)popover_shows_only_painted(app, overlays, "shown again during a recording",
                                   "const p = document.querySelector('.qo-popover-recording'); "
                                   "return !!p && /0:15/.test(p.textContent);");
  ASSERT_TRUE(page_ready(app, "popover", "dark"));
  screenshot({kScreenWidth - 344.0, 6, 336, 600}, shots / "plain-popover-recording-dark.png");

  {
    quorvane::testing::Compositor compositor;
    ASSERT_TRUE(compositor.started());
    EXPECT_TRUE(wait_until([&] {
      return page_true(app, "popover", "return document.documentElement.getAttribute('data-composited') === null;");
    }));
    // Round corners, with the green beneath showing through the corner.
    auto popover = placed("quorvane");
    ASSERT_TRUE(popover);
    EXPECT_TRUE(wait_until([&] { return grab_screen(Rect{popover->x, popover->y, 2, 2}).at(0, 0).near(kGreen); }))
        << "the corner shows the screen beneath";
  }
  (void)app.hide("popover");
  set_capture_status({{"recording", false}, {"paused", false}, {"elapsedMs", nullptr}, {"target", nullptr}});
  XDestroyWindow(painter, green);
  XCloseDisplay(painter);
}

// Prints the runs of grabs that are the picture before (B), the one after (A), or neither (X,
// with how much of it is neither and how much is black there), and saves the worst grab.
void print_timeline(const std::string& what, const Timeline& t, const Grab& before, const Grab& after) {
  std::printf("%s: %zu grabs:", what.c_str(), t.grabs.size());
  std::string last;
  double worst = 0;
  std::size_t worst_at = 0;
  for (std::size_t i = 0; i < t.grabs.size(); ++i) {
    const Grab& g = t.grabs[i];
    const double off_before = differing_share(g, before), off_after = differing_share(g, after);
    const double strange = share(g, [&](const quorvane::testing::Rgb& p, std::size_t k) {
      return !p.near(before.pixels[k]) && !p.near(after.pixels[k]);
    });
    const double black = share(g, [&](const quorvane::testing::Rgb& p, std::size_t k) {
      return p.near({0, 0, 0}) && !before.pixels[k].near({0, 0, 0}) && !after.pixels[k].near({0, 0, 0});
    });
    char cls[64];
    if (off_before < 0.02 || off_after < 0.02) {
      std::snprintf(cls, sizeof cls, "%s%s", off_before < 0.02 ? "B" : "", off_after < 0.02 ? "A" : "");
    } else {
      std::snprintf(cls, sizeof cls, "X%.1f/%.1f", strange, black);
    }
    if (strange > worst) {
      worst = strange;
      worst_at = i;
    }
    if (cls != last) std::printf(" %lld:%s", static_cast<long long>(t.taken[i].count()), cls);
    last = cls;
  }
  std::printf("\n");
  std::string file = what;
  for (char& c : file) if (c == ' ' || c == '>') c = '_';
  if (worst > 0) save_grab(t.grabs[worst_at], std::filesystem::path(SCREENSHOT_DIR) / (file + "-worst.ppm"));
  save_grab(before, std::filesystem::path(SCREENSHOT_DIR) / (file + "-before.ppm"));
  save_grab(after, std::filesystem::path(SCREENSHOT_DIR) / (file + "-after.ppm"));
}

// A window behind `r` painted green by a client no manager touches.
struct GreenBehind {
  Display* d = nullptr;
  Window w = 0;
  explicit GreenBehind(const Rect& r) {
    d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0x00ff00;
    attributes.override_redirect = True;
    w = XCreateWindow(d, DefaultRootWindow(d), int(r.x), int(r.y), unsigned(r.width), unsigned(r.height), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapWindow(d, w);
    XLowerWindow(d, w);
    XSync(d, False);
  }
  ~GreenBehind() {
    if (d == nullptr) return;
    XDestroyWindow(d, w);
    XCloseDisplay(d);
  }
};

// The window manager (tests/support/with-wm) stopped from now for `length`, as on a busy desktop
// where it turns to a window's change late: a window's frame follows its shape and its size only
// once the manager does.
class HeldWindowManager {
 public:
  explicit HeldWindowManager(std::chrono::milliseconds length) {
    const char* pid = std::getenv("QUORVANE_TEST_WM_PID");
    pid_ = pid != nullptr ? std::atoi(pid) : 0;
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) {
      pid_ = 0;
      return;
    }
    resume_ = std::thread([this, length] {
      std::this_thread::sleep_for(length);
      kill(pid_, SIGCONT);
    });
  }
  ~HeldWindowManager() {
    if (resume_.joinable()) resume_.join();
  }
  HeldWindowManager(const HeldWindowManager&) = delete;
  HeldWindowManager& operator=(const HeldWindowManager&) = delete;
  bool held() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
  std::thread resume_;
};

// While the popover is on screen its panel changes height (the window list opens and closes, a
// recording begins) and the window follows it. No grab from the change on shows black that
// neither the panel before nor the panel after has there: a shorter panel never shows the
// see-through rest of the taller window (black without a compositing manager), a taller window
// shows nothing of itself it has not painted yet, and the part both cover is never shown part
// painted. The window manager is held for a moment from each change on, so what shows while it
// has not yet followed the window is grabbed too.
void popover_resizes_show_no_unpainted_area(shell::GtkShell& app, Overlays& overlays, const std::string& desktop) {
  const Rect area{kScreenWidth - 344.0, 6, 336, 600};
  constexpr int kStep = 4;
  GreenBehind green({kScreenWidth - 400.0, 0, 400, 700});
  auto panel_fits = [&] {
    auto h = page_script(app, "popover", "return Math.ceil(document.querySelector('.qo-popover').getBoundingClientRect().height);");
    auto r = placed("quorvane");
    return h && r && std::abs(r->height - std::min(600.0, std::stod(*h))) <= 1;
  };
  auto click = [&](const std::string& selector, const std::string& text) {
    return "const b = [...document.querySelectorAll(" + nlohmann::json(selector).dump() + ")].find(e => e.textContent === " +
           nlohmann::json(text).dump() + "); if (!b) return false; b.click(); return true;";
  };
  set_capture_status({{"recording", false}, {"paused", false}, {"elapsedMs", nullptr}, {"target", nullptr}});
  if (app.has_window("popover")) (void)app.close("popover");
  ASSERT_TRUE(overlays.build_popover());
  ASSERT_TRUE(overlays.toggle_popover(false, 0));
  ASSERT_TRUE(wait_until([&] { return page_true(app, "popover", click(".qo-sources button", "Window")); }))
      << page_text(app, "popover");
  ASSERT_TRUE(wait_until(panel_fits)) << describe(placed("quorvane"));

  struct Change {
    const char* what;
    std::function<void()> make;
    std::string settled;
  };
  const std::vector<Change> changes = {
      {"the window list opens", [&] { ASSERT_TRUE(page_true(app, "popover", click(".qo-start", "Start recording"))); },
       "return /Terminal — build/.test(document.querySelector('.qo-window-list')?.textContent ?? '');"},
      {"the window list closes", [&] { ASSERT_TRUE(page_true(app, "popover", click(".qo-popover button", "Back"))); },
       "return !!document.querySelector('.qo-popover .qo-sources');"},
      {"a recording begins",
       [&] {
         // The next showing opens on the whole screen again.
         ASSERT_TRUE(page_true(app, "popover", click(".qo-sources button", "Full screen")));
         set_capture_status({{"recording", true}, {"paused", true}, {"elapsedMs", 15000},
                             {"target", {{"mode", "display"}, {"displayId", nullptr}}}});
         ASSERT_TRUE(app.emit_to("popover", "capture:state", {{"paused", true}, {"recording", true}, {"starting", false}}));
       },
       "const p = document.querySelector('.qo-popover-recording'); return !!p && /Paused/.test(p.textContent) && "
       "/0:15/.test(p.textContent);"},
  };
  for (const Change& change : changes) {
    const std::string what = desktop + ": " + change.what;
    std::this_thread::sleep_for(500ms);
    const Grab before = grab_screen(area, kStep);
    const auto height_before = placed("quorvane");
    ASSERT_TRUE(height_before) << what;
    Timeline t;
    {
      HeldWindowManager held(400ms);
      ASSERT_TRUE(held.held()) << what << ": the window manager's process is known";
      change.make();
      t = grab_for(area, kStep, quorvane::testing::scaled(2s));
    }
    ASSERT_TRUE(wait_until([&] { return page_true(app, "popover", change.settled) && panel_fits(); }))
        << what << ": " << page_text(app, "popover") << " " << describe(placed("quorvane"));
    std::this_thread::sleep_for(500ms);
    const Grab after = grab_screen(area, kStep);
    const double height_after = placed("quorvane")->height;
    EXPECT_GT(std::abs(height_after - height_before->height), 8) << what << ": the window's height changed";
    for (const char* theme : {"light", "dark"}) {
      ASSERT_TRUE(page_ready(app, "popover", theme)) << page_text(app, "popover");
      const Grab switched = grab_screen(area, kStep);
      std::string name = desktop + "-popover-after-" + change.what + "-" + theme + ".png";
      for (char& c : name) if (c == ' ') c = '-';
      screenshot({area.x, area.y, area.width, height_after}, std::filesystem::path(SCREENSHOT_DIR) / name);
      // The switch painted the whole panel, the rows the window grew into too.
      std::this_thread::sleep_for(500ms);
      if (const auto row = unpainted_panel_row(switched, grab_screen(area, kStep))) {
        save_grab(switched, std::filesystem::path(SCREENSHOT_DIR) / "theme-unpainted.ppm");
        ADD_FAILURE() << what << ": right after the switch to " << theme << " the panel's row at " << *row * kStep
                      << " px is unpainted; saved as theme-unpainted.ppm";
      }
    }
    // Back to light, the theme `after` was grabbed in: the switch has the page paint every row
    // again, so this grab is the whole panel. The window showed all of it, the rows it grew into
    // too, before any switch.
    ASSERT_TRUE(page_ready(app, "popover", "light")) << page_text(app, "popover");
    std::this_thread::sleep_for(500ms);
    const Grab repainted = grab_screen(area, kStep);
    if (const auto row = row_unlike(after, repainted, int(height_after) / kStep)) {
      save_grab(after, std::filesystem::path(SCREENSHOT_DIR) / "grown-unlike-repainted.ppm");
      save_grab(repainted, std::filesystem::path(SCREENSHOT_DIR) / "grown-repainted.ppm");
      ADD_FAILURE() << what << ": 500 ms after the change the panel's row at " << *row * kStep
                    << " px is not what it shows once repainted whole; saved as grown-unlike-repainted.ppm beside "
                       "grown-repainted.ppm";
    }
    print_timeline(what, t, before, after);
    // The grab's rows from the shorter panel's bottom to the taller one's, and those above them,
    // which both panels cover (WebKit's first frames at the new size can leave some unpainted).
    const std::size_t shared = std::size_t(std::min(height_after, height_before->height)) / kStep * before.width;
    const std::size_t taller = std::size_t(std::max(height_after, height_before->height)) / kStep * before.width;
    const struct {
      const char* rows;
      std::size_t from, to;
    } parts[] = {{"between the two heights", shared, taller}, {"in the part both heights cover", 0, shared}};
    for (const auto& part : parts) {
      for (std::size_t i = 0; i < t.grabs.size(); ++i) {
        const double black = share(t.grabs[i], [&](const quorvane::testing::Rgb& p, std::size_t k) {
          return k >= part.from && k < part.to && p.near({0, 0, 0}) && !before.pixels[k].near({0, 0, 0}) &&
                 !after.pixels[k].near({0, 0, 0});
        }) * double(before.pixels.size()) / double(std::max<std::size_t>(1, part.to - part.from));
        if (black < 0.01) continue;
        std::string file = what + " " + part.rows;
        for (char& c : file) if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        save_grab(t.grabs[i], std::filesystem::path(SCREENSHOT_DIR) / (file + "-black.ppm"));
        ADD_FAILURE() << what << ": grab " << i << " (" << t.taken[i].count() << " ms after the change) is " << black
                      << " black " << part.rows << " where neither panel is; saved as " << file << "-black.ppm";
        break;
      }
    }
  }
  (void)app.hide("popover");
  set_capture_status({{"recording", false}, {"paused", false}, {"elapsedMs", nullptr}, {"target", nullptr}});
}

void popover_hides_when_it_loses_the_focus(shell::GtkShell& app, Overlays& overlays) {
  {
    shell::WindowConfig other;
    other.label = "other";
    other.title = "Other window";
    other.position = shell::LogicalPoint{50, 50};
    other.decorated = false;
    ASSERT_TRUE(app.create_window(other));
    ASSERT_TRUE(wait_until([] { return placed("Other window").has_value(); }));
    ASSERT_TRUE(overlays.build_popover());
    ASSERT_TRUE(overlays.toggle_popover(false, 0));
    ASSERT_TRUE(wait_until([&] { return app.is_focused("popover").value_or(false); })) << "the popover takes the focus";
    const auto shown = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - shown > 600ms; }));
    ASSERT_TRUE(app.set_focus("other"));
    EXPECT_TRUE(wait_until([&] { return !app.is_visible("popover").value_or(true); }));
    EXPECT_FALSE(overlays.toggle_popover(false, 0)) << "the click that took the focus does not reopen it";
    (void)app.close("other");
  }
}

void bubble_shows_the_mock_camera(shell::GtkShell& app, Overlays& overlays) {
  {
    ASSERT_TRUE(overlays.show_camera_bubble(std::nullopt, false));
    EXPECT_TRUE(wait_until([] {
      return placed("Camera") == Rect{kScreenWidth - 214.0 + 25, kScreenHeight - 78.0 - 12 - 140, 140, 140};
    }));
    EXPECT_TRUE(wait_until(
        [&] {
          return page_true(app, "camera-bubble",
                           "const v = document.querySelector('video'); return !!v && v.readyState >= 2 && v.videoWidth > 0;");
        },
        20s))
        << "the bubble plays a camera stream";
    // Photographed without a compositing manager (a square face) and with one (a round face, the
    // screen showing around it), in both themes.
    const Rect bubble{kScreenWidth - 214.0 + 25, kScreenHeight - 78.0 - 12 - 140, 140, 140};
    const std::filesystem::path shots = std::filesystem::path(SCREENSHOT_DIR);
    for (const bool composited : {false, true}) {
      std::optional<quorvane::testing::Compositor> compositor;
      if (composited) {
        compositor.emplace();
        ASSERT_TRUE(compositor->started());
      }
      const std::string desktop = composited ? "composited" : "plain";
      const std::string face = composited ? "return document.documentElement.getAttribute('data-composited') === null;"
                                          : "return document.documentElement.getAttribute('data-composited') === 'false';";
      EXPECT_TRUE(wait_until([&] { return page_true(app, "camera-bubble", face); })) << desktop;
      for (const char* theme : {"light", "dark"}) {
        ASSERT_TRUE(page_ready(app, "camera-bubble", theme)) << page_text(app, "camera-bubble");
        screenshot(bubble, shots / (desktop + "-bubble-" + theme + ".png"));
      }
    }
    overlays.hide_camera_bubble();
    EXPECT_TRUE(wait_until([] { return !placed("Camera").has_value(); }));
  }
}

// One shell for the whole suite: WebKit registers the page schemes once per process.
TEST(OverlaysX11, WindowsPlacementClicksFocusAndCamera) {
  run_in_shell([](shell::GtkShell& app, std::shared_ptr<Overlays> overlays) {
    {
      SCOPED_TRACE("popover focus");
      popover_hides_when_it_loses_the_focus(app, *overlays);
    }
    {
      SCOPED_TRACE("without a compositing manager");
      without_a_compositor_nothing_covers_the_screen(app, overlays);
    }
    {
      SCOPED_TRACE("shown once painted");
      overlays_show_only_once_painted(app, *overlays);
    }
    {
      SCOPED_TRACE("resized once painted");
      popover_resizes_show_no_unpainted_area(app, *overlays, "plain");
      quorvane::testing::Compositor compositor;
      ASSERT_TRUE(compositor.started());
      popover_resizes_show_no_unpainted_area(app, *overlays, "composited");
    }
    {
      SCOPED_TRACE("placements, click-through and screenshots");
      windows_land_where_their_rules_say(app, overlays);
    }
    {
      SCOPED_TRACE("camera bubble");
      bubble_shows_the_mock_camera(app, *overlays);
    }
  });
}

}  // namespace

// One 3200 x 1080 screen split by XRandR into 1920 x 1080 and 1280 x 1024 (the ctest entry
// overlays_x11_monitors): the overlays of a recording of the second monitor land on it, the
// shortcut opens the popover on the monitor under the pointer, and without a compositing manager
// the region selector shows the screen beneath it.
TEST(OverlaysX11Split, OverlaysLandOnTheRecordedMonitor) {
  if (!std::getenv("QUORVANE_SPLIT_SCREEN")) GTEST_SKIP() << "one monitor (see overlays_x11_monitors)";
  ASSERT_TRUE(quorvane::testing::split_screen({{"QV-LEFT", 0, 0, 1920, 1080}, {"QV-RIGHT", 1920, 0, 1280, 1024}}));
  // The second monitor painted green by a window no manager touches.
  Display* painter = XOpenDisplay(nullptr);
  ASSERT_NE(painter, nullptr);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0x00ff00;
  attributes.override_redirect = True;
  const Window green = XCreateWindow(painter, DefaultRootWindow(painter), 1920, 0, 1280, 1024, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  XMapWindow(painter, green);
  XLowerWindow(painter, green);
  XSync(painter, False);
  const std::filesystem::path shots = std::filesystem::path(SCREENSHOT_DIR);
  std::filesystem::create_directories(shots);

  run_in_shell([&](shell::GtkShell& app, std::shared_ptr<Overlays> overlays) {
    auto displays = capture::list_x11_displays();
    ASSERT_TRUE(displays && displays->size() == 2u);
    const std::uint32_t second = (*displays)[1].id;
    {
      quorvane::testing::Compositor compositor;
      ASSERT_TRUE(compositor.started());
      ASSERT_TRUE(overlays->show_countdown(second, std::nullopt));
      EXPECT_TRUE(wait_until([] { return placed("quorvane-countdown") == Rect{1920, 0, 1280, 1024}; }))
          << describe(placed("quorvane-countdown"));
      overlays->hide_countdown();

      ASSERT_TRUE(overlays->show_record_controls(second));
      EXPECT_TRUE(wait_until([] { return placed("Recording controls") == Rect{3200 - 214, 1024 - 78, 190, 54}; }))
          << describe(placed("Recording controls"));
      ASSERT_TRUE(overlays->show_camera_bubble(second, false));
      EXPECT_TRUE(wait_until([] { return placed("Camera") == Rect{3200 - 214 + 25, 1024 - 78 - 12 - 140, 140, 140}; }))
          << describe(placed("Camera"));
      ASSERT_TRUE(page_ready(app, "record-controls", "dark")) << page_text(app, "record-controls");
      ASSERT_TRUE(page_ready(app, "camera-bubble", "dark")) << page_text(app, "camera-bubble");
      screenshot({1920, 0, 1280, 1024}, shots / "monitor-2-controls.png");
      overlays->hide_camera_bubble();
      overlays->hide_record_controls();

      ASSERT_TRUE(overlays->build_popover());
      Display* mover = XOpenDisplay(nullptr);
      ASSERT_NE(mover, nullptr);
      XTestFakeMotionEvent(mover, -1, 2500, 500, 0);
      XSync(mover, False);
      XCloseDisplay(mover);
      ASSERT_TRUE(wait_until([&] {
        auto at = app.pointer_location();
        return at && at->x == 2500;
      }));
      overlays->on_record_shortcut();
      EXPECT_TRUE(wait_until([] { return placed("quorvane") == Rect{3200 - 344, 6, 336, 600}; }))
          << describe(placed("quorvane"));
      EXPECT_EQ(overlays->popover_display(), second);
    }
    // No compositing manager: the selector shows a still of the green monitor, not black.
    ASSERT_TRUE(overlays->show_region_selector(second));
    EXPECT_TRUE(wait_until([] { return placed("Select area") == Rect{1920, 0, 1280, 1024}; }))
        << describe(placed("Select area"));
    ASSERT_TRUE(page_ready(app, "region-select", "dark")) << page_text(app, "region-select");
    const auto shot = shots / "monitor-2-region-select.png";
    screenshot({1920, 0, 1280, 1024}, shot);
    const auto pixels = quorvane::testing::frame_pixels(shot, 0, 16, 16);
    ASSERT_EQ(pixels.size(), 256u);
    int green_pixels = 0;
    for (const auto& p : pixels) green_pixels += p.g > 150 && p.r < 100 && p.b < 100;
    EXPECT_GT(green_pixels, 200) << "the screen beneath shows through the selector; see " << shot;
    (void)app.close("region-select");
  });
  XDestroyWindow(painter, green);
  XCloseDisplay(painter);
}

// The popover's first showing under a headless sway (no X shapes there): the output is grabbed
// (grim) as fast as it answers from the show on, and no grab shows black where the painted panel
// is not black (an unpainted window). Its own ctest entry runs it inside tests/support/with-wayland.
TEST(OverlaysWayland, PopoverFirstShowing) {
  if (std::getenv("SWAYSOCK") == nullptr) GTEST_SKIP() << "needs sway (tests/support/with-wayland)";
  ASSERT_TRUE(run({.program = "swaymsg", .args = {"output", "*", "bg", "#00ff00", "solid_color"}}));
  auto grab = [](std::vector<quorvane::testing::Rgb>& out, int& w, int& h) {
    auto shot = run({.program = "grim", .args = {"-t", "ppm", "-s", "0.25", "-"}});
    if (!shot || !shot->success()) return false;
    const std::string& t = shot->stdout_text;
    std::istringstream in(t);
    std::string magic;
    int max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    const std::size_t at = std::size_t(in.tellg());
    out.clear();
    for (int i = 0; i < w * h; ++i) {
      const std::size_t k = at + std::size_t(i) * 3;
      if (k + 2 >= t.size()) return false;
      out.push_back({(unsigned char)t[k], (unsigned char)t[k + 1], (unsigned char)t[k + 2]});
    }
    return true;
  };
  std::this_thread::sleep_for(1s);
  run_in_shell([&](shell::GtkShell& app, std::shared_ptr<Overlays> overlays) {
    ASSERT_TRUE(overlays->build_popover());
    std::this_thread::sleep_for(2s);
    std::vector<std::vector<quorvane::testing::Rgb>> grabs;
    std::vector<long long> taken;
    int w = 0, h = 0;
    ASSERT_TRUE(overlays->toggle_popover(false, 0));
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 3s) {
      std::vector<quorvane::testing::Rgb> g;
      if (!grab(g, w, h)) continue;
      grabs.push_back(std::move(g));
      taken.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
    EXPECT_TRUE(wait_until([&] { return page_true(app, "popover", "return !!document.querySelector('.qo-popover .qo-sources');"); }));
    std::this_thread::sleep_for(1s);
    std::vector<quorvane::testing::Rgb> last;
    ASSERT_TRUE(grab(last, w, h));
    std::printf("%zu grabs of %dx%d:", grabs.size(), w, h);
    std::string prev;
    for (std::size_t i = 0; i < grabs.size(); ++i) {
      ASSERT_EQ(grabs[i].size(), last.size()) << "grab " << i << " is of another size than the last";
      int green = 0, same = 0, black = 0;
      for (std::size_t k = 0; k < grabs[i].size(); ++k) {
        green += grabs[i][k].near({0, 255, 0});
        same += grabs[i][k].near(last[k]);
        black += grabs[i][k].near({0, 0, 0}) && !last[k].near({0, 0, 0});
      }
      const double n = double(grabs[i].size());
      char cls[64];
      if (green / n > 0.99) std::snprintf(cls, sizeof cls, "G");
      else if (same / n > 0.98) std::snprintf(cls, sizeof cls, "A");
      else std::snprintf(cls, sizeof cls, "X(black %.2f, same %.2f)", black / n, same / n);
      if (cls != prev) std::printf(" %lld:%s", taken[i], cls);
      prev = cls;
      EXPECT_LT(black / n, 0.01) << "grab " << i << ", " << taken[i] << " ms after the show, is black where the panel is not";
      if (cls[0] == 'X') {
        save_grab({w, h, grabs[i]}, std::filesystem::path(SCREENSHOT_DIR) / ("wayland-grab-" + std::to_string(i) + ".ppm"));
      }
    }
    std::printf("\n");
    save_grab({w, h, last}, std::filesystem::path(SCREENSHOT_DIR) / "wayland-final.ppm");
  });
}


namespace {

// A window as the running sway holds it (logical points): whether it floats, where, and the
// workspace's area it sits in (the output less any bar).
struct SwayWindow {
  bool floating = false;
  Rect rect, work;
};

std::optional<SwayWindow> sway_window(const std::string& title) {
  auto tree = run({.program = "swaymsg", .args = {"-t", "get_tree"}});
  if (!tree || !tree->success()) return std::nullopt;
  const auto root = nlohmann::json::parse(tree->stdout_text, nullptr, false);
  if (root.is_discarded()) return std::nullopt;
  auto rect_of = [](const nlohmann::json& r) {
    return Rect{r.value("x", 0.0), r.value("y", 0.0), r.value("width", 0.0), r.value("height", 0.0)};
  };
  std::optional<SwayWindow> found;
  std::function<void(const nlohmann::json&, bool, const Rect&)> walk = [&](const nlohmann::json& n, bool floating,
                                                                           Rect work) {
    if (found) return;
    if (n.value("type", "") == "workspace") work = rect_of(n["rect"]);
    if (n.contains("app_id") && n["name"].is_string() && n["name"] == title) {
      found = SwayWindow{floating, rect_of(n["rect"]), work};
      return;
    }
    for (const auto& c : n.value("nodes", nlohmann::json::array())) walk(c, floating, work);
    for (const auto& c : n.value("floating_nodes", nlohmann::json::array())) walk(c, true, work);
  };
  walk(root, false, Rect{});
  return found;
}

std::string describe(const std::optional<SwayWindow>& w) {
  if (!w) return "not in sway's tree";
  return std::string(w->floating ? "floating " : "tiled ") + describe(std::optional<Rect>(w->rect)) + " in " +
         describe(std::optional<Rect>(w->work));
}

// For a second (scaled) from now, every look at the window finds it floating at this size,
// inside its workspace; the first look that does not is returned.
std::optional<std::string> leaves_its_size(const std::string& title, double width, double height) {
  const auto until = std::chrono::steady_clock::now() + quorvane::testing::scaled(1s);
  do {
    const auto w = sway_window(title);
    const bool inside = w && w->rect.x >= w->work.x && w->rect.y >= w->work.y &&
                        w->rect.x + w->rect.width <= w->work.x + w->work.width &&
                        w->rect.y + w->rect.height <= w->work.y + w->work.height;
    if (!w || !w->floating || w->rect.width != width || w->rect.height != height || !inside) return describe(w);
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

// A script that clicks the element matching `selector` whose text is `text`; true when there is one.
std::string click_script(const std::string& selector, const std::string& text) {
  return "const b = [...document.querySelectorAll(" + nlohmann::json(selector).dump() + ")].find(e => e.textContent === " +
         nlohmann::json(text).dump() + "); if (!b) return false; b.click(); return true;";
}

// The height the popover's page asks of its window: its panel's, at most 600.
double popover_asked_height(shell::GtkShell& app) {
  auto h = page_script(app, "popover", "return Math.ceil(document.querySelector('.qo-popover').getBoundingClientRect().height);");
  return h ? std::min(600.0, std::stod(*h)) : -1;
}

// An overlay as sway shows it (its window `title`), grabbed from the output in both themes (then
// light again), as wayland-<label>-<when>-<theme>.png.
void photograph_overlay(shell::GtkShell& app, const std::string& label, const std::string& title, const std::string& when) {
  for (const char* theme : {"light", "dark"}) {
    ASSERT_TRUE(page_ready(app, label, theme)) << page_text(app, label);
    const auto w = sway_window(title);
    ASSERT_TRUE(w) << when;
    const std::string at = std::to_string(int(w->rect.x)) + "," + std::to_string(int(w->rect.y)) + " " +
                           std::to_string(int(w->rect.width)) + "x" + std::to_string(int(w->rect.height));
    const auto file = std::filesystem::path(SCREENSHOT_DIR) / ("wayland-" + label + "-" + when + "-" + theme + ".png");
    auto made = run({.program = "grim", .args = {"-g", at, file.string()}});
    EXPECT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  }
  (void)page_ready(app, label, "light");
}
void photograph_popover(shell::GtkShell& app, const std::string& when) { photograph_overlay(app, "popover", "quorvane", when); }

}  // namespace

// Under a tiling compositor an overlay floats at the size it asked for, where the compositor
// put it inside the output, from its showing on and after it changes size: tiled, the popover
// would be stretched over the whole output. The popover and the controls bar are each looked at
// for a second after they show and after they take another size; the popover is photographed in
// both themes before and after.
TEST(OverlaysWayland, OverlaysFloatAtTheirOwnSize) {
  if (std::getenv("SWAYSOCK") == nullptr) GTEST_SKIP() << "needs sway (tests/support/with-wayland)";
  const std::filesystem::path shots = std::filesystem::path(SCREENSHOT_DIR);
  std::filesystem::create_directories(shots);
  run_in_shell([&](shell::GtkShell& app, std::shared_ptr<Overlays> overlays) {
    set_capture_status({{"recording", false}, {"paused", false}, {"elapsedMs", nullptr}, {"target", nullptr}});
    ASSERT_TRUE(overlays->build_popover());
    ASSERT_TRUE(overlays->toggle_popover(false, 0));
    const auto click = click_script;
    auto asked_height = [&] { return popover_asked_height(app); };
    auto settled = [&] {
      const auto w = sway_window("quorvane");
      return w && w->rect.height == asked_height();
    };
    auto photograph = [&](const std::string& when) { photograph_popover(app, when); };

    ASSERT_TRUE(wait_until([&] { return page_true(app, "popover", click(".qo-sources button", "Window")); }))
        << page_text(app, "popover");
    ASSERT_TRUE(wait_until(settled)) << describe(sway_window("quorvane")) << ", the page asks for " << asked_height();
    const double shown_height = asked_height();
    if (auto bad = leaves_its_size("quorvane", 336, shown_height)) {
      ADD_FAILURE() << "the popover as shown, asking for 336x" << shown_height << ": " << *bad;
    }
    std::printf("popover shown: %s\n", describe(sway_window("quorvane")).c_str());
    photograph("shown");

    // The window list opens: the panel, and so the window, takes another height.
    ASSERT_TRUE(page_true(app, "popover", click(".qo-start", "Start recording")));
    ASSERT_TRUE(wait_until([&] {
      return page_true(app, "popover", "return /Terminal — build/.test(document.querySelector('.qo-window-list')?.textContent ?? '');");
    })) << page_text(app, "popover");
    ASSERT_TRUE(wait_until([&] { return settled() && asked_height() != shown_height; }))
        << describe(sway_window("quorvane")) << ", the page asks for " << asked_height();
    const double listed_height = asked_height();
    if (auto bad = leaves_its_size("quorvane", 336, listed_height)) {
      ADD_FAILURE() << "the popover with the window list, asking for 336x" << listed_height << ": " << *bad;
    }
    std::printf("popover with the window list: %s\n", describe(sway_window("quorvane")).c_str());
    photograph("resized");
    (void)app.hide("popover");

    // The controls bar, narrow and then widened.
    ASSERT_TRUE(overlays->show_record_controls(std::nullopt));
    ASSERT_TRUE(wait_until([] { return sway_window("Recording controls").has_value(); }));
    if (auto bad = leaves_its_size("Recording controls", kBarWidth, kBarHeight)) ADD_FAILURE() << "the bar: " << *bad;
    overlays->set_controls_expanded(true);
    ASSERT_TRUE(wait_until([] {
      const auto w = sway_window("Recording controls");
      return w && w->rect.width == kBarExpandedWidth;
    })) << describe(sway_window("Recording controls"));
    if (auto bad = leaves_its_size("Recording controls", kBarExpandedWidth, kBarHeight)) {
      ADD_FAILURE() << "the widened bar: " << *bad;
    }
  });
}

// sway centres a window it maps at the size it maps at and keeps its top left through later
// resizes: a popover shown again must be mapped as its first showing was, at its full height, or
// the window list (its tallest panel) grows it past the output's bottom. With a long list, every
// edge stays inside the output on the first showing and on the ones after it.
TEST(OverlaysWayland, ReshownPopoverStaysInsideTheOutput) {
  if (std::getenv("SWAYSOCK") == nullptr) GTEST_SKIP() << "needs sway (tests/support/with-wayland)";
  std::filesystem::create_directories(std::filesystem::path(SCREENSHOT_DIR));
  listed_windows = 30;
  run_in_shell([&](shell::GtkShell& app, std::shared_ptr<Overlays> overlays) {
    set_capture_status({{"recording", false}, {"paused", false}, {"elapsedMs", nullptr}, {"target", nullptr}});
    ASSERT_TRUE(overlays->build_popover());
    for (int showing = 1; showing <= 3; ++showing) {
      SCOPED_TRACE("showing " + std::to_string(showing));
      ASSERT_TRUE(overlays->toggle_popover(false, 0));
      ASSERT_TRUE(wait_until([] { return sway_window("quorvane").has_value(); }));
      std::printf("showing %d, as mapped: %s\n", showing, describe(sway_window("quorvane")).c_str());
      ASSERT_TRUE(wait_until([&] { return page_true(app, "popover", click_script(".qo-sources button", "Window")); }))
          << page_text(app, "popover");
      ASSERT_TRUE(page_true(app, "popover", click_script(".qo-start", "Start recording")));
      ASSERT_TRUE(wait_until([&] {
        return page_true(app, "popover",
                         "return /Viewer — Document 40/.test(document.querySelector('.qo-window-list')?.textContent ?? '');");
      })) << page_text(app, "popover");
      // The list is the panel's tallest state: the window takes nearly the whole 600 it may.
      ASSERT_TRUE(wait_until([&] {
        const auto w = sway_window("quorvane");
        return w && w->rect.height == popover_asked_height(app) && w->rect.height > 500;
      })) << describe(sway_window("quorvane")) << ", the page asks for " << popover_asked_height(app);
      const double listed = popover_asked_height(app);
      if (auto bad = leaves_its_size("quorvane", kPopoverWidth, listed)) {
        ADD_FAILURE() << "the popover with " << listed_windows.load() << " windows listed, asking for 336x" << listed
                      << ": " << *bad;
      }
      std::printf("showing %d, with the list: %s\n", showing, describe(sway_window("quorvane")).c_str());
      if (showing == 2) photograph_popover(app, "reshown-long-list");
      // Back to its first, shorter screen, then closed: shown again, it opens on that screen.
      ASSERT_TRUE(page_true(app, "popover", click_script("button", "Back")));
      ASSERT_TRUE(wait_until([&] {
        const auto w = sway_window("quorvane");
        return w && w->rect.height == popover_asked_height(app) && w->rect.height < listed;
      })) << describe(sway_window("quorvane"));
      ASSERT_TRUE(app.hide("popover"));
      (void)app.emit_to("popover", "popover:hidden", nullptr);
      ASSERT_TRUE(wait_until([] { return !sway_window("quorvane").has_value(); }));
    }
  });
  listed_windows = 3;
}

// The other overlays float inside the output at the app's sizes under sway, on their first
// showing and when shown again (the bubble in both its shapes); the confirm is photographed.
// sway does not tell where windows are: the placement probe says so, and claims no PASS or FAIL.
TEST(OverlaysWayland, OtherOverlaysLandInsideTheOutput) {
  if (std::getenv("SWAYSOCK") == nullptr) GTEST_SKIP() << "needs sway (tests/support/with-wayland)";
  std::filesystem::create_directories(std::filesystem::path(SCREENSHOT_DIR));
  struct Case {
    const char* label;
    const char* title;
    std::function<void(Overlays&)> show, hide;
    double width, height;
  };
  const std::vector<Case> cases = {
      {"record-controls", "Recording controls", [](Overlays& o) { ASSERT_TRUE(o.show_record_controls(std::nullopt)); },
       [](Overlays& o) { o.hide_record_controls(); }, kBarWidth, kBarHeight},
      {"record-confirm", "Confirm", [](Overlays& o) { ASSERT_TRUE(o.show_record_confirm("discard")); },
       [](Overlays& o) { o.hide_record_confirm(); }, kConfirmWidth, kConfirmHeight},
      {"notepad", "quorvane-notes", [](Overlays& o) { o.toggle_notepad(); }, [](Overlays& o) { o.toggle_notepad(); },
       kNotepadWidth, kNotepadHeight},
      {"camera-bubble", "Camera", [](Overlays& o) { ASSERT_TRUE(o.show_camera_bubble(std::nullopt, false)); },
       [](Overlays& o) { o.hide_camera_bubble(); }, kBubbleRound, kBubbleRound},
      {"camera-bubble", "Camera", [](Overlays& o) { ASSERT_TRUE(o.show_camera_bubble(std::nullopt, true)); },
       [](Overlays& o) { o.hide_camera_bubble(); }, kBubbleRectWidth, kBubbleRectHeight},
  };
  std::mutex probes_mutex;
  std::vector<std::string> probes;
  logging::set_sink([&](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::lock_guard lock(probes_mutex);
    if (line.find("probe ") != std::string_view::npos) probes.emplace_back(line);
  });
  run_in_shell([&](shell::GtkShell& app, std::shared_ptr<Overlays> overlays) {
    for (const auto& c : cases) {
      for (int showing = 1; showing <= 2; ++showing) {
        SCOPED_TRACE(std::string(c.title) + ", showing " + std::to_string(showing));
        c.show(*overlays);
        ASSERT_TRUE(wait_until([&] { return sway_window(c.title).has_value(); })) << c.title;
        if (auto bad = leaves_its_size(c.title, c.width, c.height)) ADD_FAILURE() << *bad;
        std::printf("%s, showing %d: %s\n", c.title, showing, describe(sway_window(c.title)).c_str());
        if (std::string(c.label) == "record-confirm" && showing == 1) photograph_overlay(app, c.label, c.title, "shown");
        c.hide(*overlays);
        ASSERT_TRUE(wait_until([&] { return !sway_window(c.title).has_value(); })) << describe(sway_window(c.title));
      }
    }
  });
  logging::set_sink({});
  std::lock_guard lock(probes_mutex);
  for (const auto& line : probes) {
    EXPECT_EQ(line.find(" FAIL"), std::string::npos) << line;
    EXPECT_EQ(line.find(" PASS"), std::string::npos) << line;
  }
  for (const std::string label : {"record-controls", "record-confirm", "camera-bubble"}) {
    EXPECT_TRUE(std::ranges::any_of(probes, [&](const std::string& line) {
      return line.find("probe " + label + ": ") != std::string::npos &&
             line.find("cannot be read on this desktop") != std::string::npos;
    })) << label << " was probed and its place said to be unknown";
  }
}
