#pragma once
// The shell without windows: window records are kept in memory, every delivered event is logged,
// and the main thread is whatever thread calls run(). Tests and --headless use it.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <vector>

#include "shell/shell.hpp"

namespace quorvane::shell {

struct HeadlessWindow {
  WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  WindowSize size;
  std::vector<WindowSize> size_history;  // every size set, in order
  LogicalPoint position;                 // points; the configured one, else (0, 0)
  bool ignore_cursor_events = false;
  std::vector<NativeSetting> native_settings;  // in the order applied
  WindowEventHandler event_handler;
};

struct DeliveredEvent {
  std::string label;  // empty: every window
  std::string name;
  std::string payload_json;
};

class HeadlessShell : public Shell {
 public:
  HeadlessShell();
  ~HeadlessShell() override;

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
  Result<double> scale_factor(const std::string& label) const override;
  Result<bool> is_visible(const std::string& label) const override;
  Result<bool> is_focused(const std::string& label) const override;
  Result<std::optional<Monitor>> current_monitor(const std::string& label) const override;
  Result<std::vector<Monitor>> monitors() const override;
  Status set_ignore_cursor_events(const std::string& label, bool ignore) override;
  Status apply_native(const std::string& label, NativeSetting setting) override;
  std::optional<LogicalPoint> pointer_location() const override;
  Status set_window_event_handler(const std::string& label, WindowEventHandler handler) override;
  // Its windows have no pages, unless a test plays them (see set_pages_run).
  bool page_runs(const std::string& label) const override;

  void post_main(std::function<void()> fn) override;
  void post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  int run(std::function<void()> on_ready) override;
  void exit(int code) override;

  // For tests and the test bridge.
  std::optional<HeadlessWindow> window(const std::string& label) const;
  void minimize(const std::string& label);
  // The screens tests place windows on (default: one 1920 x 1080 monitor at the origin, like the
  // synthetic capture source's display), and the pointer (default: unknown).
  void set_monitors(std::vector<Monitor> monitors);
  void set_pointer(std::optional<LogicalPoint> pointer);
  // A test that answers for the windows' pages (emit_from_window) says so here.
  void set_pages_run(bool run) { pages_run_ = run; }
  // The window system reports an event; the window's handler runs on the calling thread. A close
  // request that is not refused closes the window. False when no window has the label.
  bool fire_window_event(const std::string& label, const WindowEvent& event);
  // Runs the main-thread work queued so far on the calling thread (tests without a loop).
  void run_pending();
  std::vector<DeliveredEvent> delivered_events() const;
  // A window's page emitted an event (window-to-window events reach back-end listeners too).
  void emit_from_window(const std::string& name, const nlohmann::json& payload) { on_window_emit(name, payload); }

  // Subscribers of delivered events (the test bridge's event streams).
  using Subscriber = std::function<void(const DeliveredEvent&)>;
  uint64_t subscribe(Subscriber subscriber);
  void unsubscribe(uint64_t id);

 protected:
  void deliver(const std::string& label, const std::string& name, const std::string& payload_json) override;

 private:
  template <class F>
  Status with_window(const std::string& label, F&& change);

  struct Timed {
    std::chrono::steady_clock::time_point due;
    uint64_t order;
    std::function<void()> fn;
  };

  double scale_at(LogicalPoint centre) const;  // windows_mutex_ held
  std::optional<Monitor> monitor_at(LogicalPoint centre) const;

  mutable std::mutex windows_mutex_;
  std::map<std::string, HeadlessWindow> windows_;
  std::vector<Monitor> monitors_;
  std::optional<LogicalPoint> pointer_;
  std::atomic<bool> pages_run_{false};

  mutable std::mutex events_mutex_;
  std::deque<DeliveredEvent> events_;
  std::map<uint64_t, Subscriber> subscribers_;
  uint64_t next_subscriber_ = 1;

  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<Timed> timed_;
  uint64_t timed_order_ = 0;
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace quorvane::shell
