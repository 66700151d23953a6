#pragma once
// What the downloader's metadata probe says about a link, read from its JSON with caps on every
// text and list, and the probe reply the front end gets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace quorvane::url_intake {

inline constexpr std::size_t kProbeTextChars = 300;
inline constexpr std::size_t kProbeChapters = 1000;

struct ProbeChapter {
  std::string title;
  std::int64_t start_ms = 0;
  bool operator==(const ProbeChapter&) const = default;
};

struct ProbeInfo {
  std::string title;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> thumbnail_url;
  std::string webpage_url;
  std::optional<std::string> channel;
  std::vector<ProbeChapter> chapters;
  std::vector<std::string> caption_langs;
  bool has_captions = false;
};

// The probe's standard output: "yt-dlp json parse failed: ..." or "yt-dlp metadata is not a JSON
// object" when it is not a JSON object.
Result<ProbeInfo> parse_probe_json(std::string_view output);

// Seconds as whole milliseconds, halves away from zero; none when out of range.
std::optional<std::int64_t> seconds_to_ms(double seconds);

// The first `chars` Unicode scalar values of valid UTF-8.
std::string first_chars(std::string_view text, std::size_t chars);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// {"meta": {title, durationMs, thumbnailUrl, chapters, captionLangs, webpageUrl, uploader},
//  "captionsAvailable": bool}
nlohmann::ordered_json probe_reply_json(const ProbeInfo& info);

// The first caption code that is "en" or begins with "en-", else the first; none for none.
std::optional<std::string> preferred_caption_lang(const std::vector<std::string>& langs);

}  // namespace quorvane::url_intake
