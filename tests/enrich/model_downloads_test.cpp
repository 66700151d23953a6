// Local model downloads from a model host played by a TLS server on 127.0.0.1 under a test CA:
// a two-part model fetched file by file (and resumed by file), progress, the size and digest
// checks, an HTTP error, cancel, the stall time-out, one download at a time; custom models from
// a file and from a link checked in a child process; removal and selection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/settings.hpp"
#include "core/store_fixture.hpp"
#include "enrich/model_downloads.hpp"
#include "runtime/digest.hpp"
#include "runtime/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"
#include "support/time_scale.hpp"

namespace quorvane::enrich {
namespace {

using testing::LoopbackServer;

// Downloads run against a TLS server inside the test process and are judged by their events, the
// files on disk and the number of requests per path. SetUp builds a catalogue in which each entry
// provokes one outcome, and routes the invented host name to the server's port. A requested
// download works on runtime_ and reports through sink() into events_; outcome() waits for it to
// finish and returns the first event that is not progress, so a test clears the events before it
// starts another download. Two gates can hold a body at its half, for cancel and for the time-out.
// Adding a custom model, by contrast, returns its result directly.
std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(QUORVANE_FIXTURE_DIR) / name; }

// Read in binary, so the result can be compared byte for byte with a served body; a file that
// can't be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Served bodies wait after their first half until the gate opens.
class Gate {
 public:
  // Wakes all waiters, since more than one response may be held at the same gate.
  void set(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    cv_.notify_all();
  }
  // Returns at once when the gate is open. The limit keeps a forgotten gate from blocking a server
  // thread forever: after it the result is false and the transfer is broken off.
  bool pass() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, quorvane::testing::scaled(std::chrono::seconds(30)), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
};

constexpr std::string_view kBase = "https://models.test/qwen/";

class AiModelHost : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // code below would go on with a store that may not exist.
    if (HasFatalFailure()) return;
    // The parts are 3 MiB and 2 MiB plus 7 bytes. The odd 7 bytes show that sizes are rounded
    // down: 5 MiB and 7 bytes are reported as 5.
    part1_ = std::string(3 << 20, 'a');
    part2_ = std::string((2 << 20) + 7, 'b');
    tiny_ = read_file(fixture("tiny-random-llama.gguf"));
    // "corrupt" pairs the first part's true size with the second part's digest, so only the digest
    // check can refuse it. "missing" names a path that is not served. The "unpinned" entries have
    // no digest: one serves 3 MiB of the letter a, the other a real model. Order counts, because a
    // test finds "gated" by its index 3.
    catalogue_ = {
        {"split", "Split", "Apache-2.0",
         {{std::string(kBase) + "p1.gguf", "split-00001-of-00002.gguf", sha256_hex(part1_), part1_.size()},
          {std::string(kBase) + "p2.gguf", "split-00002-of-00002.gguf", sha256_hex(part2_), part2_.size()}}},
        {"corrupt", "Corrupt", "MIT", {{std::string(kBase) + "p1.gguf", "corrupt.gguf", sha256_hex(part2_), part1_.size()}}},
        {"missing", "Missing", "MIT", {{std::string(kBase) + "nowhere.gguf", "missing.gguf", std::nullopt, 10}}},
        {"gated", "Gated", "MIT", {{std::string(kBase) + "gated.gguf", "gated.gguf", sha256_hex(part1_), part1_.size()}}},
        {"stalls", "Stalls", "MIT", {{std::string(kBase) + "stall.gguf", "stalls.gguf", sha256_hex(part1_), part1_.size()}}},
        {"unpinned", "Unpinned", "MIT", {{std::string(kBase) + "p1.gguf", "unpinned.gguf", std::nullopt, part1_.size()}}},
        {"unpinned-tiny", "Unpinned tiny", "MIT", {{std::string(kBase) + "tiny.gguf", "unpinned-tiny.gguf", std::nullopt, tiny_.size()}}},
    };
    models_dir_ = home_.root() / "models";
    std::filesystem::create_directories(models_dir_);
    // The deleter does nothing because store_ keeps ownership; an ordinary shared_ptr would free
    // the store a second time.
    shared_store_ = std::shared_ptr<core::Store>(store_.get(), [](core::Store*) {});
    models_ = std::make_shared<LocalModels>(
        shared_store_, [this]() -> Result<std::filesystem::path> { return models_dir_; }, catalogue_);
    generator_ = std::make_shared<LocalGenerator>(clock_, [](const std::filesystem::path&) { return true; });
    // A progress step of 1 MiB makes the expected events countable. The stall limit has to stay
    // well below the 30 seconds a gate holds, or the server would break off first.
    downloads_ = std::make_shared<AiModelDownloads>(models_, generator_, gguf_check_in_child(QUORVANE_GGUF_CHECK),
                                                    AiDownloadSettings{.stall_timeout = std::chrono::duration_cast<std::chrono::seconds>(quorvane::testing::scaled(std::chrono::seconds(1))),
                                                                       .progress_step = 1 << 20});

    // The certificate must carry the host name used in the catalogue's URLs, and its CA is handed
    // to the HTTP client below; otherwise the TLS check would refuse the connection.
    certificates_ = testing::make_test_certificates(home_.root(), {"models.test"});
    server_.emplace(certificates_.cert_file.c_str(), certificates_.key_file.c_str());
    auto& s = server_->server();
    serve(s, "/qwen/p1.gguf", part1_);
    serve(s, "/qwen/p2.gguf", part2_);
    serve(s, "/qwen/gated.gguf", part1_, &gate_);
    serve(s, "/qwen/stall.gguf", part1_, &stall_);
    serve(s, "/qwen/page.html", "<!doctype html><html><body>Not a model</body></html>");
    serve(s, "/qwen/tiny.gguf", tiny_);
    const int port = server_->start();
    // The route can be built only after start(), which yields the port. The URLs keep the plain
    // https form, and connections to port 443 of the invented host go to the loopback server.
    auto routes = parse_host_map("models.test:443=127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(routes);
    set_http_overrides({.ca_file = certificates_.ca_file, .routes = *routes});
    // From here on /qwen/stall.gguf stops at its half in every test; gate_ stays open unless a
    // test closes it.
    stall_.set(false);
  }

  // The order matters. Opening the gates first frees handlers that still wait, so neither the
  // runtime nor the server has to sit out their limit. The runtime must be idle before the server
  // goes, and the HTTP overrides are cleared last because they would otherwise reach into later
  // tests of the process.
  void TearDown() override {
    gate_.set(true);
    stall_.set(true);
    runtime_.wait_idle();
    server_.reset();
    set_http_overrides({});
  }

  void serve(httplib::Server& s, const std::string& path, std::string body, Gate* gate = nullptr) {
    // The provider is called after this handler has returned, so it captures its own copy of the
    // body and not a reference to anything local.
    s.Get(path, [this, path, body = std::move(body), gate](const httplib::Request&, httplib::Response& res) {
      // Counted per request, which lets a test prove that a finished file was not fetched again.
      ++hits_[path];
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, gate](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // With 3 MiB and pieces of 64 KiB, the first 24 pieces (1.5 MiB)
                                 // pass freely and the 25th waits at the gate. Returning false
                                 // ends the response early.
                                 if (gate && offset >= body.size() / 2 && !gate->pass()) return false;
                                 // Writes at most 64 KiB per call; the library calls again with
                                 // the advanced offset until the whole length is sent.
                                 sink.write(body.data() + offset, std::min<std::size_t>(length, 64 << 10));
                                 return true;
                               });
    });
  }

  // Events arrive on the runtime's threads while the test reads them, so every access to events_
  // takes the mutex.
  EventSink sink() {
    return [this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(name, payload);
    };
  }
  std::vector<nlohmann::json> events(const std::string& name) {
    std::lock_guard lock(events_mutex_);
    std::vector<nlohmann::json> found;
    for (const auto& [event, payload] : events_) {
      if (event == name) found.push_back(payload);
    }
    return found;
  }
  void clear_events() {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  // The one outcome event of a download task, once it arrived.
  std::pair<std::string, nlohmann::json> outcome() {
    // Must come before the lock: a running download needs the same mutex to deliver its events, so
    // waiting while holding it would never end.
    runtime_.wait_idle();
    std::lock_guard lock(events_mutex_);
    for (const auto& [event, payload] : events_) {
      if (event != "ai:model-progress") return {event, payload};
    }
    return {};
  }
  bool exists(const std::string& name) { return std::filesystem::exists(models_dir_ / name); }

  // Declared before runtime_ and generator_, which are built on it; members are destroyed in
  // reverse order, so the clock also outlives them.
  RealClock clock_;
  TaskRuntime runtime_{clock_, 2};
  AiCatalogue catalogue_;
  std::string part1_, part2_, tiny_;
  std::filesystem::path models_dir_;
  std::shared_ptr<core::Store> shared_store_;
  std::shared_ptr<LocalModels> models_;
  std::shared_ptr<LocalGenerator> generator_;
  std::shared_ptr<AiModelDownloads> downloads_;
  testing::TestCertificates certificates_;
  // Optional because the server can be built only once SetUp has written the certificate files,
  // and so that TearDown can end it at a chosen moment.
  std::optional<LoopbackServer<httplib::SSLServer>> server_;
  std::map<std::string, std::atomic<int>> hits_;
  Gate gate_, stall_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

TEST_F(AiModelHost, ATwoPartModelArrivesFileByFileAndResumesByFile) {
  // The blanks around the id are trimmed: the event below names plain "split".
  ASSERT_TRUE(downloads_->request_download(std::string(" split "), runtime_, sink()));
  EXPECT_EQ(outcome(), (std::pair<std::string, nlohmann::json>{"ai:model-ready", {{"model", "split"}}}));
  EXPECT_EQ(read_file(models_dir_ / "split-00001-of-00002.gguf"), part1_);
  EXPECT_EQ(read_file(models_dir_ / "split-00002-of-00002.gguf"), part2_);
  EXPECT_FALSE(exists("split-00002-of-00002.gguf.tmp"));
  std::vector<std::uint64_t> mib;
  for (const auto& progress : events("ai:model-progress")) {
    EXPECT_EQ(progress["totalMb"], 5);
    mib.push_back(progress["downloadedMb"]);
  }
  // One event per full MiB across both files, not per file: the second part continues at 4, and
  // the last 7 bytes cause no further event.
  EXPECT_EQ(mib, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Asked with the path of the first part only, it finds the other part from there.
  EXPECT_TRUE(models_->files_present(models_dir_ / "split-00001-of-00002.gguf"));

  clear_events();
  ASSERT_TRUE(downloads_->request_download(std::string("split"), runtime_, sink()));
  EXPECT_EQ(outcome().first, "ai:model-ready");
  EXPECT_EQ(hits_["/qwen/p1.gguf"], 1) << "complete files are never fetched again";

  std::filesystem::remove(models_dir_ / "split-00002-of-00002.gguf");
  EXPECT_FALSE(models_->files_present(models_dir_ / "split-00001-of-00002.gguf")) << "a split model counts only whole";
  clear_events();
  ASSERT_TRUE(downloads_->request_download(std::string("split"), runtime_, sink()));
  EXPECT_EQ(outcome().first, "ai:model-ready");
  EXPECT_EQ(hits_["/qwen/p1.gguf"], 1);
  EXPECT_EQ(hits_["/qwen/p2.gguf"], 2);
  // The 3 MiB of the first part are counted before the transfer starts, so the first step of 1 MiB
  // reports 4.
  EXPECT_EQ(events("ai:model-progress").front()["downloadedMb"], 4) << "progress counts the part already there";
}

TEST_F(AiModelHost, RefusedDownloadsLeaveNoFile) {
  struct Case {
    std::string id;
    std::string error;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"corrupt", "model checksum mismatch: got " + sha256_hex(part1_), "corrupt.gguf"},
      {"missing", "model download HTTP 404 Not Found", "missing.gguf"},
  };
  for (const auto& c : cases) {
    clear_events();
    ASSERT_TRUE(downloads_->request_download(c.id, runtime_, sink()));
    // The request itself succeeds; the refusal arrives as an event. The unknown id below is
    // different: it is refused by the return value, before any task starts.
    EXPECT_EQ(outcome(), (std::pair<std::string, nlohmann::json>{"ai:model-error", {{"model", c.id}, {"error", c.error}}}));
    EXPECT_FALSE(exists(c.file));
    EXPECT_FALSE(exists(c.file + ".tmp"));
  }
  EXPECT_EQ(downloads_->request_download(std::string("nope"), runtime_, sink()), Status(fail("unknown AI model 'nope'")));
}

// Without a published digest the right length is not enough: the file must load as a model, or
// it is deleted and reported, never listed as downloaded.
TEST_F(AiModelHost, AFileNoDigestVouchesForCountsOnlyOnceItLoads) {
  ASSERT_TRUE(downloads_->request_download(std::string("unpinned"), runtime_, sink()));
  const auto [event, payload] = outcome();
  EXPECT_EQ(event, "ai:model-error");
  EXPECT_TRUE(payload["error"].get<std::string>().starts_with("damaged file, download it again: not a loadable GGUF model"))
      << payload.dump();
  EXPECT_FALSE(exists("unpinned.gguf"));
  EXPECT_FALSE(exists("unpinned.gguf.tmp"));
  EXPECT_FALSE(models_->files_complete(*models_->catalogue_model("unpinned"), models_dir_));

  clear_events();
  ASSERT_TRUE(downloads_->request_download(std::string("unpinned-tiny"), runtime_, sink()));
  EXPECT_EQ(outcome().first, "ai:model-ready");
  EXPECT_EQ(read_file(models_dir_ / "unpinned-tiny.gguf"), tiny_);
}

TEST_F(AiModelHost, OneDownloadAtATimeAndCancelStopsIt) {
  // Closed before the request, so the transfer is sure to be still running when the second model
  // is asked for and when cancel comes.
  gate_.set(false);
  ASSERT_TRUE(downloads_->request_download(std::string("gated"), runtime_, sink()));
  const auto give_up = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(30));
  // Waits until the download has registered itself; index 3 is "gated" in the catalogue. The
  // deadline turns a download that never starts into a failure instead of an endless loop.
  while (!downloads_->active_status().downloading && !downloads_->models_status()->at(3).downloading) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::yield();
  }
  EXPECT_EQ(downloads_->request_download(std::string("split"), runtime_, sink()),
            Status(fail("another model is downloading")));
  EXPECT_TRUE(downloads_->request_download(std::string("gated"), runtime_, sink())) << "the same model just runs on";
  // The server is holding the body at this moment, so cancel has to end a transfer in which no
  // bytes arrive.
  downloads_->cancel();
  EXPECT_EQ(outcome(), (std::pair<std::string, nlohmann::json>{"ai:model-cancelled", {{"model", "gated"}}}));
  EXPECT_FALSE(exists("gated.gguf.tmp"));
  EXPECT_FALSE(exists("gated.gguf"));

  // Frees the handler left over from the cancelled transfer and lets the next one run through.
  gate_.set(true);
  clear_events();
  ASSERT_TRUE(downloads_->request_download(std::string("gated"), runtime_, sink()));
  EXPECT_EQ(outcome().first, "ai:model-ready") << "an earlier cancel does not stop the next download";
}

TEST_F(AiModelHost, AStalledTransferFails) {
  // Half of the body arrives and then nothing more, so the time-out for silence applies and not a
  // limit on the whole transfer.
  ASSERT_TRUE(downloads_->request_download(std::string("stalls"), runtime_, sink()));
  auto [name, payload] = outcome();
  EXPECT_EQ(name, "ai:model-error");
  EXPECT_TRUE(payload["error"].get<std::string>().starts_with("model download body failed: ")) << payload;
  EXPECT_FALSE(exists("stalls.gguf"));
}

TEST_F(AiModelHost, CustomModelsAreCheckedInAChildProcess) {
  auto page = downloads_->add_custom_model_url("Page", "https://models.test/qwen/page.html", sink());
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().starts_with("not a loadable GGUF model: ")) << page.error();
  EXPECT_EQ(page.error().find('\n'), std::string::npos) << page.error();
  EXPECT_FALSE(exists("custom-page.gguf"));
  EXPECT_EQ(downloads_->add_custom_model_url("Plain", "http://example.test/m.gguf", sink()).error(),
            "custom model downloads need an https:// URL");

  // The label is only trimmed and keeps its two inner blanks. The id is derived from it: lower
  // case, one hyphen for each blank, nothing left of the exclamation mark, which gives
  // custom-team--notes. The id also names the file.
  auto added = downloads_->add_custom_model_url("  Team  Notes! ", "https://models.test/qwen/tiny.gguf", sink());
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(json_forms::ai_model_status_json(*added).dump(),
            fmt::format(R"({{"id":"custom-team--notes","label":"Team  Notes!","sizeTotal":{},"license":"Custom",)"
                        R"("downloaded":true,"downloading":false,"resident":false,"active":false,"custom":true}})",
                        tiny_.size()));
  EXPECT_TRUE(exists("custom-team--notes.gguf"));

  const auto text_file = home_.root() / "notes.txt";
  std::ofstream(text_file) << "plain text\n";
  auto refused = downloads_->add_custom_model("Text", text_file.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("not a loadable GGUF model: ")) << refused.error();
  // One line: the check's verdict, not the log lines the child wrote before it.
  EXPECT_EQ(refused.error().find('\n'), std::string::npos) << refused.error();
  // Searching from position 1 skips the prefix at the start, so a second hit would mean that the
  // prefix was added twice.
  EXPECT_EQ(refused.error().find("not a loadable GGUF model: ", 1), std::string::npos) << refused.error();
  // A local file is registered where it lies, with the blanks around its path trimmed; it is not
  // copied into the models folder.
  auto outside = downloads_->add_custom_model(" Mine ", "  " + fixture("tiny-random-llama.gguf").string() + " ");
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(outside->id, "custom-mine");
  EXPECT_EQ(models_->custom_model("custom-mine")->path, fixture("tiny-random-llama.gguf").string());

  // Removal deletes only files that really lie in the models folder.
  ASSERT_TRUE(downloads_->remove(std::string("custom-mine")));
  EXPECT_TRUE(std::filesystem::exists(fixture("tiny-random-llama.gguf")));
  ASSERT_TRUE(downloads_->remove(std::string("custom-team--notes")));
  EXPECT_FALSE(exists("custom-team--notes.gguf"));
  const auto beside = home_.root() / "beside.gguf";
  std::ofstream(beside) << "x";
  // As text this path begins with the models folder, yet it leads out of it through "..". A plain
  // comparison of prefixes would delete the file. The entry is written straight into the list,
  // past the checks of add_custom_model.
  ASSERT_TRUE(models_->write_custom_models({{"custom-sly", "Sly", (models_dir_ / ".." / "beside.gguf").string()}}));
  ASSERT_TRUE(downloads_->remove(std::string("custom-sly")));
  EXPECT_TRUE(std::filesystem::exists(beside));
  EXPECT_TRUE(models_->custom_models().empty());
}

TEST_F(AiModelHost, ADamagedCustomListIsNeverOverwritten) {
  // Valid JSON, but the entry lacks its path. Readers fall back to an empty list; had adding a
  // model started from that empty list, saving it would have wiped the user's entry, so the stored
  // text must stay unchanged.
  const std::string damaged = R"([{"id":"custom-a","label":"A"}])";
  ASSERT_TRUE(core::set_meta(store(), kAiCustomModelsSetting, damaged));
  EXPECT_TRUE(models_->custom_models().empty()) << "readers see no models";
  auto added = downloads_->add_custom_model("B", fixture("tiny-random-llama.gguf").string());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "the custom model list in `ai_custom_models` is damaged: missing field `path`");
  EXPECT_EQ(*core::get_meta(store(), kAiCustomModelsSetting), damaged);
}

TEST_F(AiModelHost, SelectAndRemoveKeepTheChoiceValid) {
  // Unlike request_download, select takes the id as it is, so a leading blank makes it unknown.
  EXPECT_EQ(downloads_->select(" split"), Status(fail("unknown AI model ' split'")));
  ASSERT_TRUE(downloads_->select("split"));
  EXPECT_EQ(models_->effective_model(), "split");
  // Choosing a model whose files are absent leaves the ready mark empty; the finished download
  // sets it to "1".
  EXPECT_EQ(*core::get_meta(store(), "ai_model_ready"), "");
  // Without an id the request goes to the chosen model, here "split".
  ASSERT_TRUE(downloads_->request_download(std::nullopt, runtime_, sink()));
  EXPECT_EQ(outcome().first, "ai:model-ready");
  EXPECT_EQ(*core::get_meta(store(), "ai_model_ready"), "1");
  auto status = downloads_->active_status();
  EXPECT_TRUE(status.downloaded);
  EXPECT_EQ(status.downloaded_mb, 5u);
  // Without an id this removes the chosen model. The choice then returns to the default model and
  // the ready mark is emptied, so the settings don't point at deleted files.
  ASSERT_TRUE(downloads_->remove(std::nullopt));
  EXPECT_FALSE(exists("split-00001-of-00002.gguf"));
  EXPECT_EQ(*core::get_meta(store(), kAiModelSetting), "qwen2.5-1.5b-instruct");
  EXPECT_EQ(*core::get_meta(store(), "ai_model_ready"), "");
}

}  // namespace
}  // namespace quorvane::enrich
