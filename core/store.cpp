#include "core/store.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "core/file_presence_cache.hpp"
#include "core/names_and_tags.hpp"
#include "core/schema.hpp"
#include "core/search.hpp"
#include "core/search_facets.hpp"
#include "core/sql.hpp"
#include "core/uuid.hpp"

namespace quorvane::core {

Store::Store(std::string device_id, std::filesystem::path media_root, sqlite::Database write, sqlite::Database read)
    : device_id_(std::move(device_id)),
      media_root_(std::move(media_root)),
      write_(std::move(write)),
      read_(std::move(read)),
      facet_names_(std::make_unique<FacetNameCache>()),
      names_and_tags_(std::make_unique<NamesAndTagsCache>()),
      file_presence_(std::make_unique<FilePresenceCache>(media_root_)) {}

Store::~Store() = default;

CoreStatus prepare_schema(sqlite::Database& db) {
  for (auto step : {run_schema, apply_column_adds, migrate_tag_colors, seed_default_tags, seed_devtools_tag,
                    seed_shared_tag, install_shared_tag_triggers, install_library_counters,
                    install_resources_sync}) {
    if (auto done = step(db); !done) return done;
  }
  return {};
}

namespace {

CoreResult<std::string> establish_device_id(sqlite::Database& db) {
  // Read and write under one write lock, so two processes creating the store at the same time
  // agree on one id.
  std::string id;
  auto done = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
    auto existing = sql::first_value<std::string>(tx, "SELECT value FROM app_meta WHERE key = 'device_id'");
    if (!existing) return core_fail(existing.error());
    if (*existing) {
      id = std::move(**existing);
      return {};
    }
    id = new_uuid_v4();
    auto stored = sql::execute(tx, "INSERT INTO app_meta (key, value) VALUES ('device_id', ?1)", id);
    if (!stored) return core_fail(stored.error());
    return {};
  });
  if (!done) return core_fail(done.error());
  return id;
}

CoreResult<std::unique_ptr<Store>> open_store_once(const std::filesystem::path& db_path,
                                                   const std::filesystem::path& media_root) {
  auto write = sqlite::Database::open(db_path, sqlite::OpenMode::ReadWriteCreate);
  if (!write) return sql::db_fail(write.error());
  if (auto prepared = prepare_schema(*write); !prepared) return core_fail(prepared.error());

  auto read = sqlite::Database::open(db_path, sqlite::OpenMode::ReadOnly);
  if (!read) return sql::db_fail(read.error());
  if (auto waits = read->exec("PRAGMA busy_timeout = 5000;"); !waits) return sql::db_fail(waits.error());
  // The search's functions before writes are refused: its term lookup is a temporary table.
  if (auto installed = install_search_functions(*read); !installed) return core_fail(installed.error());
  if (auto refuses = read->exec("PRAGMA query_only = ON;"); !refuses) return sql::db_fail(refuses.error());

  auto device_id = establish_device_id(*write);
  if (!device_id) return core_fail(device_id.error());
  return std::make_unique<Store>(std::move(*device_id), media_root, std::move(*write), std::move(*read));
}

}  // namespace

CoreResult<std::unique_ptr<Store>> open_store(const std::filesystem::path& db_path,
                                              const std::filesystem::path& media_root) {
  // Two processes creating the database at the same moment (the app and its companion) can
  // meet SQLite's lock-upgrade refusal, which no busy timeout waits out; the whole opening is
  // idempotent, so it is simply tried again for up to five seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto store = open_store_once(db_path, media_root);
    bool locked = !store && store.error().sqlite_busy();
    if (!locked || std::chrono::steady_clock::now() >= give_up) return store;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace quorvane::core
