#include "enrich/cli_failures.hpp"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <initializer_list>

#include <fmt/format.h>

#include "core/unicode_case.hpp"
#include "runtime/log.hpp"
#include "runtime/strict_json.hpp"
#include "runtime/text.hpp"

namespace quorvane::enrich {
namespace {

constexpr int kMaxCandidates = 32;

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> phrases) {
  for (auto phrase : phrases) {
    if (haystack.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// " — it resets at 3:05 PM" from "usage limit reached|<epoch seconds or milliseconds>".
std::string reset_suffix(std::string_view haystack) {
  constexpr std::string_view kMarker = "usage limit reached|";
  const auto at = haystack.find(kMarker);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = haystack.substr(at + kMarker.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return {};
  std::int64_t value = 0;
  if (std::from_chars(rest.data(), rest.data() + digits, value).ec != std::errc{}) return {};
  if (value > 100'000'000'000) value /= 1000;
  const std::time_t seconds = static_cast<std::time_t>(value);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char minutes_part[16];
  if (std::strftime(minutes_part, sizeof minutes_part, ":%M %p", &local) == 0) return {};
  const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format(" \u2014 it resets at {}{}", hour, minutes_part);
}

}  // namespace

std::string_view cli_engine_name(CliEngine engine) {
  switch (engine) {
    case CliEngine::Claude: return "claude";
    case CliEngine::Codex: return "codex";
    case CliEngine::Gemini: break;
  }
  return "gemini";
}

std::string_view sign_in_command(CliEngine engine) {
  switch (engine) {
    case CliEngine::Claude: return "claude /login";
    case CliEngine::Codex: return "codex login";
    case CliEngine::Gemini: break;
  }
  return "gemini auth";
}

std::string failure_text(const EngineFailure& failure) {
  const std::string_view name = cli_engine_name(failure.engine);
  using Kind = EngineFailure::Kind;
  switch (failure.kind) {
    case Kind::NotInstalled: return fmt::format("`{}` is not installed", name);
    case Kind::NotSignedIn: return fmt::format("`{}` is not signed in \u2014 run `{}`", name, sign_in_command(failure.engine));
    case Kind::Exited:
      if (failure.exit_code) return fmt::format("`{}` exited with code {}: {}", name, *failure.exit_code, failure.message);
      return fmt::format("`{}` was terminated by a signal: {}", name, failure.message);
    case Kind::TimedOut: return fmt::format("`{}` ran past its time budget and was terminated", name);
    case Kind::BadOutput: return fmt::format("`{}` returned output that did not match the schema: {}", name, failure.message);
    case Kind::StartFailed: return fmt::format("could not start the CLI: {}", failure.message);
    case Kind::Unavailable:
    case Kind::Provider: break;
  }
  return failure.message;
}

std::optional<FoundObject> find_json_object(std::string_view text, std::size_t from) {
  const auto open = text.find('{', from);
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t at = open; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return FoundObject{open, text.substr(open, at - open + 1)};
    }
  }
  return std::nullopt;
}

Result<Enrichment> parse_enrichment_reply(std::string_view text) {
  std::optional<std::string> first_error;
  std::size_t offset = 0;
  for (int attempts = 0; attempts < kMaxCandidates; ++attempts) {
    auto found = find_json_object(text, offset);
    if (!found) break;
    auto reply = read_strict<Enrichment>(found->text);
    if (reply) return reply;
    if (!first_error) first_error = reply.error();
    offset = found->offset + 1;  // objects nested in this one come next
  }
  if (!first_error) return fail("no JSON object in the reply");
  logging::log(logging::Area::Enrich, "the tool's reply did not read: {}", *first_error);
  return fail(short_reader_error(*first_error));
}

std::optional<EngineFailure> classify_cli_failure(CliEngine engine, std::string_view output, std::string_view transcript) {
  std::string haystack = ascii_lower(output);
  if (!core::trim_unicode_white_space(transcript).empty()) {
    // A speaker who talks about rate limits, echoed by the tool, is not a rate limit.
    const std::string needle = ascii_lower(transcript);
    std::string masked;
    std::size_t from = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, from)) {
      masked.append(haystack, from, at - from);
      masked += ' ';
      from = at + needle.size();
    }
    masked.append(haystack, from);
    haystack = std::move(masked);
  }
  const std::string_view name = cli_engine_name(engine);
  auto unavailable = [&](std::string text) { return EngineFailure{EngineFailure::Kind::Unavailable, engine, {}, std::move(text)}; };
  if (contains_any(haystack, {"usage limit", "rate limit reached", "rate limit exceeded", "rate_limit", "too many requests",
                              "status: 429", "quota exceeded", "exceeded your current quota", "resource_exhausted"})) {
    return unavailable(fmt::format(
        "`{}` has reached its usage limit{}. Try again later, or pick another engine in Settings \u2192 Models.", name,
        reset_suffix(haystack)));
  }
  if (contains_any(haystack, {"credit balance", "insufficient credit", "insufficient_quota", "payment required"})) {
    return unavailable(
        fmt::format("`{}` is out of credit. Top it up, or pick another engine in Settings \u2192 Models.", name));
  }
  if (contains_any(haystack, {"overloaded_error", "service_unavailable", "503 service unavailable", "econnrefused",
                              "enotfound", "getaddrinfo", "fetch failed", "socket hang up"})) {
    return unavailable(fmt::format(
        "`{}` could not reach its service. Check your connection, or pick another engine in Settings \u2192 Models.",
        name));
  }
  return std::nullopt;
}

}  // namespace quorvane::enrich
