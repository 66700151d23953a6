// The library window's close button, quit and fit, in the whole application under Xvfb beside a
// window manager, on a private session bus, recording from the synthetic source (the X11 recorder
// where a case says so). Each case is its own ctest entry (one application per process):
//   - with a tray host (a StatusNotifierWatcher that says a panel shows items), the close button
//     hides the window and the popover's "Open library", a deep link and a second launch bring it
//     back; a recording is paused, resumed and stopped from the library window's banner alone;
//     a theme chosen in Settings reaches the popover at once; Ctrl+Q quits;
//   - without one, the close button quits, and while a recording runs it asks first and the
//     recording then lands in the library;
//   - a stall of the X11 recorder is told in the window until the message is dismissed;
//   - the window opens inside its monitor's work area and its views fit a 1024 x 768 screen
//     (and the same screen at GDK_SCALE=2, twice the pixels);
//   - a library whose database has a damaged page is said to be damaged, never empty;
//   - on a tiling desktop (sway) the window lays out at its tile's width, down to 360 px, and the
//     recording banner's time and controls stay inside it.
// The PNGs land in QUORVANE_WINDOW_ARTIFACTS.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/database_damage.hpp"
#include "core/store.hpp"
#include "runtime/subprocess.hpp"
#include "support/child_processes.hpp"
#include "support/damaged_pages.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/page_prelude.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "windowed_app.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using quorvane::testing::library_shown;
using quorvane::testing::wait_until;

// The shared helpers, and what this suite adds to them.
std::string prelude() {
  return quorvane::testing::page_prelude() + R"(
// Inside the window, not cut by it or by its scrolling parent, and a click there lands on it.
const reachable = (element) => {
  if (!element) return { missing: true };
  element.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const r = element.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return { inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5,
           whole: element.scrollWidth <= element.clientWidth + 1, hit: !!hit && (hit === element || element.contains(hit)),
           text: element.textContent.trim(), box: [r.left, r.top, r.right, r.bottom], at: hit ? hit.tagName + '.' + (hit.getAttribute('class') ?? '') : null };
};
)";
}

// The application in this suite: its scripts start with the suite's prelude.
class RunningApp : public quorvane::testing::WindowedApp {
 public:
  explicit RunningApp(std::function<void(RunningApp&)> scenario)
      : WindowedApp([scenario = std::move(scenario)](WindowedApp& app) { scenario(static_cast<RunningApp&>(app)); },
                    prelude()) {}
};

// What the window manager's close button does: a close request (delete event) for the window
// whose page is the library's. Main thread.
void press_close_button(RunningApp& app) {
  app.on_main([] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
      if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
      const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
      if (uri != nullptr && g_str_has_suffix(uri, "index.html#")) gtk_window_close(GTK_WINDOW(at->data));
    }
    g_list_free(windows);
  });
}

// A panel's tray host as desktops run it: a StatusNotifierWatcher on its own connection and
// thread that says a host is registered.
class TrayHost {
 public:
  TrayHost() {
    thread_ = std::thread([this] { serve(); });
    wait_until([this] { return named_.load(); }, 20s);
  }
  ~TrayHost() {
    stop_ = true;
    if (context_ != nullptr) g_main_context_wakeup(context_);
    thread_.join();
  }
  bool named() const { return named_.load(); }

 private:
  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(quorvane::testing::kStatusNotifierWatcherXml, nullptr);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* connection =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    g_free(address);
    if (connection != nullptr) {
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              GDBusMethodInvocation* invocation, gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
              gpointer) -> GVariant* {
            if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                        nullptr, nullptr);
      const guint owner = g_bus_own_name_on_connection(
          connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHost*>(self)->named_ = true; }, nullptr,
          this, nullptr);
      while (!stop_.load()) g_main_context_iteration(context_, TRUE);
      g_bus_unown_name(owner);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::atomic<bool> named_{false};
  std::atomic<bool> stop_{false};
};

// A second launch of the program, as from the desktop's launcher or a link.
Result<Completed> launch_again(std::vector<std::string> args) {
  return run({.program = QUORVANE_BINARY, .args = std::move(args), .time_limit = quorvane::testing::scaled(60s)});
}

class WindowLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("QUORVANE_MCP_PORT", "0", 1);
    ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
    ::unsetenv("QUORVANE_HEADLESS");
  }
  // The folders of the app's database and of the library's files, made for a test that writes
  // them before the app starts.
  void make_library_folders() const {
    fs::create_directories(data_dir);
    fs::create_directories(media_root);
  }
  quorvane::testing::TempDir home;
  const fs::path data_dir = home.path() / "data" / "org.quorvane.quorvane";
  const fs::path db_path = data_dir / "app.db";
  const fs::path media_root = home.path() / "Videos" / "quorvane";
};

// A recording from the synthetic source, started as the drawer starts it; answers once it runs.
void start_recording(RunningApp& app) {
  auto started = app.page("main", "await call('capture_start', { mode: 'display' }); return true;");
  ASSERT_TRUE(started) << started.error();
  auto banner = app.page("main", "await until('the banner', () => document.querySelector('.qo-banner-live')); return true;");
  ASSERT_TRUE(banner) << banner.error();
}

// The window's frame lies inside the work area of the monitor it is on.
void fits_its_work_area(RunningApp& app) {
  auto monitor = app.shell().current_monitor("main");
  auto position = app.shell().outer_position("main");
  auto size = app.shell().outer_size("main");
  ASSERT_TRUE(monitor && *monitor && position && size);
  const auto& m = **monitor;
  EXPECT_GE(position->x, m.work_x) << "frame at " << position->x << "," << position->y;
  EXPECT_GE(position->y, m.work_y) << "frame at " << position->x << "," << position->y;
  EXPECT_LE(position->x + int(size->width), m.work_x + int(m.work_width)) << size->width << "x" << size->height;
  EXPECT_LE(position->y + int(size->height), m.work_y + int(m.work_height)) << size->width << "x" << size->height;
}

TEST_F(WindowLibrary, WithATrayTheCloseButtonHidesAndEveryWayBringsItBack) {
  TrayHost host;
  ASSERT_TRUE(host.named());
  RunningApp running([](RunningApp& app) {
    library_shown(app);
    if (::testing::Test::HasFatalFailure()) return;
    fits_its_work_area(app);

    struct Way {
      const char* name;
      std::function<void()> bring_back;
    };
    const Way ways[] = {
        {"the popover's Open library",
         [&] {
           auto pressed = app.page("popover", "await press(byText('Open library ↗'), 'Open library'); return true;");
           EXPECT_TRUE(pressed) << pressed.error();
         }},
        {"a deep link",
         [&] {
           auto launched = launch_again({"quorvane://library"});
           EXPECT_TRUE(launched && launched->success()) << (launched ? launched->stderr_text : launched.error());
         }},
        {"a second launch",
         [&] {
           auto launched = launch_again({});
           EXPECT_TRUE(launched && launched->success()) << (launched ? launched->stderr_text : launched.error());
         }},
    };
    for (const auto& way : ways) {
      SCOPED_TRACE(way.name);
      press_close_button(app);
      ASSERT_TRUE(wait_until([&] { return !app.visible("main"); }, 20s)) << "the close button hides the window";
      ASSERT_TRUE(app.shell().has_window("main")) << "hidden, not destroyed";
      way.bring_back();
      EXPECT_TRUE(wait_until([&] { return app.visible("main"); }, 30s)) << "the window is back";
      auto alive = app.page("main", "return !!document.querySelector('.qo-view-library');");
      EXPECT_TRUE(alive && *alive == true) << "the same page, still running";
    }

    // A theme chosen in Settings reaches the popover, built at start-up, at once.
    auto dark = app.page("main", R"(await press(document.querySelector('.qo-rail-item[data-nav="settings"]'), 'Settings');
      await press(await until('the theme', () => byText('Dark', '[role="radio"]')), 'Dark');
      return document.documentElement.getAttribute('data-theme');)");
    ASSERT_TRUE(dark) << dark.error();
    EXPECT_EQ(*dark, "dark");
    auto popover = app.page("popover", "await until('the dark theme', () => document.documentElement.getAttribute('data-theme') === 'dark', 10); return true;");
    EXPECT_TRUE(popover) << "the popover follows the theme: " << popover.error();
    (void)app.page("main", "await call('show_companion'); return true;");
    if (wait_until([&] { return app.visible("popover"); }, 10s)) {
      std::this_thread::sleep_for(500ms);
      app.snapshot("popover", "popover-followed-dark");
    }
    (void)app.page("main", "await press(byText('Light', '[role=\"radio\"]'), 'Light'); await press(document.querySelector('.qo-rail-item[data-nav=\"library\"]'), 'Library'); return true;");
    auto light = app.page("popover", "await until('the light theme', () => document.documentElement.getAttribute('data-theme') === 'light', 10); return true;");
    EXPECT_TRUE(light) << "and back: " << light.error();
    if (app.visible("popover")) app.snapshot("popover", "popover-followed-light");

    // A recording paused, resumed and stopped from the library's banner alone.
    start_recording(app);
    if (::testing::Test::HasFatalFailure()) return;
    app.snapshots("main", "banner-recording");
    // The banner's Controls opens the popover on its recording screen.
    auto controls = app.page("main", "await press(byText('Controls', 'button', document.querySelector('.qo-banner-live')), 'Controls'); return true;");
    EXPECT_TRUE(controls) << controls.error();
    EXPECT_TRUE(wait_until([&] { return app.visible("popover"); }, 10s)) << "the popover opens while recording";
    auto screen = app.page("popover", "return (await until('the recording screen', () => document.querySelector('.qo-popover-recording h2'))).textContent;");
    EXPECT_TRUE(screen && *screen == "Recording") << (screen ? screen->dump() : screen.error());
    app.snapshots("popover", "popover-recording");
    struct Press {
      const char* button;
      const char* until;  // the status the press leads to
    };
    const Press presses[] = {
        {"Pause", "s.recording && s.paused"},
        {"Resume", "s.recording && !s.paused"},
        {"Stop", "!s.recording"},
    };
    for (const auto& p : presses) {
      SCOPED_TRACE(p.button);
      auto pressed = app.page("main", std::string("const banner = document.querySelector('.qo-banner-live');\n") +
                                          "await press(byText('" + p.button + "', 'button', banner ?? document), '" + p.button +
                                          "');\nfor (const end = Date.now() + 20000 * scale;;) {\n"
                                          "  const s = await call('capture_status');\n  if (" + p.until +
                                          ") return document.querySelector('.qo-banner-live')?.textContent ?? null;\n"
                                          "  if (Date.now() > end) throw new Error('the status did not follow');\n  await sleep(100);\n}");
      ASSERT_TRUE(pressed) << pressed.error();
      if (std::string(p.button) == "Pause") {
        auto paused = app.page("main", "await until('the paused banner', () => document.querySelector('.qo-banner-live')?.textContent.includes('Recording paused')); return true;");
        EXPECT_TRUE(paused) << paused.error();
        app.snapshots("main", "banner-paused");
      }
    }
    auto landed = app.page("main", "await until('the recorded item', () => document.querySelectorAll('.qo-card').length >= 1, 120); return document.querySelectorAll('.qo-card').length;");
    EXPECT_TRUE(landed) << "the stopped recording is in the library: " << landed.error();

    // Ctrl+Q, pressed in the library window, quits.
    app.expect_quit();
    app.on_main([] {});
    (void)app.shell().set_focus("main");
    ASSERT_TRUE(wait_until([&] { return app.shell().is_focused("main").value_or(false); }, 20s));
    auto pressed = run({.program = "xdotool", .args = {"key", "ctrl+q"}});
    ASSERT_TRUE(pressed && pressed->success()) << (pressed ? pressed->stderr_text : pressed.error());
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(running.run(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, quorvane::testing::scaled(10min));
}

TEST_F(WindowLibrary, WithoutATrayTheCloseButtonQuitsAfterAskingWhileARecordingRuns) {
  RunningApp running([](RunningApp& app) {
    library_shown(app);
    if (::testing::Test::HasFatalFailure()) return;
    // Said once where the controls are.
    auto told = app.page("main", "return await until('the notice', () => document.querySelector('.qo-toast')?.textContent ?? null);");
    ASSERT_TRUE(told) << told.error();
    EXPECT_NE(told->get<std::string>().find("No tray on this desktop"), std::string::npos) << *told;
    app.snapshots("main", "no-tray-notice");

    start_recording(app);
    if (::testing::Test::HasFatalFailure()) return;
    press_close_button(app);
    auto asked = app.page("main", "return (await until('the question', () => document.querySelector('#qo-confirm-title'))).textContent;");
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(*asked, "Stop the recording and quit?");
    EXPECT_TRUE(app.visible("main")) << "the window stays while it asks";
    app.snapshots("main", "quit-while-recording");
    // Cancel keeps both the application and the recording.
    auto kept = app.page("main", "await press(byText('Cancel', '.qo-modal-actions button'), 'Cancel'); return (await call('capture_status')).recording;");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, true);

    press_close_button(app);
    app.expect_quit();
    auto confirmed = app.page("main", "await press(await until('the question', () => byText('Stop and quit')), 'Stop and quit'); return true;");
    EXPECT_TRUE(confirmed) << confirmed.error();
  });
  EXPECT_EQ(running.run(), 0);
  // The recording was stopped as a stop does: its item is in the library's database.
  const fs::path database = home.path() / "data" / "org.quorvane.quorvane" / "app.db";
  auto rows = run({.program = "sqlite3", .args = {database.string(), "select count(*) from media_items;"}});
  ASSERT_TRUE(rows && rows->success()) << (rows ? rows->stderr_text : rows.error());
  EXPECT_EQ(rows->stdout_text, "1\n") << "the recording landed before the quit";
}

// A screen recording by the X11 recorder whose encoder is frozen for three seconds: the library
// window says so, how long and where in the item, and the message stays through the stop and
// the item landing until its Dismiss is pressed.
TEST_F(WindowLibrary, AStallOfTheRecorderIsToldInTheWindowUntilDismissed) {
  ::unsetenv("QUORVANE_CAPTURE_SOURCE");
  std::int64_t recorded_ms = 0;
  RunningApp running([&](RunningApp& app) {
    library_shown(app);
    if (::testing::Test::HasFatalFailure()) return;
    auto started = app.page("main", "await call('capture_start', { mode: 'display', mic: false, systemAudio: false });"
                                    "for (const end = Date.now() + 60000 * scale; (await call('capture_status')).elapsedMs < 2000;) {"
                                    "  if (Date.now() > end) throw new Error('the recording did not reach two seconds');"
                                    "  await sleep(100);"
                                    "}"
                                    "return true;");
    ASSERT_TRUE(started) << started.error();
    // The encoder reads the picture from this process's pipe.
    pid_t encoder = 0;
    for (const auto& [pid, command] : quorvane::testing::children_of(::getpid())) {
      if (command.find("ffmpeg") != std::string::npos && command.find("/proc/") != std::string::npos) encoder = pid;
    }
    ASSERT_GT(encoder, 0) << "no encoder among the app's programs";
    ASSERT_EQ(::kill(encoder, SIGSTOP), 0);
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(::kill(encoder, SIGCONT), 0);
    const std::string shown = "[...document.querySelectorAll('[role=\"alert\"] .qo-banner-text')].map((e) => e.textContent)";
    auto told = app.page("main", "return await until('the stall told', () => { const t = " + shown +
                                     "; return t.length ? t : null; });");
    ASSERT_TRUE(told) << told.error();
    ASSERT_EQ(told->size(), 1u) << *told;
    const std::string message = (*told)[0].get<std::string>();
    // How long, and where: two seconds or so into the item.
    EXPECT_TRUE(std::regex_search(message, std::regex("^Recording stalled: the encoder fell behind for [2-4]\\.[0-9] s at 0:0[2-4];")))
        << message;
    EXPECT_NE(message.find("left out of the recording (picture and sound alike), which went on"), std::string::npos)
        << message;
    // The banner's time is the recording's, which leaves the stall out (read again shortly after).
    auto times = app.page("main", "for (const end = Date.now() + 10000 * scale;;) {"
                                  "  const ms = (await call('capture_status')).elapsedMs;"
                                  "  const [m, sec] = (document.querySelector('.qo-banner-clock')?.textContent ?? '').split(':').map(Number);"
                                  "  if (Math.abs(m * 60 + sec - ms / 1000) <= 1.5 || Date.now() > end) return [ms / 1000, m * 60 + sec];"
                                  "  await sleep(200);"
                                  "}");
    ASSERT_TRUE(times && times->is_array() && times->size() == 2) << (times ? times->dump() : times.error());
    EXPECT_NEAR((*times)[1].get<double>(), (*times)[0].get<double>(), 1.5) << "the banner's seconds, then the recording's";
    app.snapshots("main", "recording-stalled");

    auto clock = app.page("main", "const s = await call('capture_status'); await call('capture_stop'); return s.elapsedMs;");
    ASSERT_TRUE(clock && clock->is_number()) << (clock ? clock->dump() : clock.error());
    recorded_ms = clock->get<std::int64_t>();
    EXPECT_GE(recorded_ms, 2000);
    auto landed = app.page("main", "await until('the recorded item', () => document.querySelectorAll('.qo-card').length >= 1, 120);"
                                   "await sleep(1000); return " + shown + ";");
    ASSERT_TRUE(landed) << landed.error();
    EXPECT_EQ(*landed, Json::array({message})) << "the message stays through the stop and the save";
    auto dismissed = app.page("main", "await press(byText('Dismiss', '[role=\"alert\"] button'), 'Dismiss');"
                                      "await until('the message gone', () => " + shown + ".length === 0); return true;");
    EXPECT_TRUE(dismissed) << dismissed.error();
  });
  EXPECT_EQ(running.run(), 0);
  // The item is as long as the recording's clock said at the stop: neither holds the stall.
  auto rows = run({.program = "sqlite3",
                   .args = {(home.path() / "data" / "org.quorvane.quorvane" / "app.db").string(),
                            "select duration_ms from media_items;"}});
  ASSERT_TRUE(rows && rows->success()) << (rows ? rows->stderr_text : rows.error());
  ASSERT_GT(recorded_ms, 0);
  EXPECT_NEAR(std::stod(rows->stdout_text), double(recorded_ms), 1000.0) << "the clock said " << recorded_ms << " ms";
}

TEST_F(WindowLibrary, WithoutATrayTheCloseButtonQuits) {
  RunningApp running([](RunningApp& app) {
    library_shown(app);
    if (::testing::Test::HasFatalFailure()) return;
    app.expect_quit();
    press_close_button(app);
  });
  EXPECT_EQ(running.run(), 0);
}

// The critical messages the libraries log in this process (GTK's failed assertions among them),
// from the moment this is made on.
class CriticalsLogged {
 public:
  CriticalsLogged() {
    handler_ = g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                                 on_message, this);
    gtk_handler_ = g_log_set_handler("Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                                     on_message, this);
  }
  ~CriticalsLogged() {
    g_log_remove_handler(nullptr, handler_);
    g_log_remove_handler("Gtk", gtk_handler_);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  static void on_message(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    auto* self = static_cast<CriticalsLogged*>(data);
    {
      std::lock_guard lock(self->mutex_);
      self->messages_.push_back(std::string(domain != nullptr ? domain : "") + ": " + (message != nullptr ? message : ""));
    }
    g_log_default_handler(domain, level, message, nullptr);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  guint handler_ = 0, gtk_handler_ = 0;
};

// On a tiling desktop (sway, its own ctest entry) the window is given its tile, however narrow:
// the page lays out at the tile's width, not at a minimum the desktop would cut off, and the
// recording banner shows the running time with Pause, Stop, Discard and Controls each inside the
// window and under a click; Stop, pressed in the narrowest tile, stops the recording. Ended by
// SIGTERM, the application quits with nothing critical logged from its start to its end (there
// is no tray there, and no XEmbed icon either).
TEST_F(WindowLibrary, OnATilingDesktopTheBannerFitsItsTile) {
  if (std::getenv("SWAYSOCK") == nullptr) GTEST_SKIP() << "needs sway (tests/support/with-wayland)";
  const CriticalsLogged criticals;
  RunningApp running([](RunningApp& app) {
    library_shown(app);
    if (::testing::Test::HasFatalFailure()) return;
    start_recording(app);
    if (::testing::Test::HasFatalFailure()) return;
    for (const int width : {640, 360}) {
      SCOPED_TRACE(fmt::format("a {} px tile", width));
      auto resized = run({.program = "swaymsg", .args = {"output", "HEADLESS-1", "resolution", fmt::format("{}x720", width)}});
      ASSERT_TRUE(resized && resized->success()) << (resized ? resized->stderr_text : resized.error());
      EXPECT_TRUE(wait_until([&] {
        auto laid_out = app.page("main", "return innerWidth;");
        return laid_out && *laid_out == width;
      }, 20s)) << "the page lays out at " << app.page("main", "return innerWidth;").value_or(Json()).dump();
      auto banner = app.page("main", R"(const banner = await until('the banner', () => document.querySelector('.qo-banner-live'));
        const clock = () => banner.querySelector('.qo-banner-clock')?.textContent ?? '';
        const first = clock();
        await sleep(2200);
        return { first, later: clock(), width: innerWidth,
                 controls: ['Pause', 'Stop', 'Discard', 'Controls'].map((name) => ({ name, ...reachable(byText(name, 'button', banner)) })) };)");
      ASSERT_TRUE(banner) << banner.error();
      const std::regex clock("[0-9]+:[0-9]{2}");
      const auto first = (*banner)["first"].get<std::string>(), later = (*banner)["later"].get<std::string>();
      EXPECT_TRUE(std::regex_match(first, clock) && std::regex_match(later, clock) && first != later)
          << "the banner's time runs: " << banner->dump();
      for (const auto& control : (*banner)["controls"]) {
        EXPECT_TRUE(!control.contains("missing") && control["inside"].get<bool>() && control["hit"].get<bool>())
            << control.dump() << " in " << (*banner)["width"];
      }
      app.snapshots("main", fmt::format("tiled-{}px-banner", width));
    }
    auto stopped = app.page("main", R"(await press(byText('Stop', 'button', document.querySelector('.qo-banner-live')), 'Stop');
      for (const end = Date.now() + 20000 * scale;;) {
        if (!(await call('capture_status')).recording) return true;
        if (Date.now() > end) throw new Error('the recording did not stop');
        await sleep(100);
      })");
    EXPECT_TRUE(stopped) << stopped.error();
    app.expect_quit();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  });
  EXPECT_EQ(running.run(), 0);
  EXPECT_TRUE(criticals.messages().empty()) << fmt::format("{}", fmt::join(criticals.messages(), "\n"));
}

// The window opens inside the work area and every view's controls are within reach at the
// smallest screen it is made for.
TEST_F(WindowLibrary, TheWindowAndItsViewsFitTheScreen) {
  // Two clips with 130-character titles: the clip page shows one, the editor offers the other.
  const fs::path clip = home.path() / "Team sync.mp4";
  const fs::path other = home.path() / "Design review.mp4";
  for (const auto& [path, tone] : {std::pair{clip, "440"}, std::pair{other, "660"}}) {
    auto made = run({.program = "ffmpeg",
                     .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=6", "-f",
                              "lavfi", "-i", fmt::format("sine=frequency={}:duration=6", tone), "-c:v", "libx264",
                              "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path.string()}});
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  }
  const std::string long_title =
      "Quarterly planning review with the platform, design and support teams about the onboarding flow and the "
      "new billing pages";
  const char* scale = std::getenv("GDK_SCALE");
  const std::string suffix = scale != nullptr && std::string(scale) != "1" ? std::string("-scale") + scale : "";
  RunningApp running([&](RunningApp& app) {
    library_shown(app);
    if (::testing::Test::HasFatalFailure()) return;
    fits_its_work_area(app);
    struct View {
      std::string name;
      std::string open;      // script that shows the view
      std::string controls;  // expression: the elements that must be within reach
    };
    const std::string clips_json = Json::array({clip.string(), other.string()}).dump();
    const std::string title_json = Json(long_title).dump();
    const View views[] = {
        {"library",
         "const items = await call('import_media', { paths: " + clips_json + " });"
         "for (const [i, item] of items.entries()) await call('rename_media', { id: item.id, title: `${" + title_json +
             "} ${i + 1}` });"
         "await until('the long titles', () => document.querySelectorAll('.qo-card').length === 2 &&"
         " [...document.querySelectorAll('.qo-card-title')].every((t) => t.textContent.length > 120));",
         "[document.querySelector('[aria-haspopup=\"menu\"].qo-button-primary')]"},
        {"record-drawer",
         "await press(document.querySelector('[aria-haspopup=\"menu\"].qo-button-primary'), 'New');"
         "await press(byText('Screen recording', '.qo-new-menu button'), 'Screen recording');"
         "await until('the drawer', () => document.querySelector('.qo-drawer'));",
         "[...document.querySelectorAll('.qo-drawer button')].filter((b) => /Start|Close|×|✕/.test(b.textContent + (b.getAttribute('aria-label') ?? '')))"},
        {"clip-page",
         "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); await sleep(200);"
         "await press(await until('the card', () => document.querySelector('.qo-card button')), 'the card');"
         "await until('the clip page', () => document.querySelector('.qo-clip-page'));"
         "await until('Edit', () => byText('Edit')); await sleep(300);",
         "[byText('Edit'), ...document.querySelectorAll('.qo-tabs [role=\"tab\"]')]"},
        {"editor",
         "await press(byText('Edit'), 'Edit'); await until('the editor', () => document.querySelector('.qo-editor'));"
         "await until('the handles', () => document.querySelectorAll('.qo-trim-handle').length === 2); await sleep(400);"
         // A toast lies over the bottom of the window while it shows; the controls are measured after it.
         "await until('no toast', () => !document.querySelector('.qo-toast'), 20);",
         "[...document.querySelectorAll('.qo-trim-handle'), [...document.querySelectorAll('.qo-editor button')].find((b) => /Render|Export|Save/.test(b.textContent)),"
         " document.querySelector('.qo-timeline'), document.querySelector('select[aria-label=\"Clip to add\"]')]"},
        {"settings",
         "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); await sleep(200);"
         "await press(document.querySelector('.qo-rail-item[data-nav=\"settings\"]'), 'Settings'); await sleep(400);",
         "[...document.querySelectorAll('.qo-set-tab')]"},
    };
    for (const auto& view : views) {
      SCOPED_TRACE(view.name);
      auto checked = app.page("main", view.open + "\nconst els = " + view.controls +
                                          ";\nreturn { width: innerWidth, height: innerHeight, controls: els.map(reachable),"
                                          " overflow: document.documentElement.scrollWidth > innerWidth + 1,"
                                          // No part of the view scrolls sideways either.
                                          " sideways: [...document.querySelectorAll('main *')].filter((e) =>"
                                          " ['auto', 'scroll'].includes(getComputedStyle(e).overflowX) && e.scrollWidth > e.clientWidth + 1)"
                                          ".map((e) => e.className) };");
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_FALSE((*checked)["overflow"].get<bool>()) << "the page is wider than the window: " << checked->dump();
      EXPECT_EQ((*checked)["sideways"], Json::array()) << "a part of the view scrolls sideways: " << checked->dump();
      ASSERT_FALSE((*checked)["controls"].empty()) << checked->dump();
      for (const auto& control : (*checked)["controls"]) {
        EXPECT_FALSE(control.contains("missing")) << checked->dump();
        if (control.contains("missing")) continue;
        EXPECT_TRUE(control["inside"].get<bool>() && control["whole"].get<bool>() && control["hit"].get<bool>())
            << control.dump() << " in " << (*checked)["width"] << "x" << (*checked)["height"];
      }
      app.snapshots("main", "fit-" + view.name + suffix);
    }
  });
  EXPECT_EQ(running.run(), 0);
}

// A tag is renamed, recoloured and deleted in the window, from the filter row: the deletion asks
// first, naming how many items carry the tag, and the item stays without it.
TEST_F(WindowLibrary, ATagIsRenamedRecolouredAndDeletedFromTheFilterRow) {
  const fs::path clip = home.path() / "Standup.mp4";
  auto made = run({.program = "ffmpeg",
                   .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=3", "-f",
                            "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                            "-c:a", "aac", "-shortest", clip.string()}});
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  RunningApp running([&](RunningApp& app) {
    library_shown(app);
    if (::testing::Test::HasFatalFailure()) return;
    auto done = app.page("main", "const [item] = await call('import_media', { paths: [" + Json(clip.string()).dump() + "] });" + R"(
      const tag = await call('create_tag', { name: 'Blocker', color: '#c58a76' });
      await call('add_tag_to_media', { mediaIds: [item.id], tagId: tag.id });
      await until('the tag in the filter row', () => byText('Blocker', '.qo-filter-chip'));
      await press(await until('Edit tags', () => byText('Edit tags…')), 'Edit tags…');
      await press(await until('its Edit', () => document.querySelector('[aria-label="Edit the tag Blocker"]')), 'Edit');
      const name = document.querySelector('input[aria-label="Tag name"]');
      name.value = 'Release blocker';
      name.dispatchEvent(new Event('input', { bubbles: true }));
      await press(document.querySelector('[aria-label="Colour #5fa5a5"]'), 'the colour');
      await press(byText('Save'), 'Save');
      await until('the renamed chip', () => byText('Release blocker', '.qo-filter-chip'));
      const renamed = (await call('list_tags')).find((t) => t.id === tag.id);
      await press(await until('its Edit again', () => document.querySelector('[aria-label="Edit the tag Release blocker"]')), 'Edit');
      await press(byText('Delete…'), 'Delete…');
      const asked = (await until('the confirmation', () => document.querySelector('.qo-modal-text'))).textContent;
      const before = (await call('list_tags')).some((t) => t.id === tag.id);
      await press(byText('Delete tag'), 'Delete tag');
      await until('the chip gone', () => !byText('Release blocker', '.qo-filter-chip'));
      const gone = !(await call('list_tags')).some((t) => t.id === tag.id);
      const kept = (await call('list_media')).find((i) => i.id === item.id);
      return { name: renamed.name, color: renamed.color, asked, before, gone, tags: kept.tagIds };)");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["name"], "Release blocker");
    EXPECT_EQ((*done)["color"], "#5fa5a5");
    EXPECT_EQ((*done)["asked"], "1 item carries it. It stays in the library without it.");
    EXPECT_EQ((*done)["before"], true) << "nothing is deleted before the confirmation";
    EXPECT_EQ((*done)["gone"], true);
    EXPECT_EQ((*done)["tags"], Json::array());
    app.snapshots("main", "tags-deleted");
  });
  EXPECT_EQ(running.run(), 0);
}

// Ctrl K opens the palette with its actions and the library's items already in the first frame
// painted after the key, in the library and in Settings: nothing waits for a reply first.
TEST_F(WindowLibrary, ThePaletteShowsItsEntriesInItsFirstFrame) {
  const fs::path clip = home.path() / "Standup.mp4";
  auto made = run({.program = "ffmpeg",
                   .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=1", "-f",
                            "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                            "-c:a", "aac", "-shortest", clip.string()}});
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  RunningApp running([&](RunningApp& app) {
    library_shown(app);
    if (::testing::Test::HasFatalFailure()) return;
    auto done = app.page("main", "await call('import_media', { paths: [" + Json(clip.string()).dump() + "] });" + R"(
      await until('the item in the library', () => document.querySelector('.qo-card'));
      const open = async () => {
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true }));
        await new Promise((r) => requestAnimationFrame(() => r()));
        const lists = [...document.querySelectorAll('.qo-palette-list')];
        const seen = { open: lists.length > 0,
                       actions: document.querySelectorAll('.qo-palette-list[aria-label="Actions"] [role="option"]').length,
                       recordings: [...document.querySelectorAll('.qo-palette-list[aria-label="Recordings"] [role="option"]')]
                         .map((o) => o.textContent.trim()) };
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        await until('the palette closed', () => !document.querySelector('.qo-palette-list'));
        return seen;
      };
      const library = await open();
      await press(document.querySelector('.qo-rail-item[data-nav="settings"]'), 'Settings');
      await until('Settings', () => !document.querySelector('.qo-view-library') || document.querySelector('.qo-rail-item[data-nav="settings"][aria-current]'));
      const settings = await open();
      return { library, settings };)");
    ASSERT_TRUE(done) << done.error();
    for (const char* where : {"library", "settings"}) {
      const Json& seen = (*done)[where];
      EXPECT_EQ(seen["open"], true) << where;
      EXPECT_GT(seen["actions"].get<int>(), 0) << where << ": " << seen.dump();
      EXPECT_EQ(seen["recordings"], Json::array({"Standup"})) << where << ": " << seen.dump();
    }
  });
  EXPECT_EQ(running.run(), 0);
}

// A library database of 300 items with one of its media_items pages flipped.
void damaged_library(const fs::path& db_path, const fs::path& media_root) {
  {
    auto store = core::open_store(db_path, media_root);
    ASSERT_TRUE(store) << store.error().text();
    auto filled = (*store)->write().with([](sqlite::Database& db) {
      return db.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
          "INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, r2_state, created_at, updated_at) "
          "SELECT printf('item-%04d', i), printf('sha-%04d', i), printf('item-%04d.mp4', i), 'video', 'video/mp4', "
          "printf('Weekly sync %d', i), 'import', 'local', '2024-01-01', '2024-01-01' FROM n");
    });
    ASSERT_TRUE(filled) << filled.error();
  }
  quorvane::testing::flip_page_of(db_path, "media_items");
}

// A library database with a damaged page of items: the window says the library is damaged, names
// the copy kept of it and offers its repair above what still reads, and never says it is empty.
TEST_F(WindowLibrary, ADamagedDatabaseIsSaidInsteadOfAnEmptyLibrary) {
  make_library_folders();
  damaged_library(db_path, media_root);
  if (::testing::Test::HasFatalFailure()) return;
  // The check reads the file at once instead of after its wait, so the damage is met whatever
  // the first page happens to read.
  ::setenv("QUORVANE_DATABASE_CHECK", "now", 1);
  RunningApp running([&](RunningApp& app) {
    library_shown(app);
    if (::testing::Test::HasFatalFailure()) return;
    auto shown = app.page("main", R"(
      await until('the damage notice', () => /The library database is damaged/.test(document.body.textContent), 120);
      await until('its repair', () => byText('Repair library'));
      await sleep(300);
      return { text: document.body.textContent, alert: document.querySelector('[role="alert"]')?.textContent ?? null };)");
    ASSERT_TRUE(shown) << shown.error();
    const std::string text = (*shown)["text"].get<std::string>();
    EXPECT_EQ(text.find("Your library is empty"), std::string::npos) << text;
    ASSERT_TRUE((*shown)["alert"].is_string()) << shown->dump();
    EXPECT_NE((*shown)["alert"].get<std::string>().find(db_path.string() + ".damaged-"), std::string::npos)
        << "the notice names the kept copy: " << shown->dump();
    app.snapshots("main", "damaged-database");
  });
  EXPECT_EQ(running.run(), 0);
  ::unsetenv("QUORVANE_DATABASE_CHECK");
}

// The start after a repair puts the rebuilt library in place and says what it recovered, until
// the user dismisses it (the repair's own reply is lost to the restart).
TEST_F(WindowLibrary, TheStartAfterARepairSaysWhatItRecovered) {
  make_library_folders();
  const fs::path damaged = data_dir / "app.db.damaged-20261225-050000";
  damaged_library(damaged, media_root);
  if (::testing::Test::HasFatalFailure()) return;
  auto recovered = core::recover_database(damaged, core::recovered_name(db_path));
  ASSERT_TRUE(recovered) << recovered.error();
  ASSERT_LT(recovered->items, 300);
  RunningApp running([&](RunningApp& app) {
    library_shown(app);
    if (::testing::Test::HasFatalFailure()) return;
    auto shown = app.page("main", R"(
      await until('the repair notice', () => /The library was repaired/.test(document.body.textContent), 120);
      const banner = [...document.querySelectorAll('.qo-banner')].find((b) => /The library was repaired/.test(b.textContent));
      return { said: banner?.textContent ?? null };)");
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE((*shown)["said"].is_string()) << shown->dump();
    const std::string said = (*shown)["said"].get<std::string>();
    EXPECT_NE(said.find(fmt::format("{} items recovered; 1 damaged part could not be read", recovered->items)),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(damaged.string()), std::string::npos) << said;
    app.snapshots("main", "repaired-database");
    auto dismissed = app.page("main", R"(
      byText('Dismiss').click();
      await until('the notice gone', () => !/The library was repaired/.test(document.body.textContent), 40);
      return true;)");
    EXPECT_TRUE(dismissed) << dismissed.error();
  });
  EXPECT_EQ(running.run(), 0);
}

}  // namespace
