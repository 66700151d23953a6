#include "commands/json_forms/library_forms.hpp"

namespace quorvane::json_forms {

namespace {

nlohmann::ordered_json or_null(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::json media_item_value(const core::MediaItem& item) { return nlohmann::json(core::media_item_json(item)); }

nlohmann::ordered_json media_items_json(const std::vector<core::MediaItem>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(core::media_item_json(item));
  return out;
}

nlohmann::ordered_json tags_json(const std::vector<core::Tag>& tags) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& tag : tags) out.push_back(core::tag_json(tag));
  return out;
}

nlohmann::ordered_json annotations_json(const std::vector<core::Annotation>& annotations) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& annotation : annotations) out.push_back(core::annotation_json(annotation));
  return out;
}

nlohmann::ordered_json recording_notes_json(const std::vector<core::RecordingNote>& notes) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& note : notes) out.push_back(core::recording_note_json(note));
  return out;
}

nlohmann::json recording_note_value(const core::RecordingNote& note) {
  return nlohmann::json(core::recording_note_json(note));
}

nlohmann::ordered_json share_info_json(const ShareInfo& share) {
  nlohmann::ordered_json out;
  out["id"] = share.id;
  out["state"] = share.state;
  out["url"] = or_null(share.url);
  out["pageUrl"] = or_null(share.pageUrl);
  out["expiresAt"] = or_null(share.expiresAt);
  return out;
}

}  // namespace quorvane::json_forms
