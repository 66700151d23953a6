#pragma once
// Children that must not outlive this process when it ends without running its destructors (the
// quit guard's hard exit): their pids, each killed with SIGKILL just before such an exit. An owner
// forgets its child before reaping it, so a pid the system may hand on is never signalled.
#include <sys/types.h>

namespace quorvane {

void kill_at_hard_exit(pid_t pid);
void forget_at_hard_exit(pid_t pid);
// Sends SIGKILL to every child still listed.
void kill_listed_children();

}  // namespace quorvane
