// The app's own build of whisper, llama and the VAD doing what the upstream tools do, so
// bench/native-upstream can run both on the same inputs and compare: the CPU back end is the
// per-processor module the app loads, named on standard error.
//
//   quorvane-native-bench whisper MODEL THREADS      whisper-bench's run; prints its timings
//   quorvane-native-bench llama MODEL P N THREADS    P prompt tokens in one batch, then N tokens
//                                                    one at a time: "pp_tps X" and "tg_tps Y"
//   quorvane-native-bench vad MODEL WAV THREADS      speech detection over a 16-bit mono WAV
#include <llama.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/cpu_backend.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// whisper-bench's sequence: warm twice, then encode, 256 single decodes, 64 batched, 16 prompts.
int run_whisper(const char* model, int threads) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* context = whisper_init_from_file_with_params(model, params);
  if (context == nullptr) return 2;
  if (whisper_set_mel(context, nullptr, 0, whisper_model_n_mels(context)) != 0) return 3;
  whisper_token tokens[512] = {};
  for (int heat = 0; heat < 2; ++heat) {
    if (whisper_encode(context, 0, threads) != 0 || whisper_decode(context, tokens, 256, 0, threads) != 0) return 4;
    for (int i = 0; i < 256; ++i) {
      if (whisper_decode(context, tokens, 1, i, threads) != 0) return 4;
    }
    if (whisper_decode(context, tokens, 5, 0, threads) != 0) return 4;
  }
  whisper_reset_timings(context);
  if (whisper_encode(context, 0, threads) != 0) return 4;
  for (int i = 0; i < 256; ++i) {
    if (whisper_decode(context, tokens, 1, i, threads) != 0) return 4;
  }
  for (int i = 0; i < 64; ++i) {
    if (whisper_decode(context, tokens, 5, 0, threads) != 0) return 4;
  }
  for (int i = 0; i < 16; ++i) {
    if (whisper_decode(context, tokens, 256, 0, threads) != 0) return 4;
  }
  whisper_print_timings(context);
  whisper_free(context);
  return 0;
}

int run_llama(const char* path, int prompt, int generate, int threads) {
  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(path, model_params);
  if (model == nullptr) return 2;
  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = static_cast<std::uint32_t>(prompt + generate + 16);
  context_params.n_batch = static_cast<std::uint32_t>(prompt);
  context_params.n_threads = threads;
  context_params.n_threads_batch = threads;
  llama_context* context = llama_init_from_model(model, context_params);
  if (context == nullptr) return 3;
  const int vocabulary = llama_vocab_n_tokens(llama_model_get_vocab(model));
  std::vector<llama_token> tokens(static_cast<std::size_t>(prompt));
  for (int i = 0; i < prompt; ++i) tokens[static_cast<std::size_t>(i)] = (i * 7919) % vocabulary;
  auto prompt_round = [&] {
    llama_memory_clear(llama_get_memory(context), true);
    return llama_decode(context, llama_batch_get_one(tokens.data(), prompt)) == 0;
  };
  auto generate_round = [&] {
    llama_memory_clear(llama_get_memory(context), true);
    llama_token token = tokens[0];
    for (int i = 0; i < generate; ++i) {
      if (llama_decode(context, llama_batch_get_one(&token, 1)) != 0) return false;
      token = (token + 1) % vocabulary;
    }
    return true;
  };
  // One warm-up round each, as llama-bench does, then the median of five.
  if (!prompt_round() || !generate_round()) return 4;
  std::vector<double> pp, tg;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    if (!prompt_round()) return 4;
    llama_synchronize(context);
    pp.push_back(prompt / seconds_since(start));
    start = Clock::now();
    if (!generate_round()) return 4;
    llama_synchronize(context);
    tg.push_back(generate / seconds_since(start));
  }
  std::sort(pp.begin(), pp.end());
  std::sort(tg.begin(), tg.end());
  std::printf("pp_tps %.3f\ntg_tps %.3f\n", pp[2], tg[2]);
  llama_free(context);
  llama_model_free(model);
  return 0;
}

// The "data" chunk of a WAV of 16-bit mono samples.
bool read_wav(const char* path, std::vector<float>& samples) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      const std::size_t count = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      samples.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        std::int16_t value = 0;
        std::memcpy(&value, bytes.data() + at + 8 + 2 * i, 2);
        samples[i] = static_cast<float>(value) / 32768.0f;
      }
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

int run_vad(const char* model, const char* wav, int threads) {
  std::vector<float> samples;
  if (!read_wav(wav, samples)) return 2;
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = threads;
  params.use_gpu = false;
  whisper_vad_context* vad = whisper_vad_init_from_file_with_params(model, params);
  if (vad == nullptr) return 3;
  const auto start = Clock::now();
  whisper_vad_segments* segments =
      whisper_vad_segments_from_samples(vad, whisper_vad_default_params(), samples.data(), static_cast<int>(samples.size()));
  if (segments == nullptr) return 4;
  std::printf("vad_ms %.3f\nsegments %d\n", seconds_since(start) * 1000, whisper_vad_segments_n_segments(segments));
  whisper_vad_free_segments(segments);
  whisper_vad_free(vad);
  return 0;
}

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // whisper keeps its log: whisper-bench's timings are printed through it.
  llama_log_set(quiet, nullptr);
  llama_backend_init();
  if (!quorvane::native::load_cpu_backend()) return 1;
  if (mode == "whisper" && argc == 4) return run_whisper(argv[2], std::atoi(argv[3]));
  if (mode == "llama" && argc == 6) return run_llama(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "vad" && argc == 5) return run_vad(argv[2], argv[3], std::atoi(argv[4]));
  std::fputs("usage: quorvane-native-bench whisper MODEL THREADS | llama MODEL P N THREADS | vad MODEL WAV THREADS\n",
             stderr);
  return 2;
}
