#include "finish/devtools_session.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "core/devtools_captures.hpp"
#include "finish/working_folder.hpp"
#include "runtime/log.hpp"
#include "shell/library_events.hpp"

namespace quorvane::finish {

namespace fs = std::filesystem;
using logging::Area;

namespace {

std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<DevtoolsSession>& slot_session() {
  static std::optional<DevtoolsSession> session;
  return session;
}

std::optional<DevtoolsSession> take_if(std::uint64_t session_id) {
  auto slot = lock_devtools_session();
  if (!slot.session || slot.session->id != session_id) return std::nullopt;
  std::optional<DevtoolsSession> taken = std::move(slot.session);
  slot.session.reset();
  return taken;
}

void drop_log(DevtoolsSession& session) {
  std::error_code ignored;
  fs::remove(session.log.path, ignored);
  session.log.file.reset();
}

}  // namespace

DevtoolsSlot lock_devtools_session() { return {std::unique_lock(slot_mutex()), slot_session()}; }

void close_devtools_session(DevtoolsSession session) { drop_log(session); }

void take_devtools_session(std::uint64_t session_id) {
  if (auto session = take_if(session_id)) close_devtools_session(std::move(*session));
}

void release_devtools_session_keeping_log(std::uint64_t session_id) {
  if (auto session = take_if(session_id)) session->log.file.reset();
}

std::uint64_t next_devtools_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return ++generation;
}

void park_devtools_session(shell::Shell& app, core::Store& store, DevtoolsSession session) {
  std::optional<DevtoolsSession> older;
  {
    auto slot = lock_devtools_session();
    older = std::exchange(slot.session, std::move(session));
  }
  if (!older) return;
  if (older->imported_media) {
    finish_devtools_capture(app, store, std::move(*older));
  } else {
    older->log.file.reset();
  }
}

void end_devtools_grace(shell::Shell& app, core::Store& store, std::uint64_t session_id) {
  std::optional<DevtoolsSession> ended;
  {
    auto slot = lock_devtools_session();
    if (!slot.session || slot.session->id != session_id) return;
    slot.session->ended = true;
    if (slot.session->imported_media) ended = std::exchange(slot.session, std::nullopt);
  }
  if (ended) finish_devtools_capture(app, store, std::move(*ended));
}

void finish_devtools_capture(shell::Shell& app, core::Store& store, DevtoolsSession session) {
  if (!session.imported_media || session.log.accepted == 0) {
    drop_log(session);
    return;
  }
  const fs::path folder = store.media_root() / "devtools";
  const fs::path target = folder / fmt::format("{}.jsonl", session.imported_media->sha256);
  // Events dropped during the grace period keep their count too.
  devtools::flush_devtools_markers(session.log);
  session.log.file.reset();
  if (auto made = make_private_dir(folder); !made) {
    logging::log(Area::App, "devtools: could not create {} ({}); JSONL left at {}", folder.string(), made.error(),
                 session.log.path.string());
  } else if (std::error_code error; fs::rename(session.log.path, target, error), error) {
    logging::log(Area::App, "devtools: could not move {} -> {} ({})", session.log.path.string(), target.string(),
                 error.message());
  } else {
    const auto& window = session.log.target;
    auto upserted = core::upsert_devtools_capture(
        store, session.imported_media->id, fmt::format("devtools/{}.jsonl", session.imported_media->sha256),
        window.bundle_id, std::optional<std::string_view>(window.title), devtools::counts_json(session.log));
    if (!upserted) {
      logging::log(Area::App, "devtools: capture row upsert failed for media {}: {}", session.imported_media->id,
                   upserted.error().text());
    }
  }
  shell::emit_library_changed(app, "devtools");
}

}  // namespace quorvane::finish
