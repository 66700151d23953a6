#pragma once
// ffmpeg and ffprobe as the library runs them: found with find_tool, started from an argument
// vector, judged by a uniform notion of success.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/subprocess.hpp"

namespace quorvane::library {

// A process command for a path returned by find_tool; callers add arguments and run it.
SubprocessOptions tool_command(std::string program);

// True only when ffmpeg started, exited with status 0 and `output` exists afterwards. Its output
// is discarded.
bool run_ffmpeg(const std::filesystem::path& output, std::vector<std::string> args);

// ffprobe's standard output when it exits with status 0; none otherwise.
std::optional<std::string> run_ffprobe(std::vector<std::string> args);

}  // namespace quorvane::library
