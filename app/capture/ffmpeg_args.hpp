#pragma once
// The ffmpeg command line of a recorder, built in parts and put in ffmpeg's order (global
// options, inputs, filter graph, maps, codecs, output) by take().
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/mic_choice.hpp"

namespace quorvane::capture {

// The longest fragment of a recording, in microseconds as ffmpeg's "-frag_duration" takes it.
inline constexpr std::string_view kFragmentUs = "500000";

class FfmpegArgs {
 public:
  // Adds one input; returns its audio stream label ("1:a") for maps and graphs.
  std::string add_input(const std::vector<std::string>& input);
  void filter_complex(std::string graph) { graph_ = std::move(graph); }
  void map(std::string stream) { maps_.push_back(std::move(stream)); }
  // H.264 at `fps`, a keyframe every second, from an encoder that holds no frames back.
  void video_h264(int fps);
  // AAC at 48 kHz, `channels` channels (0 keeps the input's).
  void audio_aac(int channels);
  // A file written in fragments of at most kFragmentUs, each flushed to disk as it closes: a
  // recorder that is killed loses the fragment it was writing and what its encoder still held,
  // under a second.
  void fragmented_output(std::string_view format, const std::filesystem::path& path);
  // Every input keeps its own time stamps instead of starting at zero, so inputs stamped by one
  // clock stay on one timeline (the graph moves it to the origin), and the picture is written at
  // its constant rate from the timeline's zero, its first frame held until the next arrives.
  void keep_input_clocks() { keep_clocks_ = true; }
  std::vector<std::string> take();

 private:
  bool keep_clocks_ = false;
  std::vector<std::string> inputs_;
  int input_count_ = 0;
  std::optional<std::string> graph_;
  std::vector<std::string> maps_;
  std::vector<std::string> codecs_;
  std::vector<std::string> output_;
};

// What the system plays (the default output's monitor), or a tone when synthetic.
std::vector<std::string> system_audio_input();
// The chosen microphone (the server's default when none is chosen), or a tone when synthetic.
std::vector<std::string> microphone_input(const std::optional<AudioInputDevice>& mic);

}  // namespace quorvane::capture
