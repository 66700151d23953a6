// The library listing, the live count and store opening on a library of 100,000 items with
// transcripts of realistic length (about 5 KB), speaker names and tags. The listing and count
// benchmarks time every call and report p50_us and p95_us. BM_ListMediaPageAgainstBareSql
// alternates the first page of 20 with the same page read by bare SQLite calls (one prepared
// statement on a connection of its own, every column read), and with that read plus a lookup of
// each row's file, and reports the ratios of their medians and 95th percentiles
// ("p50_ratio"/"p95_ratio" against the rows alone, "p50_files_ratio"/"p95_files_ratio" against
// the rows and files), with the load average beside them. The listings hold names
// and tags in memory; BM_ListMediaPageAfterTagChange times the page that reads them again.
// As in the app, the library folder's names are read once at start and kept in memory, so the
// listings' file flags need no lookup per row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_presence_cache.hpp"
#include "core/library_listing.hpp"
#include "core/media_item.hpp"
#include "core/store.hpp"
#include "runtime/log.hpp"

#include "bench_load_average.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr int kItems = 100000;

// One library shared by every benchmark of the run, removed at exit.
struct Library {
  fs::path dir;
  std::unique_ptr<core::Store> store;

  Library() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    fs::create_directories(dir / "library");
    auto opened = core::open_store(dir / "app.db", dir / "library");
    if (!opened) std::abort();
    store = std::move(*opened);
    // Items spread over about three years, ten per second-stamp so that equal times occur;
    // one in five has a transcript, one in twenty speaker names, one in ten a tag, 1% trashed.
    auto filled = store->write().with([](sqlite::Database& db) {
      return db.exec(
          "BEGIN;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
          "INSERT INTO media_items (id, sha256, rel_path, kind, mime, size_bytes, duration_ms, title, source, "
          "created_at, updated_at, deleted_at) "
          "SELECT printf('%012x', i), printf('%064x', i), printf('item-%d.mp4', i), 'video', 'video/mp4', 1000, "
          "60000, printf('Recording %d', i), 'capture', datetime(1600000000 + (i / 10) * 1000, 'unixepoch'), "
          "datetime(1600000000 + (i / 10) * 1000, 'unixepoch'), "
          "CASE WHEN i % 100 = 0 THEN datetime('now') END FROM n;"
          "INSERT INTO transcripts (id, media_id, text, speaker_names_json, created_at, updated_at) "
          "SELECT 't' || id, id, replace(hex(zeroblob(1000)), '00', 'word '), CASE WHEN rowid % 20 = 0 THEN '{\"0\":\"Ann\"}' END, "
          "created_at, created_at FROM media_items WHERE rowid % 5 = 0;"
          "INSERT INTO media_tags (media_id, tag_id, created_at) "
          "SELECT m.id, (SELECT id FROM tags WHERE name = 'Demo'), 'x' FROM media_items m WHERE m.rowid % 10 = 0;"
          "COMMIT;ANALYZE;");
    });
    if (!filled) std::abort();
    store->file_presence().start();
    if (!store->file_presence().wait_whole(std::chrono::minutes(1))) std::abort();
  }
  ~Library() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Library& library() {
  static Library shared;
  return shared;
}

// Times each call of body and reports the median and the 95th percentile in microseconds.
template <typename Body>
void percentiles(benchmark::State& state, Body&& body) {
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    body();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
}

void BM_ListMediaPageFirst20(benchmark::State& state) {
  auto& lib = library();
  percentiles(state, [&] {
    auto page = core::list_media_page(*lib.store, 20);
    if (!page || page->size() != 20) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  });
}
BENCHMARK(BM_ListMediaPageFirst20);

// The page's rows read with nothing but sqlite3 calls: what the listing adds is its names,
// tags and item records. With `files`, each row's file is also looked up in the library folder
// (one fstatat from a handle on the folder, opened once), as the listing's answer needs: its
// missing-file flags.
struct BarePage {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  int folder = -1;
  BarePage(const fs::path& file, const fs::path& library_folder) {
    folder = ::open(library_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) std::abort();
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    const std::string sql = "SELECT " + std::string(core::MEDIA_COLUMNS) +
                            " FROM media_items WHERE deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT ?1";
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
      std::abort();
    }
  }
  ~BarePage() {
    sqlite3_finalize(statement);
    sqlite3_close(db);
    ::close(folder);
  }
  std::size_t read(int limit, bool files = false) {
    sqlite3_bind_int(statement, 1, limit);
    std::size_t rows = 0, bytes = 0, missing = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      if (files) {
        struct stat info {};
        const auto* rel_path = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
        if (!rel_path || ::fstatat(folder, rel_path, &info, 0) != 0) ++missing;
      }
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (sqlite3_column_type(statement, c) == SQLITE_TEXT) {
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, c));
          benchmark::DoNotOptimize(sqlite3_column_text(statement, c));
        } else {
          benchmark::DoNotOptimize(sqlite3_column_int64(statement, c));
        }
      }
      ++rows;
    }
    sqlite3_reset(statement);
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(missing);
    return rows;
  }
};

void BM_ListMediaPageAgainstBareSql(benchmark::State& state) {
  auto& lib = library();
  BarePage bare(lib.dir / "app.db", lib.dir / "library");
  std::vector<double> listing, sql, sql_files;
  auto us_of = [](auto&& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    listing.push_back(us_of([&] {
      auto page = core::list_media_page(*lib.store, 20);
      if (!page || page->size() != 20) state.SkipWithError("listing failed");
      benchmark::DoNotOptimize(page);
    }));
    sql.push_back(us_of([&] {
      if (bare.read(20) != 20) state.SkipWithError("bare read failed");
    }));
    sql_files.push_back(us_of([&] {
      if (bare.read(20, true) != 20) state.SkipWithError("bare read failed");
    }));
  }
  std::sort(listing.begin(), listing.end());
  std::sort(sql.begin(), sql.end());
  std::sort(sql_files.begin(), sql_files.end());
  auto p = [](const std::vector<double>& v, std::size_t percent) { return v[std::min(v.size() - 1, v.size() * percent / 100)]; };
  state.counters["p50_us"] = p(listing, 50);
  state.counters["p95_us"] = p(listing, 95);
  state.counters["bare_p50_us"] = p(sql, 50);
  state.counters["bare_p95_us"] = p(sql, 95);
  state.counters["p50_ratio"] = p(listing, 50) / p(sql, 50);
  state.counters["p95_ratio"] = p(listing, 95) / p(sql, 95);
  state.counters["bare_files_p50_us"] = p(sql_files, 50);
  state.counters["bare_files_p95_us"] = p(sql_files, 95);
  state.counters["p50_files_ratio"] = p(listing, 50) / p(sql_files, 50);
  state.counters["p95_files_ratio"] = p(listing, 95) / p(sql_files, 95);
  bench::report_load(state);
}
BENCHMARK(BM_ListMediaPageAgainstBareSql);

// The first page after a tag link changed: every item's names and tags are read again with
// the page's rows. Each round adds or removes one link (not timed) and times the page.
void BM_ListMediaPageAfterTagChange(benchmark::State& state) {
  auto& lib = library();
  std::vector<double> us;
  bool linked = false;
  for (auto _ : state) {
    state.PauseTiming();
    auto changed = lib.store->write().with([&](sqlite::Database& db) {
      return db.exec(linked ? "DELETE FROM media_tags WHERE media_id = '000000000001'"
                            : "INSERT INTO media_tags (media_id, tag_id, created_at) "
                              "SELECT '000000000001', id, 'x' FROM tags WHERE name = 'Demo'");
    });
    if (!changed) state.SkipWithError("tag change failed");
    linked = !linked;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto page = core::list_media_page(*lib.store, 20);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!page || page->size() != 20) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
  if (linked) {
    (void)lib.store->write().with(
        [](sqlite::Database& db) { return db.exec("DELETE FROM media_tags WHERE media_id = '000000000001'"); });
  }
}
BENCHMARK(BM_ListMediaPageAfterTagChange)->Unit(benchmark::kMicrosecond);

void BM_ListMediaPage20AtCursorMidway(benchmark::State& state) {
  auto& lib = library();
  auto first = core::list_media_page(*lib.store, 500);
  core::PageCursor cursor;
  for (int i = 0; i < 100 && first && !first->empty(); ++i) {
    cursor = {first->back().created_at, first->back().id};
    first = core::list_media_page(*lib.store, 500, cursor);
  }
  percentiles(state, [&] {
    auto page = core::list_media_page(*lib.store, 20, cursor);
    if (!page || page->size() != 20) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  });
}
BENCHMARK(BM_ListMediaPage20AtCursorMidway);

void BM_MediaCount(benchmark::State& state) {
  auto& lib = library();
  percentiles(state, [&] {
    auto count = core::media_count(*lib.store);
    if (!count || *count != kItems - kItems / 100) state.SkipWithError("count failed");
    benchmark::DoNotOptimize(count);
  });
}
BENCHMARK(BM_MediaCount);

void BM_OpenStore(benchmark::State& state) {
  auto& lib = library();
  logging::set_sink([](std::string_view) {});
  for (auto _ : state) {
    auto opened = core::open_store(lib.dir / "app.db", lib.dir / "library");
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  logging::set_sink({});
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond);

}  // namespace
