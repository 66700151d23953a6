/*
 * Builds the start-up record for the overlays as a set of callbacks that share one holder.
 * register_state creates the Overlays object and puts it in the holder, and the background, window
 * and stop callbacks reach it from there. Each of those three checks the holder first, so it does
 * nothing when register_state has not run.
 */
#include "overlays/subsystem.hpp"

#include <memory>
#include <variant>

#include "library/library_services.hpp"
#include "overlays/overlay_commands.hpp"
#include "overlays/overlays.hpp"
#include "overlays/recording_calls.hpp"
#include "overlays/window_placement.hpp"

namespace quorvane::overlays {

startup::SubsystemRecord subsystem(TaskRuntime& runtime) {
  // A pointer to a pointer: the lambdas copy the outer one now, while the inner one stays null
  // until register_state assigns it.
  auto overlays = std::make_shared<std::shared_ptr<Overlays>>();
  return {
      .name = "overlays",
      .register_commands = [](commands::Dispatcher& dispatcher) { register_overlay_commands(dispatcher); },
      .register_state =
          [&runtime, overlays](startup::StartContext& context) {
            OverlayOptions options;
            options.recording_active = [&app = context.app] {
              // Looked up at each call, so the activity may be registered after the overlays;
              // while it is absent the answer is false.
              auto activity = app.state().get<library::RecordingActivity>();
              return activity && activity->is_recording_active();
            };
            options.monitors_from_displays = can_place_windows;
            *overlays = std::make_shared<Overlays>(context.app, runtime, std::move(options));
            context.app.state().manage(*overlays);
            context.app.state().manage(std::make_shared<recording::RecordingOverlays>(recording_calls(*overlays)));
          },
      .start_background =
          [overlays](startup::StartContext&) {
            if (*overlays) (*overlays)->start_hover_tracker();
          },
      .build_windows =
          [overlays](startup::StartContext&) -> Status {
            if (!*overlays) return {};
            // A popover that fails to build ends this step with its error, before either prebuild
            // call.
            if (auto popover = (*overlays)->build_popover(); !popover) return popover;
            (*overlays)->prebuild_record_controls();
            (*overlays)->prebuild_countdown();
            return {};
          },
      .stop =
          [overlays] {
            if (*overlays) (*overlays)->stop();
          },
  };
}

}  // namespace quorvane::overlays
