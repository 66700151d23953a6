#pragma once
// The integrity check of app.db that every start makes in the background. It waits first, on the
// app's clock, so that the first page and the first search of a start never share the machine
// with it; then it reads the file table by table on a thread of its own at the lowest processor
// and disk priority. A quit stops it between tables and interrupts the table being read. Damage
// it finds is handled as a failed query's is (core/database_damage.hpp).
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>

#include "runtime/clock.hpp"
#include "shell/shell.hpp"

namespace quorvane::library {

inline constexpr std::chrono::seconds kDatabaseCheckDelay{60};

// The wait before the check: kDatabaseCheckDelay, none with QUORVANE_DATABASE_CHECK=now, and
// no check at all with =off (both for the start-up bench, which compares the three).
std::optional<Clock::duration> database_check_delay_from_env();

class DatabaseCheck {
 public:
  DatabaseCheck(std::filesystem::path db_path, Clock& clock, Clock::duration delay);
  // Asks the check to end; the destructor also waits for its thread.
  void stop() { thread_.request_stop(); }

 private:
  void run(std::stop_token stop);

  std::filesystem::path db_path_;
  Clock& clock_;
  Clock::duration delay_;
  std::jthread thread_;  // last member: starts after the state above exists
};

// Starts the check of the open library's database `delay` from now; nothing when no library is open.
void start_database_check(shell::Shell& app, Clock& clock, Clock::duration delay);
// Asks a running or waiting check to end; nothing when none was started.
void stop_database_check(shell::Shell& app);

}  // namespace quorvane::library
