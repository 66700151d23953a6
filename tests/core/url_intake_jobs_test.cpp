// Link import rows: the guarded state machine, the active list's order, the restart reset, and
// the link-only item keyed by its link's hash.
#include <gtest/gtest.h>

#include "core/store_fixture.hpp"
#include "core/tags.hpp"
#include "core/transcript_jobs.hpp"
#include "core/url_intake_jobs.hpp"

namespace quorvane::core {
namespace {

using testing::StoreTest;

std::string stamps(const UrlIntakeJob& job) {
  return job.state + "/" + job.error.value_or("-") + "/" + job.media_id.value_or("-") + "/" +
         (job.started_at ? "started" : "-") + "/" + (job.finished_at ? "finished" : "-");
}

class UrlIntakeJobsTest : public StoreTest {
 protected:
  UrlIntakeJob row(const std::string& id) {
    auto jobs = store().write().with([&](sqlite::Database& db) -> CoreResult<std::optional<UrlIntakeJob>> {
      std::optional<UrlIntakeJob> found;
      auto done = sql::each_row(
          db, "SELECT id, url, mode, title, state, error, media_id, created_at, started_at, finished_at FROM url_intake_jobs WHERE id = ?1",
          [&](sqlite::Statement& r) {
            using Text = std::optional<std::string>;
            found = UrlIntakeJob{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<Text>(3),
                                 r.get<std::string>(4), r.get<Text>(5), r.get<Text>(6), r.get<std::string>(7),
                                 r.get<Text>(8), r.get<Text>(9)};
          },
          id);
      if (!done) return core_fail(done.error());
      return found;
    });
    EXPECT_TRUE(jobs && *jobs);
    return jobs && *jobs ? **jobs : UrlIntakeJob{};
  }
};

TEST_F(UrlIntakeJobsTest, TransitionsAreGuardedAndTheFirstTerminalStateWins) {
  auto job = create_url_intake_job(store(), "https://youtu.be/x", "light");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->id.size(), 36u);
  EXPECT_EQ(stamps(*job), "queued/-/-/-/-");
  EXPECT_FALSE(job->title.has_value());
  EXPECT_FALSE(job->created_at.empty());
  auto second = create_url_intake_job(store(), "https://youtu.be/x", "light");
  EXPECT_NE(second->id, job->id) << "the same link twice is two rows";

  ASSERT_TRUE(set_url_intake_job_state(store(), job->id, "running"));
  EXPECT_EQ(stamps(row(job->id)), "running/-/-/started/-");
  ASSERT_TRUE(set_url_intake_job_state(store(), job->id, "cancelled"));
  EXPECT_EQ(stamps(row(job->id)), "cancelled/-/-/started/finished");
  ASSERT_TRUE(set_url_intake_job_state(store(), job->id, "succeeded", std::nullopt, "m1"))
      << "a late outcome still reports success";
  EXPECT_EQ(stamps(row(job->id)), "cancelled/-/-/started/finished");
  EXPECT_TRUE(set_url_intake_job_state(store(), "no-such-job", "failed", "x"));

  ASSERT_TRUE(set_url_intake_job_state(store(), second->id, "failed", "bad link"));
  EXPECT_EQ(stamps(row(second->id)), "failed/bad link/-/-/finished");

  auto json = url_intake_job_json(row(job->id));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "mode", "title", "state", "error", "mediaId", "createdAt",
                                            "startedAt", "finishedAt"}));
  EXPECT_TRUE(json["title"].is_null());
}

TEST_F(UrlIntakeJobsTest, ActiveListIsNewestFirstAndTheRestartFailsWhatWasLeft) {
  exec(
      "INSERT INTO url_intake_jobs (id, url, mode, state, created_at, started_at) VALUES "
      "('a', 'u', 'full', 'queued', '2024-01-01 10:00:00', NULL), "
      "('b', 'u', 'full', 'running', '2024-01-01 10:00:00', '2024-01-01 10:00:01'), "
      "('c', 'u', 'full', 'queued', '2024-01-01 11:00:00', NULL), "
      "('d', 'u', 'full', 'succeeded', '2024-01-01 12:00:00', NULL)");
  auto active = list_active_url_intake_jobs(store());
  ASSERT_TRUE(active);
  std::vector<std::string> ids;
  for (const auto& job : *active) ids.push_back(job.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"})) << "same second: the greater id first";

  EXPECT_EQ(*reset_interrupted_url_intake_jobs(store()), 3);
  EXPECT_EQ(stamps(row("a")), "failed/interrupted by app restart/-/-/finished");
  EXPECT_EQ(row("b").started_at, "2024-01-01 10:00:01");
  EXPECT_EQ(row("d").state, "succeeded");
  EXPECT_TRUE(list_active_url_intake_jobs(store())->empty());
}

TEST_F(UrlIntakeJobsTest, ALinkOnlyItemIsKeyedByItsLinkAndEnteredOnce) {
  NewLinkOnlyItem link{std::string(64, 'a'), "https://vimeo.com/1", "First title", 4000};
  auto item = enter_link_only_item(store(), link);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->source, "url-light");
  EXPECT_EQ(item->rel_path, "");
  EXPECT_EQ(item->shared_from_url, "https://vimeo.com/1");
  EXPECT_TRUE(item->remote_playback) << "no file, but a link to play from";
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE row_id = '" + item->id + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts WHERE media_id = '" + item->id + "'"), 1);
  EXPECT_EQ(text("SELECT r2_state FROM media_items WHERE id = '" + item->id + "'"), "remote-only");

  link.title = "Second title";
  link.duration_ms = 9;
  auto again = enter_link_only_item(store(), link);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, item->id);
  EXPECT_EQ(again->title, "First title") << "the live item is reused unchanged";
  EXPECT_EQ(again->duration_ms, 4000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
}

TEST_F(UrlIntakeJobsTest, SystemTagsAreFoundWithoutRegardToCaseOrCreatedWithTheirNamesColour) {
  auto made = live_tag_named_or_created(store(), "  Vimeo ");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->name, "Vimeo");
  EXPECT_EQ(made->color, tag_color_for_name("Vimeo"));
  auto found = live_tag_named_or_created(store(), "VIMEO");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, made->id);
  EXPECT_FALSE(live_tag_named_or_created(store(), std::string(65, 'x'))) << "longer than a tag name may be";
}

}  // namespace
}  // namespace quorvane::core
