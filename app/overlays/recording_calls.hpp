#pragma once
// The overlay calls recording control makes while a recording starts, runs and ends: which
// display or window each overlay follows for each kind of target.
#include <memory>

#include "overlays/overlays.hpp"
#include "recording/recording_overlays.hpp"

namespace quorvane::overlays {

recording::RecordingOverlays recording_calls(std::shared_ptr<Overlays> overlays);

}  // namespace quorvane::overlays
