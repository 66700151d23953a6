#pragma once
// Brings whisper models and the VAD model onto the device.
//
// Catalogue downloads run one at a time in the process: streamed into "<file>.bin.tmp" next to
// the target, hashed as they arrive, checked against the catalogue's size and SHA-256 and moved
// into place by a rename. A catalogue file already there with the right length but not the
// published digest (damaged) is deleted before the download that replaces it. A second caller waits for the running download and then uses its file.
// A transfer that moves no byte for the stall time (60 s) fails, so a dead connection never holds
// every waiter. Cancel stops the running download at once and removes its temporary file; a
// cancel with nothing running stays pending until the next download starts and clears it.
//
// Custom models from a URL (https only; plain http only to loopback) are downloaded beside that
// rule into "<id>.bin" in the models folder, capped in size, and must carry a ggml header and
// load as a whisper model before they are listed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "transcribe/events.hpp"
#include "transcribe/model_catalogue.hpp"

namespace quorvane::transcribe {

struct DownloadSettings {
  std::chrono::seconds stall_timeout{60};       // no byte for this long fails the transfer
  std::chrono::seconds vad_wait_limit{60};      // how long a caller waits for another's VAD download
  std::uint64_t progress_step = 16ULL << 20;    // one progress event per 16 MiB
  std::uint64_t custom_size_cap = 8ULL << 30;   // custom models larger than this are refused
};

struct DownloadOutcome {
  enum class Kind { Present, Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::filesystem::path path;  // Present
  std::string error;           // Failed

  static DownloadOutcome present(std::filesystem::path p) { return {Kind::Present, std::move(p), {}}; }
  static DownloadOutcome cancelled() { return {Kind::Cancelled, {}, {}}; }
  static DownloadOutcome failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
};

class ModelDownloads {
 public:
  explicit ModelDownloads(DownloadSettings settings = {}) : settings_(settings) {}

  // Makes the model's file present: a custom model's own file, else its catalogue file
  // (an unknown id is served as "large-v3-turbo"). Waits for a running download first; a stop
  // request on `stop` ends the wait (and a download this call owns) with "cancelled".
  DownloadOutcome download(const ModelLibrary& models, std::string_view id, const EventSink& emit,
                           std::stop_token stop = {});

  // Asks the running catalogue download to stop; with none running, the next one clears it.
  void cancel();

  bool in_flight() const;
  std::optional<std::string> current() const;
  std::uint64_t bytes_written() const { return bytes_.load(std::memory_order_relaxed); }
  // Callers waiting for the running catalogue download.
  std::size_t waiting() const;

  // The VAD model file, downloaded and checked when missing or incomplete.
  Result<std::filesystem::path> ensure_vad_model(const ModelLibrary& models, std::stop_token stop = {});

  // Adds a custom model from a file on disk or from a URL; the reply is its status row.
  Result<CustomModel> add_custom_model(const ModelLibrary& models, std::string_view label, std::string_view path);
  Result<std::pair<CustomModel, std::uint64_t>> add_custom_model_url(const ModelLibrary& models, std::string_view label,
                                                                     std::string_view url, const EventSink& emit,
                                                                     std::stop_token stop = {});
  // Deletes a catalogue model's file, or forgets a custom model (deleting its file only when
  // the app downloaded it into the models folder).
  Status remove_model(const ModelLibrary& models, const std::string& id);

  const DownloadSettings& settings() const { return settings_; }

 private:
  DownloadOutcome run_catalogue_download(const ModelLibrary& models, const CatalogueModel& entry,
                                         const std::filesystem::path& target, const EventSink& emit,
                                         std::stop_token stop);
  // Waits until no catalogue download runs; false when `stop` ended the wait.
  bool wait_until_idle(std::unique_lock<std::mutex>& lock, std::stop_token stop);

  DownloadSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable_any idle_;
  bool in_flight_ = false;
  std::optional<std::string> current_;
  std::size_t waiting_ = 0;
  std::atomic<std::uint64_t> bytes_{0};
  bool cancel_requested_ = false;
  std::stop_source* active_stop_ = nullptr;  // the running download's, under mutex_

  std::mutex vad_mutex_;
  std::condition_variable_any vad_idle_;
  bool vad_in_flight_ = false;

  // Custom-model list changes and the ids of URL downloads still running (so two adds never
  // share an id or a file).
  std::mutex custom_mutex_;
  std::set<std::string> pending_ids_;
};

// "custom-<slug of the label>" (or "custom"), lengthened with "-<epoch ms>" when taken.
std::string make_custom_model_id(std::string_view label, const std::vector<CustomModel>& models,
                                 const ModelCatalogue& catalogue, const std::set<std::string>& reserved,
                                 std::int64_t epoch_ms);

// Checks the ggml header, then loads the file as a whisper model and releases it.
Status check_loadable_whisper_model(const std::filesystem::path& path);

// Where a download of `target` is written first: the extension replaced by "bin.tmp".
std::filesystem::path temporary_download_path(const std::filesystem::path& target);

}  // namespace quorvane::transcribe
