#pragma once
// The companion server, started with node beside the application on 127.0.0.1:4319
// (QUORVANE_COMPANION_PORT moves it, so instances can run side by side in tests). The
// application never waits for it and never calls it; whether it runs is never fatal.
//
// Each launch first kills a companion an earlier, crashed run left behind (named by
// sidecar.pid beside app.db), then starts a fresh child and records its pid. A process is taken
// for that stale companion only when its command line is exactly node and the entry, and no
// running instance of this program is its parent: a pid the system has since handed to
// something else is left alone. The kill is checked once more 3 s later. At exit the child
// gets SIGKILL.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::desktop {

namespace fs = std::filesystem;

struct CompanionOptions {
  fs::path folder;            // the companion's folder; the entry is .output/server/index.mjs in it
  fs::path database;          // app.db; sidecar.pid is written beside it
  fs::path library_folder;    // MEDIA_ROOT
  std::string node;           // empty: find_tool("node")
  std::chrono::milliseconds recheck_after = std::chrono::seconds(3);
};

fs::path companion_entry(const fs::path& folder);

// sidecar.pid's text: surrounding white space trimmed, an optional '+', decimal digits only,
// at most 4294967295.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// The process's arguments as /proc reports them; none when it is gone or unreadable.
std::optional<std::vector<std::string>> process_command_line(pid_t pid);

// Kills `pid` with SIGKILL when it is a stale companion of `entry` (see above).
// True when the signal was sent.
bool kill_stale_companion(std::uint32_t pid, const fs::path& entry);

// The running child. A watcher reaps it the moment it ends by itself (a port already taken
// ends node at once) and logs why; dropping it sends SIGKILL to a child still running.
class Companion {
 public:
  // `lifeline`: the write end of the child's standard input, held while it runs (none: -1).
  explicit Companion(pid_t pid, UniqueFd lifeline = {});
  Companion(Companion&&) noexcept;
  Companion& operator=(Companion&&) noexcept;
  Companion(const Companion&) = delete;
  ~Companion();
  pid_t pid() const;
  void kill();
  // True once the child has ended and been reaped.
  bool ended() const;

  struct Watch;

 private:
  std::unique_ptr<Watch> watch_;
};

// Starts the companion; none (with one log line) when its entry is missing or it cannot start.
std::optional<Companion> start_companion(const CompanionOptions& options);

}  // namespace quorvane::desktop
