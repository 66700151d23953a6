#include "finish/recovery.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "capture/recorder_pid_file.hpp"
#include "finish/audio_mix.hpp"
#include "finish/finalize.hpp"
#include "finish/finished_import.hpp"
#include "finish/working_folder.hpp"
#include "library/media_import.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/fragmented_file.hpp"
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

enum class MovieKind { Audio, Camera, Unknown };

// A camera recording lists a video stream, an audio recording only audio; unknown when ffprobe
// cannot read the file.
MovieKind quicktime_kind(const fs::path& path) {
  SubprocessOptions options;
  options.program = find_tool("ffprobe");
  options.args = {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path.string()};
  auto done = run(std::move(options));
  if (!done || !done->success()) return MovieKind::Unknown;
  const std::string_view types = trim_ascii(done->stdout_text);
  if (types.find("video") != std::string_view::npos) return MovieKind::Camera;
  if (types.find("audio") != std::string_view::npos) return MovieKind::Audio;
  return MovieKind::Unknown;
}

// The sidecars named after one recorder file.
void remove_own_sidecars(const fs::path& path) {
  std::error_code ignored;
  const fs::path folder = path.parent_path();
  const std::string stem = path.stem().string();
  for (const fs::path& sidecar : {recmeta_path(folder, stem), notes_sidecar_path(folder, stem), devtools_sidecar_path(path),
                                  mic_take_path(path)}) {
    fs::remove(sidecar, ignored);
  }
}

// A killed recorder leaves its last fragment cut short; a recorder killed before its first
// fragment leaves a header and no samples. True when the file has media to recover (cut after
// its last complete fragment); a file without any is removed with its sidecars.
bool keep_complete_fragments(const fs::path& path) {
  const auto layout = read_fragment_layout(path);
  if (!layout) return true;  // unreadable now: the steps below decide, as they always did
  if (!layout->holds_media) {
    std::error_code ignored;
    fs::remove(path, ignored);
    remove_own_sidecars(path);
    logging::log(Area::App, "removed partial recording without media ({} bytes): {}", layout->file_size,
                 path.string());
    return false;
  }
  if (auto cut = cut_to_complete_fragments(path); !cut) {
    logging::log(Area::App, "could not cut {} at its last complete fragment: {}", path.string(), cut.error());
  } else if (*cut) {
    logging::log(Area::App, "cut {} at its last complete fragment", path.string());
  }
  return true;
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
  // A thumbnail made beside a recording whose finish did not come to its import: the import of
  // whatever is recovered makes its own.
  for (const auto& path : entries(working)) {
    if (!named_with(path, ".thumb.jpg") || modified_within(path, min_age)) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

// The echo-cancelled microphone of a screen movie lives in its own take beside it: joined in as
// a clean stop joins it, or none when there is no take (or the join failed: the movie is then
// recovered as recorded and the take stays for its retention).
std::optional<fs::path> joined_with_take(const fs::path& working, const fs::path& movie, const fs::path& take) {
  if (!usable_size(take)) return std::nullopt;
  auto joined = join_recovered_mic_take(working, movie, take);
  if (!joined) {
    logging::log(Area::App, "could not join the microphone take {} ({}); recovering the movie without it",
                 take.string(), joined.error());
    return std::nullopt;
  }
  return *joined;
}

// Imports the recording `path`, or the movie `joined` from it and its take; on success the
// recording's files, its take and sidecars go and its log and notes move onto the item.
Result<core::MediaItem> import_recovered(core::Store& store, const fs::path& working, const fs::path& path,
                                         const std::optional<fs::path>& joined, std::string_view source) {
  if (!joined) return import_finished_recording(store, path, source);
  auto item = import_compressed(store, *joined, sound_is_mic_only(path), source, false);
  std::error_code ignored;
  fs::remove(*joined, ignored);
  remove_if_empty(working / "merged");
  if (!item) return item;
  recover_devtools_sidecar(store, path, *item);
  fs::remove(path, ignored);
  fs::remove(mic_take_path(path), ignored);
  remove_recmeta_sidecar(path);
  import_pending_notes(store, working, path.stem().string(), item->id);
  return item;
}

void recover_movie(core::Store& store, const fs::path& working, const fs::path& path,
                   std::vector<core::MediaItem>& items) {
  if (!usable_size(path)) {
    age_out_pending_file(path);
    return;
  }
  if (!keep_complete_fragments(path)) return;
  const MoovCheck index = has_moov_atom(path);
  if (index == MoovCheck::Unknown) return;
  if (index == MoovCheck::Yes) {
    auto item = import_recovered(store, working, path, joined_with_take(working, path, mic_take_path(path)),
                                 "capture-recovered");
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
    const auto joined = joined_with_take(working, copy, mic_take_path(path));
    auto item = import_compressed(store, joined.value_or(copy), sound_is_mic_only(path), "capture-recovered", false);
    if (joined) {
      std::error_code ignored;
      fs::remove(*joined, ignored);
      remove_if_empty(working / "merged");
    }
    if (!item) {
      logging::log(Area::App, "salvage import failed for {}: {}", path.string(), item.error());
    } else {
      recover_devtools_sidecar(store, path, *item);
      std::error_code ignored;
      fs::remove(path, ignored);
      if (joined) fs::remove(mic_take_path(path), ignored);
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

// An audio recording's sound joined from the engine's take: imported, and on success the
// recording's files go. `path` is the recording's file or its take when the take is all there is.
void import_recovered_audio(core::Store& store, const fs::path& working, const fs::path& path, const fs::path& joined,
                            std::vector<core::MediaItem>& items) {
  auto item = library::import_media_file(store, joined, "audio-recovered");
  std::error_code ignored;
  fs::remove(joined, ignored);
  remove_if_empty(working / "merged");
  if (!item) {
    logging::log(Area::App, "audio recovery import failed for {}: {}", path.string(), item.error().text());
    return;
  }
  fs::remove(path, ignored);
  fs::remove(mic_take_path(path), ignored);
  remove_recmeta_sidecar(path);
  logging::log(Area::App, "recovered audio recording: {}", path.string());
  import_pending_notes(store, working, path.stem().string(), item->id);
  items.push_back(std::move(*item));
}

void recover_quicktime(core::Store& store, const fs::path& working, const fs::path& path,
                       std::vector<core::MediaItem>& items) {
  if (!usable_size(path)) {
    age_out_pending_file(path);
    return;
  }
  if (!keep_complete_fragments(path)) return;
  const MovieKind kind = quicktime_kind(path);
  if (kind == MovieKind::Unknown) {
    logging::log(Area::App, "unreadable .mov kept ({} day retention): {}", kRetentionDays, path.string());
    age_out_pending_file(path);
    return;
  }
  const bool audio_only = kind == MovieKind::Audio;
  const fs::path recovered = working / "recovered";
  if (!make_private_dir(recovered)) return;
  const std::string stem = path.stem().string();
  std::error_code ignored;
  if (audio_only && usable_size(mic_take_path(path))) {
    // The system audio here, the echo-cancelled microphone in the engine's take beside it.
    auto joined = join_recovered_audio_take(working, stem, path, mic_take_path(path));
    if (!joined) {
      logging::log(Area::App, "could not join the microphone take of {} ({}); recovering the audio without it",
                   path.string(), joined.error());
    } else {
      import_recovered_audio(store, working, path, *joined, items);
      remove_if_empty(recovered);
      return;
    }
  }
  if (audio_only) {
    const fs::path copy = recovered / (stem.empty() ? std::string("Recovered audio.m4a") : stem + ".m4a");
    // Every audio track: a system-audio recording keeps its microphone as the second one.
    if (ffmpeg_ok({"-y", "-i", path.string(), "-vn", "-map", "0:a", "-acodec", "copy", copy.string()}) &&
        has_moov_atom(copy) == MoovCheck::Yes) {
      if (sound_is_mic_only(path)) downmix_mic_audio(copy);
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
  // A recorder of a crashed run that is still writing here finishes its file first; the file of
  // a recorder whose app still runs is that app's to finish.
  const auto recorders = capture::stop_stale_recorders(working);
  const auto live = [&recorders](const fs::path& path) {
    return std::ranges::find(recorders.live, path) != recorders.live.end();
  };
  settle_leftovers(working, min_age);
  for (const auto& path : entries(working)) {
    if (path.extension() != ".mp4" || named_with(path, ".qoz.mp4") || modified_within(path, min_age) || live(path)) continue;
    recover_movie(store, working, path, items);
  }
  for (const auto& path : entries(working)) {
    if (path.extension() != ".mov" || modified_within(path, min_age) || live(path)) continue;
    recover_quicktime(store, working, path, items);
  }
  // An audio recording with the engine and without system audio has no file but its take.
  for (const auto& take : entries(working)) {
    if (!named_with(take, ".mic.caf") || modified_within(take, min_age) || !usable_size(take)) continue;
    const fs::path recording = replace_suffix(take, ".mic.caf", ".mov");
    std::error_code unknown;
    if (fs::exists(recording, unknown) || fs::exists(replace_suffix(take, ".mic.caf", ".mp4"), unknown)) continue;
    const std::string stem = recording.stem().string();
    auto joined = join_recovered_audio_take(working, stem, std::nullopt, take);
    if (!joined) {
      logging::log(Area::App, "could not encode the microphone take {} ({}); kept ({} day retention)", take.string(),
                   joined.error(), kRetentionDays);
      continue;
    }
    import_recovered_audio(store, working, recording, *joined, items);
  }
  for (const auto& path : entries(working / "merged")) {
    if (fs::is_regular_file(path, error)) age_out_pending_file(path);
  }
  // Sidecars and microphone takes of recordings that never made it: kept a week, then gone.
  for (const auto& path : entries(working)) {
    if (named_with(path, ".notes.jsonl") || named_with(path, ".devtools.jsonl") || named_with(path, ".mic.caf") ||
        named_with(path, ".recmeta.json")) {
      age_out_pending_file(path);
    }
  }
  return items;
}

}  // namespace quorvane::finish
