#pragma once
// One recovery pass over the working folder: whatever an interrupted recording left there that
// can be used becomes a library item (complete movies, partial MP4s salvaged by a remux, audio and
// camera QuickTime files; the echo-cancelled microphone takes beside them are joined in as a
// clean stop joins them, though unaligned, and a take with no recording beside it becomes an
// audio item), half-done steps are repaired (compression and centring leftovers), and what
// cannot be used is deleted once it is more than 7 days old. Files modified within the
// minimum age belong to work that may still run and are left alone. Never fails: problems are
// logged and the pass goes on. Blocking; runs only while nothing records or finishes.
#include <chrono>
#include <filesystem>
#include <vector>

#include "core/media_item.hpp"
#include "core/store.hpp"

namespace quorvane::finish {

// Older than this (in whole seconds) an unusable file is deleted.
inline constexpr std::chrono::seconds kPendingRetention{604801};

// True when the file changed less than `age` ago, and also when that cannot be told (no
// metadata, a time in the future).
bool modified_within(const std::filesystem::path& path, std::chrono::seconds age);
// Deletes the file when it is past the retention; logs it.
void age_out_pending_file(const std::filesystem::path& path);

std::vector<core::MediaItem> recover_pending_captures(core::Store& store, const std::filesystem::path& working,
                                                      std::chrono::seconds min_age);

}  // namespace quorvane::finish
