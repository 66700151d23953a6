#include "finish/finished_import.hpp"

#include "finish/compression.hpp"
#include "finish/working_folder.hpp"
#include "library/media_import.hpp"
#include "runtime/text.hpp"

namespace quorvane::finish {

std::optional<std::string> recording_title_from_path(const std::filesystem::path& path) {
  if (!path.has_stem()) return std::nullopt;
  std::string stem = path.stem().string();
  if (!is_valid_utf8(stem)) return std::nullopt;
  for (std::string_view suffix : {".qoz", ".centered"}) {
    if (stem.ends_with(suffix)) stem.resize(stem.size() - suffix.size());
  }
  return stem;
}

Result<core::MediaItem> import_compressed(core::Store& store, const std::filesystem::path& file, bool mic,
                                          std::string_view source, bool keep_compressed_on_failure) {
  const Compressed compressed = compress_recording(file, {.mic = mic});
  library::ImportDetails details;
  details.title = recording_title_from_path(compressed.path);
  auto item = library::import_media_file(store, compressed.path, source, details);
  std::error_code ignored;
  if (compressed.is_new && (item || !keep_compressed_on_failure)) std::filesystem::remove(compressed.path, ignored);
  if (!item) return fail(item.error().text());
  return std::move(*item);
}

Result<core::MediaItem> import_finished_recording(core::Store& store, const std::filesystem::path& path,
                                                  std::string_view source) {
  auto item = import_compressed(store, path, sound_is_mic_only(path), source, true);
  if (!item) return item;
  recover_devtools_sidecar(store, path, *item);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  remove_recmeta_sidecar(path);
  import_pending_notes(store, path.parent_path(), path.stem().string(), item->id);
  return item;
}

}  // namespace quorvane::finish
