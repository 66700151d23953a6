// The background check of app.db: it waits its delay on the app's clock before it reads
// anything, then finds damage that no query met and has it handled (writes stop, a copy is kept,
// the window is told); a quit while it waits ends it without reading the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/database_damage.hpp"
#include "core/store_fixture.hpp"
#include "library/database_check.hpp"
#include "runtime/clock.hpp"
#include "support/damaged_pages.hpp"
#include "support/log_capture.hpp"
#include "support/time_scale.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

class DatabaseCheckTest : public StoreTest {
 protected:
  // A closed library whose notes' index has a flipped page: the start reads no note, so only the
  // check meets it.
  void damage_an_index() {
    exec("INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, r2_state, created_at, updated_at) "
         "VALUES ('m1', 'sha-m1', 'm1.mp4', 'video', 'video/mp4', 'One', 'import', 'local', '2024-01-01', '2024-01-01')");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
         "INSERT INTO recording_notes (id, media_id, offset_ms, text, source, created_at, updated_at) "
         "SELECT printf('note-%06d-%s', i, hex(zeroblob(20))), 'm1', i, 'said', 'app', '2024-01-01', '2024-01-01' "
         "FROM n");
    store_.reset();
    flip_page_of(db_path_, "idx_notes_media");
  }

  // Polls until the check's thread sleeps on the clock (or is done), at most a scaled limit.
  static bool until(const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static bool logged(LogCapture& log, std::string_view text) {
    const auto lines = log.texts();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
};

TEST_F(DatabaseCheckTest, WaitsItsDelayThenFindsDamageNoQueryMet) {
  damage_an_index();
  std::vector<core::DatabaseDamage> told;
  std::mutex told_mutex;
  core::watch_database(db_path_, [&](const core::DatabaseDamage& damage) {
    std::lock_guard lock(told_mutex);
    told.push_back(damage);
  });
  auto told_count = [&] {
    std::lock_guard lock(told_mutex);
    return told.size();
  };
  LogCapture log;
  VirtualClock clock;
  library::DatabaseCheck check(db_path_, clock, std::chrono::seconds(60));
  ASSERT_TRUE(until([&] { return clock.pending_timers() == 1; })) << "the check never waited on the clock";

  clock.advance(std::chrono::seconds(59));
  ASSERT_TRUE(clock.wait_for_waking_sleepers(scaled(std::chrono::seconds(20))));
  EXPECT_EQ(clock.pending_timers(), 1u) << "the check began before its delay";
  EXPECT_EQ(told_count(), 0u);
  EXPECT_FALSE(logged(log, "database check"));

  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(until([&] { return told_count() == 1; })) << "the damage was not found";
  auto damage = core::database_damage(db_path_);
  ASSERT_TRUE(damage);
  EXPECT_EQ(damage->found_by, "check");
  EXPECT_TRUE(damage->what.starts_with("recording_notes: ")) << damage->what;
  EXPECT_TRUE(fs::exists(damage->kept_copy));
  ASSERT_TRUE(until([&] { return logged(log, "database check found damage after "); }));

  // Writes stop, as for damage a query met.
  auto db = sqlite::Database::open(db_path_);
  ASSERT_TRUE(db);
  auto refused = db->exec("INSERT INTO app_meta (key, value) VALUES ('after', 'check')");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("nothing more is written"), std::string::npos) << refused.error().message;
}

// A quit while the check waits ends it at once: the damaged file is never read, nothing is told.
// A whole file read through is logged as whole, with no alarm.
TEST_F(DatabaseCheckTest, AQuitWhileItWaitsEndsItAndAWholeFileIsLoggedWhole) {
  const fs::path whole_path = home_.root() / "whole.db";
  {
    auto whole_store = core::open_store(whole_path, media_root_);
    ASSERT_TRUE(whole_store) << whole_store.error().text();
  }
  damage_an_index();
  std::atomic<int> told{0};
  core::watch_database(db_path_, [&](const core::DatabaseDamage&) { ++told; });
  core::watch_database(whole_path, [&](const core::DatabaseDamage&) { ++told; });
  LogCapture log;
  VirtualClock clock;
  {
    library::DatabaseCheck check(db_path_, clock, std::chrono::seconds(60));
    ASSERT_TRUE(until([&] { return clock.pending_timers() == 1; }));
    check.stop();
    ASSERT_TRUE(until([&] { return clock.pending_timers() == 0; })) << "the waiting check did not end";
  }
  EXPECT_EQ(told, 0);
  EXPECT_FALSE(core::database_damage(db_path_));
  EXPECT_FALSE(logged(log, "database check"));

  {
    library::DatabaseCheck check(whole_path, clock, std::chrono::seconds(0));
    ASSERT_TRUE(until([&] { return logged(log, "database check: whole after "); }));
  }
  EXPECT_EQ(told, 0);
  EXPECT_FALSE(core::database_damage(whole_path));
}

}  // namespace
}  // namespace quorvane::testing
