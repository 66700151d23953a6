/*
 * Builds the arguments for one ffmpeg render, runs it on the calling thread and turns its progress
 * lines into events. run_ffmpeg_render takes the arguments from render_arguments, spawns the child
 * and registers it with RenderChildren while it waits, so that cancel can reach it from another
 * thread. Meanwhile stdout lines go to RenderProgress, which remembers the last value it reported.
 * Overlapping renders share the registry, whose members are touched only under its mutex.
 */
#include "editor/render_runner.hpp"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "editor/editor_assets.hpp"
#include "library/thumbnails.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/log.hpp"
#include "runtime/quitting.hpp"
#include "runtime/text.hpp"

namespace quorvane::editor {

namespace {

std::string signal_text(int number) {
  // sigabbrev_np gives the name without its prefix ("KILL" for 9) and null for a number it does
  // not know, which then stands alone.
  const char* abbreviation = ::sigabbrev_np(number);
  if (abbreviation == nullptr) return fmt::format("signal: {}", number);
  return fmt::format("signal: {} (SIG{})", number, abbreviation);
}

}  // namespace

std::string exit_status_text(const Completed& completed) {
  // A signal takes precedence over an exit code; -1 appears only when neither is set.
  if (completed.term_signal) return signal_text(*completed.term_signal);
  return fmt::format("exit status: {}", completed.exit_code.value_or(-1));
}

bool RenderChildren::cancel(const std::optional<std::string>& media_id) {
  std::lock_guard lock(mutex_);
  if (!media_id) {
    if (latest_ == nullptr) return false;
    latest_->kill_group();
    latest_ = nullptr;
    return true;
  }
  bool killed = false;
  for (auto& running : running_) {
    if (running.media_id != *media_id || running.child == nullptr) continue;
    running.child->kill_group();
    if (latest_ == running.child) latest_ = nullptr;
    running.child = nullptr;  // killed once; its render is ending
    killed = true;
  }
  return killed;
}

// Keeps a pointer to the caller's Child, not a copy, so ended must be called before that object
// goes away.
void RenderChildren::started(Child& child, std::string media_id) {
  std::lock_guard lock(mutex_);
  running_.push_back({&child, std::move(media_id)});
  latest_ = &child;
}

void RenderChildren::ended(const Child& child) {
  std::lock_guard lock(mutex_);
  // No earlier render is promoted: if A starts, then B, and B ends, a cancel without an id returns
  // false although A still runs.
  if (latest_ == &child) latest_ = nullptr;
  std::erase_if(running_, [&](const Running& running) { return running.child == &child; });
}

std::vector<std::string> render_arguments(const RenderRequest& request) {
  // RenderOutput::create has already made the output as an empty file, so without -y ffmpeg would
  // not simply overwrite it.
  std::vector<std::string> args{"-hide_banner", "-y"};
  for (const auto& input : request.inputs) {
    args.push_back("-i");
    args.push_back(input.string());
  }
  const bool thumbnail = request.thumbnail && request.video_label;
  args.push_back("-filter_complex");
  // The picture's branch lets one frame through and then ends, so the rest of the render
  // filters nothing for it.
  args.push_back(thumbnail ? fmt::format("{};{}split=2[render_v][render_still];[render_still]trim=start={},"
                                         "trim=end_frame=1,{}[render_thumbnail]",
                                         request.graph, *request.video_label, library::kThumbnailSeconds,
                                         library::thumbnail_filter())
                           : request.graph);
  if (request.video_label) {
    // Once split has consumed the graph's own video label it cannot be mapped again, so the encode
    // takes split's first copy.
    args.insert(args.end(), {"-map", thumbnail ? "[render_v]" : *request.video_label, "-c:v", "libx264"});
  }
  if (request.audio_label) args.insert(args.end(), {"-map", *request.audio_label, "-c:a", "aac"});
  args.insert(args.end(), {"-progress", "pipe:1", request.output.string()});
  // ffmpeg applies output options to the next output path, so the picture's options must follow
  // the video's path.
  if (thumbnail) {
    args.insert(args.end(), {"-map", "[render_thumbnail]", "-frames:v", "1"});
    for (auto& option : library::thumbnail_output_options()) args.push_back(std::move(option));
    args.push_back(request.thumbnail->string());
  }
  return args;
}

std::optional<std::int64_t> progress_microseconds(std::string_view line) {
  // Both keys are 12 characters long, so substr(12) below starts right at the value.
  if (line.size() < 12 || !(line.starts_with("out_time_us=") || line.starts_with("out_time_ms="))) return std::nullopt;
  auto value = trim_ascii(line.substr(12));
  // std::from_chars accepts a minus sign but no plus, so one leading plus is dropped first.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.front() == '+') return std::nullopt;
  std::int64_t micros = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), micros);
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return micros;
}

std::optional<double> RenderProgress::fraction_for(std::string_view line) {
  auto micros = progress_microseconds(line);
  // last_reported_ starts at -1, so a first value of 0 is still reported.
  if (!micros || expected_ms_ == 0 || *micros < 0 || *micros == last_reported_) return std::nullopt;
  last_reported_ = *micros;
  // Microseconds become milliseconds before the division: 1,500,000 with 6000 ms expected gives
  // 1500 / 6000 = 0.25.
  return std::min(1.0, static_cast<double>(*micros) / 1000.0 / static_cast<double>(expected_ms_));
}

Status run_ffmpeg_render(shell::Shell& app, RenderChildren& children, const RenderRequest& request) {
  SubprocessOptions options;
  options.program = find_tool("ffmpeg");
  options.args = render_arguments(request);
  options.stderr_opts.capture = false;
  options.stdout_opts.capture = false;
  // The user waits for the encode: it is not held to a share of the app's own busy threads.
  options.new_session = true;
  RenderProgress progress(request.expected_ms);
  bool reading = true;
  options.stdout_opts.on_line = [&](std::string_view line) {
    // A line that is not UTF-8 ends the reading of progress (the run itself goes on).
    if (!reading || !is_valid_utf8(line)) {
      reading = false;
      return;
    }
    if (auto fraction = progress.fraction_for(line)) {
      (void)app.emit_all("editor:render-progress", nlohmann::json{{"mediaId", request.media_id}, {"fraction", *fraction}});
    }
  };
  // A quit ends the encode (and starts none): the half-made output is the caller's to remove.
  if (auto quit = app.state().get<EditorQuit>()) options.stop = quit->quit.get_token();
  // Checked before the spawn, so a quit already under way starts no process.
  if (options.stop.stop_requested() || quitting()) return fail("cancelled");
  auto child = spawn(std::move(options));
  if (!child) return fail(fmt::format("ffmpeg render failed to spawn: {}", child.error()));
  children.started(*child, request.media_id);
  auto completed = child->wait();
  // Comes before the result is looked at, so a failed wait unregisters the child too.
  children.ended(*child);
  if (!completed) return fail(fmt::format("ffmpeg render wait failed: {}", completed.error()));
  // An empty exit code never equals 0, so a run without one falls through to the failure text.
  if (completed->exit_code == 0) return {};
  return fail(fmt::format("ffmpeg render exited with status {}", exit_status_text(*completed)));
}

}  // namespace quorvane::editor
