/*
 * Builds the application's list of subsystems by calling each one's factory and collecting the
 * results in the order written. The clock and the task runtime are handed on to the factories that
 * take them, so the subsystems work against the same two objects.
 */
#include "app_subsystems.hpp"

#include "capture/capture_subsystem.hpp"
#include "cloud/subsystem.hpp"
#include "commands/subsystems.hpp"
#include "devtools/subsystem.hpp"
#include "editor/editor_commands.hpp"
#include "enrich/subsystem.hpp"
#include "finish/subsystem.hpp"
#include "mcp/subsystem.hpp"
#include "meeting/subsystem.hpp"
#include "overlays/subsystem.hpp"
#include "recording/subsystem.hpp"
#include "scenes/subsystem.hpp"
#include "share/subsystem.hpp"
#include "speakers/subsystem.hpp"
#include "transcribe/subsystem.hpp"
#include "url_intake/subsystem.hpp"

namespace quorvane {

// The braces evaluate their entries from top to bottom, so the order of the lines is also the
// order of construction. `platform` is moved into the desktop entry, so no later line may use it.
startup::SubsystemList app_subsystems(Clock& clock, TaskRuntime& runtime, desktop::DesktopPlatform platform) {
  return {
      commands::shell_subsystem(),
      commands::library_subsystem(runtime),
      capture::subsystem(),
      transcribe::subsystem(clock, runtime),
      speakers::subsystem(runtime),
      enrich::subsystem(clock, runtime),
      editor::subsystem(runtime),
      scenes::subsystem(runtime),
      finish::subsystem(clock, runtime),
      recording::subsystem(clock, runtime),
      overlays::subsystem(runtime),
      meeting::subsystem(runtime),
      desktop::subsystem(runtime, std::move(platform)),
      share::subsystem(clock),
      devtools::subsystem(clock),
      cloud::subsystem(clock),
      mcp::subsystem(runtime),
      url_intake::subsystem(runtime),
  };
}

}  // namespace quorvane
