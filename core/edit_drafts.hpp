#pragma once
// Edit drafts: the one non-destructive draft each media item may carry (trim, cut points,
// deleted segments, removed transcript lines and, for a timeline, a tray of clips with edits of
// their own), kept in fraction space (0 = start, 1 = end of the item) in its media_edits row.
//
// Reading is strict about the top level (all six keys required, none twice) and lenient inside
// a tray clip (its `edits`, and every key of those edits, may be left out). Writing is always the
// canonical form: compact, keys in declaration order, every key present, doubles in their
// shortest round-trip form with a fraction part (1.0), a non-finite double as null. The stored
// text is that canonical form of the normalised draft, never the text that came in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::core {

struct EditTrim {
  double l = 0;
  double r = 1;
};

struct ClipEdits {
  std::vector<double> cuts;
  std::vector<std::string> deleted;
  std::vector<std::uint32_t> removed_lines;
  EditTrim trim;
};

struct EditClip {
  std::string id;
  std::string title;
  double duration_ms = 0;
  ClipEdits edits;
};

struct EditSet {
  std::uint32_t v = 1;
  std::vector<double> cuts;
  std::vector<std::string> deleted;
  std::vector<std::uint32_t> removed_lines;
  EditTrim trim;
  std::vector<EditClip> clips;
};

inline const auto& record_reader(std::type_identity<EditTrim>) {
  static const auto reader = RecordReader<EditTrim>("EditTrim").field("l", &EditTrim::l).field("r", &EditTrim::r);
  return reader;
}

inline const auto& record_reader(std::type_identity<ClipEdits>) {
  static const auto reader = RecordReader<ClipEdits>("ClipEdits")
                                 .field("cuts", &ClipEdits::cuts, {})
                                 .field("deleted", &ClipEdits::deleted, {})
                                 .field("removedLines", &ClipEdits::removed_lines, {})
                                 .field("trim", &ClipEdits::trim, EditTrim{});
  return reader;
}

inline const auto& record_reader(std::type_identity<EditClip>) {
  static const auto reader = RecordReader<EditClip>("EditClip")
                                 .field("id", &EditClip::id)
                                 .field("title", &EditClip::title)
                                 .field("durationMs", &EditClip::duration_ms)
                                 .field("edits", &EditClip::edits, ClipEdits{});
  return reader;
}

inline const auto& record_reader(std::type_identity<EditSet>) {
  static const auto reader = RecordReader<EditSet>("EditSet")
                                 .field("v", &EditSet::v)
                                 .field("cuts", &EditSet::cuts)
                                 .field("deleted", &EditSet::deleted)
                                 .field("removedLines", &EditSet::removed_lines)
                                 .field("trim", &EditSet::trim)
                                 .field("clips", &EditSet::clips);
  return reader;
}

// Points closer than this to the last point kept are dropped when a draft is saved.
inline constexpr double kCutDedupeDistance = 0.004;

// The draft's JSON value, keys in canonical order.
nlohmann::ordered_json edit_set_json(const EditSet& draft);
// The canonical text; "edit draft serialization failed: {}" (invalid edit draft) when a text
// value cannot be written.
CoreResult<std::string> serialize_edit_set(const EditSet& draft);

// Key of the segment that starts at `start`: its exact decimal value rounded half up to three
// decimals, always written with three ("0.100", "0.063" for 0.0625, "1.000" for 0.9995), with
// "-" in front of a negative non-zero value.
std::string segment_key(double start);

// The key an older editor page wrote for a segment start: |start| x 1000 plus 1e-9, in doubles,
// rounded half up to a whole number and written with three decimals. It differs from
// segment_key only for starts just below a half-thousandth (0.7585 is "0.759" here and "0.758"
// there), which is how drafts saved by that page name such segments.
std::string legacy_segment_key(double start);

// A cut must lie more than this inside the trim window to split it.
inline constexpr double kCutEdgeMargin = 0.001;

// One section of a kept window: the stretch between two neighbouring bounds.
struct EditSection {
  double start = 0;
  double end = 0;
  // What `deleted` lists to delete this section.
  std::string key;
  // The listed keys that delete it (its key, or the key an older page wrote for it); empty
  // while it is kept. Restoring the section removes all of them.
  std::vector<std::string> deleted_by;
  bool deleted() const { return !deleted_by.empty(); }
};

// The sections of one clip's edits, in time order: bounded by l, the cuts strictly inside
// (l + 0.001, r - 0.001) in ascending order, and r. This table is the one place a section gets
// its identity; the renders and the editor page (through its command) both read it.
// A section is deleted when `deleted` lists its key, or the key an older page wrote for its
// start (see legacy_segment_key), so a draft saved by that page renders as it showed it. An
// older key that is exactly another section's key belongs to that other section.
std::vector<EditSection> edit_sections(const std::vector<double>& cuts, const std::vector<std::string>& deleted,
                                       const EditTrim& trim);

// Sorts ascending (total order of doubles) and drops every point closer than 0.004 to the last
// point kept. Lists of fewer than two points are left alone.
void dedupe_cut_points(std::vector<double>& cuts);

// The first violation, as an invalid edit draft, for one label ("draft" or a clip's id): the
// trim, then each cut, then each deleted key (one digit, ".", three digits).
CoreStatus validate_edit_set(std::string_view label, const std::vector<double>& cuts,
                             const std::vector<std::string>& deleted, const EditTrim& trim);

// The live draft of the item (read-only connection); none when there is no row or the row is
// soft-deleted; "stored edit draft for {} unreadable: {}" (invalid edit draft) for a stored text
// that does not read.
CoreResult<std::optional<EditSet>> load_edit_set(Store& store, std::string_view media_id);

// Normalises the cut points (the draft's, then each clip's), checks the version and every
// label, and upserts the canonical text, reviving a soft-deleted row. Answers the draft as
// stored. Nothing is written when a check fails. The media id is not checked against the
// library: a draft may be stored for any id.
CoreResult<EditSet> save_edit_set(Store& store, std::string_view media_id, EditSet draft);

}  // namespace quorvane::core
