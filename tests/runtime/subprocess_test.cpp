#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/exit_kills.hpp"
#include "runtime/subprocess.hpp"
#include "support/time_scale.hpp"

using namespace std::chrono_literals;
using quorvane::Completed;
using quorvane::SubprocessOptions;

namespace {

// sh is only the program under test here: it makes children with known behaviour.
SubprocessOptions sh(std::string script) {
  SubprocessOptions options;
  options.program = "sh";
  options.args = {"-c", std::move(script)};
  return options;
}

Completed run_ok(SubprocessOptions options) {
  auto done = quorvane::run(std::move(options));
  EXPECT_TRUE(done.has_value()) << done.error();
  return done.value_or(Completed{});
}

// True if no live process has this pid (gone, or a zombie waiting for its reaper).
bool process_dead_now(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A killed process closes its descriptors a moment before it turns into a zombie, so give the
// kernel that moment. The bound is far below the 100 s the test sleepers would otherwise live.
bool process_dead(pid_t pid) {
  for (int i = 0; i < 10'000; ++i) {
    if (process_dead_now(pid)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Reaped means waitpid no longer knows the child.
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

TEST(Subprocess, ReportsExitCodesAndSignals) {
  struct Case { const char* script; std::optional<int> code; std::optional<int> signal; bool success; };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, true},
      {"exit 3", 3, std::nullopt, false},
      {"kill -KILL $$", std::nullopt, SIGKILL, false},
      {"kill -TERM $$", std::nullopt, SIGTERM, false},
  };
  for (const auto& c : cases) {
    const Completed done = run_ok(sh(c.script));
    EXPECT_EQ(done.exit_code, c.code) << c.script;
    EXPECT_EQ(done.term_signal, c.signal) << c.script;
    EXPECT_EQ(done.success(), c.success) << c.script;
    EXPECT_FALSE(done.timed_out || done.cancelled) << c.script;
  }
}

TEST(Subprocess, MissingProgramIsAStartErrorWithTheSystemText) {
  for (const char* program : {"quorvane-no-such-tool", "/nonexistent/quorvane-tool"}) {
    SubprocessOptions options;
    options.program = program;
    auto done = quorvane::run(options);
    ASSERT_FALSE(done.has_value()) << program;
    EXPECT_EQ(done.error(), "No such file or directory (os error 2)") << program;
  }
}

TEST(Subprocess, LargeOutputOnBothPipesAtOnceDoesNotDeadlock) {
  // stderr first: a reader that drained stdout to its end before stderr would hang here.
  const Completed done = run_ok(sh("head -c 1048576 /dev/zero | tr '\\0' e >&2;"
                                   "head -c 1048576 /dev/zero | tr '\\0' o"));
  EXPECT_TRUE(done.success());
  EXPECT_EQ(done.stderr_text, std::string(1 << 20, 'e'));
  EXPECT_EQ(done.stdout_text, std::string(1 << 20, 'o'));
}

// Every byte arrives in order whatever the pipe's size, also one that cannot be had.
TEST(Subprocess, AnyPipeSizeDeliversTheWholeStream) {
  std::string expected;
  for (int i = 0; i < 300000; ++i) expected += std::to_string(i % 10);
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20,
                                  std::numeric_limits<std::size_t>::max()}) {
    SubprocessOptions options = sh("i=0; while [ $i -lt 30000 ]; do printf 0123456789; i=$((i+1)); done");
    options.stdout_opts.pipe_bytes = bytes;
    std::string streamed;
    options.stdout_opts.on_data = [&](std::string_view data) { streamed.append(data); };
    const Completed done = run_ok(options);
    EXPECT_EQ(done.stdout_text, expected) << bytes;
    EXPECT_EQ(streamed, expected) << bytes;
  }
}

TEST(Subprocess, LargeStdinIsFedWhileOutputIsRead) {
  std::string input;
  for (int i = 0; input.size() < (1u << 20); ++i) input += std::to_string(i) + "\n";
  SubprocessOptions options;
  options.program = "cat";
  options.stdin_data = input;
  const Completed done = run_ok(options);
  EXPECT_TRUE(done.success());
  EXPECT_EQ(done.stdout_text, input);
}

TEST(Subprocess, StdinDefaultsToDevNullAndAnUnreadStdinIsHarmless) {
  EXPECT_EQ(run_ok(sh("cat; echo end")).stdout_text, "end\n");
  // The child exits without reading: writing must not raise SIGPIPE in this process.
  auto options = sh("exit 0");
  options.stdin_data = std::string(4 << 20, 'x');
  EXPECT_TRUE(run_ok(options).success());
}

TEST(Subprocess, CaptureCapDiscardAndLineCallbacks) {
  auto options = sh("printf 'first\\nsecond\\r\\nthird\\rfourth'; printf 'e1\\ne2\\n' >&2");
  options.stdout_opts.cap = 8;
  std::vector<std::string> out_lines, err_lines;
  options.stdout_opts.on_line = [&](std::string_view line) { out_lines.emplace_back(line); };
  options.stderr_opts.capture = false;
  options.stderr_opts.on_line = [&](std::string_view line) { err_lines.emplace_back(line); };
  std::string raw;  // every byte, past the cap too
  options.stdout_opts.on_data = [&](std::string_view data) { raw.append(data); };
  const Completed done = run_ok(options);
  EXPECT_EQ(raw, "first\nsecond\r\nthird\rfourth");
  EXPECT_EQ(done.stdout_text, "first\nse");
  EXPECT_TRUE(done.stdout_truncated);
  EXPECT_EQ(out_lines, (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_EQ(done.stderr_text, "");
  EXPECT_EQ(err_lines, (std::vector<std::string>{"e1", "e2"}));
}

TEST(Subprocess, EnvironmentAdditionsRemovalsAndWorkingDirectory) {
  const auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
                      ("quorvane-subprocess-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ::setenv("QUORVANE_TEST_DROP", "present", 1);
  ::setenv("QUORVANE_TEST_OVERRIDE", "old", 1);

  auto options = sh("echo \"$QUORVANE_TEST_ADD|${QUORVANE_TEST_DROP-unset}|$QUORVANE_TEST_OVERRIDE|$(pwd)\"");
  options.env = {{"QUORVANE_TEST_ADD", "added"}, {"QUORVANE_TEST_OVERRIDE", "new"}};
  options.env_remove = {"QUORVANE_TEST_DROP"};
  options.cwd = folder.string();
  EXPECT_EQ(run_ok(options).stdout_text, "added|unset|new|" + folder.string() + "\n");

  options.cwd = (folder / "missing").string();
  auto failed = quorvane::run(options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");

  ::unsetenv("QUORVANE_TEST_DROP");
  ::unsetenv("QUORVANE_TEST_OVERRIDE");
  std::filesystem::remove_all(folder);
}

// Both ways of starting a child: it leads its own group, in this process's session or in one
// of its own.
TEST(Subprocess, AChildLeadsItsGroupAndASessionOnlyWhenAsked) {
  const struct {
    bool dies_with_parent, new_session;
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& c : cases) {
    SubprocessOptions options = sh("cut -d' ' -f1,5,6 /proc/$$/stat");
    if (!c.dies_with_parent) options.parent_death_signal.reset();
    options.new_session = c.new_session;
    auto child = spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    const pid_t pid = child->pid();
    auto done = child->wait();
    ASSERT_TRUE(done.has_value() && done->success());
    const pid_t session = c.new_session ? pid : ::getsid(0);
    EXPECT_EQ(done->stdout_text, fmt::format("{} {} {}\n", pid, pid, session))
        << c.dies_with_parent << c.new_session;
  }
}

TEST(Subprocess, ChildInheritsNoOtherDescriptors) {
  const int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  const Completed done = run_ok(sh("[ -e /dev/fd/57 ] && echo leaked || echo clean"));
  ::close(57);
  ::close(fd);
  EXPECT_EQ(done.stdout_text, "clean\n");
}

TEST(Subprocess, TimeLimitKillsTheWholeGroupIncludingAGrandchildThatIgnoresTerm) {
  // The grandchild ignores SIGTERM, so only the SIGKILL after the grace ends it; it also holds
  // stdout open, so run() cannot return before it is dead.
  auto options = sh("trap '' TERM; sleep 100 & echo $!; wait");
  // The limit must not end sh before it has set its trap and started the grandchild, however
  // slowly a loaded machine starts it; the SIGKILL comes a grace later.
  options.time_limit = quorvane::testing::scaled(2s);
  options.kill_grace = 100ms;
  const Completed done = run_ok(options);
  EXPECT_TRUE(done.timed_out);
  EXPECT_FALSE(done.cancelled);
  EXPECT_FALSE(done.success());
  EXPECT_EQ(done.term_signal, SIGKILL);
  const pid_t grandchild = std::stoi(done.stdout_text);
  EXPECT_TRUE(process_dead(grandchild));
}

TEST(Subprocess, TermWithinTheGraceEndsAPoliteChild) {
  auto options = sh("sleep 100 & wait");
  options.time_limit = 100ms;
  options.kill_grace = 60s;  // SIGTERM is enough: this test would otherwise sit here a minute
  const Completed done = run_ok(options);
  EXPECT_TRUE(done.timed_out);
  EXPECT_EQ(done.term_signal, SIGTERM);
}

// A child started ahead of its work waits on its input; what it is handed later is what it reads,
// and the stop token handed over is the one its wait obeys.
TEST(Subprocess, AChildStartedAheadIsHandedItsInputAndStopLater) {
  std::stop_source stop;
  auto options = sh("read -r line; echo \"got $line\"; exec sleep 100");
  options.stdin_data = std::string();
  options.kill_grace = std::chrono::milliseconds(0);
  options.stdout_opts.on_line = [&](std::string_view line) {
    if (line == "got ahead") stop.request_stop();
  };
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->exited());
  ASSERT_TRUE(child->hand_over("ahead\n", stop.get_token()));
  auto done = child->wait();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->stdout_text, "got ahead\n");
  EXPECT_TRUE(done->cancelled);
  EXPECT_FALSE(child->hand_over("late", {}));

  // Started without an input pipe: nothing can be handed over, and it reads nothing.
  auto plain = spawn(sh("cat; echo end"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->hand_over("text", {}));
  auto ended = plain->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->stdout_text, "end\n");
}

TEST(Subprocess, StopTokenCancelsTheChild) {
  std::stop_source stop;
  auto options = sh("echo ready; exec sleep 100");
  options.stop = stop.get_token();
  options.stdout_opts.on_line = [&](std::string_view line) {
    if (line == "ready") stop.request_stop();
  };
  const Completed done = run_ok(options);
  EXPECT_TRUE(done.cancelled);
  EXPECT_FALSE(done.timed_out);
  EXPECT_EQ(done.term_signal, SIGTERM);
  EXPECT_EQ(done.stdout_text, "ready\n");
}

TEST(Subprocess, HeldChildCanBeKilledFromAnotherThreadAndIsAlwaysReaped) {
  auto child = quorvane::spawn(sh("exec sleep 100"));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->pgid(), child->pid());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  std::thread killer([&] { child->kill_group(); });
  auto done = child->wait();
  killer.join();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->term_signal, SIGKILL);
  EXPECT_TRUE(reaped(child->pid()));
  EXPECT_FALSE(child->wait().has_value());  // once only

  // Dropped without wait(): killed and reaped all the same.
  pid_t dropped_pid = 0;
  {
    auto dropped = quorvane::spawn(sh("exec sleep 100"));
    ASSERT_TRUE(dropped.has_value());
    dropped_pid = dropped->pid();
  }
  EXPECT_TRUE(reaped(dropped_pid));
  EXPECT_TRUE(process_dead(dropped_pid));
}

TEST(Subprocess, ADescendantThatLeftTheGroupDoesNotHoldTheReadersPastTheKill) {
  // setsid puts the sleeper in a session of its own, out of reach of the group kill; it keeps
  // stdout open all the same.
  auto options = sh("setsid sleep 100 & echo $!; exec sleep 100");
  options.time_limit = quorvane::testing::scaled(1s);
  options.kill_grace = 0ms;
  const Completed done = run_ok(options);
  EXPECT_TRUE(done.timed_out);
  EXPECT_EQ(done.term_signal, SIGKILL);  // no SIGTERM first with no grace
  const pid_t escaped = std::stoi(done.stdout_text);
  EXPECT_FALSE(process_dead_now(escaped));  // it really was out of reach
  ::kill(escaped, SIGKILL);

  // The same when another thread kills the group (a cancel, a quit) while wait() reads.
  auto killed = sh("setsid sleep 100 & echo $!; exec sleep 100");
  killed.kill_grace = 0ms;
  std::promise<pid_t> started;
  killed.stdout_opts.on_line = [&](std::string_view line) { started.set_value(std::stoi(std::string(line))); };
  auto child = quorvane::spawn(std::move(killed));
  ASSERT_TRUE(child.has_value()) << child.error();
  auto waited = std::async(std::launch::async, [&] { return child->wait(); });
  const pid_t holder = started.get_future().get();
  // Killed only once it has left the group (sleep then leads a session of its own).
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(10s);
  while (::getsid(holder) != holder && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(::getsid(holder), holder) << "the holder never left the group";
  child->kill_group();
  ASSERT_EQ(waited.wait_for(quorvane::testing::scaled(10s)), std::future_status::ready) << "wait() read on";
  const auto ended = waited.get();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(ended->term_signal, SIGKILL);
  EXPECT_FALSE(process_dead_now(holder)) << "the pipe was still held";
  ::kill(holder, SIGKILL);
}

TEST(Subprocess, AServerLeftRunningOnPurposeHoldsTheReadersOnlyForTheGraceAfterExit) {
  // The child starts a server that outlives it and exits at once, as a crashed app leaves its
  // companion. Output written before the exit still arrives.
  auto options = sh("sleep 100 & echo $!; echo last >&2; exit 3");
  options.output_grace_after_exit = 200ms;
  const Completed done = run_ok(options);
  EXPECT_EQ(done.exit_code, 3);
  EXPECT_EQ(done.stderr_text, "last\n");
  const pid_t server = std::stoi(done.stdout_text);
  EXPECT_FALSE(process_dead_now(server));  // not killed: only no longer waited for
  ::kill(server, SIGKILL);
}

TEST(Subprocess, ACleanEnvironmentHoldsOnlyWhatWasGiven) {
  ::setenv("QUORVANE_TEST_INHERITED", "present", 1);
  SubprocessOptions options;
  options.program = "/usr/bin/env";
  options.clear_env = true;
  options.env = {{"ONLY", "this"}};
  EXPECT_EQ(run_ok(options).stdout_text, "ONLY=this\n");
  ::unsetenv("QUORVANE_TEST_INHERITED");
}

// A child armed with a parent-death signal starts as any other: the same pipes, environment,
// folder, descriptors, group and start errors.
TEST(Subprocess, AChildThatDiesWithItsParentStartsLikeAnyOther) {
  const int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  auto options = sh("read line; echo \"$line|$QUORVANE_TEST_ADD|$(pwd)|$(cut -d' ' -f5 /proc/$$/stat)\"; "
                    "[ -e /dev/fd/57 ] && echo leaked >&2 || echo clean >&2; exit 3");
  options.stdin_data = "fed\n";
  options.env = {{"QUORVANE_TEST_ADD", "added"}};
  options.cwd = "/";
  options.parent_death_signal = SIGTERM;
  auto child = quorvane::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  const pid_t pid = child->pid();
  auto done = child->wait();
  ::close(57);
  ::close(fd);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->stdout_text, "fed|added|/|" + std::to_string(pid) + "\n");
  EXPECT_EQ(done->stderr_text, "clean\n");
  EXPECT_EQ(done->exit_code, 3);

  for (const char* program : {"quorvane-no-such-program", "/nonexistent/quorvane-no-such-program"}) {
    auto missing = sh("");
    missing.program = program;
    missing.parent_death_signal = SIGTERM;
    auto failed = quorvane::spawn(missing);
    ASSERT_FALSE(failed.has_value()) << program;
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)") << program;
  }
  auto bad_folder = sh("true");
  bad_folder.cwd = "/nonexistent/quorvane-folder";
  bad_folder.parent_death_signal = SIGTERM;
  auto refused = quorvane::spawn(bad_folder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "No such file or directory (os error 2)");
}

// The signal follows the thread that started the child: when it ends (as every thread ends
// when the process dies), the child gets the signal. Every child has one, SIGKILL unless it
// picked another; only a child that asks for none lives on.
TEST(Subprocess, AChildGetsItsParentDeathSignalWhenTheStartingThreadEnds) {
  struct Case {
    const char* what;
    bool set;
    std::optional<int> signal;
    std::optional<int> ended_by;
  } cases[] = {
      {"by default", false, std::nullopt, SIGKILL},
      {"picked", true, SIGTERM, SIGTERM},
      {"none asked for", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<quorvane::Child> child;
    std::thread starter([&] {
      auto options = sh("exec sleep 100");
      if (c.set) options.parent_death_signal = c.signal;
      auto started = quorvane::spawn(options);
      ASSERT_TRUE(started.has_value()) << started.error();
      child.emplace(std::move(*started));
    });
    starter.join();
    ASSERT_TRUE(child.has_value());
    if (c.ended_by) {
      auto done = child->wait();
      ASSERT_TRUE(done.has_value());
      EXPECT_EQ(done->term_signal, c.ended_by);
    } else {
      EXPECT_FALSE(process_dead_now(child->pid()));
      child->kill_group();
      (void)child->wait();
    }
  }
}

// The quit guard's hard exit does not run destructors: the list it kills from holds every child
// still running, as its process group, so a grandchild ends with it.
TEST(Subprocess, AHardExitEndsTheWholeGroupOfEveryChildStillRunning) {
  auto options = sh("sleep 100 & echo $!; wait");
  std::promise<pid_t> told;
  auto grandchild = told.get_future();
  bool heard = false;
  options.stdout_opts.on_line = [&](std::string_view line) {
    if (heard) return;
    heard = true;
    told.set_value(static_cast<pid_t>(std::stol(std::string(line))));
  };
  auto child = quorvane::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto waiting = std::async(std::launch::async, [&] { return child->wait(); });
  const pid_t sleeper = grandchild.get();
  quorvane::kill_listed_children();
  auto done = waiting.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->term_signal, SIGKILL);
  EXPECT_TRUE(process_dead(sleeper)) << "the grandchild outlived the group's kill";
}
