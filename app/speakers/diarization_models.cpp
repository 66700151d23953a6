/*
 * Keeps the two model files on disk and hands out their paths, downloading what is missing. ensure
 * first looks at the files; if one is incomplete, the caller that flips in_flight_ downloads while
 * others sleep on idle_ and then look at the files again. A download streams to a temporary name,
 * passes its checks and is renamed last, so presence can be judged by size alone. The byte counter
 * and flag are atomics, so status can report a running download without taking the mutex.
 */
#include "speakers/diarization_models.hpp"

#include <fmt/format.h>

#include "runtime/file_fetch.hpp"
#include "runtime/log.hpp"

namespace quorvane::speakers {

namespace {

constexpr FetchTexts kFetchTexts{
    .request = "model download request failed",
    .http = "model download HTTP",
    .create = "create model tmp",
    .body = "model download body failed",
    .write = "write model tmp",
};

// "<name>.onnx" -> "<name>.onnx.tmp": the extension replaced by "onnx.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& target) {
  // Only the last extension is replaced and the folder stays the same, so the later rename does
  // not cross file systems.
  std::filesystem::path tmp = target;
  tmp.replace_extension("onnx.tmp");
  return tmp;
}

}  // namespace

// The order is fixed: paths, present and ensure use row 0 as the segmentation model and row 1 as
// the embedding model.
const DiarizationCatalogue& builtin_diarization_catalogue() {
  // The hosts publish no digest we could pin here, so these rows are checked by exact size.
  static const DiarizationCatalogue catalogue{{
      {"https://huggingface.co/csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/main/model.onnx",
       "sherpa-pyannote-segmentation-3-0.onnx", 5'992'913, std::nullopt},
      {"https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
       "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx",
       "3dspeaker-campplus-sv-common.onnx", 28'281'138, std::nullopt},
  }};
  return catalogue;
}

nlohmann::ordered_json diarize_model_status_json(const DiarizeModelStatus& status) {
  return {{"state", status.state}, {"downloadedMb", status.downloaded_mb}, {"totalMb", status.total_mb}};
}

std::uint64_t DiarizationModels::total_mb() const {
  std::uint64_t total = 0;
  // Bytes are summed before the conversion so rounding happens once; the built-in rows add up to
  // 34274051 bytes.
  for (const auto& file : settings_.catalogue) total += file.size;
  return whole_mib(total);
}

ModelPaths DiarizationModels::paths(const std::filesystem::path& folder) const {
  return {folder / settings_.catalogue[0].file_name, folder / settings_.catalogue[1].file_name};
}

bool DiarizationModels::present(const ModelPaths& p) const {
  return model_file_complete(p.segmentation, settings_.catalogue[0].size) &&
         model_file_complete(p.embedding, settings_.catalogue[1].size);
}

Result<ModelPaths> DiarizationModels::ensure(const EventSink& emit) {
  auto folder = models_dir_();
  if (!folder) return fail(folder.error());
  const ModelPaths p = paths(*folder);
  if (present(p)) return p;

  bool expected = false;
  // Exactly one caller wins the exchange. If an earlier owner finished between the check above and
  // this line, the winner finds both files complete below and downloads nothing.
  if (!in_flight_.compare_exchange_strong(expected, true)) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !in_flight_.load(); });
    // Waiters judge by the files, not by the owner's result, so they get their own generic error
    // when something is still missing.
    if (present(p)) return p;
    return fail("diarization model download failed in a concurrent task");
  }

  downloaded_bytes_.store(0);
  Status outcome;
  const auto& seg = settings_.catalogue[0];
  const auto& emb = settings_.catalogue[1];
  if (!model_file_complete(p.segmentation, seg.size)) outcome = download(seg, p.segmentation, 0, emit);
  // Skipped once the first download has failed. The offset is the first file's size, so progress
  // counts over the whole set even if that file was already there.
  if (outcome && !model_file_complete(p.embedding, emb.size)) outcome = download(emb, p.embedding, seg.size, emit);
  {
    // The flag is cleared under the mutex the waiters use for their check. Otherwise the change
    // and the notification could fall between a waiter's check and its sleep, and it would never
    // wake.
    std::lock_guard lock(mutex_);
    in_flight_.store(false);
  }
  idle_.notify_all();
  if (!outcome) return fail(outcome.error());
  return p;
}

Status DiarizationModels::download(const DiarizationModelFile& file, const std::filesystem::path& target,
                                   std::uint64_t offset, const EventSink& emit) {
  logging::log(logging::Area::Diarize, "downloading {} (~{} MB)", file.file_name, whole_mib(file.size));
  const std::filesystem::path tmp = temporary_path(target);
  std::uint64_t last_reported = 0;
  const std::uint64_t total_mb_value = total_mb();
  auto fetched = fetch_to_file(FetchRequest{
      .url = file.url,
      .tmp = tmp,
      .texts = kFetchTexts,
      .stall_timeout = settings_.stall_timeout,
      .reason_phrase = true,
      .on_written =
          [&](std::uint64_t received) {
            const std::uint64_t position = offset + received;
            downloaded_bytes_.store(position);
            // last_reported starts at 0 for each file while position includes the offset. With the
            // built-in sizes and step, the 5992913-byte first file sends no event, and the second
            // sends its first after 2395695 bytes of its own.
            if (position - last_reported >= settings_.progress_step) {
              last_reported = position;
              if (emit) emit("diarize:model-progress", {{"downloadedMb", whole_mib(position)}, {"totalMb", total_mb_value}});
            }
          },
      .stop = quit_.get_token(),
  });
  std::error_code ignored;
  if (!fetched) {
    // A broken body leaves its partial file for the next attempt to overwrite.
    if (fetched.error().kind != FetchFailure::Body) std::filesystem::remove(tmp, ignored);
    return fail(fetched.error().text);
  }
  // A wrong size is refused before the rename, because a file under its final name with any other
  // size would count as missing anyway.
  if (fetched->written != file.size) {
    std::filesystem::remove(tmp, ignored);
    return fail(fmt::format("model size mismatch: got {}, expected {}", fetched->written, file.size));
  }
  if (file.sha256 && fetched->sha256 != *file.sha256) {
    std::filesystem::remove(tmp, ignored);
    return fail(fmt::format("model checksum mismatch: got {}", fetched->sha256));
  }
  std::error_code renamed;
  // The last step, so the final name never holds a partly written download; an old file of the
  // wrong size is replaced.
  std::filesystem::rename(tmp, target, renamed);
  if (renamed) return fail(fmt::format("rename model: {}", renamed.message()));
  logging::log(logging::Area::Diarize, "model saved -> {}", target.string());
  return {};
}

Result<DiarizeModelStatus> DiarizationModels::status() const {
  // Asked first, since during a download the files on disk would only say "missing".
  if (in_flight_.load()) return DiarizeModelStatus{"downloading", whole_mib(downloaded_bytes_.load()), total_mb()};
  auto folder = models_dir_();
  if (!folder) return fail(folder.error());
  if (present(paths(*folder))) return DiarizeModelStatus{"ready", total_mb(), total_mb()};
  return DiarizeModelStatus{"missing", 0, total_mb()};
}

Status DiarizationModels::remove() const {
  auto folder = models_dir_();
  if (!folder) return fail(folder.error());
  for (const auto& file : settings_.catalogue) {
    std::error_code error;
    std::filesystem::remove(*folder / file.file_name, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      // Stops at the first file that cannot be deleted, so a later one may remain.
      return fail(fmt::format("remove {}: {}", file.file_name, error.message()));
    }
  }
  return {};
}

// A stop request cannot be taken back: downloads started afterwards receive a token that is
// already stopped.
void DiarizationModels::shut_down() { quit_.request_stop(); }

}  // namespace quorvane::speakers
