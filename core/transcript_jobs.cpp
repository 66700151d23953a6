#include "core/transcript_jobs.hpp"

#include "core/sql.hpp"
#include "runtime/log.hpp"

namespace quorvane::core {

namespace {

using logging::Area;

constexpr std::string_view kSelectJob =
    "SELECT media_id, state, error, attempt, started_at, updated_at, empty_reason FROM transcript_jobs WHERE "
    "media_id = ?1";

CoreResult<std::optional<TranscriptJob>> select_job(sqlite::Database& db, std::string_view media_id) {
  std::optional<TranscriptJob> job;
  auto read = sql::each_row(
      db, kSelectJob,
      [&](sqlite::Statement& row) {
        if (job) return;
        job = TranscriptJob{row.get<std::string>(0), row.get<std::string>(1),
                            row.get<std::optional<std::string>>(2), row.get<std::int64_t>(3),
                            row.get<std::optional<std::string>>(4), row.get<std::string>(5),
                            row.get<std::optional<std::string>>(6)};
      },
      media_id);
  if (!read) return core_fail(read.error());
  return job;
}

constexpr std::string_view kResetCondition = "state IN ('queued', 'running')";

}  // namespace

ClaimOutcome claim_transcription_job(Store& store, std::string_view media_id) {
  return store.write().with([&](sqlite::Database& db) -> ClaimOutcome {
    auto unguarded = [&](const CoreError& error) -> ClaimOutcome {
      logging::log(Area::Whisper, "{}: in-flight claim unavailable ({}) — running unguarded", media_id,
                   error.text());
      return Claimed{0};
    };
    auto attempt = sql::first_value<std::int64_t>(
        db,
        "INSERT INTO transcript_jobs (media_id, state, attempt, updated_at) VALUES (?1, 'queued', 1, "
        "datetime('now')) ON CONFLICT(media_id) DO UPDATE SET state = 'queued', attempt = attempt + 1, error = "
        "NULL, started_at = NULL, updated_at = datetime('now') WHERE transcript_jobs.state NOT IN ('queued', "
        "'running') RETURNING attempt",
        media_id);
    if (!attempt) return unguarded(attempt.error());
    if (*attempt) return Claimed{**attempt};

    auto job = select_job(db, media_id);
    if (!job) return unguarded(job.error());
    InFlight in_flight{"running", 0, std::nullopt};
    if (*job) in_flight = InFlight{(*job)->state, (*job)->attempt, (*job)->started_at};
    logging::log(Area::Whisper, "{}: transcription already in flight ({}, attempt {}, started {}) — not starting a "
                 "second run",
                 media_id, in_flight.state, in_flight.attempt, in_flight.started_at.value_or("not yet"));
    return in_flight;
  });
}

CoreResult<std::int64_t> mark_transcription_job_running(Store& store, std::string_view media_id) {
  return store.write().with([&](sqlite::Database& db) {
    return sql::execute(db,
                        "UPDATE transcript_jobs SET state = 'running', started_at = datetime('now'), updated_at = "
                        "datetime('now') WHERE media_id = ?1 AND state IN ('queued', 'running')",
                        media_id);
  });
}

void settle_transcription_job(Store& store, std::string_view media_id, const std::optional<std::string>& error) {
  auto settled = store.write().with([&](sqlite::Database& db) {
    return sql::execute(db,
                        "UPDATE transcript_jobs SET state = ?2, error = ?3, updated_at = datetime('now') WHERE "
                        "media_id = ?1 AND state IN ('queued', 'running')",
                        media_id, "failed", error);
  });
  if (!settled) {
    logging::log(Area::Whisper, "{}: could not settle the transcription job row: {}", media_id,
                 settled.error().text());
  }
}

CoreResult<std::optional<TranscriptJob>> transcription_job_for_media(Store& store, std::string_view media_id) {
  return store.write().with([&](sqlite::Database& db) { return select_job(db, media_id); });
}

CoreResult<std::vector<BacklogRow>> transcription_presence(Store& store, const std::string& since_day) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::vector<BacklogRow>> {
    std::vector<BacklogRow> rows;
    auto read = sql::each_row(db,
                              "SELECT m.id, m.kind, m.created_at,\n"
                              "       EXISTS(SELECT 1 FROM transcripts t\n"
                              "              WHERE t.media_id = m.id AND t.deleted_at IS NULL)\n"
                              "FROM media_items m\n"
                              "WHERE m.deleted_at IS NULL AND m.created_at >= ?1\n"
                              "  AND m.kind IN ('video', 'audio')\n"
                              "ORDER BY m.created_at DESC, m.id DESC",
                              [&](sqlite::Statement& row) {
                                rows.push_back({row.get<std::string>(0), row.get<std::string>(1),
                                                row.get<std::string>(2), row.get<std::int64_t>(3) != 0});
                              },
                              since_day);
    if (!read) return core_fail(read.error());
    return rows;
  });
}

CoreResult<std::int64_t> reset_interrupted_transcription_jobs(Store& store) {
  static const std::string statement =
      "UPDATE transcript_jobs SET state = 'failed', error = 'interrupted by app restart', updated_at = "
      "datetime('now') WHERE " +
      std::string(kResetCondition);
  return store.write().with([&](sqlite::Database& db) { return sql::execute(db, statement); });
}

CoreResult<std::int64_t> reset_interrupted_url_intake_jobs(Store& store) {
  static const std::string statement =
      "UPDATE url_intake_jobs SET state = 'failed', error = 'interrupted by app restart', finished_at = "
      "datetime('now') WHERE " +
      std::string(kResetCondition);
  return store.write().with([&](sqlite::Database& db) { return sql::execute(db, statement); });
}

}  // namespace quorvane::core
