#pragma once
// Summary, chapters and tasks written by the local model.
//
// The transcript is cut into sections of timed lines ("[startMs] text\n"); each section is asked
// on its own with its reply held to a JSON schema by a grammar, and several section summaries
// are merged by one more generation. A section holds at most 16,000 characters and no more
// tokens than leave room in the model's window for the prompt around it and the reply, so long
// transcripts in languages with many tokens per character still fit. A single line that alone
// exceeds that stays one section (and fails as too long).
//
// A failure in any section stops the call before anything is written. Blocking: callers run
// these on the blocking pool.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.hpp"
#include "enrich/local_generation.hpp"
#include "enrich/local_models.hpp"
#include "enrich/replies.hpp"
#include "runtime/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::enrich {

struct LocalEngine {
  shell::Shell& app;
  core::Store& store;
  const LocalModels& models;
  LocalGenerator& generator;
};

inline constexpr std::size_t kSectionCharLimit = 16000;

struct SectionLimits {
  std::size_t max_chars = kSectionCharLimit;
  std::optional<std::size_t> max_tokens;                    // none: characters only
  std::function<std::size_t(std::string_view)> count_tokens;  // set with max_tokens
};

// Consecutive timed lines of the segments whose trimmed text is not empty.
std::vector<std::string> transcript_sections(const std::vector<Seg>& segments, const SectionLimits& limits = {});

// English names of ten two-letter codes (trimmed, lower-cased); none for anything else.
std::optional<std::string> language_name(const std::optional<std::string>& lang);
std::string language_instruction(std::string_view scope, const std::optional<std::string>& name);

// The prompts, filled.
std::string summary_prompt(const std::optional<std::string>& language, std::string_view section);
std::string tasks_prompt(const std::optional<std::string>& language, std::string_view section);
std::string merge_prompt(const std::optional<std::string>& language, std::string_view summaries);

// The two reply schemas.
extern const std::string_view kSummarySchema;
extern const std::string_view kTasksSchema;

// Writes the summary and (unless downloaded chapters are kept) the chapters; the number of
// chapter items built.
Result<std::size_t> local_summary_and_chapters(const LocalEngine& engine, const std::string& media_id,
                                               bool chapters_requested);
// Writes the tasks; the number of task items written.
Result<std::size_t> local_tasks(const LocalEngine& engine, const std::string& media_id);

}  // namespace quorvane::enrich
