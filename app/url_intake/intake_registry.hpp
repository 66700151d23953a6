#pragma once
// The live control of link import jobs, process-wide: per job id its cancellation token and,
// while a download runs, the downloader child. Cancelling a job cancels its token (a job waiting
// for its turn wakes) and kills the running downloader's whole process group (yt-dlp and the
// ffmpeg it starts), all under the registry's lock, so a kill reaches only a child whose run has
// not ended.
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/subprocess.hpp"

namespace quorvane::url_intake {

// The text a cancelled job fails with until the command turns it into "Import cancelled.".
inline constexpr std::string_view kCancelSentinel = "__intake_cancelled__";

class IntakeJobRegistry {
 public:
  // A fresh token under the id (an older entry under the same id is dropped, not cancelled).
  std::stop_token register_job(const std::string& job_id);
  void unregister_job(std::string_view job_id);
  // True when the id has an entry whose token was cancelled.
  bool cancelled(std::string_view job_id);
  // The entry's token; a token that is never cancelled for an id without an entry.
  std::stop_token token(std::string_view job_id);
  // Cancels the token and kills the running download; false when the id has no entry.
  bool cancel(std::string_view job_id);
  // The app's quit: every job is cancelled as above, and the quit token (which stops probes
  // that belong to no job) is cancelled too.
  void cancel_all();
  std::stop_token quit_token() const { return quit_.get_token(); }

  // The download child of a job, between its start and the end of its wait. Nothing is kept for
  // an id without an entry.
  void attach_child(std::string_view job_id, Child* child);
  void detach_child(std::string_view job_id);

 private:
  struct Entry {
    std::stop_source token;
    Child* child = nullptr;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::stop_source quit_;
};

IntakeJobRegistry& intake_job_registry();

}  // namespace quorvane::url_intake
