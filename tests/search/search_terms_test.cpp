#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/search_terms.hpp"
#include "core/search_text.hpp"
#include "core/sql.hpp"
#include "search/search_fixture.hpp"

namespace quorvane::testing {
namespace {

class SearchTerms : public SearchTest {
 protected:
  std::vector<std::string> phrases(const std::string& query) {
    auto read = store().read().with([&](sqlite::Database& db) { return core::indexed_match_phrases(db, query); });
    EXPECT_TRUE(read) << read.error().text();
    return read ? *read : std::vector<std::string>{};
  }

  // Every match of a MATCH text in bm25() order (equal scores in rowid order): its item, the
  // score's bits, and the snippet and highlight FTS5 makes of its instances.
  using Matches = std::vector<std::tuple<std::string, std::uint64_t, std::string, std::string>>;
  Matches matches(const std::string& expression) {
    Matches out;
    auto read = store().read().with([&](sqlite::Database& db) {
      return core::sql::each_row(
          db,
          "SELECT media_id, bm25(media_fts), snippet(media_fts, -1, '[', ']', '…', 6), "
          "highlight(media_fts, 2, '[', ']') FROM media_fts WHERE media_fts MATCH ?1 ORDER BY bm25(media_fts), rowid",
          [&](sqlite::Statement& row) {
            out.emplace_back(row.get<std::string>(0), std::bit_cast<std::uint64_t>(row.get<double>(1)),
                             row.get<std::string>(2), row.get<std::string>(3));
          },
          expression);
    });
    EXPECT_TRUE(read) << read.error().text();
    return out;
  }
};

// A prefix the index holds as exactly one term (in either column, folded as the tokenizer folds)
// is asked as that term; a prefix of several terms, of none, a phrase of several tokens and a
// word of one character stay as the query has them.
TEST_F(SearchTerms, APrefixOfOneTermIsAskedAsThatTerm) {
  add_item({.id = "a", .title = "Quarterly", .transcript = "budget budgetary review reviews zebra zebu"});
  add_item({.id = "b", .title = "Notes", .transcript = "Café e-mail it's a budget"});
  const struct {
    std::string query, phrases;
  } cases[] = {
      {"reviews", "\"reviews\""},            // the whole word, one term
      {"zebr", "\"zebra\""},                 // a longer term
      {"quart", "\"quarterly\""},            // from the title
      {"CAFÉ caf", "\"cafe\" \"cafe\""},     // folded and without its accent
      {"budget", "\"budget\"*"},             // budget, budgetary
      {"review", "\"review\"*"},             // review, reviews
      {"zeb", "\"zeb\"*"},                   // zebra, zebu
      {"qq zz", "\"qq\"* \"zz\"*"},          // no term; past every term
      {"e-mail", "\"e-mail\"*"},             // two tokens
      {"it's", "\"it's\"*"},                 // two tokens
      {"a notes", "\"a\" \"notes\""},        // one character is no prefix
      {"\"zebr\" x", "\"zebra\" \"x\""},     // quotes trimmed as the expression trims them
  };
  for (const auto& c : cases) EXPECT_EQ(core::joined_phrases(phrases(c.query)), c.phrases) << c.query;
  EXPECT_TRUE(phrases("  \"\" ").empty());

  // A second term with the prefix, added later, makes it a prefix again.
  add_item({.id = "c", .title = "T", .transcript = "reviewsnippets zebras"});
  EXPECT_EQ(core::joined_phrases(phrases("reviews zebr")), "\"reviews\"* \"zebr\"*");
}

// The phrases as asked find the same rows as the query's own prefixes, with the same scores,
// snippets and highlights.
TEST_F(SearchTerms, AskedPhrasesFindAndRankAsTheQuerysOwn) {
  const char* const words[] = {"budget", "review", "reviewer", "quarter", "numbers", "naïve", "launch"};
  for (int i = 0; i < 40; ++i) {
    std::string text;
    for (int w = 0; w < 3 + i % 9; ++w) text += std::string(w ? " " : "") + words[(i * 3 + w * w) % 7];
    add_item({.id = "item-" + std::to_string(i), .title = i % 4 ? "Talk" : "Budget talk", .transcript = text});
  }
  for (const std::string query :
       {"budget", "budget numbers", "quarter launch", "naive", "NAÏVE budget", "reviewer", "revi", "talk budget"}) {
    const std::string own = core::fts_match_expression(query);
    const std::string asked = core::joined_phrases(phrases(query));
    const Matches want = matches(own);
    EXPECT_FALSE(want.empty()) << query;
    EXPECT_EQ(matches(asked), want) << query << " asked as " << asked;
  }
  EXPECT_NE(core::joined_phrases(phrases("budget numbers")), core::fts_match_expression("budget numbers"));
}

// The one term a phrase asks, as the tokenizer folds it: none for a prefix, a phrase of several
// tokens or none, or a text that is not one quoted phrase.
TEST_F(SearchTerms, APhrasesOneTermIsItsTokenFolded) {
  const struct {
    std::string phrase;
    std::optional<std::string> term;
  } cases[] = {
      {"\"budget\"", "budget"},
      {"\"CAFÉ\"", "cafe"},
      {"\" zebra \"", "zebra"},
      {"\"budget\"*", std::nullopt},  // a prefix
      {"\"e-mail\"", std::nullopt},   // two tokens
      {"\"...\"", std::nullopt},      // none
      {"\"\"", std::nullopt},
      {"\"a\"\"b\"", std::nullopt},   // a quote inside makes two tokens
      {"\"a\"b\"", std::nullopt},     // not one phrase
      {"budget", std::nullopt},
  };
  for (const auto& [phrase, term] : cases) {
    auto found = store().read().with([&](sqlite::Database& db) { return core::phrase_term(db, phrase); });
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, term) << phrase;
  }
}

// On a large library (a row far out in the rowids) the search asks the index's terms, and follows
// each commit: a word that gets a second term with its prefix is a prefix again at the next search.
TEST_F(SearchTerms, ALargeLibrarysSearchFollowsTheTermsOfEachCommit) {
  for (int i = 0; i < 12; ++i) {
    add_item({.id = "item-" + std::to_string(i),
              .title = "Item",
              .transcript = i % 3 ? "the budget review of " + std::to_string(i) : "budget notes"});
  }
  write("DELETE FROM media_fts WHERE media_id = 'item-11'");
  write(
      "INSERT INTO media_fts (rowid, media_id, title, transcript) "
      "VALUES (900000, 'item-11', 'Item', 'budget review far out')");
  auto expect_own_order = [&](const std::string& query, const std::string& step) {
    std::vector<std::string> want;
    for (const auto& match : matches(core::fts_match_expression(query))) want.push_back(std::get<0>(match));
    ASSERT_FALSE(want.empty()) << step;
    EXPECT_EQ(ids(search(query)), want) << query << ", " << step;
  };
  expect_own_order("budget review", "one term each");
  add_item({.id = "plural", .title = "Item", .transcript = "two budgets reviewed"});
  expect_own_order("budget review", "a second term each");
  write("DELETE FROM media_fts WHERE media_id = 'plural'");
  write("DELETE FROM transcripts WHERE media_id = 'plural'");
  write("DELETE FROM media_items WHERE id = 'plural'");
  expect_own_order("budget review", "one term each again");
  expect_own_order("budg", "a longer term");
}

}  // namespace
}  // namespace quorvane::testing
