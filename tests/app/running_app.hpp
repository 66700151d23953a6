#pragma once
// The headless application as a separate process in a home of the test's: started, driven over
// its test bridge and its agent endpoint, read through its log, and stopped or killed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/subprocess.hpp"
#include "support/child_processes.hpp"
#include "support/query_escape.hpp"
#include "support/time_scale.hpp"

namespace quorvane::testing {

// Polls `done` every 20 ms until it holds or `limit` (scaled) has passed.
template <class Probe>
bool eventually(Probe done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// True once `pid` runs no more (gone, or a zombie waiting for its reaper).
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

class RunningApp {
 public:
  // Starts the app with HOME at `home` (kept when it already holds a run's data).
  RunningApp(const std::filesystem::path& home, std::vector<std::pair<std::string, std::string>> env = {})
      : home_(home), log_(std::make_shared<Log>()) {
    SubprocessOptions options;
    options.program = QUORVANE_EXECUTABLE;
    options.args = {"--headless"};
    options.env = {{"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"QUORVANE_MCP_PORT", "0"},
                   {"QUORVANE_TEST_BRIDGE", "0"}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.stdout_opts.capture = false;
    options.stderr_opts.capture = false;
    // A killed app leaves its companion server running (the next start ends it); that server
    // holds our end of the app's output, which must not keep the app from counting as ended.
    options.output_grace_after_exit = std::chrono::seconds(1);
    options.stderr_opts.on_line = [log = log_](std::string_view line) {
      std::lock_guard lock(log->mutex);
      log->lines.emplace_back(line);
    };
    std::filesystem::remove(bridge_file());  // a killed run leaves its own behind
    auto child = spawn(std::move(options));
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    pid_ = child->pid();
    waiter_ = std::thread([this, c = std::move(*child)]() mutable {
      auto done = c.wait();
      std::lock_guard lock(log_->mutex);
      if (done) ended_ = *done;
      exited_ = true;
    });
    if (!eventually([&] { return std::filesystem::exists(bridge_file()) || exited(); })) {
      ADD_FAILURE() << "the app did not start:\n" << log_text();
      return;
    }
    if (exited()) {
      ADD_FAILURE() << "the app ended at start:\n" << log_text();
      return;
    }
    const auto bridge = nlohmann::json::parse(std::ifstream(bridge_file()));
    key_ = bridge["key"].get<std::string>();
    bridge_port_ = bridge["port"].get<int>();
    eventually([&] { return mcp_port() != 0; });
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  ~RunningApp() {
    if (!exited()) ::kill(pid_, SIGTERM);
    if (waiter_.joinable()) waiter_.join();
    end_orphaned_companion();
  }

  pid_t pid() const { return pid_; }
  bool started() const { return bridge_port_ != 0; }
  const std::string& key() const { return key_; }
  int bridge_port() const { return bridge_port_; }
  std::filesystem::path data() const { return home_ / "data/org.quorvane.quorvane"; }
  std::filesystem::path working() const { return data() / "captures-pending"; }

  bool exited() const {
    std::lock_guard lock(log_->mutex);
    return exited_;
  }
  std::optional<Completed> ended() const {
    std::lock_guard lock(log_->mutex);
    return ended_;
  }

  std::vector<std::string> log_lines() const {
    std::lock_guard lock(log_->mutex);
    return log_->lines;
  }
  std::string log_text() const {
    std::string text;
    for (const auto& line : log_lines()) text += line + "\n";
    return text;
  }
  bool logged(std::string_view text) const {
    for (const auto& line : log_lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The port of the agent endpoint, from its log line; 0 until it is there.
  int mcp_port() const {
    static constexpr std::string_view kReady = "MCP endpoint ready → http://127.0.0.1:";
    for (const auto& line : log_lines()) {
      const auto at = line.find(kReady);
      if (at != std::string::npos) return std::stoi(line.substr(at + kReady.size()));
    }
    return 0;
  }

  // A command through the bridge: {"ok":…,"value"|"error":…}, or a null value when no answer.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) const {
    httplib::Client client("127.0.0.1", bridge_port_);
    client.set_read_timeout(scaled(std::chrono::seconds(60)));
    auto reply = client.Post("/invoke", {{"x-quorvane-key", key_}},
                             nlohmann::json{{"cmd", command}, {"args", args}}.dump(), "application/json");
    if (!reply) return nullptr;
    return nlohmann::json::parse(reply->body, nullptr, false);
  }

  void kill(int signal) const { ::kill(pid_, signal); }
  // Waits for the process to end after a signal; false when it did not.
  bool wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return eventually([&] { return exited(); }, limit);
  }

 private:
  struct Log {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::filesystem::path bridge_file() const { return data() / "test-bridge.json"; }

  // A companion a killed app left behind, which no later start in this home would end.
  void end_orphaned_companion() const {
    std::ifstream pid_file(data() / "sidecar.pid");
    long pid = 0;
    if (!(pid_file >> pid) || pid <= 1) return;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find("/.output/server/index.mjs") != std::string::npos) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  std::filesystem::path home_;
  std::shared_ptr<Log> log_;
  pid_t pid_ = 0;
  std::thread waiter_;
  bool exited_ = false;  // guarded by log_->mutex
  std::optional<Completed> ended_;
  std::string key_;
  int bridge_port_ = 0;
};

// The app's events as its test bridge streams them, collected from the moment it is made.
class EventStream {
 public:
  explicit EventStream(const RunningApp& app) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, port = app.bridge_port(), key = app.key()] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::seconds(5));
      (void)client.Get("/events?key=" + query_escape(key), [state](const char* data, std::size_t size) {
        std::lock_guard lock(state->mutex);
        state->text.append(data, size);
        return !state->stop;
      });
    });
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
    }
    thread_.join();  // the stream pings every second, which ends the read
  }

  // The payloads of every `name` event so far.
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::string text;
    {
      std::lock_guard lock(state_->mutex);
      text = state_->text;
    }
    std::vector<nlohmann::json> found;
    for (std::size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1)) {
      const auto end = text.find("\n\n", at);
      if (end == std::string::npos) break;
      auto event = nlohmann::json::parse(text.substr(at + 6, end - at - 6), nullptr, false);
      if (event.is_object() && event.value("event", "") == name) found.push_back(event["payload"]);
    }
    return found;
  }

 private:
  struct State {
    std::mutex mutex;
    std::string text;
    bool stop = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quorvane::testing
