#include "transcribe/audio_decode.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "runtime/find_tool.hpp"
#include "runtime/log.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/text.hpp"
#include "transcribe/standby_decoder.hpp"

namespace quorvane::transcribe {
namespace {

constexpr std::int64_t kMaxReservedMs = 4LL * 3600 * 1000;
constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";

float to_sample(unsigned char low, unsigned char high) {
  const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
  return static_cast<float>(value) / 32768.0F;
}

}  // namespace

std::string ffmpeg_failure_reason(std::string_view errors, const std::filesystem::path& media) {
  // ffmpeg's verdict comes last; the lines before it name its internals.
  std::string_view line;
  for (std::string_view rest = trim_ascii(errors); !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view piece = trim_ascii(rest.substr(0, end));
    if (!piece.empty()) line = piece;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // "[mov,mp4 @ 0x55d1c2a3b4c0] moov atom not found": the context names a memory address.
  if (line.starts_with('[')) {
    if (const auto close = line.find("] "); close != std::string_view::npos) line = line.substr(close + 2);
  }
  std::string reason(line);
  for (const std::string& path : {"file:" + media.string(), media.string()}) {
    if (reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
    for (auto at = reason.find(path); at != std::string::npos; at = reason.find(path)) {
      reason.replace(at, path.size(), media.filename().string());
    }
  }
  constexpr std::size_t kReasonLimit = 200;
  if (reason.size() > kReasonLimit) {
    std::size_t cut = kReasonLimit;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason.resize(cut);
  }
  return reason.empty() ? std::string("ffmpeg exited with an error") : reason;
}

void PcmAssembler::feed(std::string_view bytes) {
  std::size_t i = 0;
  if (pending_ && !bytes.empty()) {
    out_.push_back(to_sample(*pending_, static_cast<unsigned char>(bytes[0])));
    pending_.reset();
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2) {
    out_.push_back(to_sample(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1])));
  }
  if (i < bytes.size()) pending_ = static_cast<unsigned char>(bytes[i]);
}

namespace {

std::vector<std::string> decode_args(std::vector<std::string> input, const std::optional<std::string>& filter) {
  // -nostdin: no polling of a terminal for keys that never come.
  std::vector<std::string> args{"-nostdin", "-v", "error"};
  args.insert(args.end(), std::make_move_iterator(input.begin()), std::make_move_iterator(input.end()));
  for (const char* output : {"-vn", "-ac", "1", "-ar", "16000"}) args.emplace_back(output);
  if (filter) {
    args.emplace_back("-af");
    args.push_back(*filter);
  }
  // The filters here do not slice their work; a pool of one thread per processor only costs
  // its start before the first samples.
  for (const char* threads : {"-filter_threads", "1"}) args.emplace_back(threads);
  // Samples leave in full 32 KiB writes instead of one write per decoded frame (a few KiB):
  // the pipe's reader then wakes a few times a second of audio, not dozens.
  for (const char* tail : {"-flush_packets", "0", "-f", "s16le", "-"}) args.emplace_back(tail);
  return args;
}

constexpr std::string_view kStandbyInput = "file:/dev/stdin";

std::string program_of(const AudioDecodeOptions& options) {
  return options.ffmpeg.empty() ? find_tool("ffmpeg") : options.ffmpeg;
}

// A standby decode's words as a decode of the file itself has them: its list named as the file,
// without the concat demuxer's own line about the file it could not open.
std::string as_direct_errors(std::string_view errors, const std::filesystem::path& media) {
  std::string out;
  for (std::string_view rest = errors; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string line(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("[concat @ ")) continue;
    for (auto at = line.find(kStandbyInput); at != std::string::npos; at = line.find(kStandbyInput, at)) {
      const std::string named = "file:" + media.string();
      line.replace(at, kStandbyInput.size(), named);
      at += named.size();
    }
    out += line;
  }
  return out;
}

}  // namespace

std::vector<std::string> audio_decode_args(const std::filesystem::path& media, const std::optional<std::string>& filter) {
  // "file:" keeps a name such as "concat:x" or "http:..." from being read as an ffmpeg protocol.
  return decode_args({"-i", "file:" + media.string()}, filter);
}

std::vector<std::string> standby_decode_args(const std::optional<std::string>& filter) {
  // -safe 0: the list names the file by its whole path.
  return decode_args({"-f", "concat", "-safe", "0", "-i", std::string(kStandbyInput)}, filter);
}

SubprocessOptions audio_decode_process(std::string program, std::vector<std::string> args) {
  SubprocessOptions process;
  process.program = std::move(program);
  process.args = std::move(args);
  process.stdout_opts.capture = false;
  // Huge pages for ffmpeg's large buffers (the speech normaliser zeroes one of 14 MB before its
  // first output) where the system gives them on request; a setting of the user's own stands.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const std::string_view set = tunables == nullptr ? std::string_view() : std::string_view(tunables);
  if (set.find("glibc.malloc.hugetlb=") == std::string_view::npos) {
    const std::string value = set.empty() ? std::string() : std::string(set) + ":";
    process.env.emplace_back("GLIBC_TUNABLES", value + std::string(kHugePages));
  }
  process.kill_grace = std::chrono::milliseconds(200);
  return process;
}

void prepare_standby_decode(const AudioDecodeOptions& options) {
  if (options.standby != nullptr) options.standby->prepare(program_of(options), options.filter);
}

Result<std::vector<float>> decode_audio_16k_mono(const std::filesystem::path& media, const AudioDecodeOptions& options) {
  if (!is_valid_utf8(media.native())) return fail("media path is not valid UTF-8");

  std::vector<float> samples;
  if (options.known_duration_ms) {
    const auto ms = std::clamp<std::int64_t>(*options.known_duration_ms, 0, kMaxReservedMs);
    samples.reserve(static_cast<std::size_t>(ms) * 16);
  }
  PcmAssembler assembler(samples);
  const auto deliver = [&](std::string_view data) {
    assembler.feed(data);
    if (options.on_samples) options.on_samples(samples);
  };
  const std::string program = program_of(options);
  bool started = false;
  const auto on_started = [&] {
    if (options.on_started && !std::exchange(started, true)) options.on_started();
  };

  std::optional<Completed> completed;
  std::optional<std::string> line = options.standby ? concat_list_line(media) : std::nullopt;
  std::optional<StandbyDecoder::Taken> taken;
  if (line && !options.cancel.stop_requested()) taken = options.standby->take(program, options.filter);
  if (taken && !taken->child.hand_over(std::move(*line), options.cancel)) taken.reset();
  if (taken) {
    *taken->on_data = deliver;
    on_started();
    auto waited = taken->child.wait();
    if (!waited) return fail("waiting on ffmpeg: " + waited.error());
    // Ended from outside before it gave anything: the file was never read; read it afresh.
    if (!waited->exit_code && !waited->cancelled && samples.empty()) {
      logging::log(logging::Area::Whisper, "standby audio decoder ended before its file; starting ffmpeg");
    } else {
      waited->stderr_text = as_direct_errors(waited->stderr_text, media);
      completed = std::move(*waited);
    }
  }
  if (!completed) {
    SubprocessOptions process = audio_decode_process(program, audio_decode_args(media, options.filter));
    process.stdout_opts.on_data = deliver;
    if (options.on_samples) process.stdout_opts.pipe_bytes = kWatchedPipeBytes;
    process.stop = options.cancel;
    auto child = spawn(std::move(process));
    if (!child) return fail("ffmpeg not runnable (transcription needs ffmpeg on PATH): " + child.error());
    on_started();
    auto waited = child->wait();
    if (!waited) return fail("waiting on ffmpeg: " + waited.error());
    completed = std::move(*waited);
  }
  if (completed->cancelled) return fail("cancelled");
  if (completed->success()) return samples;

  const std::string& errors = completed->stderr_text;
  // ffmpeg's words for an input without an audio stream.
  if (errors.find("does not contain any stream") != std::string::npos ||
      errors.find("Output file does not contain") != std::string::npos) {
    return std::vector<float>{};
  }
  logging::log(logging::Area::Whisper, "ffmpeg could not decode {}: {}", media.string(), trim_ascii(errors));
  return fail("ffmpeg audio decode failed: " + ffmpeg_failure_reason(errors, media));
}

}  // namespace quorvane::transcribe
