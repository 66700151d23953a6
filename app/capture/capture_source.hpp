#pragma once
// The one switch that puts every capture back end on a synthetic source, so that recording runs
// with no X server, sound server or camera (headless machines, tests):
//
//   QUORVANE_CAPTURE_SOURCE=synthetic
//
// Screen and camera then record ffmpeg's test pattern, system audio and the microphone a tone
// (the microphone engine reads the WAV named by QUORVANE_CAPTURE_WAV when it is set), and the
// source lists answer one synthetic display and one synthetic camera.
namespace quorvane::capture {

bool capture_is_synthetic();

}  // namespace quorvane::capture
