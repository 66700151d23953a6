#include "runtime/sqlite.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <ostream>
#include <unordered_map>

#include <sqlite3.h>

namespace quorvane::sqlite {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Distinct SQL texts kept per connection; the least recently given back goes first.
constexpr std::size_t kCacheCapacity = 64;

std::string message_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// ---- damage ----

std::atomic<DamageObserver> damage_observer{nullptr};
std::atomic<bool> any_refused{false};
std::mutex refused_mutex;
std::vector<std::pair<std::string, std::string>> refused;  // (file, reason)

std::string comparable(const std::filesystem::path& file) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(file, ec);
  return ec ? file.string() : canonical.string();
}

// The refusal that holds for the connection's main file; only looked up once a refusal exists.
std::optional<std::string> refusal_for(sqlite3* db) {
  if (!any_refused.load(std::memory_order_relaxed) || db == nullptr) return std::nullopt;
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  const std::string file = comparable(name);
  std::lock_guard lock(refused_mutex);
  for (const auto& [path, reason] : refused) {
    if (path == file) return reason;
  }
  return std::nullopt;
}

// Told of every failure a connection reports, so that damage is seen wherever it is met.
Error noticed(sqlite3* db, Error error) {
  if (db != nullptr && is_damage(error)) {
    if (DamageObserver observer = damage_observer.load()) {
      const char* name = sqlite3_db_filename(db, "main");
      if (name != nullptr && *name != '\0') observer(name, error);
    }
  }
  // A write the refusal stopped at preparation reads as the refusal, not as "not authorized".
  if (error.primary_code() == SQLITE_AUTH) {
    if (auto reason = refusal_for(db)) return Error(SQLITE_READONLY, *reason);
  }
  return error;
}

Error error_of(sqlite3* db) {
  return noticed(db, Error(db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM, message_of(db)));
}

// Writes to the main database of a refused file are denied as they are prepared (statements run
// through exec() included); statements prepared before the refusal are stopped at their step.
int deny_refused_writes(void* user, int action, const char*, const char*, const char* database, const char*) {
  if (!any_refused.load(std::memory_order_relaxed)) return SQLITE_OK;
  if (database != nullptr && std::string_view(database) == "temp") return SQLITE_OK;
  switch (action) {
    case SQLITE_PRAGMA:
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_TRANSACTION:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_FUNCTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      return refusal_for(static_cast<sqlite3*>(user)) ? SQLITE_DENY : SQLITE_OK;
  }
}

// ---- quitting ----

std::atomic<bool> interrupting{false};

// Virtual-machine instructions between two looks at the quitting flag: a look costs a load.
constexpr int kProgressInterval = 1000;

int stop_when_interrupting(void*) { return interrupting.load(std::memory_order_relaxed) ? 1 : 0; }

// The text encoding of the database file (a new file gets UTF-8); false when it cannot be
// read, which only costs the faster text reads.
bool stores_utf8(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA encoding", -1, &statement, nullptr) != SQLITE_OK) return false;
  bool utf8 = false;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    utf8 = name != nullptr && std::string_view(name) == "UTF-8";
  }
  sqlite3_finalize(statement);
  return utf8;
}

}  // namespace

void interrupt_all() { interrupting = true; }

void set_damage_observer(DamageObserver observer) { damage_observer.store(observer); }

bool is_damage(const Error& error) {
  return error.primary_code() == SQLITE_CORRUPT || error.primary_code() == SQLITE_NOTADB;
}

void refuse_writes(const std::filesystem::path& file, std::string reason) {
  std::lock_guard lock(refused_mutex);
  refused.emplace_back(comparable(file), std::move(reason));
  any_refused = true;
}

void allow_writes(const std::filesystem::path& file) {
  std::lock_guard lock(refused_mutex);
  std::erase_if(refused, [key = comparable(file)](const auto& entry) { return entry.first == key; });
  any_refused = !refused.empty();
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message; }

bool Error::busy() const { return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED; }

struct CachedStatement::Cache {
  struct Entry {
    std::vector<Statement> statements;
    std::list<std::string>::iterator recency;
  };
  std::unordered_map<std::string, Entry> idle;
  std::list<std::string> recent;  // most recently given back first

  void give_back(std::string key, Statement statement) {
    statement.reset();
    statement.clear_bindings();
    auto found = idle.find(key);
    if (found == idle.end()) {
      if (idle.size() >= kCacheCapacity) {
        idle.erase(recent.back());
        recent.pop_back();
      }
      recent.push_front(key);
      found = idle.emplace(std::move(key), Entry{{}, recent.begin()}).first;
    } else {
      recent.splice(recent.begin(), recent, found->second.recency);
    }
    found->second.statements.push_back(std::move(statement));
  }
};

// ---- Statement ----

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Status Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(sqlite3_db_handle(stmt_.get())));
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

Status Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}

Status Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // An empty span may carry a null pointer, which SQLite would store as NULL.
  static const std::uint8_t empty = 0;
  const void* data = blob.empty() ? &empty : blob.data();
  return check_bind(sqlite3_bind_blob64(stmt_.get(), index, data, blob.size(), SQLITE_TRANSIENT));
}

Status Statement::bind(int index, std::nullopt_t) { return check_bind(sqlite3_bind_null(stmt_.get(), index)); }

Result<int> Statement::parameter_index(std::string_view name) const {
  std::string full;
  if (!name.empty() && (name[0] == ':' || name[0] == '@' || name[0] == '$')) {
    full = name;
  } else {
    full = ":" + std::string(name);
  }
  int index = sqlite3_bind_parameter_index(stmt_.get(), full.c_str());
  if (index == 0) return fail("no parameter named " + full);
  return index;
}

Result<Step> Statement::step() {
  if (any_refused.load(std::memory_order_relaxed) && !sqlite3_stmt_readonly(stmt_.get())) {
    if (auto reason = refusal_for(sqlite3_db_handle(stmt_.get()))) return std::unexpected(Error(SQLITE_READONLY, *reason));
  }
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return std::unexpected(error_of(sqlite3_db_handle(stmt_.get())));
}

Status Statement::run() {
  for (;;) {
    auto stepped = step();
    if (!stepped) return std::unexpected(stepped.error());
    if (*stepped == Step::Done) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_.get()); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_.get()); }

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return name ? name : "";
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_.get(), column); }

std::string Statement::column_text(int column) const {
  if (utf8_) {
    // The bytes as stored: sqlite3_column_text would first copy a text read from a row into a
    // buffer of its own to end it with a NUL. A number is turned into text by either call.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_.get(), column));
    if (!bytes) return {};
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

Blob Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
  if (!data) return {};
  return Blob(data, data + sqlite3_column_bytes(stmt_.get(), column));
}

std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(stmt_.get());
  return text ? text : "";
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      key_(std::move(other.key_)),
      statement_(std::move(other.statement_)) {}

CachedStatement::~CachedStatement() {
  if (cache_ && statement_.handle()) cache_->give_back(std::move(key_), std::move(statement_));
}

// ---- Database ----

Database::Database(sqlite3* db, bool utf8)
    : db_(db), utf8_(utf8), cache_(std::make_unique<CachedStatement::Cache>()) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), utf8_(other.utf8_), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    cache_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    utf8_ = other.utf8_;
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() {
  cache_.reset();  // statements go first so the close is immediate
  if (db_) sqlite3_close_v2(db_);
}

Result<Database> Database::open(const std::filesystem::path& path, OpenMode mode) {
  // A connection is used by one thread at a time (see the opening comment of the header), so
  // SQLite's own mutex is redundant: it would be taken and released on every step and every
  // column read.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // Nothing reads SQLite's memory statistics, and keeping them takes one process-wide mutex on
  // every allocation, which threads reading side by side then wait on. It can only be set before
  // SQLite first starts, which opening the first connection does (if something started it
  // earlier, the call fails and the statistics stay).
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  switch (mode) {
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error(db != nullptr ? sqlite3_extended_errcode(db) : rc, message_of(db));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_progress_handler(db, kProgressInterval, stop_when_interrupting, nullptr);
  sqlite3_set_authorizer(db, deny_refused_writes, db);
  return Database(db, stores_utf8(db));
}

Status Database::exec(std::string_view script) {
  std::string text(script);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return {};
  Error failure(sqlite3_extended_errcode(db_), error ? error : message_of(db_));
  sqlite3_free(error);
  return std::unexpected(noticed(db_, std::move(failure)));
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_));
  }
  if (!stmt) return fail("no SQL statement in: " + std::string(sql));
  return Statement(stmt, utf8_);
}

Result<CachedStatement> Database::cached(std::string_view sql) {
  std::string key(sql);
  if (auto found = cache_->idle.find(key); found != cache_->idle.end() && !found->second.statements.empty()) {
    Statement statement = std::move(found->second.statements.back());
    found->second.statements.pop_back();
    return CachedStatement(cache_.get(), std::move(key), std::move(statement));
  }
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  return CachedStatement(cache_.get(), std::move(key), std::move(*prepared));
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

bool Database::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::string Database::last_error() const { return message_of(db_); }

// ---- transactions ----

namespace detail {

Status begin(Database& db, Begin kind) {
  if (!db.autocommit()) return fail("a transaction is already open on this connection");
  switch (kind) {
    case Begin::Deferred: return db.exec("BEGIN DEFERRED");
    case Begin::Immediate: return db.exec("BEGIN IMMEDIATE");
    case Begin::Exclusive: return db.exec("BEGIN EXCLUSIVE");
  }
  return fail("unknown transaction kind");
}

Status commit(Database& db) { return db.exec("COMMIT"); }

void rollback(Database& db) noexcept {
  // SQLite may already have rolled back on its own (e.g. after SQLITE_FULL).
  if (!db.autocommit()) (void)db.exec("ROLLBACK");
}

}  // namespace detail

}  // namespace quorvane::sqlite
