#pragma once
// A thin RAII layer over SQLite's C API. Failures carry SQLite's result code and its own message
// text, so callers decide on the code and quote the text.
//
// Threading: a Database is one SQLite connection and must be used by one thread at a
// time; share it through Connection, which puts it behind its own mutex. interrupt_all() may
// be called from any thread at any time.
//
// Quitting: interrupt_all() makes every statement of every connection, running or started
// later, end with SQLITE_INTERRUPT, so no query can hold the process past its end.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane::sqlite {

// A failure: SQLite's extended result code (SQLITE_ERROR for the wrapper's own refusals) and its
// message. It reads as its message wherever an error text is wanted.
struct Error {
  int code = 1;
  std::string message;

  Error() = default;
  Error(int result_code, std::string text) : code(result_code), message(std::move(text)) {}
  // The wrapper's own refusals ("no parameter named :x") carry SQLITE_ERROR.
  Error(std::string text) : message(std::move(text)) {}  // NOLINT: implicit on purpose
  Error(const char* text) : message(text) {}              // NOLINT: implicit on purpose

  int primary_code() const { return code & 0xff; }
  // Another connection holds the lock (SQLITE_BUSY) or a table of this one is locked (SQLITE_LOCKED).
  bool busy() const;
  operator const std::string&() const { return message; }  // NOLINT: error texts quote the message
  bool operator==(const Error&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };

// ---- damage ----
// A database file whose pages do not read as SQLite wrote them (SQLITE_CORRUPT) or that is not
// a database at all (SQLITE_NOTADB) is told to the observer as the failure happens, with the
// connection's main file, on the thread that met it. One observer per process; nullptr removes it.
using DamageObserver = void (*)(const std::string& file, const Error& error);
void set_damage_observer(DamageObserver observer);
bool is_damage(const Error& error);

// From now on every connection of this process to `file` refuses to change it: a statement that
// would write fails with SQLITE_READONLY and `reason`, until allow_writes(file).
void refuse_writes(const std::filesystem::path& file, std::string reason);
void allow_writes(const std::filesystem::path& file);


// What one step of a statement produced.
enum class Step { Row, Done };

using Blob = std::vector<std::uint8_t>;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Parameters are 1-based, as in SQL.
  Status bind(int index, std::int64_t value);
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, std::span<const std::uint8_t> blob);
  Status bind(int index, const Blob& blob) { return bind(index, std::span<const std::uint8_t>(blob)); }
  Status bind(int index, std::nullopt_t);
  template <std::integral T>
    requires(!std::same_as<T, std::int64_t>)
  Status bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }
  // By name as written in the SQL (":id", "@id", "$id"); a bare "id" means ":id".
  template <class T>
  Status bind(std::string_view name, const T& value) {
    auto index = parameter_index(name);
    if (!index) return fail(index.error());
    return bind(*index, value);
  }
  Status bind(std::string_view name, const char* text) { return bind(name, std::string_view(text)); }

  // Row when a row is ready to read, Done when the statement finished.
  Result<Step> step();
  // Steps until done, skipping any rows: for statements run for their effect.
  Status run();
  // Rewinds to before the first step; bindings stay.
  void reset();
  void clear_bindings();

  // Columns are 0-based. Reading a NULL gives 0, 0.0, "" or an empty blob.
  int column_count() const;
  std::string column_name(int column) const;
  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  Blob column_blob(int column) const;

  // Typed read; std::optional<T> gives nullopt for NULL.
  template <class T>
  T get(int column) const;

  std::string_view sql() const;
  sqlite3_stmt* handle() const { return stmt_.get(); }

 private:
  friend class Database;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3_stmt* stmt, bool utf8) : stmt_(stmt), utf8_(utf8) {}
  Result<int> parameter_index(std::string_view name) const;
  Status check_bind(int rc) const;

  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  // The database stores its text as UTF-8, so a text column's stored bytes are its UTF-8 text.
  bool utf8_ = false;
};

template <class T>
T Statement::get(int column) const {
  if constexpr (std::same_as<T, std::string>) {
    return column_text(column);
  } else if constexpr (std::same_as<T, Blob>) {
    return column_blob(column);
  } else if constexpr (std::same_as<T, bool>) {
    return column_int64(column) != 0;
  } else if constexpr (std::integral<T>) {
    return static_cast<T>(column_int64(column));
  } else if constexpr (std::floating_point<T>) {
    return static_cast<T>(column_double(column));
  } else {
    using Inner = typename T::value_type;
    static_assert(std::same_as<T, std::optional<Inner>>, "unsupported column type");
    if (is_null(column)) return std::nullopt;
    return get<Inner>(column);
  }
}

class Database;

// A statement lent from a connection's cache; given back reset and unbound when the
// lease ends. The Database must outlive its leases.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  Statement& operator*() { return statement_; }
  Statement* operator->() { return &statement_; }

 private:
  friend class Database;
  struct Cache;
  CachedStatement(Cache* cache, std::string key, Statement statement)
      : cache_(cache), key_(std::move(key)), statement_(std::move(statement)) {}

  Cache* cache_;
  std::string key_;
  Statement statement_;
};

class Database {
 public:
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Sets busy_timeout to 5000 ms so a writer waits for another connection's lock.
  static Result<Database> open(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWriteCreate);

  // Runs a script of one or more statements separated by semicolons.
  Status exec(std::string_view script);
  Result<Statement> prepare(std::string_view sql);
  // A prepared statement kept per SQL text and re-used across calls. Meant for fixed SQL;
  // text built at run time belongs in prepare(), or the cache churns.
  Result<CachedStatement> cached(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // False while a transaction is open.
  bool autocommit() const;
  std::string last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  Database(sqlite3* db, bool utf8);

  sqlite3* db_ = nullptr;
  bool utf8_ = false;
  std::unique_ptr<CachedStatement::Cache> cache_;
};

// For the end of the process (see the opening comment); there is no way back.
void interrupt_all();

enum class Begin { Deferred, Immediate, Exclusive };

namespace detail {
Status begin(Database& db, Begin kind);
Status commit(Database& db);
void rollback(Database& db) noexcept;
}  // namespace detail

// Runs fn(db) inside a transaction: commits when fn returns a value, rolls back when it
// returns an error or throws (the exception is rethrown). IMMEDIATE by default because
// the write connection is shared with another process: taking the write lock up front
// lets busy_timeout wait for it instead of failing halfway through.
// Nesting is refused ("a transaction is already open on this connection"): callers
// compose work inside one transaction rather than opening another.
template <class Fn>
auto transaction(Database& db, Fn&& fn, Begin kind = Begin::Immediate) -> std::invoke_result_t<Fn&, Database&> {
  using R = std::invoke_result_t<Fn&, Database&>;
  if (auto begun = detail::begin(db, kind); !begun) return R(std::unexpected(begun.error()));
  try {
    R result = fn(db);
    if (!result) {
      detail::rollback(db);
      return result;
    }
    if (auto committed = detail::commit(db); !committed) {
      detail::rollback(db);
      return R(std::unexpected(committed.error()));
    }
    return result;
  } catch (...) {
    detail::rollback(db);
    throw;
  }
}

// A database behind its own mutex; the app keeps one for writing and one read-only.
class Connection {
 public:
  explicit Connection(Database db) : db_(std::move(db)) {}

  template <class Fn>
  auto with(Fn&& fn) -> std::invoke_result_t<Fn&, Database&> {
    std::lock_guard lock(mutex_);
    return fn(db_);
  }

 private:
  std::mutex mutex_;
  Database db_;
};

}  // namespace quorvane::sqlite

template <>
struct fmt::formatter<quorvane::sqlite::Error> : fmt::formatter<std::string_view> {
  auto format(const quorvane::sqlite::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message, ctx);
  }
};
