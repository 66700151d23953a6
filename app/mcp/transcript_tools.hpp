#pragma once
// The rules of the transcript and DevTools tools that stand on their own: the transcript window
// (explicit bounds, else ±30 s around a pasted copy token's moment), the status reply while an
// item has no transcript, and which DevTools entries the console tool keeps.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/transcript_jobs.hpp"
#include "core/transcript_reply.hpp"

namespace quorvane::mcp {

inline constexpr std::int64_t kTokenWindowMs = 30'000;

// startMs/endMs when either is usable (a missing one is open); else the token's moment ±30 s
// (not below 0); else none.
std::optional<core::TranscriptWindow> transcript_window_argument(const nlohmann::json& arguments);

// {mediaId, status, attempt, startedAt?, error?}
nlohmann::json transcript_job_status_reply(const core::TranscriptJob& job);

// A page error always; a console entry when no level is asked for or its level is the one asked.
bool console_entry_matches(const std::optional<std::string>& level, const nlohmann::json& entry);

}  // namespace quorvane::mcp
