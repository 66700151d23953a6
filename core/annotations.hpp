#pragma once
// Annotations: the AI summary, chapters and tasks of an item, and the notes its user writes.
// Soft-deleted, several per item, never entered in the change log.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

struct Annotation {
  std::string id;
  std::string media_id;
  std::string kind;          // "summary", "chapters", "tasks" or "note"
  std::string content_json;  // a JSON document kept as text
  std::optional<std::string> model;
  std::string created_at;
  std::string updated_at;
};

// Keys id, mediaId, kind, contentJson, model, createdAt, updatedAt.
nlohmann::ordered_json annotation_json(const Annotation& annotation);

// The item's live annotations (all kinds, or one), newest first, on the read-only connection.
// Generic "Speaker N" assigners and assignees of tasks show the names the item's transcript
// gives speaker N-1; the stored rows keep their labels.
CoreResult<std::vector<Annotation>> list_media_annotations(Store& store, std::string_view media_id,
                                                           const std::optional<std::string>& kind);
// Refuses an unknown kind and content that is not JSON; the media id is not looked up.
CoreResult<Annotation> insert_annotation(Store& store, std::string_view media_id, std::string_view kind,
                                         std::string_view content_json, const std::optional<std::string>& model);
// Not found "annotation {}" when there is no live annotation with that id.
CoreResult<Annotation> update_annotation_content(Store& store, std::string_view id, std::string_view content_json);
// Succeeds whether or not a live row matched.
CoreStatus delete_annotation(Store& store, std::string_view id);

// {"text": text}, compact: the content of a note or of a summary the user wrote.
std::string text_content_json(std::string_view text);

// Command bodies (the caller announces the change).
// The listing, after chapters and tasks without an id got one; the new ids are stored.
CoreResult<std::vector<Annotation>> list_annotations(Store& store, std::string_view media_id,
                                                     const std::optional<std::string>& kind);
// Soft-deletes the item's live annotations of the kind and inserts the new one, in one
// transaction: a failure leaves the old ones live. Refuses what insert_annotation refuses.
CoreResult<Annotation> replace_annotation(Store& store, std::string_view media_id, std::string_view kind,
                                          std::string_view content_json, const std::optional<std::string>& model);

// Replaces the item's live summaries by one with the user's text, in one transaction.
CoreResult<Annotation> save_summary(Store& store, std::string_view media_id, std::string_view text);
CoreResult<Annotation> save_note(Store& store, std::string_view media_id, std::string_view text);
// Any live annotation's content becomes {"text": text}.
CoreResult<Annotation> update_note(Store& store, std::string_view id, std::string_view text);

}  // namespace quorvane::core
