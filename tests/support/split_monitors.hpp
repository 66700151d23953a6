#pragma once
// Test screens of several monitors on one X screen, as XRandR makes them of one wide output
// (`xrandr --setmonitor`): the first monitor takes the screen's output, the others none. The
// frame reader comes along, since every suite of several monitors checks frames.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/frame_pixels.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace quorvane::testing {

struct TestMonitor {
  std::string name;
  int x = 0, y = 0;
  int width = 0, height = 0;
};

// Replaces the screen's monitors by these; false when the server refuses.
inline bool split_screen(const std::vector<TestMonitor>& monitors) {
  ::Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* resources = XRRGetScreenResources(d, root);
  bool ok = resources != nullptr && resources->noutput > 0;
  for (std::size_t i = 0; ok && i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    XRRMonitorInfo* info = XRRAllocateMonitor(d, i == 0 ? 1 : 0);
    info->name = XInternAtom(d, m.name.c_str(), False);
    info->primary = i == 0;
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    // About 96 dots per inch.
    info->mwidth = m.width * 254 / 960;
    info->mheight = m.height * 254 / 960;
    if (i == 0) info->outputs[0] = resources->outputs[0];
    XRRSetMonitor(d, root, info);
    XRRFreeMonitors(info);
  }
  XSync(d, False);
  int count = 0;
  XRRMonitorInfo* now = XRRGetMonitors(d, root, True, &count);
  ok = ok && count == static_cast<int>(monitors.size());
  if (now) XRRFreeMonitors(now);
  if (resources) XRRFreeScreenResources(resources);
  XCloseDisplay(d);
  return ok;
}

}  // namespace quorvane::testing
