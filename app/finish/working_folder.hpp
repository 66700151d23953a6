#pragma once
// The folder every recording is written into before it becomes a library item, the names of the
// files a recording leaves there, and the sidecars read back when it is imported: the RecMeta
// microphone flag, the notes typed during the recording and the DevTools log.
//
// Everything here is private to the user: folders are made 0700 and files 0600 whatever the
// umask, since recordings and notes are as personal as the library itself. Sidecar readers are
// best effort: a missing or damaged sidecar never stops an import.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/media_item.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::finish {

namespace fs = std::filesystem;

// "captures-pending" in the application data folder, created (0700) when missing. Errors:
// "no app_data_dir: {}", "mkdir captures-pending: {}".
Result<fs::path> captures_pending_dir();
// The same folder without creating it; none when the data folder is unknown.
Result<fs::path> captures_pending_location();

// Creates `dir` and its missing parents with mode 0700.
Status make_private_dir(const fs::path& dir);
// Writes `bytes` to a new or truncated file with mode 0600.
Status write_private_file(const fs::path& path, std::string_view bytes);

fs::path notes_sidecar_path(const fs::path& folder, std::string_view stem);
fs::path recmeta_path(const fs::path& folder, std::string_view stem);
// The path with its extension replaced by "devtools.jsonl".
fs::path devtools_sidecar_path(const fs::path& media_path);
// The path with its extension replaced by "mic.caf": the microphone take of a segment.
fs::path mic_take_path(const fs::path& segment_path);

// {"mic":..,"systemAudio":..} written once at the start of a recording; failures ignored.
void write_recmeta(const fs::path& folder, std::string_view stem, bool mic, bool system_audio);
// The "mic" value of the file's RecMeta; false when it is missing, unreadable or invalid.
bool read_recmeta_mic(const fs::path& media_path);
// True when the file's RecMeta says the microphone was recorded without the system's sound: its
// sound is the microphone alone, which an import balances and folds to mono. A track that mixes the
// system's sound in (or a second, system track) is imported with its channels as recorded.
bool sound_is_mic_only(const fs::path& media_path);
void remove_recmeta_sidecar(const fs::path& media_path);

// Moves the stem's notes file into recording notes of the item. The file is deleted only once
// its notes are committed: a store failure keeps it for the next try. Lines that do not parse
// are skipped.
void import_pending_notes(core::Store& store, const fs::path& folder, std::string_view stem,
                          std::string_view media_id);

// Moves the file's DevTools log into the library's "devtools" folder under the item's content
// hash and records it on the item. A log without entries is deleted; failures are logged.
void recover_devtools_sidecar(core::Store& store, const fs::path& media_path, const core::MediaItem& item);

// Counts of a DevTools log: entries, and entries dropped as the marker lines report them.
struct DevtoolsCounts {
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
};
DevtoolsCounts count_devtools_lines(std::string_view text);

}  // namespace quorvane::finish
