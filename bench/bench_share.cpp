// Share uploads against the bytes on the wire, measured in the same run:
// - a 1 GiB file sent as one signed S3 PUT to a loopback HTTPS server that reads and drops the
//   body, against `curl --upload-file` of the same file to the same server ("ratio", goal
//   <= 1.1): the upload adds the file window, the progress counter and its events, the signing;
// - what each 64 MiB multipart part costs beside its transfer: its SHA-256 (what hashing a part
//   would cost, since uploads reuse the stored content hash instead) and one SigV4 signature.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/digest.hpp"
#include "runtime/http_client.hpp"
#include "runtime/subprocess.hpp"
#include "share/s3_signer.hpp"
#include "share/share_transport.hpp"
#include "share/share_upload.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "s3.bench.test";
constexpr std::uint64_t kFileSize = 1ull << 30;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A temporary folder with a sparse 1 GiB file, the test CA and a server that drops PUT bodies.
struct Sink {
  fs::path dir;
  testing::TestCertificates certificates;
  std::unique_ptr<testing::LoopbackServer<httplib::SSLServer>> server;
  int port = 0;
  Sink() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-share-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    std::ofstream(dir / "big.bin").close();
    fs::resize_file(dir / "big.bin", kFileSize);
    certificates = testing::make_test_certificates(dir, {kHost});
    server = std::make_unique<testing::LoopbackServer<httplib::SSLServer>>(certificates.cert_file.c_str(),
                                                                           certificates.key_file.c_str());
    server->server().Put(".*", [](const httplib::Request&, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
      reader([](const char*, std::size_t) { return true; });
      response.status = 200;
    });
    port = server->start();
    set_http_overrides({.ca_file = certificates.ca_file, .routes = {{kHost, 443, "127.0.0.1", port}}});
  }
  ~Sink() {
    set_http_overrides({});
    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

void BM_UploadAgainstCurl(benchmark::State& state) {
  Sink sink;
  auto transport = share::s3_transport_new(std::string("https://") + kHost, "bucket", "AKID", "secret",
                                           "https://pub.bench.test");
  const std::string hash(64, '0');  // the server does not check it
  // Both sides read the file from the page cache: the first reader would otherwise pay for
  // filling it alone.
  {
    std::ifstream warm(sink.dir / "big.bin", std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (warm.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }
  double upload_total = 0;
  double curl_total = 0;
  for (auto _ : state) {
    std::uint64_t events = 0;
    share::UploadProgress progress(kFileSize, [&](std::uint64_t, std::uint64_t) { ++events; });
    auto start = Clock::now();
    auto sent = share::worker_upload_file(share::ShareTransport(*transport), "big.bin", sink.dir / "big.bin", kFileSize,
                                          hash, "application/octet-stream", progress);
    const double upload_seconds = seconds_since(start);
    if (!sent) {
      state.SkipWithError(sent.error().text().c_str());
      return;
    }
    state.SetIterationTime(upload_seconds);
    upload_total += upload_seconds;

    state.PauseTiming();
    start = Clock::now();
    auto curl = run({.program = "curl",
                     .args = {"-sS", "-o", "/dev/null", "--cacert", sink.certificates.ca_file.string(), "--connect-to",
                              std::string(kHost) + ":443:127.0.0.1:" + std::to_string(sink.port), "-H", "Expect:",
                              "--upload-file", (sink.dir / "big.bin").string(), std::string("https://") + kHost + "/bucket/big.bin"}});
    curl_total += seconds_since(start);
    if (!curl || !curl->success()) {
      state.SkipWithError("curl --upload-file failed");
      return;
    }
    state.ResumeTiming();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["upload_s"] = upload_total / rounds;
  state.counters["curl_s"] = curl_total / rounds;
  state.counters["ratio"] = upload_total / curl_total;
  state.counters["MB_per_s"] = static_cast<double>(kFileSize) / 1e6 / (upload_total / rounds);
}

void BM_Sha256OfAPart(benchmark::State& state) {
  const std::string part(share::kMultipartPartSize, 'p');
  for (auto _ : state) benchmark::DoNotOptimize(sha256(part));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(part.size()));
}

void BM_SigV4Signature(benchmark::State& state) {
  share::S3Credentials credentials{"https://acct.r2.cloudflarestorage.com", "quorvane-share", "AKIDEXAMPLE",
                                   "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "auto"};
  const std::string hash(64, 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        share::sign_s3_request(credentials, "PUT", "9f86d081884c7d659a2feaa0c55ad015.mp4", hash, std::chrono::system_clock::now()));
  }
}

BENCHMARK(BM_UploadAgainstCurl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OfAPart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigV4Signature)->Unit(benchmark::kMicrosecond);

}  // namespace
