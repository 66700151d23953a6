#include "commands/sound_source_watch.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace quorvane::commands {

// Everything below runs on the loop's thread (or with its lock held), except the snapshot,
// which has a mutex of its own so that readers never wait on the loop.
struct SoundSourceWatch::State {
  SoundSourceWatchOptions options;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_time_event* retry = nullptr;
  std::chrono::milliseconds next_delay{};
  std::map<std::uint32_t, SoundSource> known;
  bool listed = false;  // the first full list of this connection has arrived

  mutable std::mutex mutex;
  mutable std::condition_variable settled_changed;
  bool settled = false;  // the first connection listed the sources or failed
  std::optional<std::vector<SoundSource>> snapshot;

  void publish(bool connected) {
    std::optional<std::vector<SoundSource>> next;
    if (connected) {
      next.emplace();
      for (const auto& [index, source] : known) next->push_back(source);
    }
    {
      std::lock_guard lock(mutex);
      snapshot = std::move(next);
      settled = true;
    }
    settled_changed.notify_all();
  }

  void connect() {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    context = pa_context_new(api, "quorvane");
    if (!context) return lost();
    pa_context_set_state_callback(context, on_state, this);
    pa_context_set_subscribe_callback(context, on_event, this);
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lost();
  }

  void drop_context() {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // The server went away or could not be reached: say so at once, then try again.
  void lost() {
    known.clear();
    listed = false;
    publish(false);
    schedule_retry();
  }

  void schedule_retry() {
    if (retry) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(next_delay.count()) * PA_USEC_PER_MSEC);
    next_delay = std::min(next_delay * 2, options.longest_retry);
    retry = api->time_new(api, &when, on_retry, this);
  }

  static void on_retry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
    auto* self = static_cast<State*>(data);
    api->time_free(event);
    self->retry = nullptr;
    // A failed context is freed here rather than in its own callback.
    self->drop_context();
    self->connect();
  }

  static void on_state(pa_context* context, void* data) {
    auto* self = static_cast<State*>(data);
    if (context != self->context) return;
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        self->next_delay = self->options.first_retry;
        // Subscribed first, so no change between the list and the events is missed; a source
        // told twice is the same entry.
        if (auto* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr)) {
          pa_operation_unref(op);
        }
        if (auto* op = pa_context_get_source_info_list(context, on_listed, self)) {
          pa_operation_unref(op);
        } else {
          self->lost();
        }
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: self->lost(); break;
      default: break;
    }
  }

  void keep(const pa_source_info& info) {
    known[info.index] = SoundSource{info.index, info.name ? info.name : "", info.monitor_of_sink != PA_INVALID_INDEX};
  }

  static void on_listed(pa_context* context, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<State*>(data);
    if (context != self->context) return;
    if (info) self->keep(*info);
    if (eol == 0) return;
    self->listed = true;
    self->publish(true);
  }

  static void on_one(pa_context* context, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<State*>(data);
    if (context != self->context || eol != 0 || !info) return;  // gone again before it was read
    self->keep(*info);
    if (self->listed) self->publish(true);
  }

  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
    auto* self = static_cast<State*>(data);
    if (context != self->context) return;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->known.erase(index);
      if (self->listed) self->publish(true);
      return;
    }
    if (auto* op = pa_context_get_source_info_by_index(context, index, on_one, self)) pa_operation_unref(op);
  }
};

SoundSourceWatch::SoundSourceWatch(SoundSourceWatchOptions options) : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.options = std::move(options);
  state.next_delay = state.options.first_retry;
  state.loop = pa_threaded_mainloop_new();
  if (!state.loop) {
    state.publish(false);
    return;
  }
  pa_threaded_mainloop_set_name(state.loop, "sound-sources");
  pa_threaded_mainloop_lock(state.loop);
  state.connect();
  pa_threaded_mainloop_unlock(state.loop);
  if (pa_threaded_mainloop_start(state.loop) < 0) {
    pa_threaded_mainloop_lock(state.loop);
    state.drop_context();
    pa_threaded_mainloop_unlock(state.loop);
    pa_threaded_mainloop_free(state.loop);
    state.loop = nullptr;
    state.publish(false);
  }
}

SoundSourceWatch::~SoundSourceWatch() {
  State& state = *state_;
  if (!state.loop) return;
  pa_threaded_mainloop_lock(state.loop);
  if (state.retry) {
    pa_threaded_mainloop_get_api(state.loop)->time_free(state.retry);
    state.retry = nullptr;
  }
  state.drop_context();
  pa_threaded_mainloop_unlock(state.loop);
  pa_threaded_mainloop_stop(state.loop);
  pa_threaded_mainloop_free(state.loop);
}

std::optional<std::vector<SoundSource>> SoundSourceWatch::sources(std::chrono::milliseconds first_wait) const {
  std::unique_lock lock(state_->mutex);
  state_->settled_changed.wait_for(lock, first_wait, [&] { return state_->settled; });
  return state_->snapshot;
}

SoundSourceWatch& sound_source_watch() {
  // Never destroyed: its loop thread may be answering a caller while the process exits.
  static auto* watch = new SoundSourceWatch();
  return *watch;
}

bool has_microphone(std::span<const SoundSource> sources) {
  return std::ranges::any_of(sources, [](const SoundSource& s) { return !s.name.empty() && !s.monitor; });
}

}  // namespace quorvane::commands
