#include "overlays/window_placement.hpp"

#include <cstdlib>
#include <string_view>

namespace quorvane::overlays {

bool can_place_windows() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!wayland || !*wayland) return true;
  // GTK takes the first usable back end of GDK_BACKEND's list, Wayland first when unset.
  const char* backend = std::getenv("GDK_BACKEND");
  return backend && std::string_view(backend).starts_with("x11");
}

}  // namespace quorvane::overlays
