#pragma once
// The microphone through the sound server: a record stream on the default source (48 kHz mono
// float32, 10 ms fragments) and, for echo cancellation, a second one on the default sink's
// monitor as the far end. Each start opens its own connection on a threaded main loop; the
// stream callbacks run on that loop's thread and only copy into the rings.
#include <memory>

#include "capture/mic_source.hpp"

namespace quorvane::capture {

std::unique_ptr<MicSource> make_pulse_source();

}  // namespace quorvane::capture
