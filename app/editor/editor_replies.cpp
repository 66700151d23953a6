#include "editor/editor_replies.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/edit_drafts.hpp"
#include "core/render_plan.hpp"

namespace quorvane::editor {

Result<nlohmann::ordered_json> edits_reply(core::Store& store, std::string_view media_id) {
  auto draft = core::load_edit_set(store, media_id);
  if (!draft) return fail(draft.error().text());
  if (!*draft) return nlohmann::ordered_json(nullptr);
  return core::edit_set_json(**draft);
}

Result<nlohmann::ordered_json> sections_reply(core::Store& store, std::string_view media_id,
                                              const core::ClipEdits& edits) {
  auto source = live_source(store, media_id);
  if (!source) return fail(source.error());
  const auto duration = source_duration_ms(*source);
  if (!duration) return fail(fmt::format("could not determine the duration of {}", media_id));
  // What a save would store: the same normalised cuts and the same checks, so the table shows
  // exactly what the render of the saved draft keeps.
  auto cuts = edits.cuts;
  core::dedupe_cut_points(cuts);
  if (auto valid = core::validate_edit_set("draft", cuts, edits.deleted, edits.trim); !valid) {
    return fail(valid.error().text());
  }
  const auto sections = core::edit_sections(cuts, edits.deleted, edits.trim);
  auto rows = nlohmann::ordered_json::array();
  for (const auto& section : sections) {
    nlohmann::ordered_json row;
    row["start"] = section.start;
    row["end"] = section.end;
    row["startMs"] = core::fraction_to_ms(section.start, *duration);
    row["endMs"] = core::fraction_to_ms(section.end, *duration);
    row["key"] = section.key;
    row["deleted"] = section.deleted();
    row["deletedBy"] = section.deleted_by;
    rows.push_back(std::move(row));
  }
  std::uint64_t kept_ms = 0;
  auto kept = nlohmann::ordered_json::array();
  for (const auto& range : core::plan_timeline(sections, *duration)) {
    kept_ms += range.end_ms - range.start_ms;
    kept.push_back({{"startMs", range.start_ms}, {"endMs", range.end_ms}});
  }
  nlohmann::ordered_json out;
  out["durationMs"] = *duration;
  out["keptMs"] = kept_ms;
  out["sections"] = std::move(rows);
  out["kept"] = std::move(kept);
  return out;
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
