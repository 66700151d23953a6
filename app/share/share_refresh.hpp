#pragma once
// Keeps the published manifests of finished shares in step with the library: items whose row,
// transcript, annotations or notes changed at or after their last publication are published
// again, one after another, on one worker thread that lives only while there is work. Any
// number of requests during a pass cost exactly one more pass.
//
// Events: "share:refreshing" {ids}, "share:refreshed" {count}, "share:refresh-failed" {error}.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "share/share_transport.hpp"
#include "shell/shell.hpp"

namespace quorvane::share {

// Publishes the item's manifest again ("complete", a new sharedAt) when it is synced, and stamps
// the publication with the time taken before anything was read. It names no poster (null).
// Not found when the item is missing or trashed.
core::CoreStatus publish_share_manifest(core::Store& store, const ShareTransport& transport, std::string_view media_id);

// One pass over the stale items, with its events and log lines.
void refresh_stale_share_manifests(shell::Shell& app);

class ManifestRefreshWorker {
 public:
  // `start_thread` runs the worker's body on a new thread (tests may run it inline).
  explicit ManifestRefreshWorker(shell::Shell& app,
                                 std::function<void(std::function<void()>)> start_thread = {});
  ~ManifestRefreshWorker();
  ManifestRefreshWorker(const ManifestRefreshWorker&) = delete;
  ManifestRefreshWorker& operator=(const ManifestRefreshWorker&) = delete;

  // Returns at once.
  void request();
  // Waits for a running worker to end; no new one starts afterwards.
  void stop();

 private:
  void run();

  shell::Shell& app_;
  std::function<void(std::function<void()>)> start_thread_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  std::mutex idle_mutex_;
  std::condition_variable idle_;
};

}  // namespace quorvane::share
