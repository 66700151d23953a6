#include "core/url_intake_jobs.hpp"

#include "core/media_naming.hpp"
#include "core/media_rows.hpp"
#include "core/schema.hpp"
#include "core/search_index.hpp"
#include "core/sql.hpp"
#include "core/uuid.hpp"

namespace quorvane::core {

namespace {

constexpr std::string_view kJobColumns =
    "id, url, mode, title, state, error, media_id, created_at, started_at, finished_at";

UrlIntakeJob read_job_row(sqlite::Statement& row) {
  using Text = std::optional<std::string>;
  return UrlIntakeJob{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2), row.get<Text>(3),
                      row.get<std::string>(4), row.get<Text>(5),        row.get<Text>(6),        row.get<std::string>(7),
                      row.get<Text>(8),        row.get<Text>(9)};
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json url_intake_job_json(const UrlIntakeJob& job) {
  nlohmann::ordered_json out;
  out["id"] = job.id;
  out["url"] = job.url;
  out["mode"] = job.mode;
  out["title"] = optional_json(job.title);
  out["state"] = job.state;
  out["error"] = optional_json(job.error);
  out["mediaId"] = optional_json(job.media_id);
  out["createdAt"] = job.created_at;
  out["startedAt"] = optional_json(job.started_at);
  out["finishedAt"] = optional_json(job.finished_at);
  return out;
}

CoreResult<UrlIntakeJob> create_url_intake_job(Store& store, std::string_view url, std::string_view mode) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<UrlIntakeJob> {
    const std::string id = new_uuid_v4();
    auto inserted = sql::execute(
        db, "INSERT INTO url_intake_jobs (id, url, mode, state, created_at) VALUES (?1, ?2, ?3, 'queued', datetime('now'))",
        id, url, mode);
    if (!inserted) return core_fail(inserted.error());
    static const std::string by_id = "SELECT " + std::string(kJobColumns) + " FROM url_intake_jobs WHERE id = ?1";
    std::optional<UrlIntakeJob> job;
    auto read = sql::each_row(db, by_id, [&](sqlite::Statement& row) { job = read_job_row(row); }, id);
    if (!read) return core_fail(read.error());
    if (!job) return core_fail(CoreError::not_found("url intake job " + id));
    return std::move(*job);
  });
}

CoreStatus set_url_intake_job_state(Store& store, std::string_view id, std::string_view state,
                                    const std::optional<std::string>& error,
                                    const std::optional<std::string>& media_id) {
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    auto changed = sql::execute(
        db,
        "UPDATE url_intake_jobs SET state = ?2, error = ?3, media_id = ?4, "
        "started_at = CASE WHEN ?2 = 'running' THEN datetime('now') ELSE started_at END, "
        "finished_at = CASE WHEN ?2 IN ('succeeded', 'failed', 'cancelled') THEN datetime('now') ELSE finished_at END "
        "WHERE id = ?1 AND state IN ('queued', 'running')",
        id, state, error, media_id);
    if (!changed) return core_fail(changed.error());
    return {};
  });
}

CoreResult<std::vector<UrlIntakeJob>> list_active_url_intake_jobs(Store& store) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::vector<UrlIntakeJob>> {
    static const std::string active = "SELECT " + std::string(kJobColumns) +
                                      " FROM url_intake_jobs WHERE state IN ('queued', 'running') "
                                      "ORDER BY created_at DESC, id DESC";
    std::vector<UrlIntakeJob> jobs;
    auto read = sql::each_row(db, active, [&](sqlite::Statement& row) { jobs.push_back(read_job_row(row)); });
    if (!read) return core_fail(read.error());
    return jobs;
  });
}

CoreResult<MediaItem> enter_link_only_item(Store& store, const NewLinkOnlyItem& link) {
  const auto& root = store.media_root();
  return store.write().with([&](sqlite::Database& db) -> CoreResult<MediaItem> {
    if (auto existing = live_item_with_sha256(db, root, link.link_sha256); existing && *existing) {
      return std::move(**existing);
    }
    const std::string id = new_media_id();
    auto inserted = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto done = sql::execute(
          tx,
          "INSERT INTO media_items (id, sha256, rel_path, kind, mime, size_bytes, duration_ms, title, source, "
          "shared_from_url, r2_state, created_at, updated_at, device_id) VALUES (?1, ?2, '', 'video', 'video/mp4', 0, "
          "?3, ?4, 'url-light', ?5, 'remote-only', datetime('now'), datetime('now'), ?6)",
          id, link.link_sha256, link.duration_ms, link.title, link.link, store.device_id());
      if (!done) return core_fail(done.error());
      return enqueue_media_item_sync(tx, id, "upsert");
    });
    if (!inserted) return core_fail(inserted.error());
    if (auto indexed = reindex_fts_row(db, id, link.title, std::nullopt); !indexed) return core_fail(indexed.error());
    return media_item_by_id(db, root, id);
  });
}

}  // namespace quorvane::core
