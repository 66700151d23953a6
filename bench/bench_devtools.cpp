// The DevTools log writer at its budget: one second of telemetry (2,000 network events and 1,000
// console errors, a few hundred bytes each) through the ingest rules (redaction, string
// shortening, rate window, timeline offset, markers, one append per line), against a baseline
// that only serialises and appends the same events in the same run. "events_per_s" must stay far
// above 3,000 (the events of one second must take well under a second); "ratio" says what the
// rules cost over writing the lines at all.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtools/session_log.hpp"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

constexpr std::uint64_t kStartMs = 1'700'000'000'000;

std::vector<devtools::TimedEvent> one_second(std::uint64_t second) {
  std::vector<devtools::TimedEvent> events;
  const std::uint64_t wall = kStartMs + second * 1000;
  for (int i = 0; i < 3'000; ++i) {
    nlohmann::json event;
    if (i < 2'000) {
      event = {{"kind", "network"},
               {"method", "GET"},
               {"status", 200},
               {"url", "https://api.example.com/v1/items/" + std::to_string(i) + "?page=2&access_token=abcdef"},
               {"requestHeaders", {{"Authorization", "Bearer abcdef"}, {"Accept", "application/json"}}},
               {"responseHeaders", {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}}};
    } else {
      event = {{"kind", "console"}, {"level", "error"}, {"text", "TypeError: cannot read properties of undefined"}};
    }
    event["wallMs"] = wall + static_cast<std::uint64_t>(i % 1000);
    events.push_back({std::move(event), wall + static_cast<std::uint64_t>(i % 1000)});
  }
  return events;
}

fs::path scratch(const char* name) { return fs::temp_directory_path() / (std::string("bench-devtools-") + name); }

double seconds_for(const auto& work) {
  const auto began = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void BM_DevtoolsIngest(benchmark::State& state) {
  const fs::path path = scratch("ingest.jsonl"), base = scratch("baseline.jsonl");
  double ingest = 0, baseline = 0;
  std::uint64_t second = 0, events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(path);
    fs::remove(base);
    auto log = devtools::open_session_log(path, {}, kStartMs);
    if (!log) std::abort();
    devtools::open_span(*log, kStartMs);
    auto batch = one_second(second);
    auto copy = batch;
    state.ResumeTiming();

    ingest += seconds_for([&] { benchmark::DoNotOptimize(devtools::ingest_devtools_batch(*log, std::move(batch))); });
    baseline += seconds_for([&] {
      const int fd = ::open(base.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      for (auto& [event, wall] : copy) {
        std::string line = event.dump();
        line.push_back('\n');
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
      }
      ::close(fd);
    });
    events += 3'000;
    ++second;
  }
  state.counters["events_per_s"] = static_cast<double>(events) / ingest;
  state.counters["ratio"] = ingest / baseline;
  fs::remove(path);
  fs::remove(base);
}
BENCHMARK(BM_DevtoolsIngest)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
