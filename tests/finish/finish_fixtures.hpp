#pragma once
// Recordings made with ffmpeg's lavfi sources, and ffprobe's view of the results.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/subprocess.hpp"

namespace quorvane::testing {

inline void make_media(const std::vector<std::string>& args) {
  SubprocessOptions options;
  options.program = "ffmpeg";
  options.args = {"-v", "error", "-y"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto done = run(std::move(options));
  ASSERT_TRUE(done && done->success()) << (done ? done->stderr_text : done.error());
}

// A screen-like segment: `seconds` of video, with a stereo tone when `audio`; fragmented MP4 as
// the recorders write it unless `plain`.
inline void make_segment(const std::filesystem::path& path, double seconds, bool audio, bool fragmented = true) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15"};
  if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2"});
  args.insert(args.end(), {"-t", std::to_string(seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                           "ultrafast", "-g", "15"});
  if (audio) args.insert(args.end(), {"-c:a", "aac"});
  if (fragmented) args.insert(args.end(), {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"});
  args.push_back(path.string());
  make_media(args);
}

// "codec_type" of every stream, in order, and the container duration.
struct Probed {
  std::vector<std::string> streams;
  double duration = 0;
  int audio_channels = 0;
};

inline Probed probe(const std::filesystem::path& path) {
  SubprocessOptions options;
  options.program = "ffprobe";
  options.args = {"-v", "error", "-show_entries", "stream=codec_type,channels", "-show_entries", "format=duration",
                  "-of", "default=nw=1", path.string()};
  auto done = run(std::move(options));
  Probed out;
  if (!done || !done->success()) return out;
  std::string text = done->stdout_text;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.starts_with("codec_type=")) out.streams.push_back(line.substr(11));
    if (line.starts_with("channels=") && out.audio_channels == 0) out.audio_channels = std::stoi(line.substr(9));
    if (line.starts_with("duration=") && line != "duration=N/A") out.duration = std::stod(line.substr(9));
    start = end + 1;
  }
  return out;
}

// Mean level in dB of the first audio track within a narrow band around `frequency`: tells
// whether a tone made it into a mix. Very low (-90 or less) when the band is silent.
inline double tone_level_db(const std::filesystem::path& path, int frequency) {
  SubprocessOptions options;
  options.program = "ffmpeg";
  options.args = {"-v", "info", "-nostats", "-i", path.string(), "-map", "0:a:0", "-af",
                  "bandpass=f=" + std::to_string(frequency) + ":width_type=h:width=60,volumedetect", "-f", "null", "-"};
  auto done = run(std::move(options));
  if (!done || !done->success()) return -1000;
  const std::string& text = done->stderr_text;
  const auto at = text.find("mean_volume: ");
  if (at == std::string::npos) return -1000;
  return std::stod(text.substr(at + 13));
}

}  // namespace quorvane::testing
