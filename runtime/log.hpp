#pragma once
// Log lines go to standard error, one per call, with the prefix of their area.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvane::logging {

enum class Area { App, Whisper, Vad, Diarize, Enrich, Ai, UrlIntake, Core, Tasks, Scene };

// "[quorvane] ", "[whisper] ", "[vad] ", "[diarize] ", "[enrich] ", "[ai] " (local model downloads),
// "[url-intake] ", "quorvane-core: ", "quorvane: " (start-up and application-level background
// tasks), "[scene] ".
std::string_view prefix(Area area);

// Writes prefix + message + '\n' as one write, so lines from threads never interleave.
void write(Area area, std::string_view message);

// Replaces the standard-error sink (tests capture lines); an empty function restores it.
void set_sink(std::function<void(std::string_view line)> sink);

template <class... Args>
void log(Area area, fmt::format_string<Args...> format, Args&&... args) {
  write(area, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorvane::logging
