#pragma once
// The one ffmpeg run every editor render ends in: inputs, one filter graph, one MP4 output.
// ffmpeg's "-progress pipe:1" blocks become "editor:render-progress" events for the media id
// the caller names, and the running children are kept where cancel_render can reach them.
//
// Cancelling: without a media id, the render started last is killed while it runs (an earlier
// one that is still running is left alone, as the editor has always done); with a media id,
// every running render of that item is killed and no other. A child is only ever signalled
// through its Child handle while its render still waits for it, so an id the system may already
// have handed to another process is never signalled.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/subprocess.hpp"
#include "shell/shell.hpp"

namespace quorvane::editor {

// The running render children (managed state of the application).
class RenderChildren {
 public:
  // Kills what the description above says; true when a child was killed.
  bool cancel(const std::optional<std::string>& media_id);

  // Used by the runner around Child::wait().
  void started(Child& child, std::string media_id);
  void ended(const Child& child);

 private:
  struct Running {
    Child* child;
    std::string media_id;
  };
  std::mutex mutex_;
  std::vector<Running> running_;
  // The render started last, while it runs (the editor's single render slot).
  Child* latest_ = nullptr;
};

struct RenderRequest {
  std::string media_id;  // named in the progress events
  std::vector<std::filesystem::path> inputs;
  std::string graph;
  std::optional<std::string> video_label;
  std::optional<std::string> audio_label;
  std::filesystem::path output;
  std::uint64_t expected_ms = 0;  // 0: no progress events
  // With a picture: the library's thumbnail of the output written here by the same run (the
  // frame a second in, before it is encoded), so the import after the render starts no ffmpeg
  // of its own for it. An output shorter than that second gets no file here.
  std::optional<std::filesystem::path> thumbnail;
};

// ffmpeg's argument vector after the program name.
std::vector<std::string> render_arguments(const RenderRequest& request);

// Microseconds from an "out_time_us=" or "out_time_ms=" line (both carry microseconds); none
// for any other line, a value that is not a signed 64-bit integer, "N/A" or the clock form.
std::optional<std::int64_t> progress_microseconds(std::string_view line);

// Turns ffmpeg's progress lines into fractions of the expected length: one per new
// non-negative out_time (a block that repeats the value under the second key reports once),
// capped at 1; nothing at all when the expected length is 0.
class RenderProgress {
 public:
  explicit RenderProgress(std::uint64_t expected_ms) : expected_ms_(expected_ms) {}
  std::optional<double> fraction_for(std::string_view line);

 private:
  std::uint64_t expected_ms_;
  std::int64_t last_reported_ = -1;
};

// How a finished child ended, as the editor's messages quote it: "exit status: 1", or
// "signal: 9 (SIGKILL)".
std::string exit_status_text(const Completed& completed);

// Runs ffmpeg to its end on the calling thread. Errors: "ffmpeg render failed to spawn: {}",
// "ffmpeg render wait failed: {}", "ffmpeg render exited with status {}" ("exit status: 1",
// "signal: 9 (SIGKILL)").
Status run_ffmpeg_render(shell::Shell& app, RenderChildren& children, const RenderRequest& request);

}  // namespace quorvane::editor
