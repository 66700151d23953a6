#pragma once
// What every editor body needs before it touches a file: the live item, its file inside the
// library folder, and its length; plus the hand-over of a finished render to the rest of the
// application.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/media_item.hpp"
#include "core/store.hpp"
#include "runtime/media_file_checks.hpp"
#include "editor/render_runner.hpp"
#include "editor/render_workspace.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::editor {

// The parts of the application a render works with.
struct RenderEnv {
  shell::Shell& app;
  core::Store& store;
  RenderChildren& children;
  FreeSpaceProbe free_space = free_disk_bytes;
};

struct SourceFile {
  core::MediaItem item;
  std::filesystem::path path;
};

// The live item: the store's error text, or "media item {} not found".
Result<core::MediaItem> live_item(core::Store& store, std::string_view media_id);
// Its file: "source file missing for {}" when the file cannot be examined, "{rel} is outside the
// library folder" for a stored path that would leave it.
Result<SourceFile> source_of(core::Store& store, core::MediaItem item);
// Both of the above.
Result<SourceFile> live_source(core::Store& store, std::string_view media_id);

// The stored duration when at least 1 ms, else ffprobe's; none when neither knows.
std::optional<std::uint64_t> source_duration_ms(const SourceFile& source);

// "Untitled" for an item without a title.
std::string title_or_untitled(const std::optional<std::string>& title);

// A render's new item is in the library: "library:changed" ("edit"), and the item is handed to
// transcription (when that service is there) without waiting for it.
void announce_render(shell::Shell& app, TaskRuntime& runtime, const core::MediaItem& item);

}  // namespace quorvane::editor
