// Local generation on the tiny random GGUF: grammar-held output that stops at end of generation,
// the token budget, the 8184-token window, the chat template or its absence, the resident model
// and its release on the virtual clock, and the errors of each step.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "enrich/local_generation.hpp"
#include "runtime/clock.hpp"
#include "support/time_scale.hpp"

namespace quorvane::enrich {
namespace {

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(QUORVANE_FIXTURE_DIR) / name; }

const std::string kYesNo = R"(root ::= "yes" | "no")";

class LocalGeneration : public ::testing::Test {
 protected:
  bool exists(const std::filesystem::path& path) { return std::filesystem::exists(path); }

  VirtualClock clock_;
  LocalGenerator generator_{clock_, [this](const std::filesystem::path& p) { return exists(p); },
                            GenerationSettings{.threads = 1}};
  std::filesystem::path model_ = fixture("tiny-random-llama.gguf");
};

TEST_F(LocalGeneration, AGrammarForcesOneOfItsWordsAndStopsAtEndOfGeneration) {
  std::string pieces;
  for (const char* prompt : {"Is the sky blue?", "Answer with one word: yes or no."}) {
    pieces.clear();
    auto output = generator_.generate(model_, prompt, {kYesNo, 16, 0.8f, 1.1f},
                                      [&](std::string_view piece) { pieces += piece; });
    ASSERT_TRUE(output) << format_local_ai_error(output.error());
    EXPECT_TRUE(output->text == "yes" || output->text == "no") << output->text;
    EXPECT_FALSE(output->hit_token_limit);
    EXPECT_EQ(pieces, output->text) << "every piece was shown before it was kept";
  }
}

TEST_F(LocalGeneration, TheBudgetEndsAGenerationAndZeroGeneratesNothing) {
  auto none = generator_.generate(model_, "Say something.", {std::nullopt, 0, 0.2f, 1.1f});
  ASSERT_TRUE(none) << format_local_ai_error(none.error());
  EXPECT_EQ(none->text, "");
  EXPECT_TRUE(none->hit_token_limit);

  // Free text from random weights rarely ends by itself within a few tokens; when it does, the
  // flag says so.
  auto some = generator_.generate(model_, "Say something.", {std::nullopt, 3, 0.2f, 1.1f});
  ASSERT_TRUE(some) << format_local_ai_error(some.error());
  if (some->hit_token_limit) {
    EXPECT_FALSE(some->text.empty());
  }
}

TEST_F(LocalGeneration, PromptAndBudgetMustFitTheWindow) {
  std::string prompt;
  for (int i = 0; i < 8000; ++i) prompt += " yes";
  auto counted = generator_.count_tokens(model_, prompt, true);
  ASSERT_TRUE(counted) << format_local_ai_error(counted.error());
  const std::size_t n = *counted;
  ASSERT_LT(n, 8184u);
  const auto budget = static_cast<std::uint32_t>(8184 - n);

  auto fits = generator_.generate(model_, prompt, {kYesNo, budget, 0.2f, 1.1f});
  ASSERT_TRUE(fits) << format_local_ai_error(fits.error());
  EXPECT_TRUE(fits->text == "yes" || fits->text == "no") << fits->text;

  auto too_long = generator_.generate(model_, prompt, {kYesNo, budget + 1, 0.2f, 1.1f});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(format_local_ai_error(too_long.error()),
            fmt::format("AI generation failed: prompt too long: {} prompt + {} max-output tokens exceed the "
                        "8192-token window",
                        n, budget + 1));
  EXPECT_TRUE(generator_.resident()) << "a refused prompt leaves the model loaded";
}

TEST_F(LocalGeneration, AModelWithoutATemplateGetsTheRawPromptAfterABeginningToken) {
  auto bare = generator_.count_tokens(model_, "hello there", false);
  auto templated = generator_.count_tokens(model_, "hello there", true);
  ASSERT_TRUE(bare && templated);
  EXPECT_GT(*templated, *bare + 4) << "the chat template wraps the prompt";
  generator_.unload();

  const auto plain = fixture("tiny-random-llama-plain.gguf");
  auto plain_bare = generator_.count_tokens(plain, "hello there", false);
  auto plain_prompt = generator_.count_tokens(plain, "hello there", true);
  ASSERT_TRUE(plain_bare && plain_prompt);
  EXPECT_EQ(*plain_prompt, *plain_bare + 1);
  auto output = generator_.generate(plain, "hello there", {kYesNo, 8, 0.2f, 1.1f});
  ASSERT_TRUE(output) << format_local_ai_error(output.error());
  EXPECT_TRUE(output->text == "yes" || output->text == "no");
}

TEST_F(LocalGeneration, TheResidentModelIsReleasedAfterFiveIdleMinutes) {
  ASSERT_TRUE(generator_.generate(model_, "one", {kYesNo, 4, 0.2f, 1.1f}));
  EXPECT_TRUE(generator_.resident());
  clock_.advance(std::chrono::seconds(240));
  ASSERT_TRUE(generator_.generate(model_, "two", {kYesNo, 4, 0.2f, 1.1f})) << "a second call reuses the model";
  clock_.advance(std::chrono::seconds(270));  // 510 s after the first call, 270 s after the second
  EXPECT_TRUE(generator_.resident());
  clock_.advance(std::chrono::seconds(60));  // a pass at 300 s or more after the second call
  EXPECT_FALSE(generator_.resident());
  ASSERT_TRUE(generator_.generate(model_, "three", {kYesNo, 4, 0.2f, 1.1f})) << "the next call loads it again";
  EXPECT_TRUE(generator_.resident());
  generator_.unload();
  EXPECT_FALSE(generator_.resident());
}

// A grammar that never lets the model finish: only a stop ends it before its budget.
const std::string kEndless = R"(root ::= "a" root)";

TEST_F(LocalGeneration, AStopEndsAGenerationBetweenTokens) {
  std::stop_source stop;
  std::size_t pieces = 0;
  auto stopped = generator_.generate(model_, "Go on.", {kEndless, 4000, 0.2f, 1.1f, stop.get_token()},
                                     [&](std::string_view) {
                                       if (++pieces == 3) stop.request_stop();
                                     });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(format_local_ai_error(stopped.error()), "AI generation failed: cancelled");
  EXPECT_EQ(pieces, 3U) << "no token after the stop";
  EXPECT_TRUE(generator_.generate(model_, "Again.", {kYesNo, 4, 0.2f, 1.1f})) << "the next call is not affected";
}

// Quitting while a generation runs: shut_down() returns once the running call has stopped (it
// waits for the model's lock), and every later call ends at once.
TEST_F(LocalGeneration, ShutDownStopsTheRunningGenerationAndRefusesLaterOnes) {
  std::promise<void> first_piece;
  std::atomic<bool> announced{false};
  auto running = std::async(std::launch::async, [&] {
    return generator_.generate(model_, "Go on.", {kEndless, 4000, 0.2f, 1.1f}, [&](std::string_view) {
      if (!announced.exchange(true)) first_piece.set_value();
    });
  });
  first_piece.get_future().wait();
  generator_.shut_down();
  // The call has returned by now; its result reaches the future a moment later.
  ASSERT_EQ(running.wait_for(quorvane::testing::scaled(std::chrono::seconds(5))), std::future_status::ready);
  auto ended = running.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(format_local_ai_error(ended.error()), "AI generation failed: cancelled");
  EXPECT_FALSE(generator_.resident());
  auto later = generator_.generate(model_, "x", {kYesNo, 4, 0.2f, 1.1f});
  ASSERT_FALSE(later);
  EXPECT_EQ(format_local_ai_error(later.error()), "AI generation failed: cancelled");
}

std::size_t process_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Generations on several threads leave no OpenMP workers parked behind them: parked workers make
// every later multi-threaded run in the process, a transcription's too, sleep at each barrier.
TEST_F(LocalGeneration, AGenerationLeavesNoWorkersBehind) {
  LocalGenerator generator(clock_, [this](const std::filesystem::path& p) { return exists(p); },
                           GenerationSettings{.threads = 3});
  // The first call starts what stays for the process; on a thread of its own, so whatever it
  // parked there goes with the thread.
  std::thread first([&] { EXPECT_TRUE(generator.generate(model_, "one", {kYesNo, 4, 0.2f, 1.1f})); });
  first.join();
  const std::size_t before = process_threads();
  for (const char* prompt : {"two", "three"}) {
    ASSERT_TRUE(generator.generate(model_, prompt, {kYesNo, 4, 0.2f, 1.1f}));
    EXPECT_EQ(process_threads(), before) << prompt;
  }
  generator.unload();
}

TEST_F(LocalGeneration, FailuresNameTheirStep) {
  const auto missing = fixture("no-such-model.gguf");
  auto absent = generator_.generate(missing, "x", {std::nullopt, 4, 0.2f, 1.1f});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, LocalAiError::Kind::NotDownloaded);
  EXPECT_EQ(format_local_ai_error(absent.error()), "AI model not downloaded (expected at " + missing.string() + ")");
  EXPECT_EQ(clock_.pending_timers(), 0u) << "no reaper for a model that is not there";

  const auto text_file = std::filesystem::temp_directory_path() / "quorvane-not-a-model.gguf";
  std::ofstream(text_file) << "plain text, not a model\n";
  auto unloadable = generator_.generate(text_file, "x", {std::nullopt, 4, 0.2f, 1.1f});
  ASSERT_FALSE(unloadable);
  EXPECT_TRUE(format_local_ai_error(unloadable.error()).starts_with("AI model loading failed: model load: "))
      << format_local_ai_error(unloadable.error());
  EXPECT_FALSE(generator_.resident());
  EXPECT_FALSE(validate_gguf(text_file));
  EXPECT_TRUE(validate_gguf(text_file).error().starts_with("not a loadable GGUF model: "));
  EXPECT_TRUE(validate_gguf(model_));
  std::filesystem::remove(text_file);

  for (const char* grammar : {R"(start ::= "yes")", R"(root ::= "unclosed)"}) {
    auto refused = generator_.generate(model_, "x", {std::string(grammar), 4, 0.2f, 1.1f});
    ASSERT_FALSE(refused) << grammar;
    EXPECT_TRUE(format_local_ai_error(refused.error()).starts_with("AI generation failed: grammar init: "))
        << format_local_ai_error(refused.error());
    EXPECT_TRUE(generator_.resident());
  }
}

}  // namespace
}  // namespace quorvane::enrich
