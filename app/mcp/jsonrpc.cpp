#include "mcp/jsonrpc.hpp"

#include <array>

#include "mcp/tool_catalogue.hpp"
#include "runtime/json_depth.hpp"
#include "runtime/text.hpp"

namespace quorvane::mcp {

namespace {

using Json = nlohmann::json;

// What "initialize" answers when the client names no revision.
constexpr std::string_view kDefaultProtocolVersion = "2025-03-26";
constexpr std::array<std::string_view, 4> kSupportedVersions{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
constexpr std::string_view kSupportedVersionsText = "2024-11-05, 2025-03-26, 2025-06-18 and 2025-11-25";

constexpr std::string_view kInstructions =
    "Control the running quorvane app: record the screen (capture_*), browse the media library "
    "(list_media/get_media/import_media), manage it (rename_media; trash_media/restore_media/list_trashed for a "
    "reversible trash; delete_media_forever to permanently destroy one item's bytes + transcript + index, empty_trash "
    "to do the same to everything already in trash), search it (search_media — hybrid keyword + semantic over titles "
    "and transcripts; hits carry startMs timestamps into the clip), and read or (re)create transcripts "
    "(get_transcript/transcribe_media), and share it (share_media uploads a clip's bytes and a manifest to R2 ON "
    "INTENT, the only egress path, and returns immediately with a copyable PAGE link (pointing at the share viewer, "
    "which reads the manifest) plus pageUrl, url, and expiresAt; the link is knowable before the bytes land. The "
    "video BYTES carry a TTL via ttlDays, which the caller MUST set (no default — confirm the lifetime with the user: "
    "a number of days, or 0 to keep until revoked); when it lapses an app-side sweep deletes EVERY R2 object for the "
    "clip — bytes, manifest and (when the recording carried one) its DevTools log — so neither the transcript nor the "
    "telemetry ever outlives the video, and the link stops resolving. The local library copy and its transcript are "
    "untouched. revoke_share does the same takedown on demand; add_shared_link does the REVERSE, importing a share "
    "link someone sent you into this library as a 'Shared with me' item that streams remotely and is "
    "transcript-searchable). "
    "RECORDING TARGETS: capture_start records a full display (optionally a displayId from list_displays, optionally "
    "cropped to a normalised region with x, y, width and height as 0-1 fractions) or a single window (windowId from "
    "list_windows); capture_pause and capture_resume pause and resume it, and the segments are concatenated at stop. "
    "capture_stop re-encodes the recording offline to a much smaller H.264 file before importing it and is therefore "
    "LONG-RUNNING, roughly duration/15, about 8 minutes for a two-hour recording; it then returns the imported item "
    "and starts background transcription, so poll get_transcript. "
    "NON-DESTRUCTIVE EDITING: get_edits reads an item's saved edit draft (cuts and trim); render_edits compiles it "
    "into a NEW edited copy and blocks until that copy is imported; then poll get_transcript on the returned item. "
    "Prefer trash_media over the irreversible delete_media_forever. "
    "CAMERA RECORDING: list_cameras, then capture_start with mode 'camera' and a cameraId; camera mode records no "
    "system audio; the lifecycle is the same as for screen capture (pause, resume, stop, cancel, crash recovery). "
    "AUDIO-ONLY RECORDING: capture_start with mode 'audio' records the preferred microphone and no video, and lands an "
    "item of kind 'audio' that transcribes itself; with systemAudio true it also captures system audio (this needs "
    "what a screen recording needs: an X display, or the desktop's screen-cast portal on Wayland); at least one of "
    "mic and systemAudio must be on; microphone and system audio are mixed to one track at stop. "
    "COPY TOKENS: the app's Copy ID buttons put a compound id on the clipboard, and every mediaId argument accepts one: "
    "\"QO_CLIP_ID:<clipId>\", \"QO_CHAPTER_ID:<clipId>/<chapterId>@<ms>\", \"QO_TASK_ID:<clipId>/<taskId>@<ms>\". "
    "Pass the token whole; it resolves to its clip, and the trailing \"@<ms>\" is the moment of the chapter or task "
    "(absent when the item has no position; never written as a zero). Both reading tools use that moment: "
    "get_scene_frames adds it to timestampsMs, and get_transcript narrows its reply to ±30 seconds around it (an "
    "explicit startMs/endMs overrides; the reply's totalSegments shows what the window left out). Older bare ids and "
    "the forms \"CLIP_ID:\" and \"TASK_ID:\" still work; a legacy \"TASK_ID:\" carries no clip, so ask the user which "
    "recording it came from. "
    "WATCH LOOP (how to read a recording rather than only its transcript): first get_transcript (which returns the "
    "transcription status while there is no transcript yet); then take anchor timestamps from transcript segments, "
    "get_notes offsets, search_media hits, get_console_logs / get_network_requests entry offsets or the stored scene "
    "marks; then call get_scene_frames at those timestamps and read the returned file paths. Without timestamps "
    "get_scene_frames returns the recording's visual index (a cheap frame of about 512 px per visual change); for "
    "dense on-screen text pass width 'native' and a region crop. "
    "INTENT FORK: a bare request to analyse a video has four right answers, so ask which one is wanted unless the "
    "request already says: MEETING RECAP (transcript first, format 'labeled' when speakers are named, frames at the "
    "stored scene marks); BUG EVIDENCE (get_console_logs and get_network_requests first, then frames at the offsets "
    "of the errors and failed requests); UX-COPY REVIEW (few dense frames, width 'native' plus a region crop; the "
    "transcript is usually irrelevant); FIND-A-MOMENT (search_media first, then frames around each hit's startMs).";

Json envelope(const Json& id) { return Json{{"id", id}, {"jsonrpc", "2.0"}}; }

Json error_envelope(const Json& id, int code, std::string message) {
  Json out = envelope(id);
  out["error"] = Json{{"code", code}, {"message", std::move(message)}};
  return out;
}

// A string at the JSON pointer, when the pointer leads to one.
std::optional<std::string> string_at(const Json& value, const char* pointer) {
  const Json::json_pointer at(pointer);
  if (!value.contains(at)) return std::nullopt;
  const Json& found = value.at(at);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

Json initialize_result(const Json& message) {
  std::string version(kDefaultProtocolVersion);
  if (auto asked = string_at(message, "/params/protocolVersion")) {
    version = protocol_version_supported(*asked) ? *asked : std::string(kLatestProtocolVersion);
  }
  return Json{{"protocolVersion", version},
              {"capabilities", Json{{"tools", Json::object()}}},
              {"serverInfo", Json{{"name", kServerName}, {"version", kServerVersion}}},
              {"instructions", kInstructions}};
}

Json tool_call_result(const ToolCaller& call_tool, const Json& message) {
  const std::string name = string_at(message, "/params/name").value_or("");
  const Json::json_pointer arguments_at("/params/arguments");
  const Json arguments = message.contains(arguments_at) ? message.at(arguments_at) : Json::object();
  auto outcome = call_tool(name, arguments);
  std::string text = outcome ? outcome->dump(2, ' ', false, Json::error_handler_t::replace) : outcome.error();
  return Json{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})}, {"isError", !outcome}};
}

// A media type of application/json, parameters (a charset) allowed.
bool json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  return equals_ascii_ci(trim_ascii(value->substr(0, value->find(';'))), "application/json");
}

// Without an MCP-Protocol-Version header a client is taken to speak this revision (the
// transport's rule for clients from before the header).
constexpr std::string_view kVersionWithoutHeader = "2025-03-26";

// Only this revision's transport takes a batch (a JSON array of messages) in one POST: the one
// before had no batches, and the later ones removed them.
bool batches_allowed(std::string_view version) { return version == "2025-03-26"; }

Json invalid_request(const Json& id, std::string_view why) {
  return error_envelope(id, -32600, "invalid request: " + std::string(why));
}

// An id as the protocol takes it: a string or an integer; never null, a fraction or a structure.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// The reply to one message, or none: a notification and a client's response are accepted
// without one. `invalid` is set when the reply refuses the message itself.
std::optional<Json> answer_message(const ToolCaller& call_tool, const Json& message, bool in_batch, bool& invalid) {
  invalid = true;
  if (!message.is_object()) return invalid_request(nullptr, "a message is a JSON object");
  const auto id_member = message.find("id");
  const bool has_id = id_member != message.end();
  const Json id = has_id && valid_id(*id_member) ? *id_member : Json();
  const auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return invalid_request(id, "\"jsonrpc\" must be \"2.0\"");
  }
  const auto method_member = message.find("method");
  if (method_member == message.end()) {
    // A response to a request of ours (this server sends none): an id, and a result or an error.
    const bool result = message.contains("result");
    const bool error = message.contains("error");
    const bool id_ok = has_id && (valid_id(*id_member) || (id_member->is_null() && error));
    if (result == error || !id_ok) {
      return invalid_request(id, "a message carries a \"method\", or an \"id\" with a \"result\" or an \"error\"");
    }
    invalid = false;
    return std::nullopt;
  }
  if (!method_member->is_string()) return invalid_request(id, "\"method\" must be a string");
  const std::string& method = method_member->get_ref<const std::string&>();
  if (!has_id) {
    invalid = false;
    return std::nullopt;  // a notification: nothing is done for any of them
  }
  if (!valid_id(*id_member)) return invalid_request(nullptr, "\"id\" must be a string or an integer");
  if (in_batch && method == "initialize") return invalid_request(id, "\"initialize\" cannot be sent in a batch");
  invalid = false;
  Json result;
  if (method == "initialize") {
    result = initialize_result(message);
  } else if (method == "ping") {
    result = Json::object();
  } else if (method == "tools/list") {
    result = Json{{"tools", mcp_tool_list()}};
  } else if (method == "tools/call") {
    result = tool_call_result(call_tool, message);
  } else {
    return error_envelope(id, -32601, "method not found: " + method);
  }
  Json reply = envelope(id);
  reply["result"] = std::move(result);
  return reply;
}

JsonReply accepted() { return JsonReply{202, Json(), true}; }

}  // namespace

bool protocol_version_supported(std::string_view version) {
  for (auto known : kSupportedVersions) {
    if (known == version) return true;
  }
  return false;
}

std::string_view server_instructions() { return kInstructions; }

JsonReply handle_jsonrpc(const ToolCaller& call_tool, const LocalRequest& request) {
  if (request.method != "POST") return error_reply(405, "POST JSON-RPC only");
  if (!json_content_type(request.header("content-type"))) {
    return error_reply(415, "Content-Type must be application/json");
  }
  std::string version(kVersionWithoutHeader);
  if (auto header = request.header("mcp-protocol-version")) {
    if (!protocol_version_supported(*header)) {
      return {400, invalid_request(nullptr, "unsupported MCP-Protocol-Version; this server speaks " +
                                                std::string(kSupportedVersionsText))};
    }
    version = std::string(*header);
  }
  auto body = request.read_body ? request.read_body() : std::expected<std::string, BodyError>(std::string());
  if (!body && body.error() == BodyError::TooLarge) return error_reply(413, "request body too large");
  if (!body || !is_valid_utf8(*body)) return error_reply(400, "unreadable body");

  auto parsed = parse_json(*body);
  if (!parsed) return {400, error_envelope(nullptr, -32700, "parse error: " + parsed.error())};
  const Json& message = *parsed;
  bool invalid = false;
  if (!message.is_array()) {
    auto reply = answer_message(call_tool, message, false, invalid);
    if (!reply) return accepted();
    return {invalid ? 400 : 200, std::move(*reply)};
  }
  if (!batches_allowed(version)) {
    return {400, invalid_request(nullptr, "MCP " + version + " takes one message per request, not a batch")};
  }
  if (message.empty()) return {400, invalid_request(nullptr, "an empty batch")};
  // Answered in order, one after another; notifications and responses get no entry.
  Json replies = Json::array();
  for (const auto& element : message) {
    if (auto reply = answer_message(call_tool, element, true, invalid)) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) return accepted();
  return {200, std::move(replies)};
}

}  // namespace quorvane::mcp
