#include "finish/compression.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "finish/audio_mix.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/log.hpp"
#include "runtime/media_file_checks.hpp"
#include "runtime/processors.hpp"
#include "runtime/quitting.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/text.hpp"

namespace quorvane::finish {

using logging::Area;

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(500);

Compressed skip(const fs::path& input, const fs::path& output, std::string_view reason) {
  std::error_code ignored;
  fs::remove(output, ignored);
  logging::log(Area::App, "recording compression skipped ({}) — importing the raw file", reason);
  return {input, false};
}

std::string exit_status_text(const Completed& done) {
  if (done.exit_code) return fmt::format("exit status: {}", *done.exit_code);
  if (done.term_signal) return fmt::format("signal: {}", *done.term_signal);
  return "unknown";
}

}  // namespace

std::optional<VideoProbe> parse_video_probe(std::string_view output) {
  VideoProbe probe;
  std::optional<double> duration;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = trim_ascii(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (line == "codec_type=video") probe.has_video = true;
    if (line.starts_with("duration=")) {
      const std::string_view value = trim_ascii(line.substr(9));
      double parsed = 0;
      auto [ptr, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (!value.empty() && error == std::errc{} && ptr == value.data() + value.size()) duration = parsed;
    }
  }
  if (!duration) return std::nullopt;
  probe.duration_s = *duration;
  return probe;
}

std::optional<VideoProbe> probe_video_and_duration(const fs::path& path) {
  SubprocessOptions options;
  options.program = find_tool("ffprobe");
  options.args = {"-v", "error", "-show_entries", "stream=codec_type", "-show_entries", "format=duration",
                  "-of", "default=nw=1", path.string()};
  options.new_session = true;  // as the encode: not held to a share of this process's busy threads
  auto done = run(std::move(options));
  if (!done || !done->success()) return std::nullopt;
  return parse_video_probe(done->stdout_text);
}

std::optional<std::int64_t> parse_progress_line(std::string_view line) {
  if (line.size() <= 11 || !(line.starts_with("out_time_us=") || line.starts_with("out_time_ms="))) return std::nullopt;
  std::string_view value = trim_ascii(line.substr(12));
  if (value.starts_with('+')) value.remove_prefix(1);
  std::int64_t parsed = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (value.empty() || error != std::errc{} || end != value.data() + value.size() || parsed < 0) return std::nullopt;
  return parsed;
}

bool ProgressThrottle::admit() {
  const auto now = now_();
  if (last_ && now - *last_ < kProgressInterval) return false;
  last_ = now;
  return true;
}

std::mutex& compression_lock() {
  static std::mutex lock;
  return lock;
}

int compression_threads_for(int processors) { return processors > 0 ? std::min(processors, 8) : 2; }

int compression_thread_count() { return compression_threads_for(usable_processors()); }

fs::path compressed_path(const fs::path& input) {
  fs::path output = input;
  output.replace_extension("qoz.mp4");
  return output;
}

std::vector<std::string> compression_args(const fs::path& input, const fs::path& output,
                                          const std::optional<std::string>& audio_filter, int threads) {
  std::vector<std::string> args = {"-nostdin", "-y", "-i", input.string(), "-c:v", "libx264", "-crf", "23",
                                   "-preset", "veryfast", "-pix_fmt", "yuv420p", "-threads", std::to_string(threads),
                                   "-movflags", "+faststart"};
  if (audio_filter) args.insert(args.end(), {"-af", *audio_filter});
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-progress", "pipe:1", "-nostats", output.string()});
  return args;
}

Compressed compress_recording(const fs::path& input, const CompressOptions& options) {
  std::lock_guard hold(compression_lock());
  const auto source = options.source ? options.source : probe_video_and_duration(input);
  if (!source || !source->has_video || !(source->duration_s > 0)) return {input, false};
  const fs::path output = compressed_path(input);
  std::optional<std::string> filter;
  if (options.mic) filter = mic_center_filter(input).value_or(std::string(kPlainMonoFilter));

  const int threads = options.threads > 0 ? options.threads : compression_thread_count();
  SubprocessOptions command;
  const std::string ffmpeg = options.ffmpeg.empty() ? find_tool("ffmpeg") : options.ffmpeg;
  command.args = compression_args(input, output, filter, threads);
  std::error_code missing;
  if (fs::exists(options.taskpolicy, missing)) {
    command.program = options.taskpolicy.string();
    command.args.insert(command.args.begin(), {"-c", "utility", ffmpeg});
  } else {
    command.program = ffmpeg;
  }
  command.stderr_opts.capture = false;
  command.stdout_opts.capture = false;
  command.stop = options.stop;
  // The user waits for this encode: in a session of its own it gets a processor share of its own
  // (autogroup) rather than splitting this process's with its busy threads (a transcription).
  command.new_session = true;
  ProgressThrottle throttle([clock = options.clock] { return clock ? clock->now() : std::chrono::steady_clock::now(); });
  const double duration = source->duration_s;
  command.stdout_opts.on_line = [&](std::string_view line) {
    const auto us = parse_progress_line(line);
    if (!us || !throttle.admit()) return;
    if (options.progress) options.progress(std::clamp(static_cast<double>(*us) / 1e6 / duration * 100, 0.0, 100.0));
  };
  // Once the app quits no encode starts: the recording goes on uncompressed.
  if (command.stop.stop_requested() || quitting()) return {input, false};
  auto child = spawn(std::move(command));
  if (!child) return skip(input, output, fmt::format("ffmpeg failed to spawn: {}", child.error()));
  auto done = child->wait();
  if (!done) return skip(input, output, fmt::format("ffmpeg wait failed: {}", done.error()));
  if (!done->success()) return skip(input, output, fmt::format("ffmpeg exited with status {}", exit_status_text(*done)));
  if (has_moov_atom(output) != MoovCheck::Yes) return skip(input, output, "compressed output has no moov atom");
  const auto result = probe_video_and_duration(output);
  if (!result) return skip(input, output, "compressed output could not be probed");
  if (std::abs(result->duration_s - duration) / duration > 0.01) {
    return skip(input, output,
                fmt::format("compressed duration {:.3f}s misses source {:.3f}s", result->duration_s, duration));
  }
  return {output, true};
}

void emit_compression_progress(shell::Shell& app, std::string_view stem, double pct) {
  nlohmann::json payload;
  payload["stem"] = std::string(stem);
  payload["pct"] = std::isfinite(pct) ? nlohmann::json(pct) : nlohmann::json(nullptr);
  (void)app.emit_all("capture:processing", payload);
}

}  // namespace quorvane::finish
