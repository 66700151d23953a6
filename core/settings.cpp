#include "core/settings.hpp"

#include <initializer_list>

#include "core/sql.hpp"

namespace quorvane::core {

CoreResult<std::optional<std::string>> get_meta(Store& store, std::string_view key) {
  return store.read().with([&](sqlite::Database& db) {
    return sql::first_value<std::string>(db, "SELECT value FROM app_meta WHERE key = ?1", key);
  });
}

// A key never written and a key stored as empty text look the same here; get_meta keeps them
// apart.
CoreResult<std::string> get_meta_or_empty(Store& store, std::string_view key) {
  auto value = get_meta(store, key);
  if (!value) return core_fail(value.error());
  return value->value_or("");
}

CoreStatus set_meta(Store& store, std::string_view key, std::string_view value) {
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    // The conflict clause relies on `key` being unique in `app_meta`; SQLite rejects the statement
    // otherwise.
    auto done = sql::execute(db,
                             "INSERT INTO app_meta (key, value) VALUES (?1, ?2)\n"
                             "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                             key, value);
    if (!done) return core_fail(done.error());
    return {};
  });
}

namespace {

// Deleted settings may be secrets an older version kept here. SQLite overwrites what it deletes
// while secure_delete is on (only for these deletes: they are rare, and the rest of the store's
// writes keep their cost), and once a row went, the write-ahead log, whose older frames still
// hold the page as it was, is checkpointed and emptied.
template <class Deletes>
CoreStatus overwriting_deletes(sqlite::Database& db, Deletes deletes) {
  if (auto on = db.exec("PRAGMA secure_delete = ON"); !on) return sql::db_fail(on.error());
  CoreResult<std::int64_t> deleted = deletes(db);
  (void)db.exec("PRAGMA secure_delete = OFF");
  if (!deleted) return core_fail(deleted.error());
  // A reader in the middle of a query can keep the log from being emptied; the rows are gone
  // from the file either way, and the next delete tries again.
  if (*deleted > 0) (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return {};
}

}  // namespace

CoreStatus delete_meta(Store& store, std::string_view key) {
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    return overwriting_deletes(db, [&](sqlite::Database& write) {
      // The row count is the lambda's result: 0 for an absent key, which skips the checkpoint.
      return sql::execute(write, "DELETE FROM app_meta WHERE key = ?1", key);
    });
  });
}

CoreStatus store_meta_values(Store& store, const std::vector<std::pair<std::string_view, std::string>>& values,
                             const std::vector<std::string_view>& removed) {
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    return overwriting_deletes(db, [&](sqlite::Database& write) -> CoreResult<std::int64_t> {
      // Counted outside the transaction, whose lambda can only return a status. Removing three
      // keys of which two exist gives 2, and one checkpoint follows; with `removed` empty it stays
      // 0 and none does.
      std::int64_t deleted = 0;
      auto stored = sql::in_transaction(write, [&](sqlite::Database& tx) -> CoreStatus {
        // Values are written before the deletes, so a key in both lists ends up deleted, and a key
        // listed twice in `values` keeps the last text.
        for (const auto& [key, value] : values) {
          auto done = sql::execute(tx,
                                   "INSERT INTO app_meta (key, value) VALUES (?1, ?2)\n"
                                   "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                                   key, value);
          if (!done) return core_fail(done.error());
        }
        for (auto key : removed) {
          auto done = sql::execute(tx, "DELETE FROM app_meta WHERE key = ?1", key);
          if (!done) return core_fail(done.error());
          deleted += *done;
        }
        return {};
      });
      if (!stored) return core_fail(stored.error());
      return deleted;
    });
  });
}

CoreResult<bool> meta_key_exists(sqlite::Database& write, std::string_view key) {
  // Selects a constant instead of the value, so a key holding empty text still counts as present.
  auto found = sql::first_value<std::int64_t>(write, "SELECT 1 FROM app_meta WHERE key = ?1", key);
  if (!found) return core_fail(found.error());
  return found->has_value();
}

CoreStatus mark_meta_flag(sqlite::Database& write, std::string_view key) {
  // Marking a flag twice is harmless: the second call rewrites the same '1'.
  auto done = sql::execute(
      write, "INSERT INTO app_meta (key, value) VALUES (?1, '1') ON CONFLICT(key) DO UPDATE SET value = '1'", key);
  if (!done) return core_fail(done.error());
  return {};
}

namespace {

// The stored text when it is exactly one of `accepted`, else the fallback.
std::string one_of(const std::string& value, std::initializer_list<std::string_view> accepted,
                   std::string_view fallback) {
  // The comparison is exact, case included: "Cloud" is not "cloud" and gives the fallback, as does
  // the empty text of a missing row.
  for (auto name : accepted) {
    if (value == name) return value;
  }
  return std::string(fallback);
}

}  // namespace

CoreResult<SttConfig> load_stt_settings(Store& store) {
  SttConfig config;
  std::string* fields[] = {&config.backend, &config.cloud.baseUrl, &config.cloud.model};
  // Paired with `fields` by position: a new key needs its field at the same index, since the loop
  // counts `keys` alone.
  std::string_view keys[] = {"stt_backend", "stt_cloud_base_url", "stt_cloud_model"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    auto value = get_meta_or_empty(store, keys[i]);
    if (!value) return core_fail(value.error());
    *fields[i] = std::move(*value);
  }
  // The loop has overwritten the member's default, with empty text if there was no row, so the
  // default must be restored after it.
  config.backend = one_of(config.backend, {"cloud"}, "local");
  return config;
}

CoreResult<EngineConfig> load_engine_settings(Store& store) {
  EngineConfig config;
  std::string auto_summarize;
  std::string* fields[] = {&config.engine,         &config.claudeAuthMode, &config.cliPaths.claude,
                           &config.cliPaths.codex,  &config.cliPaths.gemini, &config.cloudProvider,
                           &config.cloudBaseUrl,    &config.cloudModel,     &auto_summarize};
  // Same pairing by position: keys[5], "enrich_cloud_provider", fills fields[5], `cloudProvider`.
  std::string_view keys[] = {"enrich_engine",      "enrich_claude_auth_mode", "enrich_path_claude",
                             "enrich_path_codex",  "enrich_path_gemini",      "enrich_cloud_provider",
                             "enrich_cloud_base_url", "enrich_cloud_model",   "enrich_auto_summarize"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    auto value = get_meta_or_empty(store, keys[i]);
    if (!value) return core_fail(value.error());
    *fields[i] = std::move(*value);
  }
  config.engine = one_of(config.engine, {"claude", "codex", "gemini", "cloud"}, "local");
  config.claudeAuthMode = one_of(config.claudeAuthMode, {"apiKey"}, "subscription");
  config.cloudProvider = one_of(config.cloudProvider, {"openAi", "custom"}, "anthropic");
  // Only the exact text "true" switches this on; a missing row, "1" or "TRUE" gives false.
  config.autoSummarize = auto_summarize == "true";
  return config;
}

}  // namespace quorvane::core
