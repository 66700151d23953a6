#include "capture/ffmpeg_capture.hpp"

#include <csignal>
#include <charconv>

#include <fmt/format.h>

#include "runtime/find_tool.hpp"
#include "runtime/text.hpp"

namespace quorvane::capture {

namespace fs = std::filesystem;

std::string capture_ffmpeg() { return find_tool("ffmpeg"); }

Result<std::unique_ptr<FfmpegCapture>> FfmpegCapture::start(FfmpegCaptureOptions options) {
  std::unique_ptr<FfmpegCapture> capture(new FfmpegCapture());
  capture->output_ = options.output;
  capture->count_frames_ = options.count_frames;
  FfmpegCapture* self = capture.get();

  SubprocessOptions run;
  run.program = options.program.empty() ? capture_ffmpeg() : options.program;
  run.args = std::move(options.args);
  run.env = std::move(options.env);
  run.stdout_opts.capture = false;
  run.stdout_opts.on_line = [self](std::string_view line) {
    if (self->count_frames_ && line.starts_with("frame=")) {
      std::uint64_t frames = 0;
      auto digits = line.substr(6);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), frames).ec == std::errc{}) {
        self->shared_->frames.store(frames);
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
  run.stderr_opts.on_line = [self](std::string_view line) {
    std::string_view text = trim_ascii(line);
    if (text.empty()) return;
    std::lock_guard lock(self->started_mutex_);
    self->last_error_line_ = std::string(text);
  };
  auto child = spawn(std::move(run));
  if (!child) return fail(fmt::format("could not start ffmpeg: {}", child.error()));
  capture->pid_ = child->pid();
  capture->watcher_ = std::thread([self, c = std::move(*child)]() mutable { self->watch(std::move(c)); });

  std::unique_lock lock(capture->started_mutex_);
  capture->started_.wait_for(lock, options.start_wait,
                             [&] { return capture->progressed_.load() || capture->exited_.load(); });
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
}

void FfmpegCapture::request_stop() {
  stop_requested_ = true;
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
