/*
 * Reads and writes rows of media_annotations and prepares their JSON content for display. The
 * kind, where one is given to a write, and the content are checked before the write connection is
 * taken, and a written row is read back by id on that same connection. Both listings start from
 * stored_rows and end with resolve_rows, which puts speaker names into the copies in memory only.
 * list_annotations also stores missing item ids in between, so ids must be saved before names are
 * filled in. The summary and note functions wrap their text and hand over to the general ones.
 */
#include "core/annotations.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/short_id.hpp"
#include "core/sql.hpp"
#include "core/tombstone.hpp"
#include "core/utf8_text.hpp"
#include "core/uuid.hpp"
#include "runtime/log.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::core {

namespace {

using Json = nlohmann::ordered_json;
using logging::Area;

// The kinds a new row may have. Only insert_annotation and replace_annotation consult this list; a
// listing asked for another kind simply matches on that text.
constexpr std::array<std::string_view, 4> kKinds{"summary", "chapters", "tasks", "note"};

// The column order must stay that of read_row, which reads by position. Unlike the listing queries
// this one does not filter on deleted_at, so callers have to settle beforehand that the row is
// live.
constexpr std::string_view kSelectById =
    "SELECT id, media_id, kind, content_json, model, created_at, updated_at FROM media_annotations WHERE id = ?1";

// Columns 0 to 6 fill the members of Annotation in declaration order. Reordering the struct or one
// of the SELECT lists without the others would put values into the wrong members, and as nearly
// all are strings the compiler would not notice.
Annotation read_row(const sqlite::Statement& row) {
  return {row.get<std::string>(0), row.get<std::string>(1),
          row.get<std::string>(2), row.get<std::string>(3),
          row.get<std::optional<std::string>>(4), row.get<std::string>(5),
          row.get<std::string>(6)};
}

// Used right after a write, inside the same write access, to return the row with the timestamps
// the database gave it.
CoreResult<Annotation> read_by_id(sqlite::Database& db, std::string_view id) {
  std::optional<Annotation> found;
  auto read = sql::each_row(db, kSelectById, [&](sqlite::Statement& row) { found = read_row(row); }, id);
  if (!read) return core_fail(read.error());
  if (!found) return core_fail(CoreError::not_found(fmt::format("annotation {}", id)));
  return std::move(*found);
}

// Checks only that the text parses. Whether the document has the shape its kind needs is not
// looked at, which is why the functions that walk tasks and chapters test each value's type
// themselves.
CoreStatus check_content(std::string_view content_json) {
  if (auto parsed = strict_json::parse_noting_duplicates(content_json); !parsed) {
    return core_fail({CoreError::Kind::InvalidAnnotation, "content_json is not valid JSON: " + parsed.error()});
  }
  return {};
}

// datetime('now') counts whole seconds, so rows made within one second tie on created_at; the id
// then decides, which keeps the order the same from one call to the next.
CoreResult<std::vector<Annotation>> stored_rows(sqlite::Database& db, std::string_view media_id,
                                                const std::optional<std::string>& kind) {
  std::vector<Annotation> rows;
  auto collect = [&](sqlite::Statement& row) { rows.push_back(read_row(row)); };
  CoreStatus read;
  if (kind) {
    read = sql::each_row(db,
                         "SELECT id, media_id, kind, content_json, model, created_at, updated_at FROM "
                         "media_annotations WHERE media_id = ?1 AND kind = ?2 AND deleted_at IS NULL ORDER BY "
                         "created_at DESC, id DESC",
                         collect, media_id, *kind);
  } else {
    read = sql::each_row(db,
                         "SELECT id, media_id, kind, content_json, model, created_at, updated_at FROM "
                         "media_annotations WHERE media_id = ?1 AND deleted_at IS NULL ORDER BY created_at DESC, "
                         "id DESC",
                         collect, media_id);
  }
  if (!read) return core_fail(read.error());
  return rows;
}

// "Speaker N" with one or more ASCII digits and nothing else: N, when it fits 64 bits.
std::optional<std::int64_t> generic_speaker_number(std::string_view label) {
  constexpr std::string_view prefix = "Speaker ";
  if (!label.starts_with(prefix)) return std::nullopt;
  std::string_view digits = label.substr(prefix.size());
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    // The digit test also keeps out a sign, which from_chars would accept: "Speaker -3" is not a
    // generic label.
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number too large for 64 bits, such as 9223372036854775808, is reported as out of range here
  // and the label is then left as it is.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// Replaces generic speaker labels in a tasks array by the transcript's names; false when
// nothing changed or the content is not an array.
bool resolve_assignees(std::string& content_json, const Json& names) {
  // With exceptions turned off, text that does not parse becomes a discarded value instead of
  // throwing. The ordered JSON type keeps the members of each task in their stored order when the
  // text is written again.
  Json tasks = Json::parse(content_json, nullptr, false);
  if (tasks.is_discarded() || !tasks.is_array()) return false;
  bool changed = false;
  for (auto& task : tasks) {
    if (!task.is_object()) continue;
    for (const char* member : {"assigner", "assignee"}) {
      auto it = task.find(member);
      if (it == task.end() || !it->is_string()) continue;
      auto number = generic_speaker_number(it->get_ref<const std::string&>());
      if (!number) continue;
      // Labels count from 1 and the keys of the names object from 0: "Speaker 2" gives number 2
      // and looks up "1". Leading zeros vanish in the conversion, so "Speaker 02" finds the same
      // name. "Speaker 0" looks up "-1".
      auto name = names.find(std::to_string(*number - 1));
      if (name == names.end() || !name->is_string()) continue;
      std::string_view trimmed = trim_unicode_whitespace(name->get_ref<const std::string&>());
      // A blank name would erase the label, so the generic one stays.
      if (trimmed.empty()) continue;
      *it = std::string(trimmed);
      changed = true;
    }
  }
  // Text without a replaced label keeps its exact bytes. The replace handler turns invalid UTF-8
  // into replacement characters, where the default one would throw.
  if (changed) content_json = tasks.dump(-1, ' ', false, Json::error_handler_t::replace);
  return changed;
}

// Fills the assignee names of every tasks row; reads the names at the first tasks row.
CoreStatus resolve_rows(sqlite::Database& db, std::string_view media_id, std::vector<Annotation>& rows) {
  std::optional<Json> names;
  bool names_read = false;
  for (auto& row : rows) {
    if (row.kind != "tasks") continue;
    if (!names_read) {
      names_read = true;
      auto stored = sql::first_value<std::optional<std::string>>(
          db, "SELECT speaker_names_json FROM transcripts WHERE media_id = ?1 AND deleted_at IS NULL", media_id);
      if (!stored) return core_fail(stored.error());
      // The outer optional is empty when the item has no live transcript, the inner one when the
      // column is NULL. Either way there are no names for the remaining rows either, so the labels
      // stay and the call succeeds.
      if (!*stored || !**stored) return {};
      names = Json::parse(***stored, nullptr, false);
    }
    // Names that do not parse, or are not an object, count as no names rather than as an error:
    // the listing still works.
    if (!names || names->is_discarded() || !names->is_object()) return {};
    resolve_assignees(row.content_json, *names);
  }
  return {};
}

// Gives chapters and tasks without a usable id a short one; false when none was missing. The
// rewritten objects list their keys sorted (`id` before `text`).
bool backfill_ids(std::string& content_json) {
  nlohmann::json items = nlohmann::json::parse(content_json, nullptr, false);
  if (items.is_discarded() || !items.is_array()) return false;
  // Existing ids are gathered in a pass of their own, so that a new id is chosen knowing also
  // those of later items.
  std::set<std::string> used;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) used.insert(id->get<std::string>());
  }
  bool changed = false;
  for (auto& item : items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    // Missing, empty and non-string ids are all replaced. In [{"id":"a"},{"id":""},{"id":5}] the
    // first item keeps its id and the other two get new ones.
    if (id != item.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) continue;
    item["id"] = new_short_id(used);
    changed = true;
  }
  if (changed) content_json = items.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return changed;
}

}  // namespace

// The content goes out as a string holding JSON, not as a nested value, and a missing model
// becomes null so that its key is still there.
nlohmann::ordered_json annotation_json(const Annotation& annotation) {
  Json out;
  out["id"] = annotation.id;
  out["mediaId"] = annotation.media_id;
  out["kind"] = annotation.kind;
  out["contentJson"] = annotation.content_json;
  out["model"] = annotation.model ? Json(*annotation.model) : Json(nullptr);
  out["createdAt"] = annotation.created_at;
  out["updatedAt"] = annotation.updated_at;
  return out;
}

CoreResult<std::vector<Annotation>> list_media_annotations(Store& store, std::string_view media_id,
                                                           const std::optional<std::string>& kind) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::vector<Annotation>> {
    auto rows = stored_rows(db, media_id, kind);
    if (!rows) return rows;
    if (auto resolved = resolve_rows(db, media_id, *rows); !resolved) return core_fail(resolved.error());
    return rows;
  });
}

CoreResult<Annotation> insert_annotation(Store& store, std::string_view media_id, std::string_view kind,
                                         std::string_view content_json, const std::optional<std::string>& model) {
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) {
    return core_fail({CoreError::Kind::InvalidAnnotation, "unknown annotation kind: " + strict_json::debug_quoted(kind)});
  }
  if (auto checked = check_content(content_json); !checked) return core_fail(checked.error());
  return store.write().with([&](sqlite::Database& db) -> CoreResult<Annotation> {
    // The id is made here rather than by the database, so the new row can be read back by it.
    std::string id = new_uuid_v4();
    auto inserted = sql::execute(db,
                                 "INSERT INTO media_annotations\n"
                                 "               (id, media_id, kind, content_json, model, created_at, updated_at, "
                                 "device_id)\n"
                                 "             VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), datetime('now'), ?6)",
                                 id, media_id, kind, content_json, model, store.device_id());
    if (!inserted) return core_fail(inserted.error());
    return read_by_id(db, id);
  });
}

CoreResult<Annotation> update_annotation_content(Store& store, std::string_view id, std::string_view content_json) {
  if (auto checked = check_content(content_json); !checked) return core_fail(checked.error());
  return store.write().with([&](sqlite::Database& db) -> CoreResult<Annotation> {
    auto changed = sql::execute(db,
                                "UPDATE media_annotations\n"
                                "               SET content_json = ?2, updated_at = datetime('now'), device_id = ?3\n"
                                "             WHERE id = ?1 AND deleted_at IS NULL",
                                id, content_json, store.device_id());
    if (!changed) return core_fail(changed.error());
    // An unknown id and a soft-deleted row both match nothing and give the same error.
    if (*changed == 0) return core_fail(CoreError::not_found(fmt::format("annotation {}", id)));
    return read_by_id(db, id);
  });
}

CoreStatus delete_annotation(Store& store, std::string_view id) {
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    auto changed = tombstone_live_rows(db, SyncedTable::Annotations, store.device_id(), "id = ?1", id);
    if (!changed) return core_fail(changed.error());
    return {};
  });
}

std::string text_content_json(std::string_view text) {
  return nlohmann::json{{"text", std::string(text)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CoreResult<std::vector<Annotation>> list_annotations(Store& store, std::string_view media_id,
                                                     const std::optional<std::string>& kind) {
  // Returning the rows ends this read access before the loop below asks for the write connection.
  auto rows = store.read().with([&](sqlite::Database& db) { return stored_rows(db, media_id, kind); });
  if (!rows) return rows;
  // Ids are added to the stored content, before any speaker name is filled in, so a later
  // rename of a speaker still reaches these tasks.
  for (auto& row : *rows) {
    if (row.kind != "tasks" && row.kind != "chapters") continue;
    if (!backfill_ids(row.content_json)) continue;
    // A failed save is only logged. The listing goes on with the new ids in its own copy, and as
    // the stored row still lacks them, a later listing makes others.
    if (auto stored = update_annotation_content(store, row.id, row.content_json); !stored) {
      logging::log(Area::Enrich, "id backfill for annotation {} failed: {}", row.id, stored.error().text());
    }
  }
  auto resolved = store.read().with([&](sqlite::Database& db) { return resolve_rows(db, media_id, *rows); });
  if (!resolved) return core_fail(resolved.error());
  return rows;
}

CoreResult<Annotation> replace_annotation(Store& store, std::string_view media_id, std::string_view kind,
                                          std::string_view content_json, const std::optional<std::string>& model) {
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) {
    return core_fail({CoreError::Kind::InvalidAnnotation, "unknown annotation kind: " + strict_json::debug_quoted(kind)});
  }
  if (auto checked = check_content(content_json); !checked) return core_fail(checked.error());
  return store.write().with([&](sqlite::Database& db) -> CoreResult<Annotation> {
    std::string id = new_uuid_v4();
    auto saved = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      // The old rows are retired before the insert; in the other order the new row would match the
      // same media id and kind and be retired with them.
      auto retired = tombstone_live_rows(tx, SyncedTable::Annotations, store.device_id(), "media_id = ?1 AND kind = ?2",
                                         media_id, kind);
      if (!retired) return core_fail(retired.error());
      auto inserted = sql::execute(tx,
                                   "INSERT INTO media_annotations\n"
                                   "               (id, media_id, kind, content_json, model, created_at, updated_at, "
                                   "device_id)\n"
                                   "             VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), datetime('now'), ?6)",
                                   id, media_id, kind, content_json, model, store.device_id());
      if (!inserted) return core_fail(inserted.error());
      return {};
    });
    if (!saved) return core_fail(saved.error());
    return read_by_id(db, id);
  });
}

CoreResult<Annotation> save_summary(Store& store, std::string_view media_id, std::string_view text) {
  // No model is recorded, because the text comes from the user.
  return replace_annotation(store, media_id, "summary", text_content_json(text), std::nullopt);
}

CoreResult<Annotation> save_note(Store& store, std::string_view media_id, std::string_view text) {
  // Inserts instead of replacing, so an item can collect several notes.
  return insert_annotation(store, media_id, "note", text_content_json(text), std::nullopt);
}

CoreResult<Annotation> update_note(Store& store, std::string_view id, std::string_view text) {
  return update_annotation_content(store, id, text_content_json(text));
}

}  // namespace quorvane::core
