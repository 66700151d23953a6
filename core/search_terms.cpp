#include "core/search_terms.hpp"

#include <sqlite3.h>

#include <optional>

#include "core/search_snippet.hpp"
#include "core/search_text.hpp"
#include "core/sql.hpp"

namespace quorvane::core {

namespace {

// One row per instance, so the first row of a term range comes without counting the term's rows
// (the per-term table counts every row of a term before it gives the term).
constexpr std::string_view kMakeTerms =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.media_fts_terms USING fts5vocab(main, media_fts, instance)";
constexpr std::string_view kFirstTerm = "SELECT term FROM temp.media_fts_terms WHERE term >= ?1 LIMIT 1";

// The tokens of `text` as media_fts's tokenizer (unicode61 without options, as the schema makes
// the table) gives them for a phrase of a query.
CoreResult<std::vector<std::string>> query_tokens(fts5_api* api, std::string_view text, bool prefix) {
  void* user_data = nullptr;
  fts5_tokenizer methods{};
  Fts5Tokenizer* tokenizer = nullptr;
  int rc = api->xFindTokenizer(api, "unicode61", &user_data, &methods);
  if (rc == SQLITE_OK) rc = methods.xCreate(user_data, nullptr, 0, &tokenizer);
  if (rc != SQLITE_OK) return core_fail(CoreError::sqlite(sqlite3_errstr(rc)));
  std::vector<std::string> tokens;
  rc = methods.xTokenize(tokenizer, &tokens, FTS5_TOKENIZE_QUERY | (prefix ? FTS5_TOKENIZE_PREFIX : 0), text.data(),
                         static_cast<int>(text.size()),
                         [](void* out, int, const char* token, int bytes, int, int) {
                           static_cast<std::vector<std::string>*>(out)->emplace_back(token,
                                                                                     static_cast<std::size_t>(bytes));
                           return SQLITE_OK;
                         });
  methods.xDelete(tokenizer);
  if (rc != SQLITE_OK) return core_fail(CoreError::sqlite(sqlite3_errstr(rc)));
  return tokens;
}

// The first term of the index at or after `from` in byte order, if any.
CoreResult<std::optional<std::string>> first_term_from(sqlite::Database& db, std::string_view from) {
  return sql::first_value<std::string>(db, kFirstTerm, from);
}

// The one term of the index that `prefix` begins, or none when it begins no term or several.
CoreResult<std::optional<std::string>> only_term_with(sqlite::Database& db, const std::string& prefix) {
  auto first = first_term_from(db, prefix);
  if (!first) return core_fail(first.error());
  if (!*first || !(*first)->starts_with(prefix)) return std::optional<std::string>();
  // The next term after it: the least string greater than the term is the term and a NUL byte.
  std::string after = **first;
  after.push_back('\0');
  auto second = first_term_from(db, after);
  if (!second) return core_fail(second.error());
  if (*second && (*second)->starts_with(prefix)) return std::optional<std::string>();
  return *first;
}

}  // namespace

CoreStatus install_term_lookup(sqlite::Database& db) {
  if (auto made = sql::execute(db, kMakeTerms); !made) return core_fail(made.error());
  return {};
}

CoreResult<std::vector<std::string>> indexed_match_phrases(sqlite::Database& db, std::string_view query) {
  std::vector<std::string> phrases;
  fts5_api* api = nullptr;
  for (const auto& word : fts_match_words(query)) {
    phrases.push_back(fts_phrase(word.text, word.prefix));
    if (!word.prefix) continue;
    if (!api) {
      auto found = full_text_api(db);
      if (!found) return core_fail(found.error());
      api = *found;
    }
    auto tokens = query_tokens(api, word.text, true);
    if (!tokens) return core_fail(tokens.error());
    // A phrase of several tokens is left as it is (only its last is a prefix), and so is one of
    // none, which matches nothing.
    if (tokens->size() != 1) continue;
    auto term = only_term_with(db, tokens->front());
    if (!term) return core_fail(term.error());
    if (!*term) continue;
    // Asked as a phrase, the term must come back from the tokenizer as itself.
    auto again = query_tokens(api, **term, false);
    if (!again) return core_fail(again.error());
    if (again->size() == 1 && again->front() == **term) phrases.back() = fts_phrase(**term, false);
  }
  return phrases;
}

CoreResult<std::optional<std::string>> phrase_term(sqlite::Database& db, std::string_view phrase) {
  // A quoted string (its quotes doubled inside) and nothing after it.
  if (phrase.size() < 2 || phrase.front() != '"' || phrase.back() != '"') return std::optional<std::string>();
  std::string text;
  for (std::size_t at = 1; at + 1 < phrase.size(); ++at) {
    if (phrase[at] == '"' && (at + 2 >= phrase.size() || phrase[++at] != '"')) return std::optional<std::string>();
    text.push_back(phrase[at]);
  }
  auto api = full_text_api(db);
  if (!api) return core_fail(api.error());
  auto tokens = query_tokens(*api, text, false);
  if (!tokens) return core_fail(tokens.error());
  if (tokens->size() != 1) return std::optional<std::string>();
  return std::optional<std::string>(std::move(tokens->front()));
}

std::string joined_phrases(const std::vector<std::string>& phrases) {
  std::string joined;
  for (const auto& phrase : phrases) {
    if (!joined.empty()) joined.push_back(' ');
    joined += phrase;
  }
  return joined;
}

}  // namespace quorvane::core
