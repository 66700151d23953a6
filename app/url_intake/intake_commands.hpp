#pragma once
// The link import commands: import_from_url, probe_url, upgrade_url_to_full, cancel_url_import
// and list_url_imports. An import or upgrade waits for the one intake permit (first come, first
// served; a cancel wakes a waiter at once) and replies when its job has ended; meanwhile it is
// listed and can be cancelled. A light import without captions replies once its audio is
// downloaded; the local transcription goes on in the background.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/media_item.hpp"
#include "core/store.hpp"
#include "runtime/fifo_permit.hpp"
#include "runtime/result.hpp"
#include "transcribe/segments.hpp"
#include "transcribe/transcription_runs.hpp"
#include "url_intake/intake_job.hpp"

namespace quorvane::url_intake {

inline constexpr std::string_view kBadMode = "mode must be \"light\" or \"full\".";

// The device transcription of a light item's downloaded audio and the save of its result,
// registered by the subsystem over the transcription runs.
struct LightTranscription {
  std::function<Result<transcribe::TranscriptionResult>(const std::string& media_id,
                                                        const std::filesystem::path& audio)>
      transcribe;
  std::function<Result<transcribe::RunOutcome>(const std::string& media_id,
                                               const transcribe::TranscriptionResult& result)>
      save;
};

// The one permit of imports and upgrades, process-wide.
FifoPermit& intake_queue();

Result<core::MediaItem> do_import_from_url(const IntakeContext& context, std::string_view url, std::string_view mode);
Result<core::MediaItem> upgrade_url_to_full(const IntakeContext& context, const std::string& media_id);
Result<nlohmann::ordered_json> probe_url(const IntakeContext& context, std::string_view url);
Status cancel_url_import(core::Store& store, const std::string& job_id);

// The background continuation of a light import: transcribe, save, announce, then the folder goes.
void light_whisper_transcription(const IntakeContext& context, const std::string& media_id,
                                 const std::filesystem::path& audio, const std::filesystem::path& folder);

void register_url_intake_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::url_intake
