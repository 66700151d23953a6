// What the per-connection statement cache saves: a small indexed SELECT run through a cached
// statement against the same SELECT prepared afresh each time, on a real database file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/sqlite.hpp"

namespace {

using namespace quorvane::sqlite;

// Each benchmark builds its own temporary database of 10,000 rows before timing, then looks up one
// row per iteration by its path. Both share the query, the row reader and the order of rows, so
// the difference lies in how the statement is obtained.
constexpr int kRows = 10'000;
constexpr const char* kQuery = "SELECT id, title, duration FROM media WHERE path = ?1";

class MediaFile {
 public:
  MediaFile() {
    // mkdtemp writes the final name over the X characters, so it needs a mutable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    auto db = Database::open(dir_ / "media.db");
    if (!db) throw std::runtime_error(db.error());
    auto created = db->exec(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE media(id INTEGER PRIMARY KEY, path TEXT NOT NULL, title TEXT, duration REAL);"
        "CREATE UNIQUE INDEX media_path ON media(path);");
    if (!created) throw std::runtime_error(created.error());
    // One transaction around the inserts avoids a separate commit for each of the 10,000 rows.
    auto filled = transaction(*db, [](Database& tx) -> quorvane::Status {
      auto insert = tx.prepare("INSERT INTO media(path, title, duration) VALUES (?1, ?2, ?3)");
      if (!insert) return quorvane::fail(insert.error());
      for (int i = 0; i < kRows; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        insert->reset();
        (void)insert->bind(1, path_of(i));
        (void)insert->bind(2, "Recording " + std::to_string(i));
        (void)insert->bind(3, i * 1.5);
        if (auto done = insert->run(); !done) return done;
      }
      return {};
    });
    if (!filled) throw std::runtime_error(filled.error());
    db_.emplace(std::move(*db));
  }
  ~MediaFile() {
    // The database must close before its folder is removed.
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::string path_of(int i) { return "/home/user/Videos/recording-" + std::to_string(i) + ".mp4"; }
  Database& db() { return *db_; }

 private:
  std::filesystem::path dir_;
  std::optional<Database> db_;
};

// Parameters count from 1 and columns from 0. Using title and duration makes both get fetched: row
// 10 gives 15.0 plus the 12 characters of "Recording 10", so 27.
double read_row(Statement& st, int i) {
  (void)st.bind(1, MediaFile::path_of(i));
  if (st.step() != Step::Row) throw std::runtime_error("row missing");
  return st.column_double(2) + static_cast<double>(st.column_text(1).size());
}

void BM_SelectCached(benchmark::State& state) {
  MediaFile file;
  int i = 0;
  for (auto _ : state) {
    auto st = file.db().cached(kQuery);
    benchmark::DoNotOptimize(read_row(**st, i));
    // 7919 shares no factor with 10,000, so the walk (0, 7919, 5838, ...) visits all rows before
    // repeating.
    i = (i + 7919) % kRows;
  }
}
BENCHMARK(BM_SelectCached);

void BM_SelectPreparedEachTime(benchmark::State& state) {
  MediaFile file;
  int i = 0;
  for (auto _ : state) {
    auto st = file.db().prepare(kQuery);
    benchmark::DoNotOptimize(read_row(*st, i));
    i = (i + 7919) % kRows;
  }
}
BENCHMARK(BM_SelectPreparedEachTime);

}  // namespace
