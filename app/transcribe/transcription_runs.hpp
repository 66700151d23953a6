#pragma once
// Transcription runs: the job of one library item from its claim to the final event.
//
// Contract:
// - One run transcribes at a time in the whole process: runs take one permit in the order they
//   asked for it; any number wait. The job row already says 'running' while its run waits.
// - Every run has a cancel flag in a registry keyed by media id, from just after it marked its
//   row until it ends; transcription_cancel raises it, and so does the application's quit.
//   A run removes only its own flag, so a newer run's flag for the same item stays.
// - Outcomes reach the front end as "transcribe:started", then "transcribe:done" or
//   "transcribe:error"; failures also settle the job row. An item deleted while it was
//   transcribed ends in "transcribe:error" with "media removed during transcription".
// - Runs block: they run on the blocking pool (queue_transcription spawns them there).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/store.hpp"
#include "core/transcript_jobs.hpp"
#include "runtime/clock.hpp"
#include "runtime/fifo_permit.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"
#include "transcribe/local_transcription.hpp"
#include "transcribe/pipeline.hpp"
#include "transcribe/segments.hpp"
#include "transcribe/whisper_models.hpp"

namespace quorvane::transcribe {

inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kMediaRemoved = "media removed during transcription";

// Where a saved transcript goes next. Registered as managed state by the subsystems that own
// these steps; while one is not registered its step does nothing.
struct SpeakerHandOff {
  // A transcript with at least one segment was saved: overlay stored speaker turns again, or
  // start an automatic speaker detection.
  std::function<void(const std::string& media_id)> transcript_saved;
};
struct EnrichmentHandOff {
  // 1 when an automatic enrichment by an engine other than the local model is due once
  // speakers are attached (then no automatic title now).
  std::function<int(const std::string& media_id, const std::string& text)> enrich_after_transcription;
  std::function<void(const std::string& media_id, const std::string& text)> generate_auto_title;
};

// Where the speech-to-text settings come from when their owner keeps part of them elsewhere (the
// key in the keyring); without it they are read from the store alone.
struct SttSettingsSource {
  std::function<Result<core::SttConfig>()> load;
};

// A run's result before it is reported: saved segments and, for an empty transcript, why.
struct RunOutcome {
  std::size_t segments = 0;
  std::optional<EmptyReason> empty_reason;
};

// "noAudio", "silence", "speechButNoTranscript", "undetermined"; null when not empty.
nlohmann::json empty_reason_text(const std::optional<EmptyReason>& reason);
// The same text as the item's job row keeps it; none when not empty.
std::optional<std::string> stored_empty_reason(const std::optional<EmptyReason>& reason);

struct RunServices {
  shell::Shell& app;  // events, and the hand-offs registered as managed state
  std::shared_ptr<core::Store> store;
  std::shared_ptr<WhisperModels> models;
  Clock& clock;
  TaskRuntime& runtime;
  std::string ffmpeg;  // empty: found on the usual paths
};

class TranscriptionRuns : public std::enable_shared_from_this<TranscriptionRuns> {
 public:
  using CancelFlag = std::shared_ptr<std::stop_source>;

  explicit TranscriptionRuns(RunServices services) : services_(std::move(services)) {}

  // Claims the job; when granted, spawns the run on the blocking pool and returns at once.
  core::ClaimOutcome queue_transcription(const std::string& media_id, std::optional<std::string> language = {},
                                         std::optional<std::string> model = {});
  // The whole run of an already claimed job, on the calling thread. A prepared result (from a
  // transcription that ran alongside another step) is saved instead of transcribing again.
  void run_transcription(const std::string& media_id, std::optional<std::string> language = {},
                         std::optional<std::string> model = {},
                         std::optional<TranscriptionResult> prepared = std::nullopt);
  // Newly imported items, one after the other; an item whose job is in flight is skipped.
  void transcribe_imported_items(const std::vector<std::string>& ids);
  // Start-up: live audio and video items of the last 7 days without a transcript, newest first,
  // one after the other.
  void transcription_backlog();

  // Transcription alongside another step (a recording's finalisation), before the item exists:
  // the device pipeline on a file, under the permit, with the application's models.
  Result<TranscriptionResult> transcribe_file(LocalTranscriptionRequest request);
  // Hands such a result to a run of the new item: claims its job and, when granted, spawns the
  // run that saves the result; when another run holds the item the result is dropped.
  core::ClaimOutcome queue_prepared_result(const std::string& media_id, TranscriptionResult result);

  // Raises the item's cancel flag: "no transcription in flight for {}" when it has none.
  Status cancel(const std::string& media_id);

  // The permit every transcription of the process holds while it transcribes or saves.
  FifoPermit& permit() { return permit_; }
  // Raised when the application quits.
  std::stop_token quitting() const { return services_.models->quitting(); }

  // The speech-to-text settings as the runs see them.
  Result<core::SttConfig> stt_config();

  // Saves a finished result: the transcript row (which marks the job done), the enrichment
  // hand-off and the timing log line for a non-empty one.
  Result<RunOutcome> save_transcription_result(const std::string& media_id, const TranscriptionResult& result);

 private:
  // The cloud back end when it is chosen and ready, else (and after any cloud failure) the device.
  Result<RunOutcome> transcribe_local_or_cloud(const std::string& media_id, const std::optional<std::string>& language,
                                               const std::optional<std::string>& model, std::stop_token cancel);
  // Cancel is honoured between windows and before saving.
  Result<RunOutcome> transcribe_in_cloud(const std::string& media_id, const std::optional<std::string>& language,
                                         const core::SttConfig& config, std::stop_token cancel);
  Result<RunOutcome> handle_cloud_transcript(const std::string& media_id, std::vector<Seg> segments,
                                             std::optional<std::int64_t> duration_ms,
                                             const std::optional<std::string>& language, const std::string& label);
  Result<RunOutcome> save_empty_transcript(const std::string& media_id, const std::optional<std::string>& language,
                                           const std::string& label, EmptyReason reason);
  Result<RunOutcome> transcribe_on_device(const std::string& media_id, const std::optional<std::string>& language,
                                          const std::optional<std::string>& model, std::stop_token cancel);
  OnDeviceServices device_services();
  Result<RunOutcome> finish_transcription(const std::string& media_id, const TranscriptionResult& result);
  void hand_off_to_enrichment(const std::string& media_id, const std::string& text);
  void emit(const std::string& name, const nlohmann::json& payload);
  CancelFlag register_cancel_flag(const std::string& media_id);
  void remove_cancel_flag(const std::string& media_id, const CancelFlag& flag);

  RunServices services_;
  FifoPermit permit_;
  std::mutex cancels_mutex_;
  std::map<std::string, CancelFlag, std::less<>> cancels_;
};

}  // namespace quorvane::transcribe
