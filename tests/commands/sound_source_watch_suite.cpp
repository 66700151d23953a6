// The sound-source watch against real PulseAudio daemons: the private one of
// tests/support/with-pulse (sources added and removed while it runs) and one of the test's own,
// stopped and started again under the watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "commands/permission_probe.hpp"
#include "commands/sound_source_watch.hpp"
#include "runtime/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace quorvane::commands {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::scaled;

constexpr auto kFirstWait = 10s;

// Polls until `holds` is true of the watch's answer, within a scaled limit.
bool eventually(const SoundSourceWatch& watch,
                const std::function<bool(const std::optional<std::vector<SoundSource>>&)>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds(watch.sources(kFirstWait))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<SoundSource> named(const std::optional<std::vector<SoundSource>>& sources, const std::string& name) {
  if (!sources) return std::nullopt;
  auto found = std::ranges::find(*sources, name, &SoundSource::name);
  return found == sources->end() ? std::nullopt : std::optional<SoundSource>(*found);
}

// pactl's output, trimmed; empty when it failed.
std::string pactl(std::vector<std::string> args, const std::string& server = "") {
  SubprocessOptions options;
  options.program = "pactl";
  if (!server.empty()) args.insert(args.begin(), {"-s", server});
  options.args = std::move(args);
  options.time_limit = scaled(20s);
  auto done = run(std::move(options));
  if (!done || !done->success()) return "";
  std::string out = done->stdout_text;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(SoundSourceWatch, FollowsSourcesAddedAndRemovedOnTheServer) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through tests/support/with-pulse";
  SoundSourceWatch watch;
  const auto first = watch.sources(kFirstWait);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(named(first, "studio").has_value());
  EXPECT_FALSE(named(first, "studio")->monitor);
  ASSERT_TRUE(named(first, "room.monitor").has_value());
  EXPECT_TRUE(named(first, "room.monitor")->monitor);

  // A sink brings its monitor; a source of its own is a microphone.
  const std::string sink = pactl({"load-module", "module-null-sink", "sink_name=watched_sink"});
  const std::string source = pactl({"load-module", "module-null-source", "source_name=watched_mic"});
  ASSERT_FALSE(sink.empty());
  ASSERT_FALSE(source.empty());
  EXPECT_TRUE(eventually(watch, [](const auto& sources) {
    auto monitor = named(sources, "watched_sink.monitor");
    auto mic = named(sources, "watched_mic");
    return monitor && monitor->monitor && mic && !mic->monitor;
  }));
  pactl({"unload-module", sink});
  pactl({"unload-module", source});
  EXPECT_TRUE(eventually(watch, [](const auto& sources) {
    return sources && !named(sources, "watched_sink.monitor") && !named(sources, "watched_mic") &&
           named(sources, "studio");
  }));

  // The process's own watch is what the status answers from.
  EXPECT_TRUE(probe_permissions().mic);
}

// A PulseAudio daemon on a socket of its own, with one silent source "booth".
class OwnDaemon {
 public:
  explicit OwnDaemon(const quorvane::testing::TempDir& dir) : dir_(dir) {
    std::ofstream(dir_ / "daemon.pa") << "load-module module-native-protocol-unix socket=" << socket()
                                       << " auth-anonymous=1\n"
                                       << "load-module module-null-source source_name=booth\n";
  }
  ~OwnDaemon() { stop(); }

  std::string server() const { return "unix:" + socket(); }

  bool start() {
    for (const char* sub : {"runtime", "state", "home"}) std::filesystem::create_directories(dir_ / sub);
    SubprocessOptions options;
    options.program = "pulseaudio";
    options.args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                    "--disallow-module-loading=no", "-F", (dir_ / "daemon.pa").string()};
    options.env = {{"HOME", (dir_ / "home").string()},
                   {"PULSE_RUNTIME_PATH", (dir_ / "runtime").string()},
                   {"PULSE_STATE_PATH", (dir_ / "state").string()}};
    options.env_remove = {"PULSE_SERVER"};
    options.stdout_opts.capture = false;
    options.stderr_opts.capture = false;
    auto child = spawn(std::move(options));
    if (!child) return false;
    child_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!pactl({"info"}, server()).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void stop() {
    if (!child_) return;
    child_->kill_group();
    (void)child_->wait();
    child_.reset();
  }

 private:
  std::string socket() const { return (dir_ / "native").string(); }
  const quorvane::testing::TempDir& dir_;
  std::optional<Child> child_;
};

TEST(SoundSourceWatch, SaysNoServerWhileTheServerIsGoneAndFollowsItsRestart) {
  quorvane::testing::TempDir dir;
  OwnDaemon daemon(dir);
  SoundSourceWatch watch({.server = daemon.server(), .first_retry = 50ms, .longest_retry = 200ms});
  EXPECT_FALSE(watch.sources(kFirstWait).has_value()) << "no daemon yet";

  ASSERT_TRUE(daemon.start());
  EXPECT_TRUE(eventually(watch, [](const auto& sources) { return named(sources, "booth").has_value(); }));
  EXPECT_TRUE(microphone_available(watch, kFirstWait));

  daemon.stop();
  EXPECT_TRUE(eventually(watch, [](const auto& sources) { return !sources.has_value(); }))
      << "the last list was kept after the server went away";
  EXPECT_FALSE(microphone_available(watch, kFirstWait));

  ASSERT_TRUE(daemon.start());
  EXPECT_TRUE(eventually(watch, [](const auto& sources) { return named(sources, "booth").has_value(); }));
  // The new connection is subscribed too.
  const std::string added = pactl({"load-module", "module-null-source", "source_name=late"}, daemon.server());
  ASSERT_FALSE(added.empty());
  EXPECT_TRUE(eventually(watch, [](const auto& sources) { return named(sources, "late").has_value(); }));
}

}  // namespace
}  // namespace quorvane::commands
