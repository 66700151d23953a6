#include "capture/mic_choice.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "runtime/text.hpp"

namespace quorvane::capture {

namespace {

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return haystack.find(n) != std::string_view::npos; });
}

bool usable(const AudioInputDevice& device) { return !device.id.empty() && !device.name.empty(); }

bool output_like(const AudioInputDevice& device) {
  return device.is_monitor || is_output_device(device.name, device.id);
}

// One connection to the sound server, driven synchronously with a time limit.
class ServerQuery {
 public:
  explicit ServerQuery(std::chrono::milliseconds limit)
      : deadline_(std::chrono::steady_clock::now() + limit), loop_(pa_mainloop_new()) {
    if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "quorvane");
  }
  ~ServerQuery() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  ServerQuery(const ServerQuery&) = delete;
  ServerQuery& operator=(const ServerQuery&) = delete;

  Status connect() {
    if (!context_) return fail("could not create a sound server connection");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(fmt::format("sound server: {}", pa_strerror(pa_context_errno(context_))));
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) {
        return fail(fmt::format("sound server: {}", pa_strerror(pa_context_errno(context_))));
      }
      if (auto stepped = step(); !stepped) return stepped;
    }
  }

  // Runs the loop until the operation is done.
  Status finish(pa_operation* operation) {
    if (!operation) return fail(fmt::format("sound server: {}", pa_strerror(pa_context_errno(context_))));
    std::unique_ptr<pa_operation, decltype(&pa_operation_unref)> held(operation, pa_operation_unref);
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (auto stepped = step(); !stepped) {
        pa_operation_cancel(operation);
        return stepped;
      }
    }
    return {};
  }

  pa_context* context() { return context_; }

 private:
  Status step() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("sound server did not answer in time");
    pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(left.count(), 100) * 1000));
    pa_mainloop_poll(loop_);
    pa_mainloop_dispatch(loop_);
    return {};
  }

  std::chrono::steady_clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct ServerDefaults {
  std::string source;
  std::string sink;
};

Result<ServerDefaults> server_defaults(ServerQuery& query) {
  ServerDefaults out;
  auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
    auto* defaults = static_cast<ServerDefaults*>(data);
    if (info && info->default_source_name) defaults->source = info->default_source_name;
    if (info && info->default_sink_name) defaults->sink = info->default_sink_name;
  };
  if (auto done = query.finish(pa_context_get_server_info(query.context(), on_info, &out)); !done) {
    return fail(done.error());
  }
  return out;
}

}  // namespace

bool is_continuity_mic_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return contains_any(lower, {"iphone", "ipad", "continuity", "phone microphone"});
}

bool is_output_device(std::string_view name, std::string_view id) {
  const std::string lower_name = ascii_lower(name);
  const std::string lower_id = ascii_lower(id);
  return contains_any(lower_name, {"speaker", "output"}) || contains_any(lower_id, {"speaker", "output"});
}

std::optional<AudioInputDevice> preferred_mic(const std::vector<AudioInputDevice>& devices) {
  auto fallback_default = std::ranges::find_if(devices, [](const auto& d) { return d.is_default && usable(d); });
  if (fallback_default != devices.end() && !is_continuity_mic_name(fallback_default->name) &&
      !output_like(*fallback_default)) {
    return *fallback_default;
  }
  for (const auto& device : devices) {
    if (!usable(device)) continue;
    if (contains_any(ascii_lower(device.name), {"macbook", "built-in", "built in", "internal microphone"}) &&
        !output_like(device)) {
      return device;
    }
  }
  for (const auto& device : devices) {
    if (usable(device) && !is_continuity_mic_name(device.name) && !output_like(device)) return device;
  }
  return std::nullopt;
}

std::string describe_device(const std::optional<AudioInputDevice>& device) {
  if (!device) return "<none>";
  return fmt::format("{} (id {})", device->name, device->id);
}

Result<std::vector<AudioInputDevice>> list_audio_inputs(const SoundServerOptions& options) {
  ServerQuery query(options.time_limit);
  if (auto connected = query.connect(); !connected) return fail(connected.error());
  auto defaults = server_defaults(query);
  if (!defaults) return fail(defaults.error());
  struct Collected {
    std::vector<AudioInputDevice> devices;
    std::string default_source;
  } collected{{}, defaults->source};
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol || !info) return;
    auto* into = static_cast<Collected*>(data);
    AudioInputDevice device;
    device.id = info->name ? info->name : "";
    device.name = info->description ? info->description : "";
    device.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    device.is_default = device.id == into->default_source;
    into->devices.push_back(std::move(device));
  };
  if (auto done = query.finish(pa_context_get_source_info_list(query.context(), on_source, &collected)); !done) {
    return fail(done.error());
  }
  return std::move(collected.devices);
}

Result<std::string> default_sink_monitor(const SoundServerOptions& options) {
  ServerQuery query(options.time_limit);
  if (auto connected = query.connect(); !connected) return fail(connected.error());
  auto defaults = server_defaults(query);
  if (!defaults) return fail(defaults.error());
  if (defaults->sink.empty()) return fail("the sound server has no default output");
  return defaults->sink + ".monitor";
}

std::optional<AudioInputDevice> preferred_mic_name() {
  auto devices = list_audio_inputs();
  if (!devices) return std::nullopt;
  return preferred_mic(*devices);
}

std::optional<AudioInputDevice> default_audio_input() {
  auto devices = list_audio_inputs();
  if (!devices) return std::nullopt;
  auto found = std::ranges::find_if(*devices, [](const auto& d) { return d.is_default && usable(d); });
  if (found == devices->end()) return std::nullopt;
  return *found;
}

}  // namespace quorvane::capture
