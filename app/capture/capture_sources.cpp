/*
 * Chooses, on each call, which back end answers for displays, windows and cameras. The display and
 * window functions test in one fixed order: the synthetic switch, then Wayland through the portal,
 * then a Wayland session without it, which is refused with a reason, and X11 last. That order
 * matters, since asking X11 under Wayland would describe XWayland's screen. Cameras skip the
 * session tests and come from the V4L2 nodes in the device directory.
 */
#include "capture/capture_sources.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "capture/capture_source.hpp"
#include "capture/wayland_sources.hpp"
#include "commands/screen_portal.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::capture {

namespace fs = std::filesystem;

namespace {
// A Wayland session without the portal: XWayland's screen is not what the user sees.
bool wayland_without_portal() { return commands::wayland_session() && !wayland_capture(); }
}  // namespace

std::string no_screen_cast_portal() { return commands::no_screen_cast_portal_reason(x_display_is_xwayland()); }

Result<std::vector<Display>> current_displays() {
  if (capture_is_synthetic()) return std::vector<Display>{{1, 0, 0, 1920, 1080, true}};
  if (wayland_capture()) return list_wayland_displays();
  if (wayland_without_portal()) return fail(no_screen_cast_portal());
  return list_x11_displays();
}

Result<std::vector<RawWindow>> current_windows() {
  if (capture_is_synthetic()) return std::vector<RawWindow>{};
  if (wayland_capture()) {
    // Said when windows are listed, so the window source is refused before anything is chosen.
    if (!portal_offers_windows()) return fail(std::string(kPortalWindowsNotOffered));
    return std::vector<RawWindow>{portal_window_entry()};
  }
  if (wayland_without_portal()) return fail(no_screen_cast_portal());
  return list_x11_windows();
}

Result<std::optional<RawWindow>> current_window(std::uint32_t id) {
  if (capture_is_synthetic()) return std::optional<RawWindow>{};
  if (wayland_capture()) {
    if (!portal_offers_windows()) return fail(std::string(kPortalWindowsNotOffered));
    // Here id 0 stands for the portal's entry. Another id is a successful but empty answer, not an
    // error, so callers must check both the result and the optional inside it.
    return id == 0 ? std::optional<RawWindow>{portal_window_entry()} : std::nullopt;
  }
  if (wayland_without_portal()) return fail(no_screen_cast_portal());
  return find_x11_window(id);
}

bool windows_recordable() {
  if (capture_is_synthetic()) return true;
  if (wayland_capture()) {
    // Asked of the portal once: its source types stay while it runs, and the status that carries
    // this answer is polled (a bus round trip, up to its time-out, on every poll otherwise).
    static const bool offered = portal_offers_windows();
    return offered;
  }
  return !wayland_without_portal();
}

std::vector<CameraDevice> current_cameras() {
  if (capture_is_synthetic()) {
    return {{std::string(kSyntheticCameraId), "Synthetic Camera", "", true, 1280, 720}};
  }
  return list_v4l2_cameras();
}

std::vector<CameraDevice> list_v4l2_cameras(const std::string& device_dir) {
  // Stable names for the devices that have one.
  std::vector<std::pair<fs::path, fs::path>> by_id;
  std::error_code ec;
  // The error code makes a missing by-id directory an empty range instead of an exception; cameras
  // then keep their device path as id.
  for (const auto& entry : fs::directory_iterator(fs::path(device_dir) / "v4l" / "by-id", ec)) {
    std::error_code resolve_ec;
    // A link that can't be resolved is stored with an empty target. It matches no camera, because
    // the comparison below needs a node that did resolve.
    by_id.emplace_back(fs::canonical(entry.path(), resolve_ec), entry.path().filename());
  }
  std::vector<fs::path> nodes;
  for (const auto& entry : fs::directory_iterator(device_dir, ec)) {
    if (entry.path().filename().string().starts_with("video")) nodes.push_back(entry.path());
  }
  // Shorter names come first, so numbers sort by value: video2 precedes video10, which plain text
  // order would reverse.
  std::ranges::sort(nodes, [](const fs::path& a, const fs::path& b) {
    const auto na = a.filename().string(), nb = b.filename().string();
    return na.size() != nb.size() ? na.size() < nb.size() : na < nb;
  });
  std::vector<CameraDevice> out;
  for (const fs::path& node : nodes) {
    UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.open()) continue;
    v4l2_capability cap{};
    if (::ioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0) continue;
    // The capabilities field covers the whole physical device, device_caps just this node. A
    // webcam's metadata node may report video capture in the first but not in the second, so
    // testing the first alone would list that camera twice.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;
    CameraDevice camera;
    camera.path = node.string();
    camera.name = reinterpret_cast<const char*>(cap.card);
    camera.id = camera.path;
    std::error_code canon_ec;
    const fs::path real = fs::canonical(node, canon_ec);
    for (const auto& [target, name] : by_id) {
      if (!canon_ec && target == real) camera.id = name.string();
    }
    const std::string bus = reinterpret_cast<const char*>(cap.bus_info);
    // A guess from the bus and the card name: a built-in USB camera whose name lacks "Integrated"
    // counts as external.
    camera.built_in = bus.starts_with("platform:") || camera.name.find("Integrated") != std::string::npos;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A camera that doesn't report its format is still listed, with width and height left at 0.
    if (::ioctl(fd.get(), VIDIOC_G_FMT, &format) == 0) {
      camera.width = format.fmt.pix.width;
      camera.height = format.fmt.pix.height;
    }
    out.push_back(std::move(camera));
  }
  return out;
}

}  // namespace quorvane::capture
