#pragma once
// The overlay windows of the recording flow: the controls bar, countdown, note pad, recording
// frame, confirm window, camera bubble, popover and region selector. Each is a small web-view
// window of the shell showing its route of the one page; this class decides where each goes,
// when it is built, shown, hidden or closed, and keeps the states the placements share.
//
// Window operations go through the shell, which runs them on the main thread. Generation
// counters let a later request overtake an earlier one: a show that finds its generation gone
// gives up, and a show re-reads it right before the window appears, closing what it built when
// a hide came in meanwhile. The instants and the expansion record are each behind their own
// mutex, held only to read or write them, never across a window operation.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_sources.hpp"
#include "capture/capture_types.hpp"
#include "capture/compositing.hpp"
#include "capture/display_thumbnail.hpp"
#include "overlays/overlay_geometry.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::overlays {

// Where the displays and windows are: the X server, or the synthetic source.
struct DisplaySource {
  std::function<Result<std::vector<capture::Display>>()> displays = capture::current_displays;
  std::function<Result<std::optional<capture::RawWindow>>(std::uint32_t)> window = capture::current_window;
};

// What a countdown or frame covers: a window's frame or a whole display, and that display.
struct OverlayTarget {
  std::optional<std::uint32_t> display_id;
  Rect target;
  Rect display;
  bool full = true;
};

struct OverlayTimings {
  Clock::duration probe_delay = std::chrono::milliseconds(300);
  Clock::duration hover_poll = std::chrono::milliseconds(100);
  Clock::duration reopen_guard = std::chrono::milliseconds(300);  // a toggle right after focus loss
  Clock::duration focus_grace = std::chrono::milliseconds(500);   // focus loss right after a show
};

struct OverlayOptions {
  DisplaySource displays;
  OverlayTimings timings;
  // A recording is live (the popover then stays open when it loses the focus).
  std::function<bool()> recording_active = [] { return false; };
  // The display list stands for the monitors overlays are placed on (false: the window system's).
  std::function<bool()> monitors_from_displays = [] { return true; };
  // Transparent windows show the screen below them (a compositing manager runs).
  std::function<bool()> see_through = capture::screen_composited;
  // A still of what a monitor shows (an image URL), for the region selector where it cannot be
  // see-through.
  std::function<std::optional<std::string>(const capture::Display&)> screen_still = capture::display_still;
};

// The route of the confirm window: the action percent-encoded so it stays one route segment.
std::string confirm_route(const std::string& action);
// The settings every overlay window is built with (not resizable, hidden, transparent, no
// decorations, kept above, on every workspace), plus the label's own focus and click rules.
shell::WindowConfig overlay_config(const std::string& label, const std::string& route, const std::string& title,
                                   double width, double height, std::optional<Point> position);
// The meeting banner's route: the label with every byte but ASCII letters and digits written as
// "%XX" (upper-case hex), so it stays one route segment.
std::string meeting_banner_route(const std::string& label);
// The banner on a work area: expanded 340 x 60, collapsed 220 x 36, centred, 6 points below the
// top; halves rounded away from zero.
Rect meeting_banner_frame(const Rect& work_area, bool expanded);

// Screen capture leaves overlays out unless QUORVANE_OVERLAY_CAPTURABLE is present (any value).
bool overlays_capturable();

class Overlays : public std::enable_shared_from_this<Overlays> {
 public:
  Overlays(shell::Shell& app, TaskRuntime& runtime, OverlayOptions options = {});
  ~Overlays();

  // --- shared geometry and panel operations ----------------------------------------------------
  std::optional<Rect> display_rect(std::optional<std::uint32_t> id);
  std::optional<Rect> display_work_rect(std::optional<std::uint32_t> id);
  Rect display_work_area(const Rect& r);
  std::optional<Rect> overlay_display_rect(const std::string& label);
  // A window's frame in points; none when it cannot be read or the desktop does not tell where
  // the window is (window_extent still reads its size there).
  std::optional<Rect> window_frame(const std::string& label);
  struct Extent {
    std::optional<Point> at;  // none where the desktop does not tell it
    double width = 0, height = 0;
  };
  std::optional<Extent> window_extent(const std::string& label);  // points
  std::optional<Rect> current_monitor_rect(const std::string& label);
  // The work area of that monitor (points): where an overlay opens.
  std::optional<Rect> current_work_rect(const std::string& label);
  // The monitors overlays are placed on: those of the display list (monitors_of_displays), so an
  // overlay lands on the monitor that is recorded; the window system's own list on Wayland, where
  // the compositor places every window.
  Result<std::vector<shell::Monitor>> monitors();
  // The monitor holding most of the window (its centre), from monitors().
  std::optional<shell::Monitor> window_monitor(const std::string& label);
  // On the main thread: hides (or closes) the window unless `check` and the bar's generation
  // moved past `generation`.
  void hide_overlay_panel(const std::string& label, bool check, std::uint64_t generation, bool close);
  // After a short wait, logs where the window really is against where it was wanted.
  void start_placement_probe(const std::string& label, Rect wanted);

  // --- controls bar ---------------------------------------------------------------------------
  Status show_record_controls(std::optional<std::uint32_t> display);
  void hide_record_controls();
  void set_controls_expanded(bool expanded);
  void clamp_control_pair();
  void prebuild_record_controls();
  // Polls the pointer over the bar and tells the bar's page when it enters or leaves.
  void start_hover_tracker();
  void stop();

  // --- countdown and note pad -----------------------------------------------------------------
  Result<OverlayTarget> lookup_capture_target(std::optional<std::uint32_t> window, std::optional<std::uint32_t> display);
  Status show_countdown(std::optional<std::uint32_t> display, std::optional<std::uint32_t> window);
  void hide_countdown();
  // The count's page runs, so it tells when its face is painted (see Shell::page_runs).
  bool countdown_page_runs() { return app_.page_runs("countdown"); }
  // At launch: the countdown's window built hidden, so its page is ready when a count starts.
  void prebuild_countdown();
  void toggle_notepad();

  // --- recording frame --------------------------------------------------------------------------
  std::uint64_t next_frame_generation() { return ++frame_generation_; }
  Status show_record_frame(std::optional<std::uint32_t> display, std::optional<std::uint32_t> window,
                           const std::string& mode);
  Status place_record_frame(std::uint64_t generation, const OverlayTarget& target, const std::string& mode);
  void set_frame_mode(const std::string& mode);
  void hide_record_frame();

  // --- confirm window ----------------------------------------------------------------------------
  Status show_record_confirm(const std::string& action);
  void hide_record_confirm();

  // --- camera bubble ------------------------------------------------------------------------------
  Status show_camera_bubble(std::optional<std::uint32_t> display, bool rectangular);
  void hide_camera_bubble();
  void clamp_camera_bubble();
  void corner_camera_bubble();

  // --- popover, region selector, record shortcut ------------------------------------------------
  // At launch: the popover built hidden as a non-activating panel. Without it nothing starts a
  // recording from outside the library window, so its failure stops the launch.
  Status build_popover();
  void show_companion(std::optional<Rect> anchor);
  Status show_region_selector(std::optional<std::uint32_t> display);
  bool toggle_popover(bool at_display, std::uint32_t display);
  void on_popover_window_event(const shell::WindowEvent& event);
  // The record shortcut was pressed (the release is not reported).
  void on_record_shortcut();
  // The tray icon's rectangle in physical pixels, where the tray can tell it.
  void set_tray_rect(std::optional<Rect> rect);

  // --- meeting banner -----------------------------------------------------------------------------
  // On the main display's work area; none without one.
  std::optional<Rect> meeting_banner_rect(bool expanded);
  // Shows the banner expanded for `label`: built the first time, else moved back and told
  // "meeting:show". Build errors are returned; later window errors are ignored.
  Status show_meeting_banner(const std::string& label);
  void set_meeting_banner_expanded(bool expanded);
  // Hidden, kept for the next offer.
  void meeting_banner_hide();

  bool bar_visible() { return app_.has_window("record-controls") && is_visible("record-controls"); }
  std::optional<std::uint32_t> display_of_window(const std::string& label);
  TaskRuntime& runtime() { return runtime_; }

  // For tests: the counters and remembered states.
  std::uint64_t controls_generation() const { return controls_generation_; }
  std::uint64_t frame_generation() const { return frame_generation_; }
  std::uint64_t bubble_generation() const { return bubble_generation_; }
  std::optional<std::uint32_t> popover_display();

 private:
  struct Expansion {
    Rect previous;
    Point expanded;
  };
  enum class BubbleShape { Absent, Round, Rectangular };

  Status build(const shell::WindowConfig& config);
  void set_size(const std::string& label, double width, double height);  // points
  void move(const std::string& label, Point to);
  void exclude_from_capture(const std::string& label);
  bool is_visible(const std::string& label);
  bool is_focused(const std::string& label);
  // Transparent windows show the screen below them; said once in the log when they do not.
  bool see_through();
  // Where the countdown shows on a monitor: all of it, or a card in its middle (see_through()).
  Rect countdown_rect(const Rect& monitor);
  void dress_bar();
  void on_bar_window_event(const shell::WindowEvent& event);
  void hover_tick();
  // Keeps the shown bar on a display when the displays change (one removed or resized).
  void follow_display_changes();
  Result<std::optional<Rect>> display_bounds(std::uint32_t id);
  void show_popover_panel();
  void place_popover_at_tray();

  template <class T>
  struct Guarded {
    std::mutex mutex;
    T value{};
    T get() {
      std::lock_guard lock(mutex);
      return value;
    }
    void set(T v) {
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
    T take() {
      std::lock_guard lock(mutex);
      return std::exchange(value, T{});
    }
  };

  shell::Shell& app_;
  TaskRuntime& runtime_;
  Clock& clock_;
  OverlayOptions options_;

  std::atomic<std::uint64_t> controls_generation_{0};
  std::atomic<std::uint64_t> frame_generation_{0};
  std::atomic<std::uint64_t> bubble_generation_{0};
  Guarded<std::optional<Expansion>> expansion_;
  Guarded<std::optional<Clock::time_point>> overlay_shown_at_;
  Guarded<std::optional<Clock::time_point>> popover_shown_at_;
  Guarded<std::optional<Clock::time_point>> popover_hidden_at_;
  Guarded<std::optional<std::uint32_t>> popover_display_;
  Guarded<std::optional<std::uint32_t>> bubble_display_;
  Guarded<BubbleShape> bubble_shape_;
  Guarded<std::optional<Rect>> tray_rect_;
  std::mutex frame_lock_;   // one frame placement at a time
  std::mutex bubble_lock_;  // one bubble placement at a time
  bool hover_inside_ = false;  // the tracker's own state
  unsigned layout_ticks_ = 0;  // the tracker's own state, as is the layout it last saw
  std::optional<std::vector<Rect>> bar_layout_;
  std::atomic<bool> opaque_told_{false};
  Timer hover_timer_;
};

}  // namespace quorvane::overlays
