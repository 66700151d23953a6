/*
 * Builds the JSON manifest published with a share and reads a typed part of it back. Stored texts
 * are parsed leniently on the way out: build_share_manifest turns missing or broken pieces into
 * null or empty values, names the speakers and flattens the summary to text. Reading is the
 * opposite, as read_share_manifest goes through the strict reader and returns a result that can
 * fail. The small helpers for titles, times and enrichment checks stand alone and keep no state.
 */
#include "share/share_manifest.hpp"

#include <limits>

#include "runtime/strict_json.hpp"
#include "runtime/text.hpp"
#include "share/share_objects.hpp"

namespace quorvane::share {
namespace {

using nlohmann::json;

// Lenient: the builder never fails, so what does not parse is simply absent.
std::optional<json> parse_lenient(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The false argument makes a syntax error yield a discarded value instead of an exception. The
  // text "null" does parse, so it returns a present value holding null, which callers must tell
  // apart from an absent one.
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The type test must come first, since get_ref throws when the value is not a string.
bool non_blank(const json& value) { return value.is_string() && !trim_ascii(value.get_ref<const std::string&>()).empty(); }

json or_null(const std::optional<json>& value) { return value ? *value : json(nullptr); }

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

std::string manifest_title(const std::optional<std::string>& title, std::string_view rel_path) {
  // A title that is present wins even when it is empty; the path is used only when there is none.
  if (title) return *title;
  std::string_view name = final_path_component(rel_path);
  // The stem: a leading dot starts the name, not an extension.
  if (name != "..") {
    // Only the last extension goes: "clip.tar.gz" becomes "clip.tar". With the dot at position 0,
    // ".env" stays whole.
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  }
  if (name.empty() || !is_valid_utf8(name)) return "Untitled";
  return std::string(name);
}

// Replaces each integer "speaker" with a display name and returns the changed copy. Segments that
// are not objects, or whose speaker is missing or not an integer, stay as they are, and so does a
// value that is not an array.
json name_speakers(json segments, const std::optional<std::string>& speaker_names_json) {
  if (!segments.is_array()) return segments;
  json names = or_null(parse_lenient(speaker_names_json));
  if (!names.is_object()) names = json::object();
  for (auto& segment : segments) {
    if (!segment.is_object()) continue;
    auto speaker = segment.find("speaker");
    if (speaker == segment.end() || !speaker->is_number_integer()) continue;
    std::int64_t number = 0;
    // The parser stores non-negative integers as unsigned, so this is the usual branch. Numbers
    // too large for a signed 64-bit value are left in place rather than wrapped to a negative one.
    if (speaker->is_number_unsigned()) {
      auto unsigned_number = speaker->get<std::uint64_t>();
      if (unsigned_number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      number = static_cast<std::int64_t>(unsigned_number);
    } else {
      number = speaker->get<std::int64_t>();
    }
    // Names are keyed by the stored number but the fallback label counts from one: speaker 0 is
    // looked up as "0" and, with no name or a blank one, becomes "Speaker 1".
    auto name = names.find(std::to_string(number));
    if (name != names.end() && non_blank(*name)) {
      *speaker = *name;
    } else {
      // The largest value is shown unchanged, because adding one would overflow.
      std::int64_t shown = number == std::numeric_limits<std::int64_t>::max() ? number : number + 1;
      *speaker = "Speaker " + std::to_string(shown);
    }
  }
  return segments;
}

// Text that is not JSON is returned as it is. A JSON string is unwrapped, and an object gives its
// first string among "text" and "summary", in that order, even a blank one. Other values come back
// as compact JSON, so some text results for every input.
std::string annotation_summary_text(std::string_view content_json) {
  json value = json::parse(content_json, nullptr, false);
  if (value.is_discarded()) return std::string(content_json);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    for (const char* member : {"text", "summary"}) {
      auto found = value.find(member);
      if (found != value.end() && found->is_string()) return found->get<std::string>();
    }
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Tells whether stored content has something to show. Strings must be non-blank and arrays
// non-empty, whatever their elements are; numbers, booleans, null and unparsable text do not
// count.
bool usable_enrichment(std::string_view content_json) {
  json value = json::parse(content_json, nullptr, false);
  if (value.is_discarded()) return false;
  if (value.is_string()) return non_blank(value);
  if (value.is_array()) return !value.empty();
  if (value.is_object()) {
    auto text = value.find("text");
    // When "text" exists it alone decides: a blank "text" makes the object unusable even beside a
    // filled "summary".
    if (text != value.end()) return non_blank(*text);
    auto summary = value.find("summary");
    return summary != value.end() && non_blank(*summary);
  }
  return false;
}

std::string iso_utc_from_sqlite(std::string_view time) {
  // The length test comes first and keeps the index reads in range. Only length and separators are
  // checked, not digits. Text already in the "T" form fails at position 10 and passes through
  // unchanged, so converting twice does no harm.
  bool sqlite_form = time.size() == 19 && time[4] == '-' && time[7] == '-' && time[10] == ' ' && time[13] == ':' &&
                     time[16] == ':';
  if (!sqlite_form) return std::string(time);
  return std::string(time.substr(0, 10)) + "T" + std::string(time.substr(11, 8)) + "Z";
}

std::string build_share_manifest(const ManifestInputs& in) {
  json notes = json::array();
  for (const auto& note : in.notes) notes.push_back({{"offsetMs", note.offset_ms}, {"text", note.text}});
  json general_notes = json::array();
  for (const auto& note : in.general_notes) general_notes.push_back({{"createdAt", note.created_at}, {"text", note.text}});
  json colors = json::object();
  for (const auto& [name, color] : in.speaker_colors) colors[name] = color;  // a later pair wins

  // Stays null unless there is transcript text; segments without text are not published.
  json transcript = nullptr;
  if (in.transcript_text) {
    json segments = parse_lenient(in.segments_json).value_or(json::array());
    // Stored "null" parses successfully, so value_or does not catch it, and it needs its own step
    // to become an empty list.
    if (segments.is_null()) segments = json::array();
    transcript = {{"segments", name_speakers(std::move(segments), in.speaker_names_json)}, {"text", *in.transcript_text}};
  }

  // nlohmann::json keeps object members in a map ordered by name: the order the format fixes.
  json manifest = {
      {"chapters", or_null(parse_lenient(in.chapters_content))},
      {"devtools", or_null(parse_lenient(in.devtools_entry))},
      {"durationMs", in.duration_ms ? json(*in.duration_ms) : json(nullptr)},
      {"expiresAt", optional_text(in.expires_at)},
      {"generalNotes", std::move(general_notes)},
      {"notes", std::move(notes)},
      {"poster", optional_text(in.poster_key)},
      {"sha256", in.sha256},
      {"sharedAt", in.shared_at},
      {"sharerName", in.sharer_name},
      {"speakerColors", std::move(colors)},
      {"summary", in.summary_content ? json(annotation_summary_text(*in.summary_content)) : json(nullptr)},
      {"tasks", or_null(parse_lenient(in.tasks_content))},
      {"title", in.title},
      {"transcript", std::move(transcript)},
      {"upload", {{"state", in.upload_complete ? "complete" : "uploading"}}},
  };
  // Text that is not UTF-8 is replaced rather than failing the publication.
  return manifest.dump(-1, ' ', false, json::error_handler_t::replace);
}

inline const auto& record_reader(std::type_identity<ManifestTranscript>) {
  static const auto reader = RecordReader<ManifestTranscript>("ManifestTranscript")
                                 .field("text", &ManifestTranscript::text)
                                 .field("segments", &ManifestTranscript::segments, nullptr);
  return reader;
}

// Names five of the sixteen members that build_share_manifest writes. The strings must match the
// keys used there, so a renamed key has to change in both places.
inline const auto& record_reader(std::type_identity<ShareManifest>) {
  static const auto reader = RecordReader<ShareManifest>("ShareManifest")
                                 .field("sha256", &ShareManifest::sha256)
                                 .field("title", &ShareManifest::title)
                                 .field("sharerName", &ShareManifest::sharerName)
                                 .field("durationMs", &ShareManifest::durationMs)
                                 .field("transcript", &ShareManifest::transcript);
  return reader;
}

Result<ShareManifest> read_share_manifest(std::string_view bytes) { return read_strict<ShareManifest>(bytes); }

}  // namespace quorvane::share
