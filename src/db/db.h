// The database handle: the connection pool of web.db plus the typed queries
// bound to it, with the record-level operations the rest of kiln uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/migrations.h"
#include "db/queries.h"
#include "db/sqlite.h"
#include "model/types.h"

namespace kiln::db {

// The database file under the data directory root, and its init lock.
inline constexpr std::string_view kDBFileName = "web.db";
inline constexpr std::string_view kInitLockSuffix = ".init.lock";

// `dataDir`/web.db
std::string DBPath(std::string_view dataDir);

// A cheap-to-copy handle; copies share one pool.
class DB {
 public:
  explicit DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)), queries_(pool_) {}

  const Queries& queries() const { return queries_; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }
  const std::string& path() const { return pool_->path(); }

  // The pool's own operations.
  Result<Tx> Begin(const Context& ctx) const;
  Result<PooledConn> Conn(const Context& ctx) const { return pool_->acquire(ctx); }
  template <typename... A>
  Status Exec(const Context& ctx, std::string_view sql, const A&... args) const {
    return queries_.withConn(ctx, [&](db::Conn& c) { return c.exec(sql, args...); });
  }
  Status Ping(const Context& ctx) const;
  void Close() const { pool_->close(); }

  // api keys
  // False (without error) when the user holds `limit` active keys already.
  Result<bool> CreateAPIKey(const Context& ctx, const model::APIKey& key, std::string_view token,
                            std::int64_t limit) const;
  Result<std::vector<model::APIKey>> ListAPIKeysByUser(const Context& ctx, std::string_view userID) const;
  // Found is false (without error) when no active key has this token.
  Result<std::pair<model::APIKey, bool>> GetAPIKeyByToken(const Context& ctx, std::string_view token) const;
  // Revokes the key at `now` (Unix seconds), keeping the user's
  // `keepRevoked` revoked last and removing older ones; false when the user
  // has no active key with that id.
  Result<bool> RevokeAPIKey(const Context& ctx, std::string_view userID, std::string_view keyID, std::int64_t now,
                            std::int64_t keepRevoked) const;
  // `now` in Unix seconds: when the key was last used.
  Status TouchAPIKey(const Context& ctx, std::string_view keyID, std::int64_t now) const;

  // backup schedules
  Status SetBackupSchedule(const Context& ctx, const model::BackupSchedule& s) const;
  Result<std::pair<model::BackupSchedule, bool>> GetBackupSchedule(const Context& ctx,
                                                                   std::string_view vmID) const;
  Result<std::vector<model::BackupSchedule>> ListBackupSchedules(const Context& ctx) const;
  Status MarkBackupScheduleRun(const Context& ctx, std::string_view vmID, std::int64_t at) const;
  Status DeleteBackupSchedule(const Context& ctx, std::string_view vmID) const;

  // session revocations (a token's SHA-256 digest is stored, never the token)
  // `expiresAt` (the token's expiry) and `now` in Unix seconds.
  Status RevokeSession(const Context& ctx, std::string_view token, std::string_view userID, std::int64_t expiresAt,
                       std::int64_t now) const;
  Result<bool> IsSessionRevoked(const Context& ctx, std::string_view token) const;
  // Forgets the revocations of tokens expired at `now`; returns how many.
  Result<std::int64_t> PurgeSessionRevocations(const Context& ctx, std::int64_t now) const;

  // ssh keys
  // False (nothing stored) when the key's user has `limit` keys already.
  Result<bool> CreateUserSSHKey(const Context& ctx, const model::SSHKey& key, std::int64_t limit) const;
  Result<std::vector<model::SSHKey>> ListUserSSHKeys(const Context& ctx, std::string_view userID) const;
  Result<bool> DeleteUserSSHKey(const Context& ctx, std::string_view userID, std::string_view keyID) const;

  // users
  Status CreateUser(const Context& ctx, const model::User& u) const;
  Result<std::pair<model::User, bool>> GetUserByUsername(const Context& ctx, std::string_view username) const;
  Result<std::pair<model::User, bool>> GetUserByID(const Context& ctx, std::string_view id) const;
  Result<std::vector<model::User>> ListUsers(const Context& ctx) const;
  Result<std::int64_t> CountUsers(const Context& ctx) const;
  Status UpdateUserPassword(const Context& ctx, std::string_view username, std::string_view passwordHash) const;
  Status DeleteUser(const Context& ctx, std::string_view username) const;

  // vm state cache
  Status SetVMState(const Context& ctx, const model::VMState& s) const;
  Result<std::pair<model::VMState, bool>> GetVMState(const Context& ctx, std::string_view id) const;
  Result<std::map<std::string, model::VMState>> ListVMStates(const Context& ctx) const;
  Status DeleteVMState(const Context& ctx, std::string_view id) const;

  // ---- metrics ----
  // SaveMetrics, MetricsHistory and MetricInterfaces belong here; they
  // arrive with the metrics module.

  // ---- jobs ----
  // Short-lived named claims of the job service (expiry in Unix
  // milliseconds, `lifetime` counted from `now`, Unix milliseconds too).
  // Acquired is true when the claim was absent or expired and is now ours.
  Result<bool> AcquireJobClaim(const Context& ctx, std::string_view key, std::string_view value,
                               std::chrono::milliseconds lifetime, std::int64_t now) const;
  // Writes the claim whatever its current state.
  Status SetJobClaim(const Context& ctx, std::string_view key, std::string_view value,
                     std::chrono::milliseconds lifetime, std::int64_t now) const;
  // The claim's value; empty (without error) when absent or expired at `now`.
  Result<std::string> JobClaimValue(const Context& ctx, std::string_view key, std::int64_t now) const;

 private:
  std::shared_ptr<Pool> pool_;
  Queries queries_;
};

// Opens the pool (checking that one connection can be made with the
// connection settings); the schema is left alone.
Result<DB> Open(const std::string& path);

// Open, then apply every pending migration. The pool is closed again when
// migrating fails.
Result<DB> InitDB(const Context& ctx, const std::string& path);

// The process's handle for `path`, opened and migrated on first use under
// the cross-process lock `path`.init.lock. A failed first use is not
// remembered. Each path opens on its own: a first use of one never waits
// for another path's, and callers of a path being opened wait for it only
// as long as their context lasts.
Result<DB> Shared(const Context& ctx, const std::string& path);

}  // namespace kiln::db
