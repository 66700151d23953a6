#include "editor/editor_replies.hpp"

#include <optional>

#include "core/edit_drafts.hpp"

namespace quorvane::editor {

Result<nlohmann::ordered_json> edits_reply(core::Store& store, std::string_view media_id) {
  auto draft = core::load_edit_set(store, media_id);
  if (!draft) return fail(draft.error().text());
  if (!*draft) return nlohmann::ordered_json(nullptr);
  return core::edit_set_json(**draft);
}

Result<nlohmann::ordered_json> render_reply(shell::Shell& app, TaskRuntime& runtime, core::Store& store,
                                            RenderChildren& children, const RenderJob& job) {
  RenderEnv env{app, store, children};
  auto item = job(env);
  if (!item) return fail(item.error());
  announce_render(app, runtime, *item);
  return core::media_item_json(*item);
}

}  // namespace quorvane::editor
