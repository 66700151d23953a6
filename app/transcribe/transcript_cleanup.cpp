/*
 * Helpers around a finished or coming transcript: they build a glossary prompt, judge whether a
 * result is too thin for its audio, choose a stronger model, strip a repeated speaker label and
 * correct words against a term list. They share no state; strip_repeated_speaker_label edits the
 * segments it is given, the others return new values. Dictionary correction runs from
 * apply_dictionary through correct_word to edit_distance and phonetic_key, comparing lower-cased
 * code points rather than bytes.
 */
#include "transcribe/transcript_cleanup.hpp"

#include <algorithm>
#include <map>
#include <numeric>

#include "core/search_text.hpp"
#include "core/unicode_case.hpp"

namespace quorvane::transcribe {
namespace {

constexpr std::size_t kMaxPromptBytes = 600;

std::u32string code_points(std::string_view text) {
  std::u32string out;
  // A negative code point becomes U+FFFD, so it still counts as one character in the distances.
  core::for_each_char(text, [&](const core::Utf8Char& c) { out.push_back(static_cast<char32_t>(c.code_point < 0 ? 0xFFFD : c.code_point)); });
  return out;
}

bool has_letter(std::string_view text) {
  bool found = false;
  core::for_each_char(text, [&](const core::Utf8Char& c) {
    const bool ascii_letter = (c.code_point >= 'a' && c.code_point <= 'z') || (c.code_point >= 'A' && c.code_point <= 'Z');
    found = found || ascii_letter || (c.code_point >= 0x80 && core::is_unicode_alphabetic(c.code_point));
  });
  return found;
}

std::string_view trim(std::string_view text) { return core::trim_unicode_white_space(text); }

void erase_all(std::string& text, const std::string& needle) {
  // The search resumes at the cut itself, so a needle that moves up into that place is found too.
  // The needle must not be empty, or the loop would not end.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) text.erase(at, needle.size());
}

}  // namespace

std::optional<std::string> glossary_prompt(const std::vector<std::string>& terms) {
  if (terms.empty()) return std::nullopt;
  std::string prompt = "Glossary:";
  bool added = false;
  for (const auto& term : terms) {
    const std::string_view separator = added ? ", " : " ";
    // With >= the text stays at 599 bytes or less, which leaves room for the closing full stop.
    // The first term that does not fit ends the list, so earlier terms take priority over shorter
    // later ones.
    if (prompt.size() + separator.size() + term.size() >= kMaxPromptBytes) break;
    prompt += separator;
    prompt += term;
    added = true;
  }
  if (!added) return std::nullopt;
  return prompt + ".";
}

// True means the text looks too thin for the length of the audio. An unknown or non-positive
// duration gives no verdict and returns false.
bool transcript_qa_gate(const std::vector<Seg>& segments, std::optional<std::int64_t> duration_ms, bool light) {
  if (!duration_ms || *duration_ms <= 0) return false;
  const std::int64_t duration = *duration_ms;
  std::size_t chars = 0;
  for (const auto& segment : segments) chars += core::scalar_count(trim(segment.text));
  if (duration >= 15'000 && chars <= 11) return true;
  if (light) return false;
  // A minute of audio with 30 characters is 0.5 per second and is caught; 36 characters, exactly
  // 0.6, pass.
  if (duration >= 20'000 && static_cast<double>(chars) / (static_cast<double>(duration) / 1000.0) < 0.6) return true;
  // Catches, for example, 12 s of audio whose one segment runs from 0 to 800 ms. A segment that
  // ends before it starts counts as 0 ms long.
  if (segments.size() == 1 && duration >= 10'000 &&
      std::max<std::int64_t>(0, segments.front().end_ms - segments.front().start_ms) < 1'000) {
    return true;
  }
  return false;
}

std::optional<std::string> pick_escalation_model(std::string_view current, bool english_only, bool has_language,
                                                 const std::function<bool(std::string_view id)>& downloaded) {
  if (has_language || !english_only) return std::nullopt;
  // Tried in this order, so large-v3-turbo is preferred when both are downloaded.
  for (std::string_view candidate : {"large-v3-turbo", "small"}) {
    if (candidate != current && downloaded(candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

std::optional<StrippedLabel> strip_repeated_speaker_label(std::vector<Seg>& segments) {
  std::map<std::string, std::size_t> counts;
  std::vector<std::string> order;  // first appearance, so ties resolve the same way every time
  for (const auto& segment : segments) {
    const auto colon = segment.text.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    // A colon followed directly by text is no label, which leaves times such as 10:30 alone; a
    // colon at the very end may still be one.
    if (colon + 1 < segment.text.size() && segment.text[colon + 1] != ' ') continue;
    const std::string prefix = segment.text.substr(0, colon);
    if (core::scalar_count(prefix) > 40 || !has_letter(prefix) || prefix.find('.') != std::string::npos) continue;
    if (core::split_unicode_whitespace(prefix).size() > 4) continue;
    if (counts[prefix]++ == 0) order.push_back(prefix);
  }
  const std::string* label = nullptr;
  for (const auto& candidate : order) {
    // The strict comparison keeps the earlier label on a tie.
    if (!label || counts[candidate] > counts[*label]) label = &candidate;
  }
  // A label needs three uses and a fifth of the segments: 3 of 15 is enough, 3 of 16 is not.
  if (!label || counts[*label] < 3 || counts[*label] * 5 < segments.size()) return std::nullopt;

  const std::string with_space = *label + ": ";
  const std::string at_end = *label + ":";
  std::size_t changed = 0;
  for (auto& segment : segments) {
    std::string text = segment.text;
    // Removes the label inside the text as well: with the label Ann, "Ann: Hi Ann: there" becomes
    // "Hi there".
    erase_all(text, with_space);
    // Trimming can bring a label to the very end, where the next step looks for it without its
    // space. A segment holding just "Ann:" becomes empty that way.
    text = std::string(trim(text));
    while (text.ends_with(at_end)) text.erase(text.size() - at_end.size());
    text = std::string(trim(text));
    if (text != segment.text) {
      segment.text = std::move(text);
      ++changed;
    }
  }
  // Runs after the count, so segments emptied by the stripping are included in changed.
  std::erase_if(segments, [](const Seg& segment) { return segment.text.empty(); });
  return StrippedLabel{*label, changed};
}

// Levenshtein distance with one row instead of a table. Before each update row[j] holds the value
// from the line above, row[j - 1] is already new, and diagonal keeps the old row[j - 1].
std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Expects lower-case input. Turns ph into f and z into s, drops vowels after the first character
// and collapses repeats, so "phase" and "faze" both give "fs".
std::u32string phonetic_key(std::u32string_view lower) {
  std::u32string text;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == U'p' && i + 1 < lower.size() && lower[i + 1] == U'h') {
      text.push_back(U'f');
      ++i;
    } else {
      text.push_back(lower[i] == U'z' ? U's' : lower[i]);
    }
  }
  std::u32string key;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    // Vowels go before the repeat check, so equal consonants with a vowel between them also
    // collapse: "banana" gives "bn".
    if (i > 0 && (c == U'a' || c == U'e' || c == U'i' || c == U'o' || c == U'u')) continue;
    if (!key.empty() && key.back() == c) continue;
    key.push_back(c);
  }
  return key;
}

// Returns the first term that is close enough, not the closest, so the order of the list matters.
std::optional<std::string> correct_word(std::string_view word, const std::vector<std::string>& terms) {
  const std::u32string w = code_points(core::unicode_lower(word));
  for (const auto& term : terms) {
    const std::u32string t = code_points(core::unicode_lower(term));
    if (t.empty()) continue;
    // Comes before the length limits, so short terms can still match exactly and restore their own
    // capitals.
    if (w == t) return term;
    const std::size_t nw = w.size();
    const std::size_t nt = t.size();
    const std::size_t gap = nw > nt ? nw - nt : nt - nw;
    if (nw < 3 || nt < 4 || gap > 3) continue;
    // Terms of 4 to 7 characters allow one edit, 8 to 11 two, and longer ones three.
    if (edit_distance(w, t) <= std::min<std::size_t>(nt / 4, 3)) return term;
    // A second chance for long terms: "talascupe" is three edits from "telescope", which allows
    // two, but both keys are "tlscp" and the outer letters agree.
    if (nt >= 7 && w.front() == t.front() && w.back() == t.back() &&
        edit_distance(phonetic_key(w), phonetic_key(t)) <= 2) {
      return term;
    }
  }
  return std::nullopt;
}

std::pair<std::string, std::size_t> apply_dictionary(std::string_view text, const std::vector<std::string>& terms) {
  if (terms.empty()) return {std::string(text), 0};
  std::string out;
  std::string word;
  std::size_t corrections = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (auto term = correct_word(word, terms)) {
      // A word already spelled like the term is not counted as a correction.
      if (*term != word) ++corrections;
      out += *term;
    } else {
      out += word;
    }
    word.clear();
  };
  core::for_each_char(text, [&](const core::Utf8Char& c) {
    if (core::is_unicode_alphanumeric(c.code_point)) {
      word += c.bytes;
    } else {
      flush();
      out += c.bytes;
    }
  });
  // Text that ends in a word has no separator after it to trigger the last flush.
  flush();
  return {std::move(out), corrections};
}

}  // namespace quorvane::transcribe
