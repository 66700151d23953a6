#include "url_intake/captions.hpp"

#include <algorithm>
#include <cstddef>

#include "core/text_keys.hpp"
#include "runtime/text.hpp"

namespace quorvane::url_intake {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// A field as a whole number: digits only (after trimming). A sign is hostile (none); anything
// else that is not a number counts as 0; more digits than fit are hostile.
std::optional<std::uint64_t> read_field(std::string_view field) {
  field = trim_ascii(field);
  if (!field.empty() && (field.front() == '-' || field.front() == '+')) return std::nullopt;
  if (field.empty() || !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t value = 0;
  for (char c : field) {
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, std::uint64_t(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<std::uint64_t> add_scaled(std::uint64_t sum, std::uint64_t value, std::uint64_t scale) {
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(value, scale, &scaled) || __builtin_add_overflow(sum, scaled, &sum)) return std::nullopt;
  return sum;
}

// Markup between angle brackets dropped (nested brackets count), the rest kept, then trimmed.
std::string strip_markup(std::string_view line) {
  std::string out;
  int depth = 0;
  for (char c : line) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      depth = std::max(0, depth - 1);
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return std::string(trim_ascii(out));
}

}  // namespace

std::optional<std::uint64_t> read_vtt_timestamp(std::string_view text) {
  text = trim_ascii(text);
  std::vector<std::string_view> fields;
  std::size_t from = 0;
  while (true) {
    auto colon = text.find(':', from);
    fields.push_back(text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (fields.size() != 2 && fields.size() != 3) return 0;
  const bool with_hours = fields.size() == 3;
  auto hours = with_hours ? read_field(fields[0]) : std::optional<std::uint64_t>(0);
  auto minutes = read_field(fields[with_hours ? 1 : 0]);

  std::string seconds_text(trim_ascii(fields.back()));
  std::replace(seconds_text.begin(), seconds_text.end(), ',', '.');
  std::optional<std::uint64_t> seconds;
  std::uint64_t fraction = 0;
  if (auto point = seconds_text.find('.'); point != std::string::npos) {
    seconds = read_field(std::string_view(seconds_text).substr(0, point));
    static constexpr std::uint64_t kPlace[] = {100, 10, 1};
    for (std::size_t i = 0; i < 3 && point + 1 + i < seconds_text.size(); ++i) {
      const char c = seconds_text[point + 1 + i];
      if (c < '0' || c > '9') break;
      fraction += std::uint64_t(c - '0') * kPlace[i];
    }
  } else {
    seconds = read_field(seconds_text);
  }
  if (!hours || !minutes || !seconds) return std::nullopt;
  auto total = add_scaled(fraction, *hours, 3'600'000);
  if (total) total = add_scaled(*total, *minutes, 60'000);
  if (total) total = add_scaled(*total, *seconds, 1'000);
  return total;
}

std::uint64_t parse_vtt_timestamp(std::string_view text) { return read_vtt_timestamp(text).value_or(0); }

std::vector<CaptionCue> parse_vtt(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised.push_back(text[i]);
    }
  }
  std::vector<std::string_view> lines;
  std::string_view rest = normalised;
  while (true) {
    auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  std::vector<CaptionCue> cues;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = trim_ascii(lines[i]);
    if (line.empty() || line.starts_with("WEBVTT")) {
      ++i;
      continue;
    }
    if (line.starts_with("NOTE") || line.starts_with("STYLE") || line.starts_with("REGION")) {
      ++i;
      while (i < lines.size() && !trim_ascii(lines[i]).empty()) ++i;
      continue;
    }
    auto arrow = line.find("-->");
    if (arrow == std::string_view::npos) {
      ++i;
      continue;
    }
    auto start = read_vtt_timestamp(line.substr(0, arrow));
    std::string_view after = trim_ascii(line.substr(arrow + 3));
    const auto blank = std::find_if(after.begin(), after.end(), is_blank);
    auto end = read_vtt_timestamp(after.substr(0, static_cast<std::size_t>(blank - after.begin())));
    ++i;
    std::string joined;
    while (i < lines.size() && !trim_ascii(lines[i]).empty()) {
      std::string cleaned = strip_markup(lines[i]);
      if (!cleaned.empty()) {
        if (!joined.empty()) joined.push_back(' ');
        joined += cleaned;
      }
      ++i;
    }
    if (!joined.empty() && start && end) cues.push_back({std::move(joined), *start, *end});
  }
  return cues;
}

std::vector<CaptionCue> clean_caption_segments(std::vector<CaptionCue> cues) {
  if (cues.size() <= 3) return cues;
  std::vector<std::vector<std::string_view>> words;
  std::vector<std::vector<std::string>> keys;
  for (const auto& cue : cues) {
    words.push_back(split_words(cue.text));
    std::vector<std::string> cue_keys;
    for (auto word : words.back()) cue_keys.push_back(core::alnum_lower_key(word));
    keys.push_back(std::move(cue_keys));
  }

  std::size_t extensions = 0;
  for (std::size_t i = 1; i < cues.size(); ++i) {
    const auto& previous = keys[i - 1];
    const auto& current = keys[i];
    if (!previous.empty() && current.size() > previous.size() &&
        std::equal(previous.begin(), previous.end(), current.begin())) {
      ++extensions;
    }
  }
  if (static_cast<double>(extensions) / static_cast<double>(cues.size() - 1) < 0.25) return cues;

  std::vector<CaptionCue> cleaned;
  const std::vector<std::string> none;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const auto& previous = i == 0 ? none : keys[i - 1];
    const auto& current = keys[i];
    std::size_t overlap = 0;
    for (std::size_t n = std::min(previous.size(), current.size()); n >= 1; --n) {
      if (std::equal(previous.end() - static_cast<std::ptrdiff_t>(n), previous.end(), current.begin())) {
        overlap = n;
        break;
      }
    }
    std::size_t drop = 0;
    if (overlap == current.size() && current.size() < previous.size()) continue;
    if (current.size() > previous.size() && overlap == previous.size()) drop = overlap;
    std::string text;
    for (std::size_t w = drop; w < words[i].size(); ++w) {
      if (!text.empty()) text.push_back(' ');
      text += words[i][w];
    }
    cleaned.push_back({std::move(text), cues[i].start_ms, cues[i].end_ms});
  }
  return cleaned;
}

}  // namespace quorvane::url_intake
