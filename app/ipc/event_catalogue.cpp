/*
 * Keeps the event tables in static storage and hands out views of them, so a span, a row pointer
 * or a name taken from here stays valid for the whole run and is never freed by the caller. The
 * rows are split by direction: sent by the back end, listened to by it, or passed between pages.
 * The name-only lists are derived from the full rows at compile time, so the two forms cannot
 * drift apart. The name check stands apart from the tables: it looks at characters only, and a
 * name that passes need not be listed.
 */
#include "ipc/event_catalogue.hpp"

#include <array>
#include <cctype>

namespace quorvane::ipc {
namespace {

// The size is written by hand. A row added without raising it does not compile, but a size raised
// without a row leaves an entry at the end whose empty name find_event("") would match. Where a
// payload has object alternatives, the keys and literals tell them apart, because a value may hold
// declared keys only: for "capture:preroll", an object with active and label can fit only the
// first form, and one with active and cancelled only the second.
constexpr std::array<EventInfo, 61> kEvents{{
    // library and shell
    {"library:changed", "{reason: text}", "all"},
    {"library:damaged", "{copy: text|null, message: text}", "all"},
    {"open-clip", "{atMs: integer|null, mediaId: text}", "all"},
    {"menu:open-settings", "null", "all"},
    {"app:confirm-quit", "null", "main"},
    // recording, overlays and meetings
    {"capture:state", "{paused: boolean, recording: boolean, starting: boolean}", "all"},
    {"capture:preroll", "{active: true, label: text} | {active: false, cancelled: boolean}", "all"},
    {"countdown:tick", "{label: text, n: integer, paused: boolean}", "all"},
    {"capture:error", "{error: text}", "all"},
    {"capture:stalled", "{message: text}", "all"},
    {"capture:delayed", "{message: text, state: text}", "all"},
    {"capture:processing", "{pct: number|null, stem: text}", "all"},
    {"capture:recovered", "{count: integer}", "all"},
    {"capture:duplicate", "{mediaId: text, title: text}", "all"},
    {"meeting-detected", "{label: text}", "all"},
    {"meeting:show", "{label: text}", "meeting-banner"},
    {"popover:shown", "null", "popover"},
    {"popover:hidden", "null", "popover"},
    {"popover:set-mode", "{displayId: integer, mode: \"display\"} | {autostart: boolean, mode: text}", "popover"},
    {"controls:hover", "{inside: boolean}", "record-controls"},
    {"bubble:shown", "null", "camera-bubble"},
    {"bubble:shape", "{rect: boolean}", "camera-bubble"},
    {"frame:mode", "text", "record-frame"},
    // transcription and speakers
    {"transcribe:started", "{mediaId: text}", "all"},
    {"transcribe:progress", "{mediaId: text, pct: integer}", "all"},
    {"transcribe:done", "{emptyReason: text|null, mediaId: text, segments: integer}", "all"},
    {"transcribe:error", "{error: text, mediaId: text} | {cancelled: true, error: \"cancelled\", mediaId: text}", "all"},
    {"whisper:model-progress", "{downloadedMb: integer, model: text, totalMb: integer}", "all"},
    {"whisper:model-ready", "{model: text}", "all"},
    {"whisper:model-cancelled", "{model: text}", "all"},
    {"whisper:model-error", "{error: text, model: text}", "all"},
    {"diarize:started", "{mediaId: text}", "all"},
    {"diarize:done", "{mediaId: text, speakers: integer, suggestions: object}", "all"},
    {"diarize:error", "{error: text, mediaId: text}", "all"},
    {"diarize:model-progress", "{downloadedMb: integer, totalMb: integer}", "all"},
    {"diarize:model-ready", "null", "all"},
    {"diarize:model-error", "{error: text}", "all"},
    {"speakers:renamed", "{changed: integer, from: text, into: text}", "all"},
    // AI enrichment
    {"enrich:summary-started", "{mediaId: text}", "all"},
    {"enrich:tasks-started", "{mediaId: text}", "all"},
    {"enrich:summary-done", "{count: integer, mediaId: text}", "all"},
    {"enrich:tasks-done", "{count: integer, mediaId: text}", "all"},
    {"enrich:summary-error", "{error: text, mediaId: text}", "all"},
    {"enrich:tasks-error", "{error: text, mediaId: text}", "all"},
    {"enrich:engine-fallback", "{configured: text}", "all"},
    {"title:autogen", "{mediaId: text, newTitle: text, oldTitle: text}", "all"},
    {"ai:model-progress", "{downloadedMb: integer, model: text, totalMb: integer}", "all"},
    {"ai:model-ready", "{model: text}", "all"},
    {"ai:model-cancelled", "{model: text}", "all"},
    {"ai:model-error", "{error: text, model: text}", "all"},
    // sharing, cloud set-up and editor
    {"share:progress", "{id: text, sent: integer, total: integer}", "all"},
    {"share:synced", "{id: text}", "all"},
    {"share:failed", "{error: text, id: text}", "all"},
    {"share:refreshing", "{ids: list of text}", "all"},
    {"share:refreshed", "{count: integer}", "all"},
    {"share:refresh-failed", "{error: text}", "all"},
    {"share:resuming", "{count: integer}", "all"},
    {"setup-progress", "{status: \"running\" | \"done\" | \"error\", step: text}", "all"},
    {"b2-setup-progress", "{status: \"running\" | \"done\" | \"error\", step: text}", "all"},
    {"editor:render-progress", "{fraction: number|null, mediaId: text}", "all"},
    {"editor:assets-progress", "{done: integer, kind: text, mediaId: text, total: integer}", "all"},
}};

// The payload row of "library:changed" declares its reason as plain text, so a shape check accepts
// a word that is missing here; this list is what ties the words down.
constexpr std::array<std::string_view, 26> kReasons{
    "import",       "delete",       "trash",         "restore",       "rename",
    "note",         "summary",      "tag",           "capture",       "devtools",
    "auto-title",   "url-import",   "url-upgrade",   "share-state",   "share-synced",
    "share-failed", "share-revoked", "offload",      "keep-local",    "shared-import",
    "share-expired", "thumbs-upgraded", "b2-connected", "onboarding-complete", "edit",
    "recount",
};

// "{}" and "null" are different payloads: the first is an object without keys, the second is the
// JSON null, and neither is accepted in place of the other.
constexpr std::array<EventInfo, 3> kListened{{
    {"countdown:ready", "{}", "all"},
    {"countdown:action", "{action: \"toggle\" | \"skip\" | \"cancel\"}", "all"},
    {"deep-link://new-url", "list of text", "all"},
}};

// A key marked "|null", such as displayId below, must still be present; only a key written with
// '?' may be left out.
constexpr std::array<EventInfo, 11> kBetweenPages{{
    {"bubble:summoned", "null", "all"},
    {"bubble:dismissed", "null", "all"},
    {"bubble:live", "null", "all"},
    {"bubble:ready", "null", "all"},
    {"capture:region-selected",
     "{displayId: integer|null, region: {height: number, width: number, x: number, y: number}}", "all"},
    {"capture:region-cancelled", "{}", "all"},
    {"popover:visible", "boolean", "all"},
    {"rec:intent", "{intent: \"discard\" | \"restart\"}", "all"},
    {"rec:start-request", "null", "all"},
    {"confirm:result", "{action: text, confirmed: boolean}", "all"},
    {"theme:changed", "{theme: \"light\" | \"dark\" | \"system\"}", "all"},
}};

// Copies the name of each row, in row order, into an array of its own. A span of names needs them
// side by side in memory, while in the rows they alternate with payloads and targets. The
// characters are not copied: the views point at the same string literals.
template <std::size_t N>
constexpr std::array<std::string_view, N> names_of(const std::array<EventInfo, N>& events) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = events[i].name;
  return names;
}
// These have to be named objects that outlive the calls, because the spans returned below point
// into them; a span over a temporary result of names_of would dangle.
constexpr auto kListenedNames = names_of(kListened);
constexpr auto kBetweenPagesNames = names_of(kBetweenPages);

}  // namespace

std::span<const EventInfo> event_catalogue() { return kEvents; }

// Searches only the events the back end sends, by exact and case-sensitive comparison. A name from
// the other two tables, such as "countdown:ready", gives null, and so does an unknown one.
const EventInfo* find_event(std::string_view name) {
  for (const auto& e : kEvents) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::span<const std::string_view> library_change_reasons() { return kReasons; }
std::span<const std::string_view> events_listened_to() { return kListenedNames; }
std::span<const std::string_view> events_between_pages() { return kBetweenPagesNames; }
std::span<const EventInfo> listened_event_catalogue() { return kListened; }
std::span<const EventInfo> page_event_catalogue() { return kBetweenPages; }

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // std::isalnum is undefined for negative values other than EOF, and a plain char may be
    // negative for bytes above 127, hence the cast.
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// Only builds the text and does not test the name, so call it after valid_event_name has refused
// one. For an empty name the message ends after the colon and space.
std::string invalid_event_name_error(std::string_view name) {
  return "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(name);
}

}  // namespace quorvane::ipc
