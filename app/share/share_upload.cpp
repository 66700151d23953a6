/*
 * Publishes one library item as a share on a background thread and settles its row by the outcome.
 * ShareThreads runs run_share_upload, which loads the transport and has publish_share_objects put
 * the poster, a first manifest, the devtools capture, the media object and the final manifest, in
 * that order. Media bytes stream from an open descriptor through file_window, which also drives
 * the progress events. The manifest_published flag travels back by reference, so that
 * settle_failed_upload can tell an upload to resume from one whose objects come down. A stop
 * request ends the run before any failure is settled or announced.
 */
#include "share/share_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/share_rows.hpp"
#include "runtime/json_depth.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"
#include "share/share_expiry.hpp"
#include "share/share_manifest.hpp"
#include "share/share_manifest_inputs.hpp"
#include "share/share_objects.hpp"
#include "shell/library_events.hpp"

namespace quorvane::share {

namespace fs = std::filesystem;
using logging::Area;

// Starts `body` on its own thread. Once stop_all has run, the call does nothing and reports
// nothing, so a caller can't assume that its work will happen.
void ShareThreads::spawn(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  // Threads that ended are joined here, so the list stays as long as what runs.
  running_.remove_if([](const Running& entry) { return entry.done->load(); });
  // The flag is shared by the thread and its list entry. It tells the next spawn that joining this
  // thread will not block for long, which a jthread can't be asked directly.
  auto done = std::make_shared<std::atomic<bool>>(false);
  running_.push_back({done, std::jthread([body = std::move(body), done](std::stop_token stop) {
                        body(stop);
                        // Set as the last step: spawn joins a flagged thread while it holds the
                        // mutex, so nothing slow, and nothing that takes the mutex, may follow
                        // this store.
                        done->store(true);
                      })});
}

// Asks every thread to stop and returns when all have ended. Bodies hold references to objects
// such as the shell, so those must stay alive until this returns.
void ShareThreads::stop_all() {
  std::list<Running> running;
  {
    // Setting the flag and taking the list under one lock means no thread can slip in between and
    // miss the stop. The lock is released before the joins, since a body that calls spawn
    // meanwhile needs the mutex to get its refusal; holding it here would deadlock.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    running.swap(running_);
  }
  // All stops are requested before the first join, so the threads wind down side by side. Leaving
  // it to the jthread destructors would stop them one after another and add up the waits.
  for (auto& entry : running) entry.thread.request_stop();
  running.clear();  // joins
}

// Counts bytes as they are read for sending and reports only when the whole percent changes. With
// a total of 1000, a count of 14 gives 1, 19 gives 1 again and stays silent, and 20 gives 2 and
// reports.
void UploadProgress::add(std::uint64_t bytes) {
  sent_ += bytes;
  // A total of zero counts as complete, which also avoids a division by zero.
  std::uint64_t percent = total_ == 0 ? 100 : sent_ * 100 / total_;
  if (percent == last_percent_) return;
  last_percent_ = percent;
  if (report_) report_(sent_, total_);
}

namespace {

bool success(int status) { return status >= 200 && status < 300; }

// A window of an open file as a request body, counted into the progress as it is read.
HttpBodySource file_window(int fd, std::uint64_t offset, std::uint64_t length, UploadProgress& progress) {
  // Held by shared_ptr so that copies of the callable advance one common position instead of each
  // starting over at `offset`.
  auto position = std::make_shared<std::uint64_t>(offset);
  const std::uint64_t end = offset + length;
  // The callable borrows both the descriptor and `progress`, so both must outlive the send.
  // Returning 0 marks the end of the body. Bytes appended to the file after its size was taken are
  // not sent, because `end` is fixed up front.
  return {length, [fd, position, end, &progress](char* buffer, std::size_t capacity) -> Result<std::size_t> {
            std::uint64_t left = end - *position;
            if (left == 0) return std::size_t{0};
            std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity));
            ssize_t got;
            do {
              // pread takes its own position and leaves the descriptor's offset alone, so
              // successive windows over one descriptor don't disturb each other. A short read is
              // fine: the next call goes on from where it ended.
              got = ::pread(fd, buffer, wanted, static_cast<off_t>(*position));
            } while (got < 0 && errno == EINTR);
            if (got < 0) return fail(fmt::format("reading the media file failed: {}", std::strerror(errno)));
            // End of file before `end` has to be a failure, since `length` was already given as
            // the body's size and can no longer be met.
            if (got == 0) return fail("the media file got shorter while it was sent");
            *position += static_cast<std::uint64_t>(got);
            progress.add(static_cast<std::uint64_t>(got));
            return static_cast<std::size_t>(got);
          }};
}

// The string member `field` of a Worker reply.
core::CoreResult<std::string> worker_json_field(const std::string& body, std::string_view field) {
  // A reply that isn't JSON, isn't an object, or lacks a string under `field` gives the same
  // error, with the reply's body quoted in it.
  auto value = parse_json(body);
  if (value && value->is_object()) {
    auto found = value->find(field);
    if (found != value->end() && found->is_string()) return found->get<std::string>();
  }
  return core::core_fail(transport_error(fmt::format("Worker response missing `{}`: {}", field, body)));
}

// One Worker request of the multipart exchange: its reply when 2xx, else the Worker error text.
core::CoreResult<HttpResponse> worker_exchange(const HttpRequest& request, std::string_view method,
                                               std::string_view key, const HttpSendOptions& options = {}) {
  auto response = send(request, options);
  if (!response) return core::core_fail(worker_request_error(method, key, response.error()));
  if (!success(response->status)) return core::core_fail(worker_http_error(method, key, *response));
  return std::move(*response);
}

constexpr std::string_view kOldWorker =
    "This clip is too large for a single upload, and the share Worker in your Cloudflare account predates the "
    "chunked-upload route. Settings \u2192 Sharing \u2192 \"Reconnect or switch\" redeploys it, then share again.";

// Sends the file in three stages: create yields an upload id, each part yields an etag, and
// complete hands back the list of etags with their part numbers. The parts go up one at a time, in
// file order.
core::CoreStatus worker_multipart_upload(const WorkerTransport& worker, std::string_view key, int fd,
                                         std::uint64_t size, std::string_view content_type, UploadProgress& progress,
                                         std::stop_token stop) {
  HttpSendOptions base_options;
  base_options.stop = stop;
  auto create_request = worker_mpu_request(worker, "POST", key, "action=create", std::nullopt, content_type);
  auto created = send(create_request, base_options);
  if (!created) return core::core_fail(worker_request_error("MPU-CREATE", key, created.error()));
  // Checked ahead of the general status test, because here a 404 is taken to mean that the Worker
  // has no multipart route, and the user gets told how to redeploy it.
  if (created->status == 404) return core::core_fail(transport_error(std::string(kOldWorker)));
  if (!success(created->status)) return core::core_fail(worker_http_error("MPU-CREATE", key, *created));
  auto upload_id = worker_json_field(created->body, "uploadId");
  if (!upload_id) return core::core_fail(upload_id.error());

  nlohmann::json parts = nlohmann::json::array();
  std::uint64_t number = 1;
  // Part numbers start at 1. The last part carries the remainder: a size of two parts plus one
  // byte makes three parts, the third of one byte, while an exact multiple makes no empty part.
  for (std::uint64_t offset = 0; offset < size; offset += kMultipartPartSize, ++number) {
    std::uint64_t length = std::min(kMultipartPartSize, size - offset);
    // Copied from the base options for each part, so the stop token carries over while the body
    // source is new each time.
    HttpSendOptions options = base_options;
    options.body_source = file_window(fd, offset, length, progress);
    auto part = worker_exchange(
        worker_mpu_request(worker, "PUT", key, fmt::format("part={}", number), *upload_id, std::nullopt), "MPU-PART",
        key, options);
    // A part that was accepted but whose reply has no etag counts as failed too, since complete
    // can't be built without it.
    core::CoreResult<std::string> etag = part ? worker_json_field(part->body, "etag")
                                              : core::CoreResult<std::string>(core::core_fail(part.error()));
    if (!etag) {
      // Whatever the abort answers, the part's failure is what is reported.
      (void)send(worker_mpu_request(worker, "POST", key, "action=abort", *upload_id, std::nullopt));
      return core::core_fail(etag.error());
    }
    parts.push_back({{"etag", *etag}, {"partNumber", number}});
  }
  // The id from the create reply ties this request to the parts; the etags go in the JSON body in
  // ascending part order.
  auto complete = worker_mpu_request(worker, "POST", key, "action=complete", *upload_id, "application/json");
  complete.body = nlohmann::json{{"parts", parts}}.dump();
  auto completed = worker_exchange(complete, "MPU-COMPLETE", key, base_options);
  if (!completed) return core::core_fail(completed.error());
  return {};
}

}  // namespace

// Streams the file as one object and returns when the transfer is over, so the descriptor stays
// open for as long as the body source needs it. `size` must be the file's current size: it sets
// the body length and, for a Worker, decides between a single PUT and multipart.
core::CoreStatus worker_upload_file(const ShareTransport& transport, std::string_view key, const fs::path& file,
                                    std::uint64_t size, std::string_view sha256, std::string_view content_type,
                                    UploadProgress& progress, std::stop_token stop) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return core::core_fail(core::CoreError::io(os_error_text(errno)));
  if (const auto* worker = std::get_if<WorkerTransport>(&transport)) {
    // A file of exactly the limit still goes up in a single PUT; one byte more takes the multipart
    // route.
    if (size > kWorkerSinglePutLimit) {
      return worker_multipart_upload(*worker, key, fd.get(), size, content_type, progress, stop);
    }
    HttpSendOptions options;
    options.stop = stop;
    options.body_source = file_window(fd.get(), 0, size, progress);
    auto put = worker_exchange(worker_request(*worker, "PUT", key, content_type), "PUT", key, options);
    if (!put) return core::core_fail(put.error());
    return {};
  }
  const auto& s3 = std::get<S3Transport>(transport);
  HttpSendOptions options;
  options.stop = stop;
  options.body_source = file_window(fd.get(), 0, size, progress);
  // `sha256` is signed as the payload hash, so S3 refuses the object if the file's bytes no longer
  // match it. The Worker branches don't use the hash.
  auto request = s3_signed_request(s3, "PUT", key, sha256, content_type, std::chrono::system_clock::now());
  auto response = send(request, options);
  if (!response) return core::core_fail(s3_request_error("PUT", key, response.error()));
  if (!success(response->status)) return core::core_fail(s3_http_error("PUT", key, *response));
  return {};
}

namespace {

core::CoreError not_found_item(std::string_view id) {
  return core::CoreError::not_found(fmt::format("media item {} not found", id));
}

// Reads the file into memory in one go, which suits thumbnails and captures; media files are
// streamed through file_window instead.
Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error_text(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Only the input stream is checked. Copying an empty file sets the fail bit on `bytes`, yet that
  // is no read error, and the result is an empty string.
  if (in.bad()) return fail(os_error_text(errno));
  return bytes.str();
}

// Deletes objects named after the content, in order, unless another row still shares them. Each
// failure is handed to `on_failure`; gives whether every delete succeeded.
template <class OnFailure>
bool take_down_content_objects(core::Store& store, const ShareTransport& transport, std::string_view media_id,
                               std::string_view sha256, const std::vector<std::string>& keys, OnFailure on_failure) {
  // The objects are named by content hash, so two rows with the same bytes use the same objects.
  // When another row shares them, or that can't be read, nothing is deleted and the answer is
  // still true: no delete has failed.
  auto shared = core::bytes_still_shared(store, sha256, media_id);
  if (!shared || *shared) return true;  // in doubt, keep what another share may serve
  bool all = true;
  for (const auto& key : keys) {
    if (auto deleted = delete_object(transport, key); !deleted) {
      all = false;
      on_failure(key, deleted.error());
    }
  }
  return all;
}

}  // namespace

// Puts the share's objects and marks the row synced. The order matters: the first manifest makes
// the link answer while the media is still going up, and the second one declares it complete.
// `manifest_published` turns true once the first manifest is out and stays so on later failures,
// which is what lets the caller keep the row for a resume.
core::CoreResult<PublishOutcome> publish_share_objects(shell::Shell& app, core::Store& store,
                                                       const ShareTransport& transport, std::string_view media_id,
                                                       bool& manifest_published, std::stop_token stop) {
  auto read = core::read_publish_row(store, media_id);
  if (!read) return core::core_fail(read.error());
  if (!*read) return core::core_fail(not_found_item(media_id));
  const core::PublishRow& row = **read;
  // A key already stored in the row wins over a derived one, so a resumed upload goes to the same
  // object name even if the derivation would now give another.
  const std::string media_key = row.r2_key && !row.r2_key->empty()
                                    ? *row.r2_key
                                    : share_object_key(row.sha256, share_file_extension(row.rel_path, row.mime));
  // A key an older version made from an odd file name can never be published or linked to.
  if (!well_formed_media_key(media_key, row.sha256)) {
    return core::core_fail(core::CoreError(
        core::CoreError::Kind::InvalidShare,
        fmt::format("the share's object name `{}` can't be used in a link; share the item again", media_key)));
  }
  const std::string manifest_key = manifest_object_key(row.sha256);
  const std::string poster_key = poster_object_key(row.sha256);
  std::optional<fs::path> poster_file;
  if (row.thumb_path) {
    fs::path candidate = store.media_root() / *row.thumb_path;
    struct stat info {};
    // A thumbnail that is recorded but gone from disk is treated like none at all.
    if (::stat(candidate.c_str(), &info) == 0) poster_file = candidate;
  }

  // Gathered before the first request, so a failure here leaves nothing in the bucket from this
  // run.
  auto gathered = gather_manifest_inputs(store, media_id, row);
  if (!gathered) return core::core_fail(gathered.error());
  ManifestInputs& inputs = gathered->inputs;

  if (poster_file) {
    auto bytes = read_whole_file(*poster_file);
    if (!bytes) {
      logging::log(Area::Tasks, "thumbnail for {} unreadable \u2014 sharing without a poster: {}", media_id, bytes.error());
    } else if (auto put = put_object(transport, poster_key, *bytes, "image/jpeg"); !put) {
      logging::log(Area::Tasks, "thumbnail PUT for {} failed \u2014 sharing without a poster: {}", media_id,
                   put.error().text());
    } else {
      // Set only after the PUT succeeded, so the manifest never names a poster that isn't there.
      inputs.poster_key = poster_key;
    }
  }

  inputs.upload_complete = false;
  std::optional<std::string> devtools_entry;  // kept out of the first manifest
  if (auto put = put_object(transport, manifest_key, build_share_manifest(inputs), "application/json"); !put) {
    return core::core_fail(put.error());
  }
  manifest_published = true;

  if (gathered->devtools) {
    auto bytes = read_whole_file(gathered->devtools->log_path);
    if (!bytes) {
      logging::log(Area::Tasks, "devtools capture for {} unreadable \u2014 sharing without it: {}", media_id,
                   bytes.error());
    } else {
      if (auto put = put_object(transport, devtools_object_key(row.sha256), *bytes, "application/x-ndjson"); !put) {
        // Unlike the poster, a capture that was read but can't be sent fails the whole run. The
        // first manifest is out by then, so unless the failure is final the upload can be resumed.
        return core::core_fail(put.error());
      }
      devtools_entry = gathered->devtools->entry_json;
    }
  }

  // The media may be there already, from an earlier run or from another row with the same bytes.
  // Then the transfer is skipped and no progress events are sent.
  auto present = head_object(transport, media_key);
  if (!present) return core::core_fail(present.error());
  if (!*present) {
    fs::path file = store.media_root() / row.rel_path;
    struct stat info {};
    // An empty path has to be caught first: joined to the media root it names the root directory
    // itself, for which stat would succeed. As stat is then not called, errno may be 0, and ENOENT
    // stands in for it.
    if (row.rel_path.empty() || ::stat(file.c_str(), &info) != 0) {
      return core::core_fail(core::CoreError::io(fmt::format("{}: {}", file.string(), os_error_text(errno ? errno : ENOENT))));
    }
    // The progress callback needs its own copy of the id, as `media_id` is only a view.
    const std::string id(media_id);
    UploadProgress progress(static_cast<std::uint64_t>(info.st_size), [&app, id](std::uint64_t sent, std::uint64_t total) {
      (void)app.emit_all("share:progress", {{"id", id}, {"sent", sent}, {"total", total}});
    });
    if (auto sent = worker_upload_file(transport, media_key, file, static_cast<std::uint64_t>(info.st_size), row.sha256,
                                       row.mime, progress, stop);
        !sent) {
      return core::core_fail(sent.error());
    }
  }

  inputs.upload_complete = true;
  inputs.devtools_entry = devtools_entry;
  // Overwrites the first manifest under the same key, now with the upload marked complete and the
  // devtools entry if its object went up.
  if (auto put = put_object(transport, manifest_key, build_share_manifest(inputs), "application/json"); !put) {
    return core::core_fail(put.error());
  }

  // Marks the row synced only if it is still in the state this upload left it in; a false result
  // means that something else changed it meanwhile.
  auto settled = core::settle_upload_synced(store, media_id, media_key, inputs.shared_at);
  if (!settled) return core::core_fail(settled.error());
  if (*settled) return PublishOutcome::Synced;

  // The row moved while the bytes went up (revoked, deleted, re-keyed).
  auto now = core::read_share_state(store, media_id);
  if (!now) return core::core_fail(now.error());
  // The row is already live under this very key, so the objects just sent are the ones it serves
  // and must not be taken down.
  if (*now && (*now)->r2_state == core::share_state::kSynced && (*now)->r2_key == media_key) {
    return PublishOutcome::Synced;
  }
  // Some of these objects may never have been put; that does no harm, as deleting an absent object
  // counts as success. Failed deletes are ignored here, and the outcome is Withdrawn either way.
  take_down_content_objects(store, transport, media_id, row.sha256,
                            {media_key, manifest_key, devtools_object_key(row.sha256), poster_key},
                            [](const std::string&, const core::CoreError&) {});
  return PublishOutcome::Withdrawn;
}

namespace {

// A failure that asking again cannot mend: a key no link can carry, or a refusal whose status
// says the request itself is wrong (400, 413).
bool upload_failure_is_final(const core::CoreError& error) {
  return error.kind() == core::CoreError::Kind::InvalidShare || delete_failure_is_terminal(error.detail());
}

// After a failure before the first manifest was out, or one that can never succeed: the objects
// come down again (the media object too for a final failure), so the row is not resumed.
void settle_failed_upload(core::Store& store, const ShareTransport* transport, const std::string& media_id,
                          bool manifest_published, bool final_failure) {
  // The published objects stay in place and the row is marked interrupted, so that a later run can
  // pick it up again.
  if (manifest_published && !final_failure) {
    (void)core::settle_upload(store, media_id, core::share_state::kInterrupted);
    return;
  }
  // Stays true when there is no transport or the row can't be read, so the row then goes back to
  // local without any delete being tried.
  bool cleaned = true;
  if (transport) {
    auto row = core::read_share_state(store, media_id);
    // A row that is synced under the key derived from its content is being served right now;
    // deleting its objects would break a working link.
    bool live_same_key =
        row && *row && (*row)->r2_state == core::share_state::kSynced &&
        (*row)->r2_key == share_object_key((*row)->sha256, share_file_extension((*row)->rel_path, (*row)->mime));
    if (row && *row && !live_same_key) {
      const std::string& sha = (*row)->sha256;
      std::vector<std::string> keys = {manifest_object_key(sha), poster_object_key(sha), devtools_object_key(sha)};
      // After a failure that may pass, the media object is left alone: this run hadn't reached it,
      // and a later one can find it and skip the transfer.
      if (final_failure && (*row)->r2_key) keys.push_back(*(*row)->r2_key);
      cleaned = take_down_content_objects(
          store, *transport, media_id, sha, keys,
          [&](const std::string& key, const core::CoreError& error) {
            logging::log(Area::Tasks, "failed-share cleanup of {} for {} failed (handing the row to the sweep): {}", key,
                         media_id, error.text());
          });
    }
  }
  // Objects that couldn't be deleted still need a owner, so the row becomes expired rather than
  // local, which leaves the remaining deletes to the sweep.
  if (!cleaned) {
    (void)core::settle_upload(store, media_id, core::share_state::kExpired);
  } else {
    (void)core::settle_upload_local(store, media_id);
  }
  // This upload's manifest may have replaced the one of another share of the same bytes.
  if (auto row = core::read_share_state(store, media_id); row && *row) {
    (void)core::mark_shared_manifests_stale(store, (*row)->sha256, media_id);
  }
}

void announce(shell::Shell& app, const std::string& media_id, std::string_view reason) {
  (void)app.emit_all("share:synced", {{"id", media_id}});
  shell::emit_library_changed(app, reason);
}

// "share:failed" says why, so a share that will not be retried is not left unexplained.
void announce_failure(shell::Shell& app, const std::string& media_id, std::string_view reason, std::string error) {
  (void)app.emit_all("share:failed", {{"error", std::move(error)}, {"id", media_id}});
  shell::emit_library_changed(app, reason);
}

}  // namespace

// Runs one upload from start to end on the calling thread. `stop` interrupts only the media
// transfer; the small requests around it run to their end, so a stop can take as long as the
// request in progress.
void run_share_upload(shell::Shell& app, const std::string& media_id, std::stop_token stop) {
  auto state = app.state().get<core::AppState>();
  if (!state || !state->store) return;
  core::Store& store = *state->store;
  bool manifest_published = false;
  auto transport = load_share_transport(store);
  // A transport that can't be loaded becomes the outcome's error, so it is settled, logged and
  // announced the same way as a failed upload.
  core::CoreResult<PublishOutcome> outcome =
      transport ? publish_share_objects(app, store, *transport, media_id, manifest_published, stop)
                : core::CoreResult<PublishOutcome>(core::core_fail(transport.error()));
  // Stopped at shutdown: the row stays `uploading`, and the next start resumes it.
  if (stop.stop_requested()) return;
  if (outcome && *outcome == PublishOutcome::Synced) {
    announce(app, media_id, "share-synced");
    return;
  }
  if (outcome) {
    // The user stopped it: no failure to show, and no "live" either; the page reloads the row.
    logging::log(Area::Tasks, "share of {} was stopped while it uploaded; its objects were taken down", media_id);
    shell::emit_library_changed(app, "share-revoked");
    return;
  }
  const bool final_failure = upload_failure_is_final(outcome.error());
  // The row is settled before the failure is announced, so a page that reloads on the event reads
  // the final state.
  settle_failed_upload(store, transport ? &*transport : nullptr, media_id, manifest_published, final_failure);
  logging::log(Area::Tasks, "share upload failed{} for {}: {}", final_failure ? " for good" : "", media_id,
               outcome.error().text());
  announce_failure(app, media_id, "share-failed", outcome.error().text());
}

void spawn_share_upload(shell::Shell& app, const std::string& media_id) {
  auto threads = app.state().get<ShareThreads>();
  if (!threads) return;
  // The id is copied because the caller's string may be gone before the thread runs. `app` is only
  // referenced, so stop_all must have returned before the shell is destroyed.
  threads->spawn([&app, media_id](std::stop_token stop) { run_share_upload(app, media_id, stop); });
}

}  // namespace quorvane::share
