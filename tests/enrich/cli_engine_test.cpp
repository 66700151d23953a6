// The AI command-line tools through their fakes: detection, the login shell's PATH, the exact
// command lines, environments and inputs, the reply envelopes, failures and time limits.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/store_fixture.hpp"
#include "enrich/cli_detection.hpp"
#include "enrich/cli_enrichment.hpp"
#include "enrich/fake_cli.hpp"
#include "runtime/text.hpp"
#include "support/time_scale.hpp"

namespace quorvane::enrich {
namespace {

using namespace std::chrono_literals;
using fakes::FakeTools;
using fakes::good_reply;
namespace fs = std::filesystem;

bool process_gone(pid_t pid) {
  for (int i = 0; i < 5000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class CliEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = home_.root() / "scratch";
    fs::create_directories(scratch_);
  }

  CliRun run_of(CliEngine engine, std::string transcript = "[0] hello\n[5000] Ana: send the deck") {
    CliRun run;
    run.engine = engine;
    run.program = tools_.install(cli_engine_name(engine)).string();
    run.transcript = std::move(transcript);
    run.scratch = scratch_;
    run.limit = quorvane::testing::scaled(60s);
    return run;
  }

  std::string failure_of(const CliRun& run) {
    auto reply = run_cli_enrichment(run);
    EXPECT_FALSE(reply) << "expected a failure";
    return reply ? std::string() : failure_text(reply.error());
  }

  quorvane::testing::TempHome home_;
  FakeTools tools_{home_};
  fs::path scratch_;
};

TEST_F(CliEngineTest, SearchFoldersAreAbsoluteDistinctAndInOrder) {
  const auto dirs = search_dirs_from({"/opt/a:/opt/a/::bin:.:/opt//b", "/login/x:/opt/b/", "/home/u"});
  const std::vector<fs::path> expected = {
      "/opt/a", "/opt/b", "/login/x", "/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin",
      "/home/u/.local/bin", "/home/u/.bun/bin", "/home/u/.claude/local", "/home/u/.npm-global/bin",
  };
  EXPECT_EQ(dirs, expected);
  EXPECT_EQ(search_dirs_from({std::nullopt, std::nullopt, std::nullopt}).size(), 3u);
}

TEST_F(CliEngineTest, ConfiguredPathOrTheFirstAnsweringCandidate) {
  // A configured path is trimmed and decides alone, even when the tool is also on the PATH.
  const auto elsewhere = FakeTools::install_at(home_.root() / "opt", "claude");
  tools_.install("claude");
  core::CliPaths paths;
  paths.claude = "  " + elsewhere.string() + "\t";
  auto found = resolve_cli_engine(CliEngine::Claude, paths);
  EXPECT_TRUE(found.installed);
  EXPECT_EQ(found.path, elsewhere.string());
  EXPECT_EQ(found.version, "claude 1.2.3 (fake)");

  tools_.write("claude.version", "fails");
  found = resolve_cli_engine(CliEngine::Claude, paths);
  EXPECT_FALSE(found.installed);
  EXPECT_EQ(found.path, std::nullopt);
  EXPECT_EQ(found.version, std::nullopt);

  // A tool whose first version line is empty does not answer.
  tools_.write("gemini.version", "blank-first-line");
  tools_.install("gemini");
  EXPECT_FALSE(resolve_cli_engine(CliEngine::Gemini, {}).installed);

  // The search passes over a folder and a file without execute bits; a link to an executable
  // qualifies.
  const fs::path first = home_.root() / "first", second = home_.root() / "second", third = home_.root() / "third";
  fs::create_directories(first / "codex");
  FakeTools::install_at(second, "codex");
  fs::permissions(second / "codex", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(third);
  fs::create_symlink(tools_.install("codex"), third / "codex");
  home_.set("PATH", first.string() + ":" + second.string() + ":" + third.string() + ":/usr/bin:/bin");
  auto codex = resolve_cli_engine(CliEngine::Codex, {});
  ASSERT_TRUE(codex.installed);
  EXPECT_EQ(codex.path, (third / "codex").string());
}

TEST_F(CliEngineTest, AVersionQueryThatHangsEndsAtItsLimit) {
  tools_.install("claude");
  tools_.write("claude.version", "hangs");
  const auto started = std::chrono::steady_clock::now();
  const auto status = resolve_cli_engine(CliEngine::Claude, {}, 300ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(status.installed);
  // It waited out its limit and then gave up: the tool itself hangs for ten minutes.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, quorvane::testing::scaled(20s));
}

TEST_F(CliEngineTest, TheLoginShellsPathLiesBetweenTheMarkers) {
  const fs::path shells = home_.root() / "shells";
  fs::create_directories(shells / "begin-only");
  fs::create_directories(shells / "slow");
  auto write_shell = [](const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  };
  write_shell(shells / "bash",
              "echo 'Welcome!'; [ \"$1\" = -ilc ] && [ \"$TERM\" = dumb ] && "
              "printf 'motd__QO_PATH_BEGIN__ /login/bin:/opt/x \\n__QO_PATH_END__tail'");
  write_shell(shells / "begin-only" / "zsh", "printf '__QO_PATH_BEGIN__/login/bin'");
  write_shell(shells / "slow" / "bash", "exec sleep 30");
  write_shell(shells / "tcsh", "touch \"$HOME/tcsh-started\"; echo __QO_PATH_BEGIN__/x__QO_PATH_END__");

  EXPECT_EQ(ask_login_shell_path((shells / "bash").string()), "/login/bin:/opt/x");
  EXPECT_EQ(ask_login_shell_path((shells / "begin-only" / "zsh").string()), std::nullopt);
  EXPECT_EQ(ask_login_shell_path((shells / "slow" / "bash").string(), 300ms), std::nullopt);
  EXPECT_EQ(ask_login_shell_path((shells / "tcsh").string()), std::nullopt);
  EXPECT_FALSE(fs::exists(home_.home() / "tcsh-started"));
}

TEST_F(CliEngineTest, EachToolGetsItsArgumentsInputAndEnvironment) {
  // Neither the app's own key nor its other secrets reach a tool that is not meant to see them.
  home_.set("ANTHROPIC_API_KEY", "app-env-key");
  home_.set("AWS_SECRET_ACCESS_KEY", "unrelated-secret");
  home_.set("OPENAI_API_KEY", "openai-key");
  const std::string schema(kEnrichmentReplySchema), system(kEnrichmentSystemPrompt);

  for (const std::string mode : {"subscription", "apiKey"}) {
    CliRun run = run_of(CliEngine::Claude);
    run.config.claudeAuthMode = mode;
    run.config.anthropicApiKey = "sk-ant-configured";
    run.prompt_extras = "\n\nSpeakers in this recording: Ana.";
    tools_.write("claude.stdout", R"({"structured_output":)" + good_reply() + "}");
    ASSERT_TRUE(run_cli_enrichment(run)) << mode;
    std::vector<std::string> expected = {"-p", "--output-format", "json", "--json-schema", schema, "--system-prompt",
                                         system, "--permission-mode", "dontAsk", "--allowedTools", ""};
    if (mode == "apiKey") expected.insert(expected.begin(), "--bare");
    EXPECT_EQ(tools_.argv("claude"), expected) << mode;
    EXPECT_EQ(tools_.env("claude", "ANTHROPIC_API_KEY"),
              mode == "apiKey" ? std::optional<std::string>("sk-ant-configured") : std::nullopt);
    EXPECT_EQ(tools_.env("claude", "AWS_SECRET_ACCESS_KEY"), std::nullopt);
    EXPECT_EQ(tools_.env("claude", "OPENAI_API_KEY"), std::nullopt);
    EXPECT_EQ(tools_.env("claude", "HOME"), home_.home().string());
    EXPECT_TRUE(tools_.env("claude", "PATH").value_or("").starts_with(tools_.bin().string() + ":"));
    EXPECT_EQ(tools_.read("claude.cwd"), scratch_.string() + "\n");
    EXPECT_EQ(tools_.read("claude.stdin"),
              "Speakers in this recording: Ana.\n\nTranscript:\n[0] hello\n[5000] Ana: send the deck");
  }

  // codex and gemini read the whole prompt from standard input: nothing of the transcript is on
  // their command line.
  CliRun codex = run_of(CliEngine::Codex);
  tools_.write("codex.outfile", good_reply());
  ASSERT_TRUE(run_cli_enrichment(codex));
  const auto codex_args = tools_.argv("codex");
  ASSERT_EQ(codex_args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(codex_args.begin(), codex_args.begin() + 6),
            (std::vector<std::string>{"exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check", "-o"}));
  EXPECT_TRUE(fs::path(codex_args[6]).filename().string().starts_with("quorvane-codex-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(fs::path(codex_args[6]).parent_path(), scratch_);
  EXPECT_EQ(codex_args[7], "-");
  EXPECT_EQ(tools_.read("codex.stdin"), single_prompt(codex));
  EXPECT_EQ(tools_.env("codex", "OPENAI_API_KEY"), "openai-key");
  EXPECT_EQ(tools_.env("codex", "ANTHROPIC_API_KEY"), std::nullopt);

  CliRun gemini = run_of(CliEngine::Gemini);
  tools_.write("gemini.stdout", nlohmann::json({{"response", "Here it is: " + good_reply()}}).dump());
  ASSERT_TRUE(run_cli_enrichment(gemini));
  EXPECT_EQ(tools_.argv("gemini"),
            (std::vector<std::string>{"-p", "Follow the instructions above and reply with the JSON object only.",
                                      "--output-format", "json", "--approval-mode", "default"}));
  const std::string prompt = tools_.read("gemini.stdin");
  EXPECT_TRUE(prompt.starts_with(system + "\n\nReturn ONLY a JSON object matching this schema, with no surrounding text:\n" +
                                 schema + "\n\nTranscript:\n[0] hello"));
}

TEST_F(CliEngineTest, PromptsAreCutOnACharacterBoundaryAndClaudeGetsTheWholeTranscript) {
  std::string transcript;
  while (transcript.size() < 200'000) transcript += "[1000] Grüße aus Köln — ";
  CliRun codex = run_of(CliEngine::Codex, transcript);
  const std::string prompt = single_prompt(codex);
  EXPECT_LE(prompt.size(), kPromptCap);
  EXPECT_GT(prompt.size(), kPromptCap - 4);  // as long as fits: the cut backs off less than a character
  EXPECT_TRUE(prompt.ends_with("\n[transcript truncated]"));
  EXPECT_TRUE(is_valid_utf8(prompt));

  // With a retry note and the extras, still within the cap; a short transcript goes whole.
  codex.retry_note = retry_note("missing field `tasks`");
  codex.prompt_extras = "\n\nOutput language: German.";
  EXPECT_LE(single_prompt(codex).size(), kPromptCap);
  EXPECT_NE(single_prompt(codex).find("could not be parsed: missing field `tasks`. Return ONLY valid JSON"), std::string::npos);
  EXPECT_EQ(fit_transcript("short", 10), "short");
  EXPECT_EQ(fit_transcript("short", kPromptCap), "\n[transcript truncated]");

  tools_.write("codex.outfile", good_reply());
  ASSERT_TRUE(run_cli_enrichment(codex));
  EXPECT_EQ(tools_.read("codex.stdin"), single_prompt(codex));

  CliRun claude = run_of(CliEngine::Claude, transcript);
  tools_.write("claude.stdout", R"({"structured_output":)" + good_reply() + "}");
  ASSERT_TRUE(run_cli_enrichment(claude));
  EXPECT_EQ(tools_.read("claude.stdin"), transcript);  // no extras: no header either

  // A blank transcript: the prompt ends with what came before it.
  CliRun blank = run_of(CliEngine::Gemini, "  \n");
  blank.prompt_extras = "\n\nThis recording was made on 2024-05-03.";
  EXPECT_TRUE(single_prompt(blank).ends_with("}\n\nThis recording was made on 2024-05-03."));
  CliRun blank_claude = run_of(CliEngine::Claude, " ");
  blank_claude.prompt_extras = "\n\nThis recording was made on 2024-05-03.";
  EXPECT_EQ(claude_input(blank_claude), "This recording was made on 2024-05-03.");
}

TEST_F(CliEngineTest, RepliesAreReadFromEachToolsEnvelope) {
  struct Case {
    CliEngine engine;
    std::string file;     // which canned output
    std::string content;
    std::string failure;  // empty: success
  };
  const std::string good = good_reply();
  const Case cases[] = {
      {CliEngine::Claude, "stdout", "log line\n{\"structured_output\":" + good + ",\"total_cost_usd\":0.01234}", ""},
      {CliEngine::Claude, "stdout", "no envelope at all",
       "`claude` returned output that did not match the schema: no JSON object in stdout"},
      {CliEngine::Claude, "stdout", R"({"structured_output":{"title":"x"}})",
       "`claude` returned output that did not match the schema: structured_output: "},
      {CliEngine::Claude, "stdout", R"({"result":"  I could not do that.  "})",
       "`claude` returned output that did not match the schema: I could not do that."},
      {CliEngine::Claude, "stdout", R"({"type":"result"})",
       "`claude` returned output that did not match the schema: envelope carries no `structured_output`"},
      {CliEngine::Claude, "stdout", R"({"result":"Credit balance is too low"})",
       "`claude` is out of credit. Top it up, or pick another engine in Settings → Models."},
      {CliEngine::Codex, "outfile", "Sure! {\"title\":\"no tasks\"} and then " + good, ""},
      {CliEngine::Codex, "none", "", "`codex` returned output that did not match the schema: could not read the output file: "},
      {CliEngine::Codex, "outfile", "{ never closed " + good,
       "`codex` returned output that did not match the schema: no JSON object in the reply"},
      {CliEngine::Gemini, "stdout", nlohmann::json({{"response", "```json\n" + good + "\n```"}}).dump(), ""},
      {CliEngine::Gemini, "stdout", R"({"error":"nope"})",
       "`gemini` returned output that did not match the schema: envelope carries no `response`"},
      {CliEngine::Gemini, "stdout", R"({"a":1,"a":2})", "`gemini` returned output that did not match the schema: envelope: "},
  };
  for (const auto& c : cases) {
    const std::string tool(cli_engine_name(c.engine));
    fs::remove(tools_.dir() / (tool + ".stdout"));
    fs::remove(tools_.dir() / (tool + ".outfile"));
    if (c.file != "none") tools_.write(tool + "." + c.file, c.content);
    auto reply = run_cli_enrichment(run_of(c.engine));
    if (c.failure.empty()) {
      ASSERT_TRUE(reply) << c.content << ": " << failure_text(reply.error());
      EXPECT_EQ(reply->enrichment.title, "Quarterly plan");
      EXPECT_EQ(reply->enrichment.tasks.size(), 1u);
      EXPECT_EQ(reply->cost_usd.has_value(), c.engine == CliEngine::Claude);
    } else {
      ASSERT_FALSE(reply) << c.content;
      EXPECT_TRUE(failure_text(reply.error()).starts_with(c.failure)) << failure_text(reply.error());
    }
  }
  // codex's reply file never stays behind.
  for (const auto& entry : fs::directory_iterator(scratch_)) ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(CliEngineTest, FailedExitsAreSignInUsageLimitOrTheirExitCode) {
  home_.set("TZ", "UTC");
  ::tzset();
  struct Case {
    std::string stderr_text;
    std::string stdout_text;
    std::string transcript;
    std::string failure;
  };
  const Case cases[] = {
      {"Error: Not Logged In. Please run `/login`", "", "", "`gemini` is not signed in — run `gemini auth`"},
      {"API Error: USAGE LIMIT REACHED|1767225600", "", "", "`gemini` has reached its usage limit — it resets at 12:00 AM. "
                                                             "Try again later, or pick another engine in Settings → Models."},
      {"usage limit reached|1767270600000", "", "", "`gemini` has reached its usage limit — it resets at 12:30 PM. "
                                                    "Try again later, or pick another engine in Settings → Models."},
      {"boom", "Error: connect ECONNREFUSED 1.2.3.4:443", "",
       "`gemini` could not reach its service. Check your connection, or pick another engine in Settings → Models."},
      // A speaker talking about a rate limit, echoed by the tool, is no rate limit.
      {"failed on: we hit the rate limit exceeded again", "", "we hit the rate limit exceeded again",
       "`gemini` exited with code 2: failed on: we hit the rate limit exceeded again"},
      {"  something else broke  \n", "", "", "`gemini` exited with code 2: something else broke"},
  };
  for (const auto& c : cases) {
    tools_.write("gemini.stderr", c.stderr_text);
    tools_.write("gemini.stdout", c.stdout_text);
    tools_.write("gemini.exit", "2");
    EXPECT_EQ(failure_of(run_of(CliEngine::Gemini, c.transcript.empty() ? "[0] hi" : c.transcript)), c.failure);
  }

  // A large standard error: drained while the tool writes it, the last 500 bytes shown.
  tools_.write("codex.mode", "big-stderr");
  const std::string big = failure_of(run_of(CliEngine::Codex));
  EXPECT_EQ(big, "`codex` exited with code 3: " + std::string(493, 'e') + "THE-END");

  tools_.write("claude.mode", "killed");
  EXPECT_EQ(failure_of(run_of(CliEngine::Claude)), "`claude` was terminated by a signal: dying");
}

TEST_F(CliEngineTest, AToolPastItsLimitIsKilledWithItsChildren) {
  for (const std::string mode : {"hang", "grandchild"}) {
    tools_.write("codex.mode", mode);
    fs::remove(tools_.dir() / "codex.grandchild");
    CliRun run = run_of(CliEngine::Codex);
    run.limit = quorvane::testing::scaled(1500ms);
    EXPECT_EQ(failure_of(run), "`codex` ran past its time budget and was terminated") << mode;
    const std::string grandchild = tools_.read("codex.grandchild");
    ASSERT_FALSE(grandchild.empty()) << mode;
    EXPECT_TRUE(process_gone(std::stoi(grandchild))) << mode;
    for (const auto& entry : fs::directory_iterator(scratch_)) ADD_FAILURE() << "left behind: " << entry.path();
  }

  CliRun missing = run_of(CliEngine::Claude);
  missing.program = (home_.root() / "nowhere" / "claude").string();
  EXPECT_EQ(failure_of(missing), "could not start the CLI: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvane::enrich
