#include "core/media_entry.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/media_naming.hpp"
#include "core/search_index.hpp"
#include "core/sql.hpp"

namespace quorvane::core {

namespace fs = std::filesystem;

namespace {

// A thumbnail made for a file that did not enter the library goes, unless a row uses it (items
// with equal content share one).
void discard_unused_thumbnail(sqlite::Database& db, const fs::path& root, const MediaFile& file) {
  if (!file.thumb_path) return;
  auto users =
      sql::first_value<std::int64_t>(db, "SELECT COUNT(*) FROM media_items WHERE thumb_path = ?1", *file.thumb_path);
  if (users && users->value_or(0) == 0) ::unlink((root / *file.thumb_path).c_str());
}

// Links the staged file in under a free name for `stem` and runs `write`, all in one write
// transaction: `check` runs first under the same lock, so a peer process cannot slip an equal
// row in between, and the chosen name cannot be taken meanwhile. When `check` answers with an
// item, nothing is linked and that item is the answer. When anything fails, the file is removed.
template <typename Check, typename Write>
CoreResult<std::optional<MediaItem>> link_and_write(sqlite::Database& db, const fs::path& root, StagedFile& staged,
                                                    MediaFile& file, std::string_view stem,
                                                    std::string_view excluded_id, Check&& check, Write&& write) {
  std::optional<fs::path> linked_path;
  auto written = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreResult<std::optional<MediaItem>> {
    auto existing = check(tx);
    if (!existing) return core_fail(existing.error());
    if (*existing) return std::move(*existing);
    auto name = unique_library_name(tx, root, stem, staged.ext(), excluded_id);
    if (!name) return core_fail(name.error());
    const fs::path final_path = root / *name;
    if (auto linked = staged.link_as(final_path); !linked) return core_fail(CoreError::io(linked.error()));
    linked_path = final_path;
    file.rel_path = *name;
    if (auto done = write(tx); !done) return core_fail(done.error());
    return std::optional<MediaItem>{};
  });
  if (!written && linked_path) {
    ::unlink(linked_path->c_str());
    (void)sync_folder(root);
  }
  return written;
}

auto no_check() {
  return [](sqlite::Database&) -> CoreResult<std::optional<MediaItem>> { return std::optional<MediaItem>{}; };
}

CoreResult<MediaItem> complete_under_lock(sqlite::Database& db, Store& store, std::string_view id,
                                          StagedFile& staged, MediaFile& file) {
  const fs::path& root = store.media_root();
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> row;
  auto read = sql::each_row(
      db, "SELECT title, source FROM media_items WHERE id = ?1 AND deleted_at IS NULL",
      [&](sqlite::Statement& found) {
        row.emplace(found.get<std::optional<std::string>>(0), found.get<std::optional<std::string>>(1));
      },
      id);
  if (!read) return core_fail(read.error());
  if (!row) return core_fail(CoreError::not_found(fmt::format("media item {} not found", id)));
  const std::string source = row->second.value_or("");
  if (source != "url-light") {
    return core_fail(CoreError::not_found(fmt::format("no url-light media item {} to upgrade (source={})", id, source)));
  }
  auto completed = link_and_write(db, root, staged, file, file_stem_for_title(row->first.value_or("Untitled")), id,
                                  no_check(),
                                  [&](sqlite::Database& tx) { return complete_url_light_row(tx, store.device_id(), id, file); });
  if (!completed) return core_fail(completed.error());
  return media_item_by_id(db, root, id);
}

}  // namespace

std::optional<MediaItem> live_item_with_content(Store& store, std::string_view sha256) {
  auto found = store.write().with(
      [&](sqlite::Database& db) { return live_item_with_sha256(db, store.media_root(), sha256); });
  if (!found) return std::nullopt;
  return std::move(*found);
}

CoreResult<MediaItem> enter_staged_file(Store& store, StagedFile& staged, NewMediaRow row) {
  const fs::path& root = store.media_root();
  return store.write().with([&](sqlite::Database& db) -> CoreResult<MediaItem> {
    row.id = new_media_id();
    // Another import of the same content, here or in another process, may have finished while
    // this one staged; the check shares the insert's transaction.
    auto entered = link_and_write(
        db, root, staged, row.file, file_stem_for_title(row.title.value_or("Untitled")), "",
        [&](sqlite::Database& tx) { return live_item_with_sha256(tx, root, row.file.sha256); },
        [&](sqlite::Database& tx) -> CoreStatus {
          if (auto inserted = insert_media_row(tx, store.device_id(), row); !inserted) return inserted;
          return reindex_fts_row(tx, row.id, row.title, std::nullopt);
        });
    if (!entered) {
      discard_unused_thumbnail(db, root, row.file);
      return core_fail(entered.error());
    }
    if (*entered) {
      discard_unused_thumbnail(db, root, row.file);
      return std::move(**entered);
    }
    return media_item_by_id(db, root, row.id);
  });
}

CoreResult<MediaItem> complete_link_only_item(Store& store, std::string_view id, StagedFile& staged, MediaFile file) {
  const fs::path& root = store.media_root();
  return store.write().with([&](sqlite::Database& db) -> CoreResult<MediaItem> {
    auto completed = complete_under_lock(db, store, id, staged, file);
    if (!completed) discard_unused_thumbnail(db, root, file);
    return completed;
  });
}

}  // namespace quorvane::core
