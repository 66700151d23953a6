#include "core/store.hpp"

#include <utility>

#include "core/schema.hpp"
#include "core/sql.hpp"
#include "core/uuid.hpp"

namespace quorvane::core {

Store::Store(std::string device_id, std::filesystem::path media_root, sqlite::Database write, sqlite::Database read)
    : device_id_(std::move(device_id)),
      media_root_(std::move(media_root)),
      write_(std::move(write)),
      read_(std::move(read)) {}

CoreStatus prepare_schema(sqlite::Database& db) {
  for (auto step : {run_schema, apply_column_adds, migrate_tag_colors, seed_default_tags, seed_devtools_tag,
                    seed_shared_tag, install_shared_tag_triggers, install_resources_sync}) {
    if (auto done = step(db); !done) return done;
  }
  return {};
}

namespace {

CoreResult<std::string> establish_device_id(sqlite::Database& db) {
  auto existing = sql::first_value<std::string>(db, "SELECT value FROM app_meta WHERE key = 'device_id'");
  if (!existing) return core_fail(existing.error());
  if (*existing) return std::move(**existing);
  std::string fresh = new_uuid_v4();
  auto stored = sql::execute(db, "INSERT INTO app_meta (key, value) VALUES ('device_id', ?1)", fresh);
  if (!stored) return core_fail(stored.error());
  return fresh;
}

}  // namespace

CoreResult<std::unique_ptr<Store>> open_store(const std::filesystem::path& db_path,
                                              const std::filesystem::path& media_root) {
  auto write = sqlite::Database::open(db_path, sqlite::OpenMode::ReadWriteCreate);
  if (!write) return sql::db_fail(write.error());
  if (auto prepared = prepare_schema(*write); !prepared) return core_fail(prepared.error());

  auto read = sqlite::Database::open(db_path, sqlite::OpenMode::ReadOnly);
  if (!read) return sql::db_fail(read.error());
  if (auto pragmas = read->exec("PRAGMA query_only = ON; PRAGMA busy_timeout = 5000;"); !pragmas) {
    return sql::db_fail(pragmas.error());
  }

  auto device_id = establish_device_id(*write);
  if (!device_id) return core_fail(device_id.error());
  return std::make_unique<Store>(std::move(*device_id), media_root, std::move(*write), std::move(*read));
}

}  // namespace quorvane::core
