#include "finish/parallel_transcription.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "transcribe/cloud_stt.hpp"

namespace quorvane::finish {

ParallelTranscription parallel_transcription_over(std::shared_ptr<transcribe::TranscriptionRuns> runs,
                                                  TaskRuntime& runtime) {
  return {[runs, &runtime](const std::filesystem::path& file, std::string_view kind,
                           std::optional<std::int64_t> duration_hint_ms) -> std::optional<ParallelRun> {
    auto config = runs->stt_config();
    if (!config || transcribe::cloud_stt_readiness(*config).kind != transcribe::CloudReadiness::Kind::Local) {
      return std::nullopt;
    }
    auto cancel = std::make_shared<std::stop_source>();
    transcribe::LocalTranscriptionRequest request{
        .item_path = file, .kind = std::string(kind), .known_duration_ms = duration_hint_ms, .cancel = cancel->get_token()};
    ParallelHandle handle = runtime.spawn_blocking([runs, request] { return runs->transcribe_file(request); });
    auto join = [runs, &runtime, handle](const std::string& media_id, std::function<void()> after) {
      runtime.spawn_blocking([runs, handle, media_id, after = std::move(after)] {
        join_parallel_transcription(*runs, media_id, handle);
        if (after) after();
      });
    };
    return ParallelRun{cancel, std::move(join)};
  }};
}

void join_parallel_transcription(transcribe::TranscriptionRuns& runs, const std::string& media_id,
                                 ParallelHandle handle) {
  auto outcome = handle.get();
  std::string reason;
  if (!outcome) {
    reason = fmt::format("the parallel transcription task died ({})", outcome.error());
  } else if (!*outcome) {
    reason = fmt::format("the parallel transcription failed ({})", outcome->error());
  } else {
    // When another run already holds the item, its transcript stands and this result is dropped.
    (void)runs.queue_prepared_result(media_id, std::move(**outcome));
    return;
  }
  logging::log(logging::Area::App, "{}: {} — transcribing the imported file instead", media_id, reason);
  (void)runs.queue_transcription(media_id);
}

}  // namespace quorvane::finish
