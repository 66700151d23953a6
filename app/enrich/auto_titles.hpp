#pragma once
// Automatic titles: a new recording's placeholder title ("Recording " and its start time) is
// replaced once by a short title, from the local model or from an enrichment reply. Any other
// title, typed by the user or not, is never touched. Failures are logged and never reach the user.
#include <string>
#include <string_view>

#include "enrich/local_enrichment.hpp"

namespace quorvane::enrich {

// "Recording " followed by exactly "%Y-%m-%d %H.%M.%S" naming a real date and time.
bool is_default_title(std::string_view title);

// The first non-blank line, without leading "Title:", surrounding quotes and backticks, cut to
// 80 characters and trimmed.
std::string clean_title(std::string_view candidate);

// With the local model, from the first 2,000 characters of the transcript.
void generate_auto_title(const LocalEngine& engine, const std::string& media_id, std::string_view transcript);
// Renames the item to the cleaned candidate while it still carries a placeholder; announces
// "title:autogen" and "library:changed" ("auto-title").
void apply_auto_title(shell::Shell& app, core::Store& store, const std::string& media_id, std::string_view candidate);

}  // namespace quorvane::enrich
