#include "url_intake/probe_info.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/utf8_text.hpp"
#include "runtime/json_depth.hpp"
#include "runtime/text.hpp"

namespace quorvane::url_intake {

namespace {

using Json = nlohmann::json;

std::optional<std::string> string_at(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_at(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> channel_of(const Json& meta) {
  for (const char* key : {"uploader", "channel", "uploader_id"}) {
    if (auto text = string_at(meta, key)) {
      std::string_view trimmed = core::trim_unicode_whitespace(*text);
      if (trimmed.empty()) return std::nullopt;
      return first_chars(trimmed, kProbeTextChars);
    }
  }
  return std::nullopt;
}

void add_caption_keys(const Json& meta, const char* key, std::vector<std::string>& langs) {
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_object()) return;
  std::set<std::string> sorted;  // byte order
  for (const auto& [code, value] : it->items()) sorted.insert(code);
  for (const auto& code : sorted) {
    if (std::find(langs.begin(), langs.end(), code) == langs.end()) langs.push_back(code);
  }
}

}  // namespace

std::optional<std::int64_t> seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);  // halves away from zero
  if (!std::isfinite(ms) || ms < -9.2e18 || ms > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) pos += core::utf8_char_length(text, pos);
  return std::string(text.substr(0, pos));
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = core::utf8_char_length(bytes, pos);
    std::string_view one = bytes.substr(pos, length);
    out += is_valid_utf8(one) ? one : std::string_view("\xEF\xBF\xBD");
    pos += length;
  }
  return out;
}

Result<ProbeInfo> parse_probe_json(std::string_view output) {
  auto parsed = parse_json(output);
  if (!parsed) return fail("yt-dlp json parse failed: " + parsed.error());
  const Json meta = std::move(*parsed);
  if (!meta.is_object()) return fail("yt-dlp metadata is not a JSON object");

  ProbeInfo info;
  info.title = first_chars(string_at(meta, "title").value_or(""), kProbeTextChars);
  if (auto seconds = number_at(meta, "duration")) info.duration_ms = seconds_to_ms(*seconds);
  info.thumbnail_url = string_at(meta, "thumbnail");
  info.webpage_url = string_at(meta, "webpage_url").value_or("");
  info.channel = channel_of(meta);
  if (auto chapters = meta.find("chapters"); chapters != meta.end() && chapters->is_array()) {
    for (const auto& element : *chapters) {
      if (info.chapters.size() == kProbeChapters) break;
      ProbeChapter chapter;
      if (element.is_object()) {
        if (auto start = number_at(element, "start_time")) chapter.start_ms = seconds_to_ms(*start).value_or(0);
        chapter.title = first_chars(string_at(element, "title").value_or(""), kProbeTextChars);
      }
      info.chapters.push_back(std::move(chapter));
    }
  }
  add_caption_keys(meta, "subtitles", info.caption_langs);
  add_caption_keys(meta, "automatic_captions", info.caption_langs);
  info.has_captions = !info.caption_langs.empty();
  return info;
}

nlohmann::ordered_json probe_reply_json(const ProbeInfo& info) {
  using OJ = nlohmann::ordered_json;
  OJ chapters = OJ::array();
  for (const auto& chapter : info.chapters) {
    OJ entry;
    entry["startMs"] = chapter.start_ms;
    entry["title"] = chapter.title;
    chapters.push_back(std::move(entry));
  }
  OJ meta;
  meta["title"] = info.title;
  meta["durationMs"] = info.duration_ms ? OJ(*info.duration_ms) : OJ(nullptr);
  meta["thumbnailUrl"] = info.thumbnail_url ? OJ(*info.thumbnail_url) : OJ(nullptr);
  meta["chapters"] = std::move(chapters);
  meta["captionLangs"] = info.caption_langs;
  meta["webpageUrl"] = info.webpage_url;
  meta["uploader"] = info.channel ? OJ(*info.channel) : OJ(nullptr);
  OJ reply;
  reply["meta"] = std::move(meta);
  reply["captionsAvailable"] = info.has_captions;
  return reply;
}

std::optional<std::string> preferred_caption_lang(const std::vector<std::string>& langs) {
  for (const auto& code : langs) {
    if (code == "en" || code.starts_with("en-")) return code;
  }
  if (langs.empty()) return std::nullopt;
  return langs.front();
}

}  // namespace quorvane::url_intake
