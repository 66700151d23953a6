#pragma once
// Children that must not outlive this process when it ends without running its destructors (the
// quit guard's hard exit): their pids, each sent its signal just before such an exit. An owner
// forgets its child before reaping it, so a pid the system may hand on is never signalled. A
// negative pid names the process group of its leader (as kill() reads it).
#include <sys/types.h>

#include <csignal>

namespace quorvane {

// `signal` is what the child is sent: SIGKILL, or SIGINT for a recorder that should still finish
// its file.
void kill_at_hard_exit(pid_t pid, int signal = SIGKILL);
void forget_at_hard_exit(pid_t pid);
// Sends every child still listed its signal.
void kill_listed_children();

}  // namespace quorvane
