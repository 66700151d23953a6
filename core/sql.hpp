#pragma once
// Small helpers that run one statement through a connection's statement cache and turn the
// SQLite wrapper's failures into database errors of the store.
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/core_error.hpp"
#include "runtime/sqlite.hpp"

namespace quorvane::core::sql {

using sqlite::Database;
using sqlite::Statement;

inline std::unexpected<CoreError> db_fail(const sqlite::Error& error) { return core_fail(CoreError(error)); }

// Binds params to ?1, ?2, ... in order.
template <class... P>
CoreStatus bind_all(Statement& statement, const P&... params) {
  int index = 0;
  CoreStatus status;
  auto one = [&](const auto& param) {
    if (!status) return;
    if (auto bound = statement.bind(++index, param); !bound) status = db_fail(bound.error());
  };
  (one(params), ...);
  (void)one;  // statements without parameters
  return status;
}

// Runs a statement for its effect; returns the number of rows it changed.
template <class... P>
CoreResult<std::int64_t> execute(Database& db, std::string_view sql, const P&... params) {
  auto statement = db.cached(sql);
  if (!statement) return db_fail(statement.error());
  if (auto bound = bind_all(**statement, params...); !bound) return core_fail(bound.error());
  if (auto ran = (*statement)->run(); !ran) return db_fail(ran.error());
  return db.changes();
}

// Steps a statement and calls on_row for every row; on_row returns void or CoreStatus
// (an error stops the walk and is returned).
template <class Fn>
CoreStatus each_row_of(Statement& statement, Fn&& on_row) {
  for (;;) {
    auto stepped = statement.step();
    if (!stepped) return db_fail(stepped.error());
    if (*stepped == sqlite::Step::Done) return {};
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&, Statement&>>) {
      on_row(statement);
    } else {
      if (auto handled = on_row(statement); !handled) return handled;
    }
  }
}

template <class Fn, class... P>
CoreStatus each_row(Database& db, std::string_view sql, Fn&& on_row, const P&... params) {
  auto statement = db.cached(sql);
  if (!statement) return db_fail(statement.error());
  if (auto bound = bind_all(**statement, params...); !bound) return bound;
  return each_row_of(**statement, on_row);
}

// Column 0 of the first row, or nullopt when there is no row.
template <class T, class... P>
CoreResult<std::optional<T>> first_value(Database& db, std::string_view sql, const P&... params) {
  std::optional<T> value;
  auto statement = db.cached(sql);
  if (!statement) return db_fail(statement.error());
  if (auto bound = bind_all(**statement, params...); !bound) return core_fail(bound.error());
  auto stepped = (*statement)->step();
  if (!stepped) return db_fail(stepped.error());
  if (*stepped == sqlite::Step::Row) value = (*statement)->get<T>(0);
  return value;
}

// Nothing when `id` names a live (not trashed) item; else the not-found error every store
// operation on one item gives.
inline CoreStatus require_live_media(Database& db, std::string_view id) {
  auto live = first_value<std::int64_t>(db, "SELECT 1 FROM media_items WHERE id = ?1 AND deleted_at IS NULL", id);
  if (!live) return core_fail(live.error());
  if (!*live) return core_fail(CoreError::not_found("media item " + std::string(id) + " not found"));
  return {};
}

// Runs fn(db) between BEGIN IMMEDIATE and COMMIT; any error rolls back. Immediate because the
// file is shared with another process: the write lock is waited for up front (busy timeout)
// instead of failing at the first write after a read.
template <class Fn>
auto in_transaction(Database& db, Fn&& fn) {
  return sqlite::transaction(db, std::forward<Fn>(fn), sqlite::Begin::Immediate);
}

}  // namespace quorvane::core::sql
