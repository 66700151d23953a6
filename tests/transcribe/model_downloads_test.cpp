// Model downloads from a model host played by a TLS server on 127.0.0.1 under a test CA: the
// one-at-a-time catalogue download with its size and SHA-256 checks, progress, cancel and stall
// time-out, the VAD model, custom models from files and URLs, and removal.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "runtime/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"
#include "transcribe/model_downloads.hpp"
#include "transcribe/model_status.hpp"
#include "transcribe/whisper_models.hpp"
#include "transcribe_fixture.hpp"
#include "support/time_scale.hpp"

namespace quorvane::transcribe {
namespace {

using testing::LoopbackServer;

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(QUORVANE_FIXTURE_DIR) / name; }

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened reads as an
// empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Computes the expected digest independently of the code under test. The buffer fits the largest
// digest OpenSSL has; SHA-256 fills 32 bytes, giving 64 lower-case hex digits, with a leading zero
// kept for small bytes (10 becomes "0a").
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Waits for a condition another thread makes true (never a fixed sleep).
template <class Pred>
void wait_for(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(30));
  while (!pred()) {
    // On a time-out this assertion leaves the helper but not the calling test, which has been
    // marked as failed and goes on to its next line.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never became true";
    std::this_thread::yield();
  }
}

// The host name exists only through the route set in SetUp. The URLs stay ordinary https ones, so
// the client's certificate and host name checks run as usual.
constexpr std::string_view kBase = "https://models.test/whisper/";

// Served bodies are held back after their first half until the gate opens.
class Gate {
 public:
  // The gate stays open after this call, so later chunks and later requests pass at once until
  // close() is called.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Nobody is woken, because waiters only wait for the gate to open.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // False when the wait gave up (the server is stopping).
  bool pass(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns the value of the flag when the wait ends: true at once if the gate is already open,
    // false if the limit passes while it is closed.
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
};

// Combines the model store of the base class with a TLS host that misbehaves in a chosen way for
// each path. Tests steer the transfers through the gates and judge them by the files on disk, the
// request counts and the recorded events, which several threads write.
class ModelHost : public testing::TranscribeStoreTest {
 protected:
  void SetUp() override {
    // 3 MiB plus 3 bytes, that is 3145731: enough to cross three progress steps of 1 MiB, and long
    // enough for a transfer to be caught half way.
    good_ = std::string(3 << 20, 'g') + "end";
    vad_ = read_file(fixture("ggml-silero-v5.bin"));
    tiny_ = read_file(fixture("ggml-random-tiny.bin"));
    // All but "small.en" claim the size and digest of the good body, so what the host serves for a
    // path decides how the download ends. "small.en" has no digest and its path is not served at
    // all.
    catalogue_.models = {
        {"large-v3-turbo", "Large", {std::string(kBase) + "good.bin", "ggml-large.bin", good_.size(), sha256_hex(good_)},
         std::nullopt},
        {"small", "Small", {std::string(kBase) + "short.bin", "ggml-small.bin", good_.size(), sha256_hex(good_)},
         std::nullopt},
        {"base.en", "Base", {std::string(kBase) + "corrupt.bin", "ggml-base.bin", good_.size(), sha256_hex(good_)}, "en"},
        {"small.en", "Small en", {std::string(kBase) + "missing.bin", "ggml-small-en.bin", 10, std::nullopt}, "en"},
        {"gated", "Gated", {std::string(kBase) + "gated.bin", "ggml-gated.bin", good_.size(), sha256_hex(good_)},
         std::nullopt},
        {"stalls", "Stalls", {std::string(kBase) + "stall.bin", "ggml-stalls.bin", good_.size(), sha256_hex(good_)},
         std::nullopt},
    };
    catalogue_.vad = {std::string(kBase) + "vad.bin", "ggml-silero-v5.1.2.bin", vad_.size(), sha256_hex(vad_)};
    // Runs after the catalogue is filled, so catalogue() hands out the complete list from the
    // start.
    TranscribeStoreTest::SetUp();

    certificates_ = testing::make_test_certificates(dir_.path(), {"models.test"});
    server_.emplace(certificates_.cert_file.c_str(), certificates_.key_file.c_str());
    auto& s = server_->server();
    serve(s, "/whisper/good.bin", good_);
    // One byte short: 3145730 instead of 3145731, so the size check refuses it.
    serve(s, "/whisper/short.bin", good_.substr(1));
    // The right length with other bytes, so only the digest can tell it from the good file.
    serve(s, "/whisper/corrupt.bin", std::string(good_.size(), 'c'));
    serve(s, "/whisper/gated.bin", good_, true);
    serve(s, "/whisper/vad.bin", vad_);
    serve(s, "/whisper/tiny.bin", tiny_, true);
    serve(s, "/whisper/notes.txt", std::string(1000, 'n'));
    s.Get("/whisper/stall.bin", [this](const httplib::Request&, httplib::Response& res) {
      // The counter is raised and read in one step, so exactly one request sees 0 and stalls.
      // Later ones get the whole body.
      const bool first = stall_requests_++ == 0;
      res.set_content_provider(good_.size(), "application/octet-stream",
                               [this, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Chunks are 64 KiB and half the body is 1572865 bytes, so the
                                 // first chunk start past it is 1638400. The client has received
                                 // that much when the host goes silent.
                                 if (first && offset >= good_.size() / 2) {
                                   stall_release_.pass(quorvane::testing::scaled(std::chrono::seconds(20)));  // silent until the test ends
                                   // Returning false makes the server drop the connection instead
                                   // of finishing the body.
                                   return false;
                                 }
                                 sink.write(good_.data() + offset, std::min<std::size_t>(length, 64 << 10));
                                 return true;
                               });
    });
    // Every published file as zero bytes of its published length.
    s.Get(R"(/whisper/zeros/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      const auto& published = builtin_model_catalogue();
      // Starts from the VAD model's size or 0, then the loop looks for a catalogue file of that
      // name. A name in neither place is served as an empty body.
      std::uint64_t size = req.matches[1] == published.vad.file ? published.vad.size : 0;
      for (const auto& model : published.models) {
        if (req.matches[1] == model.remote.file) size = model.remote.size;
      }
      res.set_content_provider(size, "application/octet-stream",
                               [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                 // One shared block is sent again and again, so large files cost
                                 // no matching memory on the host. The minimum below cuts the last
                                 // chunk to length.
                                 static const std::string zeros(64 << 10, '\0');
                                 sink.write(zeros.data(), std::min(length, zeros.size()));
                                 return true;
                               });
    });
    const int port = server_->start();
    // The port is known only once the server has started, so the route is built here. It sends
    // connections for models.test:443 to the loopback port.
    auto routes = parse_host_map("models.test:443=127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(routes);
    // These overrides apply to the whole process, which is why TearDown resets them.
    set_http_overrides({.ca_file = certificates_.ca_file, .routes = *routes});
    // This gate starts closed so that a stalled body stays silent, while gate_ is left open for
    // tests that do not use it.
    stall_release_.close();
  }

  void TearDown() override {
    // Both gates open before the server goes, so that handlers waiting in pass() return at once
    // instead of holding up its shutdown until their limit.
    gate_.open();
    stall_release_.open();
    server_.reset();
    set_http_overrides({});
  }

  // Returns the member by reference. The VAD test relies on this when it changes the expected
  // digest after SetUp.
  const ModelCatalogue& catalogue() override { return catalogue_; }

  void serve(httplib::Server& s, const std::string& path, std::string body, bool gated = false) {
    s.Get(path, [this, path, body = std::move(body), gated](const httplib::Request&, httplib::Response& res) {
      // Counts requests when they arrive, not when their body is complete, so a test can see a
      // transfer that is still held back.
      ++hits_[path];
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body, gated](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // The gate is asked again for every chunk from the half-way point
                                 // on, so closing it also halts a transfer already in its second
                                 // half. Ungated bodies skip the wait.
                                 if (gated && offset >= body.size() / 2 && !gate_.pass(quorvane::testing::scaled(std::chrono::seconds(20)))) return false;
                                 sink.write(body.data() + offset, std::min<std::size_t>(length, 64 << 10));
                                 return true;
                               });
    });
  }

  // Takes the downloader as a parameter so a test can bring its own settings. The callback locks
  // because downloads also run on other threads.
  DownloadOutcome download(std::string_view id, ModelDownloads& downloads) {
    return downloads.download(*models_, id, [this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(name, payload);
    });
  }

  bool exists(const std::string& name) { return std::filesystem::exists(models_dir_ / name); }

  ModelCatalogue catalogue_;
  std::string good_, vad_, tiny_;
  testing::TestCertificates certificates_;
  // Optional, so that SetUp can build it once the certificates exist and TearDown can end it
  // before the other members go.
  std::optional<LoopbackServer<httplib::SSLServer>> server_;
  std::map<std::string, std::atomic<int>> hits_;
  std::atomic<int> stall_requests_{0};
  Gate gate_, stall_release_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  // The stall limit of 60 seconds is longer than the gate's 20 before scaling, so a body held at
  // the gate is not taken for a stalled one.
  ModelDownloads downloads_{DownloadSettings{.stall_timeout = std::chrono::seconds(60), .progress_step = 1 << 20}};
};

TEST_F(ModelHost, DownloadsOnceWithProgressAndKeepsOnlyTheCheckedFile) {
  auto outcome = download("large-v3-turbo", downloads_);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::Present) << outcome.error;
  EXPECT_EQ(outcome.path, models_dir_ / "ggml-large.bin");
  EXPECT_EQ(read_file(outcome.path), good_);
  // The bytes go to a ".tmp" file first, and the final name appears only with the finished file.
  EXPECT_FALSE(exists("ggml-large.bin.tmp"));
  EXPECT_FALSE(downloads_.in_flight());
  std::vector<std::uint64_t> mib;
  for (const auto& [name, payload] : events_) {
    EXPECT_EQ(name, "whisper:model-progress");
    EXPECT_EQ(payload["model"], "large-v3-turbo");
    EXPECT_EQ(payload["totalMb"], 3);
    mib.push_back(payload["downloadedMb"].get<std::uint64_t>());
  }
  // One event for each full MiB. The 3 bytes beyond the third MiB do not cause a fourth event.
  EXPECT_EQ(mib, (std::vector<std::uint64_t>{1, 2, 3}));

  auto again = download("large-v3-turbo", downloads_);
  EXPECT_EQ(again.kind, DownloadOutcome::Kind::Present);
  EXPECT_EQ(hits_["/whisper/good.bin"], 1) << "a complete file is never fetched again";
  EXPECT_EQ(download("no-such-model", downloads_).path, outcome.path) << "unknown ids are served as the default";
}

TEST_F(ModelHost, RefusedDownloadsLeaveNothingBehind) {
  struct Case {
    std::string id;
    std::string error;
    std::string tmp;
  };
  // The three ways to be refused: a wrong length, the right length with a wrong digest, and an
  // HTTP error before any body.
  const std::vector<Case> cases = {
      {"small", fmt::format("model size mismatch: got {}, expected {}", good_.size() - 1, good_.size()), "ggml-small.bin.tmp"},
      {"base.en", "model checksum mismatch: got " + sha256_hex(std::string(good_.size(), 'c')), "ggml-base.bin.tmp"},
      {"small.en", "model download HTTP 404", "ggml-small-en.bin.tmp"},
  };
  for (const auto& c : cases) {
    auto outcome = download(c.id, downloads_);
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::Failed) << c.id;
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_FALSE(exists(c.tmp)) << c.id;
    // One downloader runs all the cases, so a failure that left it marked as busy would spoil the
    // next one.
    EXPECT_FALSE(downloads_.in_flight());
    EXPECT_EQ(downloads_.current(), std::nullopt);
  }
  // Covers the final names too, which the checks in the loop do not look at.
  EXPECT_TRUE(std::filesystem::is_empty(models_dir_));
}

TEST_F(ModelHost, CancelStopsTheRunningDownloadAndNeverALaterOne) {
  // Closed before the download starts, so the transfer is sure to halt half way and cannot finish
  // before the cancel.
  gate_.close();
  auto running = std::async(std::launch::async, [this] { return download("gated", downloads_); });
  // Waits for bytes on disk, so the cancel meets a running transfer and there is a temporary file
  // to clean up.
  wait_for([&] { return exists("ggml-gated.bin.tmp") && downloads_.bytes_written() > 0; });
  EXPECT_EQ(downloads_.current(), "gated");
  downloads_.cancel();
  // The gate is still closed here, so the download has to end on the cancel alone, without more
  // data from the host.
  auto outcome = running.get();
  EXPECT_EQ(outcome.kind, DownloadOutcome::Kind::Cancelled);
  EXPECT_FALSE(exists("ggml-gated.bin.tmp"));
  EXPECT_FALSE(downloads_.in_flight());

  downloads_.cancel();  // nothing runs: the next download clears it and runs to its end
  gate_.open();
  EXPECT_EQ(download("gated", downloads_).kind, DownloadOutcome::Kind::Present);
}

TEST_F(ModelHost, ASecondCallerWaitsForTheSameDownload) {
  gate_.close();
  auto first = std::async(std::launch::async, [this] { return download("gated", downloads_); });
  // The second call starts only after the first owns the transfer, which settles which of them is
  // the waiter.
  wait_for([&] { return downloads_.in_flight(); });
  auto second = std::async(std::launch::async, [this] { return download("gated", downloads_); });
  // The gate opens only once the second caller is really waiting. Otherwise it might arrive late,
  // find the finished file and prove nothing about waiting.
  wait_for([&] { return downloads_.waiting() == 1; });
  gate_.open();
  EXPECT_EQ(first.get().kind, DownloadOutcome::Kind::Present);
  EXPECT_EQ(second.get().kind, DownloadOutcome::Kind::Present);
  EXPECT_EQ(hits_["/whisper/gated.bin"], 1);

  // A waiter whose own run is cancelled stops waiting.
  std::filesystem::remove(models_dir_ / "ggml-gated.bin");
  gate_.close();
  auto owner = std::async(std::launch::async, [this] { return download("gated", downloads_); });
  wait_for([&] { return downloads_.in_flight(); });
  std::stop_source stop;
  // This caller passes no event sink and brings its own stop token, which ends its wait but not
  // the transfer it waits for.
  auto waiter = std::async(std::launch::async, [&] { return downloads_.download(*models_, "gated", {}, stop.get_token()); });
  wait_for([&] { return downloads_.waiting() == 1; });
  stop.request_stop();
  // Returns while the gate is closed, so the waiter did not need the transfer to end. Its result
  // is Failed with "cancelled", whereas cancelling the transfer itself gives the kind Cancelled.
  auto given_up = waiter.get();
  EXPECT_EQ(given_up.kind, DownloadOutcome::Kind::Failed);
  EXPECT_EQ(given_up.error, "cancelled");
  gate_.open();
  // The owner still completes: a waiter that gives up must not take the shared download down with
  // it.
  EXPECT_EQ(owner.get().kind, DownloadOutcome::Kind::Present);
}

TEST_F(ModelHost, AStalledTransferTimesOutAndFreesItsWaiters) {
  // Uses its own downloader, because the fixture's 60-second limit would make the test slow. The
  // cast is there because the setting is in whole seconds.
  ModelDownloads downloads(DownloadSettings{.stall_timeout = std::chrono::duration_cast<std::chrono::seconds>(quorvane::testing::scaled(std::chrono::seconds(1)))});
  auto stalled = std::async(std::launch::async, [&] { return download("stalls", downloads); });
  wait_for([&] { return downloads.in_flight(); });
  auto waiter = std::async(std::launch::async, [&] { return download("stalls", downloads); });
  // Ends once the host has been silent for the limit, although the connection is still open.
  auto outcome = stalled.get();
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::Failed);
  EXPECT_TRUE(outcome.error.starts_with("model download body failed: request stalled")) << outcome.error;
  // The waiter then fetches the file itself (the host answers the second request in full).
  EXPECT_EQ(waiter.get().kind, DownloadOutcome::Kind::Present);
}

TEST_F(ModelHost, VadModelIsFetchedOnceAndCheckedBySizeAndDigest) {
  auto vad = downloads_.ensure_vad_model(*models_);
  ASSERT_TRUE(vad) << vad.error();
  EXPECT_EQ(*vad, models_dir_ / "ggml-silero-v5.1.2.bin");
  EXPECT_EQ(read_file(*vad), vad_);
  ASSERT_TRUE(downloads_.ensure_vad_model(*models_));
  EXPECT_EQ(hits_["/whisper/vad.bin"], 1);

  // Shortening the file makes the size check fail, which forces a new fetch. The changed digest
  // then makes that fetch fail, so one step covers both checks.
  std::filesystem::resize_file(*vad, vad_.size() - 1);  // one byte short: fetched again
  catalogue_.vad.sha256 = std::string(64, '0');
  auto refused = downloads_.ensure_vad_model(*models_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "vad model checksum mismatch: got " + sha256_hex(vad_));
  EXPECT_FALSE(exists("ggml-silero-v5.1.2.bin.tmp"));
}

// The published catalogue with its files served by the test host.
ModelCatalogue published_catalogue_on_test_host() {
  ModelCatalogue catalogue = builtin_model_catalogue();
  // Only the addresses change. Names, sizes and digests stay as published, and the host finds the
  // length to serve by the file name at the end of the path.
  for (auto& model : catalogue.models) model.remote.url = std::string(kBase) + "zeros/" + model.remote.file;
  catalogue.vad.url = std::string(kBase) + "zeros/" + catalogue.vad.file;
  return catalogue;
}

// Finds one model's row in the list the page would get. A failed status call or an id without a
// row gives a null value.
nlohmann::ordered_json status_row(const ModelLibrary& models, const ModelDownloads& downloads, std::string_view id) {
  auto rows = whisper_models_status(models, downloads);
  if (!rows) return {};
  for (const auto& row : *rows) {
    if (row["id"] == id) return row;
  }
  return {};
}

// Files of exactly the published length, all zero bytes: the length passes, the published
// digests refuse them, and nothing of them stays or is listed.
TEST_F(ModelHost, ZeroFilledFilesOfThePublishedSizeAreRefused) {
  const ModelCatalogue published = published_catalogue_on_test_host();
  // Picked by position, so the assertion below stops the test if the catalogue's order changes.
  const CatalogueModel& base = published.models[2];
  ASSERT_EQ(base.id, "base.en");
  // The whole body is built in memory just to work out the digest that the error message should
  // show.
  const std::string zero_model(base.remote.size, '\0');
  const std::string zero_vad(published.vad.size, '\0');
  // A second library over the same store and directory, but with the published catalogue in place
  // of the fixture's.
  const ModelLibrary library(store_, [this]() -> Result<std::filesystem::path> { return models_dir_; }, published);

  auto outcome = downloads_.download(library, "base.en", {});
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::Failed);
  // A checksum error, not a size error, shows that the length was accepted and the digest made the
  // decision.
  EXPECT_EQ(outcome.error, "model checksum mismatch: got " + sha256_hex(zero_model));
  auto vad = downloads_.ensure_vad_model(library);
  ASSERT_FALSE(vad);
  EXPECT_EQ(vad.error(), "vad model checksum mismatch: got " + sha256_hex(zero_vad));

  EXPECT_TRUE(std::filesystem::is_empty(models_dir_)) << "neither the file nor its temporary copy stays";
  EXPECT_FALSE(library.model_downloaded("base.en"));
  EXPECT_EQ(status_row(library, downloads_, "base.en")["downloaded"], false);
}

// A damaged file already on disk (the right length, other bytes: what a size-only check let
// in) is told apart, never used, and replaced by the next download.
TEST_F(ModelHost, ADamagedFileOnDiskIsFlaggedAndReplaced) {
  // Both files have the expected length, so a check by size alone would accept them.
  write_file("ggml-large.bin", good_.size(), '\0');
  write_file("ggml-silero-v5.1.2.bin", vad_.size(), '\0');
  const auto row = status_row(*models_, downloads_, "large-v3-turbo");
  EXPECT_EQ(row["downloaded"], false);
  EXPECT_EQ(row["damaged"], true);
  EXPECT_FALSE(models_->model_downloaded("large-v3-turbo"));
  EXPECT_TRUE(models_->model_damaged("large-v3-turbo"));
  EXPECT_EQ(status_row(*models_, downloads_, "small")["damaged"], false) << "an absent file is not damaged";

  // The page offers removal: the remove command deletes the damaged file.
  ASSERT_TRUE(downloads_.remove_model(*models_, "large-v3-turbo"));
  EXPECT_FALSE(exists("ggml-large.bin"));
  // Puts the damaged file back, so that the download below has something to replace.
  write_file("ggml-large.bin", good_.size(), '\0');

  // Or a download replaces it with the checked file.
  auto outcome = download("large-v3-turbo", downloads_);
  ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::Present) << outcome.error;
  EXPECT_EQ(read_file(outcome.path), good_);
  // The status is asked for again after the replacement, so a verdict remembered for the damaged
  // file must not outlive it.
  const auto fixed = status_row(*models_, downloads_, "large-v3-turbo");
  EXPECT_EQ(fixed["downloaded"], true);
  EXPECT_EQ(fixed["damaged"], false);

  auto vad = downloads_.ensure_vad_model(*models_);
  ASSERT_TRUE(vad) << vad.error();
  EXPECT_EQ(read_file(*vad), vad_);
  // The single request is the one that replaced the damaged VAD file.
  EXPECT_EQ(hits_["/whisper/vad.bin"], 1);
}

TEST_F(ModelHost, CustomModelsFromFilesAndUrls) {
  // A blank name is refused before the path is looked at, since "/x" is not what the error is
  // about.
  EXPECT_EQ(downloads_.add_custom_model(*models_, "  ", "/x").error(), "enter a name for the custom model");
  // The message shows the path without its outer spaces, so it was trimmed before the lookup.
  EXPECT_EQ(downloads_.add_custom_model(*models_, "Mine", " /no/such/file ").error(), "no file at '/no/such/file'");
  const auto text = write_file(dir_.path() / "notes.txt", 100);
  EXPECT_TRUE(downloads_.add_custom_model(*models_, "Mine", text.string()).error().starts_with("not a loadable whisper model: "));
  auto local = downloads_.add_custom_model(*models_, " My Model ", fixture("ggml-random-tiny.bin").string());
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->id, "custom-my-model");
  EXPECT_EQ(local->label, "My Model");

  EXPECT_EQ(downloads_.add_custom_model_url(*models_, "X", " ", {}).error(), "enter a URL to download the model from");
  EXPECT_EQ(downloads_.add_custom_model_url(*models_, "X", "http://models.test/whisper/tiny.bin", {}).error(),
            "custom model downloads need an https:// URL");
  // The transfer itself succeeds. The file is refused when it is loaded as a model, and must then
  // be deleted again.
  auto not_model = downloads_.add_custom_model_url(*models_, "Notes", std::string(kBase) + "notes.txt", {});
  ASSERT_FALSE(not_model);
  EXPECT_TRUE(not_model.error().starts_with("not a loadable whisper model: ")) << not_model.error();
  EXPECT_FALSE(exists("custom-notes.bin"));
  EXPECT_EQ(downloads_.add_custom_model_url(*models_, "Gone", std::string(kBase) + "nothing.bin", {}).error(),
            "custom model download HTTP 404");

  // Two adds with one label at once get two ids and two files.
  gate_.close();
  auto add = [&] { return downloads_.add_custom_model_url(*models_, "Tiny", std::string(kBase) + "tiny.bin", {}); };
  auto a = std::async(std::launch::async, add);
  auto b = std::async(std::launch::async, add);
  // Two requests for one address: custom downloads do not share a transfer the way catalogue
  // downloads do.
  wait_for([&] { return hits_["/whisper/tiny.bin"] == 2; });
  gate_.open();
  auto first = a.get(), second = b.get();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->first.id, second->first.id);
  EXPECT_NE(first->first.path, second->first.path);
  // The second half of the result is the file's size in bytes.
  EXPECT_EQ(first->second, tiny_.size());
  EXPECT_EQ(read_file(first->first.path), tiny_);
  // The local model and the two downloads. The refused attempts above left no entry.
  EXPECT_EQ(models_->read_custom_models().size(), 3U);
}

TEST_F(ModelHost, RemoveDeletesOnlyFilesTheAppDownloaded) {
  const auto users = write_file(dir_.path() / "users.bin", 10);
  const auto downloaded = write_file("custom-dl.bin", 10);
  const auto catalogue_file = write_file("ggml-small.bin", 10);
  const auto escaped = write_file(dir_.path() / "outside.bin", 10);
  // Four places a custom entry can point to: a user's file elsewhere, a file in the models
  // directory, a file that belongs to a catalogue model, and a path that begins with the models
  // directory but leaves it through "..". Only the second may be deleted.
  ASSERT_TRUE(models_->save_custom_models({
      {"custom-user", "User", users.string()},
      {"custom-dl", "Downloaded", downloaded.string()},
      {"custom-cat", "On a catalogue file", catalogue_file.string()},
      {"custom-dots", "Dots", (models_dir_ / ".." / "outside.bin").string()},
  }));
  set_meta("whisper_model", "custom-dl");
  // Removal succeeds for all four, because the entry goes even where the file has to stay.
  for (const char* id : {"custom-user", "custom-dl", "custom-cat", "custom-dots"}) ASSERT_TRUE(downloads_.remove_model(*models_, id)) << id;
  EXPECT_TRUE(std::filesystem::exists(users));
  EXPECT_FALSE(std::filesystem::exists(downloaded));
  EXPECT_TRUE(std::filesystem::exists(catalogue_file));
  EXPECT_TRUE(std::filesystem::exists(escaped));
  EXPECT_TRUE(models_->read_custom_models().empty());
  // The selected "custom-dl" was among those removed, so the selection returned to the default.
  EXPECT_EQ(meta("whisper_model"), "large-v3-turbo");

  // The catalogue file that survived the custom entry goes when its own model is removed.
  ASSERT_TRUE(downloads_.remove_model(*models_, "small"));
  EXPECT_FALSE(std::filesystem::exists(catalogue_file));
  EXPECT_TRUE(downloads_.remove_model(*models_, "small")) << "an absent file is fine";
  EXPECT_EQ(downloads_.remove_model(*models_, " small").error(), "unknown whisper model ' small'");
}

// The page's download request: one download at a time (a request during it starts nothing and
// hears nothing), its end announced once, and at quit the transfer ends unannounced.
TEST_F(ModelHost, ThePagesDownloadRequestIsAnnouncedOnceAndEndsAtQuit) {
  RealClock clock;
  TaskRuntime runtime(clock, 2);
  // The request takes shared ownership of the models, so this test builds its own object instead
  // of using the fixture's.
  auto models = std::make_shared<WhisperModels>(
      store_, clock, [this]() -> Result<std::filesystem::path> { return models_dir_; }, catalogue_);
  // Copies the events that are not progress under the lock, so the number of progress events
  // cannot disturb the counts below.
  auto announced = [this] {
    std::lock_guard lock(events_mutex_);
    std::vector<std::string> names;
    for (const auto& [name, payload] : events_) {
      if (name != "whisper:model-progress") names.push_back(name + " " + payload.value("model", ""));
    }
    return names;
  };
  const EventSink emit = [this](const std::string& name, const nlohmann::json& payload) {
    std::lock_guard lock(events_mutex_);
    events_.emplace_back(name, payload);
  };

  gate_.close();
  ASSERT_TRUE(start_model_download(models, "gated", runtime, emit));
  // The request returned while the transfer is held at the gate, so the test has to wait until it
  // is really running.
  wait_for([&] { return models->downloads.in_flight() && exists("ggml-gated.bin.tmp"); });
  // Reports success although it starts nothing. The request count checked below is what shows
  // that.
  ASSERT_TRUE(start_model_download(models, "small", runtime, emit));
  models->downloads.cancel();
  wait_for([&] { return !announced().empty(); });
  EXPECT_EQ(announced(), std::vector<std::string>{"whisper:model-cancelled gated"});
  EXPECT_EQ(hits_["/whisper/short.bin"], 0) << "a request during a download starts none";

  gate_.open();
  ASSERT_TRUE(start_model_download(models, "gated", runtime, emit));
  // The list keeps growing: the cancelled event from before, then this ready event.
  wait_for([&] { return announced().size() == 2; });
  EXPECT_EQ(announced().back(), "whisper:model-ready gated");
  ASSERT_TRUE(start_model_download(models, "gated", runtime, emit));  // present: ready at once
  // Read without waiting, because a file already present is announced during the call itself.
  EXPECT_EQ(announced().size(), 3U);

  // With the file still there, the next request would be answered as ready and no transfer would
  // run.
  std::filesystem::remove(models_dir_ / "ggml-gated.bin");
  gate_.close();
  ASSERT_TRUE(start_model_download(models, "gated", runtime, emit));
  wait_for([&] { return models->downloads.in_flight() && exists("ggml-gated.bin.tmp"); });
  // The stop must come before the runtime's shutdown. The gate is closed, so otherwise the
  // shutdown would wait for a transfer that receives nothing.
  models->shut_down();
  runtime.shutdown();  // returns once the download has ended
  EXPECT_FALSE(exists("ggml-gated.bin.tmp"));
  EXPECT_FALSE(exists("ggml-gated.bin"));
  EXPECT_EQ(announced().size(), 3U) << "nothing is announced at quit";
}

}  // namespace
}  // namespace quorvane::transcribe
