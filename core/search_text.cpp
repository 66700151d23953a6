/*
 * Turns typed text into the forms the library search needs: bounded queries, FTS5 phrases,
 * comparable titles and short snippets. The word and length rules all step through the text by
 * whole UTF-8 characters, so no cut falls inside one. Match words flow from the splitter through
 * quote trimming to quoting, and the expression is those phrases joined. The split words and the
 * bounded query are views into the caller's text, which must outlive them.
 */
#include "core/search_text.hpp"

#include <algorithm>

#include "core/unicode_case.hpp"
#include "core/utf8_text.hpp"

namespace quorvane::core {

namespace {

constexpr std::size_t kSnippetChars = 160;

// A NUL separates words as white space does: the full-text query syntax cannot carry one.
bool is_space_char(std::string_view character) {
  return character == std::string_view("\0", 1) || trim_unicode_whitespace(character).empty();
}

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = utf8_char_length(text, pos);
    if (is_space_char(text.substr(pos, length))) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string_view bounded_search_query(std::string_view query) {
  std::size_t words = 0;
  std::size_t kept = 0;  // the end of the last whole word
  bool in_word = false;
  for (std::size_t pos = 0; pos < query.size();) {
    const std::size_t length = utf8_char_length(query, pos);
    const bool space = is_space_char(query.substr(pos, length));
    if (space && in_word) kept = pos;
    // The 65th word ends the scan as it starts, and kept still marks the end of the 64th.
    if (!space && !in_word && words++ == kMaxSearchQueryWords) return query.substr(0, kept);
    in_word = !space;
    // A character ending past byte 1024 stops the scan. Inside the first word there is no earlier
    // end to fall back on, so the cut is at pos; a later word is dropped whole. A space just past
    // a word that ends at byte 1024 has already set kept to 1024.
    if (pos + length > kMaxSearchQueryBytes) return query.substr(0, in_word && words == 1 ? pos : kept);
    pos += length;
  }
  return in_word ? query : query.substr(0, kept);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += utf8_char_length(text, pos)) ++count;
  return count;
}

std::vector<MatchWord> fts_match_words(std::string_view query) {
  std::vector<MatchWord> words;
  for (std::string_view word : split_unicode_whitespace(query)) {
    while (!word.empty() && word.front() == '"') word.remove_prefix(1);
    while (!word.empty() && word.back() == '"') word.remove_suffix(1);
    // Counted in characters, not bytes, so a lone é gets no prefix star. A word of quotes alone is
    // empty by now and drops out.
    if (!word.empty()) words.push_back({word, scalar_count(word) > 1});
  }
  return words;
}

std::string fts_phrase(std::string_view text, bool prefix) {
  std::string phrase = "\"";
  for (char c : text) {
    // phrase_term undoes this doubling, so the two must change together.
    if (c == '"') phrase.push_back('"');
    phrase.push_back(c);
  }
  phrase.push_back('"');
  if (prefix) phrase.push_back('*');
  return phrase;
}

std::vector<std::string> fts_match_phrases(std::string_view query) {
  std::vector<std::string> phrases;
  for (const auto& word : fts_match_words(query)) phrases.push_back(fts_phrase(word.text, word.prefix));
  return phrases;
}

std::string fts_match_expression(std::string_view query) {
  std::string expression;
  for (const auto& phrase : fts_match_phrases(query)) {
    // FTS5 reads phrases side by side as an implicit AND, so a row must match them all.
    if (!expression.empty()) expression.push_back(' ');
    expression += phrase;
  }
  return expression;
}

std::string normalise_for_title(std::string_view text) {
  std::string joined;
  for (std::string_view word : split_unicode_whitespace(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return unicode_lower(joined);
}

bool normalises_to(std::string_view text, std::string_view key) {
  if (!std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return normalise_for_title(text) == key;
  }
  // Byte by byte: a run of white space between words is one space, letters are lowered.
  std::size_t at = 0;
  bool space_pending = false, in_text = false;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (is_space_char(text.substr(pos, 1))) {
      // False before the first word, so leading white space asks for no space in the key. Trailing
      // white space stays pending and is never compared: "A  b " matches "a b".
      space_pending = in_text;
      continue;
    }
    if (space_pending) {
      if (at >= key.size() || key[at] != ' ') return false;
      ++at;
      space_pending = false;
    }
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (at >= key.size() || key[at] != lower) return false;
    ++at;
    in_text = true;
  }
  // A key with more text left over is no match.
  return at == key.size();
}

std::string snippet_from_text(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < kSnippetChars && pos < text.size(); ++count) pos += utf8_char_length(text, pos);
  // A text of exactly 160 characters ends here too, without the ellipsis.
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "…";
}

}  // namespace quorvane::core
