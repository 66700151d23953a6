#pragma once
// An XEmbed tray manager as small panels run it: it holds the screen's _NET_SYSTEM_TRAY_S0
// selection in a window of its own, tells the clients so, and takes in each icon that asks to
// dock (or, refusing, leaves it where it is). Its own X connection, on a thread of its own; the
// icons it took in go back to the root window when it ends, as a real tray's do.
#include <memory>

namespace quorvane::testing {

class StandInTray {
 public:
  explicit StandInTray(bool takes_icons);
  ~StandInTray();
  StandInTray(const StandInTray&) = delete;
  StandInTray& operator=(const StandInTray&) = delete;

  // The X server took the selection.
  bool running() const;
  // Dock requests received so far.
  int dock_requests() const;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace quorvane::testing
