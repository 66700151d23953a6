#pragma once
// Text rules of the library search: the full-text match expression built from what the user
// typed, Unicode word splitting and lowercasing, title normalisation and short snippets.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

// Pieces between runs of Unicode white space; never empty.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Unicode scalar values in text (a stray byte counts as one).
std::size_t scalar_count(std::string_view text);

// Every word quoted as an FTS5 phrase, inner quotes doubled, and a word of two or more
// characters made a prefix query: `Café  demo` -> `"Café"* "demo"*`; `a` -> `"a"`.
// Empty when no word is left (blank text, or only double quotes).
std::string fts_match_expression(std::string_view query);

// Words joined by one space, lowercased: how a title is compared with a query.
std::string normalise_for_title(std::string_view text);

// The text itself up to 160 characters, else its first 160 characters and "…".
std::string snippet_from_text(std::string_view text);

}  // namespace quorvane::core
