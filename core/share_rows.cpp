/*
 * Reads and moves the sharing state that `media_items` keeps in `r2_state`, `r2_key` and the share
 * columns. An upload starts as 'uploading' and is settled to another state; a share whose time has
 * passed becomes 'expired' and keeps its key until that key is forgotten. Most updates name the
 * state they expect, often the key too, in their WHERE clause, and the bool they return tells
 * whether the row still matched. Callers therefore need no lock between reading a row and changing
 * it, but must treat false as "someone else moved it". Expiry and staleness are judged inside SQL,
 * by the database's clock and date functions.
 */
#include "core/share_rows.hpp"

#include <fmt/format.h>

#include "core/sql.hpp"

namespace quorvane::core {

// A deleted item reads as absent here, unlike in read_share_state and read_stop_share_row, which
// do not look at `deleted_at`. The takedown error is not selected; list_share_rows is the reader
// that fills it.
CoreResult<std::optional<ShareRow>> read_share_row(Store& store, std::string_view id) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::optional<ShareRow>> {
    std::optional<ShareRow> found;
    auto walked = sql::each_row(
        db,
        "SELECT id, sha256, rel_path, r2_key, r2_state, share_expires_at, share_ttl_days, share_manifest_at, mime "
        "FROM media_items WHERE id = ?1 AND deleted_at IS NULL",
        [&](sqlite::Statement& row) {
          // The indexes follow the column order of the SELECT, so both must change together.
          // Columns that may be NULL are read as optionals.
          found = ShareRow{row.get<std::string>(0),
                           row.get<std::string>(1),
                           row.get<std::string>(2),
                           row.get<std::optional<std::string>>(3),
                           row.get<std::string>(4),
                           row.get<std::optional<std::string>>(5),
                           row.get<std::optional<std::int64_t>>(6),
                           row.get<std::optional<std::string>>(7),
                           row.get<std::string>(8)};
        },
        id);
    // No matching row is not an error: the callback never runs and `found` stays empty.
    if (!walked) return core_fail(walked.error());
    return found;
  });
}

CoreResult<std::optional<std::string>> read_share_expires_at(sqlite::Database& db, std::string_view id) {
  auto value = sql::first_value<std::optional<std::string>>(db, "SELECT share_expires_at FROM media_items WHERE id = ?1", id);
  if (!value) return core_fail(value.error());
  // There are two layers of optional: the outer is empty when no row exists, the inner when the
  // column is NULL. Both become nullopt, so "no such item" and "no expiry" look alike to the
  // caller.
  return value->value_or(std::nullopt);
}

CoreResult<bool> claim_interrupted_upload(Store& store, std::string_view id) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<bool> {
    // Check and change are one statement, so two callers cannot both claim the upload: the first
    // turns the state to 'uploading', and the second then matches 0 rows and gets false.
    auto changed = sql::execute(db, "UPDATE media_items SET r2_state = 'uploading' WHERE id = ?1 AND r2_state = 'interrupted'", id);
    if (!changed) return core_fail(changed.error());
    return *changed > 0;
  });
}

CoreResult<std::vector<std::string>> live_interrupted_uploads(Store& store) {
  return store.read().with([](sqlite::Database& db) -> CoreResult<std::vector<std::string>> {
    std::vector<std::string> ids;
    // Oldest first, with the id breaking ties so that equal creation times still give a stable
    // order.
    auto walked = sql::each_row(db,
                                "SELECT id FROM media_items WHERE r2_state = 'interrupted' AND deleted_at IS NULL "
                                "ORDER BY created_at, id",
                                [&](sqlite::Statement& row) { ids.push_back(row.get<std::string>(0)); });
    if (!walked) return core_fail(walked.error());
    return ids;
  });
}

}  // namespace quorvane::core

namespace quorvane::core {
namespace {

// One guarded or plain UPDATE on the write connection: whether it changed a row.
template <class... P>
CoreResult<bool> update_changed(Store& store, std::string_view statement, const P&... params) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<bool> {
    // Parameters bind in the order passed, the first to ?1. SQLite counts rows the WHERE clause
    // matched even if the new values equal the old, so true means "the guard held", not "something
    // differs".
    auto changed = sql::execute(db, statement, params...);
    if (!changed) return core_fail(changed.error());
    return *changed > 0;
  });
}

// For statements that must yield a value, such as the clock reads below: an empty result becomes
// an error instead of an empty optional.
template <class T>
CoreResult<T> write_value(Store& store, std::string_view statement) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<T> {
    auto value = sql::first_value<T>(db, statement);
    if (!value) return core_fail(value.error());
    if (!*value) return core_fail(CoreError::sqlite("no row"));
    return **value;
  });
}

// datetime() brings both sides to the form 'YYYY-MM-DD HH:MM:SS' before the text comparison.
// Compared raw, '2030-01-01T00:00:00Z' would sort after '2030-01-01 12:00:00', because 'T' is
// greater than a space, and the share would seem alive all day. The comparison is strict, so a
// share is not yet past in the very second it expires, and one with a NULL expiry never is.
constexpr std::string_view kExpiryPassed =
    "share_expires_at IS NOT NULL AND datetime(share_expires_at) < datetime('now')";

}  // namespace

// Same form as the expiry texts that retime_share and start_share_upload write.
CoreResult<std::string> sqlite_now_iso(Store& store) {
  return write_value<std::string>(store, "SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now')");
}

// Same form as the manifest stamp that settle_upload_synced stores, with a space and no zone
// letter.
CoreResult<std::string> sqlite_now_datetime(Store& store) {
  return write_value<std::string>(store, "SELECT datetime('now')");
}

CoreResult<std::optional<PublishRow>> read_publish_row(Store& store, std::string_view id) {
  // Runs on the write connection, the one the updates in this group use.
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::optional<PublishRow>> {
    std::optional<PublishRow> found;
    auto walked = sql::each_row(
        db,
        "SELECT sha256, rel_path, mime, r2_key, title, duration_ms, share_expires_at, thumb_path, r2_state "
        "FROM media_items WHERE id = ?1 AND deleted_at IS NULL",
        [&](sqlite::Statement& row) {
          found = PublishRow{row.get<std::string>(0),
                             row.get<std::string>(1),
                             row.get<std::string>(2),
                             row.get<std::optional<std::string>>(3),
                             row.get<std::optional<std::string>>(4),
                             row.get<std::optional<std::int64_t>>(5),
                             row.get<std::optional<std::string>>(6),
                             row.get<std::optional<std::string>>(7),
                             row.get<std::string>(8)};
        },
        id);
    if (!walked) return core_fail(walked.error());
    return found;
  });
}

// Deleted items are returned too, so a caller can still follow up the share of an item that has
// been removed.
CoreResult<std::optional<ShareStateRow>> read_share_state(Store& store, std::string_view id) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::optional<ShareStateRow>> {
    std::optional<ShareStateRow> found;
    auto walked = sql::each_row(
        db, "SELECT sha256, rel_path, r2_state, r2_key, mime FROM media_items WHERE id = ?1",
        [&](sqlite::Statement& row) {
          found = ShareStateRow{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                                row.get<std::optional<std::string>>(3), row.get<std::string>(4)};
        },
        id);
    if (!walked) return core_fail(walked.error());
    return found;
  });
}

CoreResult<bool> settle_upload_synced(Store& store, std::string_view id, std::string_view key,
                                      std::string_view shared_at_iso) {
  // The key is part of the guard: if the item was started again under another key meanwhile, the
  // older upload gets false and cannot mark the newer one synced. datetime(?3) turns
  // '2030-01-02T03:04:05Z' into '2030-01-02 03:04:05'; a text it cannot parse becomes NULL, which
  // stale_shared_manifests reports as stale.
  return update_changed(store,
                        "UPDATE media_items SET r2_state = 'synced', share_manifest_at = datetime(?3) "
                        "WHERE id = ?1 AND r2_state = 'uploading' AND r2_key = ?2",
                        id, key, shared_at_iso);
}

// `to_state` is stored as given, so the caller must pass a state the other queries know. The key
// stays on the row, which lets an upload settled as 'interrupted' be claimed again.
CoreResult<bool> settle_upload(Store& store, std::string_view id, std::string_view to_state) {
  return update_changed(store, "UPDATE media_items SET r2_state = ?2 WHERE id = ?1 AND r2_state = 'uploading'", id,
                        to_state);
}

CoreResult<bool> settle_upload_local(Store& store, std::string_view id) {
  // State and key change in one statement, so no reader sees a 'local' row from here that still
  // carries the key.
  return update_changed(store,
                        "UPDATE media_items SET r2_state = 'local', r2_key = NULL WHERE id = ?1 AND r2_state = 'uploading'",
                        id);
}

CoreResult<std::optional<std::string>> voice_color_for(Store& store, std::string_view name) {
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::optional<std::string>> {
    // Several profiles may share a name; MAX skips NULL colors and takes the greatest text, which
    // makes the choice repeatable. With GROUP BY an unknown name gives no row, and a name without
    // any color gives NULL; both end as nullopt.
    auto color = sql::first_value<std::optional<std::string>>(
        db, "SELECT MAX(color) FROM voice_profiles WHERE name = ?1 GROUP BY name", name);
    if (!color) return core_fail(color.error());
    return color->value_or(std::nullopt);
  });
}

CoreResult<std::vector<std::string>> stale_shared_manifests(Store& store) {
  return store.write().with([](sqlite::Database& db) -> CoreResult<std::vector<std::string>> {
    std::vector<std::string> ids;
    // A manifest is stale if it has no stamp or if the item, a transcript, an annotation or a note
    // changed at or after the stamp. Times have whole seconds, so ">=" is needed: an edit at
    // 10:00:05 after a stamp of 10:00:05 would be lost with ">". The price is that an edit just
    // before the stamp in that second is published again. EXISTS keeps an item with many changed
    // rows to one entry.
    auto walked = sql::each_row(
        db,
        "SELECT m.id FROM media_items m WHERE m.r2_state = 'synced' AND m.deleted_at IS NULL AND ( "
        "m.share_manifest_at IS NULL OR datetime(m.updated_at) >= datetime(m.share_manifest_at) OR "
        "EXISTS (SELECT 1 FROM transcripts t WHERE t.media_id = m.id AND datetime(t.updated_at) >= "
        "datetime(m.share_manifest_at)) OR EXISTS (SELECT 1 FROM media_annotations a WHERE a.media_id = m.id AND "
        "datetime(a.updated_at) >= datetime(m.share_manifest_at)) OR EXISTS (SELECT 1 FROM recording_notes n WHERE "
        "n.media_id = m.id AND datetime(n.updated_at) >= datetime(m.share_manifest_at)) )",
        [&](sqlite::Statement& row) { ids.push_back(row.get<std::string>(0)); });
    if (!walked) return core_fail(walked.error());
    return ids;
  });
}

// Pass a time taken before the manifest's content was read. An edit made during publishing is then
// at or after the stamp and is found by the next stale_shared_manifests; a later stamp would hide
// it. Returns false if the item is no longer 'synced'.
CoreResult<bool> stamp_manifest_published(Store& store, std::string_view id, std::string_view stamp) {
  return update_changed(store, "UPDATE media_items SET share_manifest_at = ?2 WHERE id = ?1 AND r2_state = 'synced'",
                        id, stamp);
}

CoreResult<std::vector<SweepCandidate>> sweep_candidates(Store& store) {
  return store.write().with([](sqlite::Database& db) -> CoreResult<std::vector<SweepCandidate>> {
    std::vector<SweepCandidate> candidates;
    // Two kinds of row qualify: shares whose time has passed and which still await expire_share,
    // and 'expired' ones whose key has not been forgotten, so an unfinished takedown comes up
    // again. An item in 'uploading' is left alone even past its expiry, and deleted items are
    // included. The text is built once, on the first call.
    static const std::string kCandidates =
        fmt::format("SELECT id, r2_key, r2_state, sha256 FROM media_items WHERE r2_key IS NOT NULL AND ( "
                    "(r2_state IN ('synced', 'interrupted') AND {}) OR r2_state = 'expired' )",
                    kExpiryPassed);
    auto walked = sql::each_row(
        db, kCandidates,
        [&](sqlite::Statement& row) {
          candidates.push_back({row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                                row.get<std::string>(3)});
        });
    if (!walked) return core_fail(walked.error());
    return candidates;
  });
}

CoreResult<bool> expire_share(Store& store, std::string_view id, std::string_view from_state, std::string_view key) {
  // The expiry is tested again in the update itself. If retime_share moved it into the future
  // after the sweep listed the row, nothing matches and the share lives on. The key is kept, since
  // the takedown still needs it.
  static const std::string kExpire = fmt::format(
      "UPDATE media_items SET r2_state = 'expired', share_takedown_error = NULL "
      "WHERE id = ?1 AND r2_state = ?3 AND r2_key = ?2 AND {}",
      kExpiryPassed);
  // The order here follows the placeholders, not the signature: ?2 is the key and ?3 the state.
  return update_changed(store, kExpire, id, key, from_state);
}

// Tells whether another item with the same content still relies on the stored bytes. The item
// itself is left out by its id, and 'expired' or 'local' items do not count, even with a key.
CoreResult<bool> bytes_still_shared(Store& store, std::string_view sha256, std::string_view id) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<bool> {
    auto shared = sql::first_value<std::int64_t>(
        db,
        "SELECT EXISTS(SELECT 1 FROM media_items WHERE sha256 = ?1 AND id <> ?2 AND r2_key IS NOT NULL AND "
        "r2_state IN ('uploading', 'interrupted', 'synced'))",
        sha256, id);
    if (!shared) return core_fail(shared.error());
    // EXISTS yields a row holding 0 or 1 in every case, so the 0 is only a fallback for an empty
    // result.
    return shared->value_or(0) != 0;
  });
}

CoreResult<std::optional<std::string>> shared_bytes_expiry(Store& store, std::string_view sha256,
                                                           const std::optional<std::string>& own) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::optional<std::string>> {
    std::optional<std::string> expiry = own;
    // The bytes must outlast every share that uses them. One share without expiry makes the sum
    // positive and the result NULL, meaning no expiry; otherwise the latest date wins. Expiries of
    // '2030-01-01T00:00:00Z' and '2030-03-01T00:00:00Z' give March, and a third row with NULL
    // gives nullopt. MAX compares text, so the dates must share one format.
    auto walked = sql::each_row(
        db,
        "SELECT CASE WHEN SUM(share_expires_at IS NULL) > 0 THEN NULL ELSE MAX(share_expires_at) END, COUNT(*) "
        "FROM media_items WHERE sha256 = ?1 AND r2_key IS NOT NULL AND r2_state IN ('uploading', 'interrupted', "
        "'synced')",
        [&](sqlite::Statement& row) {
          // An aggregate without GROUP BY returns a row even when nothing matched, with a NULL
          // expiry that would read as "no expiry". The count tells the cases apart: at 0 the
          // caller's `own` stands.
          if (row.get<std::int64_t>(1) > 0) expiry = row.get<std::optional<std::string>>(0);
        },
        sha256);
    if (!walked) return core_fail(walked.error());
    return expiry;
  });
}

// Clearing the stamp is enough to have these items listed by the next stale_shared_manifests. It
// covers the other 'synced' items with the same content; finding none is a success.
CoreStatus mark_shared_manifests_stale(Store& store, std::string_view sha256, std::string_view id) {
  auto marked = update_changed(store,
                               "UPDATE media_items SET share_manifest_at = NULL WHERE sha256 = ?1 AND id <> ?2 AND "
                               "r2_state = 'synced'",
                               sha256, id);
  if (!marked) return core_fail(marked.error());
  return {};
}

// Ends a takedown: without its key the row is no longer a sweep candidate. State and key are both
// checked, so an item shared again in the meantime keeps its new key.
CoreResult<bool> forget_share_key(Store& store, std::string_view id, std::string_view key) {
  return update_changed(store,
                        "UPDATE media_items SET r2_key = NULL, share_takedown_error = NULL "
                        "WHERE id = ?1 AND r2_state = 'expired' AND r2_key = ?2",
                        id, key);
}

CoreStatus note_takedown_failure(Store& store, std::string_view id, std::string_view key, std::string_view why) {
  // The row stays 'expired' with its key, so sweep_candidates lists it again. If the share has
  // moved on, no row matches and the message is dropped, yet the call still succeeds.
  auto noted = update_changed(
      store, "UPDATE media_items SET share_takedown_error = ?3 WHERE id = ?1 AND r2_state = 'expired' AND r2_key = ?2", id,
      key, why);
  if (!noted) return core_fail(noted.error());
  return {};
}

CoreResult<std::optional<StopShareRow>> read_stop_share_row(Store& store, std::string_view id) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::optional<StopShareRow>> {
    std::optional<StopShareRow> found;
    // Like read_share_state, this finds deleted items as well.
    auto walked = sql::each_row(
        db, "SELECT sha256, r2_key, r2_state, source, shared_from_url, rel_path FROM media_items WHERE id = ?1",
        [&](sqlite::Statement& row) {
          found = StopShareRow{row.get<std::string>(0), row.get<std::optional<std::string>>(1),
                               row.get<std::string>(2), row.get<std::optional<std::string>>(3),
                               row.get<std::optional<std::string>>(4), row.get<std::string>(5)};
        },
        id);
    if (!walked) return core_fail(walked.error());
    return found;
  });
}

CoreStatus reset_share_unguarded(Store& store, std::string_view id) {
  // Works from any state and leaves `r2_key` in place, unlike reset_share_guarded. An unknown id
  // is not reported, because the changed flag is dropped.
  auto changed = update_changed(
      store, "UPDATE media_items SET r2_state = 'local', share_expires_at = NULL, share_ttl_days = NULL WHERE id = ?1", id);
  if (!changed) return core_fail(changed.error());
  return {};
}

CoreResult<bool> reset_share_guarded(Store& store, std::string_view id, std::string_view state,
                                     const std::optional<std::string>& key) {
  // "IS" is needed because the key may be absent: "r2_key = NULL" is never true in SQL, while
  // "r2_key IS NULL" matches a row without a key. With a key present it behaves like "=".
  return update_changed(store,
                        "UPDATE media_items SET r2_state = 'local', r2_key = NULL, share_expires_at = NULL, "
                        "share_ttl_days = NULL WHERE id = ?1 AND r2_state = ?2 AND r2_key IS ?3",
                        id, state, key);
}

CoreStatus retime_share(Store& store, std::string_view id, std::optional<std::int64_t> days,
                        const std::optional<std::string>& days_modifier) {
  // `days` is only recorded; the expiry comes from `days_modifier` alone, so the two must agree,
  // for example 7 and '+7 days'. The period runs from now by the database's clock, not from the
  // first sharing. Without a modifier the expiry is NULL, and so it is for one SQLite cannot
  // parse.
  auto changed = update_changed(store,
                                "UPDATE media_items SET share_ttl_days = ?2, share_expires_at = CASE WHEN ?3 IS NULL "
                                "THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ','now', ?3) END WHERE id = ?1",
                                id, days, days_modifier);
  if (!changed) return core_fail(changed.error());
  return {};
}

CoreStatus start_share_upload(Store& store, std::string_view id, std::string_view key,
                              std::optional<std::int64_t> days, const std::optional<std::string>& days_modifier) {
  // Key, state and expiry are set together, whatever the state was before. The settle functions
  // depend on this: they look for 'uploading', and settle_upload_synced for this very key.
  auto changed = update_changed(store,
                                "UPDATE media_items SET r2_key = ?2, r2_state = 'uploading', share_ttl_days = ?3, "
                                "share_expires_at = CASE WHEN ?4 IS NULL THEN NULL ELSE "
                                "strftime('%Y-%m-%dT%H:%M:%SZ','now', ?4) END WHERE id = ?1",
                                id, key, days, days_modifier);
  if (!changed) return core_fail(changed.error());
  return {};
}

// Rows come in no defined order, as the query has no ORDER BY; a caller that shows them must sort.
CoreResult<std::vector<ShareRow>> list_share_rows(Store& store) {
  // The read connection: a listing must not wait behind a long write (the start's index upkeep).
  return store.read().with([](sqlite::Database& db) -> CoreResult<std::vector<ShareRow>> {
    std::vector<ShareRow> rows;
    // The few shared items come from the partial index on the share state; "+" keeps the
    // planner off the listing index, which would walk every live item of a large library.
    auto walked = sql::each_row(
        db,
        "SELECT id, sha256, rel_path, r2_key, r2_state, share_expires_at, share_ttl_days, share_manifest_at, mime, "
        "share_takedown_error FROM media_items WHERE r2_state NOT IN ('local', 'remote-only') AND +deleted_at IS NULL",
        [&](sqlite::Statement& row) {
          // 'expired' items are listed too, and the last column carries the reason noted by
          // note_takedown_failure, if there is one.
          rows.push_back(ShareRow{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2),
                                  row.get<std::optional<std::string>>(3), row.get<std::string>(4),
                                  row.get<std::optional<std::string>>(5), row.get<std::optional<std::int64_t>>(6),
                                  row.get<std::optional<std::string>>(7), row.get<std::string>(8),
                                  row.get<std::optional<std::string>>(9)});
        });
    if (!walked) return core_fail(walked.error());
    return rows;
  });
}

}  // namespace quorvane::core
