#pragma once
// The whole application run in the test's own process with its real GTK/WebKit windows (under
// Xvfb from ctest), driven through its pages: a scenario runs on its own thread once start-up is
// done, runs scripts in a window's page, runs code on the main thread and writes PNGs of windows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "run_app.hpp"
#include "shell/gtk_shell.hpp"
#include "support/page_prelude.hpp"
#include "support/time_scale.hpp"
#include "windowed_platform.hpp"

namespace quorvane::testing {

// Polls `ready` every 100 ms until it holds or `limit` (scaled) has passed.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

class WindowedApp {
 public:
  // `prelude` starts every page script (the shared helpers and what a suite adds to them).
  explicit WindowedApp(std::function<void(WindowedApp&)> scenario, std::string prelude = page_prelude())
      : scenario_(std::move(scenario)), prelude_(std::move(prelude)) {}

  int run() {
    RunHooks hooks;
    // The GTK code this test links, not the module: one copy of it in the process.
    hooks.windowed = []() -> Result<const WindowedPlatform*> { return &linked_windowed_platform(); };
    hooks.on_ready = [this](shell::Shell& shell) {
      shell_ = dynamic_cast<shell::GtkShell*>(&shell);
      worker_ = std::thread([this] {
        if (shell_ == nullptr) {
          ADD_FAILURE() << "the window test needs the windowed shell";
        } else {
          scenario_(*this);
        }
        // A scenario that did not end the application ends it now.
        if (!quit_expected_ && shell_ != nullptr) shell_->exit(0);
      });
    };
    char program[] = "quorvane";
    char* argv[] = {program, nullptr};
    const int code = run_app(1, argv, hooks);
    if (worker_.joinable()) worker_.join();
    return code;
  }

  shell::GtkShell& shell() { return *shell_; }
  void expect_quit() { quit_expected_ = true; }

  // The script's JSON value in a window's page, or the failure.
  Result<nlohmann::json> page(const std::string& label, const std::string& body,
                              std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    shell_->run_script(label, prelude_ + body, [answer](Result<std::string> got) { answer->set_value(std::move(got)); });
    if (future.wait_for(scaled(limit)) != std::future_status::ready) return fail("the script did not answer");
    auto got = future.get();
    if (!got) return fail(got.error());
    return nlohmann::json::parse(*got, nullptr, false);
  }

  // Runs fn on the main thread and waits for it.
  template <class F>
  void on_main(F fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    shell_->post_main([done, fn = std::move(fn)]() mutable {
      fn();
      done->set_value();
    });
    future.wait_for(scaled(std::chrono::seconds(30)));
  }

  bool visible(const std::string& label) {
    auto shown = shell_->is_visible(label);
    return shown && *shown;
  }

  // A window's page as a PNG in QUORVANE_WINDOW_ARTIFACTS (else `fallback` in the temp folder).
  void snapshot(const std::string& label, const std::string& name, const std::string& fallback = "window-library") {
    const char* artifacts = std::getenv("QUORVANE_WINDOW_ARTIFACTS");
    const std::filesystem::path folder =
        artifacts != nullptr ? std::filesystem::path(artifacts) : std::filesystem::temp_directory_path() / fallback;
    std::filesystem::create_directories(folder);
    auto written = std::make_shared<std::promise<Status>>();
    auto future = written->get_future();
    shell_->snapshot(label, folder / (name + ".png"), [written](Status s) { written->set_value(std::move(s)); });
    if (future.wait_for(scaled(std::chrono::seconds(30))) != std::future_status::ready) {
      ADD_FAILURE() << name << ": no snapshot";
      return;
    }
    auto status = future.get();
    EXPECT_TRUE(status) << name << ": " << status.error();
  }

  // The window in the light theme, then the dark one, as PNGs; the theme is left as it was.
  void snapshots(const std::string& label, const std::string& name) {
    auto was = page(label, "return document.documentElement.getAttribute('data-theme');");
    for (const char* theme : {"light", "dark"}) {
      (void)page(label, std::string("document.documentElement.setAttribute('data-theme', '") + theme +
                            "'); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
      snapshot(label, name + "-" + theme);
    }
    if (was && was->is_string()) {
      (void)page(label, "document.documentElement.setAttribute('data-theme', " + was->dump() + "); return true;");
    }
  }

 private:
  std::function<void(WindowedApp&)> scenario_;
  std::string prelude_;
  shell::GtkShell* shell_ = nullptr;
  std::thread worker_;
  std::atomic<bool> quit_expected_{false};
};

// The library's page has loaded, the window is shown, and onboarding is left for the library.
inline void library_shown(WindowedApp& app) {
  ASSERT_TRUE(wait_until([&] { return app.visible("main"); }, std::chrono::seconds(60)))
      << "the library window is shown at start-up";
  // The page decides on onboarding after it first shows the library: the library counts once it
  // has stayed for a second.
  auto left = app.page("main", R"(await until('the page', () => document.querySelector('.qo-view-library'));
    for (let steady = 0, end = Date.now() + 60000 * scale; steady < 10;) {
      if (Date.now() > end) throw new Error('the library did not stay');
      if (document.querySelector('.qo-hub')) {
        await press(document.querySelector('.qo-rail-item[data-nav="library"]'), 'the rail');
        steady = 0;
      } else if (document.querySelector('.qo-header-title')) {
        ++steady;
      }
      await sleep(100);
    }
    return true;)");
  ASSERT_TRUE(left) << left.error();
}

}  // namespace quorvane::testing
