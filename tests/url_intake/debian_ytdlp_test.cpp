// The yt-dlp of the distribution itself, through the same command lines as every import: a
// direct MP4 link on a TLS server on loopback (its generic extractor) becomes a full item whose
// file plays, whatever the user's own yt-dlp configuration says. Only this test widens the
// accepted hosts (to "localhost").
#include <gtest/gtest.h>

#include <fstream>

#include "commands/command_fixture.hpp"
#include "runtime/subprocess.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"
#include "url_intake/intake_commands.hpp"
#include "url_intake/intake_setup.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

class DebianYtdlpTest : public CommandTest {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "yt-dlp is installed by scripts/setup";
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    url_intake::register_url_intake_commands(dispatcher_);

    const fs::path clip = home_.root() / "clip.mp4";
    auto made = run({.program = "ffmpeg",
                     .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc=duration=2:size=160x120:rate=15", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                              "-shortest", "-movflags", "+faststart", clip.string()}});
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
    std::ifstream in(clip, std::ios::binary);
    clip_bytes_.assign(std::istreambuf_iterator<char>(in), {});

    certificates_ = make_test_certificates(home_.root(), {"localhost"});
    server_.emplace(certificates_.cert_file.c_str(), certificates_.key_file.c_str());
    server_->server().Get("/media/clip.mp4", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(clip_bytes_, "video/mp4");
    });
    port_ = server_->start();

    // The downloader trusts the test CA: its CA list comes from certifi, here a stand-in that
    // names the test CA (the app's arguments are its whole configuration, so no option of ours
    // could do it).
    const fs::path python = home_.root() / "python";
    fs::create_directories(python / "certifi");
    std::ofstream(python / "certifi" / "__init__.py") << "import os\n\ndef where():\n    return os.environ['SSL_CERT_FILE']\n";
    home_.set("PYTHONPATH", python);
    home_.set("SSL_CERT_FILE", certificates_.ca_file);
    // A user's own configuration that would break every import, were it read: a browser whose
    // cookies it cannot find, and files written somewhere else.
    fs::create_directories(home_.home() / ".config" / "yt-dlp");
    std::ofstream(home_.home() / ".config" / "yt-dlp" / "config")
        << "--cookies-from-browser chrome\n-o " << (home_.root() / "elsewhere" / "%(title)s.%(ext)s").string() << "\n";

    auto setup = std::make_shared<url_intake::IntakeSetup>();
    setup->extra_hosts = {{"localhost", "test"}};
    setup->resolver = [](const std::string&) -> Result<std::vector<share::IpAddress>> {
      return std::vector<share::IpAddress>{*share::IpAddress::parse("203.0.113.7")};
    };
    setup->app_data_dir = [data = home_.root() / "data"]() -> Result<fs::path> { return data; };
    setup->release_base = "https://127.0.0.1:1";  // no managed copy can be fetched: the system's serves
    app_.state().manage(setup);
  }

  std::string clip_bytes_;
  TestCertificates certificates_;
  std::optional<LoopbackServer<httplib::SSLServer>> server_;
  int port_ = 0;
};

TEST_F(DebianYtdlpTest, ADirectMp4LinkBecomesAPlayableItem) {
  const std::string link = "https://localhost:" + std::to_string(port_) + "/media/clip.mp4";
  auto answer = invoke("import_from_url", nlohmann::json{{"url", link}, {"mode", "full"}}.dump());
  ASSERT_TRUE(answer.ok) << answer.json;
  auto item = nlohmann::json::parse(answer.json);
  EXPECT_EQ(item["source"], "url");
  EXPECT_EQ(item["sharedFromUrl"], link);
  EXPECT_EQ(item["kind"], "video");
  const fs::path file = media_root_ / item["relPath"].get<std::string>();
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), clip_bytes_.size()) << "the file came through unchanged";
  EXPECT_FALSE(fs::exists(home_.root() / "elsewhere")) << "the user's yt-dlp configuration was read";
  ASSERT_TRUE(item["durationMs"].is_number()) << answer.json;
  EXPECT_NEAR(item["durationMs"].get<double>(), 2000, 200);

  // It plays: every frame decodes.
  auto decoded = run({.program = "ffmpeg", .args = {"-v", "error", "-i", file.string(), "-f", "null", "-"}});
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->success()) << decoded->stderr_text;
  EXPECT_EQ(decoded->stderr_text, "");
}

}  // namespace
}  // namespace quorvane::testing
