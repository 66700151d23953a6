#pragma once
// Replacing a whole file so that a reader (or a crash) sees either the old text or the new one,
// never a part: the new text goes to a temporary file beside the old one, is flushed to the disk,
// takes the given mode, and is renamed over the old name; the folder is flushed after. On any
// failure the temporary file is removed and the old file is as it was.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "runtime/result.hpp"

namespace quorvane {

// The error is the system's text for the failed step.
Status replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace quorvane
