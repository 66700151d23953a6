// Link import end to end through the real dispatcher and store, with the fake yt-dlp as the
// managed downloader: light and full imports with their tags, chapters and caption transcripts,
// the local transcription of a light import without captions, the queue with cancel (queued and
// running), the upgrade of a light item, and failures recorded on the job row.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "commands/command_fixture.hpp"
#include "core/annotations.hpp"
#include "core/transcripts.hpp"
#include "fake_ytdlp.hpp"
#include "library/library_services.hpp"
#include "runtime/digest.hpp"
#include "url_intake/intake_commands.hpp"
#include "url_intake/intake_hosts.hpp"
#include "url_intake/intake_setup.hpp"

namespace quorvane::testing {
namespace {

using url_intake::IntakeSetup;

constexpr const char* kVimeo = "https://vimeo.com/76979871";
constexpr const char* kYoutube = "https://www.youtube.com/watch?v=abc";

const char* kRollingVtt =
    "WEBVTT\n\n"
    "00:00.000 --> 00:01.000\nwelcome to\n\n"
    "00:01.000 --> 00:02.000\nwelcome to the\n\n"
    "00:02.000 --> 00:03.000\nwelcome to the show\n\n"
    "00:03.000 --> 00:04.000\ntoday we talk\n\n"
    "00:04.000 --> 00:05.000\ntoday we talk about captions\n";

// Gone, or a zombie waiting for whoever adopted it.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

class IntakeCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    url_intake::register_url_intake_commands(dispatcher_);
    auto setup = std::make_shared<IntakeSetup>();
    setup->resolver = [](const std::string&) -> Result<std::vector<share::IpAddress>> {
      return std::vector<share::IpAddress>{*share::IpAddress::parse("203.0.113.7")};
    };
    setup->app_data_dir = [data = home_.root() / "data"]() -> Result<std::filesystem::path> { return data; };
    setup->tool_folders = {(home_.root() / "no-tools").string()};
    setup->release_base = "https://127.0.0.1:1";  // never reached: the managed copy is fresh
    app_.state().manage(setup);
    app_.state().manage(std::make_shared<library::TranscriptionService>(library::TranscriptionService{
        .queue_transcription = [this](const std::string& id) {
          std::lock_guard lock(mutex_);
          queued_transcriptions_.push_back(id);
        }}));
  }

  nlohmann::json probe_with(nlohmann::json extra) {
    nlohmann::json probe = {{"title", "A talk"}, {"duration", 100.0}, {"uploader", "Chan"},
                            {"webpage_url", kVimeo}};
    if (extra.is_object()) probe.update(extra);
    return probe;
  }

  nlohmann::json reply(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.json;
    return nlohmann::json::parse(answer.json);
  }

  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& event : app_.delivered_events()) {
      if (event.name == name) out.push_back(nlohmann::json::parse(event.payload_json));
    }
    return out;
  }

  std::vector<std::string> tag_names(const std::string& media_id) {
    std::vector<std::string> names;
    auto done = store().write().with([&](sqlite::Database& db) {
      return core::sql::each_row(
          db, "SELECT t.name FROM tags t JOIN media_tags mt ON mt.tag_id = t.id WHERE mt.media_id = ?1 ORDER BY t.name",
          [&](sqlite::Statement& row) { names.push_back(row.get<std::string>(0)); }, media_id);
    });
    EXPECT_TRUE(done);
    return names;
  }

  std::vector<std::string> leftover_temp_dirs() {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(media_root_)) {
      if (entry.path().filename().string().starts_with(".quorvane-url-")) left.push_back(entry.path().string());
    }
    return left;
  }

  std::string job_rows() {
    std::string out;
    auto done = store().write().with([&](sqlite::Database& db) {
      return core::sql::each_row(
          db, "SELECT mode, state, COALESCE(error, '-'), COALESCE(media_id, '-') FROM url_intake_jobs ORDER BY rowid",
          [&](sqlite::Statement& row) {
            out += row.get<std::string>(0) + "/" + row.get<std::string>(1) + "/" + row.get<std::string>(2) + "/" +
                   row.get<std::string>(3) + "\n";
          });
    });
    EXPECT_TRUE(done);
    return out;
  }

  template <class Pred>
  void wait_until(Pred pred, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "timed out waiting for " << what;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  FakeYtdlp fake_{home_.root() / "data" / "tools"};
  std::mutex mutex_;
  std::vector<std::string> queued_transcriptions_;
};

TEST_F(IntakeCommandsTest, ALightImportKeepsTheLinkWithTagsChaptersAndTheCaptionTranscript) {
  fake_.scenario({{"probe", probe_with({{"chapters", {{{"start_time", 50}, {"title", "Later"}},
                                                      {{"start_time", 0}, {"title", "Intro"}},
                                                      {{"start_time", 100}, {"title", "Past the end"}}}},
                                        {"subtitles", {{"de", {}}}},
                                        {"automatic_captions", {{"en", {}}}}})},
                 {"captions", {{"en", kRollingVtt}}}});

  auto item = reply(invoke("import_from_url", nlohmann::json{{"url", kVimeo}, {"mode", "light"}}.dump()));
  const std::string id = item["id"];
  EXPECT_EQ(item["source"], "url-light");
  EXPECT_EQ(item["sha256"], sha256_hex(kVimeo));
  EXPECT_EQ(item["title"], "A talk");
  EXPECT_EQ(item["durationMs"], 100000);
  EXPECT_EQ(tag_names(id), (std::vector<std::string>{"Chan", "vimeo"}));

  auto chapters = core::list_media_annotations(store(), id, "chapters");
  ASSERT_TRUE(chapters && chapters->size() == 1);
  EXPECT_EQ(chapters->front().model, "yt-dlp");
  const std::string intro_id = sha256_hex("0:Intro").substr(0, 8);
  const std::string later_id = sha256_hex("1:Later").substr(0, 8);
  EXPECT_EQ(chapters->front().content_json, R"([{"id":")" + intro_id + R"(","startMs":0,"title":"Intro"},{"id":")" +
                                                later_id + R"(","startMs":50000,"title":"Later"}])");

  auto transcript = core::transcript_for_media(store(), id);
  ASSERT_TRUE(transcript && *transcript);
  EXPECT_EQ((*transcript)->lang, "en") << "English is preferred over the first code";
  EXPECT_EQ((*transcript)->model, "vimeo-captions");
  EXPECT_EQ((*transcript)->text, "welcome to the show today we talk about captions");
  auto done = events("transcribe:done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (nlohmann::json{{"mediaId", id}, {"segments", 5}, {"emptyReason", nullptr}}));
  EXPECT_EQ(library_changes(), (std::vector<std::string>{"url-import"}));
  EXPECT_EQ(job_rows(), "light/succeeded/-/" + id + "\n");
  EXPECT_TRUE(leftover_temp_dirs().empty());

  // The same link again: the same item, its tags not doubled.
  auto again = reply(invoke("import_from_url", nlohmann::json{{"url", kVimeo}, {"mode", "light"}}.dump()));
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
  EXPECT_EQ(tag_names(id).size(), 2u);
}

TEST_F(IntakeCommandsTest, AFullImportDownloadsTheVideoAndQueuesItsTranscription) {
  fake_.scenario({{"probe", probe_with({{"title", "Full talk"}})}, {"files", {{"video", "not really a movie"}}}});
  auto item = reply(invoke("import_from_url", nlohmann::json{{"url", kYoutube}, {"mode", "full"}}.dump()));
  const std::string id = item["id"];
  EXPECT_EQ(item["source"], "url");
  EXPECT_EQ(item["sharedFromUrl"], kYoutube);
  EXPECT_EQ(item["sha256"], sha256_hex("not really a movie"));
  EXPECT_TRUE(std::filesystem::exists(media_root_ / item["relPath"].get<std::string>()));
  EXPECT_EQ(tag_names(id), (std::vector<std::string>{"Chan", "youtube"}));
  wait_until([&] { std::lock_guard lock(mutex_); return !queued_transcriptions_.empty(); }, "the transcription");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(queued_transcriptions_, (std::vector<std::string>{id}));
  EXPECT_TRUE(leftover_temp_dirs().empty());
}

TEST_F(IntakeCommandsTest, ALightImportWithoutCaptionsIsTranscribedFromItsAudioInTheBackground) {
  fake_.scenario({{"probe", probe_with({})}, {"files", {{"audio", "m4a bytes"}}}});
  std::promise<std::filesystem::path> audio_seen;
  app_.state().manage(std::make_shared<url_intake::LightTranscription>(url_intake::LightTranscription{
      .transcribe =
          [&](const std::string&, const std::filesystem::path& audio) -> Result<transcribe::TranscriptionResult> {
        EXPECT_TRUE(std::filesystem::exists(audio)) << "the audio is still there while it is transcribed";
        audio_seen.set_value(audio);
        transcribe::TranscriptionResult result;
        result.text = "spoken words";
        result.segment_count = 2;
        return result;
      },
      .save = [](const std::string&, const transcribe::TranscriptionResult& result) -> Result<transcribe::RunOutcome> {
        return transcribe::RunOutcome{.segments = result.segment_count};
      }}));

  auto item = reply(invoke("import_from_url", nlohmann::json{{"url", kVimeo}, {"mode", "light"}}.dump()));
  const std::string id = item["id"];
  auto audio = audio_seen.get_future().get();
  EXPECT_EQ(audio.filename(), "audio.m4a");
  wait_until([&] { return !events("transcribe:done").empty(); }, "transcribe:done");
  EXPECT_EQ(events("transcribe:done")[0], (nlohmann::json{{"mediaId", id}, {"segments", 2}, {"emptyReason", nullptr}}));
  wait_until([&] { return leftover_temp_dirs().empty(); }, "the audio folder to go");
  EXPECT_EQ(job_rows(), "light/succeeded/-/" + id + "\n") << "the job ended when the audio was downloaded";
}

TEST_F(IntakeCommandsTest, CancelStopsAQueuedJobAtOnceAndKillsARunningDownloadWithItsChildren) {
  fake_.scenario({{"probe", probe_with({})}, {"slow", {"video"}}});
  auto first = std::async(std::launch::async, [&] {
    return invoke("import_from_url", nlohmann::json{{"url", kVimeo}, {"mode", "full"}}.dump());
  });
  wait_until([&] { return fake_.child_pid().has_value(); }, "the slow download");
  auto second = std::async(std::launch::async, [&] {
    return invoke("import_from_url", nlohmann::json{{"url", kYoutube}, {"mode", "full"}}.dump());
  });
  std::vector<nlohmann::json> jobs;
  wait_until([&] { jobs = reply(invoke("list_url_imports")).get<std::vector<nlohmann::json>>(); return jobs.size() == 2; },
             "two listed jobs");
  ASSERT_EQ(jobs.size(), 2u);
  if (jobs[0]["url"] != kYoutube) std::swap(jobs[0], jobs[1]);  // created in the same second: any order
  EXPECT_EQ(jobs[0]["url"], kYoutube);
  EXPECT_EQ(jobs[0]["state"], "queued");
  EXPECT_EQ(jobs[1]["state"], "running");

  EXPECT_EQ(invoke("cancel_url_import", nlohmann::json{{"jobId", jobs[0]["id"]}}.dump()), ok("null"));
  EXPECT_EQ(second.get(), error("Import cancelled.")) << "a queued job does not wait for the running one";
  EXPECT_EQ(invoke("cancel_url_import", nlohmann::json{{"jobId", jobs[1]["id"]}}.dump()), ok("null"));
  EXPECT_EQ(first.get(), error("Import cancelled."));

  const pid_t grandchild = *fake_.child_pid();
  wait_until([&] { return process_gone(grandchild); }, "the downloader's child to be gone");
  EXPECT_TRUE(leftover_temp_dirs().empty()) << "the partial download went with its folder";
  EXPECT_EQ(job_rows(), "full/cancelled/-/-\nfull/cancelled/-/-\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);
  EXPECT_EQ(invoke("cancel_url_import", nlohmann::json{{"jobId", jobs[1]["id"]}}.dump()), ok("null"))
      << "a finished job's id changes nothing";
  EXPECT_EQ(job_rows(), "full/cancelled/-/-\nfull/cancelled/-/-\n");
}

TEST_F(IntakeCommandsTest, ALightItemIsUpgradedToItsDownloadedVideo) {
  fake_.scenario({{"probe", probe_with({{"subtitles", {{"en", {}}}}})},
                  {"captions", {{"en", kRollingVtt}}},
                  {"files", {{"video", "the whole movie"}}}});
  auto light = reply(invoke("import_from_url", nlohmann::json{{"url", kVimeo}, {"mode", "light"}}.dump()));
  const std::string id = light["id"];
  auto full = reply(invoke("upgrade_url_to_full", nlohmann::json{{"mediaId", id}}.dump()));
  EXPECT_EQ(full["id"], id);
  EXPECT_EQ(full["source"], "url");
  EXPECT_EQ(full["remotePlayback"], false);
  EXPECT_TRUE(std::filesystem::exists(media_root_ / full["relPath"].get<std::string>()));
  EXPECT_EQ(library_changes().back(), "url-upgrade");
  EXPECT_TRUE(core::transcript_for_media(store(), id).value().has_value()) << "the caption transcript stays";

  EXPECT_EQ(invoke("upgrade_url_to_full", R"({"mediaId":"0000000000zz"})"),
            error("that clip is no longer in the library."));
  EXPECT_EQ(invoke("upgrade_url_to_full", nlohmann::json{{"mediaId", id}}.dump()),
            error("only a link-only (Light) URL import can be upgraded to a full download."));
  EXPECT_EQ(job_rows(),
            "light/succeeded/-/" + id + "\nfull/succeeded/-/" + id +
                "\nfull/failed/that clip is no longer in the library./-\n"
                "full/failed/only a link-only (Light) URL import can be upgraded to a full download./-\n");
  EXPECT_EQ(text("SELECT url FROM url_intake_jobs ORDER BY rowid LIMIT 1 OFFSET 2"), "0000000000zz");
}

TEST_F(IntakeCommandsTest, FailuresAreRepliedAndRecorded) {
  EXPECT_EQ(invoke("import_from_url", nlohmann::json{{"url", kVimeo}, {"mode", "Light"}}.dump()),
            error("mode must be \"light\" or \"full\"."));
  EXPECT_EQ(job_rows(), "") << "a bad mode writes no row";

  EXPECT_EQ(invoke("import_from_url", R"({"url":"https://example.com/v","mode":"full"})"),
            error("Unsupported source. quorvane can add videos from YouTube, Loom, and Vimeo."));

  fake_.scenario({{"probe", probe_with({})},
                  {"fail", {{"video", {{"stderr", "ERROR: [youtube] abc: Sign in to confirm you're not a bot"}}}}}});
  EXPECT_EQ(invoke("import_from_url", nlohmann::json{{"url", kYoutube}, {"mode", "full"}}.dump()),
            error("YouTube wants a signed-in account before it hands over this video, and quorvane downloads "
                  "without signing in. Wait a few minutes and try again, or save the video from your browser and "
                  "import the file."));
  fake_.scenario({{"probe", probe_with({})}, {"fail", {{"video", {{"stderr", "ERROR: disk on fire\n"}, {"exit", 2}}}}}});
  EXPECT_EQ(invoke("import_from_url", nlohmann::json{{"url", kVimeo}, {"mode", "full"}}.dump()),
            error("ERROR: disk on fire"));
  EXPECT_EQ(job_rows(),
            "full/failed/Unsupported source. quorvane can add videos from YouTube, Loom, and Vimeo./-\n"
            "full/failed/YouTube wants a signed-in account before it hands over this video, and quorvane "
            "downloads without signing in. Wait a few minutes and try again, or save the video from your browser "
            "and import the file./-\n"
            "full/failed/ERROR: disk on fire/-\n");
  EXPECT_TRUE(leftover_temp_dirs().empty());

  auto probe = reply(invoke("probe_url", nlohmann::json{{"url", kVimeo}}.dump()));
  EXPECT_EQ(probe["meta"]["title"], "A talk");
  EXPECT_EQ(probe["meta"]["uploader"], "Chan");
  EXPECT_EQ(probe["captionsAvailable"], false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM url_intake_jobs"), 3) << "a probe writes no row";
}

// A link with a NUL, a line break or a space, as the page or an agent may send it: refused with
// its reason before the downloader runs, so it never downloads a link cut short or another one.
TEST_F(IntakeCommandsTest, ALinkWithAControlCharacterIsRefusedBeforeTheDownloaderRuns) {
  fake_.scenario({{"probe", probe_with({})}});
  for (const std::string& link : {std::string(kYoutube) + std::string(1, '\0') + ".evil.example",
                                 std::string(kYoutube) + "\nhttps://www.youtube.com/watch?v=other",
                                 std::string(kYoutube) + " extra"}) {
    EXPECT_EQ(invoke("import_from_url", nlohmann::json{{"url", link}, {"mode", "full"}}.dump()),
              error(std::string(url_intake::kLinkHasControlCharacters)))
        << nlohmann::json(link).dump();
  }
  EXPECT_TRUE(fake_.calls().empty()) << "the downloader ran";
  EXPECT_EQ(count("SELECT COUNT(*) FROM url_intake_jobs WHERE state = 'failed'"), 3);
}

}  // namespace
}  // namespace quorvane::testing
