#include "finish/recovery.hpp"

#include <optional>
#include <string>

#include "finish/audio_mix.hpp"
#include "finish/finished_import.hpp"
#include "finish/working_folder.hpp"
#include "library/media_import.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/log.hpp"
#include "runtime/media_file_checks.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/text.hpp"

namespace quorvane::finish {

namespace fs = std::filesystem;
using logging::Area;

namespace {

constexpr int kRetentionDays = 7;

std::optional<std::chrono::seconds> age_of(const fs::path& path) {
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  const auto now = fs::file_time_type::clock::now();
  if (written > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - written);
}

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    out.push_back(it->path());
  }
  return out;
}

bool named_with(const fs::path& path, std::string_view suffix) { return path.filename().string().ends_with(suffix); }

fs::path replace_suffix(const fs::path& path, std::string_view suffix, std::string_view with) {
  std::string name = path.filename().string();
  name.resize(name.size() - suffix.size());
  return path.parent_path() / (name + std::string(with));
}

bool usable_size(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return !error && size > 0;
}

// Audio-only when ffprobe ran and listed no video stream.
bool is_audio_only(const fs::path& path) {
  SubprocessOptions options;
  options.program = find_tool("ffprobe");
  options.args = {"-v", "error", "-select_streams", "v", "-show_entries", "stream=index", "-of", "csv=p=0",
                  path.string()};
  auto done = run(std::move(options));
  return done && done->success() && trim_ascii(done->stdout_text).empty();
}

void remove_if_empty(const fs::path& folder) {
  std::error_code ignored;
  if (fs::is_empty(folder, ignored)) fs::remove(folder, ignored);
}

void settle_leftovers(const fs::path& working, std::chrono::seconds min_age) {
  for (const auto& path : entries(working)) {
    if (path.extension() != ".mp4" || !named_with(path, ".centered.mp4")) continue;
    std::error_code ignored;
    if (has_moov_atom(path) == MoovCheck::Yes) {
      fs::rename(path, replace_suffix(path, ".centered.mp4", ".mp4"), ignored);
    } else {
      fs::remove(path, ignored);
    }
  }
  for (const auto& path : entries(working)) {
    if (!named_with(path, ".qoz.mp4") || modified_within(path, min_age)) continue;
    const fs::path target = replace_suffix(path, ".qoz.mp4", ".mp4");
    std::error_code ignored;
    if (!fs::exists(target, ignored) && has_moov_atom(path) == MoovCheck::Yes) {
      fs::rename(path, target, ignored);
    } else {
      fs::remove(path, ignored);
    }
  }
}

void recover_movie(core::Store& store, const fs::path& working, const fs::path& path,
                   std::vector<core::MediaItem>& items) {
  if (!usable_size(path)) {
    age_out_pending_file(path);
    return;
  }
  const MoovCheck index = has_moov_atom(path);
  if (index == MoovCheck::Unknown) return;
  if (index == MoovCheck::Yes) {
    auto item = import_finished_recording(store, path, "capture-recovered");
    if (!item) {
      logging::log(Area::App, "recovery import failed for {}: {}", path.string(), item.error());
      return;
    }
    logging::log(Area::App, "recovered orphaned recording: {}", path.string());
    items.push_back(std::move(*item));
    return;
  }
  const fs::path recovered = working / "recovered";
  if (!make_private_dir(recovered)) return;
  const fs::path copy = recovered / path.filename();
  if (ffmpeg_ok({"-y", "-i", path.string(), "-c", "copy", copy.string()}) && has_moov_atom(copy) == MoovCheck::Yes) {
    auto item = import_compressed(store, copy, read_recmeta_mic(path), "capture-recovered", false);
    if (!item) {
      logging::log(Area::App, "salvage import failed for {}: {}", path.string(), item.error());
    } else {
      recover_devtools_sidecar(store, path, *item);
      std::error_code ignored;
      fs::remove(path, ignored);
      remove_recmeta_sidecar(path);
      logging::log(Area::App, "salvaged partial recording: {}", path.string());
      import_pending_notes(store, working, path.stem().string(), item->id);
      items.push_back(std::move(*item));
    }
  } else {
    logging::log(Area::App, "unsalvageable partial kept ({} day retention): {}", kRetentionDays, path.string());
    age_out_pending_file(path);
  }
  std::error_code ignored;
  fs::remove(copy, ignored);
  remove_if_empty(recovered);
}

void recover_quicktime(core::Store& store, const fs::path& working, const fs::path& path,
                       std::vector<core::MediaItem>& items) {
  if (!usable_size(path)) {
    age_out_pending_file(path);
    return;
  }
  const bool audio_only = is_audio_only(path);
  const fs::path recovered = working / "recovered";
  if (!make_private_dir(recovered)) return;
  const std::string stem = path.stem().string();
  std::error_code ignored;
  if (audio_only) {
    const fs::path copy = recovered / (stem.empty() ? std::string("Recovered audio.m4a") : stem + ".m4a");
    // Every audio track: a system-audio recording keeps its microphone as the second one.
    if (ffmpeg_ok({"-y", "-i", path.string(), "-vn", "-map", "0:a", "-acodec", "copy", copy.string()}) &&
        has_moov_atom(copy) == MoovCheck::Yes) {
      if (read_recmeta_mic(path)) downmix_mic_audio(copy);
      auto item = library::import_media_file(store, copy, "audio-recovered");
      if (!item) {
        logging::log(Area::App, "audio recovery import failed for {}: {}", path.string(), item.error().text());
      } else {
        fs::remove(path, ignored);
        remove_recmeta_sidecar(path);
        logging::log(Area::App, "recovered audio recording: {}", path.string());
        // Notes typed during an audio-only recording belong to it as much as to a movie.
        import_pending_notes(store, working, stem, item->id);
        items.push_back(std::move(*item));
      }
    } else {
      logging::log(Area::App, "unsalvageable audio .mov kept ({} day retention): {}", kRetentionDays, path.string());
      age_out_pending_file(path);
    }
    fs::remove(copy, ignored);
  } else {
    const fs::path copy = recovered / (stem.empty() ? std::string("Recovered camera.mp4") : stem + ".mp4");
    if (ffmpeg_ok({"-y", "-i", path.string(), "-c", "copy", copy.string()}) && has_moov_atom(copy) == MoovCheck::Yes) {
      auto item = import_compressed(store, copy, read_recmeta_mic(path), "camera-recovered", false);
      if (!item) {
        logging::log(Area::App, "camera recovery import failed for {}: {}", path.string(), item.error());
      } else {
        fs::remove(path, ignored);
        remove_recmeta_sidecar(path);
        logging::log(Area::App, "recovered camera recording: {}", path.string());
        import_pending_notes(store, working, stem, item->id);
        items.push_back(std::move(*item));
      }
    } else {
      logging::log(Area::App, "unsalvageable camera .mov kept ({} day retention): {}", kRetentionDays, path.string());
      age_out_pending_file(path);
    }
    fs::remove(copy, ignored);
  }
  remove_if_empty(recovered);
}

}  // namespace

bool modified_within(const fs::path& path, std::chrono::seconds age) {
  const auto elapsed = age_of(path);
  return !elapsed || *elapsed < age;
}

void age_out_pending_file(const fs::path& path) {
  const auto elapsed = age_of(path);
  if (!elapsed || *elapsed < kPendingRetention) return;
  std::error_code ignored;
  fs::remove(path, ignored);
  logging::log(Area::App, "aged out unrecoverable pending file: {}", path.string());
}

std::vector<core::MediaItem> recover_pending_captures(core::Store& store, const fs::path& working,
                                                      std::chrono::seconds min_age) {
  std::vector<core::MediaItem> items;
  std::error_code error;
  if (!fs::is_directory(working, error)) return items;
  settle_leftovers(working, min_age);
  for (const auto& path : entries(working)) {
    if (path.extension() != ".mp4" || named_with(path, ".qoz.mp4") || modified_within(path, min_age)) continue;
    recover_movie(store, working, path, items);
  }
  for (const auto& path : entries(working)) {
    if (path.extension() != ".mov" || modified_within(path, min_age)) continue;
    recover_quicktime(store, working, path, items);
  }
  for (const auto& path : entries(working / "merged")) {
    if (fs::is_regular_file(path, error)) age_out_pending_file(path);
  }
  // Sidecars and microphone takes of recordings that never made it: kept a week, then gone.
  for (const auto& path : entries(working)) {
    if (named_with(path, ".notes.jsonl") || named_with(path, ".devtools.jsonl") || named_with(path, ".mic.caf")) {
      age_out_pending_file(path);
    }
  }
  return items;
}

}  // namespace quorvane::finish
