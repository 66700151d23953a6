#pragma once
// Library records as the front end and the agent endpoint see them. Items, tags, annotations
// and recording notes are written by their store records' own writers (core::media_item_json,
// core::tag_json, core::annotation_json, core::recording_note_json); this module adds lists,
// the agent endpoint's value forms and the share state.
//
// Writers give every key in its fixed order, absent values as null; the *_value writers give
// the same keys and values as a JSON value, whose objects keep their keys in byte order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/annotations.hpp"
#include "core/media_item.hpp"
#include "core/recording_notes.hpp"
#include "core/tags.hpp"

namespace quorvane::json_forms {

// The share state of one item.
struct ShareInfo {
  std::string id;
  std::string state;
  std::optional<std::string> url;
  std::optional<std::string> pageUrl;
  std::optional<std::string> expiresAt;  // none: never expires
};

nlohmann::json media_item_value(const core::MediaItem& item);
nlohmann::ordered_json media_items_json(const std::vector<core::MediaItem>& items);
nlohmann::ordered_json tags_json(const std::vector<core::Tag>& tags);
nlohmann::ordered_json annotations_json(const std::vector<core::Annotation>& annotations);
nlohmann::ordered_json recording_notes_json(const std::vector<core::RecordingNote>& notes);
nlohmann::json recording_note_value(const core::RecordingNote& note);
nlohmann::ordered_json share_info_json(const ShareInfo& share);

}  // namespace quorvane::json_forms
