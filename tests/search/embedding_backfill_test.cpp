/*
 * Exercises the path from text chunks marked as needing an embedding to vectors stored in the same
 * rows, first batch by batch and then as a scheduled task. A fake embedder stands in for the real
 * model, so failures, call counts and changes made in mid-batch can be staged from the test. The
 * first fixture calls the batch function directly; the second puts a task on a virtual clock and a
 * two-thread runtime, where time moves only when a test advances it. Both observe results through
 * counts in the database and captured log lines. A hook has to be set before the model is first
 * created.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/embedding_store.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/task_runtime.hpp"
#include "search/embedding_task.hpp"
#include "search/search_fixture.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Every text gets a 384-float vector made from its length; texts starting with "poison" fail,
// and a hook may act on the database while a text is being embedded.
class LengthEmbedder : public core::SentenceEmbedder {
 public:
  explicit LengthEmbedder(std::function<void(const std::string&)> hook) : hook_(std::move(hook)) {}
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) {
      // The hook runs ahead of the poison check, so a test that counts model runs also sees the
      // texts that fail.
      if (hook_) hook_(text);
      // One poisoned text fails the whole call, and vectors already made for earlier texts in the
      // list are dropped with it.
      if (text.starts_with("poison")) return fail("cannot embed " + text);
      std::vector<float> vector(384, 0.0f);
      // One-hot by byte length: "hello" sets element 5, and a text of 400 bytes would set element
      // 16. Texts of equal length get equal vectors.
      vector[text.size() % 384] = 1.0f;
      out.push_back(std::move(vector));
    }
    return out;
  }

 private:
  std::function<void(const std::string&)> hook_;
};

using LogLines = quorvane::testing::LogCapture;

// Member order matters here: the flags, the counter and the hook are declared before the model,
// whose factory reads them through this fixture.
class Backfill : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    backfill = std::make_unique<core::ChunkBackfill>(store(), model);
  }

  core::EmbedderFactory factory() {
    // The lambda reads the fixture's fields when it is called, not when it is made, so a test can
    // switch failure on or off after the model object exists.
    return [this]() -> Result<std::unique_ptr<core::SentenceEmbedder>> {
      ++factory_calls;
      if (factory_fails) return fail("model host unreachable");
      // The hook is copied into the embedder at this point. Assigning the field once the model is
      // loaded would change nothing.
      return std::unique_ptr<core::SentenceEmbedder>(std::make_unique<LengthEmbedder>(hook));
    };
  }

  // Rows share one item and one chunk index, so only id and text tell them apart. The embedding
  // column is not set here.
  void add_pending(const std::string& id, const std::string& text) {
    write("INSERT INTO media_chunks (id, media_id, chunk_ix, text, needs_embedding) VALUES (?1, 'm', 0, ?2, 1)", id,
          text);
  }
  // The two counts look at different columns: a chunk that failed stays in the first, and a row
  // whose flag is cleared without a vector appears in neither.
  std::int64_t pending() { return count("SELECT COUNT(*) FROM media_chunks WHERE needs_embedding = 1"); }
  std::int64_t embedded() { return count("SELECT COUNT(*) FROM media_chunks WHERE embedding IS NOT NULL"); }

  // Atomic because the factory can run on a runtime worker while the test thread reads or sets
  // these.
  std::atomic<int> factory_calls{0};
  std::atomic<bool> factory_fails{false};
  std::function<void(const std::string&)> hook;
  core::EmbeddingModel model{factory()};
  std::unique_ptr<core::ChunkBackfill> backfill;  // needs the store, made in SetUp
  LogLines log;
};

TEST(EmbeddingVectors, AreLittleEndianFloatsAndReadBackByLength) {
  const std::vector<float> vector = {1.0f, -2.5f, 0.0f};
  // Four bytes a float, lowest byte first: 1.0f is 0x3F800000 and so 00 00 80 3F, -2.5f is
  // 0xC0200000 and so 00 00 20 C0.
  const std::vector<std::uint8_t> bytes = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(core::encode_embedding(vector), bytes);
  auto with_tail = bytes;
  with_tail.push_back(0x7F);  // trailing bytes that make no float are ignored
  with_tail.push_back(0x7F);
  EXPECT_EQ(core::decode_embedding(with_tail), vector);
  // Fewer than four bytes make no float at all, which gives an empty vector and not an error.
  EXPECT_TRUE(core::decode_embedding(std::vector<std::uint8_t>{1, 2, 3}).empty());
}

TEST_F(Backfill, StoredVectorsAre1536BytesThatReadBackAs384Floats) {
  add_pending("c1", "hello");
  auto stored = backfill->embed_pending_chunks();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, 1u);
  // 384 floats of 4 bytes each make 1536.
  EXPECT_EQ(count("SELECT length(embedding) FROM media_chunks WHERE id = 'c1'"), 1536);
  EXPECT_EQ(count("SELECT needs_embedding FROM media_chunks WHERE id = 'c1'"), 0);
  auto blob = store().read().with([](sqlite::Database& db) {
    return core::sql::first_value<sqlite::Blob>(db, "SELECT embedding FROM media_chunks WHERE id = 'c1'");
  });
  ASSERT_TRUE(blob && *blob);
  auto vector = core::decode_embedding(**blob);
  ASSERT_EQ(vector.size(), 384u);
  EXPECT_EQ(vector[5], 1.0f);  // "hello" has five bytes
}

TEST_F(Backfill, ModelSlotReportsFailuresAndRetriesCreation) {
  factory_fails = true;
  auto first = model.embed_text("hello");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "embedding: model host unreachable");
  EXPECT_FALSE(model.ready());

  factory_fails = false;
  ASSERT_TRUE(model.embed_text("hello"));
  EXPECT_TRUE(model.ready());
  ASSERT_TRUE(model.load());
  // One call for the failed creation and one for the creation that worked; the load that follows
  // adds none.
  EXPECT_EQ(factory_calls, 2) << "a loaded model is created once";

  auto poisoned = model.embed_text("poison pill");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().text(), "embedding: cannot embed poison pill");

  // An embedder that succeeds but returns an empty list: the model has to turn that into an error,
  // not read a first vector that is not there.
  core::EmbeddingModel empty([]() -> Result<std::unique_ptr<core::SentenceEmbedder>> {
    struct Silent : core::SentenceEmbedder {
      Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>&) override { return {}; }
    };
    return std::unique_ptr<core::SentenceEmbedder>(std::make_unique<Silent>());
  });
  auto none = empty.embed_text("x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "embedding: model returned no vector");
}

// The search's query is embedded once while it stays the same; another query, or a chunk text
// embedded for the backfill meanwhile, does not take its place wrongly, and a failure is not kept.
TEST_F(Backfill, AQueryRunAgainIsNotEmbeddedAgain) {
  std::vector<std::string> embedded;
  hook = [&](const std::string& text) { embedded.push_back(text); };
  // Traced, the steps show a memory of one query: "chunk text" leaves "budget review" in place,
  // "hiring plan" pushes it out, so its next run embeds again. The poisoned query runs the model
  // both times because an error is not remembered.
  struct Step {
    std::string text;
    bool query;
    bool model_runs;
  } const steps[] = {
      {"budget review", true, true},     {"budget review", true, false}, {"chunk text", false, true},
      {"budget review", true, false},    {"hiring plan", true, true},    {"budget review", true, true},
      {"poison query", true, true},      {"poison query", true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    // Taken afresh for each step, because the comparison at the end of a successful step runs the
    // model too and adds to the list.
    const std::size_t before = embedded.size();
    auto vector = step.query ? model.embed_query(step.text) : model.embed_text(step.text);
    EXPECT_EQ(embedded.size() - before, step.model_runs ? 1u : 0u);
    if (step.text.starts_with("poison")) {
      EXPECT_FALSE(vector);
      continue;
    }
    ASSERT_TRUE(vector) << vector.error().text();
    EXPECT_EQ(*vector, *model.embed_text(step.text));  // the vector the model gives it
  }
}

TEST_F(Backfill, NothingPendingNeverLoadsTheModel) {
  auto stored = backfill->embed_pending_chunks();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 0u);
  add_pending("done", "x");
  // Clears the flag without writing a vector, so the flag alone decides what is pending.
  write("UPDATE media_chunks SET needs_embedding = 0");
  EXPECT_EQ(*backfill->embed_pending_chunks(), 0u);
  EXPECT_EQ(factory_calls, 0);
  EXPECT_FALSE(model.ready());
}

TEST_F(Backfill, FortyChunksTakeThreeBatches) {
  for (int i = 0; i < 40; ++i) add_pending("c" + std::to_string(i), "text " + std::to_string(i));
  std::vector<std::size_t> batches;
  // The fourth call finds nothing left and returns 0, after 16 + 16 + 8 = 40.
  for (int i = 0; i < 4; ++i) batches.push_back(*backfill->embed_pending_chunks());
  EXPECT_EQ(batches, (std::vector<std::size_t>{16, 16, 8, 0}));
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(embedded(), 40);
}

TEST_F(Backfill, ChunksThatAlwaysFailDoNotStarveTheRest) {
  for (int i = 0; i < 20; ++i) add_pending("p" + std::to_string(i), "poison " + std::to_string(i));
  for (int i = 0; i < 10; ++i) add_pending("g" + std::to_string(i), "good " + std::to_string(i));

  // Twenty failing chunks are more than a batch of 16, so a batch that restarted at the first
  // pending row would meet the same ones each time.
  EXPECT_EQ(*backfill->embed_pending_chunks(), 0u) << "a batch in which every chunk failed stores nothing";
  // The second batch carries on behind the first 16: the last four failing chunks, then the ten
  // good ones.
  EXPECT_EQ(*backfill->embed_pending_chunks(), 10u) << "the chunks behind the failing ones get their turn";
  EXPECT_EQ(embedded(), 10);
  EXPECT_EQ(pending(), 20);

  // Failed chunks are retried on the next round, and each failure is logged with its id.
  EXPECT_EQ(*backfill->embed_pending_chunks(), 0u);
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "quorvane-core: embed failed for chunk p0: embedding: cannot embed poison 0\n"),
            2);

  // A chunk added later is reached within one round.
  add_pending("late", "late text");
  // With 21 chunks pending and 16 to a batch, the new one may fall in any of the three calls, so
  // only the sum is checked.
  std::size_t stored = 0;
  for (int i = 0; i < 3; ++i) stored += *backfill->embed_pending_chunks();
  EXPECT_EQ(stored, 1u);
  EXPECT_EQ(count("SELECT needs_embedding FROM media_chunks WHERE id = 'late'"), 0);
}

TEST_F(Backfill, RowsChangedWhileEmbeddingAreCountedButLeftAlone) {
  add_pending("deleted", "deleted meanwhile");
  add_pending("cleared", "cleared meanwhile");
  add_pending("normal", "normal");
  // The hook writes through the write connection: this only works because the batch does not
  // hold it while a text is embedded.
  hook = [this](const std::string& text) {
    if (text == "deleted meanwhile") write("DELETE FROM media_chunks WHERE id = 'deleted'");
    if (text == "cleared meanwhile") {
      // Four bytes are used so that an overwrite would show: a vector from the model would make
      // the length 1536.
      write("UPDATE media_chunks SET embedding = x'01020304', needs_embedding = 0 WHERE id = 'cleared'");
    }
  };
  // The result counts chunks embedded, not rows changed: the deleted and the cleared one are
  // included.
  EXPECT_EQ(*backfill->embed_pending_chunks(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_chunks WHERE id = 'deleted'"), 0);
  EXPECT_EQ(count("SELECT length(embedding) FROM media_chunks WHERE id = 'cleared'"), 4);
  EXPECT_EQ(count("SELECT length(embedding) FROM media_chunks WHERE id = 'normal'"), 1536);
}

TEST_F(Backfill, AFailingUpdateEndsTheBatchWithItsError) {
  add_pending("a", "first");
  add_pending("b", "second");
  // ABORT undoes just the update that fired the trigger, so the vector written for 'a' before it
  // survives.
  write("CREATE TRIGGER refuse BEFORE UPDATE ON media_chunks WHEN NEW.id = 'b' BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto stored = backfill->embed_pending_chunks();
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "sqlite: no");
  EXPECT_EQ(count("SELECT needs_embedding FROM media_chunks WHERE id = 'a'"), 0) << "stored vectors stay stored";
}

// The task on the virtual clock: a batch runs as soon as the clock reaches its pause.
class BackfillTask : public Backfill {
 protected:
  // The task is assigned before it starts because a hook may use it during the first batch.
  // Waiting for idle lets the warm-up and that batch finish before anything is checked.
  void start() {
    task = std::make_shared<search::EmbeddingTask>(store(), model, runtime);
    task->start();
    runtime.wait_idle();
  }
  // Moving the clock only makes timers due; the batch itself runs on the workers, so its result
  // can be read after the wait.
  void advance(Clock::duration step) {
    clock.advance(step);
    runtime.wait_idle();
  }
  // The task is stopped before the runtime it schedules on is shut down. A test that did not call
  // start has no task.
  void TearDown() override {
    if (task) task->stop();
    runtime.shutdown();
  }

  // Declared before the runtime, which is built on it and so has to be destroyed first.
  VirtualClock clock;
  TaskRuntime runtime{clock, 2};
  std::shared_ptr<search::EmbeddingTask> task;
};

TEST_F(BackfillTask, BatchesOf16With50MillisecondPausesThenFiveSeconds) {
  for (int i = 0; i < 40; ++i) add_pending("c" + std::to_string(i), "text " + std::to_string(i));
  start();
  EXPECT_EQ(factory_calls, 1) << "chunks exist, so the warm-up loads the model";
  EXPECT_EQ(embedded(), 16);
  // Stopping 1 ms short and then adding it pins the pause to exactly 50 ms, not just at most that.
  advance(49ms);
  EXPECT_EQ(embedded(), 16);
  advance(1ms);
  EXPECT_EQ(embedded(), 32);
  advance(50ms);
  EXPECT_EQ(embedded(), 40);
  advance(50ms);  // this batch finds nothing: the next one is 5 s away

  add_pending("new", "arrives later");
  advance(4999ms);
  EXPECT_EQ(pending(), 1);
  advance(1ms);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(factory_calls, 1);
}

TEST_F(BackfillTask, StoppingEndsTheRunningBatchBeforeItsNextChunk) {
  for (int i = 0; i < 40; ++i) add_pending("c" + std::to_string(i), "text " + std::to_string(i));
  int seen = 0;
  hook = [&](const std::string&) {
    // Called from inside the batch it ends, so the stop cannot wait for that batch. The third
    // chunk is already being embedded and is still stored, which makes 3 and leaves 37.
    if (++seen == 3) task->stop();
  };
  start();
  EXPECT_EQ(embedded(), 3);
  advance(10s);
  EXPECT_EQ(embedded(), 3) << "no batch after the stop";
  EXPECT_EQ(pending(), 37);
}

TEST_F(BackfillTask, EmptyLibraryNeverLoadsTheModelAndPollsEveryFiveSeconds) {
  start();
  EXPECT_EQ(factory_calls, 0);
  advance(15s);
  EXPECT_EQ(factory_calls, 0);
  EXPECT_EQ(clock.pending_timers(), 1u) << "exactly one next batch is scheduled";

  add_pending("c", "first chunk");
  advance(4999ms);
  EXPECT_EQ(pending(), 1);
  advance(1ms);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(factory_calls, 1);
}

TEST_F(BackfillTask, FailedBatchesLogAndPauseTenSeconds) {
  add_pending("c", "some text");
  // With the table gone, both the warm-up's look for chunks and the first batch fail, in that
  // order, giving one log line each.
  write("ALTER TABLE media_chunks RENAME TO media_chunks_away");
  start();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("quorvane: embed model warm-up failed: sqlite: no such table")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("quorvane: embed_pending_chunks failed: sqlite: no such table")) << lines[1];

  write("ALTER TABLE media_chunks_away RENAME TO media_chunks");
  advance(9999ms);
  EXPECT_EQ(pending(), 1);
  advance(1ms);
  EXPECT_EQ(pending(), 0);
}

TEST_F(BackfillTask, FailingModelCreationIsRetriedAfterTenSeconds) {
  add_pending("c", "some text");
  factory_fails = true;
  start();
  EXPECT_EQ(factory_calls, 2) << "the warm-up and the first batch each try";
  factory_fails = false;
  advance(9999ms);
  EXPECT_EQ(pending(), 1);
  // Ten seconds is the pause after a single failure: the failed warm-up does not count towards the
  // doubling, or this would take 20 s.
  advance(1ms);
  EXPECT_EQ(pending(), 0);
}

// Offline, the model download fails batch after batch: the pause doubles from 10 s up to ten
// minutes instead of a retry (and a log line) every 10 s for the life of the process, and one
// batch that works brings the short pauses back.
TEST_F(BackfillTask, FailuresInARowBackOffToTenMinutesAndASuccessResetsThePause) {
  add_pending("c", "some text");
  factory_fails = true;
  start();
  const int tried_at_start = factory_calls;
  std::vector<int> waited_seconds;
  for (int attempt = 0; attempt < 9; ++attempt) {
    const int before = factory_calls;
    int seconds = 0;
    // One-second steps measure each pause to the second; the 3600 limit ends the loop if no retry
    // comes.
    while (factory_calls == before && seconds < 3600) {
      advance(1s);
      ++seconds;
    }
    waited_seconds.push_back(seconds);
  }
  // The seventh pause would double to 640 s and is held at 600.
  EXPECT_EQ(waited_seconds, (std::vector<int>{10, 20, 40, 80, 160, 320, 600, 600, 600}));
  EXPECT_EQ(factory_calls, tried_at_start + 9);

  factory_fails = false;
  // The ninth retry failed as well, so the next one is again 600 s away.
  advance(600s);
  EXPECT_EQ(pending(), 0);
  add_pending("later", "arrives after the network came back");
  // A back-off still in force would leave this chunk waiting for ten minutes.
  advance(5s);
  EXPECT_EQ(pending(), 0) << "after a success the idle pause is 5 s again";

  const search::BackfillPauses pauses;
  EXPECT_EQ(search::pause_after_failures(pauses, 1), 10s);
  // Ten seconds doubled 999 times fits no integer duration, so the result has to stay at the cap
  // for very long runs of failures.
  EXPECT_EQ(search::pause_after_failures(pauses, 1000), 10min);
}

TEST_F(BackfillTask, PoisonChunksCostOneIdlePauseNotTheBacklog) {
  for (int i = 0; i < 16; ++i) add_pending("p" + std::to_string(i), "poison " + std::to_string(i));
  for (int i = 0; i < 4; ++i) add_pending("g" + std::to_string(i), "good " + std::to_string(i));
  start();
  EXPECT_EQ(embedded(), 0);
  // A batch in which each chunk failed still counts as a batch that worked but stored nothing: it
  // gets the 5 s idle pause, not the 10 s failure pause. The next batch then reaches the four good
  // chunks behind the 16.
  advance(5s);
  EXPECT_EQ(embedded(), 4);
  EXPECT_EQ(pending(), 16);
}

}  // namespace
}  // namespace quorvane::testing
