#pragma once
// Test screens of several monitors on one X screen, as XRandR makes them of one wide output
// (`xrandr --setmonitor`): the first monitor takes the screen's output, the others none. And one
// frame of a recording as RGB pixels, to check what it shows.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"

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

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o) const { return std::abs(r - o.r) < 48 && std::abs(g - o.g) < 48 && std::abs(b - o.b) < 48; }
};

// One frame of `file`, `seconds` in, scaled to w x h (nearest pixel), as rows of RGB pixels.
inline std::vector<Rgb> frame_pixels(const std::filesystem::path& file, double seconds, int w, int h) {
  SubprocessOptions run;
  run.program = find_tool("ffmpeg");
  run.args = {"-v", "error", "-ss", std::to_string(seconds), "-i", file.string(), "-frames:v", "1", "-vf",
              "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=neighbor", "-f", "rawvideo", "-pix_fmt",
              "rgb24", "pipe:1"};
  auto done = quorvane::run(std::move(run));
  std::vector<Rgb> out;
  if (!done || !done->success()) return out;
  const std::string& bytes = done->stdout_text;
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
    out.push_back({static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1]),
                   static_cast<unsigned char>(bytes[i + 2])});
  }
  return out;
}

// The same frame written as a PNG, to look at.
inline void save_frame(const std::filesystem::path& file, double seconds, const std::filesystem::path& png) {
  SubprocessOptions run;
  run.program = find_tool("ffmpeg");
  run.args = {"-v", "error", "-y", "-ss", std::to_string(seconds), "-i", file.string(), "-frames:v", "1", png.string()};
  (void)quorvane::run(std::move(run));
}

}  // namespace quorvane::testing
