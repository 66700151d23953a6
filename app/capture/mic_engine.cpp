#include "capture/mic_engine.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "capture/capture_source.hpp"
#include "capture/mic_choice.hpp"
#include "capture/mic_take.hpp"
#include "runtime/log.hpp"

namespace quorvane::capture {

using logging::Area;

MicEngine::MicEngine(MicEngineOptions options) : options_(options) {}

MicEngine::~MicEngine() {
  std::lock_guard lock(mutex_);
  if (live_) close_segment(std::move(live_));
}

MicEngine::Phase MicEngine::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

std::uint64_t MicEngine::live_first_host_ns() const {
  std::lock_guard lock(mutex_);
  return live_ ? live_->first_sample_ns() : 0;
}

Status MicEngine::start(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Idle) return fail("mic engine already started");
  auto engine = open_mic_source();
  if (!engine) return fail(fmt::format("enable voice processing: {}", engine.error()));

  const AudioFormat input = (*engine)->format();
  logging::log(Area::App, "mic_engine: VP input format = {:.0f} Hz, {} ch (writing ch0 → mono {:.0f} Hz)",
               input.sample_rate, input.channels, input.sample_rate);
  if (!std::isfinite(input.sample_rate) || input.sample_rate < 100 || input.channels == 0) {
    return fail(fmt::format("could not build a mono {:.0f} Hz output format", input.sample_rate));
  }

  const auto preferred = capture_is_synthetic() ? std::nullopt : preferred_mic_name();
  const auto default_input = capture_is_synthetic() ? std::nullopt : default_audio_input();
  const std::string preferred_text = describe_device(preferred);
  logging::log(Area::App, "mic_engine: preferred mic (anti-Continuity) = {}", preferred_text);
  logging::log(Area::App, "mic_engine: engine input = SYSTEM DEFAULT = {} (NOT pinned to a device)",
               describe_device(default_input));
  if (!default_input || (!default_input->id.empty() && preferred_text.find(default_input->id) == std::string::npos)) {
    logging::log(Area::App,
                 "mic_engine: WARNING — the system default input is NOT the anti-Continuity preferred mic; the "
                 "voice-processed take will record the wrong device until the default input is the built-in mic.");
  }

  engine_ = std::move(*engine);
  formats_ = Formats{input, take_output_format(input, {.echo_cancellation = options_.echo_cancellation})};
  auto live = open_segment(path);
  if (!live) {
    engine_.reset();
    formats_.reset();
    return fail(live.error());
  }
  pending_path_ = path;
  live_ = std::move(*live);
  phase_ = Phase::Recording;
  return {};
}

Result<std::unique_ptr<MicTake>> MicEngine::open_segment(const std::filesystem::path& path) {
  auto take = MicTake::create(path, formats_->input,
                              {.echo_cancellation = options_.echo_cancellation, .log_label = "mic_engine"});
  if (!take) return fail(fmt::format("open mic segment {}: {}", path.string(), take.error()));
  if (auto started = (*take)->start(*engine_); !started) {
    take->reset();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return fail(fmt::format("mic engine start: {}", started.error()));
  }
  logging::log(Area::App, "mic_engine: recording ({}) → {}",
               options_.echo_cancellation ? "voice-processed" : "plain", path.string());
  return std::move(*take);
}

std::uint64_t MicEngine::close_segment(std::unique_ptr<MicTake> live) { return live->finish(); }

Status MicEngine::close_live_into_segments() {
  if (!live_) return fail("internal: recording without a live segment");
  if (!engine_) return fail("internal: recording without an engine");
  const std::uint64_t first = close_segment(std::move(live_));
  segments_.push_back(MicSegment{pending_path_.value_or(std::filesystem::path{}), first});
  return {};
}

Status MicEngine::pause() {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Recording) return fail("pause is only valid while a segment is recording");
  if (auto closed = close_live_into_segments(); !closed) return closed;
  phase_ = Phase::Paused;
  return {};
}

Status MicEngine::resume(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Paused) return fail("resume is only valid after pause");
  if (!engine_) return fail("internal: paused without an engine");
  if (!formats_) return fail("internal: paused without formats");
  auto live = open_segment(path);
  if (!live) return fail(live.error());
  pending_path_ = path;
  live_ = std::move(*live);
  phase_ = Phase::Recording;
  return {};
}

Result<std::vector<MicSegment>> MicEngine::stop() {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Idle || phase_ == Phase::Stopped) return fail("stop is only valid after start");
  if (phase_ == Phase::Recording) {
    if (auto closed = close_live_into_segments(); !closed) return fail(closed.error());
  }
  phase_ = Phase::Stopped;
  std::vector<MicSegment> taken = std::exchange(segments_, {});
  live_.reset();
  engine_.reset();
  formats_.reset();
  pending_path_.reset();
  return taken;
}

}  // namespace quorvane::capture
