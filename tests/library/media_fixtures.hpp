#pragma once
// Media files made with ffmpeg's lavfi sources, once per test program, in a folder that lives
// until the program ends; plus files that only look like media.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {

class MediaFixtures {
 public:
  static const MediaFixtures& get() {
    static MediaFixtures fixtures;
    return fixtures;
  }

  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

  // clip.mp4 (2 s, 320x240, with audio), Clip.MOV (1.5 s), tone.wav (1 s), still.png (320x240),
  // short.mp4 (0.4 s: no frame one second in), rawdata (no extension), empty.mp4 (zero bytes),
  // fake.mp4 (text).
  MediaFixtures() {
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
            path("clip.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24", "-t", "1.5", "-pix_fmt", "yuv420p", "-c:v", "mpeg4",
            path("Clip.MOV")});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=16000", "-t", "1", path("tone.wav")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=1", "-frames:v", "1", path("still.png")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24", "-t", "0.4", "-pix_fmt", "yuv420p", "-c:v", "libx264",
            "-preset", "ultrafast", path("short.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=8000", "-t", "0.5", "-f", "wav", path("rawdata")});
    std::ofstream(dir_.path() / "empty.mp4");
    std::ofstream(dir_.path() / "fake.mp4") << "this is only text\n";
  }

 private:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  static void ffmpeg(std::vector<std::string> args) {
    SubprocessOptions options;
    options.program = "ffmpeg";
    options.args = {"-v", "error", "-y"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    auto done = run(std::move(options));
    ASSERT_TRUE(done && done->success()) << (done ? done->stderr_text : done.error());
  }

  TempDir dir_;
};

}  // namespace quorvane::testing
