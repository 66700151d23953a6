#pragma once
// Library files named by stored relative paths. The rows come from a database another program
// also writes (and that is meant to sync between devices), so a relative path is only trusted
// after it has been shown to stay inside the library folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quorvane::core {

// media_root/rel_path when rel_path is relative, not empty, has no ".." component, and the path
// (links resolved) lies inside the library folder (links resolved); else the error
// "{rel_path} is outside the library folder".
Result<std::filesystem::path> library_file_path(const std::filesystem::path& media_root, std::string_view rel_path);

// A file name's stem and extension: "Clip.MOV" gives "Clip" and "MOV"; "notes" and ".hidden"
// have no extension; "a.b.c" gives "a.b" and "c"; "a." gives "a" and an empty extension.
struct FileNameParts {
  std::string stem;
  std::string extension;
};
FileNameParts split_file_name(std::string_view file_name);

// The last component of a slash-separated path.
std::string_view last_component(std::string_view path);

// Renames from to to without replacing anything already at `to`; the error is the system's
// reason ("No such file or directory (os error 2)").
Status move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvane::core
