// The enrichment run of the command-line and cloud engines over a real store: the engine input
// and prompt extras, the fall-back decision with its event and log line, the retry rules, the
// write order and labels, and a run started by generate_enrichment with the fake claude.
#include <gtest/gtest.h>

#include "core/annotations.hpp"
#include "enrich/enrichment_fixture.hpp"
#include "enrich/enrichment_run.hpp"
#include "enrich/fake_cli.hpp"
#include "enrich/fake_provider.hpp"
#include "support/log_capture.hpp"

namespace quorvane::enrich {
namespace {

using namespace std::chrono_literals;
using fakes::FakeTools;
using fakes::good_reply;

// Runs enrichment with command-line tools and a cloud provider whose answers the tests script,
// then checks what reached the tool and what was stored. A test adds a talk, installs a tool,
// writes its reply, calls run and reads the live annotations back with SQL. The options are shared
// by all runs of one test and may be changed between them. The last test goes through the
// dispatcher and the triggers instead, so it has to wait for events before it reads the store.
constexpr const char* kSegments =
    R"([{"startMs":0,"endMs":4000,"text":"  Welcome everyone. ","speaker":1},)"
    R"({"startMs":4000,"endMs":5000,"text":"   "},)"
    R"({"startMs":5000,"endMs":9000,"text":"Ana, send the deck.","speaker":0},)"
    R"({"startMs":9000,"endMs":12000,"text":"No speaker here."}])";

class EnrichmentRunTest : public EnrichmentTest {
 protected:
  void SetUp() override {
    EnrichmentTest::SetUp();
    // The folder is looked up when a run needs it and lies under the test's own home, so runs
    // leave nothing elsewhere.
    options_.scratch_dir = [this]() -> Result<std::filesystem::path> { return home_.root() / "cli-scratch"; };
    options_.cli_limit = quorvane::testing::scaled(60s);
  }

  // The configured and the effective engine are given the same name, so a run uses this engine
  // directly, without the fall-back decision.
  ResolvedEngineConfig engine(const std::string& name) {
    core::EngineConfig config;
    config.engine = name;
    return {config, name, name};
  }

  // options_ is passed as it stands at the call, so a change to the time limit or the cloud
  // settings applies from the next run.
  Result<EnrichOutcome> run(const std::string& media_id, const ResolvedEngineConfig& engine,
                            EnrichScope scope = EnrichScope::All, bool chapters_requested = false) {
    return run_enrichment(app_, store(), media_id, engine, scope, chapters_requested, options_);
  }

  // Live annotations of the item as "kind:model", in the order they were written.
  std::string annotations(const std::string& media_id) {
    // The inner query fixes the row order before the names are joined. A kind that is written
    // again gets a new row and so moves to the end, which lets the tests tell a rewrite from a row
    // left alone. With no live rows group_concat gives NULL, which becomes an empty string.
    return text("SELECT group_concat(kind || ':' || model, ',') FROM (SELECT kind, model FROM media_annotations "
                "WHERE media_id = '" + media_id + "' AND deleted_at IS NULL ORDER BY rowid)")
        .value_or("");
  }

  // The data is untidy on purpose, so one talk covers several rules: a language code in capitals
  // with a trailing space, a name with spaces around it, a blank name, a blank segment and a
  // segment with no speaker.
  void add_talk(const std::string& id) {
    add_item(id, 600'000);
    add_transcript(id, "plain text", kSegments, "EN ");
    exec("UPDATE transcripts SET speaker_names_json = '{\"0\":\"  Ana \",\"1\":\"   \"}' WHERE media_id = '" + id + "'");
    exec("UPDATE media_items SET created_at = '2024-05-03 14:22:10' WHERE id = '" + id + "'");
  }

  EngineRunOptions options_;
  FakeTools tools_{home_};
};

TEST_F(EnrichmentRunTest, TheEngineSeesTimedLinesWithSpeakerNamesAndTheExtras) {
  add_talk("talk");
  tools_.install("claude");
  tools_.write("claude.stdout", R"({"structured_output":)" + good_reply() + "}");
  ASSERT_TRUE(run("talk", engine("claude")));
  // The whole input is compared, so a changed word or blank line fails. "EN " becomes English,
  // only the date of created_at is used, and speaker 1 with its blank name is shown as "Speaker
  // 2". The blank segment at 4000 leaves no line, and the segment without a speaker has no name
  // before its text.
  EXPECT_EQ(tools_.read("claude.stdin"),
            "Output language: English. Write the title, summary, EVERY chapter title and EVERY task in English and in "
            "no other language. Do not translate and do not switch languages between fields.\n\n"
            "This recording was made on 2024-05-03. Resolve a task's due date to a YYYY-MM-DD calendar date relative "
            "to it.\n\n"
            "Speakers in this recording: Ana, Speaker 2. Use only these names, or \"Both\" for the whole call, for a "
            "task's assigner and assignee.\n\n"
            "Transcript:\n"
            "[0] Speaker 2: Welcome everyone.\n[5000] Ana: Ana, send the deck.\n[9000] No speaker here.");

  // Without segments the plain text goes, with no speakers sentence; an unknown language and a
  // missing item add nothing.
  EXPECT_EQ(engine_input("plain text", {}, nlohmann::json::object()), "plain text");
  // When no sentence applies the result is no value rather than an empty text: "en-US" is not a
  // known code, and below, a creation time that is not a date gives no date sentence.
  EXPECT_EQ(prompt_extras("en-US", std::nullopt, {}, nlohmann::json::object()), std::nullopt);
  EXPECT_EQ(prompt_extras(std::nullopt, "yesterday at noon", {}, nlohmann::json::object()), std::nullopt);
}

TEST_F(EnrichmentRunTest, SummaryChaptersAndTasksAreWrittenInOrderWithTheEnginesLabel) {
  add_talk("talk");
  tools_.install("claude");
  // The cost is logged with four decimals, so 0.01234 shows as $0.0123.
  tools_.write("claude.stdout", R"({"structured_output":)" + good_reply() + R"(,"total_cost_usd":0.01234})");
  quorvane::testing::LogCapture log;
  auto outcome = run("talk", engine("claude"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->title, "Quarterly plan");
  EXPECT_EQ(outcome->chapters, 2u);
  EXPECT_EQ(outcome->tasks, 1u);
  EXPECT_EQ(annotations("talk"), "summary:claude-cli,chapters:claude-cli,tasks:claude-cli");
  const auto lines = log.lines();
  EXPECT_NE(std::ranges::find(lines, "[enrich] talk: claude wrote 2 chapter(s), 1 task(s) ($0.0123)\n"), lines.end());

  // Chapters that came with a downloaded video stay unless chapters were asked for; a tasks run
  // leaves the summary alone.
  add_talk("video");
  // The row's model label, "yt-dlp", marks these chapters as having come with the video rather
  // than from an engine.
  ASSERT_TRUE(core::insert_annotation(store(), "video", "chapters", R"([{"id":"c1","startMs":0,"title":"Intro"}])", "yt-dlp"));
  ASSERT_TRUE(run("video", engine("claude")));
  EXPECT_EQ(annotations("video"), "chapters:yt-dlp,summary:claude-cli,tasks:claude-cli");
  auto tasks_only = run("video", engine("claude"), EnrichScope::Tasks);
  ASSERT_TRUE(tasks_only);
  // The scripted reply still holds two chapters; the count covers what was written, not what the
  // engine sent.
  EXPECT_EQ(tasks_only->chapters, 0u);
  ASSERT_TRUE(run("video", engine("claude"), EnrichScope::SummaryAndChapters, true));
  // Summary and chapters were written again in this run, so they now follow the untouched tasks,
  // and the downloaded chapters have been replaced.
  EXPECT_EQ(annotations("video"), "tasks:claude-cli,summary:claude-cli,chapters:claude-cli");
}

// A runaway reply (a tool that writes megabytes) leaves capped fields in the row and the search
// index, never the whole reply.
TEST_F(EnrichmentRunTest, ARunawayReplyIsCutToTheFieldLimits) {
  add_talk("talk");
  std::string words;
  while (words.size() < 10'000'000) words += "lorem ipsum ";
  const std::string long_line(10'000, 'x');
  nlohmann::json reply = {{"title", "Big"}, {"summary", words}, {"chapters", nlohmann::json::array()},
                          {"tasks", nlohmann::json::array()}};
  reply["chapters"].push_back({{"start_ms", 0}, {"title", long_line}});
  // The leading number makes each text different. Identical tasks would be dropped as repeats, and
  // the limit on their count would go untested.
  for (int i = 0; i < 500; ++i) reply["tasks"].push_back({{"text", std::to_string(i) + " " + long_line}});
  tools_.install("claude");
  tools_.write("claude.stdout", nlohmann::json{{"structured_output", reply}}.dump());
  auto outcome = run("talk", engine("claude"));
  ASSERT_TRUE(outcome) << outcome.error();

  const auto content = [&](const std::string& kind) {
    return nlohmann::json::parse(*text("SELECT content_json FROM media_annotations WHERE media_id = 'talk' AND kind = '" +
                                       kind + "' AND deleted_at IS NULL"));
  };
  // The limits are in characters, and the ellipsis takes three bytes, so size() would give too
  // high a number.
  const auto chars = [](const std::string& text) {
    return std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  };
  const std::string summary = content("summary")["text"];
  EXPECT_LE(chars(summary), static_cast<std::ptrdiff_t>(kSummaryCharLimit));
  // The cut goes back to the last space, and the repeated words have five letters, so the result
  // falls only a few characters short of the limit. A much shorter summary would mean too much was
  // thrown away.
  EXPECT_GT(chars(summary), static_cast<std::ptrdiff_t>(kSummaryCharLimit) - 12);
  EXPECT_TRUE(summary.ends_with("lorem…")) << "cut after a whole word: " << summary.substr(summary.size() - 20);
  // A single word of 10,000 characters has no space to cut at, so it fills the limit exactly,
  // ellipsis included.
  EXPECT_EQ(chars(content("chapters")[0]["title"].get<std::string>()), static_cast<std::ptrdiff_t>(kChapterTitleCharLimit));
  const auto tasks = content("tasks");
  EXPECT_EQ(tasks.size(), kTaskLimit);
  EXPECT_EQ(chars(tasks[0]["text"].get<std::string>()), static_cast<std::ptrdiff_t>(kTaskTextCharLimit));
  EXPECT_LT(count("SELECT length(transcript) FROM media_fts WHERE media_id = 'talk'"), 3000);
}

TEST_F(EnrichmentRunTest, CodexAndGeminiGetOneRetryAndClaudeNone) {
  add_talk("talk");
  for (const char* tool : {"claude", "codex", "gemini"}) tools_.install(tool);
  tools_.write("claude.stdout", "I would rather chat.");
  // The number at the end picks the call that gets this reply. The first is JSON without the
  // required fields and the second is not JSON at all, so both attempts fail for different
  // reasons.
  tools_.write("codex.outfile.1", R"({"title":"only a title"})");
  tools_.write("codex.outfile.2", "still prose");
  tools_.write("gemini.mode", "hang");

  auto claude = run("talk", engine("claude"));
  ASSERT_FALSE(claude);
  EXPECT_EQ(claude.error(), "`claude` returned output that did not match the schema: no JSON object in stdout");
  EXPECT_EQ(tools_.calls("claude"), 1);

  auto codex = run("talk", engine("codex"));
  ASSERT_FALSE(codex);
  // The error is that of the second attempt; the first would have named a missing field.
  EXPECT_EQ(codex.error(), "`codex` returned output that did not match the schema: no JSON object in the reply");
  EXPECT_EQ(tools_.calls("codex"), 2);
  // The retry tells the tool why its previous reply was refused, and the last input it received
  // shows that.
  EXPECT_NE(tools_.read("codex.stdin").find("Your previous reply could not be parsed: "), std::string::npos);

  // The tool hangs, so a short limit keeps the test quick. Running out of time is not retried: one
  // call is counted, although a reply that cannot be read would have earned a second.
  options_.cli_limit = quorvane::testing::scaled(1s);
  auto gemini = run("talk", engine("gemini"));
  ASSERT_FALSE(gemini);
  EXPECT_EQ(gemini.error(), "`gemini` ran past its time budget and was terminated");
  EXPECT_EQ(tools_.calls("gemini"), 1);
  // None of the three failed runs left a partial row behind.
  EXPECT_EQ(annotations("talk"), "");

  // A second codex answer that reads is the run's result.
  options_.cli_limit = quorvane::testing::scaled(60s);
  // The call count carries on from the two calls above, so this run makes calls 3 and 4. Only call
  // 4 has a good reply, which makes the run succeed on its retry.
  tools_.write("codex.outfile.4", good_reply());
  auto retried = run("talk", engine("codex"));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(tools_.calls("codex"), 4);
  EXPECT_EQ(annotations("talk"), "summary:codex-cli,chapters:codex-cli,tasks:codex-cli");
}

TEST_F(EnrichmentRunTest, RunsThatCannotStartFailBeforeAnyToolIsAsked) {
  tools_.install("claude");
  add_item("none", 600'000);
  add_item("blank-segments", 600'000);
  // Segments are present but hold only blanks, and the plain text does not stand in for them, so
  // the clip counts as having no transcript.
  add_transcript("blank-segments", "plain text is not used", R"([{"startMs":0,"text":"  "}])");
  add_talk("talk");
  auto api_key_mode = engine("claude");
  api_key_mode.config.claudeAuthMode = "apiKey";
  // A key of spaces counts as no key, and the run ends with the sign-in message before claude is
  // started.
  api_key_mode.config.anthropicApiKey = "   ";
  auto missing_path = engine("codex");
  missing_path.config.cliPaths.codex = (home_.root() / "nowhere" / "codex").string();

  EXPECT_EQ(run("none", engine("claude")).error(), "This clip has no transcript");
  EXPECT_EQ(run("blank-segments", engine("claude")).error(), "This clip has no transcript");
  EXPECT_EQ(run("talk", api_key_mode).error(), "`claude` is not signed in — run `claude /login`");
  EXPECT_EQ(run("talk", missing_path).error(), "`codex` is not installed");
  EXPECT_EQ(run("talk", engine("local")).error(),
            "could not start the CLI: internal: the local engine was routed to the CLI enrichment path");
  // Claude is installed, so a count of 0 shows that the checks stopped the runs and not a missing
  // tool.
  EXPECT_EQ(tools_.calls("claude"), 0);
}

TEST_F(EnrichmentRunTest, AMissingToolOrIncompleteCloudSettingsFallBackToLocal) {
  tools_.install("gemini");
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string effective;
  };
  // The engine setting has to come first in each case, because the loop takes the configured name
  // from the first pair. Only gemini is installed, so it is the one tool that stays in effect.
  const Case cases[] = {
      {{{"enrich_engine", "gemini"}}, "gemini"},
      {{{"enrich_engine", "codex"}}, "local"},
      {{{"enrich_engine", "claude"}, {"enrich_path_claude", "/nowhere/claude"}}, "local"},
      {{{"enrich_engine", "cloud"}, {"enrich_cloud_provider", "openAi"}}, "local"},  // no key
      {{{"enrich_engine", "local"}}, "local"},
  };
  for (const auto& c : cases) {
    // Settings outlive a case, so a path or provider from the one before would otherwise change
    // the next result.
    exec("DELETE FROM app_meta WHERE key LIKE 'enrich_%'");
    for (const auto& [key, value] : c.settings) ASSERT_TRUE(core::set_meta(store(), key, value));
    // Delivered events pile up over the whole test, so each case compares the count with the one
    // taken before it.
    const std::size_t earlier = events("enrich:engine-fallback").size();
    quorvane::testing::LogCapture log;
    auto resolved = engine_fallback(app_, store(), options_);
    ASSERT_TRUE(resolved) << resolved.error();
    const std::string configured = c.settings.front().second;
    EXPECT_EQ(resolved->configured_engine, configured);
    EXPECT_EQ(resolved->effective_engine, c.effective) << configured;
    // Configuring "local" and getting "local" is no fall-back, so that case expects no event.
    const bool fell_back = c.effective != configured;
    const auto fallbacks = events("enrich:engine-fallback");
    ASSERT_EQ(fallbacks.size() - earlier, fell_back ? 1u : 0u) << configured;
    if (fell_back) {
      EXPECT_EQ(fallbacks.back(), nlohmann::json({{"configured", configured}}));
      const auto lines = log.lines();
      EXPECT_NE(std::ranges::find(lines, "[enrich] `" + configured + "` is no longer installed — falling back to the local model\n"),
                lines.end());
    }
  }
}

TEST_F(EnrichmentRunTest, TheCloudEngineWritesWithItsProvidersLabel) {
  fakes::FakeProvider provider;
  options_.cloud = provider.options();
  add_talk("talk");
  auto cloud = engine("cloud");
  cloud.config.cloudProvider = "custom";
  cloud.config.cloudBaseUrl = provider.url("/v1");
  cloud.config.cloudApiKey = "sk-local";

  provider.reply(200, nlohmann::json({{"content", {{{"type", "text"}, {"text", "no json here"}}}}}).dump());
  EXPECT_EQ(run("talk", cloud).error(), "the cloud model returned output that did not match the schema: no JSON object in the reply");
  // The provider's message repeats the key, and the error shown to the user must have it replaced.
  provider.reply(401, R"({"error":{"message":"wrong key sk-local"}})");
  EXPECT_EQ(run("talk", cloud).error(), "the provider returned HTTP 401: wrong key <redacted>");
  provider.reply(200, nlohmann::json({{"choices", {{{"message", {{"content", good_reply()}}}}}}}).dump());
  ASSERT_TRUE(run("talk", cloud));
  // The label joins "cloud-" with the provider's name. Only the third run appears, so the two
  // failed ones stored nothing.
  EXPECT_EQ(annotations("talk"), "summary:cloud-custom,chapters:cloud-custom,tasks:cloud-custom");
}

TEST_F(EnrichmentRunTest, RequestedAndAutomaticRunsUseTheChosenTool) {
  // The service gets its own copy of options_, so later changes to the member would not reach runs
  // started by the command or the triggers.
  app_.state().manage(std::make_shared<EngineRunService>(
      engine_run_service(app_, shared_store_, std::make_shared<EngineRunOptions>(options_))));
  add_talk("talk");
  tools_.install("claude");
  tools_.write("claude.stdout", R"({"structured_output":)" + good_reply() + "}");
  set_engine("claude", false);
  // The command answers null without reporting the outcome, which arrives as events; the store is
  // read only after them.
  EXPECT_EQ(invoke("generate_enrichment", R"({"mediaId":"talk"})"), quorvane::testing::ok("null"));
  // Waiting for the error event as well ends a failed run at once instead of at the time limit.
  ASSERT_EQ(wait_for_any({"enrich:tasks-done", "enrich:tasks-error"}), "enrich:tasks-done");
  // For the summary event the count is the number of chapters, two in the scripted reply.
  EXPECT_EQ(events("enrich:summary-done").at(0)["count"], 2);
  EXPECT_EQ(events("enrich:tasks-done").at(0)["count"], 1);
  EXPECT_EQ(annotations("talk"), "summary:claude-cli,chapters:claude-cli,tasks:claude-cli");

  // Once speakers are attached, the automatic run writes what is missing and the reply's title
  // replaces the placeholder.
  add_item("auto", 600'000, "Recording 2024-05-03 14.22.10");
  add_transcript("auto", "plain text", kSegments, "en");
  set_engine("claude", true);
  triggers_->schedule_auto_enrichment("auto", true);
  // Events from the first run are still in the list, so waiting for tasks-done would return at
  // once. A title event has not occurred before, so it can only belong to this item.
  ASSERT_EQ(wait_for_any({"title:autogen"}), "title:autogen");
  EXPECT_EQ(events("title:autogen").at(0),
            nlohmann::json({{"mediaId", "auto"}, {"oldTitle", "Recording 2024-05-03 14.22.10"}, {"newTitle", "Quarterly plan"}}));
  EXPECT_EQ(annotations("auto"), "summary:claude-cli,chapters:claude-cli,tasks:claude-cli");
}

}  // namespace
}  // namespace quorvane::enrich
