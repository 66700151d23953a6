// The companion with a real node child: the missing entry, sidecar.pid, the stale companion of
// a crashed run (and the processes that only look like one), and SIGKILL at exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/companion.hpp"
#include "mcp/raw_http.hpp"
#include "runtime/find_tool.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace quorvane::desktop {
namespace {

template <class F>
bool wait_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(10));
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool ended(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// A free port: bound, read back, let go; node takes it a moment later. 0 when none was had.
std::uint16_t free_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(probe);
  return bound ? ntohs(address.sin_port) : 0;
}

std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
  const std::string raw = read_text(fs::path("/proc") / std::to_string(pid) / "environ");
  std::string_view rest = raw;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    auto entry = rest.substr(0, nul);
    if (entry.starts_with(name + "=")) return std::string(entry.substr(name.size() + 1));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return std::nullopt;
}

class CompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node = find_tool("node");
    if (::access(node.c_str(), X_OK) != 0) GTEST_SKIP() << "node is not installed";
    fs::create_directories(entry().parent_path());
    // Stays up until killed; does not listen, so tests never fight over the port.
    std::ofstream(entry()) << "setInterval(() => {}, 1000);\n";
    fs::create_directories(dir / "data");
  }
  void TearDown() override {
    for (pid_t pid : strays) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }

  fs::path folder() const { return dir / "companion"; }
  fs::path entry() const { return companion_entry(folder()); }
  fs::path pid_file() const { return dir / "data" / "sidecar.pid"; }
  CompanionOptions options() const {
    CompanionOptions o;
    o.folder = folder();
    o.database = dir / "data" / "app.db";
    o.library_folder = dir / "library";
    o.node = node;
    o.recheck_after = std::chrono::milliseconds(50);
    return o;
  }

  // "node <args>" whose parent exits at once, so it is left to init or a subreaper.
  pid_t orphan(std::vector<std::string> args) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<std::string> all = {node};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t middle = ::fork();
    if (middle == 0) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execv(all[0].c_str(), argv.data());
        ::_exit(127);
      }
      [[maybe_unused]] auto written = ::write(pipe_fds[1], &child, sizeof child);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    pid_t child = -1;
    EXPECT_EQ(::read(pipe_fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pipe_fds[0]);
    ::waitpid(middle, nullptr, 0);
    strays.push_back(child);
    EXPECT_TRUE(wait_until([&] { return process_command_line(child) == all; }));
    return child;
  }

  // "node <entry>" under a parent that is a copy of this program (so a running instance) until
  // release() lets that parent exit and leaves the child an orphan.
  struct Adopted {
    pid_t child = -1;
    pid_t parent = -1;
    int release_fd = -1;
    void release() {
      if (release_fd < 0) return;
      ::close(release_fd);
      release_fd = -1;
      ::waitpid(parent, nullptr, 0);
    }
  };
  Adopted adopted_companion() {
    int report[2], hold[2];
    // Close-on-exec, so no child started meanwhile holds the release open.
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    std::vector<std::string> all = {node, entry().string()};
    std::vector<char*> argv = {all[0].data(), all[1].data(), nullptr};
    Adopted adopted;
    adopted.parent = ::fork();
    if (adopted.parent == 0) {
      ::close(hold[1]);
      const pid_t child = ::fork();
      if (child == 0) {
        ::execv(all[0].c_str(), argv.data());
        ::_exit(127);
      }
      [[maybe_unused]] auto written = ::write(report[1], &child, sizeof child);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    EXPECT_EQ(::read(report[0], &adopted.child, sizeof adopted.child), static_cast<ssize_t>(sizeof adopted.child));
    ::close(report[0]);
    adopted.release_fd = hold[1];
    strays.push_back(adopted.child);
    EXPECT_TRUE(wait_until([&] { return process_command_line(adopted.child) == all; }));
    return adopted;
  }

  testing::TempDir dir;
  std::string node;
  std::vector<pid_t> strays;
};

TEST_F(CompanionTest, MissingEntryIsOneLogLineAndNothingElse) {
  testing::LogCapture log;
  auto o = options();
  o.folder = dir / "nowhere";
  EXPECT_FALSE(start_companion(o).has_value());
  const auto expected = (dir / "nowhere" / ".output" / "server" / "index.mjs").string();
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"quorvane: sidecar not started: sidecar not built: " + expected +
                                                   " missing \u2014 run `hearthside build` in " +
                                                   (dir / "nowhere").string()}));
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(CompanionTest, PidFileTextIsReadStrictly) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {{"  1234\n", 1234},  {"+42", 42},     {"4294967295", 4294967295u},
                        {"4294967296", {}},  {"-5", {}},      {"12a", {}},
                        {"", {}},            {"+", {}},       {"1 2", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_pid_text(c.text), c.pid) << "'" << c.text << "'";
}

TEST_F(CompanionTest, StartsNodeOnTheEntryWithItsEnvironmentAndKillsItAtExit) {
  // A descriptor of the application's own (not close-on-exec) that the child must not hold.
  const fs::path marker = dir / "marker";
  std::ofstream(marker) << "x";
  const int held = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(held, 3);
  pid_t pid = 0;
  {
    auto companion = start_companion(options());
    ASSERT_TRUE(companion.has_value());
    pid = companion->pid();
    EXPECT_EQ(read_text(pid_file()), std::to_string(pid));
    ASSERT_TRUE(wait_until([&] {
      return process_command_line(pid) == std::vector<std::string>{node, entry().string()};
    }));
    EXPECT_EQ(environment_value(pid, "DATABASE_URL"), "file:" + (dir / "data" / "app.db").string());
    EXPECT_EQ(environment_value(pid, "MEDIA_ROOT"), (dir / "library").string());
    EXPECT_EQ(environment_value(pid, "HOST"), "127.0.0.1");
    EXPECT_EQ(environment_value(pid, "PORT"), "4319");
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd"), folder());
    std::error_code ignored;
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ignored)) {
      EXPECT_NE(fs::read_symlink(fd.path(), ignored), marker) << fd.path();
    }
  }
  ::close(held);
  // Killed and reaped when the application lets go of it.
  EXPECT_TRUE(ended(pid));
}

// A node that ends at once (its port taken by another program, a syntax error) does not stay
// a zombie until the app quits: it is reaped then, and the log says how it ended.
TEST_F(CompanionTest, ACompanionThatEndsAtOnceIsReapedAndItsEndLogged) {
  struct Case {
    const char* script;
    const char* logged;
  };
  const Case cases[] = {
      {"process.exit(3);\n", "sidecar exited with status 3"},
      {"process.kill(process.pid, 'SIGTERM');\n", "sidecar ended by signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::ofstream(entry()) << c.script;
    testing::LogCapture log;
    auto companion = start_companion(options());
    ASSERT_TRUE(companion.has_value());
    const pid_t pid = companion->pid();
    EXPECT_TRUE(wait_until([&] { return companion->ended(); }));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(fs::path("/proc") / std::to_string(pid)); })) << "still a zombie";
    const auto lines = log.texts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("quorvane: ") + c.logged), lines.end())
        << (lines.empty() ? "" : lines.back());
  }
}

TEST_F(CompanionTest, OnlyAnOrphanRunningExactlyTheEntryIsKilled) {
  const pid_t stale = orphan({entry().string()});
  const pid_t other_entry = orphan({(folder() / "index.mjs").string()});
  const pid_t extra_argument = orphan({entry().string(), "--inspect"});
  EXPECT_FALSE(kill_stale_companion(static_cast<std::uint32_t>(other_entry), entry()));
  EXPECT_FALSE(kill_stale_companion(static_cast<std::uint32_t>(extra_argument), entry()));
  EXPECT_TRUE(kill_stale_companion(static_cast<std::uint32_t>(stale), entry()));
  EXPECT_TRUE(wait_until([&] { return ended(stale); }));
  EXPECT_FALSE(ended(other_entry));
  EXPECT_FALSE(ended(extra_argument));
  // A pid that no longer exists.
  EXPECT_FALSE(kill_stale_companion(static_cast<std::uint32_t>(stale), entry()));
}

TEST_F(CompanionTest, TheCompanionOfARunningInstanceIsLeftAlone) {
  // A companion this very program started: its parent is alive and is this program.
  auto mine = start_companion(options());
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(wait_until([&] { return process_command_line(mine->pid()).has_value() &&
                                      process_command_line(mine->pid())->size() == 2; }));
  EXPECT_FALSE(kill_stale_companion(static_cast<std::uint32_t>(mine->pid()), entry()));
  EXPECT_FALSE(ended(mine->pid()));
}

TEST_F(CompanionTest, TheNextLaunchKillsTheStaleCompanionNamedInThePidFile) {
  const pid_t stale = orphan({entry().string()});
  std::ofstream(pid_file()) << "  " << stale << "\n";
  auto fresh = start_companion(options());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(wait_until([&] { return ended(stale); }));
  EXPECT_EQ(read_text(pid_file()), std::to_string(fresh->pid()));
  EXPECT_FALSE(ended(fresh->pid()));
}

TEST_F(CompanionTest, TheReCheckKillsACompanionOrphanedAfterTheFirstLook) {
  auto adopted = adopted_companion();
  std::ofstream(pid_file()) << adopted.child;
  auto o = options();
  o.recheck_after = testing::scaled(std::chrono::seconds(1));
  auto fresh = start_companion(o);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(ended(adopted.child)) << "its parent was a running instance at the first look";
  adopted.release();
  EXPECT_TRUE(wait_until([&] { return ended(adopted.child); })) << "the re-check found it orphaned";
}

TEST_F(CompanionTest, AnUnreadablePidFileChecksNothingAndStartsAnyway) {
  const pid_t bystander = orphan({entry().string()});
  std::ofstream(pid_file()) << bystander << "x";
  auto fresh = start_companion(options());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(ended(bystander));
}


// The application killed outright (no exit handler runs, as when its display goes away or the
// user kills it): its companion ends with it instead of holding its port until the next start.
TEST_F(CompanionTest, ACompanionEndsWithAnApplicationThatWasKilled) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t app = ::fork();
  if (app == 0) {
    ::close(report[0]);
    auto companion = start_companion(options());
    const pid_t pid = companion ? companion->pid() : -1;
    [[maybe_unused]] auto written = ::write(report[1], &pid, sizeof pid);
    while (true) ::pause();
  }
  ::close(report[1]);
  pid_t companion = -1;
  ASSERT_EQ(::read(report[0], &companion, sizeof companion), static_cast<ssize_t>(sizeof companion));
  ::close(report[0]);
  strays.push_back(app);
  ASSERT_GT(companion, 0);
  strays.push_back(companion);
  ASSERT_TRUE(wait_until([&] {
    return process_command_line(companion) == std::vector<std::string>{node, entry().string()};
  }));
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  ASSERT_EQ(::waitpid(app, nullptr, 0), app);
  EXPECT_TRUE(wait_until([&] { return ended(companion); }));
}

// The companion follows the pipe on its standard input, which only the application holds: once
// the pipe closes (the application ended, however), it ends too, even with no signal sent.
TEST_F(CompanionTest, TheStandInEndsWhenTheApplicationsPipeCloses) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  int lifeline[2];
  ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(lifeline[0], 0);
    ::setenv("HOST", "127.0.0.1", 1);
    ::setenv("PORT", std::to_string(port).c_str(), 1);
    ::execl(node.c_str(), node.c_str(), QUORVANE_COMPANION_ENTRY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(lifeline[0]);
  strays.push_back(child);
  // Serving, so it ends below because the pipe closed, not because it never started.
  ASSERT_TRUE(wait_until([&] {
    try {
      return testing::raw_exchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                 .status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
  ::close(lifeline[1]);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The stand-in tells its pid, the database path and the library folder only to this machine: a
// page that rebound its name to 127.0.0.1 (a foreign Host) or any web page (a foreign Origin)
// gets 403 and nothing else.
TEST_F(CompanionTest, TheStandInAnswersOnlyLoopbackHostsAndNoWebOrigin) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);

  const std::string database = "file:" + (dir / "data" / "app.db").string();
  const std::string media = (dir / "library").string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("HOST", "127.0.0.1", 1);
    ::setenv("PORT", std::to_string(port).c_str(), 1);
    ::setenv("DATABASE_URL", database.c_str(), 1);
    ::setenv("MEDIA_ROOT", media.c_str(), 1);
    ::execl(node.c_str(), node.c_str(), QUORVANE_COMPANION_ENTRY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  strays.push_back(child);
  const std::string at = std::to_string(port);
  auto get = [&](const std::string& header_lines) {
    return testing::raw_exchange(port, "GET /health HTTP/1.1\r\n" + header_lines + "Connection: close\r\n\r\n");
  };
  ASSERT_TRUE(wait_until([&] {
    try {
      return get("Host: 127.0.0.1:" + at + "\r\n").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
  struct Case {
    std::string header_lines;
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + at + "\r\n", 200},
      {"Host: localhost:" + at + "\r\n", 200},
      {"Host: [::1]:" + at + "\r\n", 200},
      {"Host: localhost\r\n", 200},
      {"Host: 127.0.0.1:" + at + "\r\nOrigin: quorvane://localhost\r\n", 200},
      {"Host: evil.example:" + at + "\r\n", 403},
      {"Host: localhost.evil.example:" + at + "\r\n", 403},
      {"Host: 127.0.0.2:" + at + "\r\n", 403},
      {"Host: LOCALHOST:" + at + "\r\n", 403},
      {"Host: 127.0.0.1:1\r\n", 403},
      {"Host: evil.example\r\nHost: 127.0.0.1:" + at + "\r\n", 403},
      {"Host: 127.0.0.1:" + at + "\r\nOrigin: https://evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + at + "\r\nOrigin: null\r\n", 403},
  };
  for (const auto& c : cases) {
    const auto reply = get(c.header_lines);
    EXPECT_EQ(reply.status, c.status) << c.header_lines;
    if (c.status == 200) {
      EXPECT_NE(reply.body.find(std::to_string(child)), std::string::npos) << c.header_lines;
      continue;
    }
    EXPECT_EQ(reply.body, R"({"error":"forbidden"})") << c.header_lines;
    EXPECT_EQ(reply.head.find(media), std::string::npos);
    std::string head = reply.head;
    std::ranges::transform(head, head.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_EQ(head.find("access-control"), std::string::npos) << c.header_lines;
  }
}

}  // namespace
}  // namespace quorvane::desktop
