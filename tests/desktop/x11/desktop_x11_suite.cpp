// The desktop's ways in under Xvfb with a window manager and a private session bus: the tray is
// registered as a StatusNotifierItem with a watcher that speaks the real protocol and its
// exported menu is read back with gdbus, or docks with a stand-in XEmbed tray where no watcher
// runs, and its images show on light and dark panels; Super+Shift+R pressed with xdotool toggles the popover;
// and a quorvane:// link opened with xdg-open reaches the running instance.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/deep_links.hpp"
#include "desktop/desktop_gtk.hpp"
#include "desktop/tray.hpp"
#include "overlays/overlays.hpp"
#include "runtime/clock.hpp"
#include "runtime/subprocess.hpp"
#include "shell/gtk_shell.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "x11/standin_tray.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

// Runs `fn` on the shell's main thread and waits for it.
template <class F>
auto on_main(shell::Shell& app, F fn) {
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  auto answer = done->get_future();
  app.post_main([done, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      done->set_value();
    } else {
      done->set_value(fn());
    }
  });
  return answer.get();
}

// Runs `scenario` on its own thread while the shell's loop runs.
void run_in_shell(const std::string& application_id,
                  const std::function<void(shell::GtkShellOptions&)>& configure,
                  const std::function<void(shell::GtkShell&, TaskRuntime&)>& scenario) {
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  shell::GtkShellOptions options;
  options.application_id = application_id;
  options.dispatch = [](ipc::Invoke) {};
  options.runtime = &runtime;
  if (configure) configure(options);
  shell::GtkShell app(options);
  std::thread worker;
  app.run([&] {
    worker = std::thread([&] {
      scenario(app, runtime);
      app.exit(0);
    });
  });
  worker.join();
  runtime.shutdown();
}

Result<std::string> gdbus(std::vector<std::string> args) {
  SubprocessOptions call;
  call.program = "gdbus";
  call.args = {"call", "--session"};
  call.args.insert(call.args.end(), args.begin(), args.end());
  call.time_limit = quorvane::testing::scaled(20s);
  auto done = run(call);
  if (!done) return fail(done.error());
  if (!done->success()) return fail(done->stderr_text);
  return done->stdout_text;
}

// A StatusNotifierWatcher as desktop panels run it: items register with it by object path.
class FakeWatcher {
 public:
  FakeWatcher() {
    info_ = g_dbus_node_info_new_for_xml(quorvane::testing::kStatusNotifierWatcherXml, nullptr);
    owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                            &FakeWatcher::on_bus, &FakeWatcher::on_name, nullptr, this, nullptr);
  }
  ~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_node_info_unref(info_);
  }
  bool named() {
    std::lock_guard lock(mutex_);
    return named_;
  }
  // The registered item: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mutex_);
    return item_;
  }

 private:
  static void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", self->info_->interfaces[0], &vtable, self,
                                      nullptr, nullptr);
  }
  static void on_name(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    std::lock_guard lock(self->mutex_);
    self->named_ = true;
  }
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::string path = service != nullptr && service[0] == '/' ? service : "/StatusNotifierItem";
      std::lock_guard lock(self->mutex_);
      self->item_ = std::make_pair(std::string(sender), path);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    if (self->item_) g_variant_builder_add(&items, "s", (self->item_->first + self->item_->second).c_str());
    return g_variant_builder_end(&items);
  }

  GDBusNodeInfo* info_ = nullptr;
  guint owner_ = 0;
  std::mutex mutex_;
  bool named_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

// The labels of the exported menu in order, "!" marking disabled entries.
std::vector<std::string> exported_entries(const std::string& layout) {
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (true) {
    const auto start = layout.find('{', at);
    if (start == std::string::npos) break;
    const auto end = layout.find('}', start);
    if (end == std::string::npos) break;
    const std::string props = layout.substr(start, end - start);
    at = end;
    const auto label = props.find("'label': <'");
    if (label == std::string::npos) continue;
    const auto from = label + 11;
    std::string text = props.substr(from, props.find("'>", from) - from);
    if (props.find("'enabled': <false>") != std::string::npos) text = "!" + text;
    entries.push_back(text);
  }
  return entries;
}

TEST(DesktopX11, TrayIsAStatusNotifierItemWithThePartsMenu) {
  quorvane::testing::TempDir icons;
  run_in_shell("org.quorvane.tray" + std::to_string(getpid()), nullptr, [&](shell::GtkShell& app, TaskRuntime& runtime) {
    auto watcher = on_main(app, [] { return std::make_shared<FakeWatcher>(); });
    ASSERT_TRUE(wait_until([&] { return watcher->named(); }));
    auto tray = on_main(app, [&]() -> std::shared_ptr<desktop::Tray> {
      auto port = desktop::make_appindicator_tray(icons.path(), [](std::string) {});
      if (!port) return nullptr;
      auto made = std::make_shared<desktop::Tray>(app, runtime, std::move(*port), desktop::TrayActions{});
      return made->build() ? made : nullptr;
    });
    ASSERT_TRUE(tray);
    EXPECT_TRUE(fs::exists(icons.path() / "quorvane-tray-idle.png"));
    EXPECT_TRUE(fs::exists(icons.path() / "quorvane-tray-recording.png"));
    ASSERT_TRUE(wait_until([&] { return watcher->item().has_value(); })) << "the item registered with the watcher";
    const auto [bus_name, path] = *watcher->item();

    auto property = [&](const std::string& name) {
      return gdbus({"--dest", bus_name, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                    "org.kde.StatusNotifierItem", name});
    };
    auto menu_path = property("Menu");
    ASSERT_TRUE(menu_path) << menu_path.error();
    const auto quote = menu_path->find('\'');
    ASSERT_NE(quote, std::string::npos) << *menu_path;
    const std::string menu = menu_path->substr(quote + 1, menu_path->find('\'', quote + 1) - quote - 1);
    auto layout = [&] {
      return gdbus({"--dest", bus_name, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "0",
                    "int32 -1", "[]"});  // "-1" alone would read as an option
    };
    auto idle = layout();
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_EQ(exported_entries(*idle),
              (std::vector<std::string>{"Record full screen", "Record window\u2026", "Record custom size",
                                        "!Pause recording", "!Resume recording", "!Stop recording", "Open library",
                                        "Quit quorvane"}))
        << *idle;
    auto title = property("Title");
    ASSERT_TRUE(title);
    EXPECT_NE(title->find("<'quorvane'>"), std::string::npos) << *title;
    // The host paints the symbolic image in its panel's colours.
    auto idle_icon = property("IconName");
    ASSERT_TRUE(idle_icon);
    EXPECT_NE(idle_icon->find("<'quorvane-tray-idle-symbolic'>"), std::string::npos) << *idle_icon;

    on_main(app, [&] { tray->update_tray_state({true, false, false}); });
    EXPECT_TRUE(wait_until([&] {
      auto recording = layout();
      return recording && exported_entries(*recording) ==
                              std::vector<std::string>{"!Record full screen", "!Record window\u2026",
                                                       "!Record custom size", "Pause recording", "!Resume recording",
                                                       "Stop recording", "Open library", "Quit quorvane"};
    }));
    EXPECT_TRUE(wait_until([&] {
      auto t = property("Title");
      return t && t->find("quorvane \u2014 recording") != std::string::npos;
    }));
    auto icon = property("IconName");
    ASSERT_TRUE(icon);
    EXPECT_NE(icon->find("quorvane-tray-recording"), std::string::npos) << *icon;
    on_main(app, [&] {
      tray.reset();
      watcher.reset();
    });
  });
}

// Where no StatusNotifier watcher runs the icon falls back to an XEmbed tray (trayer, tint2,
// stalonetray): it counts as shown once a tray manager holds the selection and took the icon in,
// not while no manager runs or one left the icon where it was.
TEST(DesktopX11, AnXEmbedTrayThatTookTheIconInCountsAsATray) {
  quorvane::testing::TempDir icons;
  run_in_shell("org.quorvane.xembed" + std::to_string(getpid()), nullptr, [&](shell::GtkShell& app, TaskRuntime& runtime) {
    EXPECT_FALSE(on_main(app, [] { return desktop::tray_shown(); })) << "no watcher and no tray manager";
    EXPECT_FALSE(on_main(app, [] { return desktop::xembed_tray_running(); }));
    struct Case {
      const char* what;
      bool takes_icons;
    };
    for (const Case& c : {Case{"a tray that leaves the icon out", false}, Case{"a tray that takes it in", true}}) {
      SCOPED_TRACE(c.what);
      quorvane::testing::StandInTray panel(c.takes_icons);
      ASSERT_TRUE(panel.running());
      ASSERT_TRUE(wait_until([&] { return on_main(app, [] { return desktop::xembed_tray_running(); }); }));
      auto tray = on_main(app, [&]() -> std::shared_ptr<desktop::Tray> {
        auto port = desktop::make_appindicator_tray(icons.path(), [](std::string) {});
        if (!port) return nullptr;
        auto made = std::make_shared<desktop::Tray>(app, runtime, std::move(*port), desktop::TrayActions{});
        return made->build() ? made : nullptr;
      });
      ASSERT_TRUE(tray);
      ASSERT_TRUE(wait_until([&] { return panel.dock_requests() > 0; })) << "the icon asked the tray to dock";
      if (c.takes_icons) {
        EXPECT_TRUE(wait_until([&] { return on_main(app, [] { return desktop::tray_shown(); }); }));
      } else {
        EXPECT_FALSE(on_main(app, [] { return desktop::tray_shown(); }));
      }
      on_main(app, [&] { tray.reset(); });
    }
  });
}

// What a pixel of the image shows over a panel of grey `panel` (0 black, 1 white), 0..1.
double over(cairo_surface_t* image, int x, int y, double panel) {
  const auto* row = cairo_image_surface_get_data(image) + y * cairo_image_surface_get_stride(image);
  const std::uint32_t argb = reinterpret_cast<const std::uint32_t*>(row)[x];
  const double alpha = ((argb >> 24) & 0xFF) / 255.0;
  // Premultiplied: the colour channels already carry the alpha.
  const double lum = (0.2126 * ((argb >> 16) & 0xFF) + 0.7152 * ((argb >> 8) & 0xFF) + 0.0722 * (argb & 0xFF)) / 255.0;
  return lum + (1 - alpha) * panel;
}

// The tray images stand out from light and dark panels alike, at the size a panel shows them
// (22 points, 44 pixels at scale 2) and scaled down to 22 pixels at scale 1.
TEST(DesktopX11, TheTrayImagesShowOnLightAndDarkPanels) {
  quorvane::testing::TempDir icons;
  ASSERT_TRUE(desktop::write_tray_icons(icons.path()));
  EXPECT_TRUE(fs::exists(icons.path() / (std::string(desktop::kIdleSymbolicIconName) + ".svg")));
  for (const char* name : {desktop::kIdleIconName, desktop::kRecordingIconName}) {
    cairo_surface_t* full = cairo_image_surface_create_from_png((icons.path() / (std::string(name) + ".png")).c_str());
    ASSERT_EQ(cairo_surface_status(full), CAIRO_STATUS_SUCCESS) << name;
    cairo_surface_t* half = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 22, 22);
    cairo_t* cr = cairo_create(half);
    cairo_scale(cr, 0.5, 0.5);
    cairo_set_source_surface(cr, full, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(half);
    for (cairo_surface_t* image : {full, half}) {
      const int size = cairo_image_surface_get_width(image);
      for (const double panel : {0.0, 0.12, 0.93, 1.0}) {
        int standing_out = 0;
        for (int y = 0; y < size; ++y) {
          for (int x = 0; x < size; ++x) standing_out += std::abs(over(image, x, y, panel) - panel) > 0.4 ? 1 : 0;
        }
        // A tenth of the square: the glyph's ring and triangle, not a stray edge.
        EXPECT_GT(standing_out, size * size / 10) << name << " at " << size << " px on a panel of grey " << panel;
      }
    }
    cairo_surface_destroy(half);
    cairo_surface_destroy(full);
  }
}

TEST(DesktopX11, SuperShiftRTogglesThePopover) {
  run_in_shell("org.quorvane.shortcut" + std::to_string(getpid()), nullptr, [](shell::GtkShell& app, TaskRuntime& runtime) {
    // The key grab of the second press takes the focus from the popover, which closes it as any
    // focus loss does; without the grace after a show that needs no waiting here.
    overlays::OverlayOptions options;
    options.timings.focus_grace = 0ms;
    auto overlays = std::make_shared<overlays::Overlays>(app, runtime, options);
    ASSERT_TRUE(overlays->build_popover());
    std::atomic<int> presses{0};
    auto bound = on_main(app, [&] {
      return desktop::bind_record_shortcut([&, overlays] {
        ++presses;
        overlays->on_record_shortcut();
      });
    });
    ASSERT_TRUE(bound) << bound.error();
    auto press = [] {
      auto done = run({.program = "xdotool", .args = {"key", "super+shift+r"}});
      ASSERT_TRUE(done && done->success()) << (done ? done->stderr_text : done.error());
    };
    auto visible = [&] {
      auto v = app.is_visible("popover");
      return v && *v;
    };
    // Once in many full runs the server dropped the first synthetic press right after the grab
    // (no call at all, while 20 of 20 lone runs passed): a press nothing received is sent again,
    // and said so. A press that arrives twice still fails below.
    int sent = 0;
    for (; sent < 3 && presses == 0; ++sent) {
      press();
      if (!wait_until([&] { return presses > 0; })) std::cerr << "no call for press " << sent + 1 << "\n";
    }
    EXPECT_TRUE(wait_until([&] { return visible(); })) << "the first press opens it; presses seen: " << presses;
    EXPECT_TRUE(wait_until([&] {
      auto focused = app.is_focused("popover");
      return focused && *focused;
    }));
    press();
    EXPECT_TRUE(wait_until([&] { return !visible(); })) << "the second press closes it";
    EXPECT_EQ(presses, 2) << "one call per press, none for the releases (" << sent + 1 << " sent)";
    overlays->stop();
  });
}

TEST(DesktopX11, ALinkOpenedOnTheDesktopReachesTheRunningInstance) {
  quorvane::testing::TempDir home;
  // The desktop entry scripts/run installs, pointing at this build, as this user's handler.
  const fs::path apps = home / "data" / "applications";
  fs::create_directories(apps);
  fs::create_directories(home / "config");
  {
    std::ifstream in(fs::path(SOURCE_DIR) / "scripts" / "org.quorvane.quorvane.desktop.in");
    std::stringstream text;
    text << in.rdbuf();
    std::string entry = text.str();
    entry.replace(entry.find("@EXEC@"), 6, QUORVANE_BINARY);
    std::ofstream(apps / "org.quorvane.quorvane.desktop") << entry;
    std::ofstream(home / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/quorvane=org.quorvane.quorvane.desktop\n";
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  std::atomic<shell::GtkShell*> running{nullptr};
  run_in_shell(
      "org.quorvane.quorvane",
      [&](shell::GtkShellOptions& options) {
        // As the application does: the links become the deep-link event its listener acts on.
        options.on_open = [&](std::vector<std::string> links) {
          {
            std::lock_guard lock(mutex);
            for (auto& l : links) opened.push_back(l);
          }
          if (auto* app = running.load()) (void)app->emit_all(desktop::kDeepLinkEvent, nlohmann::json(links));
        };
      },
      [&](shell::GtkShell& app, TaskRuntime&) {
        running = &app;
        app.listen(desktop::kDeepLinkEvent,
                   [&app](const nlohmann::json& payload) { desktop::handle_deep_link(app, payload); });
        app.listen("open-clip", [&](const nlohmann::json& payload) {
          std::lock_guard lock(mutex);
          opened.push_back("open-clip " + payload.dump());
        });
        {
          std::lock_guard lock(mutex);
          opened.clear();
        }
        SubprocessOptions open;
        open.program = "xdg-open";
        open.args = {"quorvane://open?media=0123456789ab&t=90500"};
        open.env = {{"XDG_DATA_HOME", (home / "data").string()},
                    {"XDG_CONFIG_HOME", (home / "config").string()},
                    {"XDG_DATA_DIRS", (home / "data").string() + ":/usr/share"},
                    {"HOME", home.path().string()}};
        open.env_remove = {"QUORVANE_HEADLESS"};
        open.time_limit = quorvane::testing::scaled(60s);
        auto done = run(open);
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(wait_until([&] {
          std::lock_guard lock(mutex);
          return opened.size() >= 2;
        }, 30s)) << done->stderr_text;
        std::lock_guard lock(mutex);
        EXPECT_EQ(opened, (std::vector<std::string>{"quorvane://open?media=0123456789ab&t=90500",
                                                    R"(open-clip {"atMs":90500,"mediaId":"0123456789ab"})"}));
      });
}

}  // namespace
