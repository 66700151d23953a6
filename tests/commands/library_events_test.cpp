// "library:changed": its one-key payload to every window, and the manifest refresh asked for
// after every emission.
#include <gtest/gtest.h>

#include <atomic>

#include "ipc/event_catalogue.hpp"
#include "shell/headless_shell.hpp"
#include "shell/library_events.hpp"

using namespace quorvane;

namespace {

// Emits library changes through a HeadlessShell and matches what was delivered against what went
// in. The first test gives the app a ManifestRefresher whose callback counts requests, so
// emissions, listener calls and refresh requests can be compared one to one. The second manages no
// refresher and expects the event all the same.
TEST(LibraryEvents, EveryReasonGoesToAllWindowsWithOnlyItsReason) {
  shell::HeadlessShell app;
  std::atomic<int> requests{0};
  app.state().manage(std::make_shared<shell::ManifestRefresher>(shell::ManifestRefresher{[&] { ++requests; }}));
  int heard = 0;
  app.listen("library:changed", [&](const nlohmann::json& payload) {
    EXPECT_EQ(payload.size(), 1u);
    ++heard;
  });

  const auto reasons = ipc::library_change_reasons();
  for (auto reason : reasons) shell::emit_library_changed(app, reason);

  auto events = app.delivered_events();
  // Fatal on a mismatch, because the loop below indexes events by the position of each reason.
  ASSERT_EQ(events.size(), reasons.size());
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    EXPECT_EQ(events[i].label, "");
    EXPECT_EQ(events[i].name, "library:changed");
    // Compared as text, so even a space after the colon would fail.
    EXPECT_EQ(events[i].payload_json, R"({"reason":")" + std::string(reasons[i]) + R"("})");
  }
  EXPECT_EQ(heard, static_cast<int>(reasons.size()));
  EXPECT_EQ(requests, static_cast<int>(reasons.size()));
}

TEST(LibraryEvents, WithoutSharingTheEmissionStillGoesOut) {
  shell::HeadlessShell app;
  shell::emit_library_changed(app, "tag");
  auto events = app.delivered_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, R"({"reason":"tag"})");
}

}  // namespace
