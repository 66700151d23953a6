// Import throughput of a 1 GiB file (one pass that hashes while it copies into the library
// folder, then flushes the copy to the disk) against `openssl dgst -sha256` followed by
// `cp --reflink=never` of the same file (the fastest common hash, and a real copy rather than a
// shared extent), measured in the same run. The import waits for its copy to reach the disk and
// that baseline does not, so a second baseline adds `sync --data` of the copy: "ratio" compares
// with the first, "durable_ratio" with the second. The file is made in
// a temporary folder and removed afterwards. Reports the import time as the iteration time and
// the ratio import / baseline as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/sql.hpp"
#include "core/store.hpp"
#include "library/media_import.hpp"
#include "runtime/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;

struct Workspace {
  fs::path dir;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-import-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    fs::create_directories(dir / "library");
    // Random bytes, so no layer can shortcut the work; made once from a fast generator.
    std::ofstream out(dir / "big.bin", std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t written = 0; written < kFileBytes; written += block.size() * sizeof(std::uint64_t)) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_tool(const std::string& program, std::vector<std::string> args) {
  quorvane::SubprocessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdout_opts.capture = false;
  auto done = quorvane::run(std::move(options));
  if (!done || !done->success()) std::abort();
}

void BM_ImportOneGiB(benchmark::State& state) {
  Workspace workspace;
  auto store = quorvane::core::open_store(workspace.dir / "app.db", workspace.dir / "library");
  if (!store) {
    state.SkipWithError(store.error().text().c_str());
    return;
  }
  double import_total = 0;
  double baseline_total = 0;
  double durable_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto item = quorvane::library::import_media_file(**store, workspace.dir / "big.bin", "import");
    double import_seconds = seconds_since(start);
    if (!item) {
      state.SkipWithError(item.error().text().c_str());
      return;
    }
    state.SetIterationTime(import_seconds);
    import_total += import_seconds;

    state.PauseTiming();
    // The next round must import afresh: forget the row and the copy.
    (*store)->write().with([&](quorvane::sqlite::Database& db) {
      return quorvane::core::sql::execute(db, "DELETE FROM media_items");
    });
    fs::remove(workspace.dir / "library" / item->rel_path);
    start = Clock::now();
    run_tool("openssl", {"dgst", "-sha256", (workspace.dir / "big.bin").string()});
    run_tool("cp", {"--reflink=never", (workspace.dir / "big.bin").string(), (workspace.dir / "baseline.bin").string()});
    baseline_total += seconds_since(start);
    run_tool("sync", {"--data", (workspace.dir / "baseline.bin").string()});
    durable_total += seconds_since(start);
    fs::remove(workspace.dir / "baseline.bin");
    state.ResumeTiming();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["import_s"] = import_total / rounds;
  state.counters["openssl_cp_s"] = baseline_total / rounds;
  state.counters["openssl_cp_sync_s"] = durable_total / rounds;
  state.counters["ratio"] = import_total / baseline_total;
  state.counters["durable_ratio"] = import_total / durable_total;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

BENCHMARK(BM_ImportOneGiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
