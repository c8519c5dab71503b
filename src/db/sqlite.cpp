#include "db/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/text.h"
#include "core/uuid.h"
#include "storage/storage.h"

namespace kiln::db {

const ErrorTag kNoRows{"sql: no rows in result set", ErrorKind::NotFound};

namespace {

constexpr int kBusyTimeoutMs = 10000;

// Applied to every connection right after it opens. The busy timeout comes
// first so that switching to WAL waits for a concurrent opener.
constexpr const char* kSettings[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA wal_autocheckpoint = 1000",
    "PRAGMA journal_size_limit = 8388608",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA foreign_keys = ON",
};

// SQLite would create a missing database file with mode 0644 less the
// umask, and gives the -wal and -shm files the database file's mode. So a
// missing file is created here first, 0600 whatever the umask, which keeps
// all three private. It is made as a temporary file linked into place:
// link() refuses an existing target, and no descriptor of this process
// ever refers to the database file itself (closing one would drop every
// POSIX lock SQLite holds on it in this process).
Status createPrivateDatabase(const std::string& path) {
  struct stat st {};
  // Anything but a missing file is left to SQLite to open or report.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  const std::string tmp = path + ".new-" + hexEncode(randomBytes(6));
  if (auto fd = storage::CreatePrivateFile(tmp, O_WRONLY | O_EXCL); !fd) {
    const int err = fd.error().sysErrno();
    if (err != EEXIST) ::unlink(tmp.c_str());  // created, then refused its mode
    return failErrno(err, fmt::format("create {}", path));
  }
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return failErrno(err, fmt::format("create {}", path));
  return {};
}

}  // namespace

Error sqliteError(sqlite3* db, int rc, std::string_view what) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!what.empty()) msg = fmt::format("{}: {}", what, msg);
  return Error(fmt::format("{} ({})", msg, rc));
}

// Prepared statements kept per connection; kiln issues far fewer distinct
// statements than this.
constexpr size_t kStatementCacheLimit = 256;

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    st_ = o.st_;
    home_ = o.home_;
    sql_ = std::move(o.sql_);
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (st_ == nullptr) return;
  if (home_ != nullptr) {
    home_->keep(std::move(sql_), st_);
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
}

#define KILN_DB_BIND(call)                                        \
  do {                                                            \
    int rc_ = (call);                                             \
    if (rc_ != SQLITE_OK) return fail(sqliteError(db_, rc_, "bind")); \
    return {};                                                    \
  } while (0)

Status Stmt::bind(int idx, std::int64_t v) { KILN_DB_BIND(sqlite3_bind_int64(st_, idx, v)); }
Status Stmt::bind(int idx, double v) { KILN_DB_BIND(sqlite3_bind_double(st_, idx, v)); }
Status Stmt::bind(int idx, std::string_view v) {
  KILN_DB_BIND(sqlite3_bind_text64(st_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Stmt::bind(int idx, Blob v) {
  // A zero-length blob still binds as a blob, not NULL.
  static const char kEmpty = 0;
  const char* p = v.data.empty() ? &kEmpty : v.data.data();
  KILN_DB_BIND(sqlite3_bind_blob64(st_, idx, p, v.data.size(), SQLITE_TRANSIENT));
}
Status Stmt::bind(int idx, std::nullptr_t) { KILN_DB_BIND(sqlite3_bind_null(st_, idx)); }
Status Stmt::bind(int idx, const std::optional<std::int64_t>& v) {
  if (!v) return bind(idx, nullptr);
  return bind(idx, *v);
}

#undef KILN_DB_BIND

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqliteError(db_, rc));
}

Status Stmt::run() {
  while (KILN_TRY(step())) {
  }
  return {};
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }
std::optional<std::int64_t> Stmt::optInt64(int col) const {
  if (isNull(col)) return std::nullopt;
  return int64(col);
}
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }
std::optional<double> Stmt::optReal(int col) const {
  if (isNull(col)) return std::nullopt;
  return real(col);
}
std::string Stmt::text(int col) const {
  const auto* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}
std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::open(const std::string& path) {
  KILN_TRY(createPrivateDatabase(path));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<Conn> conn(new Conn(raw));  // closes `raw` on every path
  if (rc != SQLITE_OK) return fail(sqliteError(raw, rc, path));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  for (const char* pragma : kSettings) KILN_TRY(conn->execScript(pragma));
  // Journal mode is the one setting SQLite may refuse silently.
  Stmt st = KILN_TRY(conn->prepare("PRAGMA journal_mode"));
  if (!KILN_TRY(st.step()) || st.text(0) != "wal") {
    return failf("{}: journal mode is not WAL", path);
  }
  return conn;
}

Conn::~Conn() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Conn::execScript(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(Error(fmt::format("{} ({})", msg, rc)));
  }
  return {};
}

Result<Stmt> Conn::prepareRaw(std::string_view sql) {
  // A statement in use is out of the cache, so two uses of the same text
  // at once get two statements.
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) {
    sqlite3_stmt* st = it->second;
    cache_.erase(it);
    return Stmt(this, std::move(key), db_, st);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return fail(sqliteError(db_, rc, "prepare"));
  if (st == nullptr) return fail("prepare: empty statement");
  return Stmt(this, std::move(key), db_, st);
}

void Conn::keep(std::string sql, sqlite3_stmt* st) {
  // Reset ends the statement's read transaction; bindings are cleared so
  // no text outlives its use.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (cache_.size() >= kStatementCacheLimit || cache_.contains(sql)) {
    sqlite3_finalize(st);
    return;
  }
  cache_.emplace(std::move(sql), st);
}

std::int64_t Conn::changes() const { return sqlite3_changes64(db_); }

// ---- PooledConn ----

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    if (conn_ && pool_) pool_->giveBack(std::move(conn_), true);
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() {
  if (conn_ && pool_) pool_->giveBack(std::move(conn_), true);
}

void PooledConn::discard() {
  if (conn_ && pool_) pool_->giveBack(std::move(conn_), false);
}

// ---- Pool ----

std::shared_ptr<Pool> Pool::create(std::string path, PoolOptions opts) {
  return std::shared_ptr<Pool>(new Pool(std::move(path), opts));
}

void Pool::reapLocked(std::chrono::steady_clock::time_point now) {
  auto stale = [&](const Idle& i) { return now - i.since > opts_.maxIdleTime; };
  auto n = std::erase_if(idle_, stale);
  open_ -= static_cast<int>(n);
  if (n > 0) cv_.notify_all();
}

Result<PooledConn> Pool::acquire(const Context& ctx) {
  using namespace std::chrono_literals;
  std::unique_lock lk(mu_);
  while (true) {
    if (closed_) return fail("sql: database is closed");
    reapLocked(std::chrono::steady_clock::now());
    if (!idle_.empty()) {
      // Most recently used first: it is the least likely to go stale.
      auto conn = std::move(idle_.back().conn);
      idle_.pop_back();
      return PooledConn(shared_from_this(), std::move(conn));
    }
    if (open_ < opts_.maxOpen) {
      ++open_;
      lk.unlock();
      auto conn = Conn::open(path_);
      if (!conn) {
        lk.lock();
        --open_;
        cv_.notify_one();
        return fail(std::move(conn).error());
      }
      return PooledConn(shared_from_this(), std::move(*conn));
    }
    KILN_TRY(ctx.check());
    cv_.wait_for(lk, 50ms);
  }
}

void Pool::giveBack(std::unique_ptr<Conn> conn, bool keep) {
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lk(mu_);
    if (keep && !closed_ && static_cast<int>(idle_.size()) < opts_.maxIdle) {
      idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
    } else {
      drop = std::move(conn);
      --open_;
    }
    reapLocked(std::chrono::steady_clock::now());
  }
  cv_.notify_one();
}

void Pool::close() {
  std::vector<Idle> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  cv_.notify_all();
}

int Pool::openCount() const {
  std::lock_guard lk(mu_);
  return open_;
}

int Pool::idleCount() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(idle_.size());
}

// ---- Tx ----

Result<Tx> Tx::begin(PooledConn conn) {
  KILN_TRY(conn->execScript("BEGIN IMMEDIATE"));
  return Tx(std::move(conn));
}

Tx::~Tx() {
  if (open_ && conn_.get() != nullptr) {
    if (!rollback()) conn_.discard();
  }
}

Status Tx::commit() {
  if (!open_) return fail("sql: transaction has already been committed or rolled back");
  auto st = conn_->execScript("COMMIT");
  if (!st) {
    // A failed COMMIT may leave the transaction open; end it here.
    (void)rollback();
    return st;
  }
  open_ = false;
  return {};
}

Status Tx::rollback() {
  if (!open_) return fail("sql: transaction has already been committed or rolled back");
  open_ = false;
  return conn_->execScript("ROLLBACK");
}

}  // namespace kiln::db
