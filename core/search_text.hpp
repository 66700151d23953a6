#pragma once
// Text rules of the library search: the full-text match expression built from what the user
// typed, Unicode word splitting and lowercasing, title normalisation and short snippets.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

// The most of a query the search looks at. Every word costs the full-text index a prefix scan and
// the facet and snippet matching a pass, so an unbounded paste could hold the read connection
// for minutes; nobody types more than this into a search field.
inline constexpr std::size_t kMaxSearchQueryBytes = 1024;
inline constexpr std::size_t kMaxSearchQueryWords = 64;

// The query up to the end of its last whole word within both limits; a first word longer than the
// byte limit is cut at the last character that fits. Only trailing white space is dropped from a
// query within the limits.
std::string_view bounded_search_query(std::string_view query);

// Pieces between runs of Unicode white space (NUL counts as white space); never empty.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Unicode scalar values in text (a stray byte counts as one).
std::size_t scalar_count(std::string_view text);

// Every word quoted as an FTS5 phrase, inner quotes doubled, and a word of two or more
// characters made a prefix query: `Café  demo` -> `"Café"* "demo"*`; `a` -> `"a"`.
// Empty when no word is left (blank text, or only double quotes).
std::string fts_match_expression(std::string_view query);
// The phrases of that expression, each as a MATCH text of its own, in order; the expression is
// them joined by one space.
std::vector<std::string> fts_match_phrases(std::string_view query);
// A word of that expression: its text without leading and trailing double quotes (never empty),
// and whether it is a prefix query.
struct MatchWord {
  std::string_view text;
  bool prefix = false;
};
std::vector<MatchWord> fts_match_words(std::string_view query);
// The text quoted as an FTS5 phrase, inner quotes doubled, starred when `prefix`.
std::string fts_phrase(std::string_view text, bool prefix);

// Words joined by one space, lowercased: how a title is compared with a query.
std::string normalise_for_title(std::string_view text);
// normalise_for_title(text) == key, without building the text's form when it is ASCII (the
// exact-title check runs over every candidate's title).
bool normalises_to(std::string_view text, std::string_view key);

// The text itself up to 160 characters, else its first 160 characters and "…".
std::string snippet_from_text(std::string_view text);

}  // namespace quorvane::core
