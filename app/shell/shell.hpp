#pragma once
// The web-view shell the back end runs in: windows by label, events to the windows, listeners
// for events the windows send, the main-thread queue, and the managed-state registry.
// Two implementations: the GTK/WebKit one and a headless one (tests, servers).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "shell/state_registry.hpp"
#include "shell/window_geometry.hpp"

namespace quorvane::shell {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string route;  // page fragment after "index.html#"; empty for the default view
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool decorated = true;
  bool always_on_top = false;
  // Overlay windows: where to put it (points) before it is first shown, how the window manager
  // should treat it, and how it takes focus and clicks.
  std::optional<LogicalPoint> position;
  WindowKind kind = WindowKind::Normal;
  bool transparent = false;
  bool all_workspaces = false;
  bool focus_on_show = true;        // takes the focus when shown
  bool focusable = true;            // may take the focus at all
  bool accepts_first_click = true;  // a click on the inactive window also reaches the page
  // An image (URL) drawn under the page's transparent parts, filling the window: a still of the
  // screen beneath, where a transparent window cannot show it (no compositing manager). Empty: none.
  std::string backdrop;
  // Kept off the screen when shown until its page reports it has painted what it shows now
  // (plugin:window|painted): never an unpainted box or the state of its last showing first.
  bool reveal_when_painted = false;
};

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// A window's outer place and size, read together. The place is none where the desktop does not
// tell where its windows are (a Wayland compositor places them and keeps it to itself).
struct OuterFrame {
  std::optional<PhysicalPosition> position;
  WindowSize size;
};

using ListenerId = uint64_t;
using EventHandler = std::function<void(const nlohmann::json& payload)>;

class Shell {
 public:
  Shell();
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Windows. Every operation names its window by label and fails when there is none.
  virtual Status create_window(const WindowConfig& config) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status set_focus(const std::string& label) = 0;
  virtual Status close(const std::string& label) = 0;
  virtual Result<WindowSize> inner_size(const std::string& label) const = 0;  // physical pixels
  virtual Status set_inner_size(const std::string& label, WindowSize size) = 0;

  // Placement. Positions set are points; positions and sizes read are physical pixels. A
  // position read fails where the desktop does not tell where windows are; sizes are still read.
  virtual Status set_position(const std::string& label, LogicalPoint position) = 0;
  virtual Result<PhysicalPosition> outer_position(const std::string& label) const = 0;
  virtual Result<WindowSize> outer_size(const std::string& label) const = 0;
  // Both at one moment: a move and resize under way are never seen half done (the new size at
  // the old place). By default the two reads above.
  virtual Result<OuterFrame> outer_frame(const std::string& label) const;
  virtual Result<double> scale_factor(const std::string& label) const = 0;
  virtual Result<bool> is_visible(const std::string& label) const = 0;
  // Shown and its contents on the screen: false while a window shown with reveal_when_painted
  // still waits for its page's paint (the window system has it, a person sees none of it yet).
  // By default is_visible.
  virtual Result<bool> shows_contents(const std::string& label) const;
  virtual Result<bool> is_focused(const std::string& label) const = 0;
  // The monitor that holds most of the window; none when it is on no monitor.
  virtual Result<std::optional<Monitor>> current_monitor(const std::string& label) const = 0;
  // Every monitor, the primary one first.
  virtual Result<std::vector<Monitor>> monitors() const = 0;
  // Clicks pass through the window to what lies below it.
  virtual Status set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
  virtual Status apply_native(const std::string& label, NativeSetting setting) = 0;
  // The pointer in points of the global screen space; none when it cannot be read.
  virtual std::optional<LogicalPoint> pointer_location() const = 0;
  // One handler per window (a second replaces the first); it runs on the main thread.
  virtual Status set_window_event_handler(const std::string& label, WindowEventHandler handler) = 0;
  // Whether the window's page runs (loaded or loading) and so can tell the back end what it
  // shows: false for a window without one, whose page failed to load or whose web process is
  // gone for good.
  virtual bool page_runs(const std::string& label) const = 0;

  // Events to the windows: fire and forget; a window that is not open never sees them.
  // Fails only on a name outside [A-Za-z0-9-/:_].
  Status emit_all(const std::string& name, const nlohmann::json& payload);
  // The same for a payload whose key order is part of its form (an ordered writer's output).
  Status emit_all_ordered(const std::string& name, const nlohmann::ordered_json& payload);
  Status emit_to(const std::string& label, const std::string& name, const nlohmann::json& payload);

  // Back-end listeners for events the windows send (and for back-end emissions of the same name).
  ListenerId listen(const std::string& name, EventHandler handler);
  void unlisten(ListenerId id);

  // Runs fn on the main (event-loop) thread; from the main thread itself it still queues.
  virtual void post_main(std::function<void()> fn) = 0;
  // Runs fn on the main thread once delay has passed (dropped if the loop ends first).
  virtual void post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

  // Runs the event loop: on_ready once the loop runs, on the main thread; returns the exit code.
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void exit(int code) = 0;

  StateRegistry& state() { return state_; }
  const std::string& invoke_key() const { return invoke_key_; }

  // A fact the pages read as window[name] (an identifier), learned after windows may already be
  // open: pages loaded later get it before their own scripts run, open pages at once.
  void set_page_global(const std::string& name, const nlohmann::json& value);
  // The assignments of every page global set so far, as one script.
  std::string page_globals_script() const;

 protected:
  // Called with the assignment after set_page_global stored it; from any thread.
  virtual void page_global_set(const std::string& /*assignment*/) {}

  // Delivers one event to the windows (label empty = every window). Called from any thread.
  virtual void deliver(const std::string& label, const std::string& name, const std::string& payload_json) = 0;

  // Events sent by a window (front-end emit) reach the back-end listeners and every window.
  void on_window_emit(const std::string& name, const nlohmann::json& payload);

 private:
  void notify_listeners(const std::string& name, const nlohmann::json& payload);

  StateRegistry state_;
  std::string invoke_key_;
  mutable std::mutex page_globals_mutex_;
  std::map<std::string, std::string> page_globals_;  // name -> assignment script
  std::mutex listeners_mutex_;
  std::map<ListenerId, std::pair<std::string, EventHandler>> listeners_;
  ListenerId next_listener_ = 1;
};

// A page learns which commands this build answers from this script, run before its own
// (window.__QO_COMMANDS__ = the names); it disables the controls of the others.
std::string command_list_script(const std::vector<std::string>& names);

}  // namespace quorvane::shell
