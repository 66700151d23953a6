#pragma once
// The upload job of one share: poster, first manifest, DevTools log, media bytes (one PUT, or
// the Worker's multipart routes above 100 MiB), final manifest, then the guarded move from
// `uploading` to `synced`. A failure settles the row as `interrupted` (the first manifest is
// out, and asking again may succeed), `expired` (its objects could not be taken down) or
// `local`. A failure that can never succeed (a key no link can carry, a 400 or 413 refusal)
// takes the objects down again like an early one, so the row is not resumed at every start.
//
// Events: "share:progress" {id, sent, total} once per whole percent of the media bytes;
// "share:synced" {id} or "share:failed" {error, id}; then "library:changed". A share revoked while its
// bytes were going up ends with "share:failed" and the reason "share-revoked", never synced.
//
// Objects named after the content are shared by every item with the same bytes: they are only
// taken down when no other row holds a live share of them.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "share/share_transport.hpp"
#include "shell/shell.hpp"

namespace quorvane::share {

// Files up to this size go up in one request through the Worker.
inline constexpr std::uint64_t kWorkerSinglePutLimit = 104'857'600;
inline constexpr std::uint64_t kMultipartPartSize = 67'108'864;

// Counts the media bytes sent and reports whenever the whole percentage changes (never at 0 %),
// so an upload reports at most 100 times; parts of one upload share one counter.
class UploadProgress {
 public:
  using Report = std::function<void(std::uint64_t sent, std::uint64_t total)>;
  UploadProgress(std::uint64_t total, Report report) : total_(total), report_(std::move(report)) {}
  void add(std::uint64_t bytes);
  std::uint64_t sent() const { return sent_; }

 private:
  std::uint64_t total_;
  Report report_;
  std::uint64_t sent_ = 0;
  std::uint64_t last_percent_ = 0;
};

// The threads sharing starts (uploads, page refreshes): any number at once, none waited for while
// the application runs; at the end every one is asked to stop and joined. An upload stopped that
// way leaves its row `uploading`, which the next start marks and resumes.
class ShareThreads {
 public:
  ShareThreads() = default;
  ShareThreads(const ShareThreads&) = delete;
  ShareThreads& operator=(const ShareThreads&) = delete;
  ~ShareThreads() { stop_all(); }
  void spawn(std::function<void(std::stop_token)> body);
  void stop_all();

 private:
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  bool stopped_ = false;
  std::list<Running> running_;
};

// Sends the file under `key`, streamed from disk: Worker single PUT, Worker multipart, or one
// signed S3 PUT whose payload hash is the stored content hash.
core::CoreStatus worker_upload_file(const ShareTransport& transport, std::string_view key,
                                    const std::filesystem::path& file, std::uint64_t size, std::string_view sha256,
                                    std::string_view content_type, UploadProgress& progress,
                                    std::stop_token stop = {});

enum class PublishOutcome { Synced, Withdrawn };

// The objects of one share in their order, and the settling update. `manifest_published` is set
// once the first manifest is in the bucket. Withdrawn: the row was moved while the bytes went up
// (revoked, deleted, re-keyed); the objects were taken down again unless the row is synced under
// the same key.
core::CoreResult<PublishOutcome> publish_share_objects(shell::Shell& app, core::Store& store,
                                                       const ShareTransport& transport, std::string_view media_id,
                                                       bool& manifest_published, std::stop_token stop = {});

// The whole job for one item, with its events; everything it does shows in the row and events.
void run_share_upload(shell::Shell& app, const std::string& media_id, std::stop_token stop = {});
// run_share_upload on a new thread of the ShareThreads managed by `app` (nothing happens when
// sharing has not registered them).
void spawn_share_upload(shell::Shell& app, const std::string& media_id);

}  // namespace quorvane::share
