#include "capture/display_thumbnail.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "capture/capture_source.hpp"
#include "capture/ffmpeg_capture.hpp"
#include "capture/wayland_sources.hpp"
#include "runtime/digest.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::capture {

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t display_width, std::uint32_t display_height) {
  const std::uint64_t w = std::max<std::uint32_t>(display_width, 1), h = std::max<std::uint32_t>(display_height, 1);
  auto height = static_cast<std::uint32_t>(h * 320 / w);
  height = std::max<std::uint32_t>(height, 2) & ~std::uint32_t{1};
  return {320, height};
}

namespace {

// One JPEG frame of the display scaled to width x height at ffmpeg's quality (2 best, 31 worst).
std::optional<std::string> display_jpeg(const Display& display, std::uint32_t width, std::uint32_t height, int quality) {
  // On Wayland only the portal reads the screen, and it would ask the person for each picture.
  if (!capture_is_synthetic() && wayland_capture()) return std::nullopt;
  std::vector<std::string> input;
  if (capture_is_synthetic()) {
    input = {"-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}", display.width, display.height)};
  } else {
    input = {"-f", "x11grab", "-video_size", fmt::format("{}x{}", display.width, display.height), "-i",
             fmt::format("{}+{},{}", x11_display_name(), display.x, display.y)};
  }
  SubprocessOptions run;
  run.program = capture_ffmpeg();
  run.args = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  run.args.insert(run.args.end(), input.begin(), input.end());
  run.args.insert(run.args.end(), {"-frames:v", "1", "-vf", fmt::format("scale={}:{}", width, height), "-q:v",
                                   std::to_string(quality), "-f", "mjpeg", "pipe:1"});
  // Generous: a busy machine can take seconds to start ffmpeg; the picker waits anyway.
  run.time_limit = std::chrono::seconds(30);
  auto done = quorvane::run(std::move(run));
  if (!done || !done->success() || done->stdout_text.empty()) return std::nullopt;
  return "data:image/jpeg;base64," + base64(done->stdout_text);
}

}  // namespace

std::optional<std::string> display_thumbnail(const Display& display) {
  const auto [width, height] = thumbnail_size(display.width, display.height);
  // Quality 5 on ffmpeg's 2-31 scale is about 60 %.
  return display_jpeg(display, width, height, 5);
}

std::optional<std::string> display_still(const Display& display) {
  return display_jpeg(display, std::max<std::uint32_t>(display.width, 2) & ~1u,
                      std::max<std::uint32_t>(display.height, 2) & ~1u, 2);
}

}  // namespace quorvane::capture
