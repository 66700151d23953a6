// A quit while link import works: every downloader ends at once with its whole process group,
// whatever still holds its output pipes, and the jobs end as cancelled with nothing left behind.
// A binary of its own: the quit cannot be taken back in a process.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "commands/command_fixture.hpp"
#include "fake_ytdlp.hpp"
#include "runtime/quitting.hpp"
#include "url_intake/intake_commands.hpp"
#include "url_intake/intake_setup.hpp"
#include "url_intake/subsystem.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVimeo = "https://vimeo.com/76979871";

// Gone, or a zombie waiting for whoever adopted it.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class IntakeQuitTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    url_intake::register_url_intake_commands(dispatcher_);
    auto setup = std::make_shared<url_intake::IntakeSetup>();
    setup->resolver = [](const std::string&) -> Result<std::vector<share::IpAddress>> {
      return std::vector<share::IpAddress>{*share::IpAddress::parse("203.0.113.7")};
    };
    setup->app_data_dir = [data = home_.root() / "data"]() -> Result<std::filesystem::path> { return data; };
    setup->tool_folders = {(home_.root() / "no-tools").string()};
    setup->release_base = "https://127.0.0.1:1";  // never reached: the managed copy is fresh
    app_.state().manage(setup);
  }

  std::size_t probes_started() const {
    std::size_t probes = 0;
    for (const auto& call : fake_.calls()) probes += std::ranges::count(call, std::string("--dump-json"));
    return probes;
  }

  FakeYtdlp fake_{home_.root() / "data" / "tools"};
};

TEST_F(IntakeQuitTest, AQuitEndsEveryDownloaderAtOnceWhateverHoldsItsPipes) {
  const nlohmann::json probe = {{"title", "A talk"}, {"duration", 100.0}, {"webpage_url", kVimeo}};
  // The download hangs with one child in its group and one that left it, both on its pipes.
  fake_.scenario({{"probe", probe}, {"slow", {"video"}}, {"escaped", true}});
  auto import = std::async(std::launch::async, [&] {
    return invoke("import_from_url", nlohmann::json{{"url", kVimeo}, {"mode", "full"}}.dump());
  });
  ASSERT_TRUE(within(60s, [&] { return fake_.child_pid().has_value(); })) << "the download never started";
  const pid_t in_group = *fake_.child_pid();
  const pid_t escaped = *fake_.escaped_pid();
  // Beside it, a probe of the link field that does not answer.
  fake_.scenario({{"pause", {{"probe", 300}}}});
  auto probing = std::async(std::launch::async, [&] { return invoke("probe_url", nlohmann::json{{"url", kVimeo}}.dump()); });
  ASSERT_TRUE(within(60s, [&] { return probes_started() == 2; })) << "the second probe never started";

  // What the app's entry does on a quit, in its order.
  mark_quitting();
  url_intake::subsystem(runtime_).stop();
  // Well short of the pipes' holder (300 s) and of the app's quit guard (10 s).
  ASSERT_EQ(import.wait_for(scaled(3s)), std::future_status::ready) << "the import held the quit";
  ASSERT_EQ(probing.wait_for(scaled(3s)), std::future_status::ready) << "the probe held the quit";
  EXPECT_EQ(import.get(), error("Import cancelled."));
  EXPECT_EQ(probing.get(), error("Import cancelled."));

  EXPECT_TRUE(within(5s, [&] { return process_gone(in_group); })) << "the downloader's group outlived the quit";
  EXPECT_FALSE(process_gone(escaped)) << "the pipes were really held";
  ::kill(escaped, SIGKILL);
  EXPECT_EQ(text("SELECT mode || '/' || state FROM url_intake_jobs"), "full/cancelled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);
  for (const auto& entry : std::filesystem::directory_iterator(media_root_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".quorvane-url-")) << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace quorvane::testing
