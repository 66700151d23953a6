// The library search on libraries of 10,000, 100,000 and 1,000,000 embedded transcript chunks
// (20 chunks per item, transcripts of about 1,000 words, every third item tagged, every fourth
// with speaker names), against a bare FTS5 MATCH on the same index; and the embedding throughput
// of the sentence-embedding runner on the generated MiniLM-shaped model.
//
// BM_SearchInterleaved runs the bare query, the command's search and the search with the vector
// leg one after the other for each query, so the three see the same machine load, and reports
// p50/p95 of each and their ratios to the bare query. Before timing it checks that the vector
// leg's hits for every query are exactly a plain float scan's over the stored vectors, and
// reports the process's resident memory once the vectors are read. BM_SearchAfterSettingsWrite
// alternates a warm vector search with one right after a settings write;
// BM_SearchAfterChunkChange alternates a warm one with the first one after a chunk's vector
// changed (applied to the set in memory, never read whole again). Each reports the load
// average beside its ratios.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/embedding_store.hpp"
#include "core/file_presence_cache.hpp"
#include "core/search.hpp"
#include "core/search_text.hpp"
#include "core/settings.hpp"
#include "core/sql.hpp"
#include "core/store.hpp"
#include "search/embedding_runner.hpp"

#include "bench_load_average.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr int kChunksPerItem = 20;
constexpr int kWordsPerChunk = 50;
constexpr std::size_t kDimension = 384;
constexpr std::uint64_t kLimit = 20;

const std::vector<std::string> kSpeakers = {"Ann Lee", "Bob Marsh", "Carla Diaz", "Dev Patel", "Eve Moreau",
                                            "Femi Ade", "Gus Tan", "Hana Ito"};
const std::vector<std::string> kQueries = {"meeting budget",    "roadmap review", "customer launch", "design sprint",
                                           "quarterly numbers", "hiring plan",    "release notes",   "support tickets"};

std::vector<float> random_unit_vector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> vector(kDimension);
  float norm2 = 0;
  for (float& value : vector) {
    value = normal(random);
    norm2 += value * value;
  }
  for (float& value : vector) value /= std::sqrt(norm2);
  return vector;
}

// The query's vector, the same every time.
std::vector<float> query_vector(const std::string& text) {
  std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(text)));
  return random_unit_vector(random);
}

class HashEmbedder : public core::SentenceEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) out.push_back(query_vector(text));
    return out;
  }
};

struct Library {
  int items;
  fs::path dir;
  std::unique_ptr<core::Store> store;
  core::SemanticIndex index{[]() -> Result<std::unique_ptr<core::SentenceEmbedder>> {
    return std::unique_ptr<core::SentenceEmbedder>(std::make_unique<HashEmbedder>());
  }};

  explicit Library(int chunks) : items(chunks / kChunksPerItem) {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    fs::create_directories(dir / "library");
    auto opened = core::open_store(dir / "app.db", dir / "library");
    if (!opened) std::abort();
    store = std::move(*opened);
    fill();
    // As the app's setup does: the shown items' file flags come from the folder read once.
    store->file_presence().start();
    if (!store->file_presence().wait_whole(std::chrono::minutes(1))) std::abort();
    if (!index.model.load()) std::abort();
  }
  ~Library() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // A vocabulary of 3,000 made-up words plus the query words, drawn with a skewed
  // distribution so that common words are common; a few chunks lie close to each query.
  void fill() {
    std::mt19937 random(42);
    std::vector<std::string> vocabulary;
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do", "gu"};
    for (int i = 0; i < 3000; ++i) {
      std::string word;
      for (int s = 0; s < 2 + i % 3; ++s) word += syllables[(i * 7 + s * 5 + i / 12) % 12];
      vocabulary.push_back(word + std::to_string(i % 97));
    }
    for (const auto& query : kQueries) {
      for (auto word : core::split_unicode_whitespace(query)) vocabulary.emplace_back(word);
    }
    std::vector<double> weights;
    for (std::size_t i = 0; i < vocabulary.size(); ++i) weights.push_back(1.0 / (1.0 + double(i % 500)));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> any_chunk(0, items * kChunksPerItem - 1);
    std::map<int, std::vector<float>> planted;
    for (const auto& query : kQueries) {
      auto base = query_vector(query);
      for (int n = 0; n < 40; ++n) {
        auto noise = random_unit_vector(random);
        std::vector<float> near(kDimension);
        for (std::size_t d = 0; d < kDimension; ++d) near[d] = base[d] + 0.8f * noise[d];
        planted[any_chunk(random)] = near;
      }
    }

    auto filled = store->write().with([&](sqlite::Database& db) -> core::CoreStatus {
      return core::sql::in_transaction(db, [&](sqlite::Database& tx) -> core::CoreStatus {
        for (int item = 0; item < items; ++item) {
          const std::string id = fmt::format("{:012x}", item);
          std::string transcript;
          for (int c = 0; c < kChunksPerItem; ++c) {
            std::string text;
            for (int w = 0; w < kWordsPerChunk; ++w) text += (w ? " " : "") + vocabulary[pick(random)];
            const int number = item * kChunksPerItem + c;
            auto found = planted.find(number);
            auto vector = found != planted.end() ? found->second : random_unit_vector(random);
            auto chunk = core::sql::execute(
                tx,
                "INSERT INTO media_chunks (id, media_id, chunk_ix, text, start_ms, end_ms, embedding, needs_embedding) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)",
                fmt::format("c{}", number), id, c, text, c * 10000, c * 10000 + 9000, core::encode_embedding(vector));
            if (!chunk) return core::core_fail(chunk.error());
            transcript += (c ? " " : "") + text;
          }
          auto added = core::sql::execute(
              tx,
              "INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, created_at, updated_at) "
              "VALUES (?1, ?1, ?1 || '.mp4', 'video', 'video/mp4', ?2, 'capture', datetime(1600000000 + ?3 * 600, "
              "'unixepoch'), datetime('now'))",
              id, fmt::format("Recording {}", item), item);
          if (!added) return core::core_fail(added.error());
          auto spoken = core::sql::execute(tx,
                                           "INSERT INTO transcripts (id, media_id, text, created_at, updated_at) "
                                           "VALUES ('t' || ?1, ?1, ?2, datetime('now'), datetime('now'))",
                                           id, transcript);
          if (!spoken) return core::core_fail(spoken.error());
          if (item % 4 == 0) {
            auto named = core::sql::execute(
                tx, "UPDATE transcripts SET speaker_names_json = ?2 WHERE media_id = ?1", id,
                fmt::format(R"({{"0":"{}","1":"{}"}})", kSpeakers[item % kSpeakers.size()],
                            kSpeakers[(item / 4) % kSpeakers.size()]));
            if (!named) return core::core_fail(named.error());
          }
          if (item % 3 == 0) {
            auto tagged = core::sql::execute(
                tx,
                "INSERT INTO media_tags (media_id, tag_id, created_at) SELECT ?1, id, 'x' FROM tags "
                "WHERE deleted_at IS NULL ORDER BY id LIMIT 1 OFFSET ?2",
                id, item % 5);
            if (!tagged) return core::core_fail(tagged.error());
          }
          auto indexed =
              core::sql::execute(tx, "INSERT INTO media_fts (media_id, title, transcript) VALUES (?1, ?2, ?3)", id,
                                 fmt::format("Recording {}", item), transcript);
          if (!indexed) return core::core_fail(indexed.error());
        }
        return {};
      });
    });
    if (!filled) {
      fmt::print(stderr, "bench setup failed: {}\n", filled.error().text());
      std::abort();
    }
  }
};

// One library at a time, so the largest is never on the disk beside another.
Library& library(int chunks = 100000) {
  static std::unique_ptr<Library> current;
  if (!current || current->items * kChunksPerItem != chunks) {
    current.reset();
    current = std::make_unique<Library>(chunks);
  }
  return *current;
}

struct Percentiles {
  double p50 = 0;
  double p95 = 0;
};

Percentiles percentiles_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

template <typename Body>
double time_ms(Body&& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The bare sides: the best 20 full-text rows' item ids by bm25 with equal column weights (FTS5's
// rank), equal scores in rowid order. The first is the plain query; FTS5 sorts every match for
// `ORDER BY rank` and reads each shown row whole, transcript and all, for its media_id. The
// second is what a developer tuning it writes for the same answer: SQLite's own top-20 sort over
// bm25(), then only the item id column of those 20 rows.
const std::string kBareRank = "SELECT media_id FROM media_fts WHERE media_fts MATCH ?1 ORDER BY rank LIMIT 20";
const std::string kBareTuned =
    "SELECT c.c0 FROM (SELECT rowid AS r, bm25(media_fts) AS s FROM media_fts WHERE media_fts MATCH ?1 "
    "ORDER BY s, rowid LIMIT 20) CROSS JOIN media_fts_content c ON c.id = r ORDER BY s, r";

std::vector<std::string> bare_ids(Library& lib, const std::string& statement, const std::string& query) {
  const std::string expression = core::fts_match_expression(query);
  return lib.store->read().with([&](sqlite::Database& db) {
    std::vector<std::string> ids;
    auto read = core::sql::each_row(
        db, statement, [&](sqlite::Statement& row) { ids.push_back(row.get<std::string>(0)); }, expression);
    if (!read) std::abort();
    return ids;
  });
}

void bare_query(Library& lib, const std::string& statement, const std::string& query) {
  auto ids = bare_ids(lib, statement, query);
  benchmark::DoNotOptimize(ids);
}

// Whether both bare sides give the same ids in the same order for every bench query.
bool bare_sides_agree(Library& lib) {
  for (const auto& query : kQueries) {
    const auto plain = bare_ids(lib, kBareRank, query);
    if (plain.empty() || plain != bare_ids(lib, kBareTuned, query)) return false;
  }
  return true;
}

void library_search(Library& lib, const std::string& query, bool vector) {
  auto hits = core::search_media_hybrid(*lib.store, &lib.index, query, kLimit, vector);
  if (!hits) std::abort();
  benchmark::DoNotOptimize(hits);
}

// The vector leg's hits as a plain float scan gives them: every stored vector of a live item
// read and scored in float in rowid order, the first best chunk of each item, the best k items.
std::vector<core::VectorHit> float_scan(Library& lib, const std::vector<float>& query, std::size_t k) {
  std::vector<core::VectorHit> best;
  std::map<std::string, std::size_t> at;
  float query_norm2 = 0;
  for (float q : query) query_norm2 += q * q;
  auto read = lib.store->read().with([&](sqlite::Database& db) {
    return core::sql::each_row(
        db,
        "SELECT c.media_id, c.rowid, c.embedding FROM media_chunks c JOIN media_items m ON m.id = c.media_id "
        "WHERE m.deleted_at IS NULL AND c.embedding IS NOT NULL ORDER BY c.rowid",
        [&](sqlite::Statement& row) {
          const auto v = core::decode_embedding(row.get<sqlite::Blob>(2));
          if (v.size() != query.size()) return;
          float dot = 0, norm2 = 0;
          for (std::size_t d = 0; d < v.size(); ++d) dot += query[d] * v[d];
          for (float x : v) norm2 += x * x;
          if (query_norm2 == 0 || norm2 == 0) return;
          const float cosine = dot / (std::sqrt(query_norm2) * std::sqrt(norm2));
          if (!std::isfinite(cosine) || cosine < core::kMinCosine) return;
          core::VectorHit hit{row.get<std::string>(0), cosine, row.get<std::int64_t>(1)};
          auto [found, fresh] = at.try_emplace(hit.media_id, best.size());
          if (fresh) {
            best.push_back(std::move(hit));
          } else if (cosine > best[found->second].cosine) {
            best[found->second] = std::move(hit);
          }
        });
  });
  if (!read) std::abort();
  std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return a.cosine > b.cosine; });
  if (best.size() > k) best.resize(k);
  return best;
}

// Whether the vector leg finds, for every bench query, the float scan's items, chunks and
// cosines (to the bit), in its order, at the k the search asks for.
bool vector_leg_matches_float_scan(Library& lib) {
  constexpr std::size_t k = 10 * kLimit;
  for (const auto& query : kQueries) {
    const auto vector = query_vector(query);
    auto got = lib.store->read().with([&](sqlite::Database& db) { return lib.index.vectors.search(db, vector, k); });
    if (!got) return false;
    const auto want = float_scan(lib, vector, k);
    if (got->size() != want.size() || want.empty()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if ((*got)[i].media_id != want[i].media_id || (*got)[i].chunk_rowid != want[i].chunk_rowid ||
          std::bit_cast<std::uint32_t>((*got)[i].cosine) != std::bit_cast<std::uint32_t>(want[i].cosine)) {
        return false;
      }
    }
  }
  return true;
}

// The process's resident memory in MB ("VmRSS").
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
  }
  return -1;
}

void report(benchmark::State& state, const std::string& name, const Percentiles& p) {
  state.counters[name + "_p50_ms"] = p.p50;
  state.counters[name + "_p95_ms"] = p.p95;
}

void BM_SearchInterleaved(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  library_search(lib, kQueries[0], true);  // the chunk vectors are read once, before timing
  state.counters["rss_mb"] = resident_mb();
  if (!vector_leg_matches_float_scan(lib)) {
    state.SkipWithError("the vector leg's hits differ from a float scan's");
    return;
  }
  if (!bare_sides_agree(lib)) {
    state.SkipWithError("the two bare queries give different ids");
    return;
  }
  std::vector<double> bare, tuned, search, vector;
  std::size_t turn = 0;
  for (auto _ : state) {
    const auto& query = kQueries[turn++ % kQueries.size()];
    bare.push_back(time_ms([&] { bare_query(lib, kBareRank, query); }));
    tuned.push_back(time_ms([&] { bare_query(lib, kBareTuned, query); }));
    search.push_back(time_ms([&] { library_search(lib, query, false); }));
    vector.push_back(time_ms([&] { library_search(lib, query, true); }));
  }
  const auto b = percentiles_of(bare), t = percentiles_of(tuned), s = percentiles_of(search),
             v = percentiles_of(vector);
  report(state, "bare", b);
  report(state, "tuned", t);
  report(state, "search", s);
  report(state, "vector", v);
  // Against each bare side: the plain one's figures are the ones earlier runs reported.
  state.counters["search_p95_ratio"] = s.p95 / b.p95;
  state.counters["vector_p95_ratio"] = v.p95 / b.p95;
  state.counters["search_p95_tuned_ratio"] = s.p95 / t.p95;
  state.counters["vector_p95_tuned_ratio"] = v.p95 / t.p95;
  state.counters["chunks"] = lib.items * kChunksPerItem;
  bench::report_load(state);
}
BENCHMARK(BM_SearchInterleaved)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(300);

// A settings write touches no chunk: the search right after it must cost what a warm one does.
void BM_SearchAfterSettingsWrite(benchmark::State& state) {
  auto& lib = library();
  library_search(lib, kQueries[0], true);
  const auto builds = lib.index.vectors.builds();
  std::vector<double> warm, after;
  int round = 0;
  std::size_t turn = 0;
  for (auto _ : state) {
    const auto& query = kQueries[turn++ % kQueries.size()];
    warm.push_back(time_ms([&] { library_search(lib, query, true); }));
    if (!core::set_meta(*lib.store, "bench", std::to_string(round++))) std::abort();
    after.push_back(time_ms([&] { library_search(lib, query, true); }));
  }
  if (lib.index.vectors.builds() != builds) state.SkipWithError("a settings write made the chunk vectors be read again");
  const auto w = percentiles_of(warm), a = percentiles_of(after);
  report(state, "warm", w);
  report(state, "after_write", a);
  state.counters["after_write_p95_ratio"] = a.p95 / w.p95;
  bench::report_load(state);
}
BENCHMARK(BM_SearchAfterSettingsWrite)->Unit(benchmark::kMillisecond)->Iterations(100);

// A changed vector is applied to the set in memory: the first search after it costs about
// what a warm one does, and the set is never read whole again.
void BM_SearchAfterChunkChange(benchmark::State& state) {
  auto& lib = library();
  library_search(lib, kQueries[0], true);
  const auto builds = lib.index.vectors.builds();
  std::vector<double> warm, after;
  std::size_t turn = 0;
  for (auto _ : state) {
    const auto& query = kQueries[turn++ % kQueries.size()];
    warm.push_back(time_ms([&] { library_search(lib, query, true); }));
    auto changed = lib.store->write().with([&](sqlite::Database& db) {
      return core::sql::execute(db, "UPDATE media_chunks SET embedding = embedding WHERE id = 'c0'");
    });
    if (!changed) std::abort();
    after.push_back(time_ms([&] { library_search(lib, query, true); }));
  }
  if (lib.index.vectors.builds() != builds) state.SkipWithError("a changed vector made the set be read whole again");
  const auto w = percentiles_of(warm), a = percentiles_of(after);
  report(state, "warm", w);
  report(state, "after_change", a);
  state.counters["after_change_p50_ratio"] = a.p50 / w.p50;
  bench::report_load(state);
}
BENCHMARK(BM_SearchAfterChunkChange)->Unit(benchmark::kMillisecond)->Iterations(50);

#ifdef QUORVANE_FIXTURE_DIR
// Chunks embedded per second, one text per model call as the backfill does.
void BM_EmbeddingThroughput(benchmark::State& state) {
  const fs::path onnx = fs::path(QUORVANE_FIXTURE_DIR) / "onnx";
  auto runner = search::open_onnx_embedder(
      {onnx / "minilm-synthetic.onnx", onnx / "tokenizer.model"},
      {.token_ids = search::TokenIds::SentencePiece, .threads = search::embedding_thread_count()});
  if (!runner) {
    state.SkipWithError(runner.error().c_str());
    return;
  }
  // Chunk-sized texts in the fixture tokenizer's languages.
  std::vector<std::string> texts;
  const std::string words[] = {"the meeting starts at nine and we record every screen",
                               "das treffen beginnt um neun und wir nehmen jeden bildschirm auf",
                               "la réunion commence à neuf heures et nous enregistrons chaque écran",
                               "встреча начинается в девять и мы записываем каждый экран"};
  for (int i = 0; i < 16; ++i) {
    std::string text;
    while (text.size() < 1000) text += words[(i + text.size()) % 4] + " ";
    texts.push_back(text);
  }
  std::size_t done = 0;
  for (auto _ : state) {
    auto vectors = (*runner)->embed({texts[done % texts.size()]});
    if (!vectors) std::abort();
    ++done;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
}
BENCHMARK(BM_EmbeddingThroughput)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
