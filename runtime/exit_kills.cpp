#include "runtime/exit_kills.hpp"

#include <signal.h>

#include <mutex>
#include <set>

namespace quorvane {
namespace {

std::mutex listed_mutex;
std::set<pid_t>& listed() {
  static std::set<pid_t> pids;
  return pids;
}

}  // namespace

void kill_at_hard_exit(pid_t pid) {
  std::lock_guard lock(listed_mutex);
  listed().insert(pid);
}

void forget_at_hard_exit(pid_t pid) {
  std::lock_guard lock(listed_mutex);
  listed().erase(pid);
}

void kill_listed_children() {
  std::lock_guard lock(listed_mutex);
  for (const pid_t pid : listed()) ::kill(pid, SIGKILL);
}

}  // namespace quorvane
