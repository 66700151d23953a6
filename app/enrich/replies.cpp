/*
 * Turns engine replies into the JSON kept as an item's annotations. The record readers fix the
 * shape a reply must have; the builders then trim, cap and filter its values, and
 * replace_annotation stores the result and asks for a manifest refresh. Values that break a rule
 * are dropped without an error: a chapter or an empty or repeated task goes as a whole, while a
 * task with a bad optional value loses only that value. Task names are matched against the set
 * from allowed_participants, which has to be built from the transcript beforehand.
 */
#include "enrich/replies.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/short_id.hpp"
#include "core/unicode_case.hpp"
#include "core/utf8_text.hpp"
#include "shell/library_events.hpp"

namespace quorvane::enrich {
namespace {

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_white_space(text)); }

// Speaker numbers start at 0 and labels at 1, so 0 gives "Speaker 1". The largest value is shown
// as it is, because adding 1 would overflow.
std::string speaker_label(std::int64_t speaker) {
  const std::int64_t shown = speaker == std::numeric_limits<std::int64_t>::max() ? speaker : speaker + 1;
  return "Speaker " + std::to_string(shown);
}

// The number must fill the whole text: "1x" stops before the end and fails.
bool parse_number(std::string_view text, int& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string cap_reply_text(std::string_view text, std::size_t limit) {
  const std::string_view kept = core::trim_unicode_white_space(text);
  // Byte offset after each of the first `limit` characters, when there are more than that.
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  // Collects at most limit + 1 offsets, enough to know that the text is too long without walking
  // the rest of a huge reply.
  while (at < kept.size() && ends.size() <= limit) {
    at += core::utf8_char_length(kept, at);
    ends.push_back(at);
  }
  if (ends.size() <= limit || limit == 0) return std::string(kept.substr(0, limit == 0 ? 0 : kept.size()));
  // Room for the ellipsis: limit - 1 characters, cut at a word's end in their second half.
  const std::size_t keep = limit - 1;
  std::size_t end = keep == 0 ? 0 : ends[keep - 1];
  // With limit 10, keep is 9; "hello wonderful day" is searched from character 9 down to 5, finds
  // the space at character 6 and becomes "hello…". Without white space in that range the cut stays
  // after character 9. Testing the last byte is enough, since no byte of a multi-byte UTF-8
  // character equals these ASCII ones.
  for (std::size_t i = keep; i > keep / 2 && i > 0; --i) {
    const char c = kept[ends[i - 1] - 1];
    if (c == ' ' || c == '\n' || c == '\t') {
      end = ends[i - 1] - 1;
      break;
    }
  }
  return std::string(core::trim_unicode_white_space(kept.substr(0, end))) + "…";
}

std::string short_reader_error(std::string_view error) {
  std::string reason(error);
  if (const auto quoted = error.find("; last read: "); quoted != std::string_view::npos) {
    reason = std::string(error.substr(0, quoted));
    if (const auto at = error.rfind(" at line "); at != std::string_view::npos && at > quoted) reason += error.substr(at);
  }
  return cap_reply_text(reason, 160);
}

// The argument is only a tag that selects the overload. Each reader is built on its first call and
// shared by reference from then on.
const RecordReader<ChapterOut>& record_reader(std::type_identity<ChapterOut>) {
  static const auto reader =
      RecordReader<ChapterOut>("ChapterOut").field("start_ms", &ChapterOut::start_ms).field("title", &ChapterOut::title);
  return reader;
}
const RecordReader<TaskOut>& record_reader(std::type_identity<TaskOut>) {
  static const auto reader = RecordReader<TaskOut>("TaskOut")
                                 .field("text", &TaskOut::text)
                                 .field("start_ms", &TaskOut::start_ms)
                                 .field("assigner", &TaskOut::assigner)
                                 .field("assignee", &TaskOut::assignee)
                                 .field("priority", &TaskOut::priority)
                                 .field("due", &TaskOut::due);
  return reader;
}
const RecordReader<ScOut>& record_reader(std::type_identity<ScOut>) {
  static const auto reader =
      RecordReader<ScOut>("ScOut").field("summary", &ScOut::summary).field("chapters", &ScOut::chapters);
  return reader;
}
const RecordReader<TasksOut>& record_reader(std::type_identity<TasksOut>) {
  static const auto reader = RecordReader<TasksOut>("TasksOut").field("tasks", &TasksOut::tasks);
  return reader;
}
const RecordReader<Enrichment>& record_reader(std::type_identity<Enrichment>) {
  static const auto reader = RecordReader<Enrichment>("Enrichment")
                                 .field("title", &Enrichment::title)
                                 .field("summary", &Enrichment::summary)
                                 .field("chapters", &Enrichment::chapters)
                                 .field("tasks", &Enrichment::tasks);
  return reader;
}
// Transcript segments use the key startMs, whereas reply records use start_ms.
const RecordReader<Seg>& record_reader(std::type_identity<Seg>) {
  static const auto reader =
      RecordReader<Seg>("Seg").field("startMs", &Seg::startMs).field("text", &Seg::text).field("speaker", &Seg::speaker);
  return reader;
}

// A failed read drops its error text, so callers cannot tell an unreadable transcript from one
// without segments.
std::vector<Seg> read_enrichment_segments(const std::optional<std::string>& segments_json) {
  if (!segments_json) return {};
  auto segments = read_strict<std::vector<Seg>>(*segments_json);
  return segments ? std::move(*segments) : std::vector<Seg>{};
}

// With exceptions off, bad JSON parses to a discarded value, which is not an object; it therefore
// ends as {} just like null or an array, and callers can search the result without checking.
nlohmann::json stored_speaker_names(const std::optional<std::string>& speaker_names_json) {
  nlohmann::json stored = speaker_names_json ? nlohmann::json::parse(*speaker_names_json, nullptr, false)
                                             : nlohmann::json();
  return stored.is_object() ? stored : nlohmann::json::object();
}

// The lookup uses the raw number and the fallback the shifted one: speaker 0 is sought under "0"
// but labelled "Speaker 1". A stored value that is blank or not a string also falls back.
std::string speaker_display_name(const nlohmann::json& stored_names, std::int64_t speaker) {
  auto named = stored_names.find(std::to_string(speaker));
  if (named != stored_names.end() && named->is_string()) {
    std::string text = trimmed(named->get_ref<const std::string&>());
    if (!text.empty()) return text;
  }
  return speaker_label(speaker);
}

// Stored names are allowed even when their speaker has no segment. Segments go through
// speaker_display_name, so the names here match the ones it shows.
std::set<std::string> allowed_participants(const std::optional<std::string>& speaker_names_json,
                                           const std::vector<Seg>& segments) {
  std::set<std::string> names;
  const nlohmann::json stored = stored_speaker_names(speaker_names_json);
  for (const auto& [number, name] : stored.items()) {
    if (!name.is_string()) continue;
    std::string text = trimmed(name.get_ref<const std::string&>());
    if (!text.empty()) names.insert(std::move(text));
  }
  for (const auto& segment : segments) {
    if (segment.speaker) names.insert(speaker_display_name(stored, *segment.speaker));
  }
  names.insert("Both");
  return names;
}

nlohmann::json build_chapter_items(const std::vector<ChapterOut>& chapters, std::optional<std::int64_t> duration_ms) {
  std::vector<ChapterOut> sorted = chapters;
  // A stable sort keeps reply order among equal starts, so the first usable chapter wins: starts
  // 5000, 0, 5000 give 0 and the earlier 5000.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  std::set<std::string> ids;
  std::optional<std::int64_t> previous;
  nlohmann::json items = nlohmann::json::array();
  for (const auto& chapter : sorted) {
    // Counts kept items, so skipped chapters do not use up the limit.
    if (items.size() == 24) break;
    std::string title = cap_reply_text(chapter.title, kChapterTitleCharLimit);
    if (title.empty() || chapter.start_ms < 0) continue;
    if (duration_ms && chapter.start_ms > *duration_ms) continue;
    if (previous && chapter.start_ms <= *previous) continue;
    items.push_back({{"id", core::new_short_id(ids)}, {"startMs", chapter.start_ms}, {"title", std::move(title)}});
    // Set only for a kept chapter; one dropped for its empty title does not block another with the
    // same start.
    previous = chapter.start_ms;
  }
  return items;
}

bool is_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int year = 0, month = 0, day = 0;
  if (!parse_number(text.substr(0, 4), year) || !parse_number(text.substr(5, 2), month) ||
      !parse_number(text.substr(8, 2), day)) {
    return false;
  }
  // Has to come before the table lookup, which month - 1 would otherwise index out of bounds.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024-02-29 passes with 28 + 1 days; 1900-02-29 fails, since 1900 divides by 100 but not by
  // 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

nlohmann::json build_task_items(const std::vector<TaskOut>& tasks, std::optional<std::int64_t> duration_ms,
                                const std::set<std::string>& allowed) {
  std::set<std::string> ids;
  std::set<std::string> seen;
  nlohmann::json items = nlohmann::json::array();
  for (const auto& task : tasks) {
    if (items.size() == kTaskLimit) break;
    std::string text = cap_reply_text(task.text, kTaskTextCharLimit);
    if (text.empty()) continue;
    // Compared after capping, so two long texts that differ only beyond the cut count as repeats
    // and the first one stays.
    if (!seen.insert(core::unicode_lower(text)).second) continue;
    nlohmann::json item = {{"id", core::new_short_id(ids)}, {"text", std::move(text)}};
    // A start outside the item costs the task only its startMs. With an unknown duration any
    // non-negative start is kept.
    if (task.start_ms && *task.start_ms >= 0 && (!duration_ms || *duration_ms >= *task.start_ms)) {
      item["startMs"] = *task.start_ms;
    }
    for (auto [key, value] : {std::pair{"assigner", &task.assigner}, {"assignee", &task.assignee}}) {
      if (!*value) continue;
      std::string name = trimmed(**value);
      // The match is exact after trimming, case included: "both" is dropped although "Both" is
      // allowed.
      if (allowed.contains(name)) item[key] = std::move(name);
    }
    if (task.priority) {
      std::string priority = trimmed(*task.priority);
      if (priority == "high" || priority == "low" || priority == "later") item["priority"] = std::move(priority);
    }
    if (task.due) {
      std::string due = trimmed(*task.due);
      if (is_calendar_date(due)) item["due"] = std::move(due);
    }
    items.push_back(std::move(item));
  }
  return items;
}

nlohmann::json summary_content(std::string_view summary) {
  return {{"text", cap_reply_text(summary, kSummaryCharLimit)}};
}

Result<core::Annotation> replace_annotation(shell::Shell& app, core::Store& store, std::string_view media_id,
                                            std::string_view kind, const nlohmann::json& content,
                                            const std::string& model) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  const std::string text = content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto written = core::replace_annotation(store, media_id, kind, text, model);
  if (!written) return fail(written.error().text());
  // Reached only after a successful write. A shell without a refresher, or with its callback
  // unset, still gets the annotation stored.
  if (auto refresher = app.state().get<shell::ManifestRefresher>(); refresher && refresher->request_manifest_refresh) {
    refresher->request_manifest_refresh();
  }
  return std::move(*written);
}

std::optional<std::string> newest_chapters_model(core::Store& store, std::string_view media_id) {
  auto rows = core::list_media_annotations(store, media_id, std::string("chapters"));
  if (!rows || rows->empty()) return std::nullopt;
  // Relies on the listing putting the newest row first.
  return rows->front().model;
}

}  // namespace quorvane::enrich
