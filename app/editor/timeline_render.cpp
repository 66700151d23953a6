/*
 * Joins several library videos into one new item. render_timeline and stitch_media each check
 * their clips, work out which stretches to keep and fill a Joined with inputs, plan clips, output
 * format and message texts. render_joined then does the common part in a fixed order: compile the
 * filter graph, check free space, create the output, run ffmpeg, check the file and import it. The
 * first failing step ends the call with its error, and nothing is imported unless all the earlier
 * steps succeeded.
 */
#include "editor/timeline_render.hpp"

#include <future>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/edit_drafts.hpp"
#include "core/render_plan.hpp"
#include "editor/media_probes.hpp"
#include "library/media_import.hpp"

namespace quorvane::editor {

namespace {

struct OutputFormat {
  VideoSize size;
  std::uint32_t fps = 30;
};

// The size is the library's (ffprobe only when it has none); the rate comes from the one probe
// each source gets.
OutputFormat format_of(const SourceFile& source, const StreamFacts& facts) {
  // A source whose probe finds no frame rate is treated as 30 fps.
  return {probe_video_size(source.item, source.path), facts.frame_rate.value_or(30)};
}

// What the two commands share once their inputs and plan clips are known.
struct Joined {
  std::string progress_id;
  // The filter compiler is given the clips but not these paths, so positions in the two lists have
  // to match.
  std::vector<std::filesystem::path> inputs;
  std::vector<core::PlanClip> clips;
  OutputFormat format;
  // A lead, like import_lead: the details of the failure are appended to it. no_moov is a complete
  // message.
  std::string space_lead;
  std::string output_stem;
  std::string no_moov;
  std::string title;
  std::string edited_from;
  std::string import_lead;
};

// The graph is compiled first, so a plan that cannot be rendered fails before anything is written
// to disk.
Result<core::MediaItem> render_joined(RenderEnv& env, const Joined& joined) {
  auto compiled = core::compile_timeline_filter(joined.clips, joined.format.size.width, joined.format.size.height,
                                                joined.format.fps);
  if (!compiled) return fail(compiled.error().text());
  RenderRequest request;
  request.media_id = joined.progress_id;
  request.inputs = joined.inputs;
  request.graph = std::move(compiled->graph);
  // These must be the labels the compiled graph gives its final video and audio, since ffmpeg maps
  // them by name.
  request.video_label = "[v]";
  request.audio_label = "[a]";
  for (const auto& clip : joined.clips) {
    // Progress is measured against the kept time, not the source lengths: ranges 0-4000 and
    // 6000-9000 add up to 7000 ms.
    for (const auto& range : clip.ranges) request.expected_ms += range.end_ms - range.start_ms;
  }
  if (auto space = check_render_space(env.store.media_root(), joined.space_lead, env.free_space); !space) {
    return fail(space.error());
  }
  // Must stay in scope until the import has returned: its destructor removes the video and the
  // thumbnail, which also cleans up after every early return below.
  auto output = RenderOutput::create(env.store.media_root(), joined.output_stem);
  if (!output) return fail(output.error());
  request.output = output->path();
  request.thumbnail = output->thumbnail();
  if (auto ran = run_ffmpeg_render(env.app, env.children, request); !ran) return fail(ran.error());
  // A zero exit status is not enough; any answer but Yes stops the import.
  if (has_moov_atom(output->path()) != MoovCheck::Yes) return fail(joined.no_moov);
  // The output's size is the one the filter padded every piece to.
  const library::FrameSize size{joined.format.size.width, joined.format.size.height};
  // The thumbnail path is passed whether or not a file exists there; a very short output leaves
  // none.
  auto imported =
      library::import_rendered_edit(env.store, output->path(), joined.title, joined.edited_from, size, output->thumbnail());
  if (!imported) return fail(fmt::format("{}: {}", joined.import_lead, imported.error().text()));
  return std::move(*imported);
}

}  // namespace

Result<core::MediaItem> render_timeline(RenderEnv& env, std::string_view media_id) {
  auto draft = core::load_edit_set(env.store, media_id);
  if (!draft) return fail(draft.error().text());
  // The outer result says whether loading worked, the inner optional whether a draft exists.
  if (!*draft) return fail(fmt::format("no edit draft for {}", media_id));
  const auto& edits = **draft;
  if (edits.clips.empty()) return fail("the draft has no clip tray — render_edits handles a single clip");

  Joined joined;
  joined.progress_id = std::string(media_id);
  std::optional<std::string> timeline_title;
  std::optional<OutputFormat> format;
  struct ClipPlan {
    SourceFile source;
    std::vector<core::KeptRange> ranges;
    bool own = false;
  };
  std::vector<ClipPlan> plans;
  // Every clip is checked and planned before the first stream probe starts, so one unusable clip
  // fails the call early.
  for (const auto& clip : edits.clips) {
    auto item = live_item(env.store, clip.id);
    if (!item) return fail(item.error());
    if (item->kind != "video") return fail(fmt::format("the timeline supports video clips only (item {} is {})", clip.id, item->kind));
    auto source = source_of(env.store, std::move(*item));
    if (!source) return fail(source.error());
    auto duration = source_duration_ms(*source);
    if (!duration) return fail(fmt::format("could not determine the duration of {}", clip.id));
    // The owning item's edits live at the draft's top level, so any edits stored with its own tray
    // entry are ignored.
    const bool own = clip.id == media_id;
    const auto& cuts = own ? edits.cuts : clip.edits.cuts;
    const auto& deleted = own ? edits.deleted : clip.edits.deleted;
    const auto& trim = own ? edits.trim : clip.edits.trim;
    plans.push_back({std::move(*source), core::plan_timeline(cuts, deleted, *duration, trim.l, trim.r), own});
  }
  // One probe per clip, all at once: the render waits for the slowest, not for their sum.
  std::vector<std::future<StreamFacts>> probes;
  for (const auto& plan : plans) {
    // Captures a copy of the path, so the probe's thread does not depend on `plans`.
    const auto probe = [path = plan.source.path] { return probe_stream_facts(path); };
    try {
      probes.push_back(std::async(std::launch::async, probe));
    } catch (const std::system_error&) {
      // When no thread can be started, the probe runs inside get() below instead: slower, but the
      // render still goes ahead.
      probes.push_back(std::async(std::launch::deferred, probe));
    }
  }
  for (std::size_t i = 0; i < plans.size(); ++i) {
    auto& plan = plans[i];
    // Results are taken in clip order, so facts[i] belongs to plans[i] whichever probe finishes
    // first.
    const auto facts = probes[i].get();
    // An unclear probe counts as having sound; only a definite No marks the clip as silent.
    const bool audio = facts.audio != StreamPresence::No;
    if (plan.own) timeline_title = plan.source.item.title;
    // The first clip with kept content sets the format: if A is fully deleted and B is not, B's
    // size and rate are used. This has to come before the ranges are moved away below.
    if (!format && !plan.ranges.empty()) format = format_of(plan.source, facts);
    // A clip with nothing kept is still added, to both lists, so they stay aligned.
    joined.inputs.push_back(plan.source.path);
    joined.clips.push_back({std::move(plan.ranges), audio});
  }
  if (!format) return fail("the timeline has no kept content (everything is deleted)");
  joined.format = *format;
  joined.space_lead = "not enough free disk space to render the timeline";
  joined.output_stem = fmt::format("timeline-{}", media_id);
  joined.no_moov = "the timeline render produced no moov atom (unplayable) — not imported";
  joined.title = fmt::format("{} (timeline)", title_or_untitled(timeline_title));
  joined.edited_from = std::string(media_id);
  joined.import_lead = "import of the timeline render failed";
  return render_joined(env, joined);
}

Result<core::MediaItem> stitch_media(RenderEnv& env, const std::vector<StitchClipArg>& clips) {
  // Also guards clips.front() further down.
  if (clips.empty()) return fail("stitch needs at least one clip");
  Joined joined;
  std::vector<core::StitchWindow> windows;
  std::optional<std::string> first_title;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& clip = clips[i];
    auto item = live_item(env.store, clip.media_id);
    if (!item) return fail(item.error());
    if (item->kind != "video") return fail(fmt::format("stitch supports video clips only (item {} is {})", clip.media_id, item->kind));
    auto source = source_of(env.store, std::move(*item));
    if (!source) return fail(source.error());
    const std::uint64_t in = clip.in_ms.value_or(0);
    std::optional<std::uint64_t> out = clip.out_ms;
    // The length is looked up only when no out point was given, so a clip with an explicit one
    // works even if its duration is unknown.
    if (!out) out = source_duration_ms(*source);
    if (!out) return fail(fmt::format("could not determine the duration of {} to stitch", clip.media_id));
    const auto facts = probe_stream_facts(source->path);
    const bool audio = facts.audio != StreamPresence::No;
    // The first clip always decides the format here, and its title names the result.
    if (i == 0) {
      joined.format = format_of(*source, facts);
      first_title = source->item.title;
    }
    joined.inputs.push_back(source->path);
    windows.push_back({in, *out, audio});
  }
  // In and out points are not compared in the loop above; whatever the planner rejects is returned
  // as its error.
  auto planned = core::stitch_clip_windows(windows);
  if (!planned) return fail(planned.error().text());
  joined.clips = std::move(*planned);
  const std::string& first_id = clips.front().media_id;
  // Progress events and a cancel by media id use the first clip's id, so cancelling by another
  // clip's id does not reach this render.
  joined.progress_id = first_id;
  joined.space_lead = "not enough free disk space to stitch";
  joined.output_stem = fmt::format("stitch-{}-{}", first_id, clips.size());
  joined.no_moov = "the stitch produced no moov atom (unplayable) — not imported";
  const std::string title = title_or_untitled(first_title);
  // Three clips, the first titled "Beach", give "Beach + 2 more (stitched)"; one clip alone gives
  // "Beach (stitched)".
  joined.title = clips.size() == 1 ? fmt::format("{} (stitched)", title)
                                   : fmt::format("{} + {} more (stitched)", title, clips.size() - 1);
  joined.edited_from = first_id;
  joined.import_lead = "import of the stitched video failed";
  return render_joined(env, joined);
}

}  // namespace quorvane::editor
