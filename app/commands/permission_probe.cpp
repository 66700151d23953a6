/*
 * Answers whether screen, microphone and camera can be captured by looking at the environment, the
 * sound sources and the device files, without opening a device.
 */
#include "commands/permission_probe.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "commands/screen_portal.hpp"

namespace quorvane::commands {

bool camera_available(const std::filesystem::path& device_dir) {
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty loop and so false.
  for (const auto& entry : std::filesystem::directory_iterator(device_dir, error)) {
    if (!entry.path().filename().string().starts_with("video")) continue;
    // An unreadable video0 does not end the search; video1 is still tried.
    if (::access(entry.path().c_str(), R_OK) == 0) return true;
  }
  return false;
}

bool microphone_available(const SoundSourceWatch& sources, std::chrono::milliseconds time_limit) {
  const auto listed = sources.sources(time_limit);
  return listed && has_microphone(*listed);
}

PermissionsStatus probe_permissions(const PermissionProbeOptions& options) {
  PermissionsStatus status;
  // A variable set to an empty string counts as unset, so an empty WAYLAND_DISPLAY makes screen
  // true without asking the portal.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x_display = std::getenv("DISPLAY");
  // A Wayland session without the portal can still be read through XWayland, where it runs.
  status.screen = !(wayland && *wayland) || wayland_screen_portal() || (x_display && *x_display);
  status.mic = microphone_available(options.sound_sources ? *options.sound_sources : sound_source_watch(),
                                    options.time_limit);
  status.camera = camera_available(options.device_dir);
  return status;
}

}  // namespace quorvane::commands
