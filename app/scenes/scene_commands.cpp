/*
 * Leads two ways of starting a detection, a command answered with JSON and a background task that
 * only logs, into the same detect_scene_marks call. Both first read the item for its content hash,
 * then claim that hash and go on only if it was free. The claim is a local object, so the hash is
 * released on every way out, including a thrown exception.
 */
#include "scenes/scene_commands.hpp"

#include <exception>

#include <fmt/format.h>

#include "commands/common_args.hpp"
#include "commands/dispatcher.hpp"
#include "commands/replies.hpp"
#include "core/app_state.hpp"
#include "core/library_listing.hpp"
#include "runtime/log.hpp"
#include "scenes/scene_detection.hpp"
#include "scenes/scene_inflight.hpp"

namespace quorvane::scenes {
namespace {

using logging::Area;

nlohmann::ordered_json marks_array(const std::string& marks_json) {
  auto marks = nlohmann::ordered_json::array();
  for (const auto& mark : core::parse_scene_marks(marks_json)) marks.push_back(core::scene_mark_json(mark));
  return marks;
}

commands::Reply detect_scenes(commands::CommandContext&, core::Store& store, const commands::MediaIdArgs& args) {
  return detect_scenes_reply(store, args.mediaId);
}

}  // namespace

Result<nlohmann::ordered_json> detect_scenes_reply(core::Store& store, const std::string& media_id) {
  auto item = core::get_media_item(store, media_id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail(fmt::format("media item {} not found", media_id));
  nlohmann::ordered_json reply = {{"mediaId", media_id}, {"marks", nlohmann::ordered_json::array()}};
  // Claimed by content hash, not by media id: two items with the same content share one frame
  // folder, which a second run would empty under the first.
  SceneInflightClaim claim((*item)->sha256);
  if (!claim.claimed()) {
    reply["alreadyRunning"] = true;
    return reply;
  }
  core::CoreResult<std::optional<core::SceneMarksRow>> detected = std::nullopt;
  try {
    // No stop token is passed, and the default one never requests a stop, so this run goes on to
    // its end.
    detected = detect_scene_marks(store, media_id);
  } catch (const std::exception& error) {
    return fail(fmt::format("scene detection task failed: {}", error.what()));
  }
  if (!detected) return fail(detected.error().text());
  reply["alreadyRunning"] = false;
  // Success without a row: `marks` stays the empty array set above, and `detected` tells this
  // apart from a video with no marks.
  if (!*detected) {
    reply["detected"] = false;
    return reply;
  }
  reply["marks"] = marks_array((*detected)->marks_json);
  return reply;
}

void spawn_scene_detection(shell::Shell& app, TaskRuntime& runtime, std::string media_id) {
  // The id moves into the task, which may run after this call has returned; `app` is held by
  // reference and must outlive the task.
  runtime.spawn_blocking([&app, id = std::move(media_id)](std::stop_token stop) {
    auto state = app.state().get<core::AppState>();
    if (!state || !state->store) return;
    auto store = state->store;
    auto item = core::get_media_item(*store, id);
    if (!item) {
      logging::log(Area::Scene, "{}: could not read the item: {}", id, item.error().text());
      return;
    }
    if (!*item) return;
    SceneInflightClaim claim((*item)->sha256);
    if (!claim.claimed()) {
      logging::log(Area::Scene, "{}: detection already in flight for this content — not starting a second run", id);
      return;
    }
    // The runtime's token reaches the detection, so a stop comes back as an error and is logged
    // like any other failure.
    auto detected = detect_scene_marks(*store, id, stop);
    if (!detected) {
      logging::log(Area::Scene, "{}: scene detection failed: {}", id, detected.error().text());
    } else if (*detected) {
      logging::log(Area::Scene, "{}: {} scene mark(s)", id, core::parse_scene_marks((*detected)->marks_json).size());
    }
  });
}

void register_scene_commands(commands::Dispatcher& dispatcher) {
  // Registered as blocking because the handler waits for a whole detection.
  dispatcher.add_blocking("detect_scenes", commands::on_store(detect_scenes));
}

}  // namespace quorvane::scenes
