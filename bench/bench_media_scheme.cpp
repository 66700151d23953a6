// A 2 MiB range answer of the media scheme, read through the body the shells stream, from a 2 GiB
// recording and from a 10 MiB one, both written with real (pseudo-random) bytes so every read
// reaches data blocks, as it does with a recording, rather than the holes of a sparse file. The answer's cost should not grow with the file's size;
// the "ratio" counter of the last benchmark is (2 GiB time) / (10 MiB time) measured side by side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "shell/media_scheme.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLargeSize = 2ull << 30;
constexpr std::uint64_t kSmallSize = 10ull << 20;

// The library folder, made once for the whole run and removed at exit.
class Library {
 public:
  Library() {
    std::string pattern = (fs::temp_directory_path() / "bench-media-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    make_sized(root_ / "large.mp4", kLargeSize);
    make_sized(root_ / "small.mp4", kSmallSize);
  }
  ~Library() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  static void make_sized(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::mt19937_64 random(size);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::uint64_t written = 0; written < size; written += block.size() * sizeof(std::uint64_t)) {
      for (auto& word : block) word = random();
      if (::write(fd, block.data(), block.size() * sizeof(std::uint64_t)) !=
          static_cast<ssize_t>(block.size() * sizeof(std::uint64_t))) {
        std::abort();
      }
    }
    ::close(fd);
  }
  fs::path root_;
};

const Library& library() {
  static const Library instance;
  return instance;
}

// One request for 2 MiB from the middle of the file, its body read in 64 KiB chunks as the bridge does.
std::uint64_t serve_slice(const std::string& name, std::uint64_t size, std::vector<char>& chunk) {
  const std::uint64_t start = size / 2;
  quorvane::MediaRequest request{"GET", "media://localhost/" + name,
                                 "bytes=" + std::to_string(start) + "-" + std::to_string(start + (2u << 20) - 1)};
  auto response = quorvane::media_scheme_response(request, library().root());
  if (response.status != 206) std::abort();
  std::uint64_t total = 0;
  for (;;) {
    auto got = response.body.read(chunk);
    if (!got) std::abort();
    if (*got == 0) break;
    total += *got;
  }
  if (total != (2u << 20)) std::abort();
  return total;
}

void BM_RangeFromSmallFile(benchmark::State& state) {
  std::vector<char> chunk(64 << 10);
  for (auto _ : state) benchmark::DoNotOptimize(serve_slice("small.mp4", kSmallSize, chunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (2 << 20));
}
BENCHMARK(BM_RangeFromSmallFile);

void BM_RangeFrom2GiBFile(benchmark::State& state) {
  std::vector<char> chunk(64 << 10);
  for (auto _ : state) benchmark::DoNotOptimize(serve_slice("large.mp4", kLargeSize, chunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (2 << 20));
}
BENCHMARK(BM_RangeFrom2GiBFile);

// Both sizes alternately in one loop, so the ratio is not skewed by a change of machine load between runs.
void BM_2GiBVersusSmallRatio(benchmark::State& state) {
  std::vector<char> chunk(64 << 10);
  std::chrono::steady_clock::duration small{}, large{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(serve_slice("small.mp4", kSmallSize, chunk));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(serve_slice("large.mp4", kLargeSize, chunk));
    const auto t2 = std::chrono::steady_clock::now();
    small += t1 - t0;
    large += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(large.count()) / static_cast<double>(small.count());
}
BENCHMARK(BM_2GiBVersusSmallRatio);

}  // namespace
