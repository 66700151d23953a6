#include "capture/synthetic_mic.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "capture/capture_types.hpp"

namespace quorvane::capture {

namespace {

std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kFloat = 3;
constexpr std::uint16_t kExtensible = 0xFFFE;

Result<std::vector<float>> decode(const unsigned char* data, std::size_t size, std::uint16_t encoding,
                                  std::uint16_t bits) {
  const std::size_t width = bits / 8;
  if (width == 0 || (encoding == kFloat && bits != 32) || (encoding == kPcm && bits != 16 && bits != 24 && bits != 32)) {
    return fail(fmt::format("unsupported sample format ({} bits, encoding {})", bits, encoding));
  }
  std::vector<float> out(size / width);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char* p = data + i * width;
    if (encoding == kFloat) {
      out[i] = std::bit_cast<float>(le32(p));
    } else if (bits == 16) {
      out[i] = static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
    } else if (bits == 24) {
      const std::int32_t v = static_cast<std::int32_t>(p[0] << 8 | p[1] << 16 | std::uint32_t(p[2]) << 24) >> 8;
      out[i] = static_cast<float>(v) / 8388608.0f;
    } else {
      out[i] = static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
    }
  }
  return out;
}

class SyntheticSource final : public MicSource {
 public:
  explicit SyntheticSource(PcmSamples samples) : pcm_(std::move(samples)) {}
  ~SyntheticSource() override { stop(); }

  const AudioFormat& format() const override { return pcm_.format; }

  Status start(CaptureRings& rings, bool) override {
    stop();
    player_ = std::jthread([this, &rings](std::stop_token stop) { play(rings, stop); });
    return {};
  }

  void stop() override {
    if (player_.joinable()) {
      player_.request_stop();
      player_.join();
    }
  }

 private:
  // One 10 ms buffer per period, each handed over once its time has passed, as a device does.
  void play(CaptureRings& rings, std::stop_token stop) {
    const std::size_t channels = pcm_.format.channels;
    const std::size_t frames = std::max<std::size_t>(1, static_cast<std::size_t>(pcm_.format.sample_rate / 100));
    const std::size_t total = pcm_.samples.size() / channels * channels;
    if (total == 0) return;
    std::vector<float> buffer(frames * channels);
    std::size_t at = 0;
    const auto period = std::chrono::duration<double>(static_cast<double>(frames) / pcm_.format.sample_rate);
    auto due = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(due);
      if (stop.stop_requested()) break;
      for (float& sample : buffer) {
        sample = pcm_.samples[at];
        at = (at + 1) % total;
      }
      rings.deliver_near(buffer.data(), buffer.size(), frames, pcm_.format.sample_rate);
    }
  }

  PcmSamples pcm_;
  std::jthread player_;
};

}  // namespace

Result<PcmSamples> read_wav(const std::filesystem::path& path) {
  auto failed = [&](std::string_view why) { return fail(fmt::format("read WAV {}: {}", path.string(), why)); };
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed("cannot open the file");
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return failed("not a RIFF/WAVE file");
  }
  std::optional<PcmSamples> out;
  std::uint16_t encoding = 0, bits = 0;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const unsigned char* chunk = bytes.data() + at;
    const std::size_t size = std::min<std::size_t>(le32(chunk + 4), bytes.size() - at - 8);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      encoding = le16(chunk + 8);
      if (encoding == kExtensible && size >= 26) encoding = le16(chunk + 8 + 24);
      out.emplace();
      out->format.channels = le16(chunk + 10);
      out->format.sample_rate = le32(chunk + 12);
      bits = le16(chunk + 22);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!out) return failed("data before its format");
      if (out->format.channels == 0 || out->format.sample_rate <= 0) return failed("no channels or sample rate");
      auto samples = decode(chunk + 8, size, encoding, bits);
      if (!samples) return failed(samples.error());
      out->samples = std::move(*samples);
      return std::move(*out);
    }
    at += 8 + size + (size & 1);
  }
  return failed("no audio data");
}

PcmSamples generated_tone() {
  PcmSamples tone;
  tone.format = AudioFormat{48000, 1, true};
  tone.samples.resize(48000);  // one second: 440 whole periods, so the loop has no seam
  for (std::size_t i = 0; i < tone.samples.size(); ++i) {
    tone.samples[i] = 0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
  }
  return tone;
}

std::unique_ptr<MicSource> make_synthetic_source(PcmSamples samples) {
  return std::make_unique<SyntheticSource>(std::move(samples));
}

}  // namespace quorvane::capture
