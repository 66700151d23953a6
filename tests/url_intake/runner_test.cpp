// The downloader runner: accepted links, the probe's reading of the metadata, the exact command
// lines, the downloader lookup, the failure messages and the downloaded-file pick.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "fake_ytdlp.hpp"
#include "url_intake/intake_hosts.hpp"
#include "url_intake/intake_registry.hpp"
#include "url_intake/probe_info.hpp"
#include "url_intake/ytdlp_runner.hpp"

namespace quorvane::url_intake {
namespace {

using Args = std::vector<std::string>;

share::HostResolver public_resolver() {
  return [](const std::string& host) -> Result<std::vector<share::IpAddress>> {
    if (host.starts_with("inside.")) return std::vector<share::IpAddress>{*share::IpAddress::parse("::ffff:10.1.2.3")};
    if (host.starts_with("nowhere.")) return fail("Name or service not known");
    return std::vector<share::IpAddress>{*share::IpAddress::parse("203.0.113.7")};
  };
}

TEST(IntakeHostsTest, OnlyHttpsLinksToTheSupportedSitesAreAccepted) {
  IntakeSetup setup;
  setup.resolver = public_resolver();
  struct Case {
    const char* link;
    std::optional<std::string> kind;
    std::string_view error;
  };
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=x", "youtube", ""},
      {"https://m.YouTube.com/watch?v=x", "youtube", ""},
      {"https://youtu.be/x", "youtube", ""},
      {"https://user@www.loom.com:443/share/x", "loom", ""},
      {"https://player.vimeo.com/video/1", "vimeo", ""},
      {"https://notyoutube.com/x", std::nullopt, kUnsupportedSource},
      {"https://youtube.com.evil.example/x", std::nullopt, kUnsupportedSource},
      {"https://example.com/vimeo.com", std::nullopt, kUnsupportedSource},
      {"http://www.youtube.com/watch?v=x", std::nullopt, kNotHttpsVideoUrl},
      {"www.youtube.com/watch?v=x", std::nullopt, kNotHttpsVideoUrl},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_kind(c.link, setup), c.kind) << c.link;
    auto valid = validate_intake_url(c.link, setup);
    EXPECT_EQ(valid ? "" : valid.error(), c.error) << c.link;
  }
  // Raw bytes the downloader would read otherwise: cut at a NUL, or a second link after a break.
  using namespace std::string_literals;
  for (const std::string& link : {"https://youtu.be/x\0.evil.example"s, "https://youtu.be/x\nhttps://youtu.be/y"s,
                                 "https://youtu.be/x\r\n"s, "https://youtu.be/x y"s, " https://youtu.be/x"s,
                                 "https://youtu.be/x\t"s, "https://youtu.be/x\x7f"s, "https://youtu.be/\x1bx"s}) {
    auto valid = validate_intake_url(link, setup);
    EXPECT_EQ(valid ? "" : valid.error(), kLinkHasControlCharacters) << nlohmann::json(link).dump();
  }
  setup.extra_hosts = {{"127.0.0.1", "test"}};
  EXPECT_EQ(source_kind("https://127.0.0.1:8443/clip.mp4", setup), "test");
}

TEST(IntakeHostsTest, TheHostMustResolveToPublicAddressesOnly) {
  IntakeSetup setup;
  setup.resolver = public_resolver();
  EXPECT_TRUE(check_intake_url("https://www.youtube.com/watch?v=x", setup));
  auto inside = check_intake_url("https://inside.vimeo.com/1", setup);
  ASSERT_FALSE(inside);
  // Told in link import's words, not the share rule's; the resolver's detail goes to the log.
  EXPECT_EQ(inside.error(), kPrivateHost) << "an IPv4-mapped private address counts as private";
  quorvane::testing::LogCapture log;
  auto nowhere = check_intake_url("https://nowhere.loom.com/1", setup);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "Couldn't look up nowhere.loom.com — check your internet connection");
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_NE(log.texts()[0].find("Name or service not known"), std::string::npos) << log.texts()[0];
}

TEST(ProbeInfoTest, MetadataIsReadWithCapsAndRounding) {
  nlohmann::json meta = {
      {"title", std::string(299, 'a') + "\xC3\xA9\xC3\xA9"},
      {"duration", 12.3456},
      {"thumbnail", "https://i.example/t.jpg"},
      {"uploader", "   "},
      {"channel", "Chan"},
      {"subtitles", {{"en", nlohmann::json::array()}, {"de", nlohmann::json::array()}}},
      {"automatic_captions", {{"fr", nlohmann::json::array()}, {"en", nlohmann::json::array()}}},
  };
  nlohmann::json chapters = nlohmann::json::array();
  chapters.push_back(7);
  chapters.push_back({{"start_time", 2.0005}, {"title", "Two"}});
  for (int i = 0; i < 1500; ++i) chapters.push_back({{"start_time", i}});
  meta["chapters"] = chapters;

  auto info = parse_probe_json(meta.dump());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->title, std::string(299, 'a') + "\xC3\xA9") << "300 characters, not bytes";
  EXPECT_EQ(info->duration_ms, 12346);
  EXPECT_EQ(info->thumbnail_url, "https://i.example/t.jpg");
  EXPECT_EQ(info->webpage_url, "");
  EXPECT_EQ(info->channel, std::nullopt) << "a blank uploader ends the search";
  ASSERT_EQ(info->chapters.size(), 1000u);
  EXPECT_EQ(info->chapters[0], (ProbeChapter{"", 0})) << "a chapter that is not an object";
  EXPECT_EQ(info->chapters[1], (ProbeChapter{"Two", 2001}));
  EXPECT_EQ(info->caption_langs, (Args{"de", "en", "fr"}));
  EXPECT_TRUE(info->has_captions);

  auto bare = parse_probe_json(R"({"duration": "12", "channel": " Chan ", "subtitles": 3})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->duration_ms, std::nullopt);
  EXPECT_EQ(bare->channel, "Chan");
  EXPECT_FALSE(bare->has_captions);

  EXPECT_EQ(parse_probe_json("[1]").error(), "yt-dlp metadata is not a JSON object");
  EXPECT_TRUE(parse_probe_json("{oops").error().starts_with("yt-dlp json parse failed: ")) ;
  EXPECT_EQ(seconds_to_ms(-0.0005), -1) << "halves away from zero";
  EXPECT_EQ(seconds_to_ms(1e300), std::nullopt);

  auto reply = probe_reply_json(*bare);
  EXPECT_EQ(reply.dump(),
            R"({"meta":{"title":"","durationMs":null,"thumbnailUrl":null,"chapters":[],"captionLangs":[],)"
            R"("webpageUrl":"","uploader":"Chan"},"captionsAvailable":false})");
}

TEST(ProbeInfoTest, EnglishCaptionsArePreferred) {
  EXPECT_EQ(preferred_caption_lang({"de", "en-US", "en"}), "en-US");
  EXPECT_EQ(preferred_caption_lang({"de", "fr"}), "de");
  EXPECT_EQ(preferred_caption_lang({"eng", "en"}), "en");
  EXPECT_EQ(preferred_caption_lang({}), std::nullopt);
}

// What is told apart only by the link or by the order of the checks.
TEST(YtdlpRunnerTest, FailuresBecomeShortMessages) {
  IntakeSetup setup;
  const char* yt = "https://www.youtube.com/watch?v=x";
  const char* vimeo = "https://vimeo.com/1";
  const char* loom = "https://www.loom.com/share/1";
  const std::string blocked =
      "YouTube blocked this download. Wait a few minutes, then try again, or save the video yourself and import the file.";
  struct Case {
    const char* link;
    std::string stderr_text;
    std::string message;
  };
  const Case cases[] = {
      {yt, "HTTP Error 403", blocked},
      {yt, "ERROR: [youtube] x: Requested format is not available", blocked},
      {loom, "HTTP Error 403", "HTTP Error 403"},
      {vimeo, "ERROR: Sign In To Confirm you're not a bot\n",
       "Vimeo wants a signed-in account before it hands over this video, and quorvane downloads without signing in. "
       "Wait a few minutes and try again, or save the video from your browser and import the file."},
      {vimeo, "  ERROR: disk on fire\n", "ERROR: disk on fire"},
      {vimeo, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ytdlp_error(c.link, c.stderr_text, setup), c.message) << c.stderr_text;
  EXPECT_EQ(ytdlp_stderr_tail("  " + std::string(600, 'x') + "\xC3\xA9\n"), std::string(499, 'x') + "\xC3\xA9");
}

class YtdlpRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::ofstream(bin_ / "ffmpeg") << "#!/bin/sh\n";
    setup_.resolver = public_resolver();
    setup_.app_data_dir = [data = dir_.path() / "data"]() -> Result<std::filesystem::path> { return data; };
    setup_.tool_folders = {bin_.string()};
  }
  testing::TempDir dir_;
  std::filesystem::path bin_ = dir_.path() / "bin";
  IntakeSetup setup_;
};

TEST_F(YtdlpRunTest, CommandLinesAreExactAndTheLinkComesAfterTheOptions) {
  testing::FakeYtdlp fake(dir_.path() / "data" / "tools");
  fake.scenario({{"probe", {{"title", "T"}}}});
  const std::string yt = "https://www.youtube.com/watch?v=-x";
  const std::string vimeo = "https://vimeo.com/1";
  setup_.cookies_browser = "chromium";

  auto executable = find_ytdlp(setup_);
  ASSERT_TRUE(executable) << executable.error();
  EXPECT_EQ(*executable, fake.path().string()) << "the managed copy comes first";
  ASSERT_TRUE(ytdlp_probe(setup_, yt));
  ASSERT_TRUE(ytdlp_probe(setup_, vimeo));
  intake_job_registry().register_job("argv-job");
  ASSERT_TRUE(download_video(setup_, *executable, yt, dir_.path() / "video.%(ext)s", "argv-job"));
  ASSERT_TRUE(download_audio(setup_, *executable, vimeo, dir_.path() / "audio.%(ext)s", "argv-job"));
  ASSERT_TRUE(run_ytdlp_download(setup_, *executable, vimeo, caption_args("en", "subs.%(ext)s", vimeo), "argv-job"));
  intake_job_registry().unregister_job("argv-job");

  const std::string video = (dir_.path() / "video.%(ext)s").string();
  const std::string audio = (dir_.path() / "audio.%(ext)s").string();
  const std::vector<Args> expected = {
      {"--version"},
      {"--version"},
      {"--ignore-config", "--cookies-from-browser", "chromium", "--dump-json", "--no-download", "--write-subs",
       "--no-playlist", "--", yt},
      {"--version"},
      {"--ignore-config", "--dump-json", "--no-download", "--write-subs", "--no-playlist", "--", vimeo},
      {"--ignore-config", "--ffmpeg-location", bin_.string(), "--cookies-from-browser", "chromium", "-f",
       "bv*[height<=1080]+ba/b[height<=1080]/b", "--merge-output-format", "mp4", "--concurrent-fragments", "4", "-o",
       video, "--no-playlist", "--", yt},
      {"--ignore-config", "--ffmpeg-location", bin_.string(), "-x", "--audio-format", "m4a", "--concurrent-fragments", "4", "-o", audio,
       "--no-playlist", "--", vimeo},
      {"--ignore-config", "--ffmpeg-location", bin_.string(), "--write-subs", "--write-auto-subs", "--sub-langs", "en", "--sub-format",
       "vtt", "--convert-subs", "vtt", "--skip-download", "-o", "subs.%(ext)s", "--no-playlist", "--", vimeo},
  };
  EXPECT_EQ(fake.calls(), expected);
  EXPECT_EQ(ytdlp_path_env(setup_), bin_.string() + ":" + std::getenv("PATH")) << "the tool folders come first";
  EXPECT_NE(fake.last_path_env().find(bin_.string() + ":"), std::string::npos) << fake.last_path_env();

  // Without a browser chosen, and with ffmpeg found only as a bare name, neither pair is added.
  setup_.cookies_browser.reset();
  std::filesystem::remove(bin_ / "ffmpeg");
  intake_job_registry().register_job("argv-job");
  ASSERT_TRUE(download_video(setup_, *executable, yt, dir_.path() / "video.%(ext)s", "argv-job"));
  intake_job_registry().unregister_job("argv-job");
  EXPECT_EQ(fake.calls().back().at(1), "-f");
}

// Each refusal the downloader is known to write, as it writes it, through the probe and a
// download: the answer names the link's site and advises what can help here (the downloader
// never gets cookies, so nothing asks to sign in to a browser).
TEST_F(YtdlpRunTest, EachKnownRefusalIsToldWithTheSiteAndAdviceThatCanHelp) {
  testing::FakeYtdlp fake(dir_.path() / "data" / "tools");
  const std::string yt = "https://www.youtube.com/watch?v=abc";
  const std::string vimeo = "https://vimeo.com/76979871";
  const std::string loom = "https://www.loom.com/share/abc";
  const std::string link_help = " link. Copy the link from the address bar of the video's page and try again.";
  struct Case {
    const char* what;
    std::string link;
    std::string stderr_text;
    std::string message;
  };
  const Case cases[] = {
      {"cookies", vimeo, "ERROR: could not find chrome cookies database in \"/home/ana/.config/google-chrome\"\n",
       "The yt-dlp that quorvane found tried to read a browser's cookies for this Vimeo link and could not. quorvane "
       "itself never hands it cookies: save the video from your browser and import the file instead."},
      {"cookies", yt,
       "ERROR: Could not copy Chrome cookie database. See  https://github.com/yt-dlp/yt-dlp/issues/7271  for more info\n",
       "The yt-dlp that quorvane found tried to read a browser's cookies for this YouTube link and could not. quorvane "
       "itself never hands it cookies: save the video from your browser and import the file instead."},
      {"sign-in", yt,
       "ERROR: [youtube] abc: Sign in to confirm you\u2019re not a bot. Use --cookies-from-browser or --cookies for the "
       "authentication. See  https://github.com/yt-dlp/yt-dlp/wiki/FAQ#how-do-i-pass-cookies-to-yt-dlp  for how to "
       "manually pass cookies.\n",
       "YouTube wants a signed-in account before it hands over this video, and quorvane downloads without signing in. "
       "Wait a few minutes and try again, or save the video from your browser and import the file."},
      {"sign-in", vimeo,
       "ERROR: [vimeo] 76979871: This video is only available for registered users. Use --cookies, "
       "--cookies-from-browser, --username and --password, --netrc-cmd, or --netrc (vimeo) to provide account "
       "credentials.\n",
       "Vimeo wants a signed-in account before it hands over this video, and quorvane downloads without signing in. "
       "Wait a few minutes and try again, or save the video from your browser and import the file."},
      {"private video", yt,
       "ERROR: [youtube] abc: Private video. Sign in if you've been granted access to this video. Use "
       "--cookies-from-browser or --cookies for the authentication.\n",
       "This YouTube video is private or for members only, and quorvane downloads without signing in. Ask its owner "
       "to share it publicly or to send you a copy, then import the file."},
      {"private video", loom, "ERROR: [loom] abc: This video is private\n",
       "This Loom video is private or for members only, and quorvane downloads without signing in. Ask its owner to "
       "share it publicly or to send you a copy, then import the file."},
      {"geo block", yt,
       "ERROR: [youtube] abc: Video unavailable. This video contains content from SME, who has blocked it in your "
       "country on copyright grounds\n",
       "YouTube blocks this video in your region, so it can't be downloaded from here. If you have a copy of the "
       "video, import the file instead."},
      {"geo block", vimeo,
       "ERROR: [vimeo] 76979871: This video is not available from your location due to geo restriction. You might "
       "want to use a VPN or a proxy server (with --proxy) to workaround.\n",
       "Vimeo blocks this video in your region, so it can't be downloaded from here. If you have a copy of the video, "
       "import the file instead."},
      {"removed", yt, "ERROR: [youtube] abc: Video unavailable. This video has been removed by the uploader\n",
       "This YouTube video is unavailable: it may have been removed. Open the link in your browser to check it."},
      {"unsupported URL", loom, "ERROR: Unsupported URL: https://www.loom.com/share/abc\n",
       "yt-dlp doesn't recognise this Loom" + link_help},
      {"network", vimeo,
       "ERROR: [vimeo] 76979871: Unable to download webpage: <urlopen error [Errno -3] Temporary failure in name "
       "resolution> (caused by URLError(gaierror(-3, 'Temporary failure in name resolution')))\n",
       "quorvane couldn't reach Vimeo. Check your internet connection, then try again."},
      {"network", loom,
       "ERROR: [loom] abc: Unable to download webpage: The read operation timed out (caused by "
       "TransportError('The read operation timed out'))\n",
       "quorvane couldn't reach Loom. Check your internet connection, then try again."},
  };
  intake_job_registry().register_job("refusal-job");
  const std::string executable = fake.path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " on " + c.link);
    const nlohmann::json failure = {{"stderr", c.stderr_text}, {"exit", 1}};
    fake.scenario({{"fail", {{"probe", failure}, {"video", failure}}}});
    auto probed = ytdlp_probe(setup_, c.link);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), c.message);
    auto downloaded = download_video(setup_, executable, c.link, dir_.path() / "video.%(ext)s", "refusal-job");
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), c.message);
    EXPECT_EQ(c.message.find("Chrome"), std::string::npos);
    if (c.link != yt) {
      EXPECT_EQ(c.message.find("YouTube"), std::string::npos);
    }
  }
  intake_job_registry().unregister_job("refusal-job");
  for (const auto& call : fake.calls()) {
    if (call != Args{"--version"}) {
      EXPECT_EQ(call.front(), "--ignore-config") << "the app's arguments are all of it";
    }
  }
}

TEST_F(YtdlpRunTest, ABrokenManagedCopyGivesWayToTheSystemCopy) {
  testing::FakeYtdlp managed(dir_.path() / "data" / "tools");
  managed.scenario({{"version_exit", 1}});
  testing::FakeYtdlp system(bin_);
  auto found = find_ytdlp(setup_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, system.path().string());

  system.scenario({{"version_exit", 1}});
  EXPECT_EQ(find_ytdlp(setup_).error(), kNotInstalled);
  std::filesystem::remove(managed.path());
  EXPECT_EQ(find_ytdlp(setup_).error(), kNotInstalled) << "the system copy is the candidate and the fallback";
}

TEST_F(YtdlpRunTest, ProbeFailuresAreReported) {
  testing::FakeYtdlp fake(dir_.path() / "data" / "tools");
  const std::string vimeo = "https://vimeo.com/1";
  fake.scenario({{"fail", {{"probe", {{"stderr", "ERROR: [vimeo] 1: This video is unavailable\n"}, {"exit", 1}}}}}});
  EXPECT_EQ(ytdlp_probe(setup_, vimeo).error(),
            "This Vimeo video is unavailable: it may have been removed. Open the link in your browser to check it.");
  fake.scenario({{"probe", "not an object"}});
  EXPECT_EQ(ytdlp_probe(setup_, vimeo).error(), "yt-dlp metadata is not a JSON object");
  EXPECT_EQ(ytdlp_probe(setup_, "https://example.com/v").error(), kUnsupportedSource);
  EXPECT_EQ(fake.calls().size(), 4u) << "an unsupported link starts nothing";
}

// A probe that hangs ends at its time limit, or at once when its import is cancelled, and takes
// the downloader's children with it.
TEST_F(YtdlpRunTest, AHangingProbeEndsAtItsTimeLimitOrOnCancel) {
  testing::FakeYtdlp fake(dir_.path() / "data" / "tools");
  const std::string vimeo = "https://vimeo.com/1";
  fake.scenario({{"slow", {"probe"}}});
  EXPECT_EQ(ytdlp_probe(setup_, vimeo, {}, std::chrono::milliseconds(300)).error(), kProbeTimedOut);

  std::filesystem::remove(dir_.path() / "data" / "tools" / "child.pid");
  std::stop_source cancel;
  auto probe = std::async(std::launch::async, [&] { return ytdlp_probe(setup_, vimeo, cancel.get_token()); });
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(30));
  while (!fake.child_pid() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fake.child_pid()) << "the probe never started";
  cancel.request_stop();
  EXPECT_EQ(probe.get().error(), kCancelSentinel);
  // Gone, or a zombie waiting for whoever adopted it.
  const auto gone = [pid = *fake.child_pid()] {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
  };
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone()) << "the downloader's child is gone";
}

TEST_F(YtdlpRunTest, TheLargestFinishedFileIsTheDownload) {
  const auto folder = dir_.path() / "dl";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(find_downloaded_file(folder), std::nullopt);
  std::ofstream(folder / "video.mp4.part") << std::string(5000, 'p');
  std::ofstream(folder / "video.mp4") << "small";
  std::filesystem::create_directories(folder / "sub.dir");
  EXPECT_EQ(find_downloaded_file(folder), folder / "video.mp4");
  EXPECT_EQ(find_downloaded_file(dir_.path() / "missing"), std::nullopt);

  auto temp = IntakeTempDir::create(dir_.path());
  ASSERT_TRUE(temp);
  const auto made = temp->path();
  EXPECT_TRUE(made.filename().string().starts_with(".quorvane-url-"));
  { auto gone = std::move(*temp); }
  EXPECT_FALSE(std::filesystem::exists(made));
}

}  // namespace
}  // namespace quorvane::url_intake
