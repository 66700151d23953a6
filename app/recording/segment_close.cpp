#include "recording/segment_close.hpp"

#include "recording/session_helpers.hpp"
#include "runtime/log.hpp"

namespace quorvane::recording {

ClosedSegment close_segment(capture::Recorder& recorder) {
  const bool counted_before = recorder.shared->frames.load() > 0;
  auto finalized = capture::finalize_recorder(recorder);
  if (recorder.kind == capture::RecorderKind::Screen && recorder.shared->frames.load() == 0) {
    // What a recorder without a frame leaves is no recording; its finish may well have failed.
    remove_quietly(recorder.path);
    return {};
  }
  if (recorder.kind == capture::RecorderKind::Screen && !counted_before) {
    logging::log(logging::Area::App, "the screen recorder reported its first frames only as it ended: {} kept",
                 recorder.path.string());
  }
  return {true, std::move(finalized.error)};
}

}  // namespace quorvane::recording
