#pragma once
// The cloud speech-to-text exchange: 16 kHz mono audio cut into windows of 600 s, each sent as a
// 16-bit WAV in one multipart POST to "{base}/audio/transcriptions" with a bearer key, answered
// by a JSON transcript with timed segments. Also whether the cloud back end is chosen and ready.
//
// The key never appears in an error text; every text leaving here went through the redaction.
#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "providers/provider_http.hpp"
#include "runtime/result.hpp"
#include "transcribe/segments.hpp"

namespace quorvane::transcribe {

inline constexpr int kCloudWindowSeconds = 600;
inline constexpr int kCloudRequestTimeoutSeconds = 300;
inline constexpr int kCloudSampleRate = 16'000;

struct CloudReadiness {
  enum class Kind { Local, Ready, NotReady };
  Kind kind = Kind::Local;
  std::string reason;  // NotReady: "no API key is saved" or "no endpoint URL is saved"
};
CloudReadiness cloud_stt_readiness(const core::SttConfig& config);

// "cloud:{model}" with the trimmed model, or "cloud" when there is none.
std::string cloud_model_label(const core::SttConfig& config);

// The 44-byte header and the samples as 16-bit PCM (clamped, rounded half away from zero, NaN 0),
// appended to `out`.
void append_wav_pcm16(std::string& out, std::span<const float> samples);
std::string encode_wav_pcm16(std::span<const float> samples);

// The sample ranges of the windows: starts at 0, 600, 1200 s while below the duration.
struct CloudWindow {
  std::size_t first = 0;
  std::size_t last = 0;  // one past the end
  double start_seconds = 0;
};
std::vector<CloudWindow> cloud_windows(std::size_t sample_count);

struct CloudSegment {
  std::string text;
  double start = 0;  // seconds from the window's start
  double end = 0;
};

// One window: the reply body and status, or a transport/config error (key redacted). A stop
// request on `cancel` ends the exchange at once.
providers::ProviderResult<providers::ProviderReply> post_transcription_request(
    std::span<const float> window, const core::SttCloudConfig& cloud, const std::optional<std::string>& language,
    const providers::CheckedBaseUrl& base, std::stop_token cancel = {});

// "segments" when it is an array (usable ones only), else a non-blank top-level "text" as one
// segment, else nothing. Only a body that is not JSON is an error.
Result<std::vector<CloudSegment>> parse_transcription_reply(std::string_view body, std::string_view key);

// Speech-like texts only, trimmed, in milliseconds; repeats collapsed.
std::vector<Seg> cloud_segments_to_segs(const std::vector<CloudSegment>& segments);

}  // namespace quorvane::transcribe
