// The managed downloader against a TLS release host on loopback: verified installs, refused
// checksums, missing entries, status failures, redirects (https only) and the 7-day refresh.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "runtime/digest.hpp"
#include "runtime/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/time_scale.hpp"
#include "url_intake/managed_ytdlp.hpp"

namespace quorvane::url_intake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAsset = "#!/bin/sh\necho 2099.01.01\n";
constexpr const char* kPrefix = "/yt-dlp/yt-dlp/releases/latest/download/";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class ManagedYtdlpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_ = testing::make_test_certificates(dir_.path(), {"release.test"});
    server_.emplace(certificates_.cert_file.c_str(), certificates_.key_file.c_str());
    server_->server().Get(R"(/yt-dlp/yt-dlp/releases/latest/download/(.+))",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            ++hits_;
                            const std::string name = req.matches[1];
                            std::lock_guard lock(mutex_);
                            if (auto it = redirects_.find(name); it != redirects_.end()) {
                              res.set_redirect(it->second);
                            } else if (auto body = bodies_.find(name); body != bodies_.end()) {
                              res.set_content(body->second, "application/octet-stream");
                            } else {
                              res.status = 404;
                            }
                          });
    const int port = server_->start();
    auto routes = parse_host_map("release.test:443=127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(routes);
    set_http_overrides({.ca_file = certificates_.ca_file, .routes = *routes});
    setup_.release_base = "https://release.test";
    setup_.app_data_dir = [data = dir_.path() / "data"]() -> Result<fs::path> { return data; };
    serve("SHA2-256SUMS", "0000  yt-dlp_macos\n" + upper(sha256_hex(kAsset)) + "  yt-dlp_linux\n");
    serve("yt-dlp_linux", kAsset);
  }
  void TearDown() override { set_http_overrides({}); }

  void serve(const std::string& name, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[name] = std::move(body);
  }
  void redirect(const std::string& name, std::string to) {
    std::lock_guard lock(mutex_);
    redirects_[name] = std::move(to);
  }
  fs::path executable() { return dir_.path() / "data" / "tools" / "yt-dlp"; }
  std::vector<std::string> tools_entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(executable().parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void age_by(std::chrono::seconds age, std::chrono::system_clock::time_point now) {
    const auto when = now - age;
    const auto since = when.time_since_epoch();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, executable().c_str(), times, 0), 0);
  }

  testing::TempDir dir_;
  testing::TestCertificates certificates_;
  std::optional<testing::LoopbackServer<httplib::SSLServer>> server_;
  IntakeSetup setup_;
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::string> redirects_;
  std::atomic<int> hits_{0};
};

TEST_F(ManagedYtdlpTest, AVerifiedCopyIsInstalledExecutableInOneStep) {
  fs::create_directories(executable().parent_path());
  auto installed = install_managed_ytdlp(setup_, executable());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(executable()), kAsset);
  struct stat info{};
  ASSERT_EQ(::stat(executable().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(tools_entries(), (std::vector<std::string>{"yt-dlp"}));
}

TEST_F(ManagedYtdlpTest, AnUnverifiedDownloadIsRefusedAndLeavesTheOldCopy) {
  fs::create_directories(executable().parent_path());
  std::ofstream(executable()) << "old copy";
  serve("yt-dlp_linux", "tampered");
  EXPECT_EQ(install_managed_ytdlp(setup_, executable()).error(),
            "yt-dlp checksum mismatch: got " + sha256_hex("tampered") + ", expected " + sha256_hex(kAsset));
  EXPECT_EQ(read(executable()), "old copy");
  EXPECT_EQ(tools_entries(), (std::vector<std::string>{"yt-dlp"})) << "no temporary file is left";

  serve("SHA2-256SUMS", "abcd  yt-dlp_linux.zip\nabcd yt-dlp_linux\n");
  EXPECT_EQ(install_managed_ytdlp(setup_, executable()).error(), "yt-dlp checksum manifest has no yt-dlp_linux entry");
  {
    std::lock_guard lock(mutex_);
    bodies_.clear();
  }
  EXPECT_EQ(install_managed_ytdlp(setup_, executable()).error(), "yt-dlp checksum HTTP 404");
  serve("SHA2-256SUMS", sha256_hex(kAsset) + "  yt-dlp_linux\n");
  EXPECT_EQ(install_managed_ytdlp(setup_, executable()).error(), "yt-dlp download HTTP 404");
  EXPECT_EQ(tools_entries(), (std::vector<std::string>{"yt-dlp"}));
}

TEST_F(ManagedYtdlpTest, OnlyHttpsRedirectsAreFollowed) {
  fs::create_directories(executable().parent_path());
  redirect("yt-dlp_linux", "http://release.test/yt-dlp/yt-dlp/releases/latest/download/real");
  auto refused = install_managed_ytdlp(setup_, executable());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("yt-dlp download request failed: ")) << refused.error();
  EXPECT_FALSE(fs::exists(executable()));

  redirect("yt-dlp_linux", std::string("https://release.test") + kPrefix + "real");
  serve("real", kAsset);
  auto followed = install_managed_ytdlp(setup_, executable());
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(read(executable()), kAsset);
}

TEST_F(ManagedYtdlpTest, ACopyOlderThanSevenDaysIsRefreshedInTheBackground) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(managed_copy_stale(now - 604'800s, now));
  EXPECT_TRUE(managed_copy_stale(now - 604'800s - 1ns, now));
  EXPECT_TRUE(managed_copy_stale(now - 604'801s, now));
  EXPECT_FALSE(managed_copy_stale(now + 60s, now)) << "a time in the future is fresh";

  RealClock clock;
  TaskRuntime runtime(clock, 2);
  ensure_managed_ytdlp(setup_, runtime, now);  // missing: installed before it returns
  EXPECT_EQ(read(executable()), kAsset);
  const int after_install = hits_.load();

  const auto exact = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()));
  std::ofstream(executable()) << "stale copy";
  age_by(604'800s, exact);
  ensure_managed_ytdlp(setup_, runtime, exact);
  runtime.shutdown();
  EXPECT_EQ(hits_.load(), after_install) << "exactly 7 days is still fresh";

  TaskRuntime second(clock, 2);
  age_by(604'801s, exact);
  ensure_managed_ytdlp(setup_, second, exact);
  const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(60));
  while (read(executable()) != kAsset && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read(executable()), kAsset) << "the background refresh replaced the stale copy";
}

}  // namespace
}  // namespace quorvane::url_intake
