#pragma once
// A Chromium browser of a test's own: a fresh profile, one window of a fixed size at a fixed
// place on the screen, showing a page of one colour under a title of the test's choosing. The
// browser runs in a process group of its own (its zygote, renderers and helpers with it), ended
// at once by stop() or when the runner is dropped, whatever state a failed case left it in.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "runtime/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "x11/pattern_window.hpp"

namespace quorvane::testing {

class ChromiumWindow {
 public:
  static constexpr const char* kProgram = "/usr/bin/chromium";
  static bool installed() { return ::access(kProgram, X_OK) == 0; }

  struct Options {
    int x = 0, y = 0, width = 800, height = 600;
    Colour page{30, 150, 150};
    std::string title = "Browser page";
  };

  explicit ChromiumWindow(Options options) : options_(std::move(options)) {
    SubprocessOptions run;
    run.program = kProgram;
    run.args = {"--user-data-dir=" + profile_.path().string(),
                "--no-first-run",
                "--no-default-browser-check",
                "--disable-gpu",
                "--password-store=basic",
                "--window-position=" + std::to_string(options_.x) + "," + std::to_string(options_.y),
                "--window-size=" + std::to_string(options_.width) + "," + std::to_string(options_.height)};
    // Chromium refuses to run as root with its sandbox on (a container's CI user).
    if (::geteuid() == 0) run.args.push_back("--no-sandbox");
    run.args.push_back(page_url());
    run.stdout_opts.capture = false;
    run.stderr_opts.cap = 32 * 1024;
    run.stop = stop_.get_token();
    run.kill_grace = std::chrono::milliseconds(0);
    // Helpers that left the group (the crash handler) must not hold the wait.
    run.output_grace_after_exit = std::chrono::seconds(1);
    // The waiting thread lives as long as the browser: the parent-death signal stays armed.
    waiter_ = std::thread([this, run = std::move(run)]() mutable {
      auto done = quorvane::run(std::move(run));
      std::lock_guard lock(mutex_);
      ended_ = done ? (done->stderr_text.empty() ? std::string("(no output)") : done->stderr_text) : done.error();
    });
  }
  ~ChromiumWindow() { stop(); }
  ChromiumWindow(const ChromiumWindow&) = delete;
  ChromiumWindow& operator=(const ChromiumWindow&) = delete;

  // Kills the whole group and waits for it; does nothing the second time.
  void stop() {
    stop_.request_stop();
    if (waiter_.joinable()) waiter_.join();
  }

  // The browser window's title on the X server.
  std::string window_title() const { return options_.title + " - Chromium"; }
  const Options& options() const { return options_; }

  // What the browser wrote to stderr, once it has ended (stop() first); empty while it runs.
  std::string log() {
    std::lock_guard lock(mutex_);
    return ended_.value_or("");
  }

 private:
  std::string page_url() const {
    const Colour& c = options_.page;
    const std::string rgb = "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
    return "data:text/html,<title>" + options_.title + "</title><style>html,body{margin:0;height:100%;background:" + rgb +
           "}</style>";
  }

  Options options_;
  TempDir profile_;
  std::stop_source stop_;
  std::thread waiter_;
  std::mutex mutex_;
  std::optional<std::string> ended_;
};

}  // namespace quorvane::testing
