/*
 * Reads the guard setting, collects one row per content, runs make_thumbnail on each row, then
 * writes the setting and sends the event. The rows are copied out before the first ffmpeg run,
 * since encoding for a whole library takes long. No row's thumb_path is written: the picture's
 * name depends on the hash alone, so the file is replaced in place.
 */
#include "library/thumbnail_upgrade.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/settings.hpp"
#include "library/thumbnails.hpp"
#include "runtime/log.hpp"

namespace quorvane::library {

namespace {

using logging::Area;

struct Content {
  std::string sha256;
  std::string rel_path;
  std::string kind;
};

core::CoreResult<std::vector<Content>> contents_with_thumbnails(core::Store& store) {
  return store.read().with([](sqlite::Database& db) -> core::CoreResult<std::vector<Content>> {
    // SQLite takes rel_path and kind from one arbitrary row of each group, which serves because
    // rows with the same sha256 stand for the same bytes.
    auto statement = db.prepare("SELECT sha256, rel_path, kind FROM media_items WHERE thumb_path IS NOT NULL GROUP BY sha256");
    if (!statement) return core::core_fail(core::CoreError(statement.error()));
    std::vector<Content> rows;
    for (;;) {
      auto step = statement->step();
      if (!step) return core::core_fail(core::CoreError(step.error()));
      if (*step == sqlite::Step::Done) break;
      rows.push_back({statement->column_text(0), statement->column_text(1), statement->column_text(2)});
    }
    return rows;
  });
}

void log_failure(const core::CoreError& error) {
  logging::log(Area::Tasks, "thumbnail upgrade failed: {}", error.text());
}

}  // namespace

std::size_t upgrade_thumbnails_v2(shell::Shell& app, core::Store& store) {
  auto done = core::get_meta(store, kThumbnailsUpgradedKey);
  if (!done) {
    log_failure(done.error());
    return 0;
  }
  if (*done) return 0;
  auto rows = contents_with_thumbnails(store);
  if (!rows) {
    log_failure(rows.error());
    return 0;
  }
  std::size_t made = 0;
  for (const auto& row : *rows) {
    const std::filesystem::path file = store.media_root() / row.rel_path;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) continue;  // the file is gone: nothing to make it from
    // A picture that cannot be made is only left out of the count; the loop goes on and the
    // setting is still written afterwards.
    if (make_thumbnail(store.media_root(), file, row.sha256, row.kind)) ++made;
  }
  if (auto marked = core::set_meta(store, kThumbnailsUpgradedKey, "1"); !marked) {
    log_failure(marked.error());
    return 0;
  }
  if (made == 0) return 0;
  logging::log(Area::Tasks, "regenerated {} thumbnail(s) at the new size", made);
  (void)app.emit_all("library:changed", {{"reason", "thumbs-upgraded"}});
  return made;
}

}  // namespace quorvane::library
