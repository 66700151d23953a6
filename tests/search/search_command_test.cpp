/*
 * Drives the library search through the command dispatcher, so JSON arguments go in and JSON
 * answers come out. Each test seeds rows straight into the store, invokes `search_media` by name
 * and checks the reply text: key order, limits, argument errors, store errors and very long
 * queries. The commands have to be registered in SetUp before a test can invoke them.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "commands/command_fixture.hpp"
#include "commands/library_commands.hpp"
#include "commands/search_commands.hpp"
#include "core/sql.hpp"

namespace quorvane::testing {
namespace {

class SearchCommand : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    commands::register_search_commands(dispatcher_);
    commands::register_library_commands(dispatcher_);
  }

  // Writes the item and its full-text row but no transcript row, so a hit has text to quote and no
  // segments to take times from.
  void add_item(const std::string& id, const std::string& title, const std::string& transcript) {
    insert_media({.id = id, .title = title});
    auto done = store().write().with([&](sqlite::Database& db) {
      return core::sql::execute(db, "INSERT INTO media_fts (media_id, title, transcript) VALUES (?1, ?2, ?3)", id,
                                title, transcript);
    });
    ASSERT_TRUE(done) << done.error().text();
  }

  // A failed answer is recorded as a failure and counted as 0, so its error text is never measured
  // as if it were a list of hits.
  std::size_t hit_count(const std::string& args) {
    Answer answer = invoke("search_media", args);
    EXPECT_TRUE(answer.ok) << answer;
    return answer.ok ? nlohmann::json::parse(answer.json).size() : 0;
  }
};

TEST_F(SearchCommand, RepliesWithHitObjectsInTheirKeyOrder) {
  add_item("a", "Planning", "the roadmap for next year");
  Answer answer = invoke("search_media", R"({"query":"roadmap"})");
  ASSERT_TRUE(answer.ok) << answer;
  // The plain json type sorts object keys; only the ordered one keeps the order of the reply,
  // which is what this test compares.
  auto hits = nlohmann::ordered_json::parse(answer.json);
  ASSERT_EQ(hits.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : hits[0].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"item", "score", "snippet", "snippetMarked", "startMs", "endMs", "source"}));
  EXPECT_EQ(hits[0]["item"]["id"], "a");
  EXPECT_EQ(hits[0]["item"]["tagIds"], nlohmann::ordered_json::array());
  EXPECT_EQ(hits[0]["source"], "fts");
  EXPECT_EQ(hits[0]["snippet"], "the roadmap for next year");
  EXPECT_EQ(hits[0]["startMs"], nullptr);
  EXPECT_EQ(hits[0]["endMs"], nullptr);
}

TEST_F(SearchCommand, LimitIsOptionalAndDefaultsToThirty) {
  // Forty matches exceed every limit tried below, so each count shows the limit and not the size
  // of the library.
  for (int i = 0; i < 40; ++i) add_item("m" + std::to_string(i), "Weekly", "sync");
  EXPECT_EQ(hit_count(R"({"query":"weekly"})"), 30u);
  EXPECT_EQ(hit_count(R"({"query":"weekly","limit":null})"), 30u);
  // A limit of 0 is raised to 1 and does not mean an empty answer.
  EXPECT_EQ(hit_count(R"({"query":"weekly","limit":0})"), 1u);
  EXPECT_EQ(hit_count(R"({"query":"weekly","limit":35})"), 35u);
  EXPECT_EQ(hit_count(R"({"query":"   "})"), 0u);
}

TEST_F(SearchCommand, ArgumentErrorsUseTheDispatcherTexts) {
  struct Case {
    std::string args;
    std::string prefix;
  };
  // Where a case ends in a colon and a space, only the part before the parser's own message is
  // pinned down.
  const std::vector<Case> cases = {
      {"{}", "invalid args `query` for command `search_media`: command search_media missing required key query"},
      {R"({"q":"x"})",
       "invalid args `query` for command `search_media`: command search_media missing required key query"},
      {R"({"query":7})", "invalid args `query` for command `search_media`: "},
      {R"({"query":"x","limit":-1})", "invalid args `limit` for command `search_media`: "},
      {R"({"query":"x","limit":2.5})", "invalid args `limit` for command `search_media`: "},
      {R"({"query":"x","limit":"5"})", "invalid args `limit` for command `search_media`: "},
  };
  for (const auto& c : cases) {
    Answer answer = invoke("search_media", c.args);
    ASSERT_FALSE(answer.ok) << c.args;
    // An error answer is a JSON string, so it is parsed to drop the quotes and escapes before the
    // prefix is compared.
    const std::string text = nlohmann::json::parse(answer.json).get<std::string>();
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.args << " -> " << text;
  }
}

TEST_F(SearchCommand, StoreErrorsReachTheCaller) {
  add_item("a", "Planning", "roadmap");
  // The full-text row stays in place, so the query still has a match and the failure comes from
  // the missing tag table.
  auto dropped = store().write().with([](sqlite::Database& db) { return db.exec("DROP TABLE media_tags"); });
  ASSERT_TRUE(dropped);
  Answer answer = invoke("search_media", R"({"query":"roadmap"})");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, error("sqlite: no such table: media_tags").json);
}

TEST_F(SearchCommand, AMegabyteQueryIsCutToItsFirstWordsAndLeavesTheLibraryListable) {
  add_item("a", "Planning", "roadmap filler");
  // Every leading word matches; a word past the cut that matches nothing would empty the answer.
  std::string query = "roadmap";
  while (query.size() < (1u << 20)) query += " filler";
  query += " absent";
  // The lambda reads `query` by reference on another thread, so the string must stay unchanged
  // until `search.get()` returns. Meanwhile `list_media` is invoked from this thread and has to
  // succeed.
  auto search = std::async(std::launch::async,
                           [&] { return invoke("search_media", nlohmann::json{{"query", query}}.dump()); });
  Answer listed = invoke("list_media");
  EXPECT_TRUE(listed.ok) << listed;
  Answer answer = search.get();
  ASSERT_TRUE(answer.ok) << answer;
  auto hits = nlohmann::json::parse(answer.json);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["item"]["id"], "a");
}

}  // namespace
}  // namespace quorvane::testing
