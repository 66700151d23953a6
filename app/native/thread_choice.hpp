#pragma once
// The thread count at which ggml's CPU work runs fastest on this machine now, found by trying.
//
// ggml's threads meet at a barrier after every node of a graph, so on a shared machine a thread
// that the scheduler holds back stalls all the others. How many processors /proc/stat shows
// idle says neither which count is fastest (with no processor idle, 2 threads may still finish
// well before 1) nor which is safe (a count past what the machine gives collapses to a fraction
// of one thread's speed). So a short trial computes a small graph shaped like a speech model's
// work (wide products, as an encoder's over a window, then a chain of narrow ones over weights
// past a core's own caches, as a decoder's per token) at growing counts: each count is timed
// against the best so far, turn about, and kept only when its mean is clearly faster (a run a
// held-back thread stalled counts in full, as it would in the real work); the climb stops at the
// first count that is not, at once when one of its runs collapses.
//
// Contract:
// - choose_thread_count runs the trial on the calling thread, whose OpenMP team it builds: call
//   it on the thread that then does the work. At most `most` threads and at most the processors
//   the calling thread may run on (at least 1); when that is 1 no trial runs. Without a CPU back end (none could be loaded, or the graph could not be
//   built) it answers 1 with no trials; a computation that fails ends the climb at the best
//   count so far.
// - climb_thread_counts is the decision alone, over a given way to time a count.
#include <functional>
#include <vector>

namespace quorvane::native {

struct ThreadTrial {
  int threads = 1;
  double seconds = 0;  // the mean of its timed runs
};

struct ThreadChoice {
  int threads = 1;
  std::vector<ThreadTrial> trials;  // in the order tried
};

// The counts tried, in order: 1, 2, 3, 4, 6, 8, 12, 16, ... up to `most`, and `most` itself.
std::vector<int> trial_counts(int most);

// `time_once(threads)` times one run of the work at that count (seconds; below 0: failed,
// which ends the climb at the best so far).
ThreadChoice climb_thread_counts(int most, const std::function<double(int threads)>& time_once);

ThreadChoice choose_thread_count(int most);

}  // namespace quorvane::native
