#pragma once
// What ffprobe reads of a media file: its streams and duration, for tests that check what a
// recorder or render wrote.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::testing {

struct ProbedStream {
  std::string type;   // "video", "audio"
  std::string codec;  // "h264", "aac", ...
  int width = 0, height = 0;
  double frame_rate = 0;  // r_frame_rate
  int channels = 0;
  int sample_rate = 0;
};

struct Probed {
  std::vector<ProbedStream> streams;
  double duration = 0;
  int count(const std::string& type) const {
    int n = 0;
    for (const auto& s : streams) n += s.type == type;
    return n;
  }
  const ProbedStream* first(const std::string& type) const {
    for (const auto& s : streams) {
      if (s.type == type) return &s;
    }
    return nullptr;
  }
};

// nullopt when ffprobe cannot read the file.
inline std::optional<Probed> probe_media(const std::filesystem::path& file) {
  SubprocessOptions run;
  run.program = find_tool("ffprobe");
  run.args = {"-v", "error", "-show_entries",
              "stream=codec_type,codec_name,width,height,r_frame_rate,channels,sample_rate:format=duration", "-of",
              "json", file.string()};
  auto done = quorvane::run(std::move(run));
  if (!done || !done->success()) return std::nullopt;
  auto json = nlohmann::json::parse(done->stdout_text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  Probed out;
  for (const auto& s : json.value("streams", nlohmann::json::array())) {
    ProbedStream stream;
    stream.type = s.value("codec_type", "");
    stream.codec = s.value("codec_name", "");
    stream.width = s.value("width", 0);
    stream.height = s.value("height", 0);
    stream.channels = s.value("channels", 0);
    stream.sample_rate = std::atoi(s.value("sample_rate", "0").c_str());
    const std::string rate = s.value("r_frame_rate", "0/1");
    const auto slash = rate.find('/');
    if (slash != std::string::npos) {
      const double den = std::atof(rate.substr(slash + 1).c_str());
      if (den > 0) stream.frame_rate = std::atof(rate.substr(0, slash).c_str()) / den;
    }
    out.streams.push_back(std::move(stream));
  }
  if (json.contains("format")) out.duration = std::atof(json["format"].value("duration", "0").c_str());
  return out;
}

}  // namespace quorvane::testing
