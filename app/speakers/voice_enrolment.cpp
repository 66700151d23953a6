/*
 * Turns one speaker's labeled speech in a stored recording into a voiceprint saved under a name.
 * The lookups run first, then the decoding, then the models and the embedding, so a request that
 * cannot succeed is refused before the costly work. A failure at any step ends the call with its
 * text, and the store is written only at the very end, so a failed attempt leaves no exemplar.
 */
#include "speakers/voice_enrolment.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/library_listing.hpp"
#include "core/transcripts.hpp"
#include "core/utf8_text.hpp"
#include "core/voice_profiles.hpp"
#include "speakers/overlay.hpp"
#include "speakers/voiceprints.hpp"
#include "transcribe/audio_decode.hpp"

namespace quorvane::speakers {

Status save_voice_profile(const JobServices& services, const std::string& media_id, std::int64_t speaker,
                          const std::string& name) {
  const std::string trimmed(core::trim_unicode_whitespace(name));
  if (trimmed.empty()) return fail("enter a name before saving this voice");
  core::Store& store = *services.store;
  auto transcript = core::transcript_for_media(store, media_id);
  // Two layers are checked: the outer result fails when the lookup itself failed, the inner value
  // is empty when the item has no transcript.
  if (!transcript) return fail(transcript.error().text());
  if (!*transcript) return fail("no transcript yet - transcribe and detect speakers before saving a voice");
  if (!(*transcript)->segments_json) return fail("transcript has no timed segments to enroll from");
  auto ranges = speaker_time_ranges(*(*transcript)->segments_json, speaker);
  if (!ranges) return fail(ranges.error());
  if (ranges->empty()) return fail(fmt::format("speaker {} has no labeled segments in this recording", speaker));
  auto item = core::get_media_item(store, media_id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail(fmt::format("media item {} not found", media_id));
  auto path = local_media_file(store, **item);
  if (!path) return fail(path.error());

  // The empty failure only gives the variable a value until the decoder's result replaces it.
  Result<std::vector<float>> samples = fail("");
  try {
    samples = transcribe::decode_audio_16k_mono(*path, {.ffmpeg = services.ffmpeg});
  } catch (const std::exception& error) {
    return fail(fmt::format("audio decode task panicked: {}", error.what()));
  }
  if (!samples) return fail(samples.error());
  auto audio = gather_turn_audio(*samples, *ranges);
  // The gathered audio is a copy, so the decoded recording can go before the embedding starts. One
  // hour at 16,000 four-byte samples a second is about 230 MB.
  samples = fail("");  // the whole recording is no longer needed
  if (audio.size() < kMinVoiceprintSamples) {
    return fail(fmt::format("too little of speaker {}'s audio to enroll - need at least {}s of speech", speaker,
                            kMinVoiceprintSamples / kSampleRate));
  }

  // Asked for only after the length check, so too short a sample is refused without touching the
  // models.
  auto models = services.models->ensure(services.emit);
  if (!models) return fail(models.error());
  Result<std::vector<float>> voiceprint = fail("");
  try {
    LazyEmbeddingExtractor extractor(services.engine, models->embedding);
    voiceprint = extractor.compute_voiceprint(std::move(audio));
  } catch (const std::exception& error) {
    return fail(fmt::format("embedding task panicked: {}", error.what()));
  }
  if (!voiceprint) return fail(voiceprint.error());
  if (auto saved = core::insert_voice_exemplar(store, trimmed, *voiceprint, media_id); !saved) {
    return fail(saved.error().text());
  }
  return {};
}

}  // namespace quorvane::speakers
