// The vector scan estimates cosines from 8-bit copies and scores again in float only the chunks
// that can still count; its hits must be exactly those of a plain float scan (the same items,
// chunks, cosines to the bit and order), whatever the spread of cosines, the k asked for and
// the odd vectors a library can hold, and whether it scores them from the floats it holds or
// from the stored rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/search_vectors.hpp"
#include "search/search_fixture.hpp"

namespace quorvane::testing {
namespace {

using core::VectorHit;

struct StoredChunk {
  std::string media_id;
  std::int64_t rowid = 0;
  std::vector<float> vector;
};

// The scan as a float loop: each chunk's cosine summed in vector order, the first best chunk of
// each item, the best k items.
std::vector<VectorHit> float_scan(const std::vector<StoredChunk>& chunks, const std::vector<float>& query,
                                  std::size_t k) {
  std::vector<std::pair<std::size_t, float>> best;
  std::map<std::string, std::size_t> at;
  float query_norm2 = 0;
  for (float q : query) query_norm2 += q * q;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const auto& v = chunks[c].vector;
    if (v.size() != query.size()) continue;
    float dot = 0, norm2 = 0;
    for (std::size_t d = 0; d < v.size(); ++d) dot += query[d] * v[d];
    for (float x : v) norm2 += x * x;
    if (query_norm2 == 0 || norm2 == 0) continue;
    const float cosine = dot / (std::sqrt(query_norm2) * std::sqrt(norm2));
    if (!std::isfinite(cosine) || cosine < core::kMinCosine) continue;
    auto [found, fresh] = at.try_emplace(chunks[c].media_id, best.size());
    if (fresh) {
      best.emplace_back(c, cosine);
    } else if (cosine > best[found->second].second) {
      best[found->second] = {c, cosine};
    }
  }
  std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (best.size() > k) best.resize(k);
  std::vector<VectorHit> hits;
  for (const auto& [c, cosine] : best) hits.push_back({chunks[c].media_id, cosine, chunks[c].rowid});
  return hits;
}

class ChunkVectorScan : public SearchTest {
 protected:
  static constexpr std::size_t kDim = 384;

  std::vector<float> noise() {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal_(random_);
    return v;
  }

  // A vector whose cosine with `toward` is about `closeness`.
  std::vector<float> near(const std::vector<float>& toward, float closeness) {
    auto v = noise();
    float n2 = 0, t2 = 0;
    for (std::size_t d = 0; d < kDim; ++d) n2 += v[d] * v[d], t2 += toward[d] * toward[d];
    const float mix = std::sqrt(std::max(0.0f, 1 - closeness * closeness));
    for (std::size_t d = 0; d < kDim; ++d) v[d] = closeness * toward[d] / std::sqrt(t2) + mix * v[d] / std::sqrt(n2);
    return v;
  }

  void add(const std::string& media_id, std::vector<float> vector) {
    if (std::find(items_.begin(), items_.end(), media_id) == items_.end()) {
      add_item({.id = media_id, .title = media_id});
      items_.push_back(media_id);
    }
    add_chunk(media_id, "text", vector);
    auto rowid = store().read().with(
        [](sqlite::Database& db) { return core::sql::first_value<std::int64_t>(db, "SELECT MAX(rowid) FROM media_chunks"); });
    ASSERT_TRUE(rowid && *rowid);
    chunks_.push_back({media_id, **rowid, std::move(vector)});
  }

  // A chunk's vector replaced in place, as the embedding pass writes it.
  void change(std::size_t chunk, std::vector<float> vector) {
    write("UPDATE media_chunks SET embedding = ?2 WHERE rowid = ?1", chunks_[chunk].rowid,
          core::encode_embedding(vector));
    chunks_[chunk].vector = std::move(vector);
  }

  // The hits of a set read whole (its 8-bit rows read in `parts` ranges side by side), or of
  // `kept` when given (a set brought up to date since).
  void expect_same_as_float_scan(const std::vector<float>& query, std::size_t k,
                                 core::ChunkVectorCache* kept = nullptr, std::size_t parts = 0) {
    auto scanned = store().read().with([&](sqlite::Database& db) -> core::CoreResult<std::vector<VectorHit>> {
      if (kept) return kept->search(db, query, k);
      auto list = core::ChunkVectors::load(db, query.size(), held_bytes_);
      if (!list) return core::core_fail(list.error());
      EXPECT_EQ((*list)->holds_floats(), held_bytes_ > 0);
      return (*list)->best_per_item(db, query, k, {parts});
    });
    ASSERT_TRUE(scanned) << scanned.error().text();
    const auto& got = *scanned;
    const auto want = float_scan(chunks_, query, k);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(fmt::format("hit {}", i));
      EXPECT_EQ(got[i].media_id, want[i].media_id);
      EXPECT_EQ(got[i].chunk_rowid, want[i].chunk_rowid);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].cosine), std::bit_cast<std::uint32_t>(want[i].cosine))
          << got[i].cosine << " vs " << want[i].cosine;
    }
  }

  std::size_t held_bytes_ = core::kFloatsHeldBytes;
  std::mt19937 random_{11};
  std::normal_distribution<float> normal_;
  std::vector<std::string> items_;
  std::vector<StoredChunk> chunks_;
};

// Each case once with the floats held in memory and once scored from the stored rows.
class ChunkVectorModes : public ChunkVectorScan, public ::testing::WithParamInterface<std::size_t> {
 protected:
  ChunkVectorModes() { held_bytes_ = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(FloatsHeldOrRead, ChunkVectorModes, ::testing::Values(core::kFloatsHeldBytes, 0),
                         [](const auto& mode) { return mode.param ? "Held" : "Read"; });

TEST_P(ChunkVectorModes, HitsAreThoseOfAFloatScanForEveryK) {
  const auto query = noise();
  // Items spread from unrelated to nearly the query, several chunks each, so the best k cut
  // runs through items whose estimates overlap.
  std::uniform_real_distribution<float> closeness(0.1f, 0.97f);
  for (int i = 0; i < 400; ++i) {
    for (int c = 0; c < 4; ++c) add(fmt::format("item{:03}", i), near(query, closeness(random_)));
  }
  // Cosines packed around the minimum and around one another.
  for (int i = 0; i < 40; ++i) add(fmt::format("edge{:02}", i), near(query, 0.2995f + 0.00003f * static_cast<float>(i)));
  for (int i = 0; i < 30; ++i) add(fmt::format("pack{:02}", i), near(query, 0.8f + 1e-5f * static_cast<float>(i)));
  // Read whole, and in ranges side by side whose ends split items' chunks.
  for (std::size_t parts : {1u, 3u, 4u}) {
    for (std::size_t k : {1u, 2u, 7u, 30u, 200u, 5000u}) {
      SCOPED_TRACE(fmt::format("k {}, {} parts", k, parts));
      expect_same_as_float_scan(query, k, nullptr, parts);
    }
  }
}

// Every chunk a hit: a range read side by side that skipped or misplaced one would lose it.
TEST_P(ChunkVectorModes, RangesReadSideBySideCoverEveryChunk) {
  const auto query = noise();
  std::uniform_real_distribution<float> closeness(0.5f, 0.95f);
  for (int i = 0; i < 97; ++i) add(fmt::format("item{:02}", i), near(query, closeness(random_)));
  for (std::size_t parts : {2u, 3u, 7u, 128u}) {
    SCOPED_TRACE(fmt::format("{} parts", parts));
    expect_same_as_float_scan(query, 200, nullptr, parts);
  }
}

TEST_P(ChunkVectorModes, OddVectorsAreScoredAsTheFloatScanScoresThem) {
  const auto query = noise();
  auto with = [&](float closeness, auto change) {
    auto v = near(query, closeness);
    change(v);
    return v;
  };
  add("plain", near(query, 0.6f));
  add("twice", near(query, 0.7f));
  add("twice", chunks_.back().vector);  // an equal later chunk does not replace the first
  add("zero", std::vector<float>(kDim, 0.0f));
  add("nan", with(0.9f, [](auto& v) { v[3] = std::numeric_limits<float>::quiet_NaN(); }));
  add("inf", with(0.9f, [](auto& v) { v[5] = std::numeric_limits<float>::infinity(); }));
  add("huge", with(0.9f, [](auto& v) { for (float& x : v) x *= 1e30f; }));
  add("tiny", with(0.8f, [](auto& v) { for (float& x : v) x *= 1e-30f; }));
  add("spike", with(0.5f, [](auto& v) { v[0] = 1e6f; }));  // one large value: a coarse 8-bit copy
  add("short", std::vector<float>(kDim / 2, 1.0f));           // another length is not scanned
  for (std::size_t k : {1u, 3u, 100u}) {
    SCOPED_TRACE(fmt::format("k {}", k));
    expect_same_as_float_scan(query, k);
  }
  // A query of the other length reads only the chunks of that length; a zero query finds nothing.
  expect_same_as_float_scan(std::vector<float>(kDim / 2, 2.0f), 10);
  expect_same_as_float_scan(std::vector<float>(kDim, 0.0f), 10);
}

// Changes applied to the set in memory leave it exactly as a fresh read: the same hits as a
// float scan after vectors move in and out of the top, chunks come and go, items are trashed,
// restored and deleted, and a vector takes another length; the set is never read whole again.
TEST_P(ChunkVectorModes, ChangedRowsAreAppliedWithoutReadingEverything) {
  const auto query = noise();
  std::uniform_real_distribution<float> closeness(0.1f, 0.95f);
  for (int i = 0; i < 120; ++i) {
    for (int c = 0; c < 3; ++c) add(fmt::format("item{:03}", i), near(query, closeness(random_)));
  }
  core::ChunkVectorCache cache{held_bytes_};
  expect_same_as_float_scan(query, 20, &cache);
  ASSERT_EQ(cache.builds(), 1u);

  // The float scan forgets what the rows no longer hold.
  auto forget = [&](auto keep) { std::erase_if(chunks_, [&](const StoredChunk& c) { return !keep(c); }); };
  struct Step {
    const char* what;
    std::function<void()> run;
  } steps[] = {
      {"a chunk rises to the top and one falls out of it",
       [&] {
         change(5, near(query, 0.99f));
         change(0, near(query, 0.05f));
       }},
      {"a new item with chunks", [&] { for (int c = 0; c < 3; ++c) add("fresh", near(query, 0.98f)); }},
      {"an item trashed", [&] {
         trash("fresh");
         forget([](const StoredChunk& c) { return c.media_id != "fresh"; });
       }},
      {"a vector of another length and one emptied",
       [&] {
         change(7, std::vector<float>(kDim / 2, 1.0f));
         write("UPDATE media_chunks SET embedding = NULL WHERE rowid = ?1", chunks_[8].rowid);
         chunks_.erase(chunks_.begin() + 8);
       }},
      {"an item's chunks deleted and its row removed",
       [&] {
         write("DELETE FROM media_chunks WHERE media_id = 'item003'");
         write("DELETE FROM media_items WHERE id = 'item004'");
         forget([](const StoredChunk& c) { return c.media_id != "item003" && c.media_id != "item004"; });
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    for (std::size_t k : {1u, 20u, 500u}) expect_same_as_float_scan(query, k, &cache);
    expect_same_as_float_scan(std::vector<float>(kDim / 2, 2.0f), 10);
  }
  EXPECT_EQ(cache.builds(), 1u);
  EXPECT_EQ(cache.updates(), std::size(steps));
}

// A set that grows past its budget lets its floats go as the change comes in, and from then on
// scores from the stored rows: the same hits, and the set is still not read whole again.
TEST_F(ChunkVectorScan, ASetGrownPastItsBudgetLetsItsFloatsGo) {
  held_bytes_ = core::ChunkVectors::kChunksPerSlab * kDim * sizeof(float);  // one slab of floats
  const auto query = noise();
  for (int i = 0; i < 16; ++i) add(fmt::format("item{:02}", i), near(query, 0.4f + 0.03f * static_cast<float>(i)));
  // The slab filled with copies of the items' vectors, in one statement.
  write("INSERT INTO media_chunks (id, media_id, chunk_ix, text, embedding, needs_embedding)\n"
        "  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)\n"
        "  SELECT 'copy-' || i, c.media_id, i, 'text', c.embedding, 0 FROM n\n"
        "  JOIN media_chunks c ON c.rowid = (SELECT MIN(rowid) FROM media_chunks) + i % 16",
        static_cast<std::int64_t>(core::ChunkVectors::kChunksPerSlab - 16));
  chunks_.clear();
  auto read = store().read().with([&](sqlite::Database& db) {
    return core::sql::each_row(db, "SELECT media_id, rowid, embedding FROM media_chunks ORDER BY rowid",
                               [&](sqlite::Statement& row) {
                                 chunks_.push_back({row.get<std::string>(0), row.get<std::int64_t>(1),
                                                    core::decode_embedding(row.get<sqlite::Blob>(2))});
                               });
  });
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(chunks_.size(), core::ChunkVectors::kChunksPerSlab);

  core::ChunkVectorCache cache{held_bytes_};
  auto holds = [&] {
    auto list = store().read().with([&](sqlite::Database& db) { return cache.current(db, kDim); });
    EXPECT_TRUE(list && *list);
    return list && *list && (*list)->holds_floats();
  };
  expect_same_as_float_scan(query, 30, &cache);
  EXPECT_TRUE(holds());
  // Past the slab: better chunks, and one of them changed once the floats are gone.
  for (int i = 0; i < 3; ++i) add(fmt::format("late{}", i), near(query, 0.9f + 0.02f * static_cast<float>(i)));
  expect_same_as_float_scan(query, 30, &cache);
  EXPECT_FALSE(holds());
  change(chunks_.size() - 1, near(query, 0.45f));
  for (std::size_t k : {1u, 30u}) expect_same_as_float_scan(query, k, &cache);
  EXPECT_EQ(cache.builds(), 1u);
}

// The rowid maps of a large set: they must answer for every rowid set, and hold dense rowids
// in an array whatever order they come in (a set is read newest item first, so its first
// rowids are its highest), while far-off or widely spread rowids stay in the hash map.
TEST(RowidIndex, HoldsDenseRowidsInAnArrayWhateverTheirOrder) {
  constexpr std::int64_t n = 200000;
  std::vector<std::int64_t> ascending(n), shuffled;
  for (std::int64_t i = 0; i < n; ++i) ascending[static_cast<std::size_t>(i)] = i + 1;
  shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  std::vector<std::int64_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::int64_t> spread;  // one rowid in a hundred
  for (std::int64_t i = 0; i < n; ++i) spread.push_back(5000000 + 100 * i);
  std::vector<std::int64_t> far_off = {std::int64_t{1} << 40, -7, (std::int64_t{1} << 40) + 3};
  for (std::int64_t i = 1; i <= 1000; ++i) far_off.push_back(i);
  // An array slot costs 4 bytes; a hash-map entry several times that.
  constexpr std::size_t kArrayBound = 4 * (n + 1) + 4096;
  struct Case {
    const char* name;
    const std::vector<std::int64_t>& rowids;
    std::size_t most_bytes;
  };
  const Case cases[] = {
      {"ascending", ascending, kArrayBound},
      {"descending", descending, kArrayBound},
      {"shuffled", shuffled, kArrayBound},
      {"one in a hundred, far from zero", spread, 64 * n},
      {"three far off beside a thousand", far_off, 4 * 1001 + 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::RowidIndex index;
    for (std::size_t i = 0; i < c.rowids.size(); ++i) index.set(c.rowids[i], static_cast<std::uint32_t>(i));
    index.shrink();
    EXPECT_LE(index.held_bytes(), c.most_bytes);
    for (std::size_t i = 0; i < c.rowids.size(); ++i) ASSERT_EQ(index.find(c.rowids[i]), i) << c.rowids[i];
    for (std::int64_t absent : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4999999}, std::int64_t{1} << 41}) {
      EXPECT_EQ(index.find(absent), core::RowidIndex::kNone) << absent;
    }
    // Every other one erased, then set again to another index.
    for (std::size_t i = 0; i < c.rowids.size(); i += 2) index.erase(c.rowids[i]);
    for (std::size_t i = 0; i < c.rowids.size(); ++i) {
      ASSERT_EQ(index.find(c.rowids[i]), i % 2 ? i : core::RowidIndex::kNone) << c.rowids[i];
    }
    for (std::size_t i = 0; i < c.rowids.size(); i += 2) index.set(c.rowids[i], static_cast<std::uint32_t>(i + 1));
    for (std::size_t i = 0; i < c.rowids.size(); ++i) ASSERT_EQ(index.find(c.rowids[i]), i % 2 ? i : i + 1);
  }
}

}  // namespace
}  // namespace quorvane::testing
