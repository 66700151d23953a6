#pragma once
// Offline, the speaker models cannot download. Instead of every new transcript starting a job
// that fails on the same download, automatic jobs wait here for the models: the download is
// retried quietly with a pause that doubles up to a cap, and once it succeeds the waiting items
// are handed back to be diarized.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"

namespace quorvane::speakers {

// A failure to reach the download host at all (no network, no DNS), as opposed to a host that
// answered with an error or a file that failed its check.
bool is_unreachable_model_download(std::string_view error);

struct ModelWaitPauses {
  Clock::duration first = std::chrono::seconds(30);
  Clock::duration longest = std::chrono::minutes(30);
};

class ModelWait : public std::enable_shared_from_this<ModelWait> {
 public:
  // `fetch` downloads the models (on the blocking pool); `ready` gets the waiting items once it
  // succeeded.
  ModelWait(TaskRuntime& runtime, std::function<Status()> fetch, std::function<void(std::vector<std::string>)> ready,
            ModelWaitPauses pauses = {});

  // While the models are waited for, the item joins the wait and true is returned.
  bool join_if_waiting(const std::string& media_id);
  // An automatic job could not reach the download host: the item waits, and a wait that was not
  // running starts (with one log line).
  void download_unreachable(const std::string& media_id, std::string_view error);
  void stop();

 private:
  void schedule();
  void retry();

  TaskRuntime& runtime_;
  std::function<Status()> fetch_;
  std::function<void(std::vector<std::string>)> ready_;
  const ModelWaitPauses pauses_;
  std::mutex mutex_;
  std::set<std::string> waiting_;
  bool active_ = false;
  bool stopped_ = false;
  unsigned failures_ = 0;
  Timer timer_;
};

}  // namespace quorvane::speakers
