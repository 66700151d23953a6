#pragma once
// Small pure rules against characteristic speech-model failures, shared by both back ends: the
// glossary prompt, the quality gate, the escalation pick, the repeated speaker-label strip and
// the dictionary correction. None of them fails.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcribe/segments.hpp"

namespace quorvane::transcribe {

// "Glossary: A, B, C." of at most 600 bytes; none without terms (or when the first does not fit).
std::optional<std::string> glossary_prompt(const std::vector<std::string>& terms);

// True: reject the transcript as garbage. The light form checks only the near-empty case.
bool transcript_qa_gate(const std::vector<Seg>& segments, std::optional<std::int64_t> duration_ms, bool light);

// "large-v3-turbo", else "small" (not the current one, and downloaded), when an English-only
// model heard nothing and the request named no language.
std::optional<std::string> pick_escalation_model(std::string_view current, bool english_only, bool has_language,
                                                 const std::function<bool(std::string_view id)>& downloaded);

struct StrippedLabel {
  std::string label;
  std::size_t changed = 0;
};
// Removes a "Label: " written in front of many segments; segments left empty go.
std::optional<StrippedLabel> strip_repeated_speaker_label(std::vector<Seg>& segments);

// Words near a dictionary term take the term's spelling; returns the text and the corrections.
std::pair<std::string, std::size_t> apply_dictionary(std::string_view text, const std::vector<std::string>& terms);

std::optional<std::string> correct_word(std::string_view word, const std::vector<std::string>& terms);
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);
std::u32string phonetic_key(std::u32string_view lower);

}  // namespace quorvane::transcribe
