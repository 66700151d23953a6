#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/search_snippet.hpp"
#include "core/search_text.hpp"
#include "core/sql.hpp"
#include "search/search_fixture.hpp"

namespace quorvane::testing {
namespace {

// The search's snippet function must give exactly what FTS5's snippet() gives for the same row,
// query and arguments: it only spares the second pass of the tokenizer. So must the snippets
// made later from the instances a query kept, which is how the search makes its page's.
class SearchSnippet : public SearchTest {
 protected:
  // snippet() with the search's arguments against kept_row_snippets for every matching row.
  void expect_same_when_kept(const std::string& query, const core::SnippetMarks& marks) {
    const std::string expression = core::fts_match_expression(query);
    const std::string arguments = "-1, ?2, ?3, ?4, ?5";
    std::map<std::int64_t, std::optional<std::string>> want;
    std::vector<core::KeptRow> kept;
    auto read = store().read().with([&](sqlite::Database& db) -> core::CoreStatus {
      auto rows = core::sql::each_row(
          db,
          "SELECT rowid, snippet(media_fts, " + arguments + "), " + std::string(core::kInstancesFunction) +
              "(media_fts) FROM media_fts WHERE media_fts MATCH ?1",
          [&](sqlite::Statement& row) {
            want[row.get<std::int64_t>(0)] = row.get<std::optional<std::string>>(1);
            kept.push_back({row.get<std::int64_t>(0), row.get<sqlite::Blob>(2)});
          },
          expression, std::string(marks.open), std::string(marks.close), std::string(marks.ellipsis),
          static_cast<std::int64_t>(marks.tokens));
      if (!rows) return rows;
      auto made = core::kept_row_snippets(db, kept, marks);
      if (!made) return core::core_fail(made.error());
      EXPECT_FALSE(want.empty()) << query;
      for (const auto& [rowid, snippet] : want) {
        auto found = made->find(rowid);
        EXPECT_EQ(found == made->end() ? std::nullopt : std::optional(found->second), snippet)
            << "row " << rowid << ", query " << query << ", tokens " << marks.tokens;
      }
      return {};
    });
    ASSERT_TRUE(read) << read.error().text();
  }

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

template <typename Add>
void add_items(Add add) {
  const std::string filler = words(60, "filler");
  std::string every_ascii;
  for (int c = 1; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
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
      // Every ASCII character between the words; and text that turns to other scripts late.
      {"ascii", "M", "x" + every_ascii + "budget" + every_ascii + "0review_9" + every_ascii + filler},
      {"late-unicode", "N", filler + " budget review " + filler + " ünïcødé budget"},
  };
  for (const auto& item : items) {
    add({.id = item.id, .title = item.title, .transcript = item.transcript});
  }
}

const std::vector<std::string> kQueries = {"budget", "review", "budget review", "bud rev", "\"budget review\"",
                                           "budget-review", "b", "café", "numbers budget review", "0review"};

TEST_F(SearchSnippet, GivesWhatFtsSnippetGivesForEveryRow) {
  add_items([this](const NewItem& item) { add_item(item); });

  const auto& queries = kQueries;
  const std::vector<std::string> arguments = {
      "-1, '\xEE\x80\x80', '\xEE\x80\x81', '…', 12", "1, '[', ']', '...', 12", "0, '<', '>', '~', 4",
      "-1, '', '', '', 1",  "-1, '<b>', '</b>', '…', 64", "-1, '(', ')', '.', 5"};
  for (const auto& query : queries) {
    for (const auto& argument : arguments) expect_same(query, argument);
  }
}

TEST_F(SearchSnippet, KeptInstancesGiveTheQuerysSnippetsLater) {
  add_items([this](const NewItem& item) { add_item(item); });
  add_item({.id = "no-title", .title = std::nullopt, .transcript = "budget review"});
  for (const auto& query : kQueries) {
    for (const core::SnippetMarks marks : {core::SnippetMarks{"\xEE\x80\x80", "\xEE\x80\x81", "…", 12},
                                           core::SnippetMarks{"<b>", "</b>", "...", 1},
                                           core::SnippetMarks{"[", "]", "", 64}}) {
      expect_same_when_kept(query, marks);
    }
  }
}

// Kept instances that are not what the query gave, or a row without its stored text, are
// corrupt, not an empty snippet.
TEST_F(SearchSnippet, KeptInstancesOfNoRowFail) {
  add_item({.id = "x", .title = "T", .transcript = "budget review"});
  auto made = store().read().with([&](sqlite::Database& db) {
    return core::kept_row_snippets(db, {{1, sqlite::Blob{1, 2, 3}}}, {"[", "]", "…", 12});
  });
  EXPECT_FALSE(made);
  auto missing = store().read().with([&](sqlite::Database& db) {
    std::vector<core::KeptRow> kept;
    auto rows = core::sql::each_row(
        db,
        "SELECT " + std::string(core::kInstancesFunction) + "(media_fts) FROM media_fts WHERE media_fts MATCH 'budget'",
        [&](sqlite::Statement& row) { kept.push_back({9999, row.get<sqlite::Blob>(0)}); });
    EXPECT_TRUE(rows);
    return core::kept_row_snippets(db, kept, {"[", "]", "…", 12});
  });
  EXPECT_FALSE(missing);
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

// A size record read as a row's length: the sum of one varint per column, as the column sizes
// give it, and every record FTS5 would call corrupt refused.
TEST(SizeRecord, RowLengthIsTheColumnSizesSummedAndRefusesWhatTheyRefuse) {
  struct Case {
    std::vector<unsigned char> record;
    std::optional<std::uint32_t> length;
  };
  const std::vector<Case> cases = {
      {{0x00, 0x02, 0x0C}, 14},
      {{0x81, 0x00, 0x05, 0x82, 0x2C}, 128 + 5 + 300},  // two-byte sizes on both sides of a short one
      {{0x81, 0x80, 0x00, 0x00, 0x7F}, 16384 + 127},    // three bytes
      {{0x01, 0x02}, std::nullopt},                     // a column short
      {{0x01, 0x02, 0x03, 0x04}, std::nullopt},         // a byte over
      {{0x01, 0x02, 0x81}, std::nullopt},               // the last size cut off
      {{}, std::nullopt},
  };
  for (const auto& [record, length] : cases) {
    std::uint32_t read = 0;
    std::vector<int> sizes;
    const bool whole = core::read_row_length(record.data(), static_cast<int>(record.size()), 3, read);
    ASSERT_EQ(whole, core::read_column_sizes(record.data(), static_cast<int>(record.size()), 3, sizes));
    ASSERT_EQ(whole, length.has_value()) << record.size();
    if (!length) continue;
    EXPECT_EQ(read, *length);
    std::uint32_t summed = 0;
    for (const int size : sizes) summed += static_cast<std::uint32_t>(size);
    EXPECT_EQ(read, summed);
  }
}

}  // namespace
}  // namespace quorvane::testing
