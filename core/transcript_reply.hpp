#pragma once
// The transcript as agents read it: raw segments, plain text or speaker-labelled lines,
// optionally cut to a time window.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/transcripts.hpp"

namespace quorvane::core {

struct TranscriptWindow {
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
};

// format "text" or "labeled" (exactly); anything else gives the segments. Unreadable stored
// JSON degrades to empty lists and objects; never fails.
nlohmann::ordered_json transcript_tool_reply(const Transcript& transcript, const std::optional<std::string>& format,
                                             const std::optional<TranscriptWindow>& window);

}  // namespace quorvane::core
