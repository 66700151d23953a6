#include "desktop/library_window.hpp"

#include <gio/gio.h>

#include "commands/replies.hpp"
#include "recording/recording_session.hpp"
#include "runtime/log.hpp"
#include "shell/main_window.hpp"

namespace quorvane::desktop {

using logging::Area;

namespace {

constexpr int kWatcherTimeoutMs = 1000;

struct QuitArgs {
  std::optional<bool> confirmed;
};
const auto& record_reader(std::type_identity<QuitArgs>) {
  static const auto reader = RecordReader<QuitArgs>("QuitArgs").field("confirmed", &QuitArgs::confirmed);
  return reader;
}

}  // namespace

bool status_notifier_host_registered() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

bool recording_live(shell::Shell& app) {
  auto session = app.state().get<recording::RecordingSession>();
  return session && session->extension_state().value("recording", false);
}

bool request_quit(shell::Shell& app) {
  if (!recording_live(app)) {
    app.exit(0);
    return true;
  }
  shell::show_main_window(app);
  (void)app.emit_to(shell::kMainWindowLabel, "app:confirm-quit", nullptr);
  return false;
}

void stop_and_quit(shell::Shell& app) {
  if (auto session = app.state().get<recording::RecordingSession>(); session && recording_live(app)) {
    // Finished here, not in the background: the quit would otherwise end it half-way.
    if (auto job = session->stop_recording()) {
      (void)session->finish_stopped(std::move(*job));
    } else {
      logging::log(Area::App, "quit: the recording did not stop: {}", job.error());
    }
  }
  app.exit(0);
}

void install_library_window_close(shell::Shell& app, LibraryWindowRules rules) {
  (void)app.set_window_event_handler(shell::kMainWindowLabel, [&app, rules](const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return false;
    // The window is never destroyed: a hidden one comes back, and a quit takes it down.
    if (rules.tray_host && rules.tray_host()) {
      (void)app.hide(shell::kMainWindowLabel);
    } else {
      request_quit(app);
    }
    return true;
  });
}

void register_quit_command(commands::Dispatcher& dispatcher) {
  // Blocking: a confirmed quit waits for the recording's stop.
  dispatcher.add_blocking("quit_app", [](commands::CommandContext& ctx, const QuitArgs& args) -> commands::Reply {
    bool quitting = true;
    if (args.confirmed.value_or(false)) {
      stop_and_quit(ctx.app());
    } else {
      quitting = request_quit(ctx.app());
    }
    nlohmann::ordered_json out;
    out["quitting"] = quitting;
    return out;
  });
}

}  // namespace quorvane::desktop

