#include "native/thread_choice.hpp"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "native/cpu_backend.hpp"
#include "runtime/processors.hpp"

namespace quorvane::native {
namespace {

// Each step compares the new count with the best one this many times, turn about, so both see
// the machine's load of the same moments.
constexpr int kTimedPairs = 3;
// A count is kept only when this much faster: another thread costs the machine a processor's
// share, and a gain within the timing's noise is none.
constexpr double kKeptGain = 0.9;
// A count this much slower than the best in one pair has collapsed: its other runs would only
// cost the time the trial is meant to save.
constexpr double kCollapse = 3;

constexpr int kWidth = 512;
constexpr int kWideColumns = 512;
constexpr int kWideNodes = 2;
constexpr int kNarrowColumns = 2;
constexpr int kNarrowNodes = 12;
constexpr int kWeights = 16;  // 8 MB of half-precision weights: far past a core's own caches

// The mean, not the median: a run that a held-back thread stalled costs the real work just as
// much, and such stalls are what a count too high for the machine brings.
double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

struct ContextFree {
  void operator()(ggml_context* context) const { ggml_free(context); }
};
struct BackendFree {
  void operator()(ggml_backend* backend) const { ggml_backend_free(backend); }
};
struct BufferFree {
  void operator()(ggml_backend_buffer* buffer) const { ggml_backend_buffer_free(buffer); }
};

// The trial's graph on a CPU back end of its own, built once per choice.
class TrialGraph {
 public:
  bool build() {
    if (!load_cpu_backend()) return false;
    ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (device == nullptr) return false;
    set_threads_ = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(device), "ggml_backend_set_n_threads"));
    if (set_threads_ == nullptr) return false;
    backend_.reset(ggml_backend_dev_init(device, nullptr));
    if (!backend_) return false;

    constexpr std::size_t kNodes = kWideNodes + 2 * kNarrowNodes;
    const ggml_init_params params{ggml_tensor_overhead() * (kWeights + 2 + kNodes) + ggml_graph_overhead_custom(kNodes, false),
                                  nullptr, true};
    context_.reset(ggml_init(params));
    if (!context_) return false;
    ggml_context* context = context_.get();
    std::vector<ggml_tensor*> weights;
    for (int i = 0; i < kWeights; ++i) weights.push_back(ggml_new_tensor_2d(context, GGML_TYPE_F16, kWidth, kWidth));
    ggml_tensor* wide = ggml_new_tensor_2d(context, GGML_TYPE_F32, kWidth, kWideColumns);
    ggml_tensor* narrow = ggml_new_tensor_2d(context, GGML_TYPE_F32, kWidth, kNarrowColumns);
    graph_ = ggml_new_graph_custom(context, kNodes, false);
    ggml_tensor* out = wide;
    for (int i = 0; i < kWideNodes; ++i) out = ggml_mul_mat(context, weights[i % kWeights], out);
    ggml_build_forward_expand(graph_, out);
    out = narrow;
    for (int i = 0; i < kNarrowNodes; ++i) out = ggml_add(context, ggml_mul_mat(context, weights[i % kWeights], out), narrow);
    ggml_build_forward_expand(graph_, out);
    buffer_.reset(ggml_backend_alloc_ctx_tensors(context, backend_.get()));
    if (!buffer_) return false;

    // Weights of 1/width keep every product at its input's size: no overflow, no subnormals.
    std::vector<ggml_fp16_t> weight(static_cast<std::size_t>(kWidth) * kWidth);
    const std::vector<float> one(weight.size(), 1.0F / kWidth);
    ggml_fp32_to_fp16_row(one.data(), weight.data(), static_cast<std::int64_t>(weight.size()));
    for (ggml_tensor* w : weights) ggml_backend_tensor_set(w, weight.data(), 0, ggml_nbytes(w));
    for (ggml_tensor* input : {wide, narrow}) {
      const std::vector<float> ones(static_cast<std::size_t>(ggml_nelements(input)), 1.0F);
      ggml_backend_tensor_set(input, ones.data(), 0, ggml_nbytes(input));
    }
    return true;
  }

  // One computation at `threads`, in seconds; -1 when it failed.
  double time_once(int threads) {
    set_threads_(backend_.get(), threads);
    const auto start = std::chrono::steady_clock::now();
    if (ggml_backend_graph_compute(backend_.get(), graph_) != GGML_STATUS_SUCCESS) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  // Freed in the reverse order: the buffer before the context and the back end.
  std::unique_ptr<ggml_backend, BackendFree> backend_;
  std::unique_ptr<ggml_context, ContextFree> context_;
  std::unique_ptr<ggml_backend_buffer, BufferFree> buffer_;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_set_n_threads_t set_threads_ = nullptr;
};

}  // namespace

std::vector<int> trial_counts(int most) {
  most = std::max(most, 1);
  std::vector<int> counts;
  for (int count : {1, 2, 3, 4, 6}) {
    if (count <= most) counts.push_back(count);
  }
  for (int count = 8; count <= most; count += count / 2) counts.push_back(count);
  if (counts.back() != most) counts.push_back(most);
  return counts;
}

ThreadChoice climb_thread_counts(int most, const std::function<double(int threads)>& time_once) {
  const auto counts = trial_counts(most);
  ThreadChoice choice;
  if (counts.size() == 1) return choice;
  // The first run of a count builds its threads: not timed, unless it has collapsed already.
  if (time_once(choice.threads) < 0) return choice;
  double best_so_far = 0;  // the kept count's mean in the step before
  for (std::size_t i = 1; i < counts.size(); ++i) {
    const int count = counts[i];
    const double first_run = time_once(count);
    if (first_run < 0) return choice;
    if (best_so_far > 0 && first_run > kCollapse * best_so_far) {
      choice.trials.push_back({count, first_run});
      break;
    }
    std::vector<double> best_times, count_times;
    bool collapsed = false;
    for (int pair = 0; pair < kTimedPairs && !collapsed; ++pair) {
      const bool best_first = pair % 2 == 0;
      const double first = time_once(best_first ? choice.threads : count);
      const double second = time_once(best_first ? count : choice.threads);
      if (first < 0 || second < 0) return choice;
      best_times.push_back(best_first ? first : second);
      count_times.push_back(best_first ? second : first);
      collapsed = count_times.back() > kCollapse * best_times.back();
    }
    const double best = mean(best_times);
    const double tried = mean(count_times);
    if (choice.trials.empty()) choice.trials.push_back({choice.threads, best});
    choice.trials.push_back({count, tried});
    if (collapsed || tried >= kKeptGain * best) break;
    choice.threads = count;
    best_so_far = tried;
  }
  return choice;
}

ThreadChoice choose_thread_count(int most) {
  // Threads past the processors this thread may run on only share them: never faster, and
  // whether a trial shows that depends on the moment's load.
  most = std::min(most, usable_processors());
  if (most <= 1) return {};
  TrialGraph graph;
  if (!graph.build()) return {};
  return climb_thread_counts(most, [&](int threads) { return graph.time_once(threads); });
}

}  // namespace quorvane::native
