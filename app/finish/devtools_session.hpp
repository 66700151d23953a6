#pragma once
// The DevTools log of a recorded browser window outlives the recording by a short grace period
// (late events still arrive), so at stop the session is parked in one process-wide slot. The
// import of the recording names the item on it; whichever comes last, the import or the end of
// the grace period, moves the log into the library and records it.
//
// The slot's mutex is held only for checks and field updates: file work happens on a session
// already taken out of the slot.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/store.hpp"
#include "devtools/session_log.hpp"
#include "runtime/clock.hpp"
#include "shell/shell.hpp"

namespace quorvane::finish {

struct ImportedMedia {
  std::string id;
  std::string sha256;
};

struct DevtoolsSession {
  std::uint64_t id = 0;  // the stop's generation
  std::optional<ImportedMedia> imported_media;
  bool ended = false;  // the grace period is over
  // Late events are still written until then (monotonic).
  Clock::time_point deadline{};
  devtools::SessionLog log;
};

// How long after a stop the extension's late events are still written.
inline constexpr auto kDevtoolsGrace = std::chrono::seconds(3);

// The locked slot; `session` is empty or holds the one parked session.
struct DevtoolsSlot {
  std::unique_lock<std::mutex> lock;
  std::optional<DevtoolsSession>& session;
};
DevtoolsSlot lock_devtools_session();

// Deletes the log, then closes its writer.
void close_devtools_session(DevtoolsSession session);
// A new generation number for a stopped recording's session.
std::uint64_t next_devtools_generation();
// Parks a stopped recording's session. A session still parked from an earlier stop is finished
// when its item is known, else only its log is closed (its file stays for a later import).
void park_devtools_session(shell::Shell& app, core::Store& store, DevtoolsSession session);
// The grace period of that generation is over: it takes no more events, and it is finished now
// when its item is known (else the import finishes it when it gets there).
void end_devtools_grace(shell::Shell& app, core::Store& store, std::uint64_t session_id);
// Removes and discards the parked session with that id; another id is left alone.
void take_devtools_session(std::uint64_t session_id);
// Removes the parked session with that id, closing its writer and keeping its log where it is
// (the later import of the recording's file attaches it).
void release_devtools_session_keeping_log(std::uint64_t session_id);

// Moves an ended session's log into the library's "devtools" folder under the item's content
// hash and records it; a session without an item or without accepted events only loses its log.
void finish_devtools_capture(shell::Shell& app, core::Store& store, DevtoolsSession session);

}  // namespace quorvane::finish
