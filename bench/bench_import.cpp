// Import of a 1 GiB file (one pass that hashes while it copies into the library folder, then
// flushes the copy to the disk) against what does the same with the common tools, in the same
// run: `openssl dgst -sha256` (the fastest common hash), `cp --reflink=never` (a real copy
// rather than a shared extent) and `sync --data` of the copy, since the import is done only when
// its copy is on the disk ("ratio", goal <= 1.05). Where the time goes: the import's hash, copy
// and flush alone ("stage_s"; the rest is the row and the link) and the baseline's three steps
// ("openssl_s", "cp_s", "sync_s"); the load average beside them ("load_avg"). The file is made
// in a temporary folder and removed afterwards.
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
#include "bench_load_average.hpp"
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
  double import_total = 0, stage_total = 0, openssl_total = 0, cp_total = 0, sync_total = 0;
  const auto source = workspace.dir / "big.bin";
  const auto copy = workspace.dir / "baseline.bin";
  for (auto _ : state) {
    auto start = Clock::now();
    auto item = quorvane::library::import_media_file(**store, source, "import");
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
    if (auto staged = quorvane::library::stage_import_copy((*store)->media_root(), source); !staged) std::abort();
    stage_total += seconds_since(start);
    start = Clock::now();
    run_tool("openssl", {"dgst", "-sha256", source.string()});
    openssl_total += seconds_since(start);
    start = Clock::now();
    run_tool("cp", {"--reflink=never", source.string(), copy.string()});
    cp_total += seconds_since(start);
    start = Clock::now();
    run_tool("sync", {"--data", copy.string()});
    sync_total += seconds_since(start);
    fs::remove(copy);
    state.ResumeTiming();
  }
  const double rounds = static_cast<double>(state.iterations());
  const double baseline_total = openssl_total + cp_total + sync_total;
  state.counters["import_s"] = import_total / rounds;
  state.counters["stage_s"] = stage_total / rounds;
  state.counters["openssl_s"] = openssl_total / rounds;
  state.counters["cp_s"] = cp_total / rounds;
  state.counters["sync_s"] = sync_total / rounds;
  state.counters["baseline_s"] = baseline_total / rounds;
  state.counters["ratio"] = import_total / baseline_total;
  quorvane::bench::report_load(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

BENCHMARK(BM_ImportOneGiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
