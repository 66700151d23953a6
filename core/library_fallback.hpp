#pragma once
// A library folder that is missing at start (media_root.txt names a disk that is not mounted):
// that start falls back to the default folder, and what enters the library meanwhile lands
// there. The start notes the folder it fell back to (`library_fallback_root` in app_meta); a
// later start in another folder brings those items home, so none is left unreachable.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

inline constexpr std::string_view kLibraryFallbackKey = "library_fallback_root";

// This start uses a fallback folder: new items go to store.media_root() until the library
// folder returns.
CoreStatus remember_library_fallback(Store& store);

// When an earlier start fell back to another folder than this start's: every file a row names
// (the media file, its thumbnail, its waveform, filmstrip and frame folders, its DevTools log)
// that is missing here and present there is moved here. The note is cleared once nothing is
// left behind. Logs what it moved; a file that cannot be moved stays (and is tried again at the
// next start). Returns the number of items moved.
std::size_t bring_back_stranded_items(Store& store);

}  // namespace quorvane::core
