#pragma once
// What the capture permissions come down to on Linux, where X11 has no permission system:
// the screen can always be recorded on X11, and on Wayland when the desktop portal offers screen
// casts (the portal's dialog is the permission; it asks when a recording starts), the microphone when the sound server has a capture
// source, the camera when a video device can be opened for reading. Nothing is prompted.
#include <chrono>
#include <filesystem>
#include <string>

#include "commands/sound_source_watch.hpp"

namespace quorvane::commands {

struct PermissionsStatus {
  bool screen = false;
  bool mic = false;
  bool camera = false;
};

struct PermissionProbeOptions {
  std::filesystem::path device_dir = "/dev";
  const SoundSourceWatch* sound_sources = nullptr;  // null: the process's own watch
  // How long a first look waits for the sound server to answer.
  std::chrono::milliseconds time_limit{2000};
};

// Some entry video* of device_dir that this user may read.
bool camera_available(const std::filesystem::path& device_dir);
// The sound server is connected and has a source that is not a sink's monitor.
bool microphone_available(const SoundSourceWatch& sources, std::chrono::milliseconds time_limit);

PermissionsStatus probe_permissions(const PermissionProbeOptions& options = {});

}  // namespace quorvane::commands
