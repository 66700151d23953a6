#include "capture/mic_take.hpp"

#include <chrono>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "runtime/log.hpp"

namespace quorvane::capture {

namespace {

using logging::Area;

// Four seconds of input: the writer may stall that long on a slow disk before samples drop.
constexpr double kRingSeconds = 4.0;

std::size_t ring_capacity(const AudioFormat& format) {
  return static_cast<std::size_t>(format.sample_rate * kRingSeconds) * format.channels;
}

}  // namespace

// The writer thread's working state, all allocated before the source starts.
struct MicTake::Processor {
  std::size_t frame = 0;            // frames per 10 ms
  std::vector<float> input;         // one batch popped from the near ring
  std::vector<float> mono;          // channel 0, gathered to whole 10 ms frames when cancelling
  std::size_t mono_fill = 0;
  std::vector<float> far;           // one 10 ms far-end frame
  std::vector<float> processed;
  std::unique_ptr<webrtc::AudioProcessing> apm;
  bool reported_apm_error = false;
};

AudioFormat take_output_format(const AudioFormat& input, const MicTakeOptions& options) {
  if (options.echo_cancellation) return AudioFormat{input.sample_rate, 1, false};
  return AudioFormat{input.sample_rate, options.all_channels ? input.channels : 1, input.interleaved};
}

Result<std::unique_ptr<MicTake>> MicTake::create(const std::filesystem::path& path, const AudioFormat& input,
                                                 MicTakeOptions options) {
  const AudioFormat output = take_output_format(input, options);
  auto file = CafWriter::create(path, output.sample_rate, output.channels);
  if (!file) return fail(file.error());
  return std::unique_ptr<MicTake>(new MicTake(std::move(*file), input, std::move(options)));
}

MicTake::MicTake(CafWriter file, const AudioFormat& input, MicTakeOptions options)
    : file_(std::move(file)),
      input_(input),
      options_(std::move(options)),
      rings_(ring_capacity(input), options_.echo_cancellation ? ring_capacity(AudioFormat{input.sample_rate, 1}) : 1),
      processor_(std::make_unique<Processor>()) {
  Processor& p = *processor_;
  p.frame = static_cast<std::size_t>(input.sample_rate / 100);
  p.input.resize(p.frame * input.channels * 4);
  p.mono.resize(p.input.size());
  p.far.resize(p.frame);
  p.processed.resize(p.frame);
  if (options_.echo_cancellation) {
    webrtc::Config config;
    // The far end and the microphone reach us through separate streams with their own
    // latencies: let the canceller find the delay itself, over a longer filter.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    p.apm.reset(webrtc::AudioProcessing::Create(config));
    p.apm->echo_cancellation()->Enable(true);
    p.apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    p.apm->high_pass_filter()->Enable(true);
  }
}

MicTake::~MicTake() { finish(); }

Status MicTake::start(MicSource& source) {
  if (auto started = source.start(rings_, options_.echo_cancellation); !started) return started;
  source_ = &source;
  writer_ = std::thread([this] { write_loop(); });
  return {};
}

std::uint64_t MicTake::finish() {
  if (!finished_) {
    finished_ = true;
    if (source_) source_->stop();
    stopping_.store(true);
    if (writer_.joinable()) writer_.join();
    if (auto closed = file_.close(); !closed) {
      logging::log(Area::App, "{}: closing {} frames failed: {}", options_.log_label, file_.frames_written(),
                   closed.error());
    }
    if (const auto dropped = rings_.dropped_samples.load(); dropped > 0) {
      logging::log(Area::App, "{}: {} samples dropped (the writer fell behind)", options_.log_label, dropped);
    }
  }
  return rings_.first_sample_ns.load();
}

void MicTake::write_loop() {
  Processor& p = *processor_;
  const std::size_t channels = input_.channels;
  const int rate = static_cast<int>(input_.sample_rate);
  const webrtc::StreamConfig mono_config(rate, 1);

  auto write = [&](std::span<const float> samples) {
    if (samples.empty()) return;
    if (auto written = file_.write(samples); !written) {
      logging::log(Area::App, "{}: writeFromBuffer failed: {}", options_.log_label, written.error());
    }
  };
  auto cancel_echo = [&](std::size_t valid) {
    // Far-end audio that arrived so far goes first, so the canceller sees what was played.
    while (p.apm && rings_.far.available() >= p.frame) {
      rings_.far.pop(p.far);
      const float* far = p.far.data();
      float* far_out = p.far.data();
      p.apm->ProcessReverseStream(&far, mono_config, mono_config, &far_out);
    }
    p.apm->set_stream_delay_ms(10);
    const float* in = p.mono.data();
    float* out = p.processed.data();
    const int status = p.apm->ProcessStream(&in, mono_config, mono_config, &out);
    if (status != webrtc::AudioProcessing::kNoError && status != webrtc::AudioProcessing::kBadStreamParameterWarning) {
      if (!p.reported_apm_error) {
        logging::log(Area::App, "{}: echo cancellation failed ({}); writing the input as it is", options_.log_label,
                     status);
        p.reported_apm_error = true;
      }
      write(std::span<const float>(p.mono.data(), valid));
      return;
    }
    write(std::span<const float>(p.processed.data(), valid));
  };

  for (;;) {
    const bool last = stopping_.load();
    const std::size_t want = p.apm ? (p.frame - p.mono_fill) * channels : p.input.size() / channels * channels;
    const std::size_t got = rings_.near.pop(std::span<float>(p.input.data(), want));
    if (got == 0) {
      if (last) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (!p.apm && options_.all_channels) {
      write(std::span<const float>(p.input.data(), got));
      continue;
    }
    const std::size_t frames = got / channels;
    for (std::size_t i = 0; i < frames; ++i) p.mono[p.mono_fill + i] = p.input[i * channels];
    if (!p.apm) {
      write(std::span<const float>(p.mono.data(), frames));
      continue;
    }
    p.mono_fill += frames;
    if (p.mono_fill == p.frame) {
      cancel_echo(p.frame);
      p.mono_fill = 0;
    }
  }
  if (p.apm && p.mono_fill > 0) {
    // The last partial frame, padded with silence; only its own samples are written.
    std::fill(p.mono.begin() + static_cast<std::ptrdiff_t>(p.mono_fill), p.mono.begin() + static_cast<std::ptrdiff_t>(p.frame), 0.0f);
    cancel_echo(p.mono_fill);
  }
}

}  // namespace quorvane::capture
