#pragma once
// Every file that enters the library comes through here: copied in while hashed, matched
// against the live content already there, probed, thumbnailed, and entered under its
// title-based name with its row. The source file is never changed or removed, and no staged
// copy outlives the call.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/media_item.hpp"
#include "core/staged_file.hpp"
#include "core/store.hpp"
#include "library/library_services.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::library {

// SHA-256 of the file's bytes as 64 lower-case hex digits. Refuses what is not a regular file
// (a pipe or a device would never end).
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// A source copied into the library folder, not yet named there, with what is known about it.
struct StagedImport {
  core::StagedFile staged;
  core::MediaFile file;  // all but rel_path; sizes, duration and thumbnail once probed
};

// Copies the source into a staged file in the library folder, hashing the bytes as they pass
// (one read of the source), and flushes the copy to the disk. Errors are io errors; nothing is
// left behind.
core::CoreResult<StagedImport> stage_import_copy(const std::filesystem::path& media_root,
                                                 const std::filesystem::path& source);

// The same for a file already written on the library folder's file system (a render's
// output): it is hashed where it lies and flushed, then moved, not copied, when named.
core::CoreResult<StagedImport> stage_import_in_place(const std::filesystem::path& media_root,
                                                     const std::filesystem::path& file);

// Probes the staged copy's size and duration with ffprobe and makes its thumbnail, or takes over
// `made_thumbnail` (make_thumbnail_file) as it. What cannot be found out stays absent.
void probe_staged_copy(const std::filesystem::path& media_root, StagedImport& import,
                       const std::optional<std::filesystem::path>& made_thumbnail = std::nullopt);

// ffprobe's "WxH" line, and a duration in seconds as milliseconds (halves away from zero).
struct FrameSize {
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
};
FrameSize parse_frame_size(std::string_view probe_output);
std::optional<std::int64_t> parse_duration_ms(std::string_view probe_output);

struct ImportDetails {
  std::optional<std::string> title;  // else the source's file stem
  std::optional<std::string> edited_from;
  std::optional<std::string> shared_from_url;
  // The same picture as the file's thumbnail would be, made already (make_thumbnail_file): it is
  // moved in rather than made again. Left where it is when the content is already in the library.
  std::optional<std::filesystem::path> thumbnail;
};

// The item for the file: the live item with the same content when there is one, else a new
// one. Errors: "io: ..." for a source that cannot be read or copied, the store's otherwise.
core::CoreResult<core::MediaItem> import_media_file(core::Store& store, const std::filesystem::path& source,
                                                    std::string_view source_label, const ImportDetails& details = {});

// The same, telling whether the item was already there (its content was in the library, so
// nothing new was entered): a caller whose user expects a new item says so.
struct ImportedFile {
  core::MediaItem item;
  bool already_there = false;
};
core::CoreResult<ImportedFile> import_or_match_media_file(core::Store& store, const std::filesystem::path& source,
                                                          std::string_view source_label,
                                                          const ImportDetails& details = {});

// An editor render: source "edit", the given title, edited_from the edited item. The file is
// moved into the library (see stage_import_in_place); a size the caller knows is not probed, and
// a thumbnail it made (a file that is there and not empty) is moved in as the item's instead of
// making one; it is removed when not used.
core::CoreResult<core::MediaItem> import_rendered_edit(core::Store& store, const std::filesystem::path& rendered,
                                                       std::string_view title, std::string_view edited_id,
                                                       std::optional<FrameSize> known_size = std::nullopt,
                                                       const std::optional<std::filesystem::path>& made_thumbnail = std::nullopt);

// A link-only item ("url-light") whose media has been downloaded becomes a local "url" item.
core::CoreResult<core::MediaItem> complete_url_light_item(core::Store& store, std::string_view id,
                                                          const std::filesystem::path& downloaded);

// The import command's body: each path with source "import"; failures are logged and left
// out of the items, and kept with their reasons. Emits "library:changed" ("import") when any
// item resulted, and hands the new audio and video items without a transcript to
// `transcription` (when given) in one background task. Blocking.
struct ImportFailure {
  std::string path;
  std::string reason;
};
struct ImportedPaths {
  std::vector<core::MediaItem> items;  // in the order of the paths
  std::vector<ImportFailure> failures;
};
ImportedPaths import_media_paths(shell::Shell& app, core::Store& store, TaskRuntime& runtime,
                                 std::shared_ptr<const TranscriptionService> transcription,
                                 const std::vector<std::string>& paths);

// The error a caller answers when nothing was imported although paths failed (a full disk, a
// file that is gone): each file's name with its reason. None when an item resulted or nothing
// failed, so a reply never says "nothing" without saying why.
std::optional<std::string> import_refusal(const ImportedPaths& imported);

}  // namespace quorvane::library
