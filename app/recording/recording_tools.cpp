/*
 * Wraps a recording session's operations as a table of callables for the agent tools. Each
 * callable holds only a weak reference, so the table can outlive the session, and each call locks
 * it afresh and answers an error once the session is gone. Most entries forward directly to the
 * session, while starting first validates its arguments and stopping runs through to the finished
 * media item on the calling thread.
 */
#include "recording/recording_tools.hpp"

#include "core/media_item.hpp"
#include "finish/deferred_watcher.hpp"
#include "recording/recording_session.hpp"

namespace quorvane::recording {

namespace {

constexpr std::string_view kGone = "recording control is shutting down";

// Runs `body` on the live session, or answers kGone.
template <class R, class F>
auto on_session(const std::weak_ptr<RecordingSession>& weak, F body) {
  // The locked pointer is held until `body` returns, so the session cannot be destroyed in the
  // middle of a call, even a long countdown or finish.
  return [weak, body](auto&&... args) -> R {
    auto session = weak.lock();
    if (!session) return fail(std::string(kGone));
    return body(*session, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace

RecordingTools recording_tools(std::weak_ptr<RecordingSession> session) {
  RecordingTools tools;
  tools.capture_status = on_session<Result<RecordingTools::Record>>(
      session, [](RecordingSession& s) -> Result<RecordingTools::Record> { return s.status(); });
  tools.capture_start = on_session<Status>(session, [](RecordingSession& s, const StartArgs& args) -> Status {
    auto request = check_start_args(args);
    if (!request) return fail(request.error());
    return s.start(*request);
  });
  tools.stop_and_import = on_session<Result<RecordingTools::Record>>(
      session, [](RecordingSession& s) -> Result<RecordingTools::Record> {
        auto job = s.stop_recording();
        // A stop during the countdown cancels it, and nothing was recorded to return.
        if (!job && job.error() == kNotRecordingText && s.cancel_countdown()) return fail("countdown cancelled");
        if (!job) return fail(job.error());
        auto finished = s.finish_stopped(std::move(*job));
        if (finished) return core::media_item_json(*finished);
        // A deferred finish is still reported as a failure, because there is no item to return
        // yet, but its message gets the deferred wording.
        if (finished.error().kind == finish::FinishError::Kind::Deferred) {
          return fail(finish::deferred_stop_message(finished.error().message));
        }
        return fail(finished.error().message);
      });
  tools.capture_pause = on_session<Status>(session, [](RecordingSession& s) { return s.pause(); });
  tools.capture_resume = on_session<Status>(session, [](RecordingSession& s) { return s.resume(); });
  tools.capture_cancel = on_session<Status>(session, [](RecordingSession& s) { return s.cancel(); });
  tools.note_live = on_session<Status>(
      session, [](RecordingSession& s, const std::string& text, const std::string& source) { return s.note_live(text, source); });
  return tools;
}

}  // namespace quorvane::recording
