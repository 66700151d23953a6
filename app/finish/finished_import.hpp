#pragma once
// A complete recording file in the working folder becomes a library item in one step: it is
// compressed, imported under the title its name gives, its DevTools log and notes move onto the
// new item, and the file and its sidecars are deleted. When the import fails nothing is deleted,
// so the next recovery pass tries again. Blocking (it waits for the compression lock).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/media_item.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::finish {

// The file stem without a trailing ".qoz", then without a trailing ".centered"; none when there
// is no stem or it is not UTF-8.
std::optional<std::string> recording_title_from_path(const std::filesystem::path& path);

// Compresses the file (microphone folded when `mic`) and imports the result under the title its
// name gives. The compressed copy is deleted after the import, and also after a failed one
// unless `keep_compressed_on_failure`.
Result<core::MediaItem> import_compressed(core::Store& store, const std::filesystem::path& file, bool mic,
                                          std::string_view source, bool keep_compressed_on_failure);

Result<core::MediaItem> import_finished_recording(core::Store& store, const std::filesystem::path& path,
                                                  std::string_view source);

}  // namespace quorvane::finish
