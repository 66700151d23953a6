/*
 * Writes an item's summary, chapters and tasks with the local model. Both entry points take the
 * same path: read_source gathers transcript, segments and model file, sections_for cuts the
 * transcript into pieces that fit the model's token window, and generate is called once per piece
 * with a grammar that forces JSON. The replies are collected and stored through replace_annotation
 * only after the last piece was read, so a failed call or an unreadable reply leaves the stored
 * annotations untouched. Several partial summaries are joined by one more model call.
 */
#include "enrich/local_enrichment.hpp"

#include <fmt/format.h>

#include "core/library_listing.hpp"
#include "core/search.hpp"
#include "core/transcripts.hpp"
#include "core/unicode_case.hpp"
#include "enrich/schema_grammar.hpp"
#include "runtime/log.hpp"

namespace quorvane::enrich {

// grammar_of turns this into the grammar that limits what the model can write, and
// read_strict<ScOut> reads the result, so schema and ScOut must change together. Lengths aren't
// limited here; the prompt asks for them and cap_reply_text cuts the summary.
const std::string_view kSummarySchema = R"({"type":"object","properties":{
  "summary":{"type":"string"},
  "chapters":{"type":"array","items":{"type":"object","properties":{
    "start_ms":{"type":"integer"},"title":{"type":"string"}},
    "required":["start_ms","title"]}}},
  "required":["summary","chapters"]})";

// The array may be empty, which is the reply tasks_prompt asks for when nothing was found.
const std::string_view kTasksSchema = R"({"type":"object","properties":{
  "tasks":{"type":"array","items":{"type":"object","properties":{
    "start_ms":{"type":"integer"},"text":{"type":"string"}},
    "required":["start_ms","text"]}}},
  "required":["tasks"]})";

namespace {

// max_tokens counts twice: generate passes it as the reply limit and sections_for reserves it in
// the window, so a larger value makes the sections smaller.
struct Call {
  std::uint32_t max_tokens;
  float temperature;
};
constexpr Call kSummaryCall{800, 0.2f};
constexpr Call kTasksCall{400, 0.2f};
// The merged reply is one short plain text without JSON or chapters, hence the smaller allowance.
constexpr Call kMergeCall{160, 0.3f};
constexpr float kRepeatPenalty = 1.1f;

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// doesn't, so the result is 1.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_white_space(text)); }

// A reply that does not read: the whole text goes to the log, a short one to the caller.
std::string reply_parse_failure(const std::string& media_id, std::string_view what, std::string_view error) {
  logging::log(logging::Area::Enrich, "{}: {}: {}", media_id, what, error);
  return fmt::format("{}: {}", what, short_reader_error(error));
}

// What both local calls read first.
struct Source {
  core::Transcript transcript;
  std::vector<Seg> segments;
  std::optional<std::int64_t> duration_ms;
  // Resolved once per run, so tokens are counted with the same model file that later generates.
  std::filesystem::path model_path;
  std::optional<std::string> language;
};

// The store is checked before the model, so a clip without a usable transcript reports that first.
// The grounding word only completes the error message.
Result<Source> read_source(const LocalEngine& engine, const std::string& media_id, std::string_view grounding) {
  auto transcript = core::transcript_for_media(engine.store, media_id);
  if (!transcript) return fail(transcript.error().text());
  if (!*transcript) return fail("this clip has no transcript yet");
  Source source{std::move(**transcript), {}, {}, {}, {}};
  source.segments = read_enrichment_segments(source.transcript.segments_json);
  if (source.segments.empty()) return fail(fmt::format("transcript has no timed segments to ground {} on", grounding));
  auto item = core::get_media_item(engine.store, media_id);
  if (!item) return fail(item.error().text());
  // A missing item is no error; its duration just stays unknown.
  if (*item) source.duration_ms = (*item)->duration_ms;
  auto path = engine.models.resolve_model_path();
  if (!path) return fail(path.error());
  source.model_path = std::move(*path);
  source.language = language_name(source.transcript.lang);
  return source;
}

// Sections for one kind of call: characters, and the tokens its prompt leaves for a section.
Result<std::vector<std::string>> sections_for(const LocalEngine& engine, const Source& source, const Call& call,
                                              const std::string& empty_prompt) {
  // The prompt with an empty section measures the fixed text, so editing a prompt adjusts the
  // section size by itself.
  auto overhead = engine.generator.count_tokens(source.model_path, empty_prompt, true);
  if (!overhead) return fail(format_local_ai_error(overhead.error()));
  const std::size_t window = kTokenWindow - kWindowMargin;
  // A line counted alone may cut a few tokens differently than inside its section.
  const std::size_t used = *overhead + call.max_tokens;
  SectionLimits limits;
  // Three percent is held back for that difference: 3000 free tokens give a limit of 2910. The
  // comparison comes first because the unsigned subtraction would wrap around; with a limit of 0,
  // lines that have tokens each get a section of their own.
  limits.max_tokens = used < window ? (window - used) * 97 / 100 : 0;
  std::optional<LocalAiError> failed;
  // The callback can only return a number, so the first error is kept aside and the remaining
  // lines count as 0 without asking the generator again. The sections built that way are thrown
  // away by the check after the loop.
  limits.count_tokens = [&](std::string_view line) -> std::size_t {
    if (failed) return 0;
    auto count = engine.generator.count_tokens(source.model_path, line, false);
    if (!count) {
      failed = count.error();
      return 0;
    }
    return *count;
  };
  auto sections = transcript_sections(source.segments, limits);
  if (failed) return fail(format_local_ai_error(*failed));
  return sections;
}

// Without a grammar the reply is free text, as the merge call needs it.
Result<std::string> generate(const LocalEngine& engine, const Source& source, const std::string& prompt,
                             const Call& call, const std::optional<std::string>& grammar) {
  GenerateOptions options{grammar, call.max_tokens, call.temperature, kRepeatPenalty};
  auto output = engine.generator.generate(source.model_path, prompt, options);
  if (!output) return fail(format_local_ai_error(output.error()));
  return std::move(output->text);
}

Result<std::string> grammar_of(std::string_view schema) {
  auto grammar = json_schema_to_gbnf(schema);
  if (!grammar) return fail(format_local_ai_error(LocalAiError::generate("schema→GBNF: " + grammar.error())));
  return grammar;
}

}  // namespace

// Fills sections greedily in transcript order and never splits a line. With max_chars 100, lines
// of 60, 30 and 20 characters give two sections, 60+30 and 20. A line above the limit on its own
// still becomes a section.
std::vector<std::string> transcript_sections(const std::vector<Seg>& segments, const SectionLimits& limits) {
  std::vector<std::string> sections;
  std::string current;
  std::size_t current_chars = 0;
  std::size_t current_tokens = 0;
  for (const auto& segment : segments) {
    const std::string text = trimmed(segment.text);
    if (text.empty()) continue;
    // The start time in brackets is what the prompts tell the model to copy into start_ms.
    // Brackets and line break count towards the limits.
    const std::string line = fmt::format("[{}] {}\n", segment.startMs, text);
    const std::size_t chars = char_count(line);
    const std::size_t tokens = limits.max_tokens && limits.count_tokens ? limits.count_tokens(line) : 0;
    const bool over_chars = current_chars + chars > limits.max_chars;
    const bool over_tokens = limits.max_tokens && current_tokens + tokens > *limits.max_tokens;
    // The test for an empty section keeps an oversized first line from pushing an empty string.
    if (!current.empty() && (over_chars || over_tokens)) {
      sections.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it must be cleared before it is filled
      // again.
      current.clear();
      current_chars = 0;
      current_tokens = 0;
    }
    current += line;
    current_chars += chars;
    current_tokens += tokens;
  }
  // The loop stores a section only when the next line doesn't fit, so the last one is still open
  // here.
  if (!current.empty()) sections.push_back(std::move(current));
  return sections;
}

// Matches whole codes after trimming and lowercasing: " EN " gives English, "en-US" gives none.
// With none, language_instruction asks for the language spoken in the transcript.
std::optional<std::string> language_name(const std::optional<std::string>& lang) {
  if (!lang) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},  {"it", "Italian"},
      {"pt", "Portuguese"}, {"nl", "Dutch"}, {"ja", "Japanese"}, {"ko", "Korean"}, {"zh", "Chinese"},
  };
  const std::string code = core::unicode_lower(core::trim_unicode_white_space(*lang));
  for (const auto& [known, name] : kNames) {
    if (code == known) return std::string(name);
  }
  return std::nullopt;
}

std::string language_instruction(std::string_view scope, const std::optional<std::string>& name) {
  if (name) return fmt::format("Write {} in {}, and in no other language.", scope, *name);
  return fmt::format("Write {} in the language spoken in the transcript below; use one language throughout.", scope);
}

// Also called with an empty section by way of sections_for, so the section must stay a plain
// insertion that adds no other text.
std::string summary_prompt(const std::optional<std::string>& language, std::string_view section) {
  return fmt::format(
      "You are describing a screen recording. You are given its transcript; each line is prefixed with its start "
      "time in milliseconds in [brackets]. Write a summary of the RECORDING for someone who has not watched it — a "
      "20-second read, at most 60 words, fewer is better — then timestamped chapters as JSON matching the schema. "
      "Each chapter start_ms MUST be one of the bracketed values.\n\nNever mention the transcript, its formatting, or "
      "this schema. Never explain what you could not do or why something is empty; leave it empty instead.\n\n{}\n\n"
      "Transcript:\n{}",
      language_instruction("the summary and every chapter title", language), section);
}

std::string tasks_prompt(const std::optional<std::string>& language, std::string_view section) {
  return fmt::format(
      "Extract every action item or follow-up task mentioned in this screen recording transcript, as JSON matching "
      "the schema. Each line is prefixed with its start time in milliseconds in [brackets]; a task's start_ms MUST be "
      "the bracketed value of the line it was said on, so someone can jump to that moment. {} If there are no tasks, "
      "return an empty array.\n\nTranscript:\n{}",
      language_instruction("every task", language), section);
}

std::string merge_prompt(const std::optional<std::string>& language, std::string_view summaries) {
  return fmt::format(
      "Combine these section summaries of one screen recording into a single summary that is a 20-second read — at "
      "most 60 words. Describe the recording itself — never mention these summaries, the transcript, or the fact "
      "that you are merging anything. {} Reply with ONLY the summary.\n\n{}",
      language_instruction("the merged summary", language), summaries);
}

// Returns the number of chapter items built from the replies, also when downloaded chapters are
// kept and these items aren't stored.
Result<std::size_t> local_summary_and_chapters(const LocalEngine& engine, const std::string& media_id,
                                               bool chapters_requested) {
  auto source = read_source(engine, media_id, "chapters");
  if (!source) return fail(source.error());
  auto sections = sections_for(engine, *source, kSummaryCall, summary_prompt(source->language, ""));
  if (!sections) return fail(sections.error());
  auto grammar = grammar_of(kSummarySchema);
  if (!grammar) return fail(grammar.error());

  std::vector<std::string> summaries;
  std::vector<ChapterOut> chapters;
  for (const auto& section : *sections) {
    auto text = generate(engine, *source, summary_prompt(source->language, section), kSummaryCall, *grammar);
    if (!text) return fail(text.error());
    auto reply = read_strict<ScOut>(*text);
    if (!reply) return fail(reply_parse_failure(media_id, "summary JSON parse", reply.error()));
    summaries.push_back(std::move(reply->summary));
    // No offset is added per section: each line carries its time from the start of the recording,
    // so the times fit together as they are.
    for (auto& chapter : reply->chapters) chapters.push_back(std::move(chapter));
  }
  std::string summary;
  // A single section's summary already covers the whole recording, which saves the merge call.
  if (summaries.size() == 1) {
    summary = cap_reply_text(summaries.front(), kSummaryCharLimit);
  } else if (summaries.size() > 1) {
    // Parts are separated by a blank line: "A" and "B" become "A", an empty line, "B".
    std::string joined;
    for (const auto& part : summaries) joined += (joined.empty() ? "" : "\n\n") + part;
    auto merged = generate(engine, *source, merge_prompt(source->language, joined), kMergeCall, std::nullopt);
    if (!merged) return fail(merged.error());
    // The prompt only asks for 60 words; the cap is what really bounds the stored text.
    summary = cap_reply_text(*merged, kSummaryCharLimit);
  }

  const auto items = build_chapter_items(chapters, source->duration_ms);
  const std::string label = engine.models.effective_model();
  // Each annotation is written on its own, so a failure with the chapters leaves the new summary
  // stored.
  if (auto written = replace_annotation(engine.app, engine.store, media_id, "summary", summary_content(summary), label);
      !written) {
    return fail(written.error());
  }
  // Chapters labelled "yt-dlp" were downloaded with the video and stay, unless the user asked for
  // chapters explicitly.
  if (chapters_requested || newest_chapters_model(engine.store, media_id) != "yt-dlp") {
    if (auto written = replace_annotation(engine.app, engine.store, media_id, "chapters", items, label); !written) {
      return fail(written.error());
    }
  }
  // The annotations are already stored at this point, so a failed index update is logged and
  // doesn't fail the run.
  if (auto folded = core::reindex_fts_with_extra(engine.store, media_id, summary); !folded) {
    logging::log(logging::Area::Enrich, "FTS summary fold for {} failed: {}", media_id, folded.error().text());
  }
  return items.size();
}

// Follows the same steps as the summary but needs no merge: the tasks of the sections are simply
// appended in transcript order.
Result<std::size_t> local_tasks(const LocalEngine& engine, const std::string& media_id) {
  auto source = read_source(engine, media_id, "tasks");
  if (!source) return fail(source.error());
  auto sections = sections_for(engine, *source, kTasksCall, tasks_prompt(source->language, ""));
  if (!sections) return fail(sections.error());
  auto grammar = grammar_of(kTasksSchema);
  if (!grammar) return fail(grammar.error());

  std::vector<TaskOut> tasks;
  for (const auto& section : *sections) {
    auto text = generate(engine, *source, tasks_prompt(source->language, section), kTasksCall, *grammar);
    if (!text) return fail(text.error());
    auto reply = read_strict<TasksOut>(*text);
    // One unreadable reply ends the run, and tasks already read from earlier sections are dropped
    // with it.
    if (!reply) return fail(reply_parse_failure(media_id, "task JSON parse", reply.error()));
    for (auto& task : reply->tasks) tasks.push_back(std::move(task));
  }
  // The reply holds only a time and a text per task, so the participants are taken from the
  // transcript's speaker names and segments.
  const auto allowed = allowed_participants(source->transcript.speaker_names_json, source->segments);
  const auto items = build_task_items(tasks, source->duration_ms, allowed);
  // An empty list is a valid result and is handed over like any other.
  if (auto written = replace_annotation(engine.app, engine.store, media_id, "tasks", items, engine.models.effective_model());
      !written) {
    return fail(written.error());
  }
  return items.size();
}

}  // namespace quorvane::enrich
