/*
 * Exercises the SQLite wrapper against real database files, each test in a temporary folder of its
 * own. Most tests prepare or lease a statement, step it and compare the rows, or the error value,
 * with what SQLite reports. Rollbacks are judged from a second connection, which sees committed
 * rows only. The later tests add threads: one waits for another connection's lock, several share
 * one Connection, and the last interrupts a statement that would never end.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quorvane::sqlite;
using quorvane::Status;
using quorvane::testing::TempDir;

// A failed open becomes an exception carrying SQLite's text, which ends the test at that point
// instead of leaving it with no database.
Database open_or_die(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWriteCreate) {
  auto db = Database::open(path, mode);
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

// Returns -1 when the query fails, so a failure is not mistaken for the 0 of an empty table. The
// table name is joined into the SQL because a parameter cannot stand for a name.
std::int64_t count_rows(Database& db, const char* table) {
  auto st = db.prepare(std::string("SELECT count(*) FROM ") + table);
  if (!st || !st->step()) return -1;
  return st->column_int64(0);
}

TEST(Sqlite, ValuesRoundTripThroughBindAndColumns) {
  TempDir dir;
  auto db = open_or_die(dir / "round.db");
  ASSERT_TRUE(db.exec("CREATE TABLE t(i INTEGER, d REAL, s TEXT, b BLOB, n TEXT, o INTEGER);"
                      "CREATE INDEX t_i ON t(i);"));
  // The NUL is added as a single char, since a literal holding one would be cut there on its way
  // into a std::string. The text behind it is lost if any step measures by the terminator and not
  // by the length.
  const std::string text = std::string("grüße 🎬 ") + '\0' + " after nul";
  const Blob blob{0x00, 0xff, 0x10, 0x00};

  auto insert = db.prepare("INSERT INTO t(i, d, s, b, n, o) VALUES (?1, :d, @s, $b, :n, :o)");
  ASSERT_TRUE(insert) << insert.error();
  ASSERT_TRUE(insert->bind(1, INT64_MIN));
  ASSERT_TRUE(insert->bind(":d", 2.5));
  ASSERT_TRUE(insert->bind("@s", std::string_view(text)));
  ASSERT_TRUE(insert->bind("$b", blob));
  // Given without its colon, so the lookup has to find `:n` from the bare name; the other names
  // carry their prefix.
  ASSERT_TRUE(insert->bind("n", std::nullopt));
  ASSERT_TRUE(insert->bind(":o", std::optional<int>(42)));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);

  // An empty blob stays a blob and an empty optional is NULL.
  insert->reset();
  ASSERT_TRUE(insert->bind(1, 7u));
  ASSERT_TRUE(insert->bind("$b", Blob{}));
  ASSERT_TRUE(insert->bind(":o", std::optional<std::int64_t>()));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db.last_insert_rowid(), 2);

  auto missing = insert->bind(":nope", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no parameter named :nope");

  // typeof(b) asks SQLite for the stored type, because sqlite3_column_blob gives a null pointer
  // for an empty blob and for NULL alike.
  auto select = db.prepare("SELECT i, d, s, b, n, o, typeof(b) AS kind FROM t ORDER BY rowid");
  ASSERT_TRUE(select) << select.error();
  ASSERT_EQ(select->column_count(), 7);
  EXPECT_EQ(select->column_name(6), "kind");

  ASSERT_EQ(select->step(), Step::Row);
  EXPECT_EQ(select->column_int64(0), INT64_MIN);
  EXPECT_EQ(select->column_double(1), 2.5);
  EXPECT_EQ(select->column_text(2), text);
  EXPECT_EQ(select->column_blob(3), blob);
  EXPECT_TRUE(select->is_null(4));
  EXPECT_EQ(select->get<std::optional<std::string>>(4), std::nullopt);
  EXPECT_EQ(select->get<std::optional<int>>(5), 42);

  ASSERT_EQ(select->step(), Step::Row);
  EXPECT_EQ(select->get<int>(0), 7);
  EXPECT_EQ(select->column_text(6), "blob");
  EXPECT_TRUE(select->column_blob(3).empty());
  EXPECT_TRUE(select->is_null(5));

  EXPECT_EQ(select->step(), Step::Done);
}

// Text is read as stored when the file holds UTF-8, and converted when it holds UTF-16: either
// way a column reads as the same UTF-8 text, numbers as their text and NULL as "".
TEST(Sqlite, TextReadsTheSameWhateverTheFilesEncoding) {
  TempDir dir;
  const std::string text = std::string("grüße 🎬 ") + '\0' + " after nul";
  for (const char* encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
    SCOPED_TRACE(encoding);
    const auto file = dir / (std::string(encoding) + ".db");
    {
      auto db = open_or_die(file);
      ASSERT_TRUE(db.exec(std::string("PRAGMA encoding = '") + encoding + "'; CREATE TABLE t(v);"));
      auto insert = db.prepare("INSERT INTO t(v) VALUES (?1)");
      ASSERT_TRUE(insert);
      for (const auto& value : {std::string("plain"), std::string(), text}) {
        ASSERT_TRUE(insert->bind(1, value));
        ASSERT_TRUE(insert->run());
        // SQLite takes new bindings only on a statement that is not in the middle of a run, so the
        // rewind comes before the next value.
        insert->reset();
      }
      ASSERT_TRUE(db.exec("INSERT INTO t(v) VALUES (42), (1.5), (NULL)"));
    }
    // The writing connection closed with the block above, so both modes read what the file holds.
    for (auto mode : {OpenMode::ReadWrite, OpenMode::ReadOnly}) {
      auto db = open_or_die(file, mode);
      auto select = db.prepare("SELECT v FROM t ORDER BY rowid");
      ASSERT_TRUE(select);
      std::vector<std::string> got;
      while (select->step() == Step::Row) {
        got.push_back(select->column_text(0));
        // Reading a column as text can make SQLite convert the value it holds, so a second read
        // must still give the same bytes.
        EXPECT_EQ(select->column_text(0), got.back()) << "read twice";
      }
      EXPECT_EQ(got, (std::vector<std::string>{"plain", "", text, "42", "1.5", ""}));
    }
  }
}

TEST(Sqlite, ErrorsCarrySqlitesOwnCodeAndText) {
  TempDir dir;
  auto db = open_or_die(dir / "errors.db");
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);

  // The first two statements succeed and the third breaks the constraint; the script's error is
  // that of the statement that failed.
  auto script = db.exec("CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES (1); INSERT INTO u VALUES (1);");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message, "UNIQUE constraint failed: u.x");
  // An extended code keeps the primary one in its low byte: SQLITE_CONSTRAINT_UNIQUE is 2067, and
  // 2067 & 0xFF is 19, which is SQLITE_CONSTRAINT.
  EXPECT_EQ(script.error().code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(script.error().primary_code(), SQLITE_CONSTRAINT);

  // ReadWrite without Create must not make the file, so a missing one is an error, and not one
  // that waiting could cure.
  auto absent = Database::open(dir / "absent.db", OpenMode::ReadWrite);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "unable to open database file");
  EXPECT_EQ(absent.error().primary_code(), SQLITE_CANTOPEN);
  EXPECT_FALSE(absent.error().busy());
}

TEST(Sqlite, CachedStatementsAreReusedAndComeBackClean) {
  TempDir dir;
  auto db = open_or_die(dir / "cache.db");
  const char* sql = "SELECT ?1, ?2";
  // Kept only to compare addresses, which tells whether a later lease got the same statement.
  sqlite3_stmt* first_handle = nullptr;
  {
    // The lease ends with this block, and that hands the statement back to the cache.
    auto lease = db.cached(sql);
    ASSERT_TRUE(lease) << lease.error();
    first_handle = (*lease)->handle();
    ASSERT_TRUE((*lease)->bind(1, 5));
    ASSERT_TRUE((*lease)->bind(2, "text"));
    ASSERT_EQ((*lease)->step(), Step::Row);  // left mid-result on purpose
    EXPECT_EQ((*lease)->column_int64(0), 5);
  }
  {
    auto lease = db.cached(sql);
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ((*lease)->handle(), first_handle);
    // Bindings were cleared and the statement rewound: it runs again from the start.
    ASSERT_EQ((*lease)->step(), Step::Row);
    // An unbound parameter reads as NULL, so a binding left from the first lease would show up
    // here as 5 or "text".
    EXPECT_TRUE((*lease)->is_null(0));
    EXPECT_TRUE((*lease)->is_null(1));
    EXPECT_EQ((*lease)->step(), Step::Done);

    // The same SQL leased while the first lease is out gets its own statement.
    auto second = db.cached(sql);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE((*second)->handle(), first_handle);
  }
  auto bad = db.cached("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
}

// Statements alive on a connection, cached or leased.
int live_statements(Database& db) {
  int count = 0;
  // Starting from null gives the connection's first statement. The walk uses SQLite's own list, so
  // it also counts a statement the cache had dropped without finalizing.
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db.handle(), nullptr); stmt; stmt = sqlite3_next_stmt(db.handle(), stmt)) {
    ++count;
  }
  return count;
}

TEST(Sqlite, CacheKeepsTheSixtyFourMostRecentlyUsedTexts) {
  TempDir dir;
  auto db = open_or_die(dir / "lru.db");
  // The lease is gone when the call returns, so the counts taken between calls cover cached
  // statements only.
  auto use = [&](int n) {
    auto lease = db.cached("SELECT " + std::to_string(n));
    ASSERT_TRUE(lease) << lease.error();
    ASSERT_EQ((*lease)->step(), Step::Row);
  };
  for (int n = 0; n < 70; ++n) use(n);
  EXPECT_EQ(live_statements(db), 64);  // 0..5 were evicted, oldest first
  use(10);                             // a cache hit: nothing new is prepared
  EXPECT_EQ(live_statements(db), 64);
  use(0);                              // evicted before: prepared again, evicting the least recent (6)
  EXPECT_EQ(live_statements(db), 64);
  use(10);
  // With 6 evicted, 7 had become the least recently used text, and using it again moves it to the
  // front.
  use(7);
  EXPECT_EQ(live_statements(db), 64);
}

TEST(Sqlite, TransactionsCommitOrRollBack) {
  TempDir dir;
  auto writer = open_or_die(dir / "tx.db");
  ASSERT_TRUE(writer.exec("CREATE TABLE t(x)"));
  auto observer = open_or_die(dir / "tx.db", OpenMode::ReadOnly);
  auto insert = [](Database& db) { return db.exec("INSERT INTO t VALUES (1)"); };

  // The insert itself succeeds; the error returned after it is what must undo it, and the caller
  // gets that error unchanged.
  auto failed = transaction(writer, [&](Database& db) -> Status {
    if (auto done = insert(db); !done) return done;
    return quorvane::fail("changed my mind");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "changed my mind");
  EXPECT_EQ(count_rows(observer, "t"), 0);

  EXPECT_THROW(transaction(writer,
                           [&](Database& db) -> Status {
                             (void)insert(db);
                             throw std::runtime_error("boom");
                           }),
               std::runtime_error);
  // SQLite leaves autocommit off from BEGIN until COMMIT or ROLLBACK, so true means that the
  // exception did not leave the transaction open. An open one would make the next call fail as
  // nested.
  EXPECT_TRUE(writer.autocommit());
  EXPECT_EQ(count_rows(observer, "t"), 0);

  auto nested = transaction(writer, [&](Database& db) -> Status {
    (void)insert(db);
    // The refusal comes back as the outer body's own result, so the outer insert is rolled back
    // with it.
    return transaction(db, insert);
  });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "a transaction is already open on this connection");
  EXPECT_EQ(count_rows(observer, "t"), 0);

  // The body may return a value as well as a plain status, and the value reaches the caller after
  // the commit. The row id is 1 because the earlier inserts were all rolled back.
  auto committed = transaction(writer, [&](Database& db) -> quorvane::Result<std::int64_t> {
    if (auto done = insert(db); !done) return quorvane::fail(done.error());
    return db.last_insert_rowid();
  });
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(*committed, 1);
  EXPECT_EQ(count_rows(observer, "t"), 1);
}

TEST(Sqlite, ReadOnlyConnectionRefusesWrites) {
  TempDir dir;
  // This writer is a temporary that closes at the end of the statement, so the table is in the
  // file before the read-only open.
  ASSERT_TRUE(open_or_die(dir / "ro.db").exec("CREATE TABLE t(x)"));
  auto reader = open_or_die(dir / "ro.db", OpenMode::ReadOnly);
  auto write = reader.exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "attempt to write a readonly database");
  EXPECT_EQ(write.error().primary_code(), SQLITE_READONLY);
  EXPECT_EQ(count_rows(reader, "t"), 0);
}

TEST(Sqlite, BusyTimeoutLetsAWriterWaitForAnotherConnectionsLock) {
  TempDir dir;
  auto holder = open_or_die(dir / "busy.db");
  ASSERT_TRUE(holder.exec("CREATE TABLE t(x)"));
  auto waiter = open_or_die(dir / "busy.db");

  // BEGIN IMMEDIATE takes the write lock at once, before the second thread starts, so the waiter
  // is sure to meet a held lock unless the holder has already committed.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
  std::atomic<bool> released{false};
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set before the COMMIT, so a waiter that gets through must find it true. In the other order
    // the waiter could finish while it was still false.
    released = true;
    (void)holder.exec("COMMIT");
  });
  // Without the busy timeout this fails at once with "database is locked".
  auto written = transaction(waiter, [](Database& db) { return db.exec("INSERT INTO t VALUES (2)"); });
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  release.join();
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(released);
  EXPECT_EQ(count_rows(waiter, "t"), 2);
}

TEST(Sqlite, ConnectionSerialisesUseAcrossThreads) {
  TempDir dir;
  // The connection takes over the database, and from here on each use goes through with().
  Connection connection(open_or_die(dir / "shared.db"));
  ASSERT_TRUE(connection.with([](Database& db) { return db.exec("CREATE TABLE t(x)"); }));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each call runs a whole transaction; without the lock two threads would nest BEGINs.
        auto done = connection.with([&](Database& db) {
          return transaction(db, [&](Database& inner) -> Status {
            auto st = inner.cached("INSERT INTO t VALUES (?)");
            if (!st) return quorvane::fail(st.error());
            if (auto bound = (*st)->bind(1, t * 100 + i); !bound) return bound;
            return (*st)->run();
          });
        });
        if (!done) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // 4 threads with 50 inserts each make 200 rows, so one lost or doubled transaction changes the
  // count.
  EXPECT_EQ(connection.with([](Database& db) { return count_rows(db, "t"); }), 200);
}

// Irreversible for the process: ctest runs each test of this file in a process of its own.
TEST(Sqlite, InterruptAllEndsRunningAndLaterStatements) {
  TempDir dir;
  auto db = open_or_die(dir / "long.db");
  // A statement that never ends by itself; it signals once it is running.
  std::promise<void> running;
  std::atomic<bool> signalled{false};
  // Without captures the lambda converts to the C function pointer SQLite wants; its state comes
  // in through the user data pointer.
  auto on_row = [](sqlite3_context* context, int, sqlite3_value**) {
    auto* flag = static_cast<std::pair<std::promise<void>*, std::atomic<bool>*>*>(sqlite3_user_data(context));
    // This runs for each row of the recursion, but a promise may be set only once. exchange()
    // returns the old value, so only the first call sets it.
    if (!flag->second->exchange(true)) flag->first->set_value();
    sqlite3_result_int(context, 1);
  };
  // SQLite keeps just the address, so the pair must outlive the last call of started();
  // endless.get() below waits for that.
  std::pair<std::promise<void>*, std::atomic<bool>*> flag{&running, &signalled};
  ASSERT_EQ(sqlite3_create_function(db.handle(), "started", 0, SQLITE_UTF8, &flag, on_row, nullptr, nullptr),
            SQLITE_OK);
  auto endless = std::async(std::launch::async, [&] {
    // count(*) yields no row until the recursion ends, and started() returns 1 each time, so only
    // an interrupt gets out of this statement.
    return db.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE started())"
                   " SELECT count(*) FROM n");
  });
  // Makes sure the interrupt meets a statement already running; one that starts afterwards is the
  // case further down.
  running.get_future().wait();
  interrupt_all();
  auto ended = endless.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().primary_code(), SQLITE_INTERRUPT) << ended.error();

  // A connection opened afterwards cannot run a long statement either.
  auto later = open_or_die(dir / "long.db");
  auto again = later.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().primary_code(), SQLITE_INTERRUPT) << again.error();
}

}  // namespace
