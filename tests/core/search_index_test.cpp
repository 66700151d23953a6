// Full-text rows and transcript chunks: cutting at the byte cap, segment joining, and the
// start-up backfill.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <stop_token>

#include <nlohmann/json.hpp>

#include "core/search_index.hpp"
#include "runtime/log.hpp"
#include "core/store_fixture.hpp"

namespace quorvane::core {
namespace {

using testing::MediaRow;
using testing::StoreTest;

std::string letters(std::size_t bytes, char c = 'a') { return std::string(bytes, c); }

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string segments(const std::vector<std::tuple<int, int, std::string>>& list) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [start, end, text] : list) array.push_back({{"startMs", start}, {"endMs", end}, {"text", text}});
  return array.dump();
}

bool starts_inside_a_character(const std::string& piece) {
  return !piece.empty() && (static_cast<unsigned char>(piece[0]) & 0xC0) == 0x80;
}

TEST(SplitChunkText, CutsAtTheByteCapBetweenCharacters) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::size_t> piece_bytes;
  };
  const std::vector<Case> cases = {
      {"ascii exactly at the cap", letters(1400), {1400}},
      {"ascii one over", letters(1401), {1400, 1}},
      {"three-byte characters stop at 1398", repeat("€", 500), {1398, 102}},
      {"two-byte characters fill the cap", repeat("é", 701), {1400, 2}},
      {"four-byte characters fill the cap", repeat("😀", 351), {1400, 4}},
      {"one ascii byte then three-byte characters", "a" + repeat("€", 467), {1399, 3}},
      {"empty", "", {}},
      {"white space only", "  \n\t\u3000 ", {}},
      {"a white-space piece is dropped", letters(1400) + std::string(1400, ' '), {1400}},
  };
  for (const auto& c : cases) {
    auto pieces = split_chunk_text(c.text);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& piece : pieces) {
      sizes.push_back(piece.size());
      EXPECT_FALSE(starts_inside_a_character(piece)) << c.name;
      joined += piece;
    }
    EXPECT_EQ(sizes, c.piece_bytes) << c.name;
    if (!c.piece_bytes.empty() && c.name.find("dropped") == std::string::npos) {
      EXPECT_EQ(joined, c.text) << c.name;
    }
  }
  // Pieces keep their white space.
  EXPECT_EQ(split_chunk_text("  padded  "), std::vector<std::string>{"  padded  "});
}

TEST(CutTranscriptChunks, JoinsSegmentsUpToTheCap) {
  struct Case {
    std::string name;
    std::vector<std::tuple<int, int, std::string>> segs;
    std::vector<Chunk> expected;
  };
  const std::string s600 = letters(600), t600 = letters(600, 'b'), u300 = letters(300, 'c');
  const std::string long3000 = letters(3000, 'L');
  const std::vector<Case> cases = {
      {"600 + 600 join, 300 does not fit",
       {{0, 10, s600}, {10, 20, t600}, {20, 30, u300}},
       {{s600 + " " + t600, 0, 20}, {u300, 20, 30}}},
      {"700 + 699 make exactly 1400", {{0, 1, letters(700)}, {1, 2, letters(699)}}, {{letters(700) + " " + letters(699), 0, 2}}},
      {"700 + 700 do not fit", {{0, 1, letters(700)}, {1, 2, letters(700)}}, {{letters(700), 0, 1}, {letters(700), 1, 2}}},
      {"a long segment is cut into pieces with its own span",
       {{0, 5, "first"}, {5, 50, long3000}, {50, 55, "last"}},
       {{"first", 0, 5}, {letters(1400, 'L'), 5, 50}, {letters(1400, 'L'), 5, 50}, {letters(200, 'L'), 5, 50},
        {"last", 50, 55}}},
      {"texts are trimmed and blank segments skipped",
       {{0, 1, "  one \n"}, {1, 2, " \t "}, {2, 3, "\u00a0two"}},
       {{"one two", 0, 3}}},
      {"only white space gives nothing", {{0, 1, "  "}, {1, 2, "\n"}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_transcript_chunks("ignored plain text", segments(c.segs)), c.expected) << c.name;
  }
}

TEST(CutTranscriptChunks, FallsBackToThePlainTextWhenSegmentsDoNotRead) {
  const std::string plain = "  " + letters(1500) + "  ";
  const std::vector<Chunk> plain_chunks = {{letters(1400), {}, {}}, {letters(100), {}, {}}};
  struct Case {
    std::string name;
    std::optional<std::string> segments_json;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt},
      {"empty list", "[]"},
      {"not an array", "{\"startMs\": 0}"},
      {"not JSON", "segments"},
      {"an element lacks a key", R"([{"startMs": 0, "endMs": 1, "text": "a"}, {"startMs": 1, "text": "b"}])"},
      {"a repeated key", R"([{"startMs": 0, "startMs": 1, "endMs": 1, "text": "a"}])"},
      {"a time that is not an integer", R"([{"startMs": 0.5, "endMs": 1, "text": "a"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_transcript_chunks(plain, c.segments_json), plain_chunks) << c.name;

  // Array elements and extra keys read fine.
  EXPECT_EQ(cut_transcript_chunks("x", R"([[0, 5, "a"], {"startMs": 5, "endMs": 9, "text": "b", "speaker": 1}])"),
            (std::vector<Chunk>{{"a b", 0, 9}}));
}

TEST_F(StoreTest, ChunkRowsAreNumberedAndNeedEmbedding) {
  auto rebuilt = store().write().with([](sqlite::Database& db) {
    auto first = rebuild_transcript_chunks(db, "m1", letters(1500), std::nullopt);
    if (!first) return first;
    return rebuild_transcript_chunks(db, "m1", letters(3000), std::nullopt);  // replaces, never adds
  });
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_chunks WHERE media_id = 'm1'"), 3);
  EXPECT_EQ(count("SELECT group_concat(chunk_ix) = '0,1,2' FROM (SELECT chunk_ix FROM media_chunks ORDER BY chunk_ix)"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_chunks WHERE needs_embedding = 1 AND embedding IS NULL AND start_ms IS "
                  "NULL AND end_ms IS NULL"),
            3);
}

TEST_F(StoreTest, FullTextRowIsReplacedAndNeverNull) {
  auto indexed = store().write().with([](sqlite::Database& db) {
    auto first = reindex_fts_row(db, "m1", std::nullopt, "words");
    if (!first) return first;
    return reindex_fts_row(db, "m1", std::nullopt, std::nullopt);
  });
  ASSERT_TRUE(indexed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts WHERE media_id = 'm1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts WHERE media_id = 'm1' AND title = '' AND transcript = ''"), 1);
}

TEST_F(StoreTest, BackfillChunksLiveTranscriptsOfLiveItemsOnly) {
  insert_media({.id = "live", .title = "Live one"});
  insert_media({.id = "trashed", .deleted_at = "2024-02-02 00:00:00"});
  insert_media({.id = "blank"});
  insert_media({.id = "done"});
  exec("INSERT INTO transcripts (id, media_id, text, segments_json, created_at, updated_at) VALUES "
       "('t1', 'live', 'ignored', '[{\"startMs\":1,\"endMs\":2,\"text\":\"hello\"}]', 'x', 'x'),"
       "('t0', 'live', 'old words', NULL, 'x', 'x'),"
       "('t2', 'trashed', 'trashed words', NULL, 'x', 'x'),"
       "('t3', 'blank', '   ', NULL, 'x', 'x'),"
       "('t4', 'done', 'already chunked', NULL, 'x', 'x')");
  exec("UPDATE transcripts SET deleted_at = 'x' WHERE id = 't0'");
  // Chunks of ids without a transcript sort between and after the others.
  exec("INSERT INTO media_chunks (id, media_id, chunk_ix, text) VALUES ('c', 'done', 0, 'kept'), "
       "('c0', 'above', 0, 'x'), ('c1', 'earlier', 0, 'x'), ('c2', 'zzz', 0, 'x')");
  exec("INSERT INTO media_fts (media_id, title, transcript) VALUES ('vanished', 't', 'x')");

  ASSERT_TRUE(backfill_transcript_chunks(store()));
  EXPECT_EQ(text("SELECT text || '/' || start_ms || '/' || end_ms FROM media_chunks WHERE media_id = 'live'"),
            "hello/1/2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_chunks WHERE media_id IN ('trashed', 'blank')"), 0);
  EXPECT_EQ(text("SELECT text FROM media_chunks WHERE media_id = 'done'"), "kept");
  // The full-text table now matches the live items: stale rows gone, missing rows added.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts WHERE media_id = 'vanished'"), 0);
  EXPECT_EQ(text("SELECT title || '|' || transcript FROM media_fts WHERE media_id = 'live'"), "Live one|ignored");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts WHERE media_id = 'trashed'"), 0);
}

// The full-text reconcile against the two statements it stands for, run on the same rows: what
// each leaves in media_fts, as quoted media id, title and transcript in order.
TEST_F(StoreTest, ReconcileLeavesWhatTheTwoStatementsLeave) {
  const std::string item = "INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, created_at, updated_at, "
                           "deleted_at) VALUES ";
  const std::string row = "INSERT INTO media_fts (media_id, title, transcript) VALUES ";
  struct Case {
    const char* name;
    std::string rows;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"stale rows go, live items get theirs, trashed items keep theirs",
       item + "('a', 's', 'a', 'video', 'm', 'A', 'x', 'x', NULL), ('b', 's', 'b', 'video', 'm', 'B', 'x', 'x', 'x'),"
              "('c', 's', 'c', 'video', 'm', NULL, 'x', 'x', NULL), ('d', 's', 'd', 'video', 'm', 'D', 'x', 'x', NULL),"
              "('e', 's', 'e', 'video', 'm', 'E', 'x', 'x', 'x');" +
           "INSERT INTO transcripts (id, media_id, text, created_at, updated_at, deleted_at) VALUES "
           "('t1', 'a', 'words a', 'x', 'x', NULL), ('t2', 'a', 'old', 'x', 'x', 'x'), ('t3', 'c', 'words c', 'x', 'x', NULL);" +
           row + "('b', 'B', ''), ('x', 'X', ''), ('x', 'X', 'again'), ('d', 'D', 'kept'), ('d', 'D', 'twice');",
       "'a'|A|words a;'b'|B|;'c'||words c;'d'|D|kept;'d'|D|twice"},
      {"a row without a media id stays beside items",
       item + "('a', 's', 'a', 'video', 'm', 'A', 'x', 'x', NULL);" + row + "(NULL, 'n', ''), ('a', 'A', '');",
       "'a'|A|;NULL|n|"},
      {"a library without items keeps no row", row + "(NULL, 'n', ''), ('z', 'Z', '');", ""},
      {"a number is no text id",
       item + "('5', 's', '5', 'video', 'm', 'Five', 'x', 'x', NULL), ('6', 's', '6', 'video', 'm', 'Six', 'x', 'x', NULL);" +
           row + "(5, 'five', ''), (7, 'seven', '');",
       "'5'|Five|;'6'|Six|"},
  };
  const std::string left_query =
      "SELECT COALESCE(group_concat(r, ';'), '') FROM "
      "(SELECT quote(media_id) || '|' || title || '|' || transcript AS r FROM media_fts ORDER BY 1)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM media_fts; DELETE FROM transcripts; DELETE FROM media_items;" + c.rows);
    exec("SAVEPOINT reference;"
         "DELETE FROM media_fts\n         WHERE media_id NOT IN (SELECT id FROM media_items);"
         "INSERT INTO media_fts (media_id, title, transcript)\n"
         "         SELECT m.id, COALESCE(m.title, ''), COALESCE(t.text, '')\n"
         "         FROM media_items m\n"
         "         LEFT JOIN transcripts t ON t.media_id = m.id AND t.deleted_at IS NULL\n"
         "         WHERE m.deleted_at IS NULL\n"
         "           AND NOT EXISTS (SELECT 1 FROM media_fts f WHERE f.media_id = m.id)");
    const auto reference = text(left_query);
    exec("ROLLBACK TO reference; RELEASE reference");
    ASSERT_TRUE(store().write().with([](sqlite::Database& db) { return reconcile_media_fts(db); }));
    EXPECT_EQ(text(left_query), reference);
    EXPECT_EQ(text(left_query), c.left);
  }
}

TEST_F(StoreTest, BackfillLogsAFailingItemAndGoesOn) {
  insert_media({.id = "bad"});
  insert_media({.id = "good"});
  exec("INSERT INTO transcripts (id, media_id, text, created_at, updated_at) VALUES "
       "('t1', 'bad', 'refused', 'x', 'x'), ('t2', 'good', 'fine', 'x', 'x')");
  exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON media_chunks WHEN NEW.media_id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  std::vector<std::string> lines;
  logging::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto done = backfill_transcript_chunks(store());
  logging::set_sink({});
  ASSERT_TRUE(done);
  EXPECT_EQ(lines, std::vector<std::string>{"quorvane-core: chunk backfill failed for bad: sqlite: injected\n"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_chunks WHERE media_id = 'good'"), 1);
}

TEST_F(StoreTest, BackfillStopsWhenItsQueryFails) {
  exec("DROP TABLE media_fts; CREATE TABLE media_fts (other TEXT)");
  auto done = backfill_transcript_chunks(store());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "sqlite: no such table: media_fts_content");
}

// A quit asks the backfill to stop: the items not yet cut stay for the next start.
TEST_F(StoreTest, BackfillEndsBetweenItemsWhenAskedToStop) {
  insert_media({.id = "first"});
  insert_media({.id = "second"});
  exec("INSERT INTO transcripts (id, media_id, text, created_at, updated_at) VALUES "
       "('t1', 'first', 'one', 'x', 'x'), ('t2', 'second', 'two', 'x', 'x')");
  // The quit comes while the first item's chunk is written.
  std::stop_source quit;
  ASSERT_EQ(sqlite3_create_function(store().write().with([](sqlite::Database& db) { return db.handle(); }), "quit_now",
                                    0, SQLITE_UTF8, &quit,
                                    [](sqlite3_context* context, int, sqlite3_value**) {
                                      static_cast<std::stop_source*>(sqlite3_user_data(context))->request_stop();
                                    },
                                    nullptr, nullptr),
            SQLITE_OK);
  exec("CREATE TEMP TRIGGER quit_after_one AFTER INSERT ON media_chunks BEGIN SELECT quit_now(); END");
  ASSERT_TRUE(backfill_transcript_chunks(store(), quit.get_token()));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT media_id) FROM media_chunks"), 1);
  // The full-text rows were reconciled before the first item.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts"), 2);
}

}  // namespace
}  // namespace quorvane::core
