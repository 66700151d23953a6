#pragma once
// The cloud set-up's commands on the real dispatcher and store, with the cloud state managed as
// at start-up: a virtual clock for every pause, and a browser opener the test plays.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cloud/cloud_commands.hpp"
#include "cloud/cloud_setup.hpp"
#include "commands/command_fixture.hpp"
#include "sleep_driver.hpp"

namespace quorvane::testing {

class CloudCommandTest : public CommandTest {
 protected:
  // Managed once; a later call starts the app over with a fresh sign-in state.
  void manage_cloud(bool dry_run) {
    if (setup_) {
      setup_->state = std::make_shared<cloud::CfState>(dry_run);
      return;
    }
    setup_ = std::make_shared<cloud::CloudSetup>();
    setup_->settings.clock = &virtual_clock_;
    setup_->settings.open_browser = [this](const std::string& url) {
      {
        std::lock_guard lock(opened_mutex_);
        opened_.push_back(url);
      }
      opened_changed_.notify_all();
      if (browser_) browser_(url);
    };
    setup_->state = std::make_shared<cloud::CfState>(dry_run);
    app_.state().manage(setup_);
    cloud::register_cloud_commands(dispatcher_);
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mutex_);
    return opened_;
  }
  bool wait_opened(std::size_t count) {
    std::unique_lock lock(opened_mutex_);
    return opened_changed_.wait_for(lock, scaled(std::chrono::seconds(20)), [&] { return opened_.size() >= count; });
  }

  // Events of one name as they were delivered, their payloads parsed.
  std::vector<nlohmann::json> events_named(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& event : app_.delivered_events()) {
      if (event.name == name) out.push_back(nlohmann::json::parse(event.payload_json));
    }
    return out;
  }

  VirtualClock virtual_clock_;
  SleepDriver sleep_driver_{virtual_clock_};
  std::shared_ptr<cloud::CloudSetup> setup_;
  std::function<void(const std::string&)> browser_;
  std::mutex opened_mutex_;
  std::condition_variable opened_changed_;
  std::vector<std::string> opened_;
};

}  // namespace quorvane::testing
