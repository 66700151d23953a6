// The share columns of a row: the guarded resume claim, which rows a start-up resumes, and the
// reply record with its links.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/share_rows.hpp"
#include "core/store_fixture.hpp"
#include "share/share_objects.hpp"
#include "share/share_state.hpp"

namespace quorvane::share {
namespace {

class ShareStateTest : public quorvane::testing::StoreTest {
 protected:
  void add(const std::string& id, const std::string& state, const std::string& created_at = "2026-01-01 00:00:00",
           std::optional<std::string> deleted_at = std::nullopt) {
    insert_media({.id = id, .created_at = created_at, .rel_path = id + ".MP4", .deleted_at = deleted_at,
                  .r2_state = state});
  }
};

TEST_F(ShareStateTest, ResumeClaimIsGuardedAndEveryLiveInterruptedRowIsResumable) {
  add("b-later", "interrupted", "2026-02-01 00:00:00");
  add("a-first", "interrupted", "2026-01-01 00:00:00");
  add("trashed", "interrupted", "2026-01-01 00:00:00", "2026-03-01 00:00:00");
  add("synced", "synced");

  EXPECT_EQ(*core::live_interrupted_uploads(store()), (std::vector<std::string>{"a-first", "b-later"}));

  EXPECT_EQ(core::claim_interrupted_upload(store(), "a-first"), true);
  EXPECT_EQ(text("SELECT r2_state FROM media_items WHERE id = 'a-first'"), "uploading");
  EXPECT_EQ(core::claim_interrupted_upload(store(), "a-first"), false) << "already claimed";
  EXPECT_EQ(core::claim_interrupted_upload(store(), "synced"), false) << "moved on: nothing changes";
  EXPECT_EQ(text("SELECT r2_state FROM media_items WHERE id = 'synced'"), "synced");
  EXPECT_EQ(core::claim_interrupted_upload(store(), "missing"), false);
}

TEST_F(ShareStateTest, RowsAndExpiryReadBack) {
  add("item", "local");
  exec("UPDATE media_items SET r2_key = 'sha-item.mp4', r2_state = 'synced', share_expires_at = '2026-12-22T19:07:15Z', "
       "share_ttl_days = 7 WHERE id = 'item'");
  auto row = core::read_share_row(store(), "item");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->r2_key, "sha-item.mp4");
  EXPECT_EQ((*row)->share_ttl_days, 7);
  EXPECT_EQ(*store().read().with([](sqlite::Database& db) { return core::read_share_expires_at(db, "item"); }),
            "2026-12-22T19:07:15Z");
  EXPECT_EQ(*store().read().with([](sqlite::Database& db) { return core::read_share_expires_at(db, "nope"); }),
            std::nullopt);
  exec("UPDATE media_items SET deleted_at = '2026-03-01 00:00:00' WHERE id = 'item'");
  EXPECT_EQ(*core::read_share_row(store(), "item"), std::nullopt) << "a trashed row is not live";
}

// Expiry is a moment, not a day: within today, a time just past is swept and a time just ahead
// is not. The offsets stay inside today's date so a day-level comparison would get one wrong.
TEST_F(ShareStateTest, ASweepTakesDownExactlyTheSharesWhoseMomentHasPassed) {
  auto since_midnight = store().write().with([](sqlite::Database& db) {
    return core::sql::first_value<std::int64_t>(db, "SELECT CAST(strftime('%s','now') AS INTEGER) % 86400");
  });
  ASSERT_TRUE(since_midnight && *since_midnight);
  std::int64_t margin = std::min<std::int64_t>(**since_midnight, 86399 - **since_midnight) / 2;
  if (margin < 5) {  // too close to midnight for a same-day pair: wait until the day has begun
    std::this_thread::sleep_for(std::chrono::seconds(12));
    margin = 5;
  }
  margin = std::min<std::int64_t>(margin, 3600);
  struct Case {
    const char* id;
    std::string offset;
    bool swept;
  };
  const Case cases[] = {
      {"yesterday", "-1 day", true},
      {"earlier-today", "-" + std::to_string(margin) + " seconds", true},
      {"later-today", "+" + std::to_string(margin) + " seconds", false},
      {"tomorrow", "+1 day", false},
  };
  for (const auto& c : cases) {
    add(c.id, "synced");
    exec("UPDATE media_items SET r2_key = 'sha-" + std::string(c.id) + ".mp4', sha256 = 'sha-" + c.id +
         "', share_expires_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '" + c.offset + "') WHERE id = '" + c.id + "'");
  }
  auto candidates = core::sweep_candidates(store());
  ASSERT_TRUE(candidates) << candidates.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const bool listed = std::any_of(candidates->begin(), candidates->end(),
                                    [&](const core::SweepCandidate& candidate) { return candidate.id == c.id; });
    EXPECT_EQ(listed, c.swept);
    EXPECT_EQ(*core::expire_share(store(), c.id, "synced", "sha-" + std::string(c.id) + ".mp4"), c.swept);
  }
}

TEST(ShareInfo, LinksUseTheKeysExtensionAndKeysKeepTheirOrder) {
  core::ShareRow row{"abc123", "sha", "clip.MOV", "sha.mp4", "synced", "2026-12-22T19:07:15Z", 7, std::nullopt,
                     "video/quicktime"};
  ShareInfo info = share_info_for(row, "https://pub.test/");
  EXPECT_EQ(share_info_json(info).dump(),
            R"({"id":"abc123","state":"synced","url":"https://pub.test/sha.mp4",)"
            R"("pageUrl":")" + std::string(kShareViewerOrigin) + R"(/?b=pub.test&c=sha&e=mp4","expiresAt":"2026-12-22T19:07:15Z"})");

  EXPECT_EQ(share_extension(std::string("sha"), "clip.MOV", "video/quicktime"), "mov")
      << "a key without extension defers to the file";
  EXPECT_EQ(share_extension(std::nullopt, "clip", "video/mp4"), "");
  EXPECT_EQ(share_extension(std::string("sha.we b"), "odd2.we b", "video/webm"), "webm")
      << "a key an older version made from an odd name is not carried on";

  row.r2_key.reset();
  row.r2_state = "local";
  row.share_expires_at.reset();
  EXPECT_EQ(share_info_json(share_info_for(row, "https://pub.test")).dump(),
            R"({"id":"abc123","state":"local","url":null,"pageUrl":null,"expiresAt":null})");
}

}  // namespace
}  // namespace quorvane::share
