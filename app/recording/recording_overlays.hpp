#pragma once
// The overlay windows a recording shows and hides (countdown, controls bar, recording frame),
// offered by the overlay subsystem as managed state. Without it a recording runs with no
// overlays. Each call reports its own failures in the log: an overlay never fails a recording.
#include <functional>
#include <string>

#include "capture/capture_types.hpp"

namespace quorvane::recording {

struct RecordingOverlays {
  // Shows the count's face: false when no face will say it is painted (none could be shown, or
  // its page cannot run: a shell without pages, a page that failed to load).
  std::function<bool(const capture::CaptureTarget&)> show_countdown;
  // The face shown can still say so (its page has not failed since).
  std::function<bool()> countdown_can_report;
  std::function<void()> hide_countdown;
  // The bar on the display the target suggests (kept where it is when already shown).
  std::function<void(const capture::CaptureTarget&)> show_controls;
  std::function<void()> hide_controls;
  // Display and window targets: the frame around them in mode "recording", placed by a task.
  std::function<void(const capture::CaptureTarget&)> show_frame;
  std::function<void(const std::string& mode)> set_frame_mode;
  std::function<void()> hide_frame;
};

}  // namespace quorvane::recording
