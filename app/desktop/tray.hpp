#pragma once
// The status-area tray: its menu, image and tooltip follow the recording phase, and its entries
// start, pause, resume and stop recordings, open the popover or the library, and quit.
//
// The tray host itself sits behind TrayPort (the StatusNotifierItem through AppIndicator, or a
// fake in tests). The menu is replaced whole on every phase change, never edited. Menu events
// arrive on the main thread; the capture actions run as tasks on the runtime, are not awaited,
// and only log their failure: the tray changes only with the next phase change.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/tray_menu.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::desktop {

class TrayPort {
 public:
  virtual ~TrayPort() = default;
  virtual Status set_menu(const std::vector<TrayEntry>& entries) = 0;
  virtual Status set_icon(TrayImage image, bool template_image) = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
};

// The bodies the entries run; an empty one fails the action with "not available".
struct TrayActions {
  std::function<Status()> capture_start;  // every argument absent
  std::function<Status()> capture_pause;
  std::function<Status()> capture_resume;
  std::function<Status()> capture_stop;
  std::function<void()> show_popover;  // the popover, with no anchor
  std::function<void()> focus_main;
  std::function<void()> quit;
};

class Tray {
 public:
  Tray(shell::Shell& app, TaskRuntime& runtime, std::unique_ptr<TrayPort> port, TrayActions actions);

  // At launch: the menu for (false, false), the idle image and the tooltip "quorvane".
  Status build();
  // After every phase change, on the main thread. Failures keep the previous appearance.
  void update_tray_state(const TrayPhase& phase);
  // A menu entry was chosen; unknown ids are ignored.
  void on_menu_event(std::string_view id);

 private:
  void run_action(const std::function<Status()>& body, std::string_view what);

  shell::Shell& app_;
  TaskRuntime& runtime_;
  std::unique_ptr<TrayPort> port_;
  TrayActions actions_;
};

}  // namespace quorvane::desktop
