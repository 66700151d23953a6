#pragma once
// One enrichment by an AI command-line tool: the prompt, the command line, the environment, the
// input and the reading of the reply.
//
// Contract:
// - The transcript never travels on the command line: claude reads it from standard input, and
//   codex and gemini get their whole prompt there too (capped at 131,072 bytes, cut on a UTF-8
//   boundary and marked), so it is neither limited by the system's argument size nor readable
//   by other users in the process table.
// - Each tool runs in the private scratch folder with its read-only or no-tools options and an
//   environment of the few variables a tool needs (locale, home, proxies, its own settings);
//   claude gets ANTHROPIC_API_KEY only in API-key mode.
// - Every failure is one EngineFailure; nothing is written to the library here.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "enrich/cli_failures.hpp"
#include "enrich/replies.hpp"

namespace quorvane::enrich {

inline constexpr std::size_t kPromptCap = 131'072;
inline constexpr std::chrono::milliseconds kCliRunLimit{120'000};

extern const std::string_view kEnrichmentSystemPrompt;
extern const std::string_view kEnrichmentReplySchema;

// "Your previous reply could not be parsed: {}. Return ONLY valid JSON matching the schema, ..."
std::string retry_note(std::string_view problem);

// `text` + "\n[transcript truncated]" cut so that `used` + the result is at most `cap` bytes,
// the cut on a character boundary; `text` whole when it fits.
std::string fit_transcript(std::string_view text, std::size_t used, std::size_t cap = kPromptCap);

struct CliRun {
  CliEngine engine = CliEngine::Claude;
  core::EngineConfig config;  // claudeAuthMode and anthropicApiKey are read
  std::string program;
  std::string transcript;
  std::optional<std::string> retry_note;
  std::optional<std::string> prompt_extras;
  std::filesystem::path scratch;
  std::chrono::milliseconds limit = kCliRunLimit;
};

// The prompt codex and gemini read (system prompt, schema, retry note, extras, transcript).
std::string single_prompt(const CliRun& run);
// What claude reads on standard input (extras, then the transcript).
std::string claude_input(const CliRun& run);
// The arguments after the program; `output_file` is codex's reply file.
std::vector<std::string> cli_arguments(const CliRun& run, const std::filesystem::path& output_file);
// The child's whole environment, PATH excluded.
std::vector<std::pair<std::string, std::string>> cli_environment(const CliRun& run);

struct CliReply {
  Enrichment enrichment;
  std::optional<double> cost_usd;  // claude only
};
std::expected<CliReply, EngineFailure> run_cli_enrichment(const CliRun& run);

}  // namespace quorvane::enrich
