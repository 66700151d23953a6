#pragma once
// The silent stretches of one item, found by ffmpeg's silencedetect filter over the whole file
// and read back from its log lines. Nothing is stored; every call decodes the file again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::editor {

struct SilenceSpan {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const SilenceSpan&) const = default;
};

// "silencedetect=noise={}dB:d={}": -30 dB and 0.6 s unless given; d in its shortest plain form
// (1500 ms -> 1.5, 1000 ms -> 1, 0 -> 0).
std::string silence_filter(std::optional<std::int32_t> noise_db, std::optional<std::uint64_t> min_ms);

// Pairs the "silence_start:" and "silence_end:" lines in order: a later start replaces a
// pending one, an end without a start is ignored, spans that do not move forward are dropped,
// and a start still open at the end runs to `duration_ms` when that lies after it.
std::vector<SilenceSpan> parse_silences(std::string_view log, std::optional<std::uint64_t> duration_ms);

// [{"startMs":..,"endMs":..}, ...]
nlohmann::ordered_json silences_json(const std::vector<SilenceSpan>& spans);

// A file without an audio stream has no silences ([]); a decode that fails is an error
// ("ffmpeg silencedetect exited with status {}"), never an empty answer.
Result<std::vector<SilenceSpan>> detect_silences(core::Store& store, std::string_view media_id,
                                                 std::optional<std::int32_t> noise_db,
                                                 std::optional<std::uint64_t> min_ms);

}  // namespace quorvane::editor
