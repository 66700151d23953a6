#include "share/share_refresh.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/share_rows.hpp"
#include "runtime/log.hpp"
#include "share/share_manifest.hpp"
#include "share/share_manifest_inputs.hpp"
#include "share/share_objects.hpp"

namespace quorvane::share {

using logging::Area;

core::CoreStatus publish_share_manifest(core::Store& store, const ShareTransport& transport, std::string_view media_id) {
  // Taken first: a change made while the manifest is built leaves the item stale.
  auto stamp = core::sqlite_now_datetime(store);
  if (!stamp) return core::core_fail(stamp.error());
  auto row = core::read_publish_row(store, media_id);
  if (!row) return core::core_fail(row.error());
  if (!*row) return core::core_fail(core::CoreError::not_found(fmt::format("media item {} not found", media_id)));
  if ((*row)->r2_state != core::share_state::kSynced) return {};
  auto gathered = gather_manifest_inputs(store, media_id, **row);
  if (!gathered) return core::core_fail(gathered.error());
  ManifestInputs& inputs = gathered->inputs;
  if (gathered->devtools) inputs.devtools_entry = gathered->devtools->entry_json;
  // A refresh names no poster: only the upload knows it put one up.
  inputs.poster_key.reset();
  inputs.upload_complete = true;
  if (auto put = put_object(transport, manifest_object_key((*row)->sha256), build_share_manifest(inputs),
                            "application/json");
      !put) {
    return put;
  }
  auto stamped = core::stamp_manifest_published(store, media_id, *stamp);
  if (!stamped) return core::core_fail(stamped.error());
  return {};
}

void refresh_stale_share_manifests(shell::Shell& app) {
  auto state = app.state().get<core::AppState>();
  if (!state || !state->store) return;
  core::Store& store = *state->store;
  if (!share_configured(store)) return;
  auto stale = core::stale_shared_manifests(store);
  if (!stale) {
    logging::log(Area::Tasks, "refresh_stale_share_manifests failed: {}", stale.error().text());
    return;
  }
  if (stale->empty()) return;
  (void)app.emit_all("share:refreshing", {{"ids", *stale}});
  auto transport = load_share_transport(store);
  if (!transport) {
    logging::log(Area::Tasks, "refresh_stale_share_manifests failed: {}", transport.error().text());
    (void)app.emit_all("share:refresh-failed", {{"error", transport.error().text()}});
    return;
  }
  std::uint64_t count = 0;
  for (const auto& id : *stale) {
    if (auto published = publish_share_manifest(store, *transport, id); !published) {
      logging::log(Area::Tasks, "share manifest refresh failed for {}: {}", id, published.error().text());
    } else {
      ++count;
    }
  }
  if (count > 0) logging::log(Area::Tasks, "refreshed {} stale share manifest(s)", count);
  (void)app.emit_all("share:refreshed", {{"count", count}});
}

ManifestRefreshWorker::ManifestRefreshWorker(shell::Shell& app, std::function<void(std::function<void()>)> start_thread)
    : app_(app), start_thread_(std::move(start_thread)) {
  if (!start_thread_) start_thread_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

ManifestRefreshWorker::~ManifestRefreshWorker() { stop(); }

void ManifestRefreshWorker::request() {
  pending_.store(true);
  if (stopped_.load()) return;
  bool expected = false;
  if (running_.compare_exchange_strong(expected, true)) start_thread_([this] { run(); });
}

void ManifestRefreshWorker::run() {
  for (;;) {
    while (pending_.exchange(false) && !stopped_.load()) refresh_stale_share_manifests(app_);
    std::lock_guard lock(idle_mutex_);
    running_.store(false);
    // A request that came after the last look but before `running` was released started no
    // thread: take it here, unless a new worker has claimed it meanwhile.
    bool expected = false;
    if (pending_.load() && !stopped_.load() && running_.compare_exchange_strong(expected, true)) continue;
    // Under the lock, so stop() cannot return (and the object go) before this thread is done.
    idle_.notify_all();
    return;
  }
}

void ManifestRefreshWorker::stop() {
  stopped_.store(true);
  std::unique_lock lock(idle_mutex_);
  idle_.wait(lock, [this] { return !running_.load(); });
}

}  // namespace quorvane::share
