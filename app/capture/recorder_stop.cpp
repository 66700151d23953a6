// Ending a segment: finalize waits (bounded) for the file to be complete, abort does not.
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "capture/recorder.hpp"
#include "capture/screen_feed.hpp"
#include "capture/wayland_recorder.hpp"
#include "runtime/log.hpp"

namespace quorvane::capture {

namespace {

using logging::Area;

struct StopTexts {
  std::string_view timed_out;  // log line, with the wait in seconds
  std::string_view failed;     // error, with the back end's text
  bool ended_before_wait;
};

StopTexts texts_for(RecorderKind kind) {
  switch (kind) {
    case RecorderKind::Screen:
      return {"the screen recorder did not finish its file within {}s — moov may be missing",
              "screen recording finalization failed: {}", true};
    case RecorderKind::Camera:
      return {"the camera recorder did not finish its file within {}s — moov may be missing",
              "camera finalization failed: {}", false};
    case RecorderKind::AudioOnly:
      return {"the microphone recorder did not finish its file within {}s (moov may be missing)",
              "microphone finalization failed: {}", false};
    case RecorderKind::SystemAudio:
    case RecorderKind::MicEngineOnly:
      break;
  }
  return {"the system-audio recorder did not finish its file within {}s (moov may be missing)",
          "system-audio finalization failed: {}", false};
}

}  // namespace

FinalizeResult finalize_recorder(Recorder& recorder, const StopOptions& options) {
  if (recorder.kind == RecorderKind::MicEngineOnly || !recorder.capture) return {now_epoch_ms(), std::nullopt};
  const StopTexts texts = texts_for(recorder.kind);
  FinalizeResult result;
  // The moment of the stop: the recorder writes its picture up to it before it ends.
  if (texts.ended_before_wait) result.ended_at_ms = now_epoch_ms();
  if (recorder.feed) {
    // The inputs end at the stop, the picture and the sound at the same frame; the child then
    // writes out all it holds and ends by itself.
    recorder.capture->expect_end();
    recorder.feed->finish(monotonic_ns());
  } else {
    recorder.capture->request_stop();
  }
  // After the stop was asked for, so that the child's end on the stream's end counts as asked.
  if (recorder.portal) end_portal_stream(*recorder.portal, true);
  const auto outcome = recorder.finalize->wait(options.finalize_wait);
  if (std::holds_alternative<FinalizeSignal::TimedOut>(outcome)) {
    const double seconds = std::chrono::duration<double>(options.finalize_wait).count();
    logging::write(Area::App, fmt::format(fmt::runtime(texts.timed_out), fmt::format("{:g}", seconds)));
    // The child must not outlive its segment: what it wrote so far stays.
    recorder.capture->kill();
  } else if (const auto* failed = std::get_if<FinalizeSignal::Failed>(&outcome)) {
    result.error = fmt::format(fmt::runtime(texts.failed), failed->text);
  }
  recorder.capture->join();
  // The grab is over: the window may be drawn on screen only again.
  recorder.window_redirect.reset();
  if (!texts.ended_before_wait) result.ended_at_ms = now_epoch_ms();
  return result;
}

void abort_recorder(Recorder& recorder) {
  if (!recorder.capture) return;
  if (recorder.portal) end_portal_stream(*recorder.portal, false);
  if (recorder.feed) recorder.feed->stop();
  recorder.capture->kill();
  recorder.capture->join();
  recorder.window_redirect.reset();
  if (recorder.kind == RecorderKind::SystemAudio) {
    std::error_code ignored;
    std::filesystem::remove(recorder.path, ignored);
  }
}

}  // namespace quorvane::capture
