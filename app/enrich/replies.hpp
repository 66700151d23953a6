#pragma once
// What engines answer and what ends up in an item's annotations: the reply records, the
// transcript segments as enrichment reads them, the validation that turns reply chapters and
// tasks into annotation items, and the write that replaces an item's annotation of one kind.
//
// Reply records read strictly (quorvane::read_strict): a key given twice, a missing required key
// or a wrong type fails with a text naming it; a record may also come as an array of its values
// in declared order; integer keys take JSON integers only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/annotations.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"
#include "runtime/strict_json.hpp"
#include "shell/shell.hpp"

namespace quorvane::enrich {

struct ChapterOut {
  std::int64_t start_ms = 0;
  std::string title;
};
struct TaskOut {
  std::string text;
  std::optional<std::int64_t> start_ms;
  std::optional<std::string> assigner;
  std::optional<std::string> assignee;
  std::optional<std::string> priority;
  std::optional<std::string> due;
};
// The local summary call's reply.
struct ScOut {
  std::string summary;
  std::vector<ChapterOut> chapters;
};
// The local tasks call's reply.
struct TasksOut {
  std::vector<TaskOut> tasks;
};
// A command-line or cloud engine's reply.
struct Enrichment {
  std::string title;
  std::string summary;
  std::vector<ChapterOut> chapters;
  std::vector<TaskOut> tasks;
};
// One transcript segment as enrichment reads it (other keys ignored).
struct Seg {
  std::int64_t startMs = 0;
  std::string text;
  std::optional<std::int64_t> speaker;
};

const RecordReader<ChapterOut>& record_reader(std::type_identity<ChapterOut>);
const RecordReader<TaskOut>& record_reader(std::type_identity<TaskOut>);
const RecordReader<ScOut>& record_reader(std::type_identity<ScOut>);
const RecordReader<TasksOut>& record_reader(std::type_identity<TasksOut>);
const RecordReader<Enrichment>& record_reader(std::type_identity<Enrichment>);
const RecordReader<Seg>& record_reader(std::type_identity<Seg>);

// A transcript's segments; absent, unreadable or not a list of Seg reads as empty.
std::vector<Seg> read_enrichment_segments(const std::optional<std::string>& segments_json);

// A transcript's speaker_names_json as an object (absent or unreadable: empty).
nlohmann::json stored_speaker_names(const std::optional<std::string>& speaker_names_json);
// The trimmed name stored under the speaker's number, else "Speaker {n+1}".
std::string speaker_display_name(const nlohmann::json& stored_names, std::int64_t speaker);

// The names a task may name as assigner or assignee: the transcript's stored speaker names
// (trimmed, non-empty), "Speaker {n+1}" for every speaker number that occurs without a name, and
// "Both".
std::set<std::string> allowed_participants(const std::optional<std::string>& speaker_names_json,
                                           const std::vector<Seg>& segments);

// The most an engine's reply may put into an item, in characters (tasks: in items). A summary is
// asked for as a 20-second read of at most 60 words, chapter titles and tasks as one line each;
// the limits leave room for long words and scripts without spaces while a runaway reply stays
// out of the row and the search index.
inline constexpr std::size_t kSummaryCharLimit = 2000;
inline constexpr std::size_t kChapterTitleCharLimit = 200;
inline constexpr std::size_t kTaskTextCharLimit = 500;
inline constexpr std::size_t kTaskLimit = 100;

// The text trimmed and, when longer than `limit` characters, cut at the last white space in the
// second half of the limit (else at the limit) and ended with "…", within the limit.
std::string cap_reply_text(std::string_view text, std::size_t limit);

// A reader's error text without the piece of the reply it quotes ("…; last read: '<reply>' at
// line 1 column 300" keeps its words and position), at most 160 characters.
std::string short_reader_error(std::string_view error);

// Sorted by start, starts strictly rising, non-negative and within a known duration, titles
// trimmed, capped and non-empty, at most 24. Items: {id, startMs, title}.
nlohmann::json build_chapter_items(const std::vector<ChapterOut>& chapters, std::optional<std::int64_t> duration_ms);
// In reply order without empty texts and case-insensitive repeats, texts capped, at most
// kTaskLimit; optional members kept only when valid. Items: {assignee?, assigner?, due?, id,
// priority?, startMs?, text}.
nlohmann::json build_task_items(const std::vector<TaskOut>& tasks, std::optional<std::int64_t> duration_ms,
                                const std::set<std::string>& allowed);
// {"text": summary trimmed and capped}.
nlohmann::json summary_content(std::string_view summary);

// A YYYY-MM-DD text naming a real calendar day.
bool is_calendar_date(std::string_view text);

// Replaces the item's annotation of `kind` in one transaction, then asks sharing to refresh
// published manifests. The store's text on failure.
Result<core::Annotation> replace_annotation(shell::Shell& app, core::Store& store, std::string_view media_id,
                                            std::string_view kind, const nlohmann::json& content,
                                            const std::string& model);
// The model label of the item's newest live chapters annotation; none when there is none or the
// listing fails.
std::optional<std::string> newest_chapters_model(core::Store& store, std::string_view media_id);

}  // namespace quorvane::enrich
