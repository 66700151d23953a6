#pragma once
// Rows that other devices sync are never deleted outright. A tombstone sets deleted_at, bumps
// updated_at and records this device, so a peer that syncs the table learns of the deletion;
// only live rows (deleted_at IS NULL) are touched, so tombstoning twice changes nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/sql.hpp"

namespace quorvane::core {

enum class SyncedTable { Transcripts, Annotations, RecordingNotes, Tags };

std::string_view table_name(SyncedTable table);

// Tombstones the live rows of `table` that `where` selects. `where` is fixed SQL written by the
// caller with its own parameters ?1..?N (bound from `params`); the device id is bound after them.
// Returns how many rows became tombstones.
template <class... P>
CoreResult<std::int64_t> tombstone_live_rows(sqlite::Database& db, SyncedTable table, std::string_view device_id,
                                             std::string_view where, const P&... params) {
  const std::string statement = fmt::format(
      "UPDATE {} SET deleted_at = datetime('now'), updated_at = datetime('now'), device_id = ?{} "
      "WHERE ({}) AND deleted_at IS NULL",
      table_name(table), sizeof...(P) + 1, where);
  return sql::execute(db, statement, params..., device_id);
}

}  // namespace quorvane::core
