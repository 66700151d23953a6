#pragma once
// One frame of a recording as RGB pixels, to check what it shows, or as a PNG to look at.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::testing {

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
