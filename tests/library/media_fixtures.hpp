#pragma once
// Media files made with ffmpeg's lavfi sources once per build (tools/make_media_fixtures.sh),
// copied into a folder of this test program's own that lives until the program ends, so a test
// may move or change them; plus files that only look like media.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
    for (const char* name : {"clip.mp4", "Clip.MOV", "tone.wav", "still.png", "short.mp4", "rawdata", "empty.mp4",
                             "fake.mp4"}) {
      std::error_code error;
      std::filesystem::copy_file(std::filesystem::path(QUORVANE_MEDIA_FIXTURE_DIR) / name, dir_.path() / name, error);
      EXPECT_FALSE(error) << name << ": " << error.message() << " (the build makes it: target media_fixtures)";
    }
  }

 private:
  TempDir dir_;
};

}  // namespace quorvane::testing
