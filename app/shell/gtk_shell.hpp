#pragma once
// The windowed shell: GTK 3 windows holding WebKitGTK web views that show the embedded front
// end from the "quorvane" scheme, with library files served from the "media" scheme.
// Window operations may be called from any thread; they run on the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/invoke.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::shell {

struct GtkShellOptions {
  std::string application_id = "org.quorvane.quorvane";
  // Every call from a page, on the main thread.
  std::function<void(ipc::Invoke)> dispatch;
  // The library folder for media:// requests; nothing while start-up has not made it known.
  std::function<std::optional<std::filesystem::path>()> library_folder;
  // Media answers are made and streamed on its blocking pool.
  TaskRuntime* runtime = nullptr;
  // A second launch of the program asks the running one to come forward.
  std::function<void()> on_reopen;
  // Links handed to this launch (quorvane:// URLs), and the links any launch hands over: they
  // reach the first instance's on_open, on the main thread, after on_ready.
  std::vector<std::string> launch_links;
  std::function<void(std::vector<std::string>)> on_open;
  // The application menu's own items "Settings…" (id "preferences", Ctrl+,) and "Quit quorvane"
  // (id "quit", Ctrl+Q; without a handler it exits at once), on the main thread. Desktops that
  // show application menus show them; the keys work in every window.
  std::function<void(const std::string& id)> on_app_menu;
  // The dispatcher's commands, told to every page; the shell adds the ones it answers itself.
  std::function<std::vector<std::string>()> command_names;
  // Pages see WebKit's mock camera and microphone instead of real devices (display tests).
  bool mock_capture_devices = false;
};

class GtkShell : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  Status create_window(const WindowConfig& config) override;
  bool has_window(const std::string& label) const override;
  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status set_focus(const std::string& label) override;
  Status close(const std::string& label) override;
  Result<WindowSize> inner_size(const std::string& label) const override;
  Status set_inner_size(const std::string& label, WindowSize size) override;
  Status set_position(const std::string& label, LogicalPoint position) override;
  Result<PhysicalPosition> outer_position(const std::string& label) const override;
  Result<WindowSize> outer_size(const std::string& label) const override;
  Result<OuterFrame> outer_frame(const std::string& label) const override;
  Result<double> scale_factor(const std::string& label) const override;
  Result<bool> is_visible(const std::string& label) const override;
  Result<bool> shows_contents(const std::string& label) const override;
  Result<bool> is_focused(const std::string& label) const override;
  Result<std::optional<Monitor>> current_monitor(const std::string& label) const override;
  Result<std::vector<Monitor>> monitors() const override;
  Status set_ignore_cursor_events(const std::string& label, bool ignore) override;
  Status apply_native(const std::string& label, NativeSetting setting) override;
  std::optional<LogicalPoint> pointer_location() const override;
  Status set_window_event_handler(const std::string& label, WindowEventHandler handler) override;
  bool page_runs(const std::string& label) const override;

  void post_main(std::function<void()> fn) override;
  void post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  int run(std::function<void()> on_ready) override;
  void exit(int code) override;

  // Runs a script in a window's page and hands its JSON result (or error) to done, on the main
  // thread; promises are awaited. For the display tests.
  void run_script(const std::string& label, const std::string& body, std::function<void(Result<std::string>)> done);
  // Writes what a window's page shows now as a PNG file; done gets the outcome on the main
  // thread. For the display tests.
  void snapshot(const std::string& label, const std::filesystem::path& png, std::function<void(Status)> done);

 protected:
  void deliver(const std::string& label, const std::string& name, const std::string& payload_json) override;
  void page_global_set(const std::string& assignment) override;

 public:
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::shell
