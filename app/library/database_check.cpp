#include "library/database_check.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/app_state.hpp"
#include "core/database_damage.hpp"
#include "runtime/log.hpp"

namespace quorvane::library {
namespace {

using logging::Area;

// ioprio_set(2) has no glibc wrapper: "who" is a thread id, and the idle class has no levels.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioIdle = 3 << 13;

// Linux keeps nice values and disk priorities per thread, and an unprivileged thread cannot
// take a lowered one back: so the check has a thread of its own, and the lowering ends with it.
void lower_this_threads_priority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, 19);
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioIdle);
}

}  // namespace

std::optional<Clock::duration> database_check_delay_from_env() {
  const char* setting = std::getenv("QUORVANE_DATABASE_CHECK");
  const std::string_view value = setting == nullptr ? "" : setting;
  if (value == "off") return std::nullopt;
  if (value == "now") return Clock::duration::zero();
  return kDatabaseCheckDelay;
}

DatabaseCheck::DatabaseCheck(std::filesystem::path db_path, Clock& clock, Clock::duration delay)
    : db_path_(std::move(db_path)), clock_(clock), delay_(delay), thread_([this](std::stop_token stop) { run(stop); }) {}

void DatabaseCheck::run(std::stop_token stop) {
  if (!clock_.sleep_for(delay_, stop)) return;
  // Damage a query met already is handled; reading the file again finds nothing new.
  if (core::database_damage(db_path_)) return;
  lower_this_threads_priority();
  const auto began = std::chrono::steady_clock::now();
  auto problem = core::check_database(db_path_, stop);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  if (!problem && stop.stop_requested()) {
    logging::log(Area::Tasks, "database check stopped after {} ms", took);
  } else if (!problem) {
    logging::log(Area::Tasks, "database check could not run: {}", problem.error());
  } else if (*problem) {
    logging::log(Area::Tasks, "database check found damage after {} ms: {}", took, **problem);
    core::report_database_damage(db_path_, **problem, "check");
  } else {
    logging::log(Area::Tasks, "database check: whole after {} ms", took);
  }
}

void start_database_check(shell::Shell& app, Clock& clock, Clock::duration delay) {
  auto state = app.state().get<core::AppState>();
  if (!state || !state->store) return;
  app.state().manage(std::make_shared<DatabaseCheck>(state->db_path, clock, delay));
}

void stop_database_check(shell::Shell& app) {
  if (auto check = app.state().get<DatabaseCheck>()) check->stop();
}

}  // namespace quorvane::library
