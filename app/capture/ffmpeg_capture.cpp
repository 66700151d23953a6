#include "capture/ffmpeg_capture.hpp"

#include <algorithm>
#include <csignal>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "capture/recorder_pid_file.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace quorvane::capture {

namespace fs = std::filesystem;

namespace {

// "[x11grab @ 0x55…] [error] text" → the level ("error") and the line without its level tag.
// Lines of a run without level tags count as errors (the run asked for errors only).
std::pair<std::string_view, std::string> split_level(std::string_view line) {
  for (std::string_view level : {"panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"}) {
    const std::string tag = fmt::format("[{}] ", level);
    const auto at = line.find(tag);
    if (at == std::string_view::npos) continue;
    std::string rest = std::string(line.substr(0, at)) + std::string(line.substr(at + tag.size()));
    return {level, std::move(rest)};
  }
  return {"error", std::string(line)};
}

bool is_error_level(std::string_view level) { return level == "error" || level == "fatal" || level == "panic"; }

// The seconds after "start: " in "  Duration: N/A, start: 1797552531.749491, bitrate: …".
std::optional<double> start_seconds(std::string_view line) {
  const auto at = line.find("start: ");
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = line.data() + at + 7;
  char* last = nullptr;
  const std::string digits(first, line.data() + line.size());
  const double value = std::strtod(digits.c_str(), &last);
  if (last == digits.c_str() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string capture_ffmpeg() { return find_tool("ffmpeg"); }

Result<std::unique_ptr<FfmpegCapture>> FfmpegCapture::start(FfmpegCaptureOptions options) {
  std::unique_ptr<FfmpegCapture> capture(new FfmpegCapture());
  capture->output_ = options.output;
  capture->args_ = options.args;
  capture->count_frames_ = options.count_frames;
  capture->timeline_origin_ns_ = options.timeline_origin_ns;
  capture->timeline_fps_ = options.timeline_fps;
  capture->drain_limit_ = options.drain_limit;
  if (options.shared) capture->shared_ = options.shared;
  FfmpegCapture* self = capture.get();

  SubprocessOptions run;
  run.program = options.program.empty() ? capture_ffmpeg() : options.program;
  run.args = std::move(options.args);
  run.env = std::move(options.env);
  run.parent_death_signal = SIGINT;
  run.stdout_opts.capture = false;
  run.stdout_opts.on_line = [self](std::string_view line) {
    if (line.starts_with("frame=")) {
      std::uint64_t frames = 0;
      auto digits = line.substr(6);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), frames).ec == std::errc{}) {
        if (self->count_frames_) self->shared_->count_frames(frames);
        std::lock_guard lock(self->started_mutex_);
        self->written_frames_ = frames;
        self->progress_.notify_all();
      }
    }
    // The first sample's time: now, less the time already written.
    if (line.starts_with("out_time_us=") && self->shared_->first_sample_ns.load() == 0) {
      std::int64_t written_us = 0;
      auto digits = line.substr(12);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), written_us).ec == std::errc{} &&
          written_us > 0) {
        std::uint64_t expected = 0;
        self->shared_->first_sample_ns.compare_exchange_strong(
            expected, monotonic_ns() - static_cast<std::uint64_t>(written_us) * 1000);
      }
    }
    if (line.starts_with("progress=") && !self->progressed_.exchange(true)) {
      std::lock_guard lock(self->started_mutex_);
      self->started_.notify_all();
    }
  };
  run.stderr_opts.capture = false;
  run.stderr_opts.on_line = [self](std::string_view line) { self->read_error_line(line); };
  // Started by the watcher, so that the parent-death signal is tied to a thread that lives as
  // long as the child.
  capture->watcher_ = std::thread([self, run = std::move(run)]() mutable { self->run(std::move(run)); });

  std::unique_lock lock(capture->started_mutex_);
  capture->started_.wait_for(lock, options.start_wait,
                             [&] { return capture->progressed_.load() || capture->exited_.load(); });
  if (capture->spawn_error_) {
    std::string reason = fmt::format("could not start ffmpeg: {}", *capture->spawn_error_);
    lock.unlock();
    capture->join();
    return fail(std::move(reason));
  }
  if (capture->exited_.load() && !capture->progressed_.load()) {
    std::string reason = capture->last_error_line_.empty() ? std::string("ffmpeg exited at start")
                                                           : capture->last_error_line_;
    lock.unlock();
    capture->join();
    std::error_code ignored;
    fs::remove(capture->output_, ignored);
    return fail(std::move(reason));
  }
  return capture;
}

void FfmpegCapture::read_error_line(std::string_view line) {
  auto [level, text_line] = split_level(line);
  std::string_view text = trim_ascii(text_line);
  if (text.empty()) return;
  if (is_error_level(level)) {
    std::lock_guard lock(started_mutex_);
    last_error_line_ = std::string(text);
    return;
  }
  if (!count_frames_ || level != "info") return;
  if (text.starts_with("Input #")) {
    in_first_input_ = text.starts_with("Input #0,");
    return;
  }
  if (!in_first_input_ || !text.starts_with("Duration:")) return;
  in_first_input_ = false;
  const auto start = start_seconds(text);
  if (!start) return;
  // A live source stamps frames with the wall clock; a synthetic one counts from zero.
  const double now_s = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double age_s = now_s - *start;
  if (age_s < 0 || age_s > 60) return;
  const auto age_ns = static_cast<std::uint64_t>(age_s * 1e9);
  const std::uint64_t now_ns = monotonic_ns();
  if (age_ns >= now_ns) return;
  std::uint64_t expected = 0;
  const std::uint64_t zero_ns = timeline_origin_ns_ ? timeline_origin_ns_ : now_ns - age_ns;
  shared_->first_frame_ns.compare_exchange_strong(expected, zero_ns);
  shared_->count_frames(1);  // the source has delivered its first frame
}

void FfmpegCapture::run(SubprocessOptions options) {
  auto child = spawn(std::move(options));
  if (!child) {
    finalize_->set_failed(child.error());
    std::lock_guard lock(started_mutex_);
    spawn_error_ = child.error();
    exited_ = true;
    started_.notify_all();
    return;
  }
  pid_ = child->pid();
  const RecorderPidFile note(output_, child->pid());
  watch(std::move(*child));
}

void FfmpegCapture::watch(Child child) {
  {
    std::lock_guard lock(started_mutex_);
    child_ = &child;
  }
  auto completed = child.wait();
  std::string last;
  {
    std::lock_guard lock(started_mutex_);
    child_ = nullptr;
    last = last_error_line_;
    if (completed) completed_ = *completed;
  }
  // ffmpeg answers SIGINT by finishing its file and exiting with 255.
  const bool clean = completed && (completed->exit_code == 0 || (stop_requested_ && completed->exit_code == 255));
  std::error_code ignored;
  const bool has_file = fs::exists(output_, ignored) && fs::file_size(output_, ignored) > 0;
  if (clean && has_file) {
    finalize_->set_finished();
  } else {
    std::string why = !completed ? completed.error()
                      : !last.empty() ? last
                      : completed->term_signal ? fmt::format("ffmpeg ended by signal {}", *completed->term_signal)
                      : !has_file ? std::string("ffmpeg wrote no file")
                                  : fmt::format("ffmpeg exited with status {}", completed->exit_code.value_or(-1));
    finalize_->set_failed(why);
  }
  if (!stop_requested_) {
    shared_->stream_end.end(last.empty() ? std::nullopt : std::optional<std::string>(last));
  }
  exited_ = true;
  std::lock_guard lock(started_mutex_);
  started_.notify_all();
  progress_.notify_all();
}

void FfmpegCapture::drain_to(std::uint64_t stop_ns) {
  if (timeline_fps_ <= 0 || timeline_origin_ns_ == 0 || stop_ns <= timeline_origin_ns_) return;
  const double seconds = static_cast<double>(stop_ns - timeline_origin_ns_) / 1e9;
  const auto wanted = static_cast<std::uint64_t>(std::ceil(seconds * timeline_fps_));
  std::unique_lock lock(started_mutex_);
  if (progress_.wait_for(lock, drain_limit_,
                         [&] { return written_frames_.load() >= wanted || !child_ || exited_.load(); })) {
    return;
  }
  const double short_s = static_cast<double>(wanted - std::min(wanted, written_frames_.load())) / timeline_fps_;
  logging::log(logging::Area::App, "the recorder's picture was {:.2f}s short of the stop after {}ms: stopped anyway",
               short_s, drain_limit_.count());
}

void FfmpegCapture::request_stop() {
  // Set first: the child ending by itself while the stop waits is the end of this stop.
  stop_requested_ = true;
  drain_to(monotonic_ns());
  std::lock_guard lock(started_mutex_);
  if (child_) child_->signal_group(SIGINT);
}

void FfmpegCapture::kill() {
  stop_requested_ = true;
  std::lock_guard lock(started_mutex_);
  if (child_) child_->kill_group();
}

void FfmpegCapture::join() {
  if (watcher_.joinable()) watcher_.join();
}

FfmpegCapture::~FfmpegCapture() {
  kill();
  join();
}

}  // namespace quorvane::capture
