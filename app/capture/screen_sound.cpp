#include "capture/screen_sound.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>

#include <fmt/format.h>

#include "capture/capture_types.hpp"
#include "runtime/log.hpp"

namespace quorvane::capture {

namespace {

using logging::Area;

// Twenty seconds of sound: more than a recorder may stall before it is torn down (15 s).
constexpr std::size_t kRingFrames = 20 * kScreenSoundRate;
// How long a start waits for the server to record.
constexpr auto kStartLimit = std::chrono::seconds(10);

std::string server_error(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

}  // namespace

// The server connection and its record stream, on a loop thread of their own; the read callback
// only copies into the ring.
struct ScreenSound::Stream {
  ScreenSound* owner = nullptr;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  bool failed_told = false;

  static void signal_context(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<Stream*>(data);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && !self->failed_told) {
      self->failed_told = true;
      logging::log(Area::App, "screen recording: the sound server ended a stream ({}); silence from here",
                   server_error(self->context));
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<Stream*>(data);
    ScreenSound& sound = *self->owner;
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) return;
      const std::size_t count = size / sizeof(float);
      const std::size_t frames = count / kScreenSoundChannels;
      if (sound.first_sample_ns_.load(std::memory_order_relaxed) == 0 && frames > 0) {
        // The oldest sample read now was recorded as long ago as the stream is late; without the
        // server's timing yet, as long ago as what is read lasts.
        pa_usec_t late = 0;
        int negative = 0;
        std::uint64_t age_ns = static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / kScreenSoundRate);
        if (pa_stream_get_latency(s, &late, &negative) == 0 && !negative) age_ns = late * 1000;
        const std::uint64_t now = monotonic_ns();
        sound.first_sample_ns_.store(now > age_ns ? now - age_ns : 1);
      }
      // A hole (no data) is silence of its length.
      const std::size_t taken = sound.ring_.push(bytes ? static_cast<const float*>(bytes) : nullptr, count);
      if (taken < count) sound.dropped_.fetch_add((count - taken) / kScreenSoundChannels, std::memory_order_relaxed);
      sound.delivered_.fetch_add(frames, std::memory_order_relaxed);
      pa_stream_drop(s);
    }
  }

  ~Stream() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  // With the loop locked: waits for the context, then connects the stream and waits for it.
  Status connect(ScreenSoundKind kind, const std::optional<std::string>& device) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    auto wait = [&] {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pa_threaded_mainloop_wait(loop);
      return true;
    };
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return fail(server_error(context));
      if (!wait()) return fail("the sound server did not answer");
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kScreenSoundRate, static_cast<std::uint8_t>(kScreenSoundChannels)};
    const char* name = kind == ScreenSoundKind::System ? "quorvane system audio" : "quorvane microphone";
    stream = pa_stream_new(context, name, &spec, nullptr);
    if (!stream) return fail(server_error(context));
    pa_stream_set_state_callback(stream, &Stream::on_state, this);
    pa_stream_set_read_callback(stream, &Stream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Small pieces: the sound is on the picture's clock within them.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    const std::string source = kind == ScreenSoundKind::System ? std::string("@DEFAULT_MONITOR@") : device.value_or("");
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0) {
      return fail(server_error(context));
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return fail(server_error(context));
      if (!wait()) return fail("the sound server did not open the stream");
    }
  }
};

ScreenSound::ScreenSound() : ring_(kRingFrames * kScreenSoundChannels) {}

ScreenSound::~ScreenSound() { stop(); }

void ScreenSound::stop() { stream_.reset(); }

Result<std::unique_ptr<ScreenSound>> ScreenSound::start(ScreenSoundKind kind, const std::optional<std::string>& device) {
  std::unique_ptr<ScreenSound> sound(new ScreenSound());
  auto stream = std::make_unique<Stream>();
  stream->owner = sound.get();
  const char* what = kind == ScreenSoundKind::System ? "system audio" : "the microphone";
  stream->loop = pa_threaded_mainloop_new();
  if (!stream->loop) return fail(fmt::format("{} cannot be recorded: no sound server loop", what));
  stream->context = pa_context_new(pa_threaded_mainloop_get_api(stream->loop), "quorvane");
  if (!stream->context) return fail(fmt::format("{} cannot be recorded: no sound server connection", what));
  pa_context_set_state_callback(stream->context, &Stream::signal_context, stream->loop);
  if (pa_context_connect(stream->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(fmt::format("{} cannot be recorded: {}", what, server_error(stream->context)));
  }
  if (pa_threaded_mainloop_start(stream->loop) < 0) return fail(fmt::format("{} cannot be recorded: no sound server loop", what));
  pa_threaded_mainloop_lock(stream->loop);
  const Status connected = stream->connect(kind, device);
  pa_threaded_mainloop_unlock(stream->loop);
  if (!connected) return fail(fmt::format("{} cannot be recorded: {}", what, connected.error()));
  sound->stream_ = std::move(stream);
  return sound;
}

}  // namespace quorvane::capture
