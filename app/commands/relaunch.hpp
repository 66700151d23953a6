#pragma once
// Starting the application afresh: the running process replaces itself with a new start of
// the same executable and arguments (same process id, so a service manager keeps tracking it).
#include <atomic>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace quorvane::commands {

// Managed state: a relaunch was asked for. The event loop is ended first so that everything
// shuts down in order; whoever ran the loop then calls reexec_self.
struct RestartRequest {
  std::atomic<bool> requested{false};
};

// This process's arguments, argv[0] included, as /proc/self/cmdline holds them.
Result<std::vector<std::string>> own_arguments();

// Execs /proc/self/exe with own_arguments(); no descriptor but 0, 1 and 2 survives. Returns
// only when that fails, with the system's reason.
Status reexec_self();

}  // namespace quorvane::commands
