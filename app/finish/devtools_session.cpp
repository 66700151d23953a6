#include "finish/devtools_session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
  fs::remove(session.jsonl_path, ignored);
  session.writer.close();
}

}  // namespace

DevtoolsSlot lock_devtools_session() { return {std::unique_lock(slot_mutex()), slot_session()}; }

void close_devtools_session(DevtoolsSession session) { drop_log(session); }

void take_devtools_session(std::uint64_t session_id) {
  if (auto session = take_if(session_id)) close_devtools_session(std::move(*session));
}

void release_devtools_session_keeping_log(std::uint64_t session_id) {
  if (auto session = take_if(session_id)) session->writer.close();
}

void finish_devtools_capture(shell::Shell& app, core::Store& store, DevtoolsSession session) {
  if (!session.imported_media || session.accepted == 0) {
    drop_log(session);
    return;
  }
  const fs::path folder = store.media_root() / "devtools";
  const fs::path target = folder / fmt::format("{}.jsonl", session.imported_media->sha256);
  session.writer.close();
  if (auto made = make_private_dir(folder); !made) {
    logging::log(Area::App, "devtools: could not create {} ({}); JSONL left at {}", folder.string(), made.error(),
                 session.jsonl_path.string());
  } else if (std::error_code error; fs::rename(session.jsonl_path, target, error), error) {
    logging::log(Area::App, "devtools: could not move {} -> {} ({})", session.jsonl_path.string(), target.string(),
                 error.message());
  } else {
    nlohmann::ordered_json counts;
    counts["accepted"] = session.accepted;
    counts["dropped"] = session.dropped;
    counts["truncated"] = session.truncated;
    auto upserted = core::upsert_devtools_capture(
        store, session.imported_media->id, fmt::format("devtools/{}.jsonl", session.imported_media->sha256),
        session.browser_bundle_id, session.window_title, counts.dump());
    if (!upserted) {
      logging::log(Area::App, "devtools: capture row upsert failed for media {}: {}", session.imported_media->id,
                   upserted.error().text());
    }
  }
  shell::emit_library_changed(app, "devtools");
}

}  // namespace quorvane::finish
