#pragma once
// Closing the current segment's recorder at a pause or a stop, and whether its file is a segment
// of the recording.
//
// A screen recorder's frame count comes from its progress reports, which trail what it has
// delivered: they come a tenth of a second apart, and on a busy machine the first one with a
// frame comes late. A count of zero while the recorder runs therefore does not mean its file
// holds no picture, and ending it at once would throw away what it recorded. So every recorder
// is ended gracefully; its last report, made as it exits, counts every frame it delivered, and
// only a screen segment that delivered none is dropped (its file deleted).
#include <optional>
#include <string>

#include "capture/recorder.hpp"

namespace quorvane::recording {

struct ClosedSegment {
  bool kept = false;                 // the file is a segment of the recording
  std::optional<std::string> error;  // the finaliser's error (finalize_recorder) of a kept segment
};

// Blocking: waits (bounded) for the recorder to finish its file.
ClosedSegment close_segment(capture::Recorder& recorder);

}  // namespace quorvane::recording
