#include "desktop/subsystem.hpp"

#include "core/app_state.hpp"
#include "desktop/deep_links.hpp"
#include "desktop/library_window.hpp"
#include "desktop/startup_windows.hpp"
#include "overlays/overlays.hpp"
#include "recording/recording_session.hpp"
#include "recording/start_request.hpp"
#include "runtime/log.hpp"
#include "runtime/xdg_dirs.hpp"
#include "shell/main_window.hpp"

namespace quorvane::desktop {

namespace {

// Runs `body` over the recording session, or fails as the commands do without one.
template <class F>
std::function<Status()> on_session(shell::Shell& app, F body) {
  return [&app, body]() -> Status {
    auto session = app.state().get<recording::RecordingSession>();
    if (!session) return fail("recording control is not available");
    return body(*session);
  };
}

struct Running {
  std::shared_ptr<Tray> tray;
  std::optional<Companion> companion;
  shell::ListenerId capture_listener = 0;
  shell::ListenerId link_listener = 0;
  shell::Shell* app = nullptr;
};

}  // namespace

TrayActions tray_actions(shell::Shell& app) {
  TrayActions actions;
  actions.capture_start = on_session(app, [](recording::RecordingSession& session) -> Status {
    auto request = recording::check_start_args({});
    if (!request) return fail(request.error());
    return session.start(*request);
  });
  actions.capture_pause = on_session(app, [](recording::RecordingSession& s) { return s.pause(); });
  actions.capture_resume = on_session(app, [](recording::RecordingSession& s) { return s.resume(); });
  actions.capture_stop = on_session(app, [](recording::RecordingSession& s) { return s.stop(); });
  actions.show_popover = [&app] {
    if (auto overlays = app.state().get<overlays::Overlays>()) overlays->show_companion(std::nullopt);
  };
  actions.focus_main = [&app] { shell::focus_main_window(app); };
  actions.quit = [&app] { app.exit(0); };
  return actions;
}

startup::SubsystemRecord subsystem(TaskRuntime& runtime, DesktopPlatform platform) {
  auto running = std::make_shared<Running>();
  return {
      .name = "desktop",
      .register_commands = register_quit_command,
      .prepare =
          [running, folder = platform.companion_folder](startup::StartContext& context) {
            if (!folder) return;
            auto data_dir = xdg::app_data_dir();
            if (!data_dir) return;
            CompanionOptions options;
            options.folder = *folder;
            options.database = *data_dir / "app.db";
            options.library_folder = context.store.media_root();
            running->companion = start_companion(options);
          },
      .build_windows =
          [&runtime, running, platform](startup::StartContext& context) -> Status {
            shell::Shell& app = context.app;
            running->app = &app;
            if (platform.make_tray) {
              std::weak_ptr<Running> weak = running;
              auto port = platform.make_tray([weak](std::string id) {
                if (auto live = weak.lock(); live && live->tray) live->tray->on_menu_event(id);
              });
              if (!port) return fail(port.error());
              running->tray = std::make_shared<Tray>(app, runtime, std::move(*port), tray_actions(app));
              if (auto built = running->tray->build(); !built) return built;
              // Managed, so what chooses a menu entry can be driven without a tray host.
              app.state().manage(running->tray);
              running->capture_listener = app.listen("capture:state", [&app, weak](const nlohmann::json& payload) {
                TrayPhase phase{payload.value("recording", false), payload.value("paused", false),
                                payload.value("starting", false)};
                app.post_main([weak, phase] {
                  if (auto live = weak.lock(); live && live->tray) live->tray->update_tray_state(phase);
                });
              });
            }
            if (platform.tray_host) {
              install_library_window_close(app, {.tray_host = platform.tray_host});
              if (!platform.tray_host() && !(platform.tray_docking && platform.tray_docking())) {
                // Said once: nothing on this desktop shows the tray's controls.
                logging::log(logging::Area::App,
                             "tray: no StatusNotifier host on the session bus and no XEmbed tray; the recording "
                             "controls are in the library window's banner and the popover, and closing the library "
                             "window quits");
                app.set_page_global("__QO_NO_TRAY__", true);
              }
            }
            if (platform.main_window_fallback) arm_main_window_fallback(app);
            register_record_shortcut(app, platform.register_shortcut, [&app] {
              if (auto overlays = app.state().get<overlays::Overlays>()) overlays->on_record_shortcut();
            });
            running->link_listener =
                app.listen(kDeepLinkEvent, [&app](const nlohmann::json& payload) { handle_deep_link(app, payload); });
            return {};
          },
      .stop =
          [running] {
            if (running->app != nullptr) {
              running->app->unlisten(running->capture_listener);
              running->app->unlisten(running->link_listener);
            }
            running->tray.reset();
            // The companion goes with the application.
            running->companion.reset();
          },
  };
}

}  // namespace quorvane::desktop
