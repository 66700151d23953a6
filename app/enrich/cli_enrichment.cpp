/*
 * Runs one enrichment through a command-line AI tool and turns the outcome into a reply or a typed
 * failure. run_cli_enrichment derives arguments, environment and input from the same CliRun,
 * starts the child, then sends a non-zero exit to the failure checks and a zero exit to
 * read_reply. Claude gets the instructions and schema as arguments and the transcript on standard
 * input, while codex and gemini read one combined prompt there. Codex answers through a scratch
 * file that is removed when the run returns; the other two print a JSON envelope.
 */
#include "enrich/cli_enrichment.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "core/unicode_case.hpp"
#include "enrich/cli_detection.hpp"
#include "runtime/strict_json.hpp"

// POSIX leaves the declaration of environ to the program; cli_environment walks this array.
extern char** environ;

namespace quorvane::enrich {

// Claude receives this text through --system-prompt; for codex and gemini it opens the prompt made
// by single_prompt. Its field rules and the schema below describe the same reply, so a field added
// or renamed in one needs the same change in the other.
const std::string_view kEnrichmentSystemPrompt = R"PROMPT(You describe a screen recording. Your evidence about it is a transcript of
what was said in it, each line prefixed with its start time in milliseconds in
[brackets].
Return ONLY data matching the schema. Do not use tools. Do not ask questions.

Write about the RECORDING, for someone who has not watched it. Never mention
the transcript, its formatting, this schema, or the other fields. Never
explain what you could not do, or why something is empty — leave it empty
instead. No preamble, no apologies, no notes about your own output.

Write the title, summary, chapter titles and task text in ONE language: the
language actually spoken in the transcript. Do not switch languages between
fields, and do not translate; only the field names stay as the schema writes
them. When a line above names the output language, obey it exactly.

title    — a short, specific title, max 8 words, no quotes, no trailing period.
summary  — what happens in the recording, as a 20-second read: at most 60
           words. Fewer is better and one sentence is fine. If the recording
           contains very little, say that little plainly in one sentence and
           stop.
chapters — timestamped sections. Each start_ms MUST be one of the bracketed
           millisecond values present in the transcript. Monotonically
           increasing. Omit rather than invent; an empty array is valid.
tasks    — concrete action items stated by the speaker, or clearly implied by
           what was said. Each start_ms MUST be the bracketed millisecond value
           of the line the task was said on, so someone can jump to that
           moment. An empty array is valid.
           Set the optional fields below ONLY when the transcript states them
           outright — omit any field you would otherwise have to guess. When
           transcript lines carry a `Name:` label after the bracketed
           millisecond value, that label IS who is speaking: read assigner and
           assignee off it rather than omitting them.
           assigner — the speaker who voiced the commitment, by name.
           assignee — who is to do it, by the frame of what was said: "I will"
                      is the speaker, "can you" or "you should" is the person
                      addressed, "we" or "let's" is Both.
           priority — high, low or later, and only when the speaker said
                      outright how urgent it is.
           due      — the date it is due as YYYY-MM-DD, resolved against the
                      recording date you are given, and only when a date or a
                      week was actually named. Never a weekday name or a loose
                      phrase.
           For assigner and assignee use only the speaker names you are given,
           or "Both"; never invent a name.)PROMPT";

// For a task only text and start_ms are required, which lets the model leave out the fields that
// the prompt tells it not to guess. Claude gets the schema as an argument, the other tools as part
// of the prompt text.
const std::string_view kEnrichmentReplySchema = R"SCHEMA({
  "type":"object",
  "properties":{
    "title":{"type":"string"},
    "summary":{"type":"string"},
    "chapters":{"type":"array","items":{"type":"object","properties":{
      "start_ms":{"type":"integer"},"title":{"type":"string"}},
      "required":["start_ms","title"]}},
    "tasks":{"type":"array","items":{"type":"object","properties":{
      "text":{"type":"string"},"start_ms":{"type":"integer"},
      "assigner":{"type":"string"},"assignee":{"type":"string"},
      "priority":{"type":"string","enum":["high","low","later"]},
      "due":{"type":"string"}},
      "required":["text","start_ms"]}}},
  "required":["title","summary","chapters","tasks"]
})SCHEMA";

namespace {

constexpr std::string_view kSchemaLeadIn = "\n\nReturn ONLY a JSON object matching this schema, with no surrounding text:\n";
constexpr std::string_view kTranscriptHeader = "\n\nTranscript:\n";
// The length of this mark is subtracted from the budget in fit_transcript, so a longer mark leaves
// less room for the transcript.
constexpr std::string_view kTruncationMark = "\n[transcript truncated]";
constexpr std::string_view kStdinTranscriptHeader = "Transcript:\n";
// gemini puts what it reads on standard input before the -p text.
constexpr std::string_view kGeminiPromptPointer = "Follow the instructions above and reply with the JSON object only.";
constexpr std::size_t kDetailBytes = 500;

// Phrases must be lower case and free of backticks, since says_not_signed_in lowers the text and
// strips backticks before searching. "Please run `/login`" becomes "please run /login" and matches
// "run /login".
constexpr std::string_view kSignInPhrases[] = {
    "not logged in", "not authenticated", "please log in", "please login",     "run /login",      "unauthorized",
    "invalid api key", "invalid x-api-key", "authentication_error", "no api key", "api key not found", "session expired",
};

// What every tool may need to start and reach its service; everything else of this process
// (other services' keys, tokens, the app's own settings) stays out of reach of the tool.
constexpr std::string_view kSharedVariables[] = {
    "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TZ", "TMPDIR",
    "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS", "http_proxy", "https_proxy", "no_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
    "NO_PROXY", "ALL_PROXY", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR",
};

// Gemini leaves the switch and takes the last return. A new engine without its own case would also
// get Gemini's prefixes, and cli_arguments has the same shape.
std::vector<std::string_view> own_prefixes(CliEngine engine) {
  switch (engine) {
    case CliEngine::Claude: return {"ANTHROPIC_", "CLAUDE_"};
    case CliEngine::Codex: return {"OPENAI_", "CODEX_"};
    case CliEngine::Gemini: break;
  }
  return {"GEMINI_", "GOOGLE_"};
}

bool blank(std::string_view text) { return core::trim_unicode_white_space(text).empty(); }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Standard error trimmed, its last 500 bytes starting on a character.
std::string stderr_detail(std::string_view raw) {
  // Invalid bytes are replaced before the cut, so the search for a character start below works on
  // well-formed UTF-8.
  const std::string text = core::lossy_utf8(raw);
  std::string_view detail = core::trim_unicode_white_space(text);
  if (detail.size() > kDetailBytes) {
    // With 620 bytes the tail starts at 120. If byte 120 is the second half of a two-byte
    // character, the start moves to 121 and 499 bytes remain.
    std::size_t start = detail.size() - kDetailBytes;
    while (start < detail.size() && is_continuation(detail[start])) ++start;
    detail.remove_prefix(start);
  }
  return std::string(detail);
}

bool says_not_signed_in(std::string_view detail) {
  std::string lower = core::unicode_lower(detail);
  std::erase(lower, '`');
  for (auto phrase : kSignInPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// The process id keeps two running copies of the app apart, and the nanoseconds separate attempts
// within one. The lower bound of 0 keeps a minus sign out of the name when the clock stands before
// 1970.
std::filesystem::path codex_output_file(const std::filesystem::path& scratch) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return scratch / fmt::format("quorvane-codex-{}-{}.json", ::getpid(), nanos);
}

// Removes codex's reply file however the attempt ends.
struct RemoveAfter {
  // Empty for claude and gemini, which write no reply file; the destructor then does nothing.
  std::filesystem::path path;
  ~RemoveAfter() {
    if (path.empty()) return;
    // The overload with an error code is used because a destructor must not throw, and a file that
    // codex did not write is no problem here.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// The reply read from a tool that exited with 0, or the problem with it.
std::expected<CliReply, std::string> read_reply(CliEngine engine, const std::string& out,
                                                const std::filesystem::path& output_file) {
  // For codex the standard output is ignored at this point; the reply is in the file named by -o.
  // The caller's RemoveAfter must still be alive, or the file would be gone already.
  if (engine == CliEngine::Codex) {
    std::ifstream file(output_file, std::ios::binary);
    if (!file) {
      std::error_code error(errno, std::generic_category());
      return std::unexpected(fmt::format("could not read the output file: {}", error.message()));
    }
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto reply = parse_enrichment_reply(core::lossy_utf8(content));
    if (!reply) return std::unexpected(reply.error());
    return CliReply{std::move(*reply), std::nullopt};
  }
  auto found = find_json_object(out);
  if (!found) return std::unexpected("no JSON object in stdout");
  auto envelope = parse_strict(found->text);
  if (!envelope) return std::unexpected(fmt::format("envelope: {}", envelope.error()));
  if (engine == CliEngine::Gemini) {
    // The type is checked first because get<std::string>() throws on any other JSON type. The
    // response is itself JSON held in a string, as in {"response":"{\"title\":...}"}, so it goes
    // through a second parse.
    if (!envelope->is_object() || !envelope->contains("response") || !(*envelope)["response"].is_string()) {
      return std::unexpected("envelope carries no `response`");
    }
    auto reply = parse_enrichment_reply((*envelope)["response"].get<std::string>());
    if (!reply) return std::unexpected(reply.error());
    return CliReply{std::move(*reply), std::nullopt};
  }
  if (envelope->is_object() && envelope->contains("structured_output")) {
    // Here the reply is a JSON value inside the envelope and not a string, so it is read directly
    // without a second parse.
    auto reply = read_value<Enrichment>((*envelope)["structured_output"]);
    if (!reply) return std::unexpected(fmt::format("structured_output: {}", reply.error()));
    std::optional<double> cost;
    // The cost is optional: a missing or non-numeric value leaves it unset and the reply still
    // counts.
    if (auto at = envelope->find("total_cost_usd"); at != envelope->end() && at->is_number()) cost = at->get<double>();
    return CliReply{std::move(*reply), cost};
  }
  if (envelope->is_object()) {
    // Without structured output, the tool's own message in result says more than a generic text,
    // so it becomes the reported problem. A blank message falls through to the fixed wording
    // below.
    if (auto at = envelope->find("result"); at != envelope->end() && at->is_string() && !blank(at->get<std::string>())) {
      return std::unexpected(std::string(core::trim_unicode_white_space(at->get<std::string>())));
    }
  }
  return std::unexpected("envelope carries no `structured_output`");
}

}  // namespace

// Wraps the problem of a failed attempt in an instruction for the next one. single_prompt places
// the note after the schema and before the extras.
std::string retry_note(std::string_view problem) {
  return fmt::format(
      "Your previous reply could not be parsed: {}. Return ONLY valid JSON matching the schema, with no surrounding "
      "text.",
      problem);
}

// Sizes are bytes, and used is what the prompt already takes. Room for the 23-byte mark is held
// back even when nothing gets cut: with cap 1000 and used 900 the room is 100 and the budget 77,
// so an 80-byte text is shortened although it would have fitted. When used reaches the cap, a
// non-empty text shrinks to the mark alone.
std::string fit_transcript(std::string_view text, std::size_t used, std::size_t cap) {
  const std::size_t room = cap > used ? cap - used : 0;
  const std::size_t budget = room >= kTruncationMark.size() ? room - kTruncationMark.size() : 0;
  if (text.size() <= budget) return std::string(text);
  // The text is longer than the budget here, so text[cut] is a valid index. Stepping back to a
  // lead byte drops a character that straddles the limit as a whole.
  std::size_t cut = budget;
  while (cut > 0 && is_continuation(text[cut])) --cut;
  return std::string(text.substr(0, cut)) + std::string(kTruncationMark);
}

// The transcript comes last so that everything before it is already counted when its share is
// worked out. Only the transcript is shortened; instructions, schema, note and extras go in whole.
std::string single_prompt(const CliRun& run) {
  std::string prompt(kEnrichmentSystemPrompt);
  prompt += kSchemaLeadIn;
  prompt += kEnrichmentReplySchema;
  if (run.retry_note) prompt += "\n\n" + *run.retry_note;
  // The extras are added without a separator, unlike the retry note, so they have to bring their
  // own leading newlines. claude_input strips those because there the extras come first.
  if (run.prompt_extras) prompt += *run.prompt_extras;
  if (!blank(run.transcript)) {
    prompt += kTranscriptHeader;
    // prompt.size() is taken before the append and includes the transcript header.
    prompt += fit_transcript(run.transcript, prompt.size());
  }
  return prompt;
}

// Instructions and schema travel as arguments for claude, so this holds just the extras and the
// transcript, and the transcript is passed uncut.
std::string claude_input(const CliRun& run) {
  std::string input;
  if (run.prompt_extras) {
    std::string_view extras = *run.prompt_extras;
    while (extras.starts_with('\n')) extras.remove_prefix(1);
    input += extras;
    input += "\n\n";
  }
  if (!blank(run.transcript)) {
    // With no extras in front there is nothing to separate, so the transcript goes without its
    // header.
    if (input.empty()) return run.transcript;
    return input + std::string(kStdinTranscriptHeader) + run.transcript;
  }
  while (!input.empty() && std::isspace(static_cast<unsigned char>(input.back()))) input.pop_back();
  // Reached only with a blank transcript: the newlines added after the extras have been removed,
  // and the result is empty when there were no extras either.
  return input;
}

std::vector<std::string> cli_arguments(const CliRun& run, const std::filesystem::path& output_file) {
  switch (run.engine) {
    case CliEngine::Claude: {
      std::vector<std::string> args;
      // The same condition makes cli_environment pass the configured key, so the flag and the key
      // must change together.
      if (run.config.claudeAuthMode == "apiKey") args.emplace_back("--bare");
      for (std::string_view arg : {std::string_view("-p"), std::string_view("--output-format"), std::string_view("json"),
                                   std::string_view("--json-schema"), kEnrichmentReplySchema,
                                   std::string_view("--system-prompt"), kEnrichmentSystemPrompt,
                                   std::string_view("--permission-mode"), std::string_view("dontAsk"),
                                   std::string_view("--allowedTools"), std::string_view("")}) {
        args.emplace_back(arg);
      }
      return args;
    }
    // The file given to -o is the one read_reply opens after the run, which is why the caller
    // chooses the path before building the arguments.
    case CliEngine::Codex:
      // "-" reads the prompt from standard input; the sandbox keeps the tool from writing or
      // running anything, and the scratch folder is no git checkout.
      return {"exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check", "-o", output_file.string(), "-"};
    case CliEngine::Gemini: break;
  }
  // The default approval mode leaves out every tool that would need a confirmation.
  return {"-p", std::string(kGeminiPromptPointer), "--output-format", "json", "--approval-mode", "default"};
}

std::vector<std::pair<std::string, std::string>> cli_environment(const CliRun& run) {
  const auto prefixes = own_prefixes(run.engine);
  std::vector<std::pair<std::string, std::string>> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    // Entries without "=" have no name to test and are skipped. The split is at the first "=", so
    // a value may contain more of them.
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    const bool shared = std::ranges::find(kSharedVariables, name) != std::end(kSharedVariables);
    const bool own = std::ranges::any_of(prefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
    // ANTHROPIC_API_KEY would pass claude's own prefix test, so it is barred by name and comes
    // back below from the settings alone. PATH is left to child_path_env. For codex,
    // OPENAI_API_KEY passes by prefix, while a variable on neither list is dropped.
    if (name == "ANTHROPIC_API_KEY" || name == "PATH" || (!shared && !own)) continue;
    env.emplace_back(name, text.substr(equals + 1));
  }
  // In subscription mode a key in the app's own environment must not switch claude to billing.
  if (run.engine == CliEngine::Claude && run.config.claudeAuthMode == "apiKey") {
    env.emplace_back("ANTHROPIC_API_KEY", run.config.anthropicApiKey);
  }
  return env;
}

std::expected<CliReply, EngineFailure> run_cli_enrichment(const CliRun& run) {
  // Declared before the early returns so that the file is removed on each of them, and after
  // read_reply on the normal path.
  RemoveAfter output;
  if (run.engine == CliEngine::Codex) output.path = codex_output_file(run.scratch);

  SubprocessOptions command;
  command.program = run.program;
  command.args = cli_arguments(run, output.path);
  command.cwd = run.scratch.string();
  // Clearing makes the list from cli_environment count; otherwise the child would inherit the
  // app's other variables as well.
  command.clear_env = true;
  command.env = cli_environment(run);
  // Must follow the assignment to command.env, which would otherwise overwrite the PATH set here.
  child_path_env(command);
  const std::string input = run.engine == CliEngine::Claude ? claude_input(run) : single_prompt(run);

  const ChildRun child = run_child_with_stdin(std::move(command), input, run.limit);
  // Time-outs and start failures are handled first because their ChildRun carries an empty output,
  // whose exit code says nothing.
  if (child.kind == ChildRun::Kind::TimedOut) return std::unexpected(EngineFailure::timed_out(run.engine));
  if (child.kind == ChildRun::Kind::Failed) return std::unexpected(EngineFailure::start_failed(child.error));

  const std::string out = core::lossy_utf8(child.output.stdout_text);
  if (child.output.exit_code != 0) {
    std::string detail = stderr_detail(child.output.stderr_text);
    // The sign-in test comes before the general classification and looks at standard error alone,
    // so sign-in wording in the printed reply does not trigger it.
    if (says_not_signed_in(detail)) return std::unexpected(EngineFailure::not_signed_in(run.engine));
    // Standard output is added because a tool may report its failure there; from standard error
    // just the shortened tail is used.
    if (auto classified = classify_cli_failure(run.engine, detail + "\n" + out, run.transcript)) {
      return std::unexpected(std::move(*classified));
    }
    return std::unexpected(EngineFailure{EngineFailure::Kind::Exited, run.engine, child.output.exit_code, std::move(detail)});
  }
  auto reply = read_reply(run.engine, out, output.path);
  if (reply) return std::move(*reply);
  // A tool can exit with 0 and still report a failure in its output. This check waits until
  // reading the reply has failed, so a valid reply that happens to mention such a failure is still
  // accepted.
  if (auto classified = classify_cli_failure(run.engine, out, run.transcript)) return std::unexpected(std::move(*classified));
  return std::unexpected(EngineFailure::bad_output(run.engine, std::move(reply.error())));
}

}  // namespace quorvane::enrich
