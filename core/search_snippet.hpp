#pragma once
// The full-text leg's snippet: an FTS5 auxiliary function that gives what snippet() gives for the
// same arguments (the best window of a column by the same scoring, the matched phrases wrapped in
// the markers, the same ellipses), while tokenizing each column once instead of twice and only
// up to the last token a window can reach. A shown row's transcript is several kilobytes, and
// tokenizing it was as dear as the ranked query itself.
#include <string_view>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"

struct fts5_api;

namespace quorvane::core {

// The connection's FTS5 module, for registering functions of our own with it.
CoreResult<fts5_api*> full_text_api(sqlite::Database& db);

// Called as kSnippetFunction(table, column or -1 for the best, open mark, close mark, ellipsis,
// tokens 1..64) in a full-text query, like snippet().
inline constexpr std::string_view kSnippetFunction = "quorvane_snippet";

// Registers the function with the connection's FTS5 module.
CoreStatus install_snippet_function(sqlite::Database& db);

}  // namespace quorvane::core
