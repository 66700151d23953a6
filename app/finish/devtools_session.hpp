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
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "core/store.hpp"
#include "shell/shell.hpp"

namespace quorvane::finish {

struct ImportedMedia {
  std::string id;
  std::string sha256;
};

struct DevtoolsSession {
  std::uint64_t id = 0;
  std::optional<ImportedMedia> imported_media;
  bool ended = false;
  std::filesystem::path jsonl_path;
  std::ofstream writer;
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
  std::uint64_t truncated = 0;
  std::optional<std::string> browser_bundle_id;
  std::optional<std::string> window_title;
};

// The locked slot; `session` is empty or holds the one parked session.
struct DevtoolsSlot {
  std::unique_lock<std::mutex> lock;
  std::optional<DevtoolsSession>& session;
};
DevtoolsSlot lock_devtools_session();

// Deletes the log, then closes its writer.
void close_devtools_session(DevtoolsSession session);
// Removes and discards the parked session with that id; another id is left alone.
void take_devtools_session(std::uint64_t session_id);
// Removes the parked session with that id, closing its writer and keeping its log where it is
// (the later import of the recording's file attaches it).
void release_devtools_session_keeping_log(std::uint64_t session_id);

// Moves an ended session's log into the library's "devtools" folder under the item's content
// hash and records it; a session without an item or without accepted events only loses its log.
void finish_devtools_capture(shell::Shell& app, core::Store& store, DevtoolsSession session);

}  // namespace quorvane::finish
