#pragma once
// A compositing manager (xcompmgr) on the X display in $DISPLAY for the length of a scope, as
// GTK sees one: the holder of the screen's _NET_WM_CM_S<n> selection.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "runtime/subprocess.hpp"
#include "support/time_scale.hpp"

#include <X11/Xlib.h>

namespace quorvane::testing {

inline bool compositor_running() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Atom selection = XInternAtom(d, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
  const bool held = XGetSelectionOwner(d, selection) != 0;
  XCloseDisplay(d);
  return held;
}

class Compositor {
 public:
  Compositor() {
    auto started = spawn({.program = "xcompmgr", .args = {}});
    if (started) child_.emplace(std::move(*started));
  }
  ~Compositor() {
    if (!child_) return;
    child_->signal_group(SIGTERM);
    (void)child_->wait();
    (void)wait_for([] { return !compositor_running(); });
  }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // It runs and holds the selection.
  bool started() { return child_.has_value() && wait_for(compositor_running); }

 private:
  template <class F>
  static bool wait_for(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
  }

  std::optional<Child> child_;
};

}  // namespace quorvane::testing
