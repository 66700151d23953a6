#pragma once
// The library's tables, the guarded column adds that bring an older database to the current
// shape, the one-time seeds and the triggers. Every routine runs on the write connection and
// opens no transaction of its own.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core {

// The whole script: five pragmas, then every table and index with IF NOT EXISTS.
extern const std::string_view STORE_SCHEMA;

CoreStatus run_schema(sqlite::Database& db);
// "ALTER TABLE {table} ADD COLUMN {definition}"; an existing column counts as done.
CoreStatus add_column_if_missing(sqlite::Database& db, std::string_view table, std::string_view definition);
// The twelve column adds, in their order.
CoreStatus apply_column_adds(sqlite::Database& db);
CoreStatus migrate_tag_colors(sqlite::Database& db);
CoreStatus seed_default_tags(sqlite::Database& db);
CoreStatus seed_devtools_tag(sqlite::Database& db);
CoreStatus seed_shared_tag(sqlite::Database& db);
CoreStatus install_shared_tag_triggers(sqlite::Database& db);
// Counts kept current by triggers so that readers need not scan: the live items, and a
// generation of the transcript chunks that changes with every change to a chunk or to which
// items are live, and one of the tag and speaker names (the search's caches are valid while
// theirs stays the same). Also the index of live transcripts' speaker names.
CoreStatus install_library_counters(sqlite::Database& db);
// The names' generation kept by those triggers, read on any connection: the statement, for a
// listing that reads it with its rows (one snapshot), and the same read on its own (none when
// the database keeps none). The names and tags and the facet names held in memory are current
// while it is unchanged.
inline constexpr std::string_view kFacetGenerationQuery =
    "SELECT value FROM library_counters WHERE name = 'facet_generation'";
CoreResult<std::optional<std::int64_t>> facet_generation(sqlite::Database& db);
// Wires the companion's `resources` table into the change log once that table exists.
CoreStatus install_resources_sync(sqlite::Database& db);

// Appends one change-log row for a media item; op is "upsert" or "delete". Callers run it in
// the transaction of the change it records.
CoreStatus enqueue_media_item_sync(sqlite::Database& db, std::string_view media_id, std::string_view op);

}  // namespace quorvane::core
