#pragma once
// The body of one link import: the metadata probe, the item (a link-only item in light mode, the
// downloaded and imported video in full mode), its source and channel tags, the chapters
// annotation, the transcript from the site's captions and, without usable captions, the audio for
// a local transcription (light) or the ordinary automatic transcription (full).
//
// The item stays when a later step fails. Every temporary folder is removed before its step ends,
// except the audio folder of a NeedsWhisper outcome, which the caller removes after transcribing.
// Blocking; one job body runs at a time (the intake queue).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/media_item.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"
#include "url_intake/intake_setup.hpp"
#include "url_intake/probe_info.hpp"

namespace quorvane::url_intake {

enum class Mode { Light, Full };
// Exactly "light" or "full".
std::optional<Mode> parse_mode(std::string_view text);
std::string_view mode_text(Mode mode);

// Enrichment after a caption transcript, registered by the subsystem when enrichment is there.
struct EnrichmentSteps {
  std::function<void(const std::string& media_id, const std::string& text)> enrich_after_transcription;
  std::function<void(const std::string& media_id, bool automatic)> schedule_auto_enrichment;
};

// What a job reaches: events and managed services through the shell, the store, the setup and
// the runtime for the hand-offs it does not wait for.
struct IntakeContext {
  shell::Shell& app;
  core::Store& store;
  const IntakeSetup& setup;
  TaskRuntime& runtime;
};

struct IntakeDone {
  core::MediaItem item;
};
// A light item without usable captions: its audio waits in `folder` for a local transcription.
struct NeedsWhisper {
  core::MediaItem item;
  std::filesystem::path folder;
  std::filesystem::path audio;
};
using IntakeOutcome = std::variant<IntakeDone, NeedsWhisper>;

const core::MediaItem& outcome_item(const IntakeOutcome& outcome);

Result<IntakeOutcome> run_url_intake_job(const IntakeContext& context, std::string_view link, Mode mode,
                                         const std::string& job_id);

// The live tag with that name, or a new one, attached to the item.
// Downloads the link's video into a fresh temporary folder and hands the file to `use` while
// the folder still exists; the folder goes afterwards whatever happened.
Result<core::MediaItem> with_downloaded_video(const IntakeContext& context, std::string_view link,
                                              const std::string& job_id,
                                              const std::function<Result<core::MediaItem>(const std::filesystem::path&)>& use);

Status tag_url_import(core::Store& store, const std::string& media_id, std::string_view name);
// "<kind>-captions", or "captions" for a link without a kind.
std::string caption_model_name(std::string_view link, const IntakeSetup& setup);
// "transcribe:done" {mediaId, segments, emptyReason} to every window.
void emit_transcribe_done(shell::Shell& app, const std::string& media_id, std::size_t segments,
                          const nlohmann::json& empty_reason);

// The job row after its end: "succeeded" with the item, "cancelled" for the cancel sentinel,
// "failed" with the text otherwise (only while the row is still queued or running).
void finish_url_intake_job(core::Store& store, const std::string& job_id, const Result<core::MediaItem>& result);
// The cancel sentinel becomes "Import cancelled."; everything else passes unchanged.
Result<core::MediaItem> intake_error_text(Result<core::MediaItem> result);

// The chapters annotation's content: [{id, startMs, title}], chapters at or after the duration
// dropped, sorted by start (stable); each id is the first 4 bytes of SHA-256("<index>:<title>").
std::string chapters_annotation_json(std::vector<ProbeChapter> chapters, std::optional<std::int64_t> duration_ms);

}  // namespace quorvane::url_intake
