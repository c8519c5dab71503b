// A small RAII layer over the SQLite C API: a connection, a prepared
// statement with typed binding and column access, a bounded connection pool
// and IMMEDIATE transactions that roll back unless committed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiln::db {

// The driver's "no rows" failure of a query that expects exactly one row.
extern const ErrorTag kNoRows;  // "sql: no rows in result set"

// Bytes bound as a BLOB (a plain string binds as TEXT).
struct Blob {
  std::string_view data;
};

class Conn;

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  // A statement kept by `home` under `sql`: given back to it when done
  // (the connection must outlive it).
  Stmt(Conn* home, std::string sql, sqlite3* db, sqlite3_stmt* st)
      : db_(db), st_(st), home_(home), sql_(std::move(sql)) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_), home_(o.home_), sql_(std::move(o.sql_)) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  Status bind(int idx, std::int64_t v);
  Status bind(int idx, int v) { return bind(idx, static_cast<std::int64_t>(v)); }
  Status bind(int idx, double v);
  Status bind(int idx, std::string_view v);
  Status bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Status bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Status bind(int idx, Blob v);
  Status bind(int idx, std::nullptr_t);
  Status bind(int idx, const std::optional<std::int64_t>& v);

  template <typename... A>
  Status bindAll(const A&... args) {
    int idx = 0;
    Status st;
    ((st ? (void)(st = bind(++idx, args)) : (void)0), ...);
    return st;
  }

  // Advances to the next row: true while a row is available, false when
  // the statement is done.
  Result<bool> step();
  // Runs the statement to completion, ignoring any rows.
  Status run();

  // Columns are numbered from 0.
  bool isNull(int col) const;
  std::int64_t int64(int col) const;
  std::optional<std::int64_t> optInt64(int col) const;
  double real(int col) const;
  std::optional<double> optReal(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;

 private:
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  Conn* home_ = nullptr;
  std::string sql_;
};

class Conn {
 public:
  // Opens (creating if needed) the database file and applies the settings
  // every kiln connection carries: 10 s busy timeout, WAL with an automatic
  // checkpoint every 1000 pages and an 8 MiB journal limit, synchronous
  // NORMAL and enforced foreign keys.
  static Result<std::unique_ptr<Conn>> open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one or more statements without parameters.
  Status execScript(std::string_view sql);

  template <typename... A>
  Result<Stmt> prepare(std::string_view sql, const A&... args) {
    Stmt st = KILN_TRY(prepareRaw(sql));
    KILN_TRY(st.bindAll(args...));
    return st;
  }

  // Runs one statement with bound parameters.
  template <typename... A>
  Status exec(std::string_view sql, const A&... args) {
    Stmt st = KILN_TRY(prepare(sql, args...));
    return st.run();
  }
  // Like exec, returning the number of rows changed.
  template <typename... A>
  Result<std::int64_t> execRows(std::string_view sql, const A&... args) {
    KILN_TRY(exec(sql, args...));
    return changes();
  }

  std::int64_t changes() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  // A prepared statement for `sql`: one kept from an earlier use of the
  // same text when there is one (preparing costs more than most queries).
  Result<Stmt> prepareRaw(std::string_view sql);
  // Takes back a finished statement for later use (or finalizes it).
  void keep(std::string sql, sqlite3_stmt* st);

  sqlite3* db_ = nullptr;
  // Idle prepared statements by their SQL text.
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// The error of the last failed call on `db`, with SQLite's message.
Error sqliteError(sqlite3* db, int rc, std::string_view what = {});

class Pool;

// A connection borrowed from a pool; going out of scope hands it back.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  Conn* get() const { return conn_.get(); }
  // Closes the connection instead of returning it (after a broken state).
  void discard();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

struct PoolOptions {
  int maxOpen = 8;
  int maxIdle = 8;
  std::chrono::steady_clock::duration maxIdleTime = std::chrono::minutes(5);
};

// Up to maxOpen connections to one database file. Idle connections are kept
// for reuse and closed once idle longer than maxIdleTime (checked whenever
// the pool is used).
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> create(std::string path, PoolOptions opts = {});

  // Borrows a connection, opening a new one when none is idle and fewer
  // than maxOpen exist; otherwise waits, honouring `ctx`.
  Result<PooledConn> acquire(const Context& ctx);
  // Closes every idle connection; later acquires fail.
  void close();

  const std::string& path() const { return path_; }
  int openCount() const;
  int idleCount() const;

 private:
  friend class PooledConn;
  Pool(std::string path, PoolOptions opts) : path_(std::move(path)), opts_(opts) {}
  void giveBack(std::unique_ptr<Conn> conn, bool keep);
  void reapLocked(std::chrono::steady_clock::time_point now);

  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };

  const std::string path_;
  const PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// A transaction begun IMMEDIATE (holding the write lock from the start).
// Destroying it without commit() rolls it back.
class Tx {
 public:
  static Result<Tx> begin(PooledConn conn);
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Status commit();
  Status rollback();
  Conn& conn() const { return *conn_; }

 private:
  explicit Tx(PooledConn conn) : conn_(std::move(conn)) {}
  PooledConn conn_;
  bool open_ = true;
};

}  // namespace kiln::db
