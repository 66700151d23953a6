#include "editor/editor_sources.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/library_listing.hpp"
#include "core/library_path.hpp"
#include "editor/media_probes.hpp"
#include "library/library_services.hpp"
#include "shell/library_events.hpp"

namespace quorvane::editor {

Result<core::MediaItem> live_item(core::Store& store, std::string_view media_id) {
  auto item = core::get_media_item(store, media_id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail(fmt::format("media item {} not found", media_id));
  return std::move(**item);
}

Result<SourceFile> source_of(core::Store& store, core::MediaItem item) {
  // An empty path is an item without a local file.
  if (item.rel_path.empty()) return fail(fmt::format("source file missing for {}", item.id));
  auto path = core::library_file_path(store.media_root(), item.rel_path);
  if (!path) return fail(path.error());
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return fail(fmt::format("source file missing for {}", item.id));
  return SourceFile{std::move(item), std::move(*path)};
}

Result<SourceFile> live_source(core::Store& store, std::string_view media_id) {
  auto item = live_item(store, media_id);
  if (!item) return fail(item.error());
  return source_of(store, std::move(*item));
}

std::optional<std::uint64_t> source_duration_ms(const SourceFile& source) {
  if (source.item.duration_ms && *source.item.duration_ms >= 1) {
    return static_cast<std::uint64_t>(*source.item.duration_ms);
  }
  return probe_duration_ms(source.path);
}

std::string title_or_untitled(const std::optional<std::string>& title) { return title.value_or("Untitled"); }

void announce_render(shell::Shell& app, TaskRuntime& runtime, const core::MediaItem& item) {
  shell::emit_library_changed(app, "edit");
  auto transcription = app.state().get<library::TranscriptionService>();
  if (!transcription || !transcription->queue_transcription) return;
  runtime.spawn_blocking([transcription, id = item.id] { transcription->queue_transcription(id); });
}

}  // namespace quorvane::editor
