#include "editor/media_probes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "library/media_import.hpp"
#include "library/media_tools.hpp"
#include "runtime/text.hpp"

namespace quorvane::editor {

namespace {

std::optional<double> parse_double(std::string_view text) {
  text = trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> probe_duration_ms(const std::filesystem::path& path) {
  auto output = library::run_ffprobe(
      {"-v", "quiet", "-show_entries", "format=duration", "-of", "default=nk=1:nw=1", path.string()});
  if (!output) return std::nullopt;
  auto ms = library::parse_duration_ms(*output);
  if (!ms || *ms < 0 || trim_ascii(*output).starts_with('-')) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

std::optional<VideoSize> parse_video_size(std::string_view output) {
  const auto size = library::parse_frame_size(output);
  auto fits = [](std::optional<std::int64_t> v) { return v && *v > 0 && *v <= UINT32_MAX; };
  if (!fits(size.width) || !fits(size.height)) return std::nullopt;
  return VideoSize{static_cast<std::uint32_t>(*size.width), static_cast<std::uint32_t>(*size.height)};
}

VideoSize probe_video_size(const core::MediaItem& item, const std::filesystem::path& path) {
  if (item.width && item.height && *item.width > 0 && *item.height > 0 && *item.width <= UINT32_MAX &&
      *item.height <= UINT32_MAX) {
    return {static_cast<std::uint32_t>(*item.width), static_cast<std::uint32_t>(*item.height)};
  }
  auto output = library::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                                      "-of", "csv=s=x:p=0", path.string()});
  if (!output) return {};
  return parse_video_size(*output).value_or(VideoSize{});
}

std::optional<std::uint32_t> parse_frame_rate(std::string_view output) {
  output = trim_ascii(output);
  const auto slash = output.find('/');
  auto numerator = parse_double(output.substr(0, slash));
  auto denominator = slash == std::string_view::npos ? std::optional<double>(1.0) : parse_double(output.substr(slash + 1));
  if (!numerator || !denominator || !(*numerator > 0) || !(*denominator > 0)) return std::nullopt;
  const double rate = std::round(*numerator / *denominator);
  if (!(rate >= 1) || rate > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(rate);
}

std::optional<std::uint32_t> probe_frame_rate(const std::filesystem::path& path) {
  auto output = library::run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate",
                                      "-of", "default=nk=1:nw=1", path.string()});
  if (!output) return std::nullopt;
  return parse_frame_rate(*output);
}

StreamPresence probe_stream_index(const std::filesystem::path& path, std::string_view kind) {
  auto output = library::run_ffprobe({"-v", "error", "-select_streams", std::string(kind), "-show_entries",
                                      "stream=index", "-of", "csv=p=0", path.string()});
  if (!output) return StreamPresence::Unknown;
  for (char c : *output) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return StreamPresence::Yes;
  }
  return StreamPresence::No;
}

Streams probe_streams(const std::filesystem::path& path) {
  const auto facts = probe_stream_facts(path);
  return {facts.video != StreamPresence::No, facts.audio != StreamPresence::No};
}

StreamFacts parse_stream_facts(std::string_view output) {
  StreamFacts facts{StreamPresence::No, StreamPresence::No, std::nullopt};
  bool first_video = true;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = trim_ascii(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    const auto comma = line.find(',');
    const std::string_view type = line.substr(0, comma);
    if (type == "audio") facts.audio = StreamPresence::Yes;
    if (type != "video") continue;
    facts.video = StreamPresence::Yes;
    if (first_video && comma != std::string_view::npos) facts.frame_rate = parse_frame_rate(line.substr(comma + 1));
    first_video = false;
  }
  return facts;
}

namespace {

std::optional<StreamFactsMemo::Identity> identity_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return StreamFactsMemo::Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                                   static_cast<std::int64_t>(info.st_size), ns(info.st_mtim), ns(info.st_ctim)};
}

}  // namespace

StreamFacts StreamFactsMemo::facts(const std::filesystem::path& path, const Probe& probe) {
  const auto before = identity_of(path);
  if (!before) return probe(path).value_or(StreamFacts{});
  {
    std::lock_guard lock(mutex_);
    if (auto found = kept_.find(path.string()); found != kept_.end() && found->second.identity == *before) {
      return found->second.facts;
    }
  }
  const auto answer = probe(path);
  if (!answer) return {};
  // A file written to while ffprobe read it may have given the answer of neither version.
  if (capacity_ == 0 || identity_of(path) != before) return *answer;
  std::lock_guard lock(mutex_);
  if (kept_.size() >= capacity_ && !kept_.contains(path.string())) {
    kept_.erase(std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.order < b.second.order;
    }));
  }
  kept_[path.string()] = Kept{*before, *answer, next_order_++};
  return *answer;
}

StreamFacts probe_stream_facts(const std::filesystem::path& path) {
  static StreamFactsMemo memo;
  return memo.facts(path, [](const std::filesystem::path& file) -> std::optional<StreamFacts> {
    auto output = library::run_ffprobe(
        {"-v", "error", "-show_entries", "stream=codec_type,avg_frame_rate", "-of", "csv=p=0", file.string()});
    if (!output) return std::nullopt;
    return parse_stream_facts(*output);
  });
}

}  // namespace quorvane::editor
