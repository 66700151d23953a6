// Transcription job rows: the claim's state machine and its atomicity across threads and
// processes.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include <signal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/store_fixture.hpp"
#include "core/transcript_jobs.hpp"
#include "runtime/log.hpp"

namespace quorvane::core {
namespace {

using testing::StoreTest;

using LogCapture = quorvane::testing::LogCapture;

// Packs a job row into "state/attempt/error/started" so one comparison covers all four, for
// example "queued/1/NULL/NULL" for a fresh claim.
std::string row_of(Store& store, const std::string& id) {
  auto job = transcription_job_for_media(store, id);
  // The outer test covers a failed read and the inner one a missing row; both come back as "none".
  if (!job || !*job) return "none";
  const auto& j = **job;
  return j.state + "/" + std::to_string(j.attempt) + "/" + j.error.value_or("NULL") + "/" +
         (j.started_at ? "started" : "NULL");
}

TEST_F(StoreTest, ClaimMovesThroughItsStates) {
  LogCapture log;
  auto first = claim_transcription_job(store(), "m1");
  ASSERT_TRUE(std::holds_alternative<Claimed>(first));
  EXPECT_EQ(std::get<Claimed>(first).attempt, 1);
  EXPECT_EQ(row_of(store(), "m1"), "queued/1/NULL/NULL");

  // A second claim on a queued row changes nothing: it reports the holder's state and attempt,
  // still 1, and logs why no second run starts.
  auto busy = claim_transcription_job(store(), "m1");
  ASSERT_TRUE(std::holds_alternative<InFlight>(busy));
  EXPECT_EQ(std::get<InFlight>(busy).state, "queued");
  EXPECT_EQ(std::get<InFlight>(busy).attempt, 1);
  EXPECT_EQ(log.lines().back(),
            "[whisper] m1: transcription already in flight (queued, attempt 1, started not yet) — not starting a "
            "second run\n");

  // The result is the number of rows changed: 1 for a queued row, and 0 further down, where the
  // row has already settled.
  EXPECT_EQ(*mark_transcription_job_running(store(), "m1"), 1);
  auto running = claim_transcription_job(store(), "m1");
  ASSERT_TRUE(std::holds_alternative<InFlight>(running));
  EXPECT_EQ(std::get<InFlight>(running).state, "running");
  EXPECT_TRUE(std::get<InFlight>(running).started_at.has_value());

  settle_transcription_job(store(), "m1", "decoder broke");
  EXPECT_EQ(row_of(store(), "m1"), "failed/1/decoder broke/started");
  settle_transcription_job(store(), "m1", "second settle");  // a settled row stays as it is
  EXPECT_EQ(*mark_transcription_job_running(store(), "m1"), 0);
  EXPECT_EQ(row_of(store(), "m1"), "failed/1/decoder broke/started");

  // Claiming a failed row reuses it: the attempt rises from 1 to 2, and the old error and start
  // time are cleared.
  auto again = claim_transcription_job(store(), "m1");
  ASSERT_TRUE(std::holds_alternative<Claimed>(again));
  EXPECT_EQ(std::get<Claimed>(again).attempt, 2);
  EXPECT_EQ(row_of(store(), "m1"), "queued/2/NULL/NULL");
  // Settling with no error text still ends in "failed", never in "done". It also works on a row
  // that was queued but not marked running.
  settle_transcription_job(store(), "m1", std::nullopt);
  EXPECT_EQ(row_of(store(), "m1"), "failed/2/NULL/NULL");
  EXPECT_EQ(row_of(store(), "never"), "none");
}

TEST_F(StoreTest, RestartFailsOnlyRowsStillInFlight) {
  for (const auto& [id, state] : std::vector<std::pair<std::string, std::string>>{
           {"q", "queued"}, {"r", "running"}, {"d", "done"}, {"f", "failed"}}) {
    exec("INSERT INTO transcript_jobs (media_id, state, attempt, updated_at) VALUES ('" + id + "', '" + state +
         "', 1, 'x')");
  }
  exec("INSERT INTO url_intake_jobs (id, url, mode, state, created_at) VALUES "
       "('u1', 'http://127.0.0.1/a', 'full', 'running', 'x'), ('u2', 'http://127.0.0.1/b', 'light', 'succeeded', 'x')");
  // Both resets return how many rows they changed: the queued and running transcription rows here,
  // and the one running intake row below. Finished rows keep their state.
  EXPECT_EQ(*reset_interrupted_transcription_jobs(store()), 2);
  EXPECT_EQ(*reset_interrupted_url_intake_jobs(store()), 1);
  EXPECT_EQ(row_of(store(), "r"), "failed/1/interrupted by app restart/NULL");
  EXPECT_EQ(row_of(store(), "q"), "failed/1/interrupted by app restart/NULL");
  EXPECT_EQ(row_of(store(), "d"), "done/1/NULL/NULL");
  EXPECT_EQ(text("SELECT state || '/' || error || '/' || (finished_at IS NOT NULL) FROM url_intake_jobs WHERE id = 'u1'"),
            "failed/interrupted by app restart/1");
  EXPECT_EQ(text("SELECT state FROM url_intake_jobs WHERE id = 'u2'"), "succeeded");
  // An interrupted row is not stuck: it can be claimed at once and counts as a further attempt.
  auto claim = claim_transcription_job(store(), "r");
  ASSERT_TRUE(std::holds_alternative<Claimed>(claim));
  EXPECT_EQ(std::get<Claimed>(claim).attempt, 2);
}

TEST_F(StoreTest, ClaimThatCannotReachItsRowRunsUnguarded) {
  LogCapture log;
  // With the table gone the claim cannot be recorded, yet the caller is still told to go ahead.
  // Attempt 0 marks such a claim, since recorded ones start at 1.
  exec("DROP TABLE transcript_jobs");
  auto claim = claim_transcription_job(store(), "m1");
  ASSERT_TRUE(std::holds_alternative<Claimed>(claim));
  EXPECT_EQ(std::get<Claimed>(claim).attempt, 0);
  EXPECT_EQ(log.lines().back(),
            "[whisper] m1: in-flight claim unavailable (sqlite: no such table: transcript_jobs) — running unguarded\n");
}

constexpr int kItems = 150;

// Claims every item once; returns the items this caller won.
std::vector<int> claim_all(Store& store) {
  std::vector<int> won;
  for (int i = 0; i < kItems; ++i) {
    auto outcome = claim_transcription_job(store, "item-" + std::to_string(i));
    // A win at any attempt other than 1 is stored as a negative number, so the checker can spot it
    // and still tell the item. An unguarded claim of item 7, for instance, becomes -1007.
    if (auto* claimed = std::get_if<Claimed>(&outcome)) won.push_back(claimed->attempt == 1 ? i : -1000 - i);
  }
  return won;
}

// Adds up both callers' wins and wants exactly one per item: 0 means a lost item, 2 a double
// claim. The sign checks must come first, because a negative value would index outside the vector.
void expect_one_winner_each(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> wins(kItems, 0);
  for (int i : a) {
    ASSERT_GE(i, 0) << "an unguarded or repeated claim";
    ++wins[i];
  }
  for (int i : b) {
    ASSERT_GE(i, 0) << "an unguarded or repeated claim";
    ++wins[i];
  }
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(wins[i], 1) << "item-" << i;
}

TEST(ClaimRace, TwoThreadsNeverBothWin) {
  // The first round lets both threads use one Store object; the second gives each its own handle
  // on the same database file.
  for (bool shared : {true, false}) {
    testing::TempHome home;
    logging::set_sink([](std::string_view) {});
    auto a = open_store(home.root() / "app.db", home.root());
    // A failed second open becomes a null pointer here, which the assertion below catches before
    // it is dereferenced.
    auto b = shared ? nullptr : open_store(home.root() / "app.db", home.root()).value_or(nullptr);
    ASSERT_TRUE(a && (shared || b));
    Store& second = shared ? **a : *b;
    std::atomic<bool> go = false;
    std::vector<int> won_a, won_b;
    // Both threads spin on the flag, so neither gets a head start while the other is still being
    // created.
    std::thread ta([&] { while (!go) {} won_a = claim_all(**a); });
    std::thread tb([&] { while (!go) {} won_b = claim_all(second); });
    go = true;
    ta.join();
    tb.join();
    logging::set_sink({});
    expect_one_winner_each(won_a, won_b);
  }
}

TEST(ClaimRace, TwoProcessesNeverBothWin) {
  testing::TempHome home;
  const auto db = home.root() / "app.db";
  // The returned handle is a temporary that is gone before the fork, so the child does not inherit
  // it. SQLite connections must not be carried across a fork.
  ASSERT_TRUE(open_store(db, home.root()));  // schema in place before both start

  // The ready and result pipes run from child to parent and the start pipe from parent to child.
  int ready[2], start[2], result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(result), 0);
  logging::set_sink([](std::string_view) {});
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, which skips destructors and the test framework's own
  // shutdown. The codes 2, 3 and 4 tell which step failed.
  if (child == 0) {
    auto store = open_store(db, home.root());
    if (!store) ::_exit(2);
    char c = 'r';
    // The child reports that its store is open, then blocks until the parent writes the start
    // byte.
    if (::write(ready[1], &c, 1) != 1 || ::read(start[0], &c, 1) != 1) ::_exit(3);
    auto won = claim_all(**store);
    for (int i : won) {
      if (::write(result[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(result[1]);
  // Whatever fails below, the child must not be left waiting for its start signal.
  struct Reaper {
    pid_t pid;
    // Set once waitpid has collected the child, so the destructor does not signal or wait for a
    // pid that is no longer ours.
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{child};
  // Both processes open the store at the same moment, as the app and its companion do.
  auto store = open_store(db, home.root());
  ASSERT_TRUE(store) << store.error().text();
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  c = 'g';
  ASSERT_EQ(::write(start[1], &c, 1), 1);
  auto won_here = claim_all(**store);
  std::vector<int> won_there;
  // The loop ends at end of file, which arrives only when every write end is closed. That is why
  // the parent closed its own copy right after the fork.
  for (int i; ::read(result[0], &i, sizeof i) == sizeof i;) won_there.push_back(i);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  reaper.reaped = true;
  logging::set_sink({});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expect_one_winner_each(won_here, won_there);
  EXPECT_FALSE(won_here.empty() && won_there.empty());
}

}  // namespace
}  // namespace quorvane::core
