#pragma once
// GStreamer is started once per process, by whichever recorder part needs it first; a failure to
// start is kept and answered to every later caller, as starting again would fail the same way.
#include "runtime/result.hpp"

namespace quorvane::capture {

Status start_gstreamer();

}  // namespace quorvane::capture
