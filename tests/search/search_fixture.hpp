/*
 * Gives search tests a store they can fill by hand and an embedder whose answers they choose. A
 * test adds items first, then chunks, tags or speaker names that refer to them, and calls
 * `search`, which runs the hybrid search and returns plain hits. The fixture and every embedder
 * made by the factory share one table, so vectors entered in `table_` are what the model answers
 * with. Helpers report a failed write as a test failure.
 */
#pragma once
// A library on a real app.db with helpers that write the rows the search reads (items, their
// full-text rows, transcripts, chunk vectors, tags, speaker names), and a sentence embedder
// that answers from a table of known vectors.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/embedding_store.hpp"
#include "core/search.hpp"
#include "core/store_fixture.hpp"
#include "core/tags.hpp"

namespace quorvane::testing {

// Known texts get their vectors; texts in `failing` (or unknown ones) fail.
class TableEmbedder : public core::SentenceEmbedder {
 public:
  // Shared by all embedders of a factory; `embed` holds the mutex for the whole batch, covering
  // both the lookups and the call log.
  struct Table {
    std::mutex mutex;
    std::map<std::string, std::vector<float>> vectors;
    std::set<std::string> failing;
    std::vector<std::string> calls;
  };
  explicit TableEmbedder(std::shared_ptr<Table> table) : table_(std::move(table)) {}

  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::lock_guard lock(table_->mutex);
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) {
      // Logged before the lookup, so a text that fails is in `calls` too. The first failure ends
      // the batch, and later texts are neither logged nor embedded.
      table_->calls.push_back(text);
      auto found = table_->vectors.find(text);
      if (table_->failing.contains(text) || found == table_->vectors.end()) return fail("cannot embed `" + text + "`");
      out.push_back(found->second);
    }
    return out;
  }

 private:
  std::shared_ptr<Table> table_;
};

// Each call makes a new embedder over the same table, because the lambda holds its own shared
// pointer to it.
inline core::EmbedderFactory table_factory(std::shared_ptr<TableEmbedder::Table> table) {
  return [table]() -> Result<std::unique_ptr<core::SentenceEmbedder>> {
    return std::unique_ptr<core::SentenceEmbedder>(std::make_unique<TableEmbedder>(table));
  };
}

struct NewItem {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> transcript;  // also the full-text row's text
  std::optional<std::string> segments_json;
  std::string created_at = "2024-01-01 10:00:00";
};

class SearchTest : public StoreTest {
 protected:
  // The item, its full-text row and (with a transcript) its live transcript row.
  void add_item(const NewItem& item) {
    insert_media({.id = item.id, .created_at = item.created_at, .title = item.title});
    write("INSERT INTO media_fts (media_id, title, transcript) VALUES (?1, ?2, ?3)", item.id, item.title.value_or(""),
          item.transcript.value_or(""));
    if (item.transcript) {
      // The transcript id is derived from the item id: item `a` gets `tr-a`. Without a transcript
      // no row is written and `segments_json` is ignored.
      write(
          "INSERT INTO transcripts (id, media_id, text, segments_json, created_at, updated_at) "
          "VALUES ('tr-' || ?1, ?1, ?2, ?3, datetime('now'), datetime('now'))",
          item.id, *item.transcript, item.segments_json);
    }
  }

  void add_chunk(const std::string& media_id, const std::string& text, const std::vector<float>& vector,
                 std::optional<std::int64_t> start_ms = std::nullopt,
                 std::optional<std::int64_t> end_ms = std::nullopt) {
    // The id ends in the number of chunks stored so far, so the first chunk of `a` is `a-0` and a
    // next one for `b` is `b-1`. `chunk_ix` stays 0 for all of them.
    write(
        "INSERT INTO media_chunks (id, media_id, chunk_ix, text, start_ms, end_ms, embedding, needs_embedding) "
        "VALUES (?1 || '-' || (SELECT COUNT(*) FROM media_chunks), ?1, 0, ?2, ?3, ?4, ?5, 0)",
        media_id, text, start_ms, end_ms, core::encode_embedding(vector));
  }

  // Creates a new tag on each call; it does not look for an existing tag of that name.
  void tag(const std::string& media_id, const std::string& name) {
    auto created = core::create_tag(store(), name, core::TAG_COLORS[0]);
    ASSERT_TRUE(created) << created.error().text();
    auto linked = core::set_media_tag(store(), {media_id}, created->id);
    ASSERT_TRUE(linked) << linked.error().text();
  }

  void speakers(const std::string& media_id, const std::string& names_json) {
    // Only updates, so the item needs a transcript row already; without one nothing is stored and
    // no error is raised.
    write("UPDATE transcripts SET speaker_names_json = ?2 WHERE media_id = ?1", media_id, names_json);
  }

  void trash(const std::string& media_id) {
    // Marks the item only. Its full-text row, chunks and tags remain, so the search itself has to
    // leave it out.
    write("UPDATE media_items SET deleted_at = '2024-02-01 00:00:00' WHERE id = ?1", media_id);
  }

  template <class... P>
  void write(const std::string& statement, const P&... params) {
    // Parameters bind in order, the first to ?1. A failed assertion returns from this helper, not
    // from the test that called it.
    auto done =
        store().write().with([&](sqlite::Database& db) { return core::sql::execute(db, statement, params...); });
    ASSERT_TRUE(done) << done.error().text() << "\nin: " << statement;
  }

  std::vector<core::SearchHit> search(std::string_view query, std::uint64_t limit = 30, bool vector = false) {
    auto hits = core::search_media_hybrid(store(), &index_, query, limit, vector);
    EXPECT_TRUE(hits) << hits.error().text();
    return hits ? std::move(*hits) : std::vector<core::SearchHit>{};
  }

  static std::vector<std::string> ids(const std::vector<core::SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.item.id);
    return out;
  }

  // Makes the model ready with the table's vectors.
  void load_model() {
    auto loaded = index_.model.load();
    ASSERT_TRUE(loaded) << loaded.error().text();
  }

  // Must stay above `index_`, whose initialiser builds its factory from this pointer.
  std::shared_ptr<TableEmbedder::Table> table_ = std::make_shared<TableEmbedder::Table>();
  core::SemanticIndex index_{table_factory(table_)};
};

}  // namespace quorvane::testing
