/*
 * Keeps windows as records in a map and plays the window system on them, with a main loop of
 * queued and timed functions and a log of delivered events. Three mutexes divide the state: one
 * for windows, monitors and pointer, one for the event log and subscribers, one for the loop.
 * Event handlers, subscribers and queued functions are called with none of them held, so they may
 * call back into the shell. Work posted from any thread runs on the thread inside run(), or on the
 * caller of run_pending().
 */
#include "shell/headless_shell.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::shell {
namespace {
// Bounds the memory of a long run: past this count the oldest delivered event is dropped.
constexpr size_t kEventLogLimit = 10000;
std::string no_window(const std::string& label) { return "window not found: " + label; }
}  // namespace

HeadlessShell::HeadlessShell() {
  monitors_.push_back(Monitor{0, 0, 1920, 1080, 0, 0, 1920, 1080, 1.0});
}
HeadlessShell::~HeadlessShell() = default;

Status HeadlessShell::create_window(const WindowConfig& config) {
  std::lock_guard lock(windows_mutex_);
  // A duplicate label fails before anything changes, so the existing window keeps its state and
  // its focus.
  if (windows_.contains(config.label)) return fail("a window with the label `" + config.label + "` already exists");
  HeadlessWindow window;
  window.config = config;
  window.visible = config.visible;
  window.size = {config.width, config.height};
  if (config.position) window.position = *config.position;
  // A window takes the focus at creation only if it is visible, asks for focus on show and can be
  // focused; the others lose it first, so at most one record is focused.
  if (config.visible && config.focus_on_show && config.focusable) {
    for (auto& [other_label, other] : windows_) other.focused = false;
    window.focused = true;
  }
  windows_.emplace(config.label, std::move(window));
  return {};
}

bool HeadlessShell::has_window(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_.contains(label);
}

// Looks up the record and runs `change` on it under windows_mutex_. That mutex is not recursive,
// so `change` must not call the shell's locking methods. For an unknown label it is not run at
// all.
template <class F>
Status HeadlessShell::with_window(const std::string& label, F&& change) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  change(it->second);
  return {};
}

// Locks for itself instead of using with_window, because moving the focus touches every record and
// not just this one. Showing does not clear the minimized flag.
Status HeadlessShell::show(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  it->second.visible = true;
  if (it->second.config.focus_on_show && it->second.config.focusable) {
    for (auto& [other_label, other] : windows_) other.focused = false;
    it->second.focused = true;
  }
  return {};
}
Status HeadlessShell::hide(const std::string& label) {
  return with_window(label, [](HeadlessWindow& w) { w.visible = false; w.focused = false; });
}
Status HeadlessShell::unminimize(const std::string& label) {
  return with_window(label, [](HeadlessWindow& w) { w.minimized = false; });
}
// Unlike show, this gives the focus without looking at the window's configuration or visibility.
Status HeadlessShell::set_focus(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  for (auto& [other_label, other] : windows_) other.focused = false;
  it->second.focused = true;
  return {};
}
// Only sizes set here enter size_history; the size at creation and those from Resized events do
// not.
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

// A window's place is kept in points; the monitor under its centre gives the scale its physical
// values are read with.
std::optional<Monitor> HeadlessShell::monitor_at(LogicalPoint centre) const {
  // Monitor rectangles are physical and are divided by their scale to compare with points: a
  // 3840-pixel-wide monitor at scale 2 covers x from 0 up to, but not including, 1920. The open
  // right and bottom edges keep a point on a shared border from matching both neighbours. Where
  // monitors overlap, the first in the list wins.
  for (const auto& m : monitors_) {
    const double s = std::max(1.0, m.scale);
    const double x = m.x / s, y = m.y / s;
    if (centre.x >= x && centre.x < x + m.width / s && centre.y >= y && centre.y < y + m.height / s) return m;
  }
  return std::nullopt;
}

// Falls back to 1.0 for a point on no monitor, so callers can always divide by the result.
double HeadlessShell::scale_at(LogicalPoint centre) const {
  auto m = monitor_at(centre);
  return m ? std::max(1.0, m->scale) : 1.0;
}

namespace {
// The size is divided by the scale before it is halved: x = 100 and width 800 at scale 2 give a
// centre at x = 300.
LogicalPoint centre_of(const HeadlessWindow& w, double scale) {
  return {w.position.x + w.size.width / scale / 2, w.position.y + w.size.height / scale / 2};
}
}  // namespace

Status HeadlessShell::set_position(const std::string& label, LogicalPoint position) {
  return with_window(label, [position](HeadlessWindow& w) { w.position = position; });
}

Result<PhysicalPosition> HeadlessShell::outer_position(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  // The scale is looked up at the stored position itself: (100, 50) on a monitor of scale 2 reads
  // as (200, 100).
  const double scale = scale_at(it->second.position);
  return PhysicalPosition{static_cast<std::int32_t>(std::lround(it->second.position.x * scale)),
                          static_cast<std::int32_t>(std::lround(it->second.position.y * scale))};
}

// These windows have no frame, so the outer size is the inner one.
Result<WindowSize> HeadlessShell::outer_size(const std::string& label) const { return inner_size(label); }

Result<double> HeadlessShell::scale_factor(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  return scale_at(it->second.position);
}

Result<bool> HeadlessShell::is_visible(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  return it->second.visible;
}

Result<bool> HeadlessShell::is_focused(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  return it->second.focused;
}

Result<std::optional<Monitor>> HeadlessShell::current_monitor(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  // Takes two lookups: the monitor under the position gives the scale for finding the centre, and
  // the centre then picks the monitor. The result is empty, not an error, when the centre lies on
  // none.
  return monitor_at(centre_of(it->second, scale_at(it->second.position)));
}

Result<std::vector<Monitor>> HeadlessShell::monitors() const {
  std::lock_guard lock(windows_mutex_);
  return monitors_;
}

Status HeadlessShell::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return with_window(label, [ignore](HeadlessWindow& w) { w.ignore_cursor_events = ignore; });
}

// Every setting is recorded in order, repeats included, but only KeyAndFront changes the state, by
// moving the focus.
Status HeadlessShell::apply_native(const std::string& label, NativeSetting setting) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  it->second.native_settings.push_back(setting);
  if (setting == NativeSetting::KeyAndFront) {
    for (auto& [other_label, other] : windows_) other.focused = false;
    it->second.focused = true;
  }
  return {};
}

std::optional<LogicalPoint> HeadlessShell::pointer_location() const {
  std::lock_guard lock(windows_mutex_);
  return pointer_;
}

bool HeadlessShell::page_runs(const std::string& label) const { return pages_run_ && has_window(label); }

Status HeadlessShell::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
  // Capturing by reference is sound because with_window runs the lambda before it returns. The new
  // handler replaces the earlier one.
  return with_window(label, [&handler](HeadlessWindow& w) { w.event_handler = std::move(handler); });
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(windows_mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessShell::set_pointer(std::optional<LogicalPoint> pointer) {
  std::lock_guard lock(windows_mutex_);
  pointer_ = pointer;
}

// Updates the record first, so the handler already sees the new size or the lost focus when it
// asks the shell.
bool HeadlessShell::fire_window_event(const std::string& label, const WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    if (event.kind == WindowEvent::Kind::Resized) it->second.size = {int(event.width), int(event.height)};
    if (event.kind == WindowEvent::Kind::FocusLost) it->second.focused = false;
    // Copied so that it can run after the lock is released, and stays valid even if it closes its
    // own window.
    handler = it->second.event_handler;
  }
  const bool refused = handler && handler(event);
  // The result is dropped because the handler may already have closed the window. A refused close
  // still returns true, since the window was found.
  if (event.kind == WindowEvent::Kind::CloseRequested && !refused) (void)close(label);
  return true;
}

void HeadlessShell::run_pending() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(loop_mutex_);
    // The swap takes only what is queued now; functions posted by this work wait for the next
    // call. Timed work is not looked at.
    work.swap(queue_);
  }
  for (auto& fn : work) fn();
}

// Returns a copy, which does not follow later changes.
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
    // Subscribers are copied so they can subscribe or unsubscribe from inside the call. One
    // removed by another thread in the meantime may still receive this event.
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
  // Ids start at 1 and are not reused, so a stale id cannot remove a later subscriber.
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
    // The running order number settles ties, so functions with equal deadlines run in the order
    // they were posted.
    timed_.push_back({std::chrono::steady_clock::now() + delay, timed_order_++, std::move(fn)});
  }
  loop_cv_.notify_all();
}

int HeadlessShell::run(std::function<void()> on_ready) {
  // Goes behind anything queued before the loop started.
  if (on_ready) post_main(std::move(on_ready));
  std::unique_lock lock(loop_mutex_);
  // The flag is tested before each function, so after exit() the one running finishes and the rest
  // stay queued.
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
      // Released during the call so that the function can post more work or call exit(), which
      // take the same mutex.
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    if (timed_.empty()) {
      // Both waits may wake early or for nothing; the loop then simply checks the flag, the
      // deadlines and the queue again.
      loop_cv_.wait(lock);
    } else {
      loop_cv_.wait_until(lock, timed_.front().due);
    }
  }
  // Cleared so that run() can be called again. An exit() made before run() is kept and ends that
  // run at once.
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
