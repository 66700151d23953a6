#pragma once
// Finalisation turns a stopped recording's files into the one file that becomes its library
// item: segments are joined, a separately recorded microphone is joined into the movie or mixed
// with the system audio (loudness-balanced), a one-sided microphone is folded to mono, a device
// transcription of the result starts alongside, and the result is compressed.
//
// Contract:
// - Runs on a blocking thread and returns only after compression has ended.
// - Never fails: a step that fails is logged and the outcome is Degrade, after which the raw
//   segments are imported one by one. Deferred means the only segment of a screen recording has
//   no movie index yet (its recorder is still writing it).
// - Nothing is deleted here except the concat lists and failed outputs; the segments, takes,
//   "merged" folder and sidecars are removed by the import once the item exists.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/capture_types.hpp"
#include "capture/mic_engine.hpp"
#include "finish/finish_services.hpp"
#include "runtime/clock.hpp"
#include "shell/shell.hpp"

namespace quorvane::finish {

namespace fs = std::filesystem;

struct StoppedRecording {
  capture::CaptureTarget target;
  std::vector<fs::path> segments;  // in recording order
  std::string stem;
  std::vector<capture::MicSegment> mic_segments;  // empty when the engine did not run
  std::chrono::nanoseconds recorded_duration{0};  // paused time excluded
  std::uint64_t main_first_host_ns = 0;           // 0: unknown
  bool mic = false;
  bool system_audio = false;
};

struct FinalizeReady {
  fs::path merged_path;
  std::string source;  // "capture", "camera" or "audio"
  fs::path final_path;
  bool compressed = false;  // final_path is a new file distinct from merged_path
  // The recording's thumbnail, made from merged_path while the compression ran, for the import to
  // take over (library::ImportDetails::thumbnail); the caller removes it if it is still there.
  std::optional<fs::path> thumbnail;
};
struct FinalizeDeferred {
  fs::path segment_path;
};
struct FinalizeDegrade {
  std::string source;
};
using FinalizeOutcome = std::variant<FinalizeReady, FinalizeDeferred, FinalizeDegrade>;

// Empty, or the device transcription finalisation started; lives for one import.
using ParallelSlot = std::optional<ParallelRun>;

struct FinalizeContext {
  shell::Shell& app;     // the parallel transcription service, progress events
  Clock& clock;          // the index waits
  std::stop_token stop;  // quitting cuts the index waits short (as if the index never came)
};

// QUORVANE_FORCE_DEFERRED_STOP: set, valid text, not empty and not "0".
bool force_deferred_stop();

// Microphone minus main first-sample time, in seconds; 0 when either is unknown or the gap is
// over 2 s.
double alignment_offset_s(std::uint64_t mic_first_host_ns, std::uint64_t main_first_host_ns);

// The filter graph joining the screen audio (left, folded to mono) and the padded microphone
// (right), each delayed by the offset when it started first.
std::string screen_mic_join_graph(std::int64_t offset_ms);

// A recovered screen movie and the engine's microphone take of it, joined as a stop joins them
// into "merged/{stem}.mp4"; unaligned (offset 0), since the first-sample times die with the
// process. The error when the join fails or its output has no index.
Result<fs::path> join_recovered_mic_take(const fs::path& working, const fs::path& movie, const fs::path& take);
// The same for an audio recording: the take mixed with its system-audio file when there is one,
// else encoded alone, into "merged/{stem}.m4a".
Result<fs::path> join_recovered_audio_take(const fs::path& working, std::string_view stem,
                                           const std::optional<fs::path>& system_audio, const fs::path& take);

FinalizeOutcome finalize_recording(const fs::path& working, const StoppedRecording& recording, ParallelSlot& parallel,
                                   const FinalizeContext& context, std::string_view job_stem);

}  // namespace quorvane::finish
