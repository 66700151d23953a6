#pragma once
// Commands driven through the real dispatcher: a headless shell, a task runtime, and a store on
// a fresh app.db in a temporary home, managed as the application's state.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/store_fixture.hpp"
#include "support/time_scale.hpp"
#include "runtime/clock.hpp"
#include "shell/headless_shell.hpp"

namespace quorvane::testing {

struct Answer {
  bool ok = false;
  std::string json;  // the reply, or the rejection (the error text as a JSON string)
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "ok " : "error ") << answer.json;
}

inline Answer ok(std::string json) { return {true, std::move(json)}; }
inline Answer error(const std::string& text) { return {false, nlohmann::json(text).dump()}; }

class CommandTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    shared_store_ = std::shared_ptr<core::Store>(store_.get(), [](core::Store*) {});
    app_.state().manage(std::make_shared<core::AppState>(core::AppState{shared_store_, db_path_}));
  }

  // Invokes a command with a JSON payload and waits for its answer (sync or async alike).
  Answer invoke(const std::string& command, const std::string& args_json = "{}") {
    auto document = strict_json::parse_noting_duplicates(args_json);
    EXPECT_TRUE(document.has_value()) << args_json;
    ipc::Invoke call;
    call.command = command;
    call.payload = std::move(*document);
    call.window_label = "main";
    return answer_of(std::move(call));
  }

  Answer answer_of(ipc::Invoke call) {
    struct Slot {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<Answer> answer;
    };
    auto slot = std::make_shared<Slot>();
    call.reply = std::make_shared<ipc::ReplyChannel>([slot](bool ok, std::string text) {
      std::lock_guard lock(slot->mutex);
      slot->answer = Answer{ok, std::move(text)};
      slot->cv.notify_all();
    });
    dispatcher_.dispatch(std::move(call));
    std::unique_lock lock(slot->mutex);
    if (!slot->cv.wait_for(lock, scaled(std::chrono::seconds(120)), [&] { return slot->answer.has_value(); })) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return *slot->answer;
  }

  // "library:changed" reasons delivered so far, in order.
  std::vector<std::string> library_changes() const {
    std::vector<std::string> reasons;
    for (const auto& event : app_.delivered_events()) {
      if (event.name != "library:changed") continue;
      EXPECT_EQ(event.label, "") << "sent to every window";
      auto payload = nlohmann::json::parse(event.payload_json);
      EXPECT_EQ(payload.size(), 1u) << event.payload_json;
      reasons.push_back(payload.value("reason", ""));
    }
    return reasons;
  }

  RealClock clock_;
  TaskRuntime runtime_{clock_, 2};
  shell::HeadlessShell app_;
  commands::Dispatcher dispatcher_{app_, runtime_};
  std::shared_ptr<core::Store> shared_store_;
};

}  // namespace quorvane::testing
