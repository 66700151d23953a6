/*
 * Sends float audio to a remote transcription service and turns the reply into timed segments. The
 * steps chain: cloud_windows cuts the recording into sample ranges, post_transcription_request
 * sends one range as a WAV inside a multipart body, parse_transcription_reply reads the JSON, and
 * cloud_segments_to_segs filters and converts it. Segment times stay relative to their window, so
 * start_seconds is what places them in the whole recording. Failures travel as return values, and
 * no state is kept between calls.
 */
#include "transcribe/cloud_stt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/json_depth.hpp"
#include "runtime/text.hpp"
#include "transcribe/decoding.hpp"

namespace quorvane::transcribe {

namespace {

// WAV numbers are little-endian, so the low byte goes first on every host: 32000 is 0x7D00 and is
// written as 00 7D.
void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::int16_t to_pcm16(float sample) {
  // clamp lets a NaN through and lround has no defined result for it, so this test must come
  // first.
  if (std::isnan(sample)) return 0;
  // One scale for both signs keeps the range symmetric: -1.0 gives -32767, so -32768 never occurs,
  // and 0.5 gives 16383.5, rounded to 16384.
  return static_cast<std::int16_t>(std::lround(static_cast<double>(std::clamp(sample, -1.0f, 1.0f)) * 32767.0));
}

// Missing, non-numeric and non-finite values all give none, so the parser needs one test for an
// unusable time.
std::optional<double> finite_number(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::string text_member(const nlohmann::json& object) {
  auto it = object.find("text");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Negative times become 0, so a segment cannot start before its window; 2.5 s gives 2500.
std::int64_t to_ms(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  return std::max<std::int64_t>(0, std::llround(seconds * 1000.0));
}

// A boundary must not occur inside the parts; the random hex digits make a match with the audio
// bytes very unlikely.
std::string multipart_boundary() {
  std::random_device random;
  return fmt::format("quorvane-{:08x}{:08x}", random(), random());
}

void add_field(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, name);
  body += value;
  body += "\r\n";
}

}  // namespace

CloudReadiness cloud_stt_readiness(const core::SttConfig& config) {
  // Tested first, so a local setup is not reported as lacking a key or an endpoint.
  if (config.backend != "cloud") return {CloudReadiness::Kind::Local, {}};
  if (trim_ascii(config.cloud.apiKey).empty()) return {CloudReadiness::Kind::NotReady, "no API key is saved"};
  if (trim_ascii(config.cloud.baseUrl).empty()) return {CloudReadiness::Kind::NotReady, "no endpoint URL is saved"};
  return {CloudReadiness::Kind::Ready, {}};
}

std::string cloud_model_label(const core::SttConfig& config) {
  const std::string_view model = trim_ascii(config.cloud.model);
  return model.empty() ? std::string("cloud") : fmt::format("cloud:{}", model);
}

void append_wav_pcm16(std::string& out, std::span<const float> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.reserve(out.size() + 44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own eight leading bytes: 44 - 8 = 36, plus the samples. One
  // second has 32000 data bytes and stores 32036.
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, kCloudSampleRate);
  put_u32(out, kCloudSampleRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  for (const float sample : samples) put_u16(out, static_cast<std::uint16_t>(to_pcm16(sample)));
}

std::string encode_wav_pcm16(std::span<const float> samples) {
  std::string out;
  append_wav_pcm16(out, samples);
  return out;
}

std::vector<CloudWindow> cloud_windows(std::size_t sample_count) {
  std::vector<CloudWindow> windows;
  const double duration = static_cast<double>(sample_count) / kCloudSampleRate;
  // 1300 s of audio gives windows at 0, 600 and 1200 s, the last one 100 s long. No samples means
  // no windows.
  for (double start = 0; start < duration; start += kCloudWindowSeconds) {
    const double end = std::min(start + kCloudWindowSeconds, duration);
    const auto first = static_cast<std::size_t>(std::llround(start * kCloudSampleRate));
    const auto last = std::min(static_cast<std::size_t>(std::llround(end * kCloudSampleRate)), sample_count);
    windows.push_back({first, last, start});
  }
  return windows;
}

providers::ProviderResult<providers::ProviderReply> post_transcription_request(
    std::span<const float> window, const core::SttCloudConfig& cloud, const std::optional<std::string>& language,
    const providers::CheckedBaseUrl& base, std::stop_token cancel) {
  const std::string boundary = multipart_boundary();
  providers::ProviderRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/audio/transcriptions", base.url);
  request.pin = base.pin;
  request.timeout = std::chrono::seconds(kCloudRequestTimeoutSeconds);
  request.api_key = cloud.apiKey;
  request.stop = std::move(cancel);
  request.headers.add("Content-Type", fmt::format("multipart/form-data; boundary={}", boundary));
  if (const auto key = trim_ascii(cloud.apiKey); !key.empty()) {
    request.headers.add("Authorization", fmt::format("Bearer {}", cloud.apiKey));
  }
  std::string& body = request.body;
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                      "Content-Type: audio/wav\r\n\r\n",
                      boundary);
  append_wav_pcm16(body, window);
  body += "\r\n";
  add_field(body, boundary, "model", trim_ascii(cloud.model));
  // A blank language is left out altogether instead of being sent as an empty field.
  if (language && !trim_ascii(*language).empty()) add_field(body, boundary, "language", trim_ascii(*language));
  // This format carries the timed segments that parse_transcription_reply looks for first.
  add_field(body, boundary, "response_format", "verbose_json");
  body += fmt::format("--{}--\r\n", boundary);

  auto reply = providers::send_provider_request(std::move(request));
  if (!reply) return reply;
  // Transport failures have already returned above; here every status outside 200 to 299,
  // redirects included, becomes an error.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(providers::provider_error_from_reply(reply->status, reply->body, cloud.apiKey));
  }
  return reply;
}

Result<std::vector<CloudSegment>> parse_transcription_reply(std::string_view body, std::string_view key) {
  auto parsed = parse_json(body);
  if (!parsed) {
    return fail(providers::redact_api_key(fmt::format("could not read the provider response: {}", parsed.error()), key));
  }
  const nlohmann::json reply = std::move(*parsed);
  std::vector<CloudSegment> segments;
  if (!reply.is_object()) return segments;
  // An array decides the result even when it is empty or holds nothing usable; the top-level text
  // is then not consulted.
  if (auto it = reply.find("segments"); it != reply.end() && it->is_array()) {
    for (const auto& element : *it) {
      if (!element.is_object()) continue;
      const auto start = finite_number(element, "start");
      const auto end = finite_number(element, "end");
      // One malformed element is skipped without losing the rest of the transcript.
      if (!start || !end) continue;
      std::string text = text_member(element);
      if (trim_ascii(text).empty()) continue;
      segments.push_back({std::move(text), *start, *end});
    }
    return segments;
  }
  std::string text = text_member(reply);
  if (trim_ascii(text).empty()) return segments;
  const auto duration = finite_number(reply, "duration");
  // Without a usable duration the segment runs from 0 to 0, keeping the text.
  segments.push_back({std::move(text), 0.0, duration && *duration >= 0 ? *duration : 0.0});
  return segments;
}

std::vector<Seg> cloud_segments_to_segs(const std::vector<CloudSegment>& segments) {
  std::vector<Seg> out;
  for (const auto& segment : segments) {
    if (!is_speech_text(segment.text)) continue;
    const std::int64_t start = to_ms(segment.start);
    // The end is raised to the start if the reply has them reversed: 5.0 to 4.2 s becomes 5000 to
    // 5000 ms.
    out.push_back({.start_ms = start, .end_ms = std::max(start, to_ms(segment.end)), .text = std::string(trim_ascii(segment.text))});
  }
  return collapse_repeated_segments(std::move(out));
}

}  // namespace quorvane::transcribe
