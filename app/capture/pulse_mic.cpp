#include "capture/pulse_mic.hpp"

#include <pulse/pulseaudio.h>

#include <string>

#include <fmt/format.h>

namespace quorvane::capture {

namespace {

constexpr std::uint32_t kRate = 48000;

std::string pulse_error(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

class PulseSource final : public MicSource {
 public:
  ~PulseSource() override { stop(); }

  const AudioFormat& format() const override { return format_; }

  Status start(CaptureRings& rings, bool far_end) override {
    stop();
    rings_ = &rings;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail("could not create the sound server loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quorvane");
    if (!context_) return fail_and_stop("could not create a sound server connection");
    pa_context_set_state_callback(context_, &PulseSource::signal_loop, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail_and_stop(pulse_error(context_));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return fail_and_stop("could not start the sound server loop");

    pa_threaded_mainloop_lock(loop_);
    Status opened = open_streams(far_end);
    pa_threaded_mainloop_unlock(loop_);
    if (!opened) return fail_and_stop(opened.error());
    return {};
  }

  void stop() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    for (pa_stream** stream : {&near_, &far_}) {
      if (*stream) {
        pa_stream_set_read_callback(*stream, nullptr, nullptr);
        pa_stream_set_state_callback(*stream, nullptr, nullptr);
        pa_stream_disconnect(*stream);
        pa_stream_unref(*stream);
        *stream = nullptr;
      }
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    rings_ = nullptr;
  }

 private:
  static void signal_loop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  static void signal_stream(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  Status fail_and_stop(std::string text) {
    stop();
    return fail(std::move(text));
  }

  // With the loop locked.
  Status open_streams(bool far_end) {
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return fail(pulse_error(context_));
      pa_threaded_mainloop_wait(loop_);
    }
    std::string monitor;
    if (far_end) {
      auto sink = default_sink();
      if (!sink) return fail(sink.error());
      monitor = *sink + ".monitor";
    }
    near_ = connect_record(nullptr, "quorvane microphone", &PulseSource::on_near);
    if (!near_) return fail(pulse_error(context_));
    if (far_end) {
      far_ = connect_record(monitor.c_str(), "quorvane echo reference", &PulseSource::on_far);
      if (!far_) return fail(pulse_error(context_));
    }
    for (pa_stream* stream : {near_, far_}) {
      if (!stream) continue;
      for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return fail(pulse_error(context_));
        pa_threaded_mainloop_wait(loop_);
      }
    }
    return {};
  }

  Result<std::string> default_sink() {
    auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
      auto* self = static_cast<PulseSource*>(data);
      if (info && info->default_sink_name) self->default_sink_name_ = info->default_sink_name;
      pa_threaded_mainloop_signal(self->loop_, 0);
    };
    default_sink_name_.clear();
    pa_operation* op = pa_context_get_server_info(context_, on_info, this);
    if (!op) return fail(pulse_error(context_));
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    if (default_sink_name_.empty()) return fail("the sound server has no default output");
    return default_sink_name_;
  }

  pa_stream* connect_record(const char* device, const char* name, pa_stream_request_cb_t on_read) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_stream* stream = pa_stream_new(context_, name, &spec, nullptr);
    if (!stream) return nullptr;
    pa_stream_set_state_callback(stream, &PulseSource::signal_stream, loop_);
    pa_stream_set_read_callback(stream, on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    if (pa_stream_connect_record(stream, device, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      pa_stream_unref(stream);
      return nullptr;
    }
    return stream;
  }

  // On the loop's thread: copy every readable fragment into its ring; holes become silence.
  template <bool Near>
  static void drain(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseSource*>(data);
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
      const auto* samples = static_cast<const float*>(bytes);
      const std::size_t count = size / sizeof(float);
      if (Near) {
        self->rings_->deliver_near(samples, count, count, kRate);
      } else {
        self->rings_->deliver_far(samples, count);
      }
      pa_stream_drop(stream);
    }
  }
  static void on_near(pa_stream* stream, std::size_t, void* data) { drain<true>(stream, data); }
  static void on_far(pa_stream* stream, std::size_t, void* data) { drain<false>(stream, data); }

  AudioFormat format_{kRate, 1, true};
  CaptureRings* rings_ = nullptr;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* near_ = nullptr;
  pa_stream* far_ = nullptr;
  std::string default_sink_name_;
};

}  // namespace

std::unique_ptr<MicSource> make_pulse_source() { return std::make_unique<PulseSource>(); }

}  // namespace quorvane::capture
