#pragma once
// When and how an item's speakers are detected: the per-item slots, the process-wide
// diarization lock, the diarization job with its events, the cheap re-overlay of stored turns
// after a re-transcription, and the hand-off transcription calls after it saved a transcript.
//
// Contract:
// - An item is diarized (or re-overlaid) by at most one job at a time: a second request is
//   refused with "already detecting speakers in this recording" until the first has released
//   its slot, which it does before its final event.
// - Jobs of different items queue for one lock in request order; a waiting job holds no thread.
// - Every started job sends "diarize:started", then exactly one of "diarize:done" (mediaId,
//   speakers, suggestions) or "diarize:error" (mediaId, error), then hands over to automatic
//   enrichment (which only acts for automatic jobs).
// - Offline, an automatic job that cannot reach the model download host ends with its error as
//   usual, and later transcripts' jobs are not started at all: their items wait (ModelWait)
//   until a quiet retry has downloaded the models, and are then diarized (without a second
//   automatic enrichment).
// - Items without a local file are refused before any decoding ("source file missing for {}").
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/media_item.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "speakers/diarization_models.hpp"
#include "speakers/diarize_run.hpp"
#include "speakers/events.hpp"
#include "speakers/model_wait.hpp"
#include "speakers/speaker_engine.hpp"
#include "speakers/speaker_services.hpp"

namespace quorvane::speakers {

inline constexpr std::string_view kAlreadyDetecting = "already detecting speakers in this recording";

class DiarizationSlots;

// Holds an item's slot; released once, explicitly or when destroyed.
class DiarizationSlot {
 public:
  DiarizationSlot(DiarizationSlot&& other) noexcept;
  DiarizationSlot& operator=(DiarizationSlot&&) = delete;
  ~DiarizationSlot() { release(); }
  void release();
  const std::string& media_id() const { return media_id_; }

 private:
  friend class DiarizationSlots;
  DiarizationSlot(std::shared_ptr<DiarizationSlots> slots, std::string media_id)
      : slots_(std::move(slots)), media_id_(std::move(media_id)) {}
  std::shared_ptr<DiarizationSlots> slots_;
  std::string media_id_;
};

class DiarizationSlots : public std::enable_shared_from_this<DiarizationSlots> {
 public:
  Result<DiarizationSlot> claim(const std::string& media_id);
  bool busy(const std::string& media_id) const;

 private:
  friend class DiarizationSlot;
  void release(const std::string& media_id);
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

struct JobServices {
  std::shared_ptr<core::Store> store;
  std::shared_ptr<DiarizationModels> models;
  std::shared_ptr<SpeakerEngine> engine;
  TaskRuntime& runtime;
  EventSink emit;
  std::function<void()> refresh_manifests;                           // may be empty
  std::function<void(const std::string&, bool)> after_speakers;    // automatic enrichment; may be empty
  std::string ffmpeg;                                                // empty: found on the usual paths
  ModelWaitPauses model_wait;                                        // retries of an unreachable model download
};

class Diarization : public std::enable_shared_from_this<Diarization> {
 public:
  explicit Diarization(JobServices services)
      : services_(std::move(services)), slots_(std::make_shared<DiarizationSlots>()) {}

  Result<DiarizationSlot> claim_slot(const std::string& media_id) { return slots_->claim(media_id); }
  // Claims the slot and queues the job; returns without waiting for it.
  Status start_job(const std::string& media_id, std::optional<std::int32_t> speaker_count, bool automatic);
  // run_diarization: the live item is checked, then a job (never followed by enrichment).
  Status run_diarization(const std::string& media_id, std::optional<std::uint32_t> speaker_count);
  // After a transcript with segments was saved: the stored turns laid over it again, else (or
  // while the item is busy) an automatic diarization; refusals are dropped.
  void transcript_saved(const std::string& media_id);
  // The re-overlay's body, on the calling thread; falls back to a full job when it cannot work.
  void reoverlay_stored_turns(const std::string& media_id, DiarizationSlot slot);

  const std::shared_ptr<DiarizationModels>& models() const { return services_.models; }
  const JobServices& services() const { return services_; }

 private:
  struct Job {
    std::string media_id;
    std::optional<std::int32_t> speaker_count;
    bool automatic = false;
    DiarizationSlot slot;
  };
  void run_job(Job job);
  Result<DiarizeOutcome> job_steps(const Job& job);
  // One job at a time: `task` runs on the blocking pool once the lock is free.
  void when_lock_free(std::function<void()> task);
  void release_lock();
  void emit(const std::string& name, const nlohmann::json& payload) const;
  void follow_up(const std::string& media_id, bool automatic) const;
  ModelWait& model_wait();

  JobServices services_;
  std::shared_ptr<DiarizationSlots> slots_;
  std::mutex lock_mutex_;
  bool lock_held_ = false;
  std::deque<std::function<void()>> waiting_;
  std::once_flag model_wait_once_;
  std::shared_ptr<ModelWait> model_wait_;
};

// The item's file: "source file missing for {}" when it has none (or it is not a regular file),
// "{rel_path} is outside the library folder" for a path that leaves it.
Result<std::filesystem::path> local_media_file(const core::Store& store, const core::MediaItem& item);

// {"0": {"name": ..., "score": ...}, ...}
nlohmann::json suggestions_json(const std::map<std::int32_t, SpeakerSuggestion>& suggestions);

}  // namespace quorvane::speakers
