#include "capture/ffmpeg_args.hpp"

#include <fmt/format.h>

#include "capture/capture_source.hpp"

namespace quorvane::capture {

namespace {
// 50 ms of 48 kHz stereo 16-bit sound: without it the sound server may hand a recording its
// sound in blocks of up to two seconds, and the file's fragments wait for them.
constexpr std::string_view kPulseFragmentBytes = "9600";
}  // namespace

std::string FfmpegArgs::add_input(const std::vector<std::string>& input) {
  inputs_.insert(inputs_.end(), input.begin(), input.end());
  return fmt::format("{}:a", input_count_++);
}

void FfmpegArgs::video_h264(int fps) {
  // A fragment is written once the frame after it leaves the encoder. The encoder's default
  // frame threads hold one frame each (about a second's worth on a many-core machine); tuned for
  // latency it splits each frame among its threads instead and holds none.
  codecs_.insert(codecs_.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt",
                                 "yuv420p", "-r", std::to_string(fps), "-g", std::to_string(fps), "-force_key_frames",
                                 "expr:gte(t,n_forced*1)"});
}

void FfmpegArgs::audio_aac(int channels) {
  codecs_.insert(codecs_.end(), {"-c:a", "aac", "-b:a", "160k", "-ar", "48000"});
  if (channels > 0) codecs_.insert(codecs_.end(), {"-ac", std::to_string(channels)});
}

void FfmpegArgs::fragmented_output(std::string_view format, const std::filesystem::path& path) {
  output_ = {"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", std::string(kFragmentUs),
             // Each fragment reaches the disk when it is complete, not when 256 KiB have gathered.
             "-flush_packets", "1",
             // A picture is not held back for more than this while a late sound catches up.
             "-max_interleave_delta", "200000"};
  output_.insert(output_.end(), {"-f", std::string(format), path.string()});
}

std::vector<std::string> FfmpegArgs::take() {
  // Info level with level tags: errors are told apart by their tag, and the inputs' descriptions
  // carry the first frame's time stamp (ffmpeg_capture.hpp). Progress every tenth of a second: a
  // stop waits for the frame count to reach it, and ends the file that much after the stop.
  std::vector<std::string> out = {"-hide_banner", "-nostdin", "-loglevel", "level+info", "-nostats",
                                  "-progress",    "pipe:1",   "-stats_period", "0.1", "-y"};
  if (keep_clocks_) out.push_back("-copyts");
  out.insert(out.end(), inputs_.begin(), inputs_.end());
  if (graph_) out.insert(out.end(), {"-filter_complex", *graph_});
  for (const auto& m : maps_) out.insert(out.end(), {"-map", m});
  out.insert(out.end(), codecs_.begin(), codecs_.end());
  if (keep_clocks_) out.insert(out.end(), {"-fps_mode", "cfr"});
  out.insert(out.end(), output_.begin(), output_.end());
  return out;
}

std::vector<std::string> system_audio_input() {
  if (capture_is_synthetic()) return {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
  return {"-thread_queue_size", "1024", "-f", "pulse", "-fragment_size", std::string(kPulseFragmentBytes), "-i",
          "@DEFAULT_MONITOR@"};
}

std::vector<std::string> microphone_input(const std::optional<AudioInputDevice>& mic) {
  if (capture_is_synthetic()) return {"-re", "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000"};
  return {"-thread_queue_size",
          "1024",
          "-f",
          "pulse",
          "-fragment_size",
          std::string(kPulseFragmentBytes),
          "-i",
          mic ? mic->id : std::string("default")};
}

}  // namespace quorvane::capture
