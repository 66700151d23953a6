// Opening a large library: the app started headless on a library of 100,000 and of 1,000,000
// items (each with a title, a short transcript, its full-text row and one embedded chunk),
// timed from the start to its first view answering (the page of items and the side lists the
// window asks for first, through the test bridge), to its first search answering (and that
// search's own time, from the first view on: "first_search_own_ms"; and the same search once
// more, with all the first one kept: "repeat_search_ms"), and from SIGTERM to its exit while the
// background index work still runs; in one more start per round, the app's resident memory once
// its background work (the index upkeep and the read of the chunk vectors) is done, and the
// processor time it took to get there ("settle_cpu_s").
//
// The second argument says when the background integrity check of the database runs: 1 as the
// app does it (a minute after start, so past the first view and search), 2 at once
// (QUORVANE_DATABASE_CHECK=now: the first view and search while the check reads the file), 0
// never (=off). The settled rounds of 2 report how long the check took ("check_ms", from the
// app's log).
//
// Then, in this process, the first vector search on the same library: read in the search (the
// wall it used to be) and with the vectors read in the background (the search answers from its
// other legs meanwhile), with the time that background read takes; and the start-up index upkeep
// against the bare reads of what it compares.
//
// QUORVANE_BENCH_APP names another build of the app to start instead (to compare two builds
// on the same libraries). The libraries are made once and kept in the temporary folder (quorvane-bench-library-N,
// about 2 GB for the large one); delete them to make them again.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/embedding_store.hpp"
#include "core/search.hpp"
#include "core/search_index.hpp"
#include "core/sql.hpp"
#include "core/store.hpp"
#include "runtime/subprocess.hpp"

#include "bench_load_average.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDimension = 384;
const char* const kWords[] = {"budget", "roadmap", "customer", "launch", "design", "sprint", "review", "hiring",
                              "quarter", "numbers", "release", "support", "tickets", "meeting", "notes", "demo"};
const std::string kQuery = "budget review";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A cheap generator: the vectors only need to differ, not to be good random numbers.
struct Lcg {
  std::uint64_t state;
  float next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>(static_cast<std::int32_t>(state >> 32)) / 2147483648.0f;
  }
};

std::vector<float> vector_for(std::string_view text) {
  Lcg random{std::hash<std::string_view>{}(text)};
  std::vector<float> vector(kDimension);
  float norm2 = 0;
  for (float& value : vector) {
    value = random.next();
    norm2 += value * value;
  }
  for (float& value : vector) value /= std::sqrt(norm2);
  return vector;
}

class HashEmbedder : public core::SentenceEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) out.push_back(vector_for(text));
    return out;
  }
};

fs::path data_dir_of(const fs::path& home) { return home / "data" / "org.quorvane.quorvane"; }

// A 48-bit id for each item, all different and in no order, as the app's random ids are: an odd
// multiplier and a shift, each undone by its own inverse.
std::uint64_t scrambled(std::uint64_t item) {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << 48) - 1;
  std::uint64_t x = (item * 0x9e3779b97f4bULL) & kMask;
  x ^= x >> 24;
  return (x * 0x5bd1e995ULL) & kMask;
}

// The library of `items` items in home/, made on first use; with `random_ids`, the items' ids
// are in no order, else they count up with the rows.
fs::path library(std::int64_t items, bool random_ids = false) {
  const fs::path home = fs::temp_directory_path() /
                        fmt::format("quorvane-bench-library-{}{}", items, random_ids ? "-random-ids" : "");
  if (fs::exists(home / ".complete")) return home;
  fs::remove_all(home);
  fs::create_directories(data_dir_of(home));
  fs::create_directories(home / "Videos" / "quorvane");
  auto store = core::open_store(data_dir_of(home) / "app.db", home / "Videos" / "quorvane");
  if (!store) std::abort();
  fmt::print(stderr, "making a library of {} items in {}\n", items, home.string());
  auto filled = (*store)->write().with([&](sqlite::Database& db) -> core::CoreStatus {
    return core::sql::in_transaction(db, [&](sqlite::Database& tx) -> core::CoreStatus {
      Lcg pick{7};
      for (std::int64_t item = 0; item < items; ++item) {
        const std::string id =
            fmt::format("{:012x}", random_ids ? scrambled(static_cast<std::uint64_t>(item)) : static_cast<std::uint64_t>(item));
        std::string text;
        for (int w = 0; w < 12; ++w) {
          const auto at = static_cast<std::size_t>(std::fabs(pick.next()) * 16) % 16;
          text += (w ? " " : "") + std::string(kWords[at]);
        }
        const std::string title = fmt::format("Recording {}", item);
        auto added = core::sql::execute(
            tx,
            "INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, created_at, updated_at) "
            "VALUES (?1, printf('%064x', ?3), ?2 || '.mp4', 'video', 'video/mp4', ?2, 'capture', "
            "datetime(1600000000 + ?3 * 60, 'unixepoch'), datetime('now'))",
            id, title, item);
        if (!added) return core::core_fail(added.error());
        auto spoken = core::sql::execute(tx,
                                         "INSERT INTO transcripts (id, media_id, text, created_at, updated_at) "
                                         "VALUES ('t' || ?1, ?1, ?2, datetime('now'), datetime('now'))",
                                         id, text);
        if (!spoken) return core::core_fail(spoken.error());
        auto indexed = core::sql::execute(tx, "INSERT INTO media_fts (media_id, title, transcript) VALUES (?1, ?2, ?3)",
                                          id, title, text);
        if (!indexed) return core::core_fail(indexed.error());
        auto chunk = core::sql::execute(
            tx,
            "INSERT INTO media_chunks (id, media_id, chunk_ix, text, start_ms, end_ms, embedding, needs_embedding) "
            "VALUES ('c' || ?1, ?1, 0, ?2, 0, 9000, ?3, 0)",
            id, text, core::encode_embedding(vector_for(id)));
        if (!chunk) return core::core_fail(chunk.error());
      }
      return {};
    });
  });
  if (!filled) {
    fmt::print(stderr, "bench setup failed: {}\n", filled.error().text());
    std::abort();
  }
  store->reset();
  std::ofstream(home / ".complete") << "made\n";
  return home;
}

struct Bridge {
  int port = 0;
  std::string key;
};

// The bridge's address once the app has written it.
std::optional<Bridge> bridge_of(const fs::path& home) {
  const fs::path file = data_dir_of(home) / "test-bridge.json";
  if (!fs::exists(file)) return std::nullopt;
  try {
    auto json = nlohmann::json::parse(std::ifstream(file));
    return Bridge{json["port"].get<int>(), json["key"].get<std::string>()};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // written but not complete yet
  }
}

// A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM"), or -1.
double status_mb(int pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (status >> key) {
    if (key == field + ":") {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
  }
  return -1;
}

// The bytes the process read so far ("rchar": page-cache hits included), or -1.
long long read_bytes(int pid) {
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  std::string key;
  while (io >> key) {
    if (key == "rchar:") {
      long long bytes = 0;
      io >> bytes;
      return bytes;
    }
  }
  return -1;
}

// The processor time the process used so far, in clock ticks.
long cpu_ticks(int pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(file)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int f = 3; f < 14; ++f) fields >> skip;  // state .. cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// Waits until the process has used no processor time, read nothing and not grown for three
// seconds (its background work is done, whether it computes, waits on the disk or is starved of
// processor time on a busy machine), at most `limit`.
void wait_until_idle(int pid, std::chrono::seconds limit) {
  const auto start = Clock::now();
  long last = cpu_ticks(pid);
  long long last_read = read_bytes(pid);
  double last_rss = status_mb(pid, "VmRSS");
  auto quiet_since = Clock::now();
  while (Clock::now() - start < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const long now = cpu_ticks(pid);
    const long long now_read = read_bytes(pid);
    const double now_rss = status_mb(pid, "VmRSS");
    if (now < 0) return;
    if (now > last + 1 || now_read > last_read + (1 << 20) || now_rss > last_rss + 1) {
      last = now;
      last_read = now_read;
      last_rss = now_rss;
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since > std::chrono::seconds(3)) {
      return;
    }
  }
}

bool invoke(httplib::Client& client, const Bridge& bridge, const std::string& cmd, const nlohmann::json& args) {
  auto reply = client.Post("/invoke", {{"x-quorvane-key", bridge.key}},
                           nlohmann::json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
  return reply && reply->status == 200 && reply->body.starts_with(R"({"ok":true)");
}

// The milliseconds the app's log gives for its database check, or -1.
double check_ms_in(const std::string& log) {
  const std::string mark = "database check: whole after ";
  const auto at = log.rfind(mark);
  if (at == std::string::npos) return -1;
  return std::atof(log.c_str() + at + mark.size());
}

// Start → first view, start → first search, SIGTERM → exit, in milliseconds.
void BM_StartLargeLibrary(benchmark::State& state) {
  const fs::path home = library(state.range(0));
  const std::int64_t check_mode = state.range(1);
  std::vector<double> view, search, own_search, repeat_search, quit, rss, peak, settle_cpu, check;
  int round = 0;
  for (auto _ : state) {
    fs::remove(data_dir_of(home) / "test-bridge.json");
    SubprocessOptions options;
    const char* other = std::getenv("QUORVANE_BENCH_APP");
    options.program = other && *other ? other : QUORVANE_EXECUTABLE;
    options.args = {"--headless"};
    options.env = {{"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"QUORVANE_MCP_PORT", "0"},
                   {"QUORVANE_TEST_BRIDGE", "0"}};
    if (check_mode == 0) options.env.emplace_back("QUORVANE_DATABASE_CHECK", "off");
    if (check_mode == 2) options.env.emplace_back("QUORVANE_DATABASE_CHECK", "now");
    options.time_limit = std::chrono::minutes(5);
    const auto start = Clock::now();
    auto child = spawn(options);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    std::optional<Bridge> bridge;
    while (!(bridge = bridge_of(home)) && ms_since(start) < 300000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!bridge) {
      state.SkipWithError("the app never served its bridge");
      return;
    }
    httplib::Client client("127.0.0.1", bridge->port);
    client.set_read_timeout(300, 0);
    bool answered = invoke(client, *bridge, "list_media_page", {{"limit", 60}});
    for (const char* side : {"trash_count", "list_shares", "note_counts", "devtools_present_media_ids", "list_tags"}) {
      answered = invoke(client, *bridge, side, nlohmann::json::object()) && answered;
    }
    view.push_back(ms_since(start));
    answered = invoke(client, *bridge, "search_media", {{"query", kQuery}}) && answered;
    search.push_back(ms_since(start));
    own_search.push_back(search.back() - view.back());
    // The same query once more, with all the first one kept: what any search of it costs, the
    // floor of the first one's own time.
    const auto again = Clock::now();
    answered = invoke(client, *bridge, "search_media", {{"query", kQuery}}) && answered;
    repeat_search.push_back(ms_since(again));
    // Every third round instead waits for the background work before quitting: the memory the
    // app keeps once the vectors are read.
    const bool settle = round++ % 3 == 0;
    if (settle) {
      wait_until_idle(child->pid(), std::chrono::seconds(240));
      rss.push_back(status_mb(child->pid(), "VmRSS"));
      peak.push_back(status_mb(child->pid(), "VmHWM"));
      settle_cpu.push_back(static_cast<double>(cpu_ticks(child->pid())) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
    }
    const auto signalled = Clock::now();
    ::kill(child->pid(), SIGTERM);
    auto done = child->wait();
    if (!settle) quit.push_back(ms_since(signalled));
    if (settle && check_mode == 2 && done) check.push_back(check_ms_in(done->stderr_text));
    if (!answered || !done || !done->success()) {
      const std::string why = done ? "the app failed: " + done->stderr_text : "the app could not be waited for";
      state.SkipWithError(why.c_str());
      return;
    }
  }
  std::sort(view.begin(), view.end());
  std::sort(search.begin(), search.end());
  std::sort(quit.begin(), quit.end());
  std::sort(own_search.begin(), own_search.end());
  std::sort(repeat_search.begin(), repeat_search.end());
  state.counters["first_view_ms"] = view[view.size() / 2];
  state.counters["first_search_ms"] = search[search.size() / 2];
  state.counters["first_search_own_ms"] = own_search[own_search.size() / 2];
  state.counters["repeat_search_ms"] = repeat_search[repeat_search.size() / 2];
  state.counters["sigterm_to_exit_ms"] = quit[quit.size() / 2];
  state.counters["rss_after_read_mb"] = *std::max_element(rss.begin(), rss.end());
  state.counters["peak_rss_mb"] = *std::max_element(peak.begin(), peak.end());
  state.counters["settle_cpu_s"] = *std::max_element(settle_cpu.begin(), settle_cpu.end());
  if (!check.empty()) state.counters["check_ms"] = *std::max_element(check.begin(), check.end());
  bench::report_load(state);
}
BENCHMARK(BM_StartLargeLibrary)
    ->ArgsProduct({{100000, 1000000}, {1, 2, 0}})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The first vector search, without and with the background read.
void BM_FirstVectorSearch(benchmark::State& state) {
  const fs::path home = library(state.range(0));
  const fs::path db_path = data_dir_of(home) / "app.db";
  auto store = core::open_store(db_path, home / "Videos" / "quorvane");
  if (!store) std::abort();
  auto factory = []() -> Result<std::unique_ptr<core::SentenceEmbedder>> {
    return std::unique_ptr<core::SentenceEmbedder>(std::make_unique<HashEmbedder>());
  };
  std::vector<double> wall, first, warm, warmed;
  for (auto _ : state) {
    {
      core::SemanticIndex index(factory);
      if (!index.model.load()) std::abort();
      const auto start = Clock::now();
      if (!core::search_media_hybrid(**store, &index, kQuery, 30, true)) std::abort();
      wall.push_back(ms_since(start));
    }
    core::SemanticIndex index(factory);
    if (!index.model.load()) std::abort();
    index.vectors.expect_warm();
    const auto start = Clock::now();
    std::thread reader([&] {
      auto own = sqlite::Database::open(db_path, sqlite::OpenMode::ReadOnly);
      if (!own || !index.vectors.warm(*own)) std::abort();
      warm.push_back(ms_since(start));
    });
    const auto searched = Clock::now();
    if (!core::search_media_hybrid(**store, &index, kQuery, 30, true)) std::abort();
    first.push_back(ms_since(searched));
    reader.join();
    const auto again = Clock::now();
    if (!core::search_media_hybrid(**store, &index, kQuery, 30, true)) std::abort();
    warmed.push_back(ms_since(again));
    if (index.vectors.builds() != 1) state.SkipWithError("the search read the vectors itself");
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  state.counters["read_in_search_ms"] = median(wall);
  state.counters["first_search_meanwhile_ms"] = median(first);
  state.counters["background_read_ms"] = median(warm);
  state.counters["search_after_read_ms"] = median(warmed);
  bench::report_load(state);
}
BENCHMARK(BM_FirstVectorSearch)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The start-up index upkeep on a library with nothing to mend (the full-text reconcile and the
// list of transcripts without chunks), against one bare read of each column it compares: the
// items' ids, the full-text rows' media ids, and the media ids of transcripts and of chunks. Also
// on a library whose ids are in no order, as the app's are (the second argument 1).
void BM_StartUpkeep(benchmark::State& state) {
  const fs::path home = library(state.range(0), state.range(1) != 0);
  auto store = core::open_store(data_dir_of(home) / "app.db", home / "Videos" / "quorvane");
  if (!store) std::abort();
  double upkeep_total = 0;
  double bare_total = 0;
  auto bare = [&] {
    return (*store)->write().with([](sqlite::Database& db) -> bool {
      for (const char* column : {"SELECT id FROM media_items", "SELECT c0 FROM media_fts_content",
                                 "SELECT media_id FROM transcripts", "SELECT media_id FROM media_chunks"}) {
        std::size_t bytes = 0;
        auto read = core::sql::each_row(
            db, column, [&](sqlite::Statement& row) { bytes += static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), 0)); });
        if (!read || bytes == 0) return false;
      }
      return true;
    });
  };
  for (auto _ : state) {
    auto start = Clock::now();
    if (!core::backfill_transcript_chunks(**store)) std::abort();
    const double upkeep = ms_since(start);
    state.SetIterationTime(upkeep / 1000);
    upkeep_total += upkeep;
    start = Clock::now();
    if (!bare()) std::abort();
    bare_total += ms_since(start);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["upkeep_ms"] = upkeep_total / rounds;
  state.counters["bare_reads_ms"] = bare_total / rounds;
  state.counters["ratio"] = upkeep_total / bare_total;
  bench::report_load(state);
}
BENCHMARK(BM_StartUpkeep)
    ->ArgsProduct({{100000, 1000000}, {0, 1}})
    ->ArgNames({"items", "random_ids"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
