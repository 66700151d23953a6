#include "shell/headless_shell.hpp"

#include <algorithm>

namespace quorvane::shell {
namespace {
constexpr size_t kEventLogLimit = 10000;
std::string no_window(const std::string& label) { return "window not found: " + label; }
}  // namespace

HeadlessShell::HeadlessShell() = default;
HeadlessShell::~HeadlessShell() = default;

Status HeadlessShell::create_window(const WindowConfig& config) {
  std::lock_guard lock(windows_mutex_);
  if (windows_.contains(config.label)) return fail("a window with the label `" + config.label + "` already exists");
  HeadlessWindow window;
  window.config = config;
  window.visible = config.visible;
  window.size = {config.width, config.height};
  windows_.emplace(config.label, std::move(window));
  return {};
}

bool HeadlessShell::has_window(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_.contains(label);
}

template <class F>
Status HeadlessShell::with_window(const std::string& label, F&& change) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  change(it->second);
  return {};
}

Status HeadlessShell::show(const std::string& label) {
  return with_window(label, [](HeadlessWindow& w) { w.visible = true; });
}
Status HeadlessShell::hide(const std::string& label) {
  return with_window(label, [](HeadlessWindow& w) { w.visible = false; w.focused = false; });
}
Status HeadlessShell::unminimize(const std::string& label) {
  return with_window(label, [](HeadlessWindow& w) { w.minimized = false; });
}
Status HeadlessShell::set_focus(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  for (auto& [other_label, other] : windows_) other.focused = false;
  it->second.focused = true;
  return {};
}
Status HeadlessShell::set_inner_size(const std::string& label, WindowSize size) {
  return with_window(label, [size](HeadlessWindow& w) {
    w.size = size;
    w.size_history.push_back(size);
  });
}

Status HeadlessShell::close(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  if (windows_.erase(label) == 0) return fail(no_window(label));
  return {};
}

Result<WindowSize> HeadlessShell::inner_size(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  return it->second.size;
}

std::optional<HeadlessWindow> HeadlessShell::window(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void HeadlessShell::minimize(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.minimized = true;
}

void HeadlessShell::deliver(const std::string& label, const std::string& name, const std::string& payload_json) {
  DeliveredEvent event{label, name, payload_json};
  std::vector<Subscriber> subscribers;
  {
    std::lock_guard lock(events_mutex_);
    events_.push_back(event);
    if (events_.size() > kEventLogLimit) events_.pop_front();
    for (const auto& [id, subscriber] : subscribers_) subscribers.push_back(subscriber);
  }
  for (const auto& subscriber : subscribers) subscriber(event);
}

std::vector<DeliveredEvent> HeadlessShell::delivered_events() const {
  std::lock_guard lock(events_mutex_);
  return {events_.begin(), events_.end()};
}

uint64_t HeadlessShell::subscribe(Subscriber subscriber) {
  std::lock_guard lock(events_mutex_);
  uint64_t id = next_subscriber_++;
  subscribers_.emplace(id, std::move(subscriber));
  return id;
}

void HeadlessShell::unsubscribe(uint64_t id) {
  std::lock_guard lock(events_mutex_);
  subscribers_.erase(id);
}

void HeadlessShell::post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(loop_mutex_);
    queue_.push_back(std::move(fn));
  }
  loop_cv_.notify_all();
}

void HeadlessShell::post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(loop_mutex_);
    timed_.push_back({std::chrono::steady_clock::now() + delay, timed_order_++, std::move(fn)});
  }
  loop_cv_.notify_all();
}

int HeadlessShell::run(std::function<void()> on_ready) {
  if (on_ready) post_main(std::move(on_ready));
  std::unique_lock lock(loop_mutex_);
  while (!exiting_) {
    auto now = std::chrono::steady_clock::now();
    // Move due timed work to the queue in deadline order.
    std::sort(timed_.begin(), timed_.end(),
              [](const Timed& a, const Timed& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
    while (!timed_.empty() && timed_.front().due <= now) {
      queue_.push_back(std::move(timed_.front().fn));
      timed_.erase(timed_.begin());
    }
    if (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    if (timed_.empty()) {
      loop_cv_.wait(lock);
    } else {
      loop_cv_.wait_until(lock, timed_.front().due);
    }
  }
  exiting_ = false;
  return exit_code_;
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(loop_mutex_);
    exiting_ = true;
    exit_code_ = code;
  }
  loop_cv_.notify_all();
}

}  // namespace quorvane::shell
