#pragma once
// The two diarization model files (speaker segmentation and speaker embedding) in the models
// folder: presence by exact size, one download at a time, status and removal.
//
// Contract:
// - A model is present when its file has exactly the catalogue size; the digest is checked only
//   while downloading (a catalogue row without a pinned digest is checked by size alone).
// - One caller owns the download of whatever is missing; every other caller waits for it and
//   then uses the files, or fails with "diarization model download failed in a concurrent task".
// - Files stream into "<name>.onnx.tmp", hashed as they arrive, checked for size and digest and
//   renamed into place. Progress ("diarize:model-progress") goes out at most once per 8 MiB of
//   the whole set; only the owner sends it.
// - A transfer that moves no byte for the stall time fails and frees the download, so a dead
//   connection never holds diarization; shut_down stops a running transfer at once.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "speakers/events.hpp"

namespace quorvane::speakers {

struct DiarizationModelFile {
  std::string url;
  std::string file_name;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // lower-case hex
};

// Segmentation first, then embedding.
using DiarizationCatalogue = std::array<DiarizationModelFile, 2>;
const DiarizationCatalogue& builtin_diarization_catalogue();

struct DiarizationModelSettings {
  DiarizationCatalogue catalogue = builtin_diarization_catalogue();
  std::chrono::seconds stall_timeout{60};
  std::uint64_t progress_step = 8ULL << 20;
};

struct ModelPaths {
  std::filesystem::path segmentation;
  std::filesystem::path embedding;
};

struct DiarizeModelStatus {
  std::string state;  // "missing", "ready" or "downloading"
  std::uint64_t downloaded_mb = 0;
  std::uint64_t total_mb = 0;
};
// Keys state, downloadedMb, totalMb, in this order.
nlohmann::ordered_json diarize_model_status_json(const DiarizeModelStatus& status);

class DiarizationModels {
 public:
  using ModelsDir = std::function<Result<std::filesystem::path>()>;

  explicit DiarizationModels(ModelsDir models_dir, DiarizationModelSettings settings = {})
      : models_dir_(std::move(models_dir)), settings_(std::move(settings)) {}

  // Both paths once both files are present, downloading what is missing (blocking).
  Result<ModelPaths> ensure(const EventSink& emit);
  Result<DiarizeModelStatus> status() const;
  // Deletes both final files ("remove {}: {}"); a missing file is skipped.
  Status remove() const;
  // Stops a running transfer and, through quitting(), a running diarization (at quit).
  void shut_down();
  std::stop_token quitting() const { return quit_.get_token(); }

  std::uint64_t total_mb() const;

 private:
  Status download(const DiarizationModelFile& file, const std::filesystem::path& target, std::uint64_t offset,
                  const EventSink& emit);
  ModelPaths paths(const std::filesystem::path& folder) const;
  bool present(const ModelPaths& paths) const;

  ModelsDir models_dir_;
  DiarizationModelSettings settings_;
  std::atomic<bool> in_flight_{false};
  std::atomic<std::uint64_t> downloaded_bytes_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::stop_source quit_;
};

}  // namespace quorvane::speakers
