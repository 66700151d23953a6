#include "run_app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "app_subsystems.hpp"
#include "commands/dispatcher.hpp"
#include "commands/relaunch.hpp"
#include "core/app_state.hpp"
#include "desktop/deep_links.hpp"
#include "desktop/startup_windows.hpp"
#include "desktop/library_window.hpp"
#include "desktop/subsystem.hpp"
#include "frontend/embedded_assets.hpp"
#include "runtime/clock.hpp"
#include "runtime/exit_kills.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/log.hpp"
#include "runtime/quitting.hpp"
#include "runtime/sqlite.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/headless_shell.hpp"
#include "shell/main_window.hpp"
#include "shell/test_bridge.hpp"
#include "runtime/xdg_dirs.hpp"
#include "startup/setup_app.hpp"
#include "windowed_platform.hpp"

namespace quorvane {
namespace {

using logging::Area;

constexpr const char* kUsage =
    "Usage: quorvane [--headless] [--help]\n"
    "\n"
    "Records the screen and keeps recordings, imported files and pasted links in a\n"
    "searchable library.\n"
    "\n"
    "Options:\n"
    "  --headless   run without a window or a display\n"
    "  --help       show this text and exit\n"
    "\n"
    "Environment:\n"
    "  QUORVANE_HEADLESS=1         the same as --headless\n"
    "  QUORVANE_TEST_BRIDGE=PORT   when headless, serve the page and its commands on\n"
    "                              http://127.0.0.1:PORT/ (0: any free port); the port and\n"
    "                              its key are written to test-bridge.json in the data folder\n"
    "  QUORVANE_MCP_PORT=PORT      serve the endpoint for AI agents on this port instead of\n"
    "                              4320 (0: any free port; the log names it)\n"
    "  QUORVANE_COMPANION_PORT=PORT  start the companion server on this port instead of 4319\n"
    "  QUORVANE_CAPTURE_SOURCE=synthetic  record a generated picture and tone instead of the\n"
    "                              X display, the sound server and the camera\n"
    "  XDG_DATA_HOME               the data folder is $XDG_DATA_HOME/org.quorvane.quorvane\n"
    "                              (default ~/.local/share/org.quorvane.quorvane); it holds\n"
    "                              the library database app.db\n";

bool has_argument(int argc, char** argv, std::string_view wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == wanted) return true;
  }
  return false;
}

// The quorvane:// links a launch was handed (by the desktop's scheme handler).
std::vector<std::string> launch_links(int argc, char** argv) {
  std::vector<std::string> links;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("quorvane:")) links.emplace_back(argv[i]);
  }
  return links;
}

// The tray, the record shortcut and the main-window fall-back belong to the windowed shell.
desktop::DesktopPlatform desktop_platform(const WindowedPlatform* windowed) {
  desktop::DesktopPlatform platform;
  platform.companion_folder = std::filesystem::path(QUORVANE_COMPANION_DIR);
  if (windowed == nullptr) return platform;
  platform.make_tray = [windowed](std::function<void(std::string)> on_menu) -> Result<std::unique_ptr<desktop::TrayPort>> {
    auto data_dir = xdg::app_data_dir();
    if (!data_dir) return fail(data_dir.error());
    return windowed->make_tray(*data_dir / "tray", std::move(on_menu));
  };
  platform.register_shortcut = windowed->bind_record_shortcut;
  platform.main_window_fallback = true;
  platform.tray_host = windowed->tray_shown;
  platform.tray_docking = windowed->xembed_tray_running;
  return platform;
}

bool want_headless(int argc, char** argv) {
  if (has_argument(argc, argv, "--headless")) return true;
  const char* env = std::getenv("QUORVANE_HEADLESS");
  return env != nullptr && std::strcmp(env, "1") == 0;
}

std::optional<std::filesystem::path> library_folder_of(shell::Shell& app) {
  auto state = app.state().get<core::AppState>();
  if (!state || !state->store) return std::nullopt;
  return state->store->media_root();
}

// What the page is told it may call.
std::vector<std::string> command_names(const commands::Dispatcher& dispatcher) {
  auto names = dispatcher.registered();
  return {names.begin(), names.end()};
}

struct RunningBridge {
  std::unique_ptr<shell::TestBridge> bridge;
  std::optional<std::filesystem::path> address_file;  // test-bridge.json, when it was written

  // The address file outlives nothing it describes.
  void stop() {
    if (bridge) bridge->stop();
    std::error_code ignored;
    if (address_file) std::filesystem::remove(*address_file, ignored);
  }
};

// The loopback test bridge runs only when QUORVANE_TEST_BRIDGE names a port (0: any). Its
// address and key go to test-bridge.json in the data folder, readable by this user only.
RunningBridge start_test_bridge(shell::HeadlessShell& app, commands::Dispatcher& dispatcher) {
  const char* port_text = std::getenv("QUORVANE_TEST_BRIDGE");
  if (port_text == nullptr) return {};
  shell::TestBridgeOptions options;
  options.port = static_cast<uint16_t>(std::strtoul(port_text, nullptr, 10));
  options.assets = [](std::string_view path) -> std::optional<shell::BridgeAsset> {
    const EmbeddedAsset* asset = find_embedded_asset(path);
    if (asset == nullptr) return std::nullopt;
    return shell::BridgeAsset{std::string(asset->mime_type), decompress_asset(*asset)};
  };
  options.dispatch = [&dispatcher](ipc::Invoke invoke) { dispatcher.dispatch(std::move(invoke)); };
  options.library_folder = [&app] { return library_folder_of(app); };
  options.command_names = [&dispatcher] { return command_names(dispatcher); };
  auto bridge = std::make_unique<shell::TestBridge>(app, options);
  auto port = bridge->start();
  if (!port) {
    logging::log(Area::App, "{}", port.error());
    return {};
  }
  RunningBridge running{std::move(bridge), std::nullopt};
  if (auto data_dir = xdg::app_data_dir()) {
    auto path = *data_dir / "test-bridge.json";
    auto temporary = path;
    temporary += ".tmp";
    {
      std::ofstream out(temporary);
      out << nlohmann::json{{"port", *port}, {"key", app.invoke_key()}}.dump();
    }
    ::chmod(temporary.c_str(), 0600);
    std::filesystem::rename(temporary, path);
    running.address_file = path;
  }
  logging::log(Area::App, "test bridge on http://127.0.0.1:{}/", *port);
  return running;
}

// SIGINT and SIGTERM end the event loop like a quit. Libraries start threads of their own, so
// the handler only writes to a pipe; a watcher thread turns that into the shell's exit.
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int signal_number) {
  unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] auto written = ::write(quit_pipe[1], &byte, 1);
}

void quit_on_signals(shell::Shell& app) {
  if (::pipe2(quit_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::thread([&app] {
    unsigned char received = 0;
    while (::read(quit_pipe[0], &received, 1) < 0 && errno == EINTR) {
    }
    logging::log(Area::App, "quitting on signal {}", received);
    mark_quitting();
    app.exit(0);
  }).detach();
}

// Once the loop has ended, stopping what still runs gets this long; a quit never hangs on it.
constexpr std::chrono::seconds kQuitLimit{10};

void end_within(std::chrono::seconds limit, int code) {
  std::thread([limit, code] {
    std::this_thread::sleep_for(limit);
    logging::log(Area::App, "quit: still stopping after {} s; ending now", limit.count());
    kill_listed_children();
    std::_Exit(code);
  }).detach();
}

}  // namespace

int run_app(int argc, char** argv, RunHooks hooks) {
  // ggml reads it on platforms with Metal; harmless elsewhere. Set before any thread exists.
  if (setenv("GGML_METAL_NO_RESIDENCY", "1", 1) != 0) std::abort();
  // A reader that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  give_large_allocations_their_own_pages();

  if (has_argument(argc, argv, "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool headless = want_headless(argc, argv);
  RealClock clock;
  TaskRuntime runtime(clock);
  std::unique_ptr<shell::Shell> app;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  auto dispatch = [&dispatcher](ipc::Invoke invoke) { dispatcher->dispatch(std::move(invoke)); };

  shell::HeadlessShell* headless_shell = nullptr;
  const WindowedPlatform* windowed = nullptr;
  if (headless) {
    auto shell = std::make_unique<shell::HeadlessShell>();
    headless_shell = shell.get();
    app = std::move(shell);
  } else {
    auto loaded = hooks.windowed ? hooks.windowed() : load_windowed_platform();
    if (!loaded) {
      std::fprintf(stderr, "error while building quorvane: %s (try --headless)\n", loaded.error().c_str());
      return 1;
    }
    windowed = *loaded;
    if (!windowed->open_display(&argc, &argv)) {
      std::fprintf(stderr, "error while building quorvane: cannot open the display (try --headless)\n");
      return 1;
    }
    shell::GtkShellOptions options;
    options.dispatch = dispatch;
    options.library_folder = [&app] { return library_folder_of(*app); };
    options.runtime = &runtime;
    options.on_reopen = [&app] { shell::focus_main_window(*app); };
    options.launch_links = launch_links(argc, argv);
    options.on_app_menu = [&app](const std::string& id) { desktop::on_app_menu_event(*app, id); };
    options.on_open = [&app](std::vector<std::string> links) {
      (void)app->emit_all(desktop::kDeepLinkEvent, nlohmann::json(links));
    };
    options.command_names = [&dispatcher] { return command_names(*dispatcher); };
    app = windowed->make_shell(std::move(options));
  }
  const startup::SubsystemList subsystems = app_subsystems(clock, runtime, desktop_platform(windowed));

  dispatcher = std::make_unique<commands::Dispatcher>(*app, runtime);
  startup::register_commands(subsystems, *dispatcher);
  auto restart = std::make_shared<commands::RestartRequest>();
  app->state().manage(restart);
  quit_on_signals(*app);

  RunningBridge bridge;
  int code = app->run([&] {
    // In the windowed app nobody reads standard error: the reason is shown before the exit.
    auto give_up = [&](const std::string& line, const std::string& reason) {
      std::fprintf(stderr, "%s\n", line.c_str());
      startup::give_up_start(*app, reason,
                             windowed == nullptr ? std::function<void(const std::string&)>() : windowed->show_start_failure);
    };
    if (auto created = app->create_window(shell::main_window_config()); !created) {
      give_up("error while building quorvane: " + created.error(), created.error());
      return;
    }
    if (auto setup = startup::setup_app(*app, subsystems); !setup) {
      give_up("Failed to setup app: " + setup.error(), setup.error());
      return;
    }
    if (headless_shell != nullptr) bridge = start_test_bridge(*headless_shell, *dispatcher);
    logging::log(Area::App, "ready ({})", headless ? "headless" : "windowed");
    if (hooks.on_ready) hooks.on_ready(*app);
  });
  // However the loop ended (a signal, the tray's Quit, the last window), nothing new starts now.
  mark_quitting();
  end_within(kQuitLimit, code);
  bridge.stop();
  startup::stop_subsystems(subsystems);
  // Whatever query still runs ends now, so the tasks waited for below end too.
  sqlite::interrupt_all();
  runtime.shutdown();
  if (restart->requested) {
    auto restarted = commands::reexec_self();
    logging::log(Area::App, "{}", restarted.error());
  }
  return code;
}

}  // namespace quorvane
