// The diarization model files against a model host played by a TLS server on 127.0.0.1: presence
// by exact size, one owner downloading with waiters, size and digest checks, progress counts,
// the stall time-out that frees the download, status and removal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "runtime/digest.hpp"
#include "runtime/http_client.hpp"
#include "speakers/diarization_models.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace quorvane::speakers {
namespace {

using quorvane::testing::LoopbackServer;

constexpr std::string_view kBase = "https://models.test/";

// Bodies held back after their first half while closed.
class Gate {
 public:
  // Wakes every waiter, since several response bodies may be held at the same gate.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Needs no notification: pass() waits for the gate to open, so closing it never ends a wait.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Returns the state of the gate rather than throwing: true as soon as it is open, false if it is
  // still closed when the limit runs out, which the content providers turn into an aborted body.
  bool pass(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
};

// Serves two generated model files over TLS, along with one truncated, one altered and one
// stalling variant of the embedding file. Requests for models.test are routed to the loopback
// server, and gate_ and stall_ let a test hold a body in mid-transfer.
class DiarizationModelHost : public ::testing::Test {
 protected:
  void SetUp() override {
    seg_ = std::string(3 << 20, 's');
    // The odd 123 bytes keep the size off a MiB boundary. The set comes to 3,145,728 + 5,243,003 =
    // 8,388,731 bytes, which the status and the events show as 8 MB.
    emb_ = std::string((5 << 20) + 123, 'e');
    folder_ = dir_.path() / "models";
    std::filesystem::create_directories(folder_);
    certificates_ = quorvane::testing::make_test_certificates(dir_.path(), {"models.test"});
    server_.emplace(certificates_.cert_file.c_str(), certificates_.key_file.c_str());
    auto& s = server_->server();
    serve(s, "/seg.onnx", seg_);
    serve(s, "/emb.onnx", emb_);
    // One byte fewer than settings() declares. Its digest differs as well, so the size error that
    // the test expects shows that the size is checked first.
    serve(s, "/short.onnx", emb_.substr(1));
    // Same length as the real file with other content, so it passes the size check and fails on
    // the digest.
    serve(s, "/corrupt.onnx", std::string(emb_.size(), 'x'));
    // Declares the full length but goes silent halfway, which leaves the client waiting for bytes
    // that do not come. Half is 2,621,501, so the 64 KiB block at offset 2,621,440 still goes out
    // and the next one is held. This route does not count in hits_.
    s.Get("/stall.onnx", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(emb_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= emb_.size() / 2) {
                                   stall_.pass(quorvane::testing::scaled(std::chrono::seconds(20)));  // silent until the test ends
                                   return false;
                                 }
                                 sink.write(emb_.data() + offset, std::min<std::size_t>(length, 64 << 10));
                                 return true;
                               });
    });
    const int port = server_->start();
    auto routes = parse_host_map("models.test:443=127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(routes);
    // The overrides apply beyond this fixture, so TearDown() has to put the defaults back.
    set_http_overrides({.ca_file = certificates_.ca_file, .routes = *routes});
    stall_.close();
  }

  void TearDown() override {
    // Both gates open before the server goes, so that handlers still held in pass() return at once
    // instead of sitting out their limit.
    gate_.open();
    stall_.open();
    // Reset here and not left to the destructor: hits_ and the gates are declared after server_
    // and would be destroyed before it, while handlers may still use them.
    server_.reset();
    set_http_overrides({});
  }

  void serve(httplib::Server& s, const std::string& path, std::string body) {
    s.Get(path, [this, path, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      // Counted when the request arrives, before the body is sent, so a held or failing transfer
      // counts too.
      ++hits_[path];
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // With the gate closed the first half still goes out: for the 3
                                 // MiB file that is 24 blocks of 64 KiB, after which the transfer
                                 // waits and the download stays visibly in progress.
                                 if (offset >= body.size() / 2 && !gate_.pass(quorvane::testing::scaled(std::chrono::seconds(20)))) return false;
                                 sink.write(body.data() + offset, std::min<std::size_t>(length, 64 << 10));
                                 return true;
                               });
    });
  }

  // Sizes and digests are those of the intact files whatever path is asked for, which is how the
  // short and corrupt variants come to be refused. The stall time-out is far longer than these
  // tests need, so it matters just where a test lowers it.
  DiarizationModelSettings settings(const std::string& embedding_path = "/emb.onnx") {
    return {.catalogue = {{{std::string(kBase) + "seg.onnx", "seg-model.onnx", seg_.size(), sha256_hex(seg_)},
                           {std::string(kBase) + embedding_path.substr(1), "emb-model.onnx", emb_.size(), sha256_hex(emb_)}}},
            .stall_timeout = std::chrono::seconds(60),
            .progress_step = 2 << 20};
  }

  DiarizationModels models(DiarizationModelSettings s) {
    return DiarizationModels([this]() -> Result<std::filesystem::path> { return folder_; }, std::move(s));
  }

  // Locks because ensure() may run on another thread than the one that reads the events.
  EventSink sink() {
    return [this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(name, payload);
    };
  }

  std::vector<std::uint64_t> progress_mb() {
    std::lock_guard lock(events_mutex_);
    std::vector<std::uint64_t> mb;
    for (const auto& [name, payload] : events_) {
      EXPECT_EQ(name, "diarize:model-progress");
      EXPECT_EQ(payload["totalMb"], 8);
      mb.push_back(payload["downloadedMb"].get<std::uint64_t>());
    }
    return mb;
  }

  bool exists(const std::string& name) { return std::filesystem::exists(folder_ / name); }

  quorvane::testing::TempDir dir_;
  std::filesystem::path folder_;
  std::string seg_, emb_;
  quorvane::testing::TestCertificates certificates_;
  std::optional<LoopbackServer<httplib::SSLServer>> server_;
  std::map<std::string, std::atomic<int>> hits_;
  Gate gate_, stall_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

TEST_F(DiarizationModelHost, DownloadsTheMissingFilesOnceWithProgressThenServesThemWithoutTraffic) {
  auto m = models(settings());
  EXPECT_EQ(diarize_model_status_json(*m.status()).dump(), R"({"state":"missing","downloadedMb":0,"totalMb":8})");
  auto paths = m.ensure(sink());
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->segmentation, folder_ / "seg-model.onnx");
  EXPECT_EQ(paths->embedding, folder_ / "emb-model.onnx");
  EXPECT_FALSE(exists("seg-model.onnx.tmp"));
  EXPECT_FALSE(exists("emb-model.onnx.tmp"));
  // Every 2 MiB of the set (3 MiB + 5 MiB + 123 bytes), counted afresh for each file, so the
  // second file reports at once from where the first ended.
  EXPECT_EQ(progress_mb(), (std::vector<std::uint64_t>{2, 3, 5, 7}));
  EXPECT_EQ(diarize_model_status_json(*m.status()).dump(), R"({"state":"ready","downloadedMb":8,"totalMb":8})");

  // Needs no lock: ensure() has returned and no other thread is using the sink.
  events_.clear();
  ASSERT_TRUE(m.ensure(sink()));
  EXPECT_EQ(hits_["/seg.onnx"], 1);
  EXPECT_EQ(hits_["/emb.onnx"], 1);
  EXPECT_TRUE(events_.empty());

  // One byte short counts as missing and only that file is fetched again, from its offset.
  std::filesystem::resize_file(folder_ / "emb-model.onnx", emb_.size() - 1);
  EXPECT_EQ(m.status()->state, "missing");
  ASSERT_TRUE(m.ensure(sink()));
  EXPECT_EQ(hits_["/seg.onnx"], 1);
  EXPECT_EQ(hits_["/emb.onnx"], 2);
  // The file that is already there counts as its 3 MiB from the start.
  EXPECT_EQ(progress_mb(), (std::vector<std::uint64_t>{3, 5, 7}));

  ASSERT_TRUE(m.remove());
  EXPECT_FALSE(exists("seg-model.onnx"));
  EXPECT_FALSE(exists("emb-model.onnx"));
  // Removing files that are already gone is a success.
  EXPECT_TRUE(m.remove());
  EXPECT_EQ(m.status()->state, "missing");
}

TEST_F(DiarizationModelHost, RefusedOrDamagedDownloadsLeaveNoFileBehind) {
  auto s404 = settings();
  s404.catalogue[0].url = std::string(kBase) + "absent.onnx";
  auto sizes = settings("/short.onnx");
  auto digest = settings("/corrupt.onnx");
  // The 404 hits the first file, so nothing is kept. The other two cases fail on the second file,
  // when the first is already complete and stays.
  const struct {
    const char* name;
    DiarizationModelSettings settings;
    std::string error;
    bool segmentation_kept;
  } cases[] = {
      {"404", s404, "model download HTTP 404 Not Found", false},
      {"short body", sizes, fmt::format("model size mismatch: got {}, expected {}", emb_.size() - 1, emb_.size()), true},
      {"wrong digest", digest, "model checksum mismatch: got " + sha256_hex(std::string(emb_.size(), 'x')), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, or a segmentation file kept by the case before would
    // hide the download.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    auto m = models(c.settings);
    auto paths = m.ensure(sink());
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error(), c.error);
    EXPECT_EQ(exists("seg-model.onnx"), c.segmentation_kept);
    EXPECT_FALSE(exists("emb-model.onnx"));
    EXPECT_FALSE(exists("seg-model.onnx.tmp"));
    EXPECT_FALSE(exists("emb-model.onnx.tmp"));
    EXPECT_EQ(m.status()->state, "missing");
  }
}

TEST_F(DiarizationModelHost, AWaiterUsesTheOwnersDownload) {
  auto m = models(settings());
  // Holds the first file halfway, so that the owner is certain to be still downloading when the
  // waiter is started.
  gate_.close();
  auto owner = std::async(std::launch::async, [&] { return m.ensure(sink()); });
  while (m.status()->state != "downloading") std::this_thread::yield();
  auto waiter = std::async(std::launch::async, [&] { return m.ensure({}); });
  EXPECT_EQ(m.status()->state, "downloading");
  gate_.open();
  ASSERT_TRUE(owner.get());
  auto waited = waiter.get();
  ASSERT_TRUE(waited) << waited.error();
  // One request per file holds even if the waiter gets going after the gate opens, since it then
  // finds the files present.
  EXPECT_EQ(hits_["/seg.onnx"], 1);
  EXPECT_EQ(hits_["/emb.onnx"], 1);
}

TEST_F(DiarizationModelHost, AStalledTransferFailsAndFreesTheDownload) {
  auto s = settings("/stall.onnx");
  // Scaled like the server's 20 second hold, so the client gives up well before the server does.
  // The cast is there because the setting takes whole seconds.
  s.stall_timeout = std::chrono::duration_cast<std::chrono::seconds>(quorvane::testing::scaled(std::chrono::seconds(1)));
  auto m = models(s);
  auto owner = std::async(std::launch::async, [&] { return m.ensure(sink()); });
  while (m.status()->state != "downloading") std::this_thread::yield();
  // Has to join while the owner is still at work, since the expected error is the one for a waiter
  // whose owner failed. The stalled body leaves it about the length of the time-out.
  auto waiter = std::async(std::launch::async, [&] { return m.ensure({}); });
  auto failed = owner.get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("model download body failed: ")) << failed.error();
  EXPECT_EQ(waiter.get().error(), "diarization model download failed in a concurrent task");
  // The failure releases the download: the state goes back to missing and does not stay at
  // downloading.
  EXPECT_EQ(m.status()->state, "missing");
  EXPECT_TRUE(exists("seg-model.onnx"));  // the finished file stays
}

TEST(DiarizationModels, AFolderThatCannotBeMadeIsTheError) {
  // Settings are left at their defaults. The error of the folder callback comes back unchanged
  // from each call that needs the folder, while total_mb() answers without it.
  DiarizationModels m([]() -> Result<std::filesystem::path> { return fail("mkdir models: File exists"); });
  EXPECT_EQ(m.status().error(), "mkdir models: File exists");
  EXPECT_EQ(m.ensure({}).error(), "mkdir models: File exists");
  EXPECT_EQ(m.remove().error(), "mkdir models: File exists");
  EXPECT_EQ(m.total_mb(), 32u);
}

}  // namespace
}  // namespace quorvane::speakers
