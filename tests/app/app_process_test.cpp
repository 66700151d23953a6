// The application as a user starts it: a headless process in an empty home, driven through
// its test bridge, ended by a signal.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/query_escape.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "runtime/subprocess.hpp"

using namespace quorvane;
using quorvane::testing::query_escape;
namespace fs = std::filesystem;

namespace {


using TempHome = quorvane::testing::TempDir;

// A loopback port nothing listens on right now.
std::string free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  std::string port = "0";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = std::to_string(ntohs(address.sin_port));
  }
  ::close(fd);
  return port;
}

SubprocessOptions app_options(const TempHome& home) {
  SubprocessOptions options;
  options.program = QUORVANE_EXECUTABLE;
  options.args = {"--headless"};
  options.env = {{"HOME", home.path().string()},
                     {"XDG_DATA_HOME", (home.path() / "data").string()},
                     {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                     // Tests run side by side; the fixed ports belong to a real app.
                     {"QUORVANE_MCP_PORT", "0"},
                     {"QUORVANE_COMPANION_PORT", free_port()},
                     {"QUORVANE_TEST_BRIDGE", "0"}};
  options.time_limit = quorvane::testing::scaled(std::chrono::seconds(60));
  return options;
}

}  // namespace

TEST(AppProcess, StartsInAnEmptyHomeServesTheBridgeAndQuitsOnSigterm) {
  TempHome home;
  auto child = spawn(app_options(home));
  ASSERT_TRUE(child) << child.error();
  fs::path bridge_file = home.path() / "data/org.quorvane.quorvane/test-bridge.json";
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(30));
  while (!fs::exists(bridge_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(bridge_file));
  EXPECT_EQ(fs::status(bridge_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto bridge = nlohmann::json::parse(std::ifstream(bridge_file));
  std::string key = bridge["key"];
  EXPECT_EQ(key.size(), 20u);

  httplib::Client client("127.0.0.1", bridge["port"].get<int>());
  auto page = client.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<div id=\"root\">"), std::string::npos);
  // The page is told what this build answers: the library's commands, not the recorder's yet.
  EXPECT_NE(page->body.find("<script>window.__QO_COMMANDS__=["), std::string::npos);
  EXPECT_NE(page->body.find("\"list_media\""), std::string::npos);
  auto reply = client.Post("/invoke", {{"x-quorvane-key", key}}, R"({"cmd":"open_library","args":{}})", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"ok":true,"value":null})");
  auto refused = client.Post("/invoke", {{"x-quorvane-key", "x"}}, R"({"cmd":"open_library","args":{}})", "application/json");
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(client.Get("/media/x.mp4?key=" + query_escape(key))->status, 404);

  EXPECT_TRUE(fs::exists(home.path() / "data/org.quorvane.quorvane/app.db"));
  EXPECT_TRUE(fs::is_directory(home.path() / "Videos/quorvane"));

  ::kill(child->pid(), SIGTERM);
  auto done = child->wait();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 0) << done->stderr_text;
  EXPECT_NE(done->stderr_text.find("[quorvane] quitting on signal 15"), std::string::npos) << done->stderr_text;
  EXPECT_NE(done->stderr_text.find("[quorvane] MCP endpoint ready → http://127.0.0.1:"), std::string::npos)
      << done->stderr_text;
  EXPECT_FALSE(fs::exists(bridge_file)) << "the address of a bridge that is gone";
}

TEST(AppProcess, HelpListsTheOptionsWithoutADisplay) {
  TempHome home;
  auto options = app_options(home);
  options.args = {"--help"};
  options.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "QUORVANE_TEST_BRIDGE"};
  options.env.pop_back();
  auto done = run(options);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 0) << done->stderr_text;
  for (const char* text : {"Usage: quorvane", "--headless", "QUORVANE_HEADLESS=1", "QUORVANE_TEST_BRIDGE=PORT"}) {
    EXPECT_NE(done->stdout_text.find(text), std::string::npos) << text << " in:\n" << done->stdout_text;
  }
  EXPECT_FALSE(fs::exists(home.path() / "data")) << "--help starts nothing";
}

TEST(AppProcess, AFatalStartUpFailureEndsTheLaunchWithItsText) {
  TempHome home;
  fs::path data = home.path() / "data/org.quorvane.quorvane";
  fs::create_directories(data);
  std::ofstream(data / "app.db") << "this is not a database, just text long enough to be read as a header...";
  auto done = run(app_options(home));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 1);
  EXPECT_NE(done->stderr_text.find("Failed to setup app: "), std::string::npos) << done->stderr_text;
}
