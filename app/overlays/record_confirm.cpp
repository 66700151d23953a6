// The confirm window that asks before a destructive action on the running recording, centred on
// the monitor of the controls bar.
#include "overlays/overlays.hpp"

namespace quorvane::overlays {

namespace {
constexpr const char* kConfirm = "record-confirm";
}

Status Overlays::show_record_confirm(const std::string& action) {
  std::optional<Rect> monitor, work;
  if (app_.has_window("record-controls")) {
    monitor = current_monitor_rect("record-controls");
    work = current_work_rect("record-controls");
  }
  if (!monitor) {
    monitor = display_rect(std::nullopt);
    work = display_work_rect(std::nullopt);
  }
  if (!monitor) return fail("no monitors available");
  // Centred on the monitor, and clear of its panels.
  Point at = centred(*monitor, kConfirmWidth, kConfirmHeight);
  at = clamp_into(at.x, at.y, kConfirmWidth, kConfirmHeight, work.value_or(*monitor));
  if (app_.has_window(kConfirm)) (void)app_.close(kConfirm);
  auto config = overlay_config(kConfirm, confirm_route(action), "Confirm", kConfirmWidth, kConfirmHeight, at);
  if (auto built = build(config); !built) return built;
  (void)app_.apply_native(kConfirm, shell::NativeSetting::OverlayLevel);
  exclude_from_capture(kConfirm);
  set_size(kConfirm, kConfirmWidth, kConfirmHeight);
  move(kConfirm, at);
  if (auto shown = app_.show(kConfirm); !shown) return shown;
  (void)app_.set_focus(kConfirm);
  start_placement_probe(kConfirm, {at.x, at.y, kConfirmWidth, kConfirmHeight});
  return {};
}

void Overlays::hide_record_confirm() {
  if (app_.has_window(kConfirm)) (void)app_.close(kConfirm);
}

}  // namespace quorvane::overlays
