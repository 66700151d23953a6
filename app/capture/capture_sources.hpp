#pragma once
// The sources a recording can use, from the real servers and devices or, with the capture
// switch set, the synthetic ones (one 1920x1080 display, no windows, one camera).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/x11_sources.hpp"
#include "runtime/result.hpp"

namespace quorvane::capture {

struct CameraDevice {
  std::string id;     // a stable /dev/v4l/by-id name when there is one, else the device path
  std::string name;   // the driver's card name
  std::string path;   // /dev/videoN
  bool built_in = false;
  std::uint32_t width = 0, height = 0;  // its current capture format
};

inline constexpr std::string_view kSyntheticCameraId = "synthetic-camera";

// Why nothing can be recorded in this Wayland session without the screen-cast portal.
std::string no_screen_cast_portal();

Result<std::vector<Display>> current_displays();
Result<std::vector<RawWindow>> current_windows();
Result<std::optional<RawWindow>> current_window(std::uint32_t id);
// A window can be chosen for a recording here: on X11 (and the synthetic source), and on Wayland
// where the screen-cast portal lets the person pick a window, not only a monitor.
bool windows_recordable();
// Video capture devices; an empty list when there are none.
std::vector<CameraDevice> current_cameras();

// The V4L2 capture devices among the entries video* of `device_dir`.
std::vector<CameraDevice> list_v4l2_cameras(const std::string& device_dir = "/dev");

}  // namespace quorvane::capture
