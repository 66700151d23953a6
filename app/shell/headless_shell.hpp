#pragma once
// The shell without windows: window records are kept in memory, every delivered event is logged,
// and the main thread is whatever thread calls run(). Tests and --headless use it.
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

  void post_main(std::function<void()> fn) override;
  void post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  int run(std::function<void()> on_ready) override;
  void exit(int code) override;

  // For tests and the test bridge.
  std::optional<HeadlessWindow> window(const std::string& label) const;
  void minimize(const std::string& label);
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

  mutable std::mutex windows_mutex_;
  std::map<std::string, HeadlessWindow> windows_;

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
