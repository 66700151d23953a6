/*
 * Turns the optional arguments of a start call into a complete request, or answers with the text
 * of the first rule they break. The mode is settled first, since it decides which other arguments
 * are allowed, what the audio defaults are and which target, label and file extension result.
 * Nothing is launched and no state is kept here.
 */
#include "recording/start_request.hpp"

#include <cmath>

#include <fmt/format.h>

namespace quorvane::recording {

namespace {

bool is_fraction(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

Result<Mode> mode_of(const StartArgs& args) {
  // Only `windowId` steers the choice when no mode is given. A lone `cameraId` therefore resolves
  // to display mode and is then refused by check_target, so a camera has to be asked for by mode.
  if (!args.mode) return args.windowId ? Mode::Window : Mode::Display;
  // Paired with `kStartModes` by index, so both lists must keep the same order and length.
  static constexpr Mode kModes[] = {Mode::Display, Mode::Window, Mode::Camera, Mode::Audio};
  for (std::size_t i = 0; i < kStartModes.size(); ++i) {
    if (*args.mode == kStartModes[i]) return kModes[i];
  }
  return fail(fmt::format("unknown mode \"{}\" (use \"{}\", \"{}\", \"{}\", or \"{}\")", *args.mode, kStartModes[0],
                          kStartModes[1], kStartModes[2], kStartModes[3]));
}

// Refuses arguments that belong to another mode instead of ignoring them. Window mode is the one
// that also demands an argument; a camera or display may be left unnamed.
Status check_target(Mode mode, const StartArgs& a) {
  switch (mode) {
    case Mode::Audio:
      if (a.displayId) return fail("displayId does not apply to audio capture");
      if (a.windowId) return fail("windowId does not apply to audio capture");
      if (a.region) return fail("region only applies to display capture");
      if (a.cameraId) return fail("cameraId does not apply to audio capture");
      return {};
    case Mode::Window:
      if (a.cameraId) return fail("cameraId requires mode \"camera\"");
      if (!a.windowId) return fail("mode \"window\" requires windowId (from list_windows)");
      if (a.region) return fail("region only applies to display capture");
      if (a.displayId) return fail("displayId does not apply to window capture");
      return {};
    case Mode::Camera:
      if (a.displayId) return fail("displayId does not apply to camera capture");
      if (a.windowId) return fail("windowId does not apply to camera capture");
      if (a.region) return fail("region only applies to display capture");
      return {};
    case Mode::Display:
      if (a.cameraId) return fail("cameraId requires mode \"camera\"");
      if (a.windowId) return fail("windowId requires mode \"window\"");
      if (a.region) {
        const auto& r = *a.region;
        if (!is_fraction(r.x) || !is_fraction(r.y) || !is_fraction(r.width) || !is_fraction(r.height)) {
          return fail("region values must be finite fractions in 0..=1");
        }
        // Zero passes the fraction check, which suits x and y, but a region without width or
        // height has no area to record.
        if (!(r.width > 0) || !(r.height > 0)) return fail("region width/height must be > 0");
      }
      return {};
  }
  return {};
}

}  // namespace

Result<StartRequest> check_start_args(const StartArgs& args) {
  auto mode = mode_of(args);
  if (!mode) return fail(mode.error());
  if (auto target = check_target(*mode, args); !target) return fail(target.error());

  StartRequest out;
  out.mode = *mode;
  out.mic = args.mic.value_or(true);
  // Camera mode drops whatever `systemAudio` says. Audio mode turns it on only when asked, and
  // display and window modes leave it on unless told otherwise.
  switch (*mode) {
    case Mode::Camera: out.system_audio = false; break;
    case Mode::Audio: out.system_audio = args.systemAudio.value_or(false); break;
    default: out.system_audio = args.systemAudio.value_or(true); break;
  }
  // Checked after the defaults are applied: audio mode with `mic` false and no `systemAudio` ends
  // with both off and is refused here.
  if (*mode == Mode::Audio && !out.mic && !out.system_audio) {
    return fail("audio recording needs at least one of mic or system audio");
  }
  out.capture_devtools = args.captureDevtools.value_or(false);
  if (out.capture_devtools && *mode != Mode::Window) {
    return fail(
        "captureDevtools is only supported for mode=\"window\" (a Chromium browser window); a display, camera, or "
        "audio recording has no DevTools telemetry");
  }

  switch (*mode) {
    case Mode::Display:
      if (args.region) {
        const auto& r = *args.region;
        out.target = capture::RegionTarget{r.x, r.y, r.width, r.height, args.displayId};
        out.label = "Selected area";
      } else {
        out.target = capture::DisplayTarget{args.displayId};
        out.label = "Entire screen";
      }
      out.extension = "mp4";
      break;
    case Mode::Window:
      // The dereference relies on check_target having refused window mode without a `windowId`.
      out.target = capture::WindowTarget{*args.windowId};
      out.label = "Selected window";
      out.extension = "mp4";
      break;
    case Mode::Camera:
      out.target = capture::CameraTarget{};
      // The camera's id travels beside the target, not inside it, and stays empty when the caller
      // named none.
      out.camera_id = args.cameraId;
      out.label = "Camera";
      out.extension = "mov";
      break;
    case Mode::Audio:
      out.target = capture::AudioTarget{};
      out.label = "Audio";
      out.extension = "mov";
      break;
  }
  return out;
}

}  // namespace quorvane::recording
