/*
 * Converts scene marks to and from JSON and keeps them in the scene_marks table, one row per media
 * id. Writing and reading both end in the same select, so a row is filled the same way on either
 * path. Database errors come back as failures, a missing row as an empty optional, and unreadable
 * JSON as an empty list.
 */
#include "core/scene_marks.hpp"

#include "core/sql.hpp"

namespace quorvane::core {
namespace {

// select_row reads these columns by position, 0 to 3, so a change of order here must be made there
// too.
constexpr std::string_view kSelectRow =
    "SELECT media_id, marks_json, params_json, created_at FROM scene_marks WHERE media_id = ?1";

// The media id is the primary key, so the callback runs at most once; with no row, found stays
// empty and that is a success.
CoreResult<std::optional<SceneMarksRow>> select_row(sqlite::Database& db, std::string_view media_id) {
  std::optional<SceneMarksRow> found;
  auto walked = sql::each_row(
      db, kSelectRow,
      [&](const sqlite::Statement& row) {
        found = SceneMarksRow{row.get<std::string>(0), row.get<std::string>(1), row.get<std::optional<std::string>>(2),
                              row.get<std::string>(3)};
      },
      media_id);
  if (!walked) return core_fail(walked.error());
  return found;
}

}  // namespace

nlohmann::ordered_json scene_mark_json(const SceneMark& mark) {
  return {{"tMs", mark.t_ms}, {"frameRelPath", mark.frame_rel_path}, {"reason", mark.reason}};
}

std::string scene_marks_json(const std::vector<SceneMark>& marks) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& mark : marks) array.push_back(scene_mark_json(mark));
  return array.dump();
}

std::vector<SceneMark> parse_scene_marks(std::string_view marks_json) {
  // The false turns exceptions off: broken text gives a discarded value, tested next.
  auto parsed = nlohmann::json::parse(marks_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<SceneMark> marks;
  for (const auto& entry : parsed) {
    // One bad entry drops the whole list, marks already gathered included.
    if (!entry.is_object()) return {};
    auto t = entry.find("tMs");
    auto path = entry.find("frameRelPath");
    auto reason = entry.find("reason");
    if (t == entry.end() || path == entry.end() || reason == entry.end()) return {};
    if (!t->is_number_integer() || !path->is_string() || !reason->is_string()) return {};
    // A larger value would not fit the signed field: 9223372036854775807 passes,
    // 9223372036854775808 does not.
    if (t->is_number_unsigned() && t->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
    marks.push_back({t->get<std::int64_t>(), path->get<std::string>(), reason->get<std::string>()});
  }
  return marks;
}

CoreResult<SceneMarksRow> set_scene_marks(Store& store, std::string_view media_id, std::string_view marks_json,
                                          std::string_view params_json) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<SceneMarksRow> {
    auto written = sql::execute(db,
                                "INSERT INTO scene_marks (media_id, marks_json, params_json, created_at) VALUES (?1, ?2, ?3, "
                                "datetime('now')) ON CONFLICT(media_id) DO UPDATE SET marks_json = excluded.marks_json, "
                                "params_json = excluded.params_json, created_at = excluded.created_at",
                                media_id, marks_json, params_json);
    if (!written) return core_fail(written.error());
    auto row = select_row(db, media_id);
    if (!row) return core_fail(row.error());
    // The upsert has just succeeded, so an empty result here is an error, not an ordinary absence.
    if (!*row) return core_fail(CoreError::sqlite("Query returned no rows"));
    return std::move(**row);
  });
}

CoreResult<std::optional<SceneMarksRow>> read_scene_marks(Store& store, std::string_view media_id) {
  return store.write().with([&](sqlite::Database& db) { return select_row(db, media_id); });
}

}  // namespace quorvane::core
