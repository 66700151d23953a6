/*
 * Runs one complete speaker detection, from the media file to labelled transcript segments and
 * name suggestions. The audio is decoded, split into speaker turns by the engine on a separate
 * thread, and, when no speaker count was given, the turns are consolidated. The turns are then
 * stored and laid over the segments, with a write that succeeds only if the transcript is still
 * the one that was read. If it was replaced meanwhile, the same turns are laid over its successor.
 * Voice profiles are matched last, using the samples and turns still in memory.
 */
#include "speakers/diarize_run.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "core/diarization_turns.hpp"
#include "core/transcripts.hpp"
#include "runtime/log.hpp"
#include "transcribe/audio_decode.hpp"

namespace quorvane::speakers {

namespace {

using Clock = std::chrono::steady_clock;

float seconds_since(Clock::time_point t0) { return std::chrono::duration<float>(Clock::now() - t0).count(); }

void log_diarize(const std::string& text) { logging::log(logging::Area::Diarize, "{}", text); }

// The library's diarization on a thread of its own that lowers its priority; the samples are
// borrowed, not copied. An exception on that thread becomes "diarization thread panicked".
Result<std::vector<RawTurn>> run_on_diarization_thread(SpeakerEngine& engine, const DiarizationConfig& config,
                                                       std::span<const float> samples) {
  // Stays empty if the thread throws. It needs no lock because join returns only after the thread
  // has finished, which also keeps the captured references valid.
  std::optional<Result<std::vector<RawTurn>>> turns;
  std::thread([&] {
    try {
      // Applies to this short-lived thread only, so the caller's thread keeps its own priority.
      // The catch below is needed because an exception leaving a std::thread ends the process.
      lower_thread_priority();
      turns = engine.diarize(config, samples);
    } catch (...) {
      turns.reset();
    }
  }).join();
  if (!turns) return fail("diarization thread panicked");
  return std::move(*turns);
}

// Lays the stored turns over the live transcript that replaced the one the run read; a few
// rounds in case transcriptions keep landing.
Result<DiarizeOutcome> overlay_on_replacement(const RunServices& services, const DiarizeInput& input,
                                              const std::vector<core::Turn>& turns, core::Transcript live) {
  for (int round = 0; round < 3; ++round) {
    log_diarize(fmt::format("{}: transcript replaced during the run; laying the turns over the new one",
                            input.media_id));
    // A replacement without timed segments has nothing to label, so the run ends as a success with
    // an empty outcome.
    if (!live.segments_json) return DiarizeOutcome{};
    auto overlaid = overlay_turns_on_segments(*live.segments_json, turns);
    if (!overlaid) return fail(overlaid.error());
    auto written = core::set_segments_json_if_current(*services.store, input.media_id, live.id, overlaid->segments_json);
    if (!written) return fail(written.error().text());
    switch (written->outcome) {
      case core::SegmentsUpdate::Outcome::Written: return DiarizeOutcome{overlaid->speakers, {}};
      case core::SegmentsUpdate::Outcome::NoLiveTranscript: return DiarizeOutcome{};
      // The break leaves only the switch; the next round works on the transcript that won. Three
      // replacements in a row reach the failure below.
      case core::SegmentsUpdate::Outcome::Replaced: live = std::move(*written->live); break;
    }
  }
  return fail("transcript kept changing while speakers were laid over it");
}

}  // namespace

Result<DiarizeOutcome> diarize_media(const RunServices& services, const DiarizeInput& input) {
  const auto t0 = Clock::now();
  std::string phase = "decode";
  float decode = 0, segment = 0, embed = 0;
  // Reads phase by reference, so the log names the step that was current when the error occurred.
  // Update phase before each new step.
  auto failed = [&](const std::string& error) -> Result<DiarizeOutcome> {
    log_diarize(fmt::format("{}: failed in {:.1f}s at {}: {}", input.media_id, seconds_since(t0), phase, error));
    return fail(error);
  };

  auto samples = transcribe::decode_audio_16k_mono(input.media_path, {.ffmpeg = services.ffmpeg, .cancel = input.cancel});
  if (!samples) return failed(samples.error());
  if (samples->empty()) return failed("no audio track to diarize");
  decode = seconds_since(t0);

  phase = "segment";
  const DiarizationConfig config{
      .segmentation_model = input.models.segmentation,
      .embedding_model = input.models.embedding,
      .threads = static_cast<int>(inference_thread_count(2)),
      .num_clusters = input.speaker_count.value_or(-1),
      .cancel = input.cancel,
  };
  auto raw = run_on_diarization_thread(*services.engine, config, *samples);
  if (!raw) return failed(raw.error());
  // Checked even when the engine returned turns, so that a result cut short by cancellation is not
  // stored.
  if (input.cancel.stop_requested()) return failed("cancelled");
  segment = seconds_since(t0) - decode;

  phase = "consolidate";
  LazyEmbeddingExtractor extractor(services.engine, input.models.embedding);
  std::vector<RawTurn> turns;
  // With a given count the engine's clusters are kept as they are; merging them could leave fewer
  // speakers than were asked for.
  if (input.speaker_count) {
    turns = std::move(*raw);
  } else {
    auto consolidated = consolidate_clusters(extractor, *samples, *raw);
    turns = std::move(consolidated.turns);
    embed = consolidated.embed_seconds;
  }

  // The last cancellation check: from here on the turns are stored and the transcript is written
  // even if a stop is requested.
  if (input.cancel.stop_requested()) return failed("cancelled");
  phase = "overlay";
  std::vector<core::Turn> stored;
  stored.reserve(turns.size());
  for (const auto& turn : turns) stored.push_back(to_stored_turn(turn));
  // Stored before the transcript is touched, so the turns survive a failed overlay and
  // transcript_saved can reuse them. A failed save does not end the run, because the labels do not
  // depend on it.
  if (auto saved = core::save_diarization_turns(*services.store, input.media_id, core::turns_json(stored)); !saved) {
    log_diarize(fmt::format("{}: persist turns failed (a re-transcribe will recompute): {}", input.media_id,
                            saved.error().text()));
  }
  auto overlaid = overlay_turns_on_segments(input.segments_json, stored);
  if (!overlaid) return failed(overlaid.error());
  auto written =
      core::set_segments_json_if_current(*services.store, input.media_id, input.transcript_id, overlaid->segments_json);
  if (!written) return failed(written.error().text());

  DiarizeOutcome outcome{overlaid->speakers, {}};
  if (written->outcome == core::SegmentsUpdate::Outcome::NoLiveTranscript) {
    // Nothing was labelled without a live transcript, so the overlay's count is dropped and the
    // matching below is skipped.
    outcome.speakers = 0;
  } else if (written->outcome == core::SegmentsUpdate::Outcome::Replaced) {
    auto replaced = overlay_on_replacement(services, input, stored, std::move(*written->live));
    if (!replaced) return failed(replaced.error());
    outcome = std::move(*replaced);
  }
  // The outcome field can still be read here, since only the live transcript was moved out of
  // written.
  if (written->outcome != core::SegmentsUpdate::Outcome::NoLiveTranscript) {
    phase = "suggest";
    const auto suggest_started = Clock::now();
    if (!input.profiles.empty()) outcome.suggestions = match_voice_profiles(extractor, *samples, turns, input.profiles);
    // Added to the consolidation time, so embed covers both uses of the extractor.
    embed += seconds_since(suggest_started);
  }

  const float total = seconds_since(t0);
  // Whatever was not measured separately, including overlay and store writes: 60 s in total with 5
  // decode, 40 segment and 10 embed leaves 5.
  const float cluster = total - decode - segment - embed;
  log_diarize(fmt::format("{}: done in {:.1f}s (decode {:.1f}s, segment {:.1f}s, embed {:.1f}s, cluster {:.1f}s) speakers={}",
                          input.media_id, total, decode, segment, embed, cluster, outcome.speakers));
  return outcome;
}

}  // namespace quorvane::speakers
