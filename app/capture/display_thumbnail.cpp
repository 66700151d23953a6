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

std::optional<std::string> display_thumbnail(const Display& display) {
  // On Wayland only the portal reads the screen, and it would ask the person for each preview.
  if (!capture_is_synthetic() && wayland_capture()) return std::nullopt;
  const auto [width, height] = thumbnail_size(display.width, display.height);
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
  // Quality 5 on ffmpeg's 2-31 scale is about 60 %.
  run.args.insert(run.args.end(), {"-frames:v", "1", "-vf", fmt::format("scale={}:{}", width, height), "-q:v", "5",
                                   "-f", "mjpeg", "pipe:1"});
  // Generous: a busy machine can take seconds to start ffmpeg; the picker waits anyway.
  run.time_limit = std::chrono::seconds(30);
  auto done = quorvane::run(std::move(run));
  if (!done || !done->success() || done->stdout_text.empty()) return std::nullopt;
  return "data:image/jpeg;base64," + base64(done->stdout_text);
}

}  // namespace quorvane::capture
