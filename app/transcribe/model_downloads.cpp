/*
 * Fetches model files, puts them in the models folder and keeps the list of custom models.
 * Catalogue and VAD downloads follow one pattern: look for a complete file, claim the single turn
 * under a mutex or wait for it, fetch to a temporary file without the lock, verify, rename, then
 * release the turn and wake the waiters. Custom models skip the turn; a set of pending ids keeps
 * their file names apart, and custom_mutex_ guards each read, change and save of the list. The
 * three mutexes are separate, so a long catalogue download does not hold up VAD or custom work.
 */
#include "transcribe/model_downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "core/unicode_case.hpp"
#include "runtime/file_fetch.hpp"
#include "runtime/log.hpp"
#include "runtime/model_file_check.hpp"
#include "runtime/os_error.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"
#include "transcribe/whisper_cache.hpp"

namespace quorvane::transcribe {
namespace {

using std::filesystem::path;

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "lmgg" on disk

std::uint64_t mib(std::uint64_t bytes) { return whole_mib(bytes); }

// For cleanup on paths that already have a result to report: a missing file or a failed delete is
// ignored so that it cannot replace that result.
void remove_quietly(const path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// The texts are positional: request, HTTP status, creating the temporary file, reading the body,
// writing it. They become the error text a failed fetch returns, so keep the order when editing
// one.
constexpr FetchTexts kCatalogueTexts{"model download request failed", "model download HTTP", "create model tmp",
                                     "model download body failed", "write model tmp"};
constexpr FetchTexts kCustomTexts{"custom model download request failed", "custom model download HTTP",
                                  "create model tmp", "custom model body failed", "write model tmp"};
constexpr FetchTexts kVadTexts{"vad model download request failed", "vad model download HTTP", "create vad model tmp",
                               "vad model download body failed", "write vad model tmp"};

// A file of the right length whose bytes are not the published ones (left by an older build that
// checked the length alone) is never used: it goes before the download that replaces it.
void remove_damaged_file(const path& target, const RemoteModelFile& remote, logging::Area area) {
  // Only the Damaged state is deleted here. A file in another state is left alone, and the final
  // rename replaces it if the download succeeds.
  if (model_file_state(target, remote.size, remote.sha256) != ModelFileState::Damaged) return;
  remove_quietly(target);
  logging::log(area, "removed damaged {} (its checksum is not the published one); downloading it again", remote.file);
}

std::int64_t epoch_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

path temporary_download_path(const path& target) {
  path tmp = target;
  // replace_extension adds the missing dot itself, so "custom-foo.bin" becomes
  // "custom-foo.bin.tmp". The file stays in the target's folder, which lets the later rename
  // happen within one directory.
  tmp.replace_extension("bin.tmp");
  return tmp;
}

bool ModelDownloads::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::optional<std::string> ModelDownloads::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// Sets the flag and, if a transfer has published its stop source, stops that too. The flag covers
// a cancel that arrives after the turn is claimed but before the source is published; the source
// ends a transfer that is stalled and would not poll the flag. Stop callbacks run on this thread
// while mutex_ is held, so none of them may lock mutex_.
void ModelDownloads::cancel() {
  std::lock_guard lock(mutex_);
  cancel_requested_ = true;
  if (active_stop_ != nullptr) active_stop_->request_stop();
}

std::size_t ModelDownloads::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// The caller must hold mutex_ through `lock`. The wait releases it while sleeping and takes it
// again before returning, so both changes to waiting_ are guarded. The result is the predicate's
// final value: a stop that arrives when the turn is already free still returns true.
bool ModelDownloads::wait_until_idle(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  ++waiting_;
  const bool idle = idle_.wait(lock, stop, [this] { return !in_flight_; });
  --waiting_;
  return idle;
}

DownloadOutcome ModelDownloads::download(const ModelLibrary& models, std::string_view id, const EventSink& emit,
                                         std::stop_token stop) {
  // Custom models are looked up before the catalogue, and a match never starts a download: its
  // file is either there or reported missing.
  for (const auto& custom : models.read_custom_models()) {
    if (custom.id != id) continue;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(custom.path, error))) return DownloadOutcome::present(custom.path);
    return DownloadOutcome::failed("custom model file missing: " + custom.path);
  }
  const CatalogueModel* entry = models.find_catalogue_model(id);
  if (!entry) entry = models.find_catalogue_model(kDefaultModelId);
  if (!entry) return DownloadOutcome::failed(fmt::format("unknown whisper model '{}'", id));
  auto folder = models.models_dir();
  if (!folder) return DownloadOutcome::failed(folder.error());
  const path target = *folder / entry->remote.file;
  const auto complete = [&] {
    return model_file_state(target, entry->remote.size, entry->remote.sha256) == ModelFileState::Complete;
  };
  // Quick exit without taking the turn, so a model already on disk is served even while another
  // one is downloading.
  if (complete()) return DownloadOutcome::present(target);

  {
    std::unique_lock lock(mutex_);
    if (in_flight_) {
      if (!wait_until_idle(lock, stop)) return DownloadOutcome::failed("cancelled");
      // The download just waited for may have been for the same model, in which case its file is
      // used. If it was for a different one or failed, the file is still not complete and this
      // caller goes on to claim the turn itself.
      if (complete()) return DownloadOutcome::present(target);
    }
    if (in_flight_) {  // another waiter took the next turn
      if (!wait_until_idle(lock, stop)) return DownloadOutcome::failed("cancelled");
      if (complete()) return DownloadOutcome::present(target);
      return DownloadOutcome::failed("whisper model download failed in a concurrent task");
    }
    // Claimed under the same lock that saw the turn free, so two callers cannot both take it.
    // Clearing the cancel flag here drops a cancel that was left from before this download, while
    // one that comes later is kept.
    in_flight_ = true;
    cancel_requested_ = false;
    current_ = entry->id;
    bytes_.store(0, std::memory_order_relaxed);
  }
  // Runs only once the turn is held, so no other catalogue download is working on this file when
  // it is deleted.
  remove_damaged_file(target, entry->remote, logging::Area::Whisper);
  auto outcome = run_catalogue_download(models, *entry, target, emit, stop);
  {
    std::lock_guard lock(mutex_);
    current_.reset();
    in_flight_ = false;
  }
  // Wakes all waiters, not one, because they may want different models and each has to check its
  // own file again.
  idle_.notify_all();
  return outcome;
}

DownloadOutcome ModelDownloads::run_catalogue_download(const ModelLibrary&, const CatalogueModel& entry,
                                                       const path& target, const EventSink& emit,
                                                       std::stop_token caller_stop) {
  // The user's cancel and the caller's stop both end the transfer at once, also mid-stall.
  std::stop_source transfer_stop;
  // If the caller's token is already stopped, this callback runs at once in the constructor and
  // the transfer starts out stopped.
  std::stop_callback follow_caller(caller_stop, [&transfer_stop] { transfer_stop.request_stop(); });
  // Publishes the address of the local transfer_stop for cancel(). It is declared after
  // transfer_stop and so is destroyed first; the pointer is cleared under mutex_ before the object
  // it points to goes away.
  struct Published {
    ModelDownloads& self;
    explicit Published(ModelDownloads& s, std::stop_source& stop) : self(s) {
      std::lock_guard lock(self.mutex_);
      self.active_stop_ = &stop;
    }
    ~Published() {
      std::lock_guard lock(self.mutex_);
      self.active_stop_ = nullptr;
    }
  } published(*this, transfer_stop);
  logging::log(logging::Area::Whisper, "downloading {} (~{} MB, one time)", entry.remote.url, mib(entry.remote.size));

  const path tmp = temporary_download_path(target);
  std::uint64_t last_reported = 0;
  FetchRequest request{.url = entry.remote.url, .tmp = tmp, .texts = kCatalogueTexts,
                       .stall_timeout = settings_.stall_timeout};
  request.stop = transfer_stop.get_token();
  request.cancelled = [this] {
    std::lock_guard lock(mutex_);
    return cancel_requested_;
  };
  request.on_written = [&](std::uint64_t written) {
    bytes_.store(written, std::memory_order_relaxed);
    // Sends an event only when a full step has passed since the last one. With the default 16 MiB
    // step, a first report at 20 MiB puts the next at 36 MiB or later, and a shorter remainder at
    // the end sends none. The subtraction is unsigned, so it relies on `written` not falling below
    // last_reported.
    if (written - last_reported < settings_.progress_step) return;
    last_reported = written;
    if (emit) {
      emit("whisper:model-progress",
           {{"model", entry.id}, {"downloadedMb", mib(written)}, {"totalMb", mib(entry.remote.size)}});
    }
  };
  auto fetched = fetch_to_file(request);
  if (!fetched) {
    switch (fetched.error().kind) {
      case FetchFailure::Cancelled: {
        remove_quietly(tmp);
        // The lock lives in this case's own scope and is released before the destructor of
        // `published` locks mutex_ again; widening its scope past that would deadlock.
        std::lock_guard lock(mutex_);
        cancel_requested_ = false;
        // Both kinds of stop arrive as Cancelled. A stop by the caller is reported as a failure
        // with the text "cancelled", and a cancel by the user as the separate Cancelled outcome.
        if (caller_stop.stop_requested()) return DownloadOutcome::failed("cancelled");
        return DownloadOutcome::cancelled();
      }
      case FetchFailure::Write:
        remove_quietly(tmp);
        break;
      default:
        break;  // a body that failed in transit stays; the next attempt truncates it
    }
    return DownloadOutcome::failed(fetched.error().text);
  }
  if (fetched->written != entry.remote.size) {
    remove_quietly(tmp);
    return DownloadOutcome::failed(fmt::format("model size mismatch: got {}, expected {}", fetched->written, entry.remote.size));
  }
  if (entry.remote.sha256) {
    // The digest comes from the fetch itself, so the file is not read a second time to check it.
    if (fetched->sha256 != *entry.remote.sha256) {
      remove_quietly(tmp);
      return DownloadOutcome::failed("model checksum mismatch: got " + fetched->sha256);
    }
  } else {
    logging::log(logging::Area::Whisper, "no checksum is pinned for {}; its size matched (sha256 {})", entry.remote.file,
                 fetched->sha256);
  }
  std::error_code error;
  // The target name appears only after the size and any pinned checksum have matched, so a partial
  // file is never seen under it.
  std::filesystem::rename(tmp, target, error);
  if (error) return DownloadOutcome::failed("rename model: " + error.message());
  remember_file_digest(target, fetched->sha256);
  logging::log(logging::Area::Whisper, "model saved → {}", target.string());
  return DownloadOutcome::present(target);
}

Result<path> ModelDownloads::ensure_vad_model(const ModelLibrary& models, std::stop_token stop) {
  // A file named by QUORVANE_VAD_MODEL is used as it is, like QUORVANE_WHISPER_MODEL's: it is no
  // download, so the published digest does not apply to it.
  if (const char* forced = std::getenv("QUORVANE_VAD_MODEL"); forced != nullptr && *forced != '\0') {
    if (!std::filesystem::is_regular_file(forced)) {
      return fail(fmt::format("QUORVANE_VAD_MODEL is set to '{}' but the file does not exist", forced));
    }
    return path(forced);
  }
  auto folder = models.models_dir();
  if (!folder) return fail(folder.error());
  const RemoteModelFile& vad = models.catalogue().vad;
  const path target = *folder / vad.file;
  const auto complete = [&] { return model_file_state(target, vad.size, vad.sha256) == ModelFileState::Complete; };
  if (complete()) return target;

  {
    std::unique_lock lock(vad_mutex_);
    // Waits with vad_mutex_ held through `lock`. A false result means either a timeout or a stop,
    // so the token is checked to pick the message. Unlike the catalogue wait, this one is limited
    // by vad_wait_limit.
    const auto wait = [&]() -> Status {
      if (!vad_idle_.wait_for(lock, stop, settings_.vad_wait_limit, [this] { return !vad_in_flight_; })) {
        if (stop.stop_requested()) return fail("cancelled");
        return fail("timed out waiting for an in-flight vad model download");
      }
      return {};
    };
    if (vad_in_flight_) {
      if (auto waited = wait(); !waited) return fail(waited.error());
      if (complete()) return target;
    }
    if (vad_in_flight_) {
      if (auto waited = wait(); !waited) return fail(waited.error());
      if (complete()) return target;
      return fail("vad model download failed in a concurrent task");
    }
    vad_in_flight_ = true;
  }
  remove_damaged_file(target, vad, logging::Area::Vad);
  // Must run on every path once vad_in_flight_ is set, or later callers would wait until their
  // time limit. For that reason the code below collects its outcome in `result` and does not
  // return early.
  auto finish = [this] {
    {
      std::lock_guard lock(vad_mutex_);
      vad_in_flight_ = false;
    }
    vad_idle_.notify_all();
  };

  logging::log(logging::Area::Vad, "downloading {} (~{} KB, one time)", vad.url, vad.size / 1024);
  const path tmp = temporary_download_path(target);
  FetchRequest request{.url = vad.url, .tmp = tmp, .texts = kVadTexts, .stall_timeout = settings_.stall_timeout,
                       .connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(60)};
  request.stop = stop;
  auto fetched = fetch_to_file(request);
  Result<path> result = target;
  if (!fetched) {
    result = fail(fetched.error().text);
  } else if (fetched->written != vad.size) {
    result = fail(fmt::format("vad model size mismatch: got {}, expected {}", fetched->written, vad.size));
  } else if (vad.sha256 && fetched->sha256 != *vad.sha256) {
    result = fail("vad model checksum mismatch: got " + fetched->sha256);
  } else {
    std::error_code error;
    std::filesystem::rename(tmp, target, error);
    if (error) {
      result = fail("rename vad model: " + error.message());
    } else {
      remember_file_digest(target, fetched->sha256);
      logging::log(logging::Area::Vad, "model saved → {}", target.string());
    }
  }
  // The temporary file is removed before finish() gives up the turn. In the other order, the next
  // caller could already be writing to the same name when it is deleted.
  if (!result) remove_quietly(tmp);
  finish();
  return result;
}

std::string make_custom_model_id(std::string_view label, const std::vector<CustomModel>& models,
                                 const ModelCatalogue& catalogue, const std::set<std::string>& reserved,
                                 std::int64_t epoch_ms) {
  return core::make_custom_model_id(
      label,
      [&](const std::string& id) {
        // An id is taken if a running URL download has reserved it, the catalogue has it, or a
        // listed custom model uses it. The catalogue counts because download() looks at custom
        // models first, so an equal id would hide the catalogue entry.
        if (reserved.contains(id)) return true;
        for (const auto& model : catalogue.models) {
          if (model.id == id) return true;
        }
        for (const auto& model : models) {
          if (model.id == id) return true;
        }
        return false;
      },
      epoch_ms);
}

Status check_loadable_whisper_model(const path& file) {
  if (!is_valid_utf8(file.native())) return fail("model path is not valid UTF-8");
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 4> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  // Puts the four bytes together lowest first, whatever the machine's byte order: 6c 6d 67 67
  // gives 0x67676d6c. The cast keeps the shift of the top byte unsigned.
  const std::uint32_t magic = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  // A missing file or one shorter than four bytes leaves the stream in a failed state and is
  // rejected here, before the much costlier full load.
  if (!in || magic != kGgmlMagic) return fail("not a loadable whisper model: the file has no ggml whisper header");
  if (!load_whisper_model(file)) return fail("not a loadable whisper model: Failed to create a new whisper context.");
  return {};
}

Result<CustomModel> ModelDownloads::add_custom_model(const ModelLibrary& models, std::string_view label_text,
                                                      std::string_view path_text) {
  const std::string label(core::trim_unicode_white_space(label_text));
  const std::string file(core::trim_unicode_white_space(path_text));
  if (label.empty()) return fail("enter a name for the custom model");
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) return fail(fmt::format("no file at '{}'", file));
  // Loading can take long, so it is done before custom_mutex_ is taken.
  if (auto loadable = check_loadable_whisper_model(file); !loadable) return fail(loadable.error());

  // One lock covers reading the list, choosing the id and saving, so two adds at once can neither
  // pick the same id nor overwrite each other's entry. The file is not copied; the entry records
  // the path as given.
  std::lock_guard lock(custom_mutex_);
  auto list = models.read_custom_models();
  CustomModel model{make_custom_model_id(label, list, models.catalogue(), pending_ids_, epoch_ms_now()), label, file};
  list.push_back(model);
  if (auto saved = models.save_custom_models(list); !saved) return fail(saved.error());
  return model;
}

Result<std::pair<CustomModel, std::uint64_t>> ModelDownloads::add_custom_model_url(const ModelLibrary& models,
                                                                                  std::string_view label_text,
                                                                                  std::string_view url_text,
                                                                                  const EventSink& emit,
                                                                                  std::stop_token stop) {
  const std::string label(core::trim_unicode_white_space(label_text));
  const std::string url(core::trim_unicode_white_space(url_text));
  if (label.empty()) return fail("enter a name for the custom model");
  if (url.empty()) return fail("enter a URL to download the model from");
  if (!https_or_loopback_url(url)) return fail("custom model downloads need an https:// URL");

  auto folder = models.models_dir();
  if (!folder) return fail(folder.error());
  std::string id;
  {
    // Held only to choose and reserve the id, not during the transfer. If two downloads labelled
    // alike start together, the second finds the first's id in pending_ids_ and gets a longer one,
    // and so a different file.
    std::lock_guard lock(custom_mutex_);
    id = make_custom_model_id(label, models.read_custom_models(), models.catalogue(), pending_ids_, epoch_ms_now());
    pending_ids_.insert(id);
  }
  // Frees the reserved id on every return, failures included. It locks custom_mutex_ itself, so no
  // lock on that mutex may still be held when it is destroyed. The lock at the end of this method
  // is declared later and is therefore released first.
  struct Release {
    ModelDownloads* self;
    std::string id;
    ~Release() {
      std::lock_guard lock(self->custom_mutex_);
      self->pending_ids_.erase(id);
    }
  } release{this, id};

  const path target = *folder / fmt::format("{}.bin", id);
  const path tmp = temporary_download_path(target);
  logging::log(logging::Area::Whisper, "downloading custom model {}", url);
  std::uint64_t last_reported = 0;
  FetchRequest request{.url = url, .tmp = tmp, .texts = kCustomTexts, .stall_timeout = settings_.stall_timeout,
                       .size_cap = settings_.custom_size_cap};
  request.stop = stop;
  request.on_written = [&](std::uint64_t written) {
    if (written - last_reported < settings_.progress_step) return;
    last_reported = written;
    // A custom URL has no catalogue size to compare with, so the total is sent as 0.
    if (emit) emit("whisper:model-progress", {{"model", id}, {"downloadedMb", mib(written)}, {"totalMb", 0}});
  };
  auto fetched = fetch_to_file(request);
  if (!fetched) {
    if (fetched.error().kind == FetchFailure::Write || fetched.error().kind == FetchFailure::Cancelled) remove_quietly(tmp);
    return fail(fetched.error().text);
  }
  std::error_code error;
  std::filesystem::rename(tmp, target, error);
  if (error) return fail("rename model: " + error.message());
  // The file is tested under its final name but before it is listed, and deleted if it does not
  // load.
  if (auto loadable = check_loadable_whisper_model(target); !loadable) {
    remove_quietly(target);
    return fail(loadable.error());
  }

  std::lock_guard lock(custom_mutex_);
  // Read again, since other adds or removals may have changed the list during the download. The id
  // stays reserved until after the save, so there is no moment at which another add could take it.
  auto list = models.read_custom_models();
  CustomModel model{id, label, target.string()};
  list.push_back(model);
  if (auto saved = models.save_custom_models(list); !saved) return fail(saved.error());
  return std::pair{model, fetched->written};
}

Status ModelDownloads::remove_model(const ModelLibrary& models, const std::string& id) {
  std::unique_lock lock(custom_mutex_);
  auto list = models.read_custom_models();
  const auto found = std::find_if(list.begin(), list.end(), [&](const CustomModel& m) { return m.id == id; });
  if (found != list.end()) {
    // Only a file the app itself downloaded is deleted: exactly "<id>.bin" in the models folder,
    // as a plain file. A user's own file, a link, or a catalogue file stays where it is.
    if (auto folder = models.models_dir()) {
      const path owned = *folder / fmt::format("{}.bin", id);
      std::error_code error;
      // For the id "custom-foo" only "custom-foo.bin" directly in the models folder qualifies. The
      // paths are compared as text after normalising, and symlink_status does not follow links, so
      // a link is not taken for a regular file. If the folder cannot be determined, the entry is
      // still forgotten and the file stays.
      if (path(found->path).lexically_normal() == owned.lexically_normal() &&
          std::filesystem::symlink_status(owned, error).type() == std::filesystem::file_type::regular) {
        remove_quietly(owned);
      }
    }
    std::erase_if(list, [&](const CustomModel& m) { return m.id == id; });
    if (auto saved = models.save_custom_models(list); !saved) return fail(saved.error());
  } else {
    // Catalogue files are not covered by the custom list's lock, so it is released before the file
    // work.
    lock.unlock();
    const CatalogueModel* entry = models.find_catalogue_model(id);
    if (!entry) return fail(fmt::format("unknown whisper model '{}'", id));
    auto folder = models.models_dir();
    if (!folder) return fail(folder.error());
    std::error_code error;
    // Removing a file that does not exist is not an error here, so a catalogue model that was
    // never downloaded also succeeds.
    std::filesystem::remove(*folder / entry->remote.file, error);
    if (error) return fail(fmt::format("remove {}: {}", entry->remote.file, error.message()));
  }
  // Applies to both kinds of model: if the removed one was selected, the setting goes back to the
  // default so that it does not keep naming a model that is gone.
  if (models.read_model_setting() == id) {
    if (auto reset = core::set_meta(models.store(), "whisper_model", kDefaultModelId); !reset) return fail(reset.error().text());
  }
  return {};
}

}  // namespace quorvane::transcribe
