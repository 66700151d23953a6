#pragma once
// What the screen shows, read back from the X server: a box of it as a PNG to look at, or as RGB
// bytes, and how well a label stands out on its ground.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "runtime/result.hpp"
#include "runtime/subprocess.hpp"
#include "support/time_scale.hpp"
#include "x11/pattern_window.hpp"
#include "x11/x_windows.hpp"

namespace quorvane::testing {

// A box of the screen as a PNG in `folder`, to look at.
inline Status screenshot(const ScreenBox& box, const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path file = folder / name;
  std::filesystem::create_directories(file.parent_path());
  auto made = run({.program = "ffmpeg",
                   .args = {"-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                            std::to_string(box.width) + "x" + std::to_string(box.height), "-i",
                            std::string(std::getenv("DISPLAY")) + "+" + std::to_string(box.x) + "," + std::to_string(box.y),
                            "-frames:v", "1", file.string()},
                   .time_limit = scaled(std::chrono::seconds(20))});
  if (!made) return fail(made.error());
  if (!made->success()) return fail("ffmpeg: " + made->stderr_text);
  return {};
}

// A box of the screen as RGB bytes.
inline Result<std::string> screen_rgb(const ScreenBox& box) {
  auto grabbed = run({.program = "ffmpeg",
                      .args = {"-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                               std::to_string(box.width) + "x" + std::to_string(box.height), "-i",
                               std::string(std::getenv("DISPLAY")) + "+" + std::to_string(box.x) + "," + std::to_string(box.y),
                               "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                      .time_limit = scaled(std::chrono::seconds(20))});
  if (!grabbed) return fail(grabbed.error());
  if (!grabbed->success() || grabbed->stdout_text.size() != std::size_t(box.width) * box.height * 3) {
    return fail("ffmpeg: " + grabbed->stderr_text);
  }
  return std::move(grabbed->stdout_text);
}

// Waits until two looks at a box of the screen, a tenth of a second apart, agree: what is drawn
// there has settled (a window repainting what another uncovered, say).
inline Status screen_settled(const ScreenBox& box) {
  const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
  auto last = screen_rgb(box);
  for (;;) {
    if (!last) return fail(last.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = screen_rgb(box);
    if (now && *now == *last) return {};
    if (std::chrono::steady_clock::now() > end) return fail("the screen keeps changing at " + box.text());
    last = std::move(now);
  }
}

// The contrast ratio of two colours as the accessibility guidelines reckon it (1 to 21; text
// wants 4.5).
inline double contrast(Colour a, Colour b) {
  auto luminance = [](Colour c) {
    auto channel = [](int v) {
      const double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A label on a plain ground, as pixels: the ground is the commonest colour, the text the pixel
// that stands out most from it (the core of a bold glyph has the text's own colour).
inline double text_contrast(const std::string& rgb, int width, int height) {
  std::map<std::tuple<int, int, int>, int> counts;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Colour c = colour_at(rgb, width, x, y);
      ++counts[{c.r, c.g, c.b}];
    }
  }
  const auto ground = std::ranges::max_element(counts, {}, [](const auto& entry) { return entry.second; })->first;
  const Colour back{std::get<0>(ground), std::get<1>(ground), std::get<2>(ground)};
  double most = 1;
  for (const auto& [colour, unused] : counts) {
    (void)unused;
    most = std::max(most, contrast(back, Colour{std::get<0>(colour), std::get<1>(colour), std::get<2>(colour)}));
  }
  return most;
}

}  // namespace quorvane::testing
