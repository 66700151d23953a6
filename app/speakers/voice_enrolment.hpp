#pragma once
// save_voice_profile: one speaker's speech in a transcribed, diarized item becomes one more
// exemplar of a named voice profile. Blocking; takes neither the diarization lock nor the
// item's slot, and makes (and drops) its own embedding extractor.
#include <cstdint>
#include <string>

#include "runtime/result.hpp"
#include "speakers/diarization_jobs.hpp"

namespace quorvane::speakers {

Status save_voice_profile(const JobServices& services, const std::string& media_id, std::int64_t speaker,
                          const std::string& name);

}  // namespace quorvane::speakers
