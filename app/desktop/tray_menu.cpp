#include "desktop/tray_menu.hpp"

namespace quorvane::desktop {

std::vector<TrayEntry> build_tray(bool recording, bool paused) {
  return {
      {"record-fullscreen", "Record full screen", !recording},
      {"record-window", "Record window\u2026", !recording},
      {"record-region", "Record custom size", !recording},
      {"", "", false},
      {"pause", "Pause recording", recording && !paused},
      {"resume", "Resume recording", recording && paused},
      {"stop", "Stop recording", recording},
      {"", "", false},
      {"open-library", "Open library", true},
      {"quit", "Quit quorvane", true},
  };
}

TrayImage tray_image(const TrayPhase& phase) {
  return phase.recording && !phase.starting ? TrayImage::Recording : TrayImage::Idle;
}

std::string tray_tooltip(const TrayPhase& phase) {
  if (phase.starting) return "quorvane \u2014 starting\u2026";
  if (phase.paused) return "quorvane \u2014 paused";
  if (phase.recording) return "quorvane \u2014 recording";
  return "quorvane";
}

}  // namespace quorvane::desktop
