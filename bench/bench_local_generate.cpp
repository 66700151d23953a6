// Local generation against llama.cpp's own generation loop (prompt as one batch, then sample and
// decode a token at a time) on the same GGUF, with the same threads, context size, sampler chain
// and seed, so both produce the same tokens. The model is random-weight with the layer sizes of
// the catalogue's smaller model, quantised like its download (built by scripts/bench).
// Both sides use the thread count local generation would choose (its idle-processor rule, taken
// once before the rounds). The two sides alternate for a few rounds; each keeps its fastest
// round. The bare loop runs on the bench's own thread and releases its OpenMP team after each
// round, as a process of its own would on exit: a team parked there would slow the other side.
// BM_LocalGenerateRatio (run last) reports, from this same run:
//   tokens_per_s       local generation
//   bare_tokens_per_s  the bare loop
//   ratio              local / bare tokens per second (goal >= 0.95)
//   same_text          1 when both produced the same text
//   threads            the thread count both used
//   load_avg           the one-minute load average as the ratio is read
#include <benchmark/benchmark.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_load_average.hpp"
#include "enrich/local_generation.hpp"
#include "native/compute_thread.hpp"
#include "runtime/clock.hpp"

#ifdef QUORVANE_FIXTURE_DIR
namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::enrich;

constexpr std::uint32_t kMaxTokens = 96;
constexpr int kRounds = 3;
// What local generation uses: the penalty window, temperature, repeat penalty and seed.
constexpr std::int32_t kPenaltyWindow = 64;
constexpr float kTemperature = 0.2f;
constexpr float kRepeatPenalty = 1.1f;
constexpr std::uint32_t kSeed = 1234;
constexpr std::uint32_t kWindowMargin = 8;
constexpr std::uint32_t kMinContext = 256;

constexpr const char* kPrompt =
    "Summarise this meeting in two sentences. Alice: the release moves to Friday because the "
    "installer still fails on older machines. Bob: I will fix the installer by Wednesday and "
    "write the notes for support.";

fs::path model_file() { return fs::path(QUORVANE_FIXTURE_DIR) / "random-small-q4.gguf"; }

int thread_count() {
  static const int count = generation_thread_count();
  return count;
}

struct Timing {
  double seconds = 1e30;
  std::size_t tokens = 0;
  std::string text;
};
Timing ours;
Timing bare;

// The chat-formatted prompt as local generation builds it.
std::string chat_text(const llama_model* model) {
  const char* chat_template = llama_model_chat_template(model, nullptr);
  if (chat_template == nullptr) return kPrompt;
  const llama_chat_message message{"user", kPrompt};
  std::vector<char> buffer(4096);
  const auto needed = llama_chat_apply_template(chat_template, &message, 1, true, buffer.data(),
                                                static_cast<std::int32_t>(buffer.size()));
  return std::string(buffer.data(), static_cast<std::size_t>(std::max(needed, 0)));
}

// llama.cpp's plain loop; returns the text and counts the tokens it sampled.
std::string bare_generate(llama_model* model, std::size_t& sampled) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const std::string text = chat_text(model);
  const bool add_bos = llama_model_chat_template(model, nullptr) == nullptr;
  std::vector<llama_token> prompt(text.size() + 8);
  const auto n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), prompt.data(),
                                static_cast<std::int32_t>(prompt.size()), add_bos, true);
  prompt.resize(static_cast<std::size_t>(std::max(n, 0)));

  llama_context_params params = llama_context_default_params();
  params.n_ctx = std::max<std::uint32_t>(kMinContext, static_cast<std::uint32_t>(prompt.size()) + kMaxTokens + kWindowMargin);
  params.n_threads = params.n_threads_batch = thread_count();
  llama_context* context = llama_init_from_model(model, params);
  llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
  llama_sampler_chain_add(chain, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), kPenaltyWindow, kRepeatPenalty, 0.0f, 0.0f));
  llama_sampler_chain_add(chain, llama_sampler_init_temp(kTemperature));
  llama_sampler_chain_add(chain, llama_sampler_init_dist(kSeed));

  std::string out;
  sampled = 0;
  llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<std::int32_t>(prompt.size()));
  llama_token token = 0;
  char piece[256];
  while (sampled < kMaxTokens && llama_decode(context, batch) == 0) {
    token = llama_sampler_sample(chain, context, -1);
    if (llama_vocab_is_eog(vocab, token)) break;
    ++sampled;
    const auto length = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
    if (length > 0) out.append(piece, static_cast<std::size_t>(length));
    batch = llama_batch_get_one(&token, 1);
  }
  llama_sampler_free(chain);
  llama_free(context);
  native::release_openmp_team();
  return out;
}

void BM_LocalGenerate(benchmark::State& state) {
  if (!fs::exists(model_file())) {
    state.SkipWithError("random-small-q4.gguf is missing: build the bench_fixtures target");
    return;
  }
  (void)init_llama_backend();
  llama_model* model = llama_model_load_from_file(model_file().c_str(), llama_model_default_params());
  RealClock clock;
  LocalGenerator generator(clock, [](const fs::path& path) { return fs::exists(path); },
                           GenerationSettings{.threads = thread_count()});
  GenerateOptions options;
  options.max_tokens = kMaxTokens;
  options.temperature = kTemperature;
  options.repeat_penalty = kRepeatPenalty;
  // Both models loaded before any round is timed.
  if (auto warm = generator.generate(model_file(), kPrompt, {.max_tokens = 1}); !warm || model == nullptr) {
    state.SkipWithError("the model did not load");
    return;
  }
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      std::size_t sampled = 0;
      std::string text = bare_generate(model, sampled);
      const double bare_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (bare_seconds < bare.seconds) bare = {bare_seconds, sampled, std::move(text)};

      start = std::chrono::steady_clock::now();
      auto result = generator.generate(model_file(), kPrompt, options);
      const double our_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!result) {
        state.SkipWithError(format_local_ai_error(result.error()).c_str());
        break;
      }
      // The same seed and sampler give the same tokens; the count is the bare loop's when the
      // texts agree (same_text says whether they did).
      if (our_seconds < ours.seconds) ours = {our_seconds, sampled, std::move(result->text)};
    }
  }
  generator.unload();
  llama_model_free(model);
}

void BM_LocalGenerateRatio(benchmark::State& state) {
  const double our_rate = static_cast<double>(ours.tokens) / ours.seconds;
  const double bare_rate = static_cast<double>(bare.tokens) / bare.seconds;
  for (auto _ : state) benchmark::DoNotOptimize(our_rate + bare_rate);
  state.counters["tokens_per_s"] = our_rate;
  state.counters["bare_tokens_per_s"] = bare_rate;
  state.counters["ratio"] = bare_rate > 0 ? our_rate / bare_rate : 0;
  state.counters["tokens"] = static_cast<double>(bare.tokens);
  state.counters["same_text"] = ours.text == bare.text ? 1 : 0;
  state.counters["threads"] = thread_count();
  bench::report_load(state);
}

BENCHMARK(BM_LocalGenerate)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalGenerateRatio)->Iterations(1);

}  // namespace
#endif
