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

// Gives the monitor of that name (not the first) a new place and size, in one step for every
// other client: the server does not change a monitor set again under the same name.
inline bool replace_monitor(const TestMonitor& m) {
  ::Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  XGrabServer(d);
  XRRDeleteMonitor(d, root, XInternAtom(d, m.name.c_str(), False));
  XRRMonitorInfo* info = XRRAllocateMonitor(d, 0);
  info->name = XInternAtom(d, m.name.c_str(), False);
  info->x = m.x;
  info->y = m.y;
  info->width = m.width;
  info->height = m.height;
  info->mwidth = m.width * 254 / 960;
  info->mheight = m.height * 254 / 960;
  XRRSetMonitor(d, root, info);
  XRRFreeMonitors(info);
  XUngrabServer(d);
  XSync(d, False);
  int count = 0;
  XRRMonitorInfo* now = XRRGetMonitors(d, root, True, &count);
  bool ok = false;
  for (int i = 0; now && i < count; ++i) ok |= now[i].name == XInternAtom(d, m.name.c_str(), False) && now[i].width == m.width;
  if (now) XRRFreeMonitors(now);
  XCloseDisplay(d);
  return ok;
}

// Removes the monitor of that name; false when the server has no such monitor.
inline bool remove_monitor(const std::string& name) {
  ::Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  const Atom atom = XInternAtom(d, name.c_str(), False);
  int count = 0;
  XRRMonitorInfo* now = XRRGetMonitors(d, root, False, &count);
  bool found = false;
  for (int i = 0; now && i < count; ++i) found |= now[i].name == atom;
  if (now) XRRFreeMonitors(now);
  if (found) XRRDeleteMonitor(d, root, atom);
  XSync(d, False);
  XCloseDisplay(d);
  return found;
}

}  // namespace quorvane::testing
