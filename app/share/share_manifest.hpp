#pragma once
// The manifest published beside a shared item (what the viewer page reads), and the reader of a
// manifest received from someone else.
//
// The published manifest is compact JSON whose members, nested ones included, are in ascending
// byte order of their names. Building it never fails: content that does not parse becomes null
// (chapters, tasks, the DevTools block and its counts) or [] (transcript segments).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace quorvane::share {

struct ManifestNote {
  std::int64_t offset_ms = 0;
  std::string text;
};

struct ManifestGeneralNote {
  std::string created_at;  // ISO form, see iso_utc_from_sqlite
  std::string text;
};

struct ManifestInputs {
  std::string sha256;
  std::string title;
  std::string sharer_name;
  std::string shared_at;  // YYYY-MM-DDTHH:MM:SSZ
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> expires_at;
  // The transcript is published when its text is present.
  std::optional<std::string> transcript_text;
  std::optional<std::string> segments_json;
  std::optional<std::string> speaker_names_json;
  std::vector<ManifestNote> notes;
  std::vector<ManifestGeneralNote> general_notes;
  std::vector<std::pair<std::string, std::string>> speaker_colors;  // name, colour
  // Annotation contents as stored (JSON text), already checked as usable.
  std::optional<std::string> summary_content;
  std::optional<std::string> chapters_content;
  std::optional<std::string> tasks_content;
  std::optional<std::string> devtools_entry;  // JSON text of the devtools block
  std::optional<std::string> poster_key;
  bool upload_complete = false;
};

std::string build_share_manifest(const ManifestInputs& inputs);

// The stored title, else the file name of rel_path without its extension, else "Untitled".
std::string manifest_title(const std::optional<std::string>& title, std::string_view rel_path);

// Segments with each integer speaker number replaced by its display name from the name map
// (a decimal-number key to a non-blank string), else "Speaker <n + 1>". Not an array: unchanged.
nlohmann::json name_speakers(nlohmann::json segments, const std::optional<std::string>& speaker_names_json);

// Display text of an annotation's content: unparsable content unchanged; an object's "text"
// string, else its "summary" string; a string's value; anything else as compact JSON.
std::string annotation_summary_text(std::string_view content_json);

// Whether an enrichment annotation says something: a non-blank string, a non-empty array, or
// an object whose "text" (or, without one, "summary") is a non-blank string.
bool usable_enrichment(std::string_view content_json);

// "YYYY-MM-DD HH:MM:SS" becomes "YYYY-MM-DDTHH:MM:SSZ"; any other text passes unchanged.
std::string iso_utc_from_sqlite(std::string_view time);

// A manifest received from a share link; members in any order, unknown ones ignored.
struct ManifestTranscript {
  std::string text;
  nlohmann::json segments;  // null when absent
};

struct ShareManifest {
  std::string sha256;
  std::optional<std::string> title;
  std::optional<std::string> sharerName;
  std::optional<std::int64_t> durationMs;
  std::optional<ManifestTranscript> transcript;
};

// Fails on malformed JSON, trailing text, a member given twice, a wrong type (a fraction for
// durationMs included) and a missing sha256 or transcript text.
Result<ShareManifest> read_share_manifest(std::string_view bytes);

}  // namespace quorvane::share
