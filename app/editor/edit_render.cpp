#include "editor/edit_render.hpp"

#include <fmt/format.h>

#include "core/edit_drafts.hpp"
#include "core/render_plan.hpp"
#include "editor/media_probes.hpp"
#include "library/media_import.hpp"

namespace quorvane::editor {

Result<core::MediaItem> render_edits(RenderEnv& env, std::string_view media_id) {
  auto draft = core::load_edit_set(env.store, media_id);
  if (!draft) return fail(draft.error().text());
  if (!*draft) return fail("no edit draft to render");
  auto source = live_source(env.store, media_id);
  if (!source) return fail(source.error());
  const std::string title = title_or_untitled(source->item.title);
  auto duration = source_duration_ms(*source);
  if (!duration) return fail(fmt::format("could not determine the duration of {} to render", media_id));
  const auto streams = probe_streams(source->path);
  if (!streams.video && !streams.audio) return fail("invalid edit draft: render plan needs at least one stream");
  const auto& edits = **draft;
  const auto ranges = core::plan_timeline(edits.cuts, edits.deleted, *duration, edits.trim.l, edits.trim.r);
  if (ranges.empty()) return fail("invalid edit draft: render plan is empty (all segments deleted or too short)");

  RenderRequest request;
  request.media_id = std::string(media_id);
  request.inputs = {source->path};
  request.graph = core::compile_edit_filter(ranges, streams.video, streams.audio);
  if (streams.video) request.video_label = "[v]";
  if (streams.audio) request.audio_label = "[a]";
  for (const auto& range : ranges) request.expected_ms += range.end_ms - range.start_ms;

  if (auto space = check_render_space(env.store.media_root(), "not enough free disk space to render", env.free_space);
      !space) {
    return fail(space.error());
  }
  // An edit without a picture is an audio file, and the library lists it as one.
  auto output = RenderOutput::create(env.store.media_root(), fmt::format("{}-{}", media_id, source->item.sha256),
                                     streams.video ? "mp4" : "m4a");
  if (!output) return fail(output.error());
  request.output = output->path();
  if (streams.video) request.thumbnail = output->thumbnail();
  if (auto ran = run_ffmpeg_render(env.app, env.children, request); !ran) return fail(ran.error());
  if (has_moov_atom(output->path()) != MoovCheck::Yes) {
    return fail("the render produced no moov atom (unplayable) — not imported");
  }
  auto imported = library::import_rendered_edit(env.store, output->path(), fmt::format("{} (edited)", title), media_id,
                                                std::nullopt, request.thumbnail);
  if (!imported) return fail(fmt::format("import of the rendered edit failed: {}", imported.error().text()));
  return std::move(*imported);
}

}  // namespace quorvane::editor
