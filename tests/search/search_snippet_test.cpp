#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/search_snippet.hpp"
#include "core/search_text.hpp"
#include "core/sql.hpp"
#include "search/search_fixture.hpp"

namespace quorvane::testing {
namespace {

// The search's snippet function must give exactly what FTS5's snippet() gives for the same row,
// query and arguments: it only spares the second pass of the tokenizer.
class SearchSnippet : public SearchTest {
 protected:
  // Both snippets of every matching row, by media id.
  void expect_same(const std::string& query, const std::string& arguments) {
    const std::string expression = core::fts_match_expression(query);
    const std::string statement = "SELECT media_id, snippet(media_fts, " + arguments + "), " +
                                  std::string(core::kSnippetFunction) + "(media_fts, " + arguments +
                                  ") FROM media_fts WHERE media_fts MATCH ?1";
    int rows = 0;
    auto read = store().read().with([&](sqlite::Database& db) {
      return core::sql::each_row(
          db, statement,
          [&](sqlite::Statement& row) {
            ++rows;
            EXPECT_EQ(row.get<std::string>(2), row.get<std::string>(1))
                << "row " << row.get<std::string>(0) << ", query " << query << ", arguments " << arguments;
          },
          expression);
    });
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_GT(rows, 0) << query;
  }
};

std::string words(int count, const std::string& word) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + word + std::to_string(i);
  return text;
}

TEST_F(SearchSnippet, GivesWhatFtsSnippetGivesForEveryRow) {
  const std::string filler = words(60, "filler");
  struct Item {
    std::string id, title, transcript;
  } const items[] = {
      {"short", "Weekly sync", "budget review"},
      {"title-only", "Budget Review notes", "nothing of the query here at all"},
      {"start", "A", "budget review " + filler},
      {"end", "B", filler + " budget review"},
      {"middle", "C", filler + " the budget came up. Review: " + filler},
      {"sentences", "D", "First part. " + filler + ". Then the budget. " + filler + ": review of the budget numbers"},
      {"spread", "E", "budget " + filler + " review " + filler + " budget review budget"},
      {"many", "F", words(30, "budget") + " " + words(30, "review")},
      {"punctuated", "G", "budget, review; budget... (review) \"budget\" review\tbudget\nreview\r\n" + filler},
      {"unicode", "Café budgétaire", "Le BUDGET révisé, review des coûts " + filler + " à la fin budget"},
      {"hyphen", "H", filler + " the budget-review meeting " + filler},
      {"twelve", "I", "one two three four five six seven budget nine ten eleven review"},
      {"thirteen", "J", "one two three four five six seven budget nine ten eleven review thirteen"},
      // The last sentence mark long before the matches, and none at all before a late match.
      {"late", "K", "Opening words. Then: " + filler + " budget " + filler + " review budget " + filler},
      {"unmarked-late", "L", filler + " " + filler + " review " + filler + " budget review"},
  };
  for (const auto& item : items) add_item({.id = item.id, .title = item.title, .transcript = item.transcript});

  const std::vector<std::string> queries = {"budget", "review", "budget review", "bud rev", "\"budget review\"",
                                            "budget-review", "b", "café", "numbers budget review"};
  const std::vector<std::string> arguments = {
      "-1, '\xEE\x80\x80', '\xEE\x80\x81', '…', 12", "1, '[', ']', '...', 12", "0, '<', '>', '~', 4",
      "-1, '', '', '', 1",  "-1, '<b>', '</b>', '…', 64", "-1, '(', ')', '.', 5"};
  for (const auto& query : queries) {
    for (const auto& argument : arguments) expect_same(query, argument);
  }
}

TEST_F(SearchSnippet, RejectsWhatFtsSnippetRejects) {
  add_item({.id = "x", .title = "T", .transcript = "budget review"});
  const std::string expression = core::fts_match_expression("budget");
  for (const std::string arguments : {"-1, '[', ']', '…', 0", "-1, '[', ']', '…', 65", "-1, '[', ']', '…'"}) {
    auto read = store().read().with([&](sqlite::Database& db) {
      return core::sql::each_row(
          db, "SELECT " + std::string(core::kSnippetFunction) + "(media_fts, " + arguments +
                  ") FROM media_fts WHERE media_fts MATCH ?1",
          [](sqlite::Statement&) {}, expression);
    });
    EXPECT_FALSE(read) << arguments;
  }
}

}  // namespace
}  // namespace quorvane::testing
