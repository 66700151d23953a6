// Enrichment on request and after a transcription: the guards of generate_enrichment, the events
// of each kind with that kind's count, the outcomes of the transcription hand-off, automatic
// runs of another engine with their title, the pipeline status, and a local run on the tiny GGUF.
#include <gtest/gtest.h>

#include "core/annotations.hpp"
#include "core/library_listing.hpp"
#include "enrichment_fixture.hpp"

namespace quorvane::enrich {
namespace {

using testing::error;
using testing::ok;

// Enrichment is driven through two entrances here, the invoked commands and the triggers_ object,
// and judged by answers, recorded events and what the store holds afterwards. A test first sets up
// what the guards read: the engine, an item with its length, and a transcript. Where a run must
// succeed without a real engine, a FixedEngine's service is put into the app state before the
// trigger. Runs end after the triggering call has returned, so a test waits for an event or for an
// idle runtime before it looks at results.
constexpr const char* kSegments = R"([{"startMs":0,"endMs":4000,"text":"We ship the release on Friday."},)"
                                  R"({"startMs":4000,"endMs":9000,"text":"Ann will send the notes.","speaker":0}])";

class EnrichmentTriggersTest : public EnrichmentTest {};

// The guards run in the order transcript, length, model, and the first failure is the answer. No
// model is present, so an item that passes the first two guards shows it by the model error:
// 119'999 ms stops at the length guard, 120'000 ms gets past it.
TEST_F(EnrichmentTriggersTest, GenerateEnrichmentChecksItsGuardsInOrder) {
  add_item("none", 600'000);
  add_item("blank", 600'000);
  // Three spaces are a stored transcript without words; the guard must treat it like a missing
  // one.
  add_transcript("blank", "   ");
  add_item("short", 119'999);
  add_transcript("short", "words");
  add_item("long", 120'000);
  add_transcript("long", "words");
  // An item without a known length must pass the length guard, or media whose duration was never
  // read could not be enriched.
  add_item("unknown-length", std::nullopt);
  add_transcript("unknown-length", "words");

  struct Case {
    std::string args;
    testing::Answer answer;
  };
  const std::vector<Case> local_cases = {
      {R"({"mediaId":"none"})", error("This clip has no transcript")},
      {R"({"mediaId":"blank"})", error("This clip has no transcript")},
      {R"({"mediaId":"short"})",
       error("This recording is under 2 minutes. AI TL;DR, chapters, and tasks need at least 2 minutes.")},
      {R"({"mediaId":"long"})", error("The AI model isn't downloaded yet")},
      {R"({"mediaId":"unknown-length"})", error("The AI model isn't downloaded yet")},
      {R"({"only":"tasks"})",
       error("invalid args `mediaId` for command `generate_enrichment`: command generate_enrichment missing required "
             "key mediaId")},
  };
  for (const auto& c : local_cases) EXPECT_EQ(invoke("generate_enrichment", c.args), c.answer) << c.args;

  // Another engine has no length or model guard; `only` is matched exactly.
  set_engine("claude", false);
  // The item of 119'999 ms is reused on purpose: reaching the field check proves that the length
  // guard was skipped for this engine.
  EXPECT_EQ(invoke("generate_enrichment", R"({"mediaId":"short","only":"Summary"})"),
            error("unknown enrichment field: Summary"));
  // The answer only says that the run was accepted. The missing engine shows up later, as an error
  // event, so the test has to wait for it.
  EXPECT_EQ(invoke("generate_enrichment", R"({"mediaId":"short","only":"tasks"})"), ok("null"));
  EXPECT_EQ(wait_for_any({"enrich:tasks-error"}), "enrich:tasks-error");
  EXPECT_EQ(events("enrich:tasks-error").at(0)["error"], "the `claude` engine is not available in this build");
  EXPECT_TRUE(events("enrich:summary-started").empty()) << "a tasks run announces only tasks";
}

// An engine of the engines' service that answers with fixed counts and a title.
struct FixedEngine {
  std::string title = "Release planning";
  // Atomic because the callback may run on a worker thread of the runtime while the test thread
  // reads the count.
  std::atomic<int> runs{0};
  // Both the title and the counter are reached through `this`, so a title changed between two runs
  // is used by the next one. The engine must outlive every run that the returned service can
  // start.
  EngineRunService service() {
    return {.engine_fallback = []() -> Result<ResolvedEngineConfig> {
              core::EngineConfig config;
              config.engine = "claude";
              return ResolvedEngineConfig{config, "claude", "claude"};
            },
            .run_enrichment = [this](const std::string&, const ResolvedEngineConfig&, EnrichScope,
                                     bool) -> Result<EnrichOutcome> {
              ++runs;
              // The two numbers differ so that a mix-up shows: 2 must come out as the count of
              // enrich:summary-done and 5 as that of enrich:tasks-done.
              return EnrichOutcome{title, 2, 5};
            }};
  }
};

TEST_F(EnrichmentTriggersTest, EachKindIsDoneWithItsOwnCount) {
  FixedEngine engine;
  app_.state().manage(std::make_shared<EngineRunService>(engine.service()));
  set_engine("claude", false);
  add_item("m", 600'000);
  add_transcript("m", "words");
  ASSERT_EQ(invoke("generate_enrichment", R"({"mediaId":"m"})"), ok("null"));
  // The summary events are read right after this wait without one of their own, so the test also
  // relies on them being sent before enrich:tasks-done.
  ASSERT_EQ(wait_for_any({"enrich:tasks-done"}), "enrich:tasks-done");
  EXPECT_EQ(events("enrich:summary-started").size(), 1u);
  EXPECT_EQ(events("enrich:summary-done").at(0), (nlohmann::json{{"count", 2}, {"mediaId", "m"}}));
  EXPECT_EQ(events("enrich:tasks-done").at(0), (nlohmann::json{{"count", 5}, {"mediaId", "m"}}));
}

TEST_F(EnrichmentTriggersTest, TheTranscriptionHandOffSaysWhatFollows) {
  add_item("m", 600'000);
  add_transcript("m", "words");
  struct Case {
    std::string engine;
    bool auto_summarize;
    std::string text;
    bool has_summary;
    // The codes the table pins down: 0 for the local engine whatever the setting, 1 when another
    // engine will run by itself, 2 when nothing follows because the setting is off, the text is
    // blank or no kind is missing.
    int expected;
  };
  const std::vector<Case> cases = {
      {"local", true, "words", false, 0},  {"local", false, "words", false, 0},
      {"codex", true, "words", false, 1},  {"codex", true, "  ", false, 2},
      {"codex", false, "words", false, 2}, {"cloud", true, "words", true, 1},
  };
  // The rows share one store and one item, so their order counts. A summary saved by a row stays
  // for all later steps; it is saved only in the last row, where the missing tasks alone still
  // give 1.
  for (const auto& c : cases) {
    set_engine(c.engine, c.auto_summarize);
    if (c.has_summary) {
      ASSERT_TRUE(core::save_summary(store(), "m", "s"));
    }
    EXPECT_EQ(triggers_->enrich_after_transcription("m", c.text), c.expected) << c.engine << " " << c.text;
  }
  // The empty list is enough: a stored tasks row counts as existing even with no task in it.
  ASSERT_TRUE(core::insert_annotation(store(), "m", "tasks", "[]", std::nullopt));
  EXPECT_EQ(triggers_->enrich_after_transcription("m", "words"), 2) << "both kinds exist";
  // Without this wait the next check could pass merely because a scheduled run had not started
  // yet.
  runtime_.wait_idle();
  EXPECT_TRUE(events("enrich:summary-started").empty()) << "the local guards (no model) stopped the run quietly";
}

TEST_F(EnrichmentTriggersTest, AnAutomaticRunWritesTheMissingKindsAndItsTitle) {
  FixedEngine engine;
  app_.state().manage(std::make_shared<EngineRunService>(engine.service()));
  set_engine("gemini", true);
  add_item("m", 600'000, "Recording 2024-05-03 09.07.59");
  add_transcript("m", "words");
  // With a summary in place only tasks are missing, so no summary event may appear although the
  // engine also reports a summary count of 2.
  ASSERT_TRUE(core::save_summary(store(), "m", "already there"));

  triggers_->schedule_auto_enrichment("m", false);
  runtime_.wait_idle();
  EXPECT_EQ(engine.runs, 0) << "the user's own diarization is not followed by an enrichment";

  triggers_->schedule_auto_enrichment("m", true);
  runtime_.wait_idle();
  EXPECT_EQ(engine.runs, 1);
  EXPECT_TRUE(events("enrich:summary-started").empty());
  EXPECT_EQ(events("enrich:tasks-done").at(0)["count"], 5);
  // The old title has the form of a generated recording name, which is what allows the run to
  // replace it; the event carries both titles.
  EXPECT_EQ(events("title:autogen").at(0),
            (nlohmann::json{{"mediaId", "m"}, {"newTitle", "Release planning"}, {"oldTitle", "Recording 2024-05-03 09.07.59"}}));
  auto item = core::get_media_item(store(), "m");
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->title, "Release planning");

  // The item is now called "Release planning", no longer a placeholder, so a further title from
  // the engine must not replace it and the event count stays at 1.
  engine.title = "Another";
  triggers_->schedule_auto_enrichment("m", true);
  runtime_.wait_idle();
  EXPECT_EQ(events("title:autogen").size(), 1u) << "only a placeholder is replaced";
}

TEST_F(EnrichmentTriggersTest, PipelineStatusReadsTheSteps) {
  add_item("m", 600'000);
  EXPECT_EQ(invoke("pipeline_status", R"({"mediaId":"m"})"),
            ok(R"({"transcribed":"pending","speakers":"pending","summary":"pending","chapters":"pending","tasks":"pending"})"));
  // The text is empty but one segment exists, and that segment has no speaker, which keeps the
  // speakers step pending.
  add_transcript("m", "", R"([{"startMs":0,"endMs":1,"text":"a"}])");
  ASSERT_TRUE(core::set_speaker_names_json(store(), "m", "{}"));
  // The chapters come from another source than an engine and the list is empty; the step is done
  // all the same, because the row exists.
  ASSERT_TRUE(core::insert_annotation(store(), "m", "chapters", "[]", "yt-dlp"));
  EXPECT_EQ(invoke("pipeline_status", R"({"mediaId":"m"})"),
            ok(R"({"transcribed":"done","speakers":"pending","summary":"pending","chapters":"done","tasks":"pending"})"))
      << "an empty transcript counts as transcribed; an empty name map names no speaker";
  add_item("n", 600'000);
  // A speaker number on a segment is enough for the speakers step, with no name map stored.
  add_transcript("n", "t", R"([{"startMs":0,"endMs":1,"text":"a","speaker":1}])");
  EXPECT_EQ(invoke("pipeline_status", R"({"mediaId":"n"})"),
            ok(R"({"transcribed":"done","speakers":"done","summary":"pending","chapters":"pending","tasks":"pending"})"));
  // An unknown id is no error: every step is simply pending.
  EXPECT_EQ(invoke("pipeline_status", R"({"mediaId":"nothing"})"),
            ok(R"({"transcribed":"pending","speakers":"pending","summary":"pending","chapters":"pending","tasks":"pending"})"));
}

TEST_F(EnrichmentTriggersTest, ALocalRunOnTheTinyModelWritesAllThreeKindsOrNothing) {
  use_tiny_model();
  add_item("m", 600'000);
  add_transcript("m", "We ship the release on Friday. Ann will send the notes.", kSegments);
  ASSERT_EQ(invoke("generate_enrichment", R"({"mediaId":"m"})"), ok("null"));
  // Real inference on the CPU can be slow, hence the long limit. Either event ends the wait, and
  // an empty string means that neither came in time.
  const std::string end = wait_for_any({"enrich:tasks-done", "enrich:tasks-error"}, std::chrono::seconds(600));
  ASSERT_FALSE(end.empty());
  auto summaries = core::list_media_annotations(store(), "m", std::string("summary"));
  auto tasks = core::list_media_annotations(store(), "m", std::string("tasks"));
  ASSERT_TRUE(summaries && tasks);
  if (end == "enrich:tasks-error") {
    // Random weights may run out of budget before the JSON closes: then the reply is refused.
    const std::string text = events("enrich:tasks-error").at(0)["error"];
    EXPECT_TRUE(text.starts_with("summary JSON parse: ") || text.starts_with("task JSON parse: ")) << text;
    return;
  }
  ASSERT_EQ(summaries->size(), 1u);
  EXPECT_EQ(summaries->front().model, "qwen2.5-1.5b-instruct");
  ASSERT_EQ(tasks->size(), 1u);
  const auto items = nlohmann::json::parse(tasks->front().content_json);
  // The event's count must equal the length of the stored array, whatever the random weights
  // produced: three stored tasks need a count of 3.
  EXPECT_EQ(events("enrich:tasks-done").at(0)["count"], items.size());
}

}  // namespace
}  // namespace quorvane::enrich
