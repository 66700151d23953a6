#pragma once
// Transcription alongside finalisation: while a stopped recording is compressed, the device
// transcribes its merged file under the one transcription permit; once the import made the item,
// a join hands the result to a normal run of that item (which saves it and sends the usual
// events), or queues a normal transcription when the parallel run failed. With the cloud chosen,
// or settings that cannot be read, nothing runs alongside.
#include <memory>
#include <string>

#include "finish/finish_services.hpp"
#include "runtime/task_runtime.hpp"
#include "transcribe/transcription_runs.hpp"

namespace quorvane::finish {

using ParallelHandle = TaskHandle<Result<transcribe::TranscriptionResult>>;

ParallelTranscription parallel_transcription_over(std::shared_ptr<transcribe::TranscriptionRuns> runs,
                                                  TaskRuntime& runtime);

// Waits for the run, then saves its result for the item or falls back to the queue.
void join_parallel_transcription(transcribe::TranscriptionRuns& runs, const std::string& media_id,
                                 ParallelHandle handle);

}  // namespace quorvane::finish
