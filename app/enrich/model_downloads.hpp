#pragma once
// The local models as the user manages them: downloads of catalogue models with progress and
// cancel, custom models added from a file or a link, removal, selection, and the status rows.
//
// Contract:
// - One catalogue download runs at a time in the process. A request while it runs is refused
//   with "another model is downloading" (the same model's request just lets it run); a task that
//   races past that test waits for the slot, and downloads only if its model is still missing.
// - Files stream into "<name>.gguf.tmp", hashed as they arrive, and are checked for their exact
//   size (and SHA-256 where the catalogue pins one) before the rename. A finished part of a
//   two-part model stays, so the next download fetches only the missing part. A model with a file
//   that no digest vouches for is loaded (the GGUF check) before it counts; one that fails to
//   load is deleted and reported as "damaged file, download it again: {}".
// - Cancel stops the running transfer at once (also mid-stall) and removes its temporary file; a
//   transfer that moves no byte for the stall time fails.
// - Outcomes of a download task reach the page only as events: "ai:model-progress" (at most once
//   per 32 MiB), then one of "ai:model-ready", "ai:model-cancelled", "ai:model-error".
// - Custom models from a link: https only (plain http to loopback for test hosts), capped in
//   size and refused when the models folder lacks the room; every custom file is checked by
//   loading it in a short-lived child process, so a hostile file cannot take the application
//   down. Removing a custom model deletes its file only when the file really lies in the models
//   folder (links and ".." resolved).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/json_forms/status_forms.hpp"
#include "enrich/local_generation.hpp"
#include "enrich/local_models.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"

namespace quorvane::enrich {

using EventSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

// Loads a GGUF file to prove it is one; the error text is "not a loadable GGUF model: {}".
using GgufCheck = std::function<Status(const std::filesystem::path&)>;

// The check in a child process: the program `quorvane-gguf-check` beside this executable.
GgufCheck gguf_check_in_child(std::filesystem::path program, std::chrono::seconds limit = std::chrono::seconds(300));
// Where that program is for the running executable.
std::filesystem::path default_gguf_check_program();

struct AiDownloadSettings {
  std::chrono::seconds stall_timeout{60};
  std::uint64_t progress_step = 32ULL << 20;
  std::uint64_t custom_size_cap = 64ULL << 30;
  std::chrono::milliseconds slot_poll{250};
};

// What the active model looks like: the reply of ai_model_status.
struct ActiveModelStatus {
  bool downloaded = false;
  bool resident = false;
  bool downloading = false;
  std::uint64_t size_bytes = 0;
  std::uint64_t downloaded_mb = 0;
};
nlohmann::ordered_json active_model_status_json(const ActiveModelStatus& status);

class AiModelDownloads : public std::enable_shared_from_this<AiModelDownloads> {
 public:
  AiModelDownloads(std::shared_ptr<LocalModels> models, std::shared_ptr<LocalGenerator> generator, GgufCheck check,
                   AiDownloadSettings settings = {})
      : models_(std::move(models)), generator_(std::move(generator)), check_(std::move(check)), settings_(settings) {}

  // download_ai_model: announces a present model at once, else starts the download task on the
  // runtime's blocking pool and returns without waiting.
  Status request_download(const std::optional<std::string>& model, TaskRuntime& runtime, EventSink emit);
  // The task: makes every file of the model present, announcing the outcome.
  void download_model_files(const std::string& id, const EventSink& emit);
  void cancel();

  Status remove(const std::optional<std::string>& model);
  Status select(const std::string& model);
  Result<std::vector<json_forms::AiModelStatus>> models_status() const;
  ActiveModelStatus active_status() const;

  Result<json_forms::AiModelStatus> add_custom_model(const std::string& label, const std::string& path);
  Result<json_forms::AiModelStatus> add_custom_model_url(const std::string& label, const std::string& url,
                                                         const EventSink& emit, std::stop_token stop = {});

  // Stops a running transfer (at quit); its outcome is not announced.
  void shut_down();

  // `ai_model_ready`: "1" when the local engine can run, else empty.
  void sync_ready_flag() const;
  bool downloaded(const std::string& id) const;

 private:
  enum class Outcome { Done, Cancelled, Failed };
  std::pair<Outcome, std::string> fetch_files(const AiCatalogueModel& model, const std::filesystem::path& folder,
                                              const EventSink& emit);

  std::shared_ptr<LocalModels> models_;
  std::shared_ptr<LocalGenerator> generator_;
  GgufCheck check_;
  AiDownloadSettings settings_;

  mutable std::mutex mutex_;
  std::condition_variable_any idle_;
  bool in_flight_ = false;
  std::optional<std::string> current_;
  std::atomic<std::uint64_t> bytes_{0};
  bool cancel_requested_ = false;
  std::stop_source* active_stop_ = nullptr;  // the running transfer's, under mutex_
  std::stop_source quit_;

  std::mutex custom_mutex_;           // list changes
  std::set<std::string> pending_ids_;  // ids of link downloads still running
};

}  // namespace quorvane::enrich
