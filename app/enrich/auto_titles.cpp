/*
 * Swaps a recording's placeholder title for a short readable one. generate_auto_title does its
 * checks before the costly model run, builds a prompt from the start of the transcript and hands
 * the raw output to apply_auto_title. That second step reads the item again and repeats the
 * placeholder test, because the title may have changed while the model was running. The events go
 * out after a successful rename, so listeners don't hear of a title that was not stored.
 */
#include "enrich/auto_titles.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/library_listing.hpp"
#include "core/media_naming.hpp"
#include "core/unicode_case.hpp"
#include "runtime/log.hpp"
#include "shell/library_events.hpp"

namespace quorvane::enrich {
namespace {

constexpr std::string_view kPlaceholderPrefix = "Recording ";
constexpr std::size_t kExcerptChars = 2000;
constexpr std::size_t kTitleChars = 80;

// The first character is tested by hand because from_chars accepts a minus sign, so "-5" would
// otherwise pass as a value below max. Comparing the end pointer rejects "5x", where parsing stops
// after one digit.
bool two_digits_within(std::string_view text, int max) {
  int value = 0;
  if (text.size() != 2 || text[0] < '0' || text[0] > '9') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + 2, value);
  return error == std::errc() && end == text.data() + 2 && value <= max;
}

// The first `count` characters of UTF-8 text, never cutting one.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so the count moves on lead bytes alone.
    // With count 1, "éa" (C3 A9 61) is cut at index 2 and keeps both bytes of the "é".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string_view trim(std::string_view text) { return core::trim_unicode_white_space(text); }

}  // namespace

bool is_default_title(std::string_view title) {
  if (!title.starts_with(kPlaceholderPrefix)) return false;
  std::string_view stamp = title.substr(kPlaceholderPrefix.size());
  // YYYY-MM-DD HH.MM.SS
  if (stamp.size() != 19 || stamp[10] != ' ' || stamp[13] != '.' || stamp[16] != '.') return false;
  // Seconds may reach 60, which leaves room for a leap second.
  return is_calendar_date(stamp.substr(0, 10)) && two_digits_within(stamp.substr(11, 2), 23) &&
         two_digits_within(stamp.substr(14, 2), 59) && two_digits_within(stamp.substr(17, 2), 60);
}

std::string clean_title(std::string_view candidate) {
  std::string_view line;
  for (std::size_t start = 0; start <= candidate.size();) {
    const std::size_t end = std::min(candidate.find('\n', start), candidate.size());
    std::string_view piece = candidate.substr(start, end - start);
    if (!trim(piece).empty()) {
      line = trim(piece);
      break;
    }
    start = end + 1;
  }
  while (line.starts_with("Title:")) line.remove_prefix(6);
  // "Title: "Demo"" still has a space before the quote here; without this trim the quote test
  // would stop at that space.
  line = trim(line);
  const auto is_quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!line.empty() && is_quote(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_quote(line.back())) line.remove_suffix(1);
  line = trim(line);
  // The cut at 80 characters can fall just after a word, so the last trim drops a space left at
  // the end.
  return std::string(trim(first_chars(line, kTitleChars)));
}

void generate_auto_title(const LocalEngine& engine, const std::string& media_id, std::string_view transcript) {
  if (!engine.models.local_model_ready()) return;
  auto item = core::get_media_item(engine.store, media_id);
  // An item with no title is read as "", which is not a placeholder, so it is left alone.
  if (!item || !*item || !is_default_title((*item)->title.value_or(""))) return;
  const std::string_view excerpt = first_chars(transcript, kExcerptChars);
  if (trim(excerpt).empty()) return;
  auto path = engine.models.resolve_model_path();
  if (!path) return;
  const std::string prompt =
      std::string("Give a short, specific title (max 8 words) for this screen recording. Reply with ONLY the title, "
                  "no quotes.\n\nTranscript:\n") +
      std::string(excerpt);
  auto output = engine.generator.generate(*path, prompt, GenerateOptions{std::nullopt, 24, 0.3f, 1.1f});
  if (!output) {
    logging::log(logging::Area::Whisper, "{}: auto-title generation failed: {}", media_id,
                 format_local_ai_error(output.error()));
    return;
  }
  apply_auto_title(engine.app, engine.store, media_id, output->text);
}

void apply_auto_title(shell::Shell& app, core::Store& store, const std::string& media_id, std::string_view candidate) {
  auto item = core::get_media_item(store, media_id);
  if (!item || !*item) return;
  const std::string old_title = (*item)->title.value_or("");
  if (!is_default_title(old_title)) return;
  const std::string title = clean_title(candidate);
  // A reply made of nothing but quotes or blanks cleans to "", and the placeholder then stays.
  if (title.empty() || title == old_title) return;
  if (auto renamed = core::rename_media_item(store, media_id, title); !renamed) {
    logging::log(logging::Area::Whisper, "{}: auto-title rename failed: {}", media_id, renamed.error().text());
    return;
  }
  (void)app.emit_all("title:autogen", {{"mediaId", media_id}, {"oldTitle", old_title}, {"newTitle", title}});
  shell::emit_library_changed(app, "auto-title");
}

}  // namespace quorvane::enrich
