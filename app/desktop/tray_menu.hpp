#pragma once
// What the tray shows for a recording phase: the ten-entry menu with its enable rules, the image
// and the tooltip. Pure functions, so every phase is checked without a tray host.
#include <string>
#include <vector>

namespace quorvane::desktop {

// The capture status as the tray reads it.
struct TrayPhase {
  bool recording = false;  // live, also while starting or paused
  bool paused = false;
  bool starting = false;   // the capture has not begun yet
  bool operator==(const TrayPhase&) const = default;
};

struct TrayEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = false;
  bool is_separator() const { return id.empty(); }
  bool operator==(const TrayEntry&) const = default;
};

enum class TrayImage { Idle, Recording };

// The menu for the two flags, entries in their fixed order.
std::vector<TrayEntry> build_tray(bool recording, bool paused);
// The recording image only once the capture has begun.
TrayImage tray_image(const TrayPhase& phase);
// The idle image follows the desktop's text colour; the recording image keeps its own colours.
inline bool tray_image_is_template(TrayImage image) { return image == TrayImage::Idle; }
std::string tray_tooltip(const TrayPhase& phase);

}  // namespace quorvane::desktop
