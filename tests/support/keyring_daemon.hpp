#pragma once
// The keyring daemon of a private keyring (tests/support/with-keyring started it), restarted as
// a desktop session may restart it: the running daemon ends, and a new one unlocks the same
// keyring files under a new connection on the same bus.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/subprocess.hpp"
#include "support/time_scale.hpp"

namespace quorvane::testing {

// What a shell command printed, or none when it failed.
inline std::optional<std::string> shell_output(const std::string& command) {
  SubprocessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", command};
  options.stdout_opts.capture = true;
  // A daemon it starts keeps what it inherited: no pipe that the wait would read until it ends.
  options.stderr_opts.capture = false;
  options.parent_death_signal = std::nullopt;
  auto done = run(std::move(options));
  if (!done || done->exit_code != 0) return std::nullopt;
  return done->stdout_text;
}

// The pid of the process that owns the keyring's bus name, when one does.
inline std::optional<pid_t> keyring_daemon_pid() {
  auto printed = shell_output(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null "
      "| awk '/uint32/ {print $2}'");
  if (!printed || printed->empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(*printed));
}

// Gone, or a zombie waiting for whoever adopted it.
inline bool daemon_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Ends the running daemon and waits until it is gone and its name has no owner. False when no
// daemon ran or it did not end.
inline bool stop_keyring_daemon() {
  const auto pid = keyring_daemon_pid();
  if (!pid) return false;
  ::kill(*pid, SIGTERM);
  return poll_until([&] { return daemon_gone(*pid) && !keyring_daemon_pid(); });
}

// Starts a daemon on the same keyring files, unlocked with with-keyring's password, and waits
// until its login keyring is open. The old daemon must be gone.
inline bool start_keyring_daemon() {
  if (!shell_output("printf 'quorvane-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null")) {
    return false;
  }
  // Asked only once the name has its owner: a call to a name without one would start a daemon
  // of the bus's own, whose keyring stays locked. The name is taken before the login keyring is
  // unlocked, and until then its items read as absent.
  return poll_until([] { return keyring_daemon_pid().has_value(); }) && poll_until([] {
    auto locked = shell_output(
        "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login "
        "org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null");
    return locked && locked->find("boolean false") != std::string::npos;
  });
}

// No session bus for this process while it lives (the keyring cannot be reached at all).
class WithoutSessionBus {
 public:
  WithoutSessionBus() {
    for (auto& [name, value] : saved_) {
      if (const char* set = std::getenv(name)) value = set;
      ::unsetenv(name);
    }
  }
  WithoutSessionBus(const WithoutSessionBus&) = delete;
  WithoutSessionBus& operator=(const WithoutSessionBus&) = delete;
  ~WithoutSessionBus() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
    }
  }

 private:
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                                                  {"XDG_RUNTIME_DIR", std::nullopt}};
};

}  // namespace quorvane::testing
