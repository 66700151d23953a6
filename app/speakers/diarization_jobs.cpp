/*
 * Schedules speaker detection per media item and reports it through events. A request claims the
 * item's slot, queues behind a flag that lets one job run at a time, and then, on the blocking
 * pool, gathers the item, transcript and voice profiles for one diarize_media call. After a
 * transcript is saved, stored turns are laid over it first, which needs no audio and does not
 * queue for the flag; a full job is the fallback. The slot travels inside the job, so it is freed
 * however the job ends. lock_mutex_ guards the flag and queue, while the slots' own mutex guards
 * the claimed ids.
 */
#include "speakers/diarization_jobs.hpp"

#include <exception>
#include <set>

#include <fmt/format.h>

#include "core/diarization_turns.hpp"
#include "core/library_path.hpp"
#include "core/library_listing.hpp"
#include "core/media_item.hpp"
#include "core/transcripts.hpp"
#include "core/utf8_text.hpp"
#include "runtime/log.hpp"

namespace quorvane::speakers {

namespace {

// The text goes in as an argument, not as the format string, so braces in an error message or id
// are printed as they are.
void log_diarize(const std::string& text) { logging::log(logging::Area::Diarize, "{}", text); }

}  // namespace

// An item without a local file has an empty relative path; joined to the library folder that
// would name the folder itself, so it is refused here, as is anything but a regular file.
Result<std::filesystem::path> local_media_file(const core::Store& store, const core::MediaItem& item) {
  const std::string missing = fmt::format("source file missing for {}", item.id);
  if (item.rel_path.empty()) return fail(missing);
  auto path = core::library_file_path(store.media_root(), item.rel_path);
  if (!path) return fail(path.error());
  std::error_code error;
  // With the error_code overload a file system error yields false instead of an exception, so an
  // unreadable path gets the same refusal as a missing file.
  if (!std::filesystem::is_regular_file(*path, error)) return fail(missing);
  return path;
}

// Moving the shared_ptr leaves the source null, so the destructor of the moved-from slot releases
// nothing and the id stays claimed by the new owner.
DiarizationSlot::DiarizationSlot(DiarizationSlot&& other) noexcept
    : slots_(std::move(other.slots_)), media_id_(std::move(other.media_id_)) {}

void DiarizationSlot::release() {
  // The exchange clears slots_ before the id is erased, so a second call, or the destructor after
  // an explicit release, does nothing.
  if (auto slots = std::exchange(slots_, nullptr)) slots->release(media_id_);
}

Result<DiarizationSlot> DiarizationSlots::claim(const std::string& media_id) {
  std::lock_guard lock(mutex_);
  // Test and claim are one insert under the mutex, so of two simultaneous requests for an item
  // exactly one succeeds. The temporary slot below is emptied by its move into the Result;
  // otherwise its destructor would lock mutex_ again while it is still held here.
  if (!ids_.insert(media_id).second) return fail(std::string(kAlreadyDetecting));
  return DiarizationSlot(shared_from_this(), media_id);
}

// The answer can be outdated as soon as the mutex is released, so code that needs the item must
// call claim and handle its refusal.
bool DiarizationSlots::busy(const std::string& media_id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(media_id);
}

void DiarizationSlots::release(const std::string& media_id) {
  std::lock_guard lock(mutex_);
  ids_.erase(media_id);
}

nlohmann::json suggestions_json(const std::map<std::int32_t, SpeakerSuggestion>& suggestions) {
  // Starts as an object because a default json value is null: without suggestions the event
  // carries {}.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [speaker, suggestion] : suggestions) {
    out[std::to_string(speaker)] = {{"name", suggestion.name}, {"score", static_cast<double>(suggestion.score)}};
  }
  return out;
}

void Diarization::emit(const std::string& name, const nlohmann::json& payload) const {
  if (services_.emit) services_.emit(name, payload);
}

void Diarization::follow_up(const std::string& media_id, bool automatic) const {
  if (services_.after_speakers) services_.after_speakers(media_id, automatic);
}

ModelWait& Diarization::model_wait() {
  // Built on first use because weak_from_this yields nothing until a shared_ptr owns the object,
  // which is not yet so in the constructor. The callback holds a weak pointer since this object
  // owns model_wait_; a strong one would form a cycle and keep both alive.
  std::call_once(model_wait_once_, [this] {
    std::weak_ptr<Diarization> weak = weak_from_this();
    auto models = services_.models;
    auto emit = services_.emit;
    model_wait_ = std::make_shared<ModelWait>(
        services_.runtime,
        [models, emit]() -> Status {
          auto ensured = models->ensure(emit);
          if (!ensured) return fail(ensured.error());
          return {};
        },
        [weak](std::vector<std::string> items) {
          auto self = weak.lock();
          if (!self) return;
          // Automatic enrichment already followed these items when they started waiting.
          for (const auto& media_id : items) (void)self->start_job(media_id, std::nullopt, /*automatic=*/false);
        },
        services_.model_wait);
  });
  return *model_wait_;
}

// The lock is a flag rather than a held mutex because it is taken on the caller's thread and given
// back on a pool thread. Every task passed in must lead to exactly one release_lock call, or the
// queue stops; run_job makes that call.
void Diarization::when_lock_free(std::function<void()> task) {
  {
    std::lock_guard lock(lock_mutex_);
    if (lock_held_) {
      waiting_.push_back(std::move(task));
      return;
    }
    lock_held_ = true;
  }
  services_.runtime.spawn_blocking(std::move(task));
}

void Diarization::release_lock() {
  std::function<void()> next;
  {
    std::lock_guard lock(lock_mutex_);
    if (waiting_.empty()) {
      lock_held_ = false;
      return;
    }
    // The flag stays true while the lock passes to the next task, so a newcomer cannot overtake
    // the queue. With A running and B, C waiting, A's release spawns B, and a new D lines up
    // behind C.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  services_.runtime.spawn_blocking(std::move(next));
}

Status Diarization::start_job(const std::string& media_id, std::optional<std::int32_t> speaker_count, bool automatic) {
  // The claim comes before the event, so a refused request sends nothing. The started event goes
  // out when the job is queued, which may be well before its work begins.
  auto slot = slots_->claim(media_id);
  if (!slot) return fail(slot.error());
  emit("diarize:started", {{"mediaId", media_id}});
  // Job is move-only because of its slot, while std::function needs a copyable callable; the
  // shared_ptr bridges the two.
  auto job = std::make_shared<Job>(Job{media_id, speaker_count, automatic, std::move(*slot)});
  when_lock_free([self = shared_from_this(), job] { self->run_job(std::move(*job)); });
  return {};
}

Status Diarization::run_diarization(const std::string& media_id, std::optional<std::uint32_t> speaker_count) {
  auto item = core::get_media_item(*services_.store, media_id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail(fmt::format("media item {} not found", media_id));
  std::optional<std::int32_t> count;
  // Clamped before the cast: 4294967295 would otherwise turn into -1, the value diarize_media
  // passes on when no count was given. Here it becomes 2147483647.
  if (speaker_count) count = static_cast<std::int32_t>(std::min<std::uint32_t>(*speaker_count, INT32_MAX));
  return start_job(media_id, count, /*automatic=*/false);
}

Result<DiarizeOutcome> Diarization::job_steps(const Job& job) {
  // The possibly long download comes before the store reads, so item and transcript are as fresh
  // as they can be. The item is looked up again because it may have vanished while the job was
  // queued.
  auto models = services_.models->ensure(services_.emit);
  if (!models) return fail(models.error());
  core::Store& store = *services_.store;
  auto item = core::get_media_item(store, job.media_id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail(fmt::format("media item {} not found", job.media_id));
  auto transcript = core::transcript_for_media(store, job.media_id);
  if (!transcript) return fail(transcript.error().text());
  if (!*transcript) return fail("no transcript yet — transcribe this recording before detecting speakers");
  if (!(*transcript)->segments_json) return fail("transcript has no timed segments to label");
  const core::MediaItem& media = **item;
  if (media.kind != "video" && media.kind != "audio") return fail(fmt::format("cannot diarize a '{}' item", media.kind));
  auto path = local_media_file(store, media);
  if (!path) return fail(path.error());
  auto profiles = core::load_voice_profiles(store);
  if (!profiles) return fail(profiles.error().text());
  // The transcript's id and segments come from the same read; diarize_media hands the id back to
  // the store so that labels made for these segments are not written onto a newer transcript.
  const DiarizeInput input{
      .media_path = std::move(*path),
      .models = std::move(*models),
      .media_id = job.media_id,
      .speaker_count = job.speaker_count,
      .transcript_id = (*transcript)->id,
      .segments_json = *(*transcript)->segments_json,
      .profiles = std::move(*profiles),
      .cancel = services_.models->quitting(),
  };
  try {
    return diarize_media(RunServices{services_.store, services_.engine, services_.ffmpeg}, input);
  } catch (const std::exception& error) {
    return fail(fmt::format("diarization task panicked: {}", error.what()));
  }
}

void Diarization::run_job(Job job) {
  Result<DiarizeOutcome> outcome = fail("");
  try {
    outcome = job_steps(job);
  } catch (const std::exception& error) {
    outcome = fail(fmt::format("diarization task panicked: {}", error.what()));
  } catch (...) {
    // Nothing may escape before release_lock below, since an exception would leave the flag set
    // and the waiting jobs stuck.
    outcome = fail("diarization task panicked: unknown error");
  }
  release_lock();
  // Released by hand before the events, so a listener that answers the final event with a new
  // request for this item is not refused.
  job.slot.release();
  if (outcome) {
    emit("diarize:done", {{"mediaId", job.media_id},
                          {"speakers", outcome->speakers},
                          {"suggestions", suggestions_json(outcome->suggestions)}});
    if (services_.refresh_manifests) services_.refresh_manifests();
  } else {
    log_diarize(fmt::format("diarization of {} failed: {}", job.media_id, outcome.error()));
    // Only automatic jobs join the wait; a requested one just reports its error and is not
    // repeated.
    if (job.automatic && is_unreachable_model_download(outcome.error())) model_wait().download_unreachable(job.media_id, outcome.error());
    emit("diarize:error", {{"mediaId", job.media_id}, {"error", outcome.error()}});
  }
  follow_up(job.media_id, job.automatic);
}

void Diarization::transcript_saved(const std::string& media_id) {
  auto stored = core::load_diarization_turns(*services_.store, media_id);
  // A failed load counts as no stored turns, so the item goes on to a full detection.
  const bool present = stored && stored->has_value();
  if (present) {
    if (auto slot = slots_->claim(media_id)) {
      auto held = std::make_shared<DiarizationSlot>(std::move(*slot));
      services_.runtime.spawn_blocking(
          [self = shared_from_this(), media_id, held] { self->reoverlay_stored_turns(media_id, std::move(*held)); });
      return;
    }
  }
  if (model_wait().join_if_waiting(media_id)) {
    // Enrichment is handed over now because the job started after the wait runs with automatic set
    // to false.
    follow_up(media_id, /*automatic=*/true);
    return;
  }
  (void)start_job(media_id, std::nullopt, /*automatic=*/true);  // a busy item: dropped
}

void Diarization::reoverlay_stored_turns(const std::string& media_id, DiarizationSlot slot) {
  emit("diarize:started", {{"mediaId", media_id}});
  core::Store& store = *services_.store;
  std::size_t speakers = 0;
  // Each step returns its reason as a Status, so every failure ends in the single fallback below.
  // No event or log is needed inside for those cases.
  auto overlaid = [&]() -> Status {
    auto text = core::load_diarization_turns(store, media_id);
    if (!text) return fail(text.error().text());
    if (!*text) return fail("no stored diarization turns");
    auto turns = core::parse_turns(**text);
    if (!turns) return fail(fmt::format("parse stored turns: {}", turns.error()));
    if (turns->empty()) return fail("stored turns are empty");
    auto transcript = core::transcript_for_media(store, media_id);
    if (!transcript) return fail(transcript.error().text());
    if (!*transcript) return fail("no live transcript to overlay onto");
    if (!(*transcript)->segments_json) return fail("transcript has no timed segments to label");
    auto laid = overlay_turns_on_segments(*(*transcript)->segments_json, *turns);
    if (!laid) return fail(laid.error());
    if (laid->speakers == 0) return fail("re-overlay labeled no segments");
    auto written = core::set_segments_json_if_current(store, media_id, (*transcript)->id, laid->segments_json);
    if (!written) return fail(written.error().text());
    if (written->outcome == core::SegmentsUpdate::Outcome::NoLiveTranscript) return fail("no live transcript to overlay onto");
    // The labels belong to the segments that were read, so they are dropped here; the fallback job
    // reads the newer transcript.
    if (written->outcome == core::SegmentsUpdate::Outcome::Replaced) return fail("transcript replaced during the re-overlay");

    const auto& names = written->live->speaker_names_json;
    const std::string_view current = names ? core::trim_unicode_whitespace(*names) : std::string_view();
    // Missing, blank or "{}" names all count as none, and only then are the names of the latest
    // tombstoned transcript restored, so existing names are not overwritten. Failures are just
    // logged because the labels are already written.
    if (current.empty() || current == "{}") {
      if (auto previous = core::latest_tombstoned_speaker_names(store, media_id); !previous) {
        log_diarize(fmt::format("{}: recover speaker names failed: {}", media_id, previous.error().text()));
      } else if (*previous) {
        if (auto restored = core::set_speaker_names_json(store, media_id, **previous); !restored) {
          log_diarize(fmt::format("{}: restore speaker names failed: {}", media_id, restored.error().text()));
        }
      }
    }
    // Counts the speakers in the stored turns: turns by 0, 1, 0 and 2 give 3.
    std::set<std::int32_t> distinct;
    for (const auto& turn : *turns) distinct.insert(turn.speaker);
    speakers = distinct.size();
    return {};
  }();

  if (!overlaid) {
    log_diarize(fmt::format("{}: cheap re-overlay unavailable ({}); recomputing", media_id, overlaid.error()));
    // start_job claims the same id itself, so it would be refused while this slot is still held.
    slot.release();
    if (auto started = start_job(media_id, std::nullopt, /*automatic=*/true); !started) {
      log_diarize(fmt::format("{}: recompute fallback not started ({})", media_id, started.error()));
    }
    return;
  }
  slot.release();
  emit("diarize:done", {{"mediaId", media_id}, {"speakers", speakers}, {"suggestions", nlohmann::json::object()}});
  if (services_.refresh_manifests) services_.refresh_manifests();
  follow_up(media_id, /*automatic=*/true);
}

}  // namespace quorvane::speakers
