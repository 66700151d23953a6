// "library:changed": its one-key payload to every window, and the manifest refresh asked for
// after every emission.
#include <gtest/gtest.h>

#include <atomic>

#include "shell/event_catalogue.hpp"
#include "shell/headless_shell.hpp"
#include "shell/library_events.hpp"

using namespace quorvane;

namespace {

struct CountingRefresher : shell::ManifestRefresher {
  std::atomic<int> requests{0};
  void request_manifest_refresh() override { ++requests; }
};

TEST(LibraryEvents, EveryReasonGoesToAllWindowsWithOnlyItsReason) {
  shell::HeadlessShell app;
  auto refresher = std::make_shared<CountingRefresher>();
  app.state().manage<shell::ManifestRefresher>(refresher);
  int heard = 0;
  app.listen("library:changed", [&](const nlohmann::json& payload) {
    EXPECT_EQ(payload.size(), 1u);
    ++heard;
  });

  const auto reasons = shell::library_change_reasons();
  for (auto reason : reasons) shell::emit_library_changed(app, reason);

  auto events = app.delivered_events();
  ASSERT_EQ(events.size(), reasons.size());
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    EXPECT_EQ(events[i].label, "");
    EXPECT_EQ(events[i].name, "library:changed");
    EXPECT_EQ(events[i].payload_json, R"({"reason":")" + std::string(reasons[i]) + R"("})");
  }
  EXPECT_EQ(heard, static_cast<int>(reasons.size()));
  EXPECT_EQ(refresher->requests, static_cast<int>(reasons.size()));
}

TEST(LibraryEvents, WithoutSharingTheEmissionStillGoesOut) {
  shell::HeadlessShell app;
  shell::emit_library_changed(app, "tag");
  auto events = app.delivered_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, R"({"reason":"tag"})");
}

}  // namespace
