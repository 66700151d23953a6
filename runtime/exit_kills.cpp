#include "runtime/exit_kills.hpp"

#include <signal.h>

#include <map>
#include <mutex>

namespace quorvane {
namespace {

std::mutex listed_mutex;
std::map<pid_t, int>& listed() {
  static std::map<pid_t, int> pids;
  return pids;
}

}  // namespace

void kill_at_hard_exit(pid_t pid, int signal) {
  std::lock_guard lock(listed_mutex);
  listed()[pid] = signal;
}

void forget_at_hard_exit(pid_t pid) {
  std::lock_guard lock(listed_mutex);
  listed().erase(pid);
}

void kill_listed_children() {
  std::lock_guard lock(listed_mutex);
  for (const auto& [pid, signal] : listed()) ::kill(pid, signal);
}

}  // namespace quorvane
