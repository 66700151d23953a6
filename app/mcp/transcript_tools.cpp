// The transcript, search, note and DevTools log tools.
#include "mcp/transcript_tools.hpp"

#include "commands/json_forms/library_forms.hpp"
#include "core/recording_notes.hpp"
#include "core/search.hpp"
#include "core/transcripts.hpp"
#include "mcp/tool_arguments.hpp"
#include "mcp/tool_bodies.hpp"
#include "mcp/tool_services.hpp"
#include "runtime/text.hpp"
#include "transcribe/transcript_commands.hpp"

namespace quorvane::mcp {

// An explicit startMs or endMs wins over a token's moment, and either alone leaves the other side
// unset. Values that millis_argument finds unusable, such as -5, count as absent and let the token
// decide.
std::optional<core::TranscriptWindow> transcript_window_argument(const nlohmann::json& arguments) {
  core::TranscriptWindow window{millis_argument(arguments, "startMs"), millis_argument(arguments, "endMs")};
  if (window.start_ms || window.end_ms) return window;
  if (auto moment = copy_token_moment(arguments)) {
    // The start is held at 0, so a moment near the clip's beginning gets a shorter window instead
    // of a negative start.
    return core::TranscriptWindow{std::max<std::int64_t>(*moment - kTokenWindowMs, 0), *moment + kTokenWindowMs};
  }
  return std::nullopt;
}

// startedAt and error are left out when unset, not sent as null.
nlohmann::json transcript_job_status_reply(const core::TranscriptJob& job) {
  nlohmann::json out{{"mediaId", job.media_id}, {"status", job.state}, {"attempt", job.attempt}};
  if (job.started_at) out["startedAt"] = *job.started_at;
  if (job.error) out["error"] = *job.error;
  return out;
}

// Entries of kind "error" match whatever level was asked for; the level narrows "console" entries
// only, by exact, case-sensitive comparison. A console entry without a text level matches only
// when no level is given.
bool console_entry_matches(const std::optional<std::string>& level, const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  auto kind = entry.find("kind");
  if (kind == entry.end() || !kind->is_string()) return false;
  if (*kind == "error") return true;
  if (*kind != "console") return false;
  if (!level) return true;
  auto entry_level = entry.find("level");
  return entry_level != entry.end() && entry_level->is_string() && entry_level->get_ref<const std::string&>() == *level;
}

namespace {

ToolOutcome transcribe_media(ToolContext& ctx, const Json& arguments) {
  std::optional<std::string> language = optional_text(arguments, "language");
  // A blank language counts as not given.
  if (language && trim_ascii(*language).empty()) language.reset();
  // The id is checked before the service lookup, so a missing mediaId is reported even when
  // transcription is unavailable.
  auto id = media_id_argument(arguments);
  if (!id) return fail(id.error());
  auto transcription = tool_service<transcribe::TranscriptionTools>(ctx, "transcribe_media");
  if (!transcription) return fail(transcription.error());
  return value_or_text((*transcription)->transcribe_media(*id, language));
}

// Answers with the transcript if there is one, else with the state of its transcription job, else
// with JSON null. Callers therefore see two object shapes, and the job's has a "status" member.
ToolOutcome get_transcript(ToolContext& ctx, const Json& arguments) {
  const auto format = optional_text(arguments, "format");
  // Read from the raw arguments, because item_request keeps only the clip id and drops the token's
  // moment.
  const auto window = transcript_window_argument(arguments);
  auto item = item_request(ctx, arguments);
  if (!item) return fail(item.error());
  core::Store& store = item->store();
  auto transcript = core::transcript_for_media(store, item->id);
  if (!transcript) return fail(transcript.error().text());
  if (*transcript) return value_of(core::transcript_tool_reply(**transcript, format, window));
  auto job = core::transcription_job_for_media(store, item->id);
  if (!job) return fail(job.error().text());
  if (!*job) return nullptr;
  return transcript_job_status_reply(**job);
}

// The item's log through the filter; none when it has no DevTools capture.
Result<std::optional<Record>> devtools_log(ToolContext& ctx, std::string_view tool, const std::string& media_id,
                                          const DevtoolsLogFilter& filter) {
  // The tool's name is passed in so that the "not available" text names the tool the agent called.
  auto logs = tool_service<DevtoolsLogs>(ctx, tool);
  if (!logs) return fail(logs.error());
  return (*logs)->filter_devtools_log(media_id, filter);
}

ToolOutcome get_console_logs(ToolContext& ctx, const Json& arguments) {
  const auto level = optional_text(arguments, "level");
  // Kept out of the filter and applied in the loop below, after the level test; otherwise entries
  // that are dropped there would use up the limit.
  const auto limit = optional_count(arguments, "limit");
  DevtoolsLogFilter filter;
  filter.offsetMinMs = optional_count(arguments, "offsetMinMs");
  filter.offsetMaxMs = optional_count(arguments, "offsetMaxMs");
  auto id = media_id_argument(arguments);
  if (!id) return fail(id.error());
  auto log = devtools_log(ctx, "get_console_logs", *id, filter);
  if (!log) return fail(log.error());
  // JSON null says that the item has no capture, as opposed to an empty entries array when nothing
  // matched.
  if (!*log) return nullptr;
  Json result = value_of(**log);
  Json kept = Json::array();
  for (auto& entry : result["entries"]) {
    // Checked before each entry is added, so a limit of 0 keeps none. With limit 2, entries of
    // kind network, console, error, console leave the console and the error entry.
    if (limit && kept.size() >= *limit) break;
    if (console_entry_matches(level, entry)) kept.push_back(std::move(entry));
  }
  // The loop has moved entries out of the old array, so it has to be replaced; the reply's other
  // members stay as the filter returned them.
  result["entries"] = std::move(kept);
  return result;
}

ToolOutcome get_network_requests(ToolContext& ctx, const Json& arguments) {
  DevtoolsLogFilter filter;
  // The kind is fixed here, so the service does all the selecting and, unlike in get_console_logs,
  // the limit can go into the filter.
  filter.kind = "network";
  filter.statusMin = optional_signed(arguments, "statusMin");
  filter.statusMax = optional_signed(arguments, "statusMax");
  filter.host = optional_text(arguments, "host");
  filter.contentType = optional_text(arguments, "contentType");
  filter.offsetMinMs = optional_count(arguments, "offsetMinMs");
  filter.offsetMaxMs = optional_count(arguments, "offsetMaxMs");
  filter.limit = optional_count(arguments, "limit");
  auto id = media_id_argument(arguments);
  if (!id) return fail(id.error());
  auto log = devtools_log(ctx, "get_network_requests", *id, filter);
  if (!log) return fail(log.error());
  if (!*log) return nullptr;
  return value_of(**log);
}

// The agents' search takes the semantic leg too (the app's own search runs without it); the
// request thread is a plain thread, so the search runs on it.
ToolOutcome search_media(ToolContext& ctx, const Json& arguments) {
  auto query = required_text(arguments, "query");
  if (!query) return fail(query.error());
  const auto limit = optional_count(arguments, "limit");
  auto state = app_state(ctx);
  if (!state) return fail(state.error());
  // Not looked up through tool_service: a missing index does not refuse the search, and the
  // pointer is handed on as it is.
  auto index = ctx.app.state().get<core::SemanticIndex>();
  auto hits = core::search_media_hybrid(*(*state)->store, index.get(), *query,
                                        limit.value_or(core::kDefaultSearchLimit), /*vector=*/true);
  if (!hits) return fail(hits.error().text());
  Json out = Json::array();
  for (const auto& hit : *hits) out.push_back(value_of(core::search_hit_json(hit)));
  return out;
}

// A failed id or library check ends the call before the notes are read.
ToolOutcome get_notes(ToolContext& ctx, const Json& arguments) {
  auto item = item_request(ctx, arguments);
  if (!item) return fail(item.error());
  auto notes = core::notes_for_media(item->store(), item->id);
  if (!notes) return fail(notes.error().text());
  return value_of(json_forms::recording_notes_json(*notes));
}

ToolOutcome add_note(ToolContext& ctx, const Json& arguments) {
  // Must be a JSON integer: 1500.0 or "1500" is reported as missing, while a negative integer gets
  // through this check. Offset, text and media id are checked in that order, and the first failure
  // is the one reported.
  const auto offset = optional_signed(arguments, "offsetMs");
  if (!offset) return fail("missing required argument: offsetMs");
  auto text = required_text(arguments, "text");
  if (!text) return fail(text.error());
  auto item = item_request(ctx, arguments);
  if (!item) return fail(item.error());
  auto note = core::insert_recording_note(item->store(), item->id, *offset, *text, "extension");
  if (!note) return fail(note.error().text());
  return json_forms::recording_note_value(*note);
}

// Each name must also stand in the catalogue, and in no other group: build_table throws on a
// duplicate or a mismatch, so a tool is added or renamed in both places together.
constexpr ToolEntry kTools[] = {
    {"transcribe_media", transcribe_media},   {"get_transcript", get_transcript},
    {"get_console_logs", get_console_logs},   {"get_network_requests", get_network_requests},
    {"search_media", search_media},           {"get_notes", get_notes},
    {"add_note", add_note},
};

}  // namespace

// The span stays valid for the whole run, since the table is a constant with static storage.
std::span<const ToolEntry> transcript_tools() { return kTools; }

}  // namespace quorvane::mcp
