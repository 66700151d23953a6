#include "finish/track_ends.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "runtime/find_tool.hpp"
#include "runtime/log.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::finish {

using logging::Area;

namespace {

std::optional<double> number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// "key=value" fields of one compact line, after its section name.
std::map<std::string_view, std::string_view> fields(std::string_view line) {
  std::map<std::string_view, std::string_view> out;
  while (!line.empty()) {
    const auto bar = line.find('|');
    const std::string_view field = line.substr(0, bar);
    line = bar == std::string_view::npos ? std::string_view{} : line.substr(bar + 1);
    if (const auto eq = field.find('='); eq != std::string_view::npos) out[field.substr(0, eq)] = field.substr(eq + 1);
  }
  return out;
}

}  // namespace

TrackEnds parse_track_ends(std::string_view listing) {
  std::map<std::string_view, std::string_view> kinds;  // stream index → codec type
  std::map<std::string_view, double> ends;             // stream index → end
  while (!listing.empty()) {
    const auto newline = listing.find('\n');
    const std::string_view line = listing.substr(0, newline);
    listing = newline == std::string_view::npos ? std::string_view{} : listing.substr(newline + 1);
    if (line.starts_with("stream|")) {
      auto f = fields(line.substr(7));
      if (f.contains("index") && f.contains("codec_type")) kinds[f["index"]] = f["codec_type"];
    } else if (line.starts_with("packet|")) {
      auto f = fields(line.substr(7));
      const auto pts = number(f["pts_time"]);
      if (!pts || !f.contains("stream_index")) continue;
      const double end = *pts + number(f["duration_time"]).value_or(0);
      auto [at, fresh] = ends.try_emplace(f["stream_index"], end);
      if (!fresh) at->second = std::max(at->second, end);
    }
  }
  TrackEnds out;
  // The first stream of each kind: streams are listed in index order.
  for (const auto& [index, kind] : kinds) {
    const auto end = ends.find(index);
    if (end == ends.end()) continue;
    if (kind == "video" && !out.video) out.video = end->second;
    if (kind == "audio" && !out.audio) out.audio = end->second;
  }
  return out;
}

std::optional<TrackEnds> probe_track_ends(const fs::path& movie) {
  SubprocessOptions options;
  options.program = find_tool("ffprobe");
  options.args = {"-v", "error", "-show_entries", "stream=index,codec_type:packet=stream_index,pts_time,duration_time",
                  "-of", "compact", movie.string()};
  options.new_session = true;
  auto done = run(std::move(options));
  if (!done || !done->success()) return std::nullopt;
  return parse_track_ends(done->stdout_text);
}

Result<bool> even_track_ends(const fs::path& movie) {
  const auto ends = probe_track_ends(movie);
  if (!ends || !ends->video || !ends->audio) return false;
  if (std::abs(*ends->video - *ends->audio) <= kTrackEndTolerance) return false;
  const double cut = std::min(*ends->video, *ends->audio);
  // Beside the movie under a name nothing takes for a recording.
  fs::path cut_file = movie;
  cut_file += ".cut";
  SubprocessOptions options;
  options.program = find_tool("ffmpeg");
  const std::string format = movie.extension() == ".mov" ? "mov" : "mp4";
  options.args = {"-nostdin", "-y", "-v", "error", "-i", movie.string(), "-map", "0", "-c", "copy", "-t",
                  fmt::format("{:.3f}", cut), "-f", format, cut_file.string()};
  options.stdout_opts.capture = false;
  options.new_session = true;
  auto done = run(std::move(options));
  std::error_code error;
  if (!done || !done->success()) {
    fs::remove(cut_file, error);
    return fail(fmt::format("the cut of {} where its tracks end together failed: {}", movie.string(),
                            done ? done->stderr_text : done.error()));
  }
  fs::rename(cut_file, movie, error);
  if (error) {
    fs::remove(cut_file, error);
    return fail(fmt::format("the cut of {} could not replace it: {}", movie.string(), error.message()));
  }
  logging::log(Area::App, "{}: the {} ran {:.2f}s past the {}; both now end at {:.2f}s", movie.filename().string(),
               *ends->audio > *ends->video ? "sound" : "picture", std::abs(*ends->video - *ends->audio),
               *ends->audio > *ends->video ? "picture" : "sound", cut);
  return true;
}

}  // namespace quorvane::finish
