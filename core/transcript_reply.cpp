#include "core/transcript_reply.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/utf8_text.hpp"

namespace quorvane::core {

namespace {

using Json = nlohmann::ordered_json;

Json parse_or_discarded(const std::optional<std::string>& text) {
  if (!text) return Json(Json::value_t::discarded);
  return Json::parse(*text, nullptr, false);
}

// An integer member that fits a signed 64-bit value.
std::optional<std::int64_t> int64_member(const Json& element, const char* key) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find(key);
  if (it == element.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool in_window(const Json& element, const TranscriptWindow& window) {
  std::int64_t start = int64_member(element, "startMs").value_or(0);
  std::int64_t end = int64_member(element, "endMs").value_or(start);
  if (window.start_ms && std::max(start, end) < *window.start_ms) return false;
  if (window.end_ms && start > *window.end_ms) return false;
  return true;
}

std::string text_member(const Json& element) {
  if (!element.is_object()) return {};
  auto it = element.find("text");
  if (it == element.end() || !it->is_string()) return {};
  return std::string(trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

std::string window_text(const std::vector<Json>& selected) {
  std::string out;
  for (const auto& element : selected) {
    std::string text = text_member(element);
    if (text.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += text;
  }
  return out;
}

// Speaker ids count from 0, labels from 1; the id may be any 64-bit value.
std::string default_label(std::int64_t speaker) {
  if (speaker >= 0) return fmt::format("Speaker {}", static_cast<std::uint64_t>(speaker) + 1);
  return fmt::format("Speaker {}", speaker + 1);
}

std::string labeled_text(const std::vector<Json>& selected, const Json& names) {
  struct Line {
    std::optional<std::int64_t> speaker;
    std::string text;
  };
  std::vector<Line> lines;
  std::optional<std::int64_t> current;
  for (const auto& element : selected) {
    std::string text = text_member(element);
    if (text.empty()) continue;
    if (auto speaker = int64_member(element, "speaker")) current = speaker;
    if (!lines.empty() && lines.back().speaker == current) {
      lines.back().text += ' ';
      lines.back().text += text;
    } else {
      lines.push_back({current, std::move(text)});
    }
  }
  std::string out;
  for (const auto& line : lines) {
    std::string label = "Unknown";
    if (line.speaker) {
      label = default_label(*line.speaker);
      if (names.is_object()) {
        auto name = names.find(std::to_string(*line.speaker));
        if (name != names.end() && !trim_unicode_whitespace(name->get_ref<const std::string&>()).empty()) {
          label = name->get<std::string>();
        }
      }
    }
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("{}: {}", label, line.text);
  }
  return out;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json optional_int(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json transcript_tool_reply(const Transcript& transcript, const std::optional<std::string>& format,
                           const std::optional<TranscriptWindow>& window) {
  Json segments = parse_or_discarded(transcript.segments_json);
  if (!segments.is_array()) segments = Json::array();
  const std::size_t total = segments.size();

  std::vector<Json> selected;
  for (const auto& element : segments) {
    if (!window || in_window(element, *window)) selected.push_back(element);
  }

  Json reply;
  reply["mediaId"] = transcript.media_id;
  reply["lang"] = optional_text(transcript.lang);
  reply["model"] = optional_text(transcript.model);
  Json names = parse_or_discarded(transcript.speaker_names_json);
  if (format == "text") {
    reply["text"] = window ? window_text(selected) : transcript.text;
  } else if (format == "labeled") {
    bool all_texts = names.is_object();
    if (all_texts) {
      for (const auto& [key, value] : names.items()) all_texts = all_texts && value.is_string();
    }
    reply["text"] = labeled_text(selected, all_texts ? names : Json::object());
  } else {
    reply["speakerNames"] = names.is_object() ? names : Json::object();
    reply["segments"] = Json(selected);
  }
  if (window) {
    reply["window"] = Json{{"startMs", optional_int(window->start_ms)}, {"endMs", optional_int(window->end_ms)}};
    reply["totalSegments"] = total;
  }
  return reply;
}

}  // namespace quorvane::core
