#pragma once
// What happens to an item after it exists: trash and restore, delete for good (one item or the
// whole trash), a copy into the download folder, showing its file, and opening it in the player.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "library/file_reveal.hpp"
#include "library/library_services.hpp"
#include "runtime/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::library {

// Soft delete; emits "library:changed" ("trash"). "not found: media item {} not found" when
// no live item has the id.
Status trash_media(shell::Shell& app, core::Store& store, std::string_view id);
// Emits "restore". "not found: trashed media item {} not found" when no trashed item has it.
Status restore_media(shell::Shell& app, core::Store& store, std::string_view id);

// Deletes an item (live or trashed) for good: first its published share comes down (an error
// there deletes nothing), then every row it has, then its file, and, when no other row holds the
// same content, its thumbnail, waveform, filmstrips and frames. Removal failures are ignored;
// paths that would lead outside the library folder are left alone.
core::CoreStatus unshare_before_delete(core::Store& store, std::string_view id, const SharingService* sharing);

// unshare_before_delete with the registered sharing service, then "library:changed" ("delete").
Status delete_media_and_notify(shell::Shell& app, core::Store& store, std::string_view id);

struct EmptyTrashFailure {
  std::string id;
  std::string error;
};
struct EmptyTrashReport {
  std::uint64_t deleted = 0;
  std::vector<EmptyTrashFailure> failed;
};
// {"deleted": n, "failed": [{"id": ..., "error": ...}]}
nlohmann::ordered_json empty_trash_report_json(const EmptyTrashReport& report);

// Deletes every trashed item, most recently trashed first; a failure is reported and the rest go
// on. Emits "delete" in every case where the trash could be listed.
Result<EmptyTrashReport> purge_trash(shell::Shell& app, core::Store& store);

// The absolute path of a live item's local file, or the refusal: not found, a received share
// without a local copy, or a file missing from the library folder.
Result<std::filesystem::path> local_media_path(core::Store& store, std::string_view id);

// Copies the item's file into the download folder as "name.ext", "name (2).ext", ...; returns
// the destination.
Result<std::string> export_media(core::Store& store, std::string_view id);

Status reveal_media(core::Store& store, std::string_view id, const RevealPrograms& programs);
Status reveal_media(core::Store& store, std::string_view id);

// Brings the library window forward (shown, unminimised, focused), then emits "open-clip"
// {"mediaId", "atMs" (null when absent)}. The id is not looked up; nothing fails.
void open_clip(shell::Shell& app, std::string_view id, std::optional<std::uint64_t> at_ms);
void play_media(shell::Shell& app, std::string_view id, std::optional<std::uint64_t> at_ms);

}  // namespace quorvane::library
