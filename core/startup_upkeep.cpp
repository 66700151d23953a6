#include "core/startup_upkeep.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/sql.hpp"
#include "core/utf8_text.hpp"
#include "runtime/log.hpp"

namespace quorvane::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImportPrefix = ".quorvane-import-";

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

MediaRootChoice choose_media_root(const fs::path& app_data_dir, const std::optional<fs::path>& default_library) {
  MediaRootChoice choice{default_library ? *default_library : app_data_dir / "media", std::nullopt};
  if (auto text = read_text_file(app_data_dir / "media_root.txt")) {
    std::string_view chosen = trim_unicode_whitespace(*text);
    // Only an existing directory counts: a file of that name must not stop the launch when
    // the library folder is created.
    std::error_code ec;
    if (!chosen.empty() && chosen.front() == '/' && fs::is_directory(fs::path(chosen), ec)) {
      choice.folder = fs::path(chosen);
      return choice;
    }
    if (!chosen.empty()) {
      logging::log(logging::Area::Core, "media_root.txt names {}, which is not an existing folder; "
                   "using the default library folder", chosen);
      if (chosen.front() == '/') choice.missing = fs::path(chosen);
    }
  }
  return choice;
}

fs::path resolve_media_root(const fs::path& app_data_dir, const std::optional<fs::path>& default_library) {
  return choose_media_root(app_data_dir, default_library).folder;
}

CoreStatus create_library_folder(const fs::path& media_root) {
  std::error_code ec;
  fs::create_directories(media_root, ec);
  if (ec) return core_fail(CoreError::io(ec.message()));
  return {};
}

std::size_t remove_stale_import_files(const fs::path& media_root, std::chrono::system_clock::time_point now) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator entries(media_root, ec);
  if (ec) return 0;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kImportPrefix)) continue;
    std::error_code entry_ec;
    auto modified = fs::last_write_time(entry.path(), entry_ec);
    if (entry_ec) continue;
    auto modified_wall = std::chrono::file_clock::to_sys(modified);
    if (now - modified_wall <= std::chrono::seconds(3600)) continue;
    if (fs::remove(entry.path(), entry_ec) && !entry_ec) ++removed;
  }
  return removed;
}

std::size_t remove_orphaned_url_dirs(const fs::path& media_root) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator entries(media_root, ec);
  if (ec) return 0;
  std::vector<fs::path> doomed;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kUrlIntakeDirPrefix)) doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) {
    std::error_code entry_ec;
    // remove_all unlinks a symbolic link itself and never follows it.
    if (fs::remove_all(path, entry_ec) > 0 && !entry_ec) ++removed;
  }
  return removed;
}

CoreResult<std::vector<std::string>> mark_interrupted_uploads(Store& store) {
  return store.write().with([](sqlite::Database& db) -> CoreResult<std::vector<std::string>> {
    std::vector<std::string> interrupted;
    // The second term is the shared-items index's own condition, so the few shared rows are
    // read through it rather than every row of the library.
    auto walked = sql::each_row(db,
                                "UPDATE media_items SET r2_state = CASE WHEN share_expires_at IS NOT NULL AND "
                                "datetime(share_expires_at) < datetime('now') THEN 'expired' ELSE 'interrupted' END "
                                "WHERE r2_state = 'uploading' AND r2_state NOT IN ('local', 'remote-only') RETURNING id, r2_state",
                                [&](sqlite::Statement& row) {
                                  if (row.get<std::string>(1) == "interrupted") {
                                    interrupted.push_back(row.get<std::string>(0));
                                  }
                                });
    if (!walked) return core_fail(walked.error());
    return interrupted;
  });
}

CoreResult<bool> recount_live_items(Store& store, sqlite::Database& reader) {
  // Compared in one read transaction, so a write between the two reads cannot look like a
  // wrong count.
  auto differs = sqlite::transaction(
      reader,
      [](sqlite::Database& tx) -> CoreResult<bool> {
        auto kept = sql::first_value<std::int64_t>(tx, "SELECT value FROM library_counters WHERE name = 'live_items'");
        if (!kept) return core_fail(kept.error());
        auto counted = sql::first_value<std::int64_t>(tx, "SELECT COUNT(*) FROM media_items WHERE deleted_at IS NULL");
        if (!counted) return core_fail(counted.error());
        return !*kept || **kept != counted->value_or(0);
      },
      sqlite::Begin::Deferred);
  if (!differs) return core_fail(differs.error());
  if (!*differs) return false;
  // Counted again under the write lock: the rows cannot change while the count is set.
  return store.write().with([](sqlite::Database& db) -> CoreResult<bool> {
    return sql::in_transaction(db, [](sqlite::Database& tx) -> CoreResult<bool> {
      auto set = sql::execute(tx,
                              "INSERT INTO library_counters (name, value)\n"
                              "  SELECT 'live_items', COUNT(*) FROM media_items WHERE deleted_at IS NULL\n"
                              "  ON CONFLICT(name) DO UPDATE SET value = excluded.value WHERE value <> excluded.value");
      if (!set) return core_fail(set.error());
      const bool corrected = tx.changes() > 0;
      if (corrected) logging::log(logging::Area::Core, "live item count was wrong; counted again");
      return corrected;
    });
  });
}

}  // namespace quorvane::core
