#pragma once
// Library files are named after their items' titles: "Team sync.mp4", then "Team sync (2).mp4".
// The ids of media items, the title-to-stem rules, the search for a free name, renaming an item
// with its file, and the two start-up repairs of older names and titles.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/media_item.hpp"
#include "core/store.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

inline constexpr std::size_t kMaxStemBytes = 120;

// 12 lower-case hex digits: the first 12 of a fresh random version-4 UUID (all random).
std::string new_media_id();

// Separators and control characters become '-', white-space runs one space, dots and spaces
// trimmed from both ends, at most 120 bytes of whole characters; "Untitled" when nothing is left.
std::string file_stem_for_title(std::string_view title);

// The lower-cased (full Unicode) extension of a file name or relative path; empty when none.
std::string lowered_extension(std::string_view path);

// The first of "{stem}.{ext}", "{stem} (2).{ext}", ... (no dot when ext is empty) that no row
// other than excluded_id uses (trashed rows included) and that nothing on disk occupies.
// A failing row query counts the candidate as taken; after many failures in a row the last
// database error is returned instead of searching on forever.
CoreResult<std::string> unique_library_name(sqlite::Database& db, const std::filesystem::path& media_root,
                                            std::string_view stem, std::string_view ext,
                                            std::string_view excluded_id);

// New title for a live item; its file follows the title when it can be moved (else the title
// alone changes and the move failure is logged). Returns the row read back with its flags.
CoreResult<MediaItem> rename_media_item(Store& store, std::string_view id, std::string_view title);

// Start-up: drops a trailing ".qoz" from live titles (renaming their files); the count of
// items handled without error.
CoreResult<std::size_t> repair_compressed_suffix_titles(Store& store);

// Start-up, once: hash-named files of live items get title-based names; the count moved.
CoreResult<std::size_t> migrate_filenames_v1(Store& store);

}  // namespace quorvane::core
