#pragma once
// How an AI engine's failure reads to the user, and reading replies out of free text: the JSON
// object of the reply schema found in a tool's or model's output, and the usage-limit, credit
// and service failures recognised in a tool's output.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "enrich/replies.hpp"
#include "runtime/result.hpp"

namespace quorvane::enrich {

enum class CliEngine { Claude, Codex, Gemini };

// "claude", "codex", "gemini": the executable's name and the name in every text.
std::string_view cli_engine_name(CliEngine engine);
// "claude /login", "codex login", "gemini auth".
std::string_view sign_in_command(CliEngine engine);

struct EngineFailure {
  enum class Kind { NotInstalled, NotSignedIn, Unavailable, Exited, TimedOut, BadOutput, StartFailed, Provider };
  Kind kind = Kind::StartFailed;
  CliEngine engine = CliEngine::Claude;
  std::optional<int> exit_code;  // Exited: absent when a signal ended the tool
  std::string message;           // the detail, the problem, the system error or the whole text

  static EngineFailure not_installed(CliEngine engine) { return {Kind::NotInstalled, engine, {}, {}}; }
  static EngineFailure not_signed_in(CliEngine engine) { return {Kind::NotSignedIn, engine, {}, {}}; }
  static EngineFailure timed_out(CliEngine engine) { return {Kind::TimedOut, engine, {}, {}}; }
  static EngineFailure start_failed(std::string error) { return {Kind::StartFailed, CliEngine::Claude, {}, std::move(error)}; }
  static EngineFailure bad_output(CliEngine engine, std::string problem) {
    return {Kind::BadOutput, engine, {}, std::move(problem)};
  }
};

// The text the user sees.
std::string failure_text(const EngineFailure& failure);

// The first balanced object ("{" to its matching "}", braces inside JSON strings not counted)
// beginning at or after `from`: its offset and text. Nothing when the first "{" never closes.
struct FoundObject {
  std::size_t offset = 0;
  std::string_view text;
};
std::optional<FoundObject> find_json_object(std::string_view text, std::size_t from = 0);

// The first of at most 32 candidate objects that reads as an Enrichment; else the first
// candidate's reading error, or "no JSON object in the reply".
Result<Enrichment> parse_enrichment_reply(std::string_view text);

// A usage limit (with its reset time in local time when the tool gave one), exhausted credit or
// an unreachable service, recognised in the tool's output with the transcript taken out of it.
std::optional<EngineFailure> classify_cli_failure(CliEngine engine, std::string_view output, std::string_view transcript);

}  // namespace quorvane::enrich
