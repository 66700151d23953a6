#pragma once
// The recording session driven through the real dispatcher, with a store in a temporary home,
// scripted recorders (each writes a real short movie, so stops import for real) and a virtual
// clock the test moves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_fixture.hpp"
#include "finish/finish_fixtures.hpp"
#include "finish/working_folder.hpp"
#include "recording/recording_commands.hpp"
#include "recording/recording_session.hpp"
#include "support/time_scale.hpp"

namespace quorvane::testing {

// A call that was dispatched and may not have been answered yet.
struct PendingCall {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  bool answered() const {
    std::lock_guard lock(slot->mutex);
    return slot->answer.has_value();
  }
  Answer wait() const {
    std::unique_lock lock(slot->mutex);
    if (!slot->cv.wait_for(lock, scaled(std::chrono::seconds(120)), [&] { return slot->answer.has_value(); })) return {};
    return *slot->answer;
  }
};

class RecordingTest : public StoreTest {
 protected:
  using ms = std::chrono::milliseconds;

  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
    shared_store_ = std::shared_ptr<core::Store>(store_.get(), [](core::Store*) {});
    app_.state().manage(std::make_shared<core::AppState>(core::AppState{shared_store_, db_path_}));
    app_.state().manage(finishing_);
    recording::register_recording_commands(dispatcher_);
  }

  void TearDown() override {
    if (session_) session_->shutdown();
    runtime_.wait_idle();
  }

  // Options whose recorders are scripted: each start is logged and writes a one-second movie.
  recording::SessionOptions scripted_options() {
    recording::SessionOptions options;
    options.screen_supported = [] { return true; };
    options.ffmpeg_usable = [] { return true; };
    options.free_space = [this](const std::filesystem::path&) { return std::optional<std::uint64_t>(free_space_); };
    options.local_timestamp = [] { return std::string("2026-03-01 09.15.00"); };
    options.permissions = [this] { return permissions_; };
    auto record = [this](const std::filesystem::path& path, capture::RecorderKind kind) -> Result<capture::Recorder> {
      {
        std::lock_guard lock(starts_mutex_);
        started_paths_.push_back(path.filename().string());
        started_at_.push_back(clock_.now());
      }
      if (fail_next_start_) {
        fail_next_start_ = false;
        return fail("the window was closed");
      }
      make_segment(path, 1.0, true);
      capture::Recorder recorder;
      recorder.kind = kind;
      recorder.path = path;
      // A source that had been writing for a while when its start returned.
      if (first_sample_age_.count() > 0) {
        recorder.shared->first_sample_ns =
            capture::monotonic_ns() - static_cast<std::uint64_t>(std::chrono::nanoseconds(first_sample_age_).count());
      }
      recorder.width = 160;
      recorder.height = 120;
      if (kind == capture::RecorderKind::Screen && !screen_child_.empty()) {
        auto child = capture::FfmpegCapture::start({.program = "/bin/sh", .args = {"-c", screen_child_, "sh"}, .output = path});
        if (!child) return fail(child.error());
        recorder.finalize = (*child)->finalize_signal();
        recorder.shared = (*child)->shared();
        recorder.capture = std::move(*child);
      }
      {
        std::lock_guard lock(starts_mutex_);
        shared_states_.push_back(recorder.shared);
      }
      return recorder;
    };
    options.backends.prepare_screen = [this](const capture::CaptureTarget& target) {
      return prepare_screen_ ? prepare_screen_(target) : Result<std::shared_ptr<capture::PortalGrant>>(nullptr);
    };
    options.backends.screen = [this, record](const capture::ScreenStart& s) {
      {
        std::lock_guard lock(starts_mutex_);
        grants_seen_.push_back(s.grant);
      }
      return real_recorders_ ? capture::start_screen_recording(s) : record(s.path, capture::RecorderKind::Screen);
    };
    options.backends.camera = [this, record](const std::filesystem::path& p, const std::optional<std::string>& id,
                                             bool mic) {
      return real_recorders_ ? capture::start_camera_recording(p, id, mic) : record(p, capture::RecorderKind::Camera);
    };
    options.backends.audio = [record](const std::filesystem::path& p) {
      return record(p, capture::RecorderKind::AudioOnly);
    };
    options.backends.system_audio = [record](const std::filesystem::path& p, bool) {
      return record(p, capture::RecorderKind::SystemAudio);
    };
    return options;
  }

  void make_session(recording::SessionOptions options) {
    session_ = std::make_shared<recording::RecordingSession>(app_, runtime_, clock_, shared_store_, finishing_,
                                                             std::move(options));
    session_->attach();
    app_.state().manage(session_);
  }

  PendingCall call(const std::string& command, const std::string& args_json = "{}") {
    auto document = strict_json::parse_noting_duplicates(args_json);
    EXPECT_TRUE(document.has_value()) << args_json;
    ipc::Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(*document);
    invoke.window_label = "main";
    PendingCall pending;
    invoke.reply = std::make_shared<ipc::ReplyChannel>([slot = pending.slot](bool ok, std::string text) {
      std::lock_guard lock(slot->mutex);
      slot->answer = Answer{ok, std::move(text)};
      slot->cv.notify_all();
    });
    dispatcher_.dispatch(std::move(invoke));
    return pending;
  }

  // For commands that never sleep on the clock.
  Answer invoke(const std::string& command, const std::string& args_json = "{}") {
    return call(command, args_json).wait();
  }

  // Waits (real time) until the condition holds; false after 60 s (scaled).
  static bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(ms(2));
    }
    return true;
  }

  // Moves virtual time in 100 ms steps (as advance() does: each once the other threads are
  // blocked), while somebody sleeps on the clock, until the call is answered; `at` runs scripted
  // actions at virtual offsets from now.
  // Once `settled` holds, virtual time stands still until the answer: what follows the call
  // (a recorder's watchers) must not count the steps its reply still takes on a busy machine.
  Answer drive(const PendingCall& pending, std::vector<std::pair<ms, std::function<void()>>> at = {},
               const std::function<bool()>& settled = {}) {
    const auto began = clock_.now();
    std::size_t next = 0;
    for (int step = 0; step < 2000; ++step) {
      if (!eventually([&] { return pending.answered() || clock_.pending_timers() > 0; })) break;
      if (pending.answered()) return pending.wait();
      if (settled && settled() && eventually([&] { return pending.answered(); })) return pending.wait();
      while (next < at.size() && clock_.now() - began >= at[next].first) at[next++].second();
      advance(ms(100), ms(100));
    }
    ADD_FAILURE() << "the call was not answered";
    return {};
  }

  // Moves virtual time in small steps until the condition holds; false after 120 virtual seconds
  // and, for a condition that waits on a thread's real work rather than on time, a scaled half
  // minute of real time (a loaded machine may run that thread late).
  bool advance_until(const std::function<bool()>& condition) {
    const auto real_end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
    for (int step = 0; step < 2400; ++step) {
      if (condition()) return true;
      advance(ms(50));
      std::this_thread::sleep_for(ms(1));
    }
    while (std::chrono::steady_clock::now() < real_end) {
      if (condition()) return true;
      std::this_thread::sleep_for(ms(5));
    }
    return condition();
  }

  // Moves virtual time by `span` in steps of `step`. Time moves only once the test's other threads
  // are blocked (asleep on the clock or waiting for something else), however late a loaded
  // machine schedules them: a thread still working, or woken by the last step and not yet run,
  // must not see time move under it. Every sleeper a step wakes has returned from its sleep, and
  // the loops among them are asleep again (one that ended instead gets a moment, then is left).
  void advance(ms span, ms step = ms(50)) {
    for (ms done{0}; done < span; done += step) {
      let_others_run();
      const std::size_t asleep = clock_.pending_timers();
      clock_.advance(step);
      EXPECT_TRUE(clock_.wait_for_waking_sleepers(scaled(std::chrono::seconds(30)))) << "a woken sleeper never ran";
      let_others_run();
      const auto grace = std::chrono::steady_clock::now() + scaled(ms(20));
      while (clock_.pending_timers() < asleep && std::chrono::steady_clock::now() < grace) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }

  // Waits (real time, a scaled second at most) while any other thread of the test is running or
  // ready to run, as the kernel reports it.
  static void let_others_run() {
    const auto limit = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(1));
    const std::string self = std::to_string(::gettid());
    auto busy = [&] {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::string tid = entry.path().filename().string();
        if (tid == self) continue;
        std::ifstream in(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto name_end = stat.rfind(')');  // the name may hold spaces and parentheses
        if (name_end == std::string::npos || name_end + 2 >= stat.size()) continue;  // ended
        const char state = stat[name_end + 2];
        if (state == 'R' || state == 'D') return true;
      }
      return false;
    };
    while (busy() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  std::vector<std::string> events_named(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& event : app_.delivered_events()) {
      if (event.name == name) out.push_back(event.payload_json);
    }
    return out;
  }

  std::size_t library_changes_count() const { return events_named("library:changed").size(); }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::vector<std::string> started_paths() {
    std::lock_guard lock(starts_mutex_);
    return started_paths_;
  }
  // The virtual time of each start, in the order of started_paths().
  std::vector<Clock::time_point> started_at() {
    std::lock_guard lock(starts_mutex_);
    return started_at_;
  }
  std::shared_ptr<capture::RecorderShared> last_recorder() {
    std::lock_guard lock(starts_mutex_);
    return shared_states_.empty() ? nullptr : shared_states_.back();
  }

  std::filesystem::path pending_dir() { return *finish::captures_pending_location(); }

  VirtualClock clock_;
  TaskRuntime runtime_{clock_, 2};
  shell::HeadlessShell app_;
  commands::Dispatcher dispatcher_{app_, runtime_};
  std::shared_ptr<core::Store> shared_store_;
  std::shared_ptr<finish::FinishesInFlight> finishing_ = std::make_shared<finish::FinishesInFlight>();
  std::shared_ptr<recording::RecordingSession> session_;
  commands::PermissionsStatus permissions_{true, true, true};
  std::uint64_t free_space_ = 1ull << 40;
  std::atomic<bool> real_recorders_{false};  // the synthetic-source recorders instead of scripted ones
  std::atomic<bool> fail_next_start_{false};
  std::chrono::milliseconds first_sample_age_{0};
  // When set, each scripted screen recorder runs this shell script as its ffmpeg: it reports
  // progress on its standard output and ends on SIGINT as ffmpeg does, its movie already written.
  std::string screen_child_;
  std::mutex starts_mutex_;
  std::vector<std::string> started_paths_;
  std::vector<Clock::time_point> started_at_;
  std::vector<std::shared_ptr<capture::RecorderShared>> shared_states_;
  // What is asked before the countdown (the desktop's dialog); none by default.
  std::function<Result<std::shared_ptr<capture::PortalGrant>>(const capture::CaptureTarget&)> prepare_screen_;
  std::vector<std::shared_ptr<capture::PortalGrant>> grants_seen_;  // by the screen back end, per start
};

}  // namespace quorvane::testing
