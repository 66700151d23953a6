#pragma once
// Paths of the generated fixtures and readers for the speech recording.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ggml.h>

#include "runtime/result.hpp"

namespace quorvane::test {

std::string fixture_path(std::string_view name);
std::string native_share_path(std::string_view name);

struct MonoAudio {
  int sample_rate = 0;
  std::vector<float> samples;  // in [-1, 1]
};

// Reads a 16-bit PCM mono WAV file.
Result<MonoAudio> read_mono_wav(const std::string& path);

// True speech spans in seconds, written next to the recording by its generator.
Result<std::vector<std::pair<double, double>>> read_speech_spans(const std::string& path);

// Silences a library's informational logging; errors still reach stderr.
void quiet_log(ggml_log_level level, const char* text, void* user_data);

}  // namespace quorvane::test
