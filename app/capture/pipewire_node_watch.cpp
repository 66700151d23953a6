#include "capture/pipewire_node_watch.hpp"

#include <pipewire/pipewire.h>

#include <mutex>
#include <utility>

namespace quorvane::capture {

struct PipewireNodeWatch::Loop {
  std::uint32_t node_id = 0;
  std::function<void(NodeGone)> gone;  // cleared once it ran or the watch stops
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook core_listener{};
  spa_hook registry_listener{};

  // On the loop's thread.
  void report(NodeGone why) {
    if (auto run = std::exchange(gone, nullptr)) run(why);
  }

  ~Loop() {
    if (loop) pw_thread_loop_stop(loop);  // joins the thread: no callback runs after this
    if (registry) {
      spa_hook_remove(&registry_listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core) {
      spa_hook_remove(&core_listener);
      pw_core_disconnect(core);
    }
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }
};

namespace {

void on_global_remove(void* data, std::uint32_t id) {
  auto* watch = static_cast<PipewireNodeWatch::Loop*>(data);
  if (id == watch->node_id) watch->report(NodeGone::Removed);
}

void on_core_error(void* data, std::uint32_t id, int, int, const char*) {
  // An error of the connection itself (id 0): the stream cannot go on either.
  if (id == PW_ID_CORE) static_cast<PipewireNodeWatch::Loop*>(data)->report(NodeGone::ConnectionLost);
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = on_global_remove;
  return events;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = on_core_error;
  return events;
}();

}  // namespace

Result<std::unique_ptr<PipewireNodeWatch>> PipewireNodeWatch::start(UniqueFd connection, std::uint32_t node_id,
                                                                    std::function<void(NodeGone)> gone) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  std::unique_ptr<PipewireNodeWatch> watch(new PipewireNodeWatch());
  watch->loop_ = std::make_unique<Loop>();
  Loop& l = *watch->loop_;
  l.node_id = node_id;
  l.gone = std::move(gone);
  l.loop = pw_thread_loop_new("quorvane-cast", nullptr);
  if (l.loop == nullptr) return fail("the screen-cast stream cannot be watched: no PipeWire loop");
  l.context = pw_context_new(pw_thread_loop_get_loop(l.loop), nullptr, 0);
  if (l.context == nullptr) return fail("the screen-cast stream cannot be watched: no PipeWire context");
  pw_thread_loop_lock(l.loop);
  l.core = pw_context_connect_fd(l.context, connection.release(), nullptr, 0);  // takes the descriptor
  if (l.core != nullptr) {
    pw_core_add_listener(l.core, &l.core_listener, &kCoreEvents, &l);
    l.registry = pw_core_get_registry(l.core, PW_VERSION_REGISTRY, 0);
    if (l.registry != nullptr) pw_registry_add_listener(l.registry, &l.registry_listener, &kRegistryEvents, &l);
  }
  const bool connected = l.core != nullptr && l.registry != nullptr && pw_thread_loop_start(l.loop) == 0;
  pw_thread_loop_unlock(l.loop);
  if (!connected) return fail("the screen-cast stream cannot be watched: PipeWire refused the connection");
  return watch;
}

PipewireNodeWatch::~PipewireNodeWatch() = default;

}  // namespace quorvane::capture
