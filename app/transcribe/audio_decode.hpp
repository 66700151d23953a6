#pragma once
// The audio track of any media file as 16 kHz mono float samples, decoded by ffmpeg and read
// from its standard output while it runs (no intermediate file).
//
// A file without an audio stream is not an error: it yields no samples. Errors are the texts
// "media path is not valid UTF-8", "ffmpeg not runnable (transcription needs ffmpeg on PATH): {}",
// "reading ffmpeg audio: {}", "waiting on ffmpeg: {}", "ffmpeg audio decode failed: {}" (with
// ffmpeg's own short reason) and "cancelled".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::transcribe {

// ffmpeg's speech normaliser, used before on-device decoding.
inline constexpr std::string_view kSpeechPrefilter = "speechnorm=e=12.5:r=0.0005:l=1";

inline constexpr int kSampleRate = 16000;

class StandbyDecoder;

struct AudioDecodeOptions {
  std::optional<std::string> filter;             // an ffmpeg audio filter
  std::optional<std::int64_t> known_duration_ms;  // capacity hint only
  std::string ffmpeg;                            // empty: find_tool("ffmpeg")
  std::stop_token cancel;                        // stops ffmpeg; the decode then fails "cancelled"
  // Called on the decoding thread after each read with all the samples so far, so work on the
  // audio can go on while ffmpeg still decodes (ffmpeg waits while it runs).
  std::function<void(std::span<const float> samples)> on_samples;
  // Called on the decoding thread once ffmpeg runs, before its first bytes are read: ffmpeg's
  // start-up (most of it loading its libraries) takes longer than decoding seconds of audio, and
  // work that does not need the samples can be done meanwhile.
  std::function<void()> on_started;
  // Takes the decode it has waiting for this ffmpeg and filter, if any (see standby_decoder.hpp);
  // else ffmpeg is started here.
  StandbyDecoder* standby = nullptr;
};

Result<std::vector<float>> decode_audio_16k_mono(const std::filesystem::path& media,
                                                 const AudioDecodeOptions& options = {});

// ffmpeg's own last message without its internals (the demuxer's memory address, the file's
// path): what a user is shown after "ffmpeg audio decode failed: ". The whole text is logged.
std::string ffmpeg_failure_reason(std::string_view errors, const std::filesystem::path& media);

// Turns a stream of little-endian signed 16-bit samples, cut anywhere, into samples / 32768.
class PcmAssembler {
 public:
  explicit PcmAssembler(std::vector<float>& out) : out_(out) {}
  void feed(std::string_view bytes);  // a byte left over waits for the next call

 private:
  std::vector<float>& out_;
  std::optional<unsigned char> pending_;
};

// Has options.standby start a decode for the next call with these options.
void prepare_standby_decode(const AudioDecodeOptions& options);

// The ffmpeg argument list (after the program name), for the file, or for a list of one file
// that ffmpeg reads from its standard input.
std::vector<std::string> audio_decode_args(const std::filesystem::path& media, const std::optional<std::string>& filter);
std::vector<std::string> standby_decode_args(const std::optional<std::string>& filter);
// ffmpeg's process for either, its output not yet routed.
SubprocessOptions audio_decode_process(std::string program, std::vector<std::string> args);
// The output pipe of a decode whose samples are used while it runs: room for about 30 s of
// audio, so ffmpeg goes on decoding meanwhile.
inline constexpr std::size_t kWatchedPipeBytes = 1 << 20;

}  // namespace quorvane::transcribe
