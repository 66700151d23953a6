#include "commands/permission_probe.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string_view>
#include <system_error>

#include "commands/screen_portal.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::commands {

bool camera_available(const std::filesystem::path& device_dir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(device_dir, error)) {
    if (!entry.path().filename().string().starts_with("video")) continue;
    if (::access(entry.path().c_str(), R_OK) == 0) return true;
  }
  return false;
}

bool microphone_available(const std::string& pactl, std::chrono::milliseconds time_limit) {
  SubprocessOptions options;
  options.program = pactl;
  options.args = {"list", "short", "sources"};
  options.time_limit = time_limit;
  options.stdout_opts.cap = 1 << 20;
  options.stderr_opts.capture = false;
  auto done = quorvane::run(std::move(options));
  if (!done || !done->success()) return false;
  // One source a line: index, name, driver, format, state, separated by tabs.
  std::istringstream lines(done->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index;
    std::string name;
    if (!std::getline(fields, index, '\t') || !std::getline(fields, name, '\t')) continue;
    if (!name.empty() && !name.ends_with(".monitor")) return true;
  }
  return false;
}

PermissionsStatus probe_permissions(const PermissionProbeOptions& options) {
  PermissionsStatus status;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x_display = std::getenv("DISPLAY");
  // A Wayland session without the portal can still be read through XWayland, where it runs.
  status.screen = !(wayland && *wayland) || wayland_screen_portal() || (x_display && *x_display);
  status.mic = microphone_available(options.pactl.empty() ? find_tool("pactl") : options.pactl, options.time_limit);
  status.camera = camera_available(options.device_dir);
  return status;
}

}  // namespace quorvane::commands
