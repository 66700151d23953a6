#pragma once
// The part of a screen recording every back end shares: the ffmpeg child that encodes the
// picture (and records the audio asked for) into the fragmented segment file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/recorder.hpp"

namespace quorvane::capture {

struct ScreenPicture {
  std::vector<std::string> input;  // ffmpeg's input arguments of the picture
  std::string crop;                // an ffmpeg crop filter applied first, or empty
  std::uint32_t width = 0, height = 0;  // the size it is scaled to
  ScreenInfo info;
  bool wall_clock = false;  // its frames are stamped with the wall clock, as the sound server's are
  std::shared_ptr<WindowRedirect> redirect;  // a recorded window kept whole off-screen
};

Result<Recorder> launch_screen_ffmpeg(const ScreenStart& start, ScreenPicture picture);

// A screen recording through the desktop portal (wayland_recorder.cpp).
Result<Recorder> start_portal_screen_recording(const ScreenStart& start);

}  // namespace quorvane::capture
