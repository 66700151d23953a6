#pragma once
// Builds the shell (windowed, or headless with --headless / QUORVANE_HEADLESS=1), the command
// surface and the setup hook, then runs the event loop until the application quits.
#include <functional>

#include "runtime/result.hpp"

namespace quorvane {

struct WindowedPlatform;

namespace shell {
class Shell;
}

// For the display tests, which drive the whole application in its real window: called on the
// main thread once start-up has succeeded.
struct RunHooks {
  std::function<void(shell::Shell&)> on_ready;
  // The windowed half; empty: loaded from the module beside the executable. The display tests
  // hand over the one they link.
  std::function<Result<const WindowedPlatform*>()> windowed;
};

int run_app(int argc, char** argv, RunHooks hooks = {});

}  // namespace quorvane
