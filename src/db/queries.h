// The typed queries over the accounts, backup-schedule and VM-state tables.
// A Queries object runs either on connections borrowed from a pool or, once
// rebound with WithTx, inside one open transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace kiln::db {

// ---- row records (fields in select-list order) ----

struct APIKeyRow {
  std::string ID;
  std::string UserID;
  std::string Name;
  std::string Prefix;
  std::int64_t CreatedAt = 0;
  std::optional<std::int64_t> LastUsedAt;
  std::optional<std::int64_t> RevokedAt;
  bool operator==(const APIKeyRow&) const = default;
};

struct BackupScheduleRow {
  std::string VmID;
  std::int64_t Enabled = 0;
  std::int64_t IntervalHours = 0;
  std::int64_t KeepLast = 0;
  std::int64_t LastRunAt = 0;
  std::int64_t KeepDaily = 0;
  std::int64_t KeepWeekly = 0;
  std::int64_t KeepMonthly = 0;
  std::int64_t KeepYearly = 0;
  bool operator==(const BackupScheduleRow&) const = default;
};

struct UserSSHKeyRow {
  std::string ID;
  std::string UserID;
  std::string Name;
  std::string PublicKey;
  std::int64_t CreatedAt = 0;
  bool operator==(const UserSSHKeyRow&) const = default;
};

struct UserRow {
  std::string ID;
  std::string Username;
  std::string PasswordHash;
  std::string Role;
  std::int64_t CreatedAt = 0;
  bool operator==(const UserRow&) const = default;
};

struct VMStateRow {
  std::string ID;
  std::string Phase;
  std::int64_t Pid = 0;
  std::int64_t BootTime = 0;
  std::int64_t SeenAt = 0;
  bool operator==(const VMStateRow&) const = default;
};

// ---- parameters of the queries with many arguments ----

struct CreateAPIKeyParams {
  std::string ID;
  std::string UserID;
  std::string Name;
  std::string TokenHash;  // raw digest bytes
  std::string Prefix;
  std::int64_t CreatedAt = 0;
};

struct UpsertBackupScheduleParams {
  std::string VmID;
  std::int64_t Enabled = 0;
  std::int64_t IntervalHours = 0;
  std::int64_t KeepLast = 0;
  std::int64_t KeepDaily = 0;
  std::int64_t KeepWeekly = 0;
  std::int64_t KeepMonthly = 0;
  std::int64_t KeepYearly = 0;
  std::int64_t LastRunAt = 0;
};

struct CreateUserSSHKeyParams {
  std::string ID;
  std::string UserID;
  std::string Name;
  std::string PublicKey;
  std::int64_t CreatedAt = 0;
};

struct CreateUserParams {
  std::string ID;
  std::string Username;
  std::string PasswordHash;
  std::string Role;
  std::int64_t CreatedAt = 0;
};

struct UpsertVMStateParams {
  std::string ID;
  std::string Phase;
  std::int64_t Pid = 0;
  std::int64_t BootTime = 0;
  std::int64_t SeenAt = 0;
};

class Tx;

// Queries of kind "one" fail with an error carrying kNoRows when nothing
// matches; "many" return an empty list.
class Queries {
 public:
  explicit Queries(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // The same queries, run inside `tx` (which must outlive the result).
  Queries WithTx(Tx& tx) const;

  // api_keys
  Status CreateAPIKey(const Context& ctx, const CreateAPIKeyParams& p) const;
  Result<APIKeyRow> GetActiveAPIKeyByHash(const Context& ctx, std::string_view tokenHash) const;
  Result<std::vector<APIKeyRow>> ListAPIKeysByUser(const Context& ctx, std::string_view userID) const;
  Result<std::int64_t> RevokeAPIKey(const Context& ctx, std::optional<std::int64_t> revokedAt,
                                    std::string_view id, std::string_view userID) const;
  Status TouchAPIKey(const Context& ctx, std::optional<std::int64_t> lastUsedAt, std::string_view id) const;

  // backup_schedules
  Status DeleteBackupSchedule(const Context& ctx, std::string_view vmID) const;
  Result<BackupScheduleRow> GetBackupSchedule(const Context& ctx, std::string_view vmID) const;
  Result<std::vector<BackupScheduleRow>> ListBackupSchedules(const Context& ctx) const;
  Status MarkBackupScheduleRun(const Context& ctx, std::int64_t lastRunAt, std::string_view vmID) const;
  Status UpsertBackupSchedule(const Context& ctx, const UpsertBackupScheduleParams& p) const;

  // user_ssh_keys
  Status CreateUserSSHKey(const Context& ctx, const CreateUserSSHKeyParams& p) const;
  Result<std::int64_t> DeleteUserSSHKey(const Context& ctx, std::string_view id, std::string_view userID) const;
  Result<std::vector<UserSSHKeyRow>> ListUserSSHKeysByUser(const Context& ctx, std::string_view userID) const;

  // users
  Result<std::int64_t> CountUsers(const Context& ctx) const;
  Status CreateUser(const Context& ctx, const CreateUserParams& p) const;
  Status DeleteUser(const Context& ctx, std::string_view username) const;
  Result<UserRow> GetUserByID(const Context& ctx, std::string_view id) const;
  Result<UserRow> GetUserByUsername(const Context& ctx, std::string_view username) const;
  Result<std::vector<UserRow>> ListUsers(const Context& ctx) const;
  Status UpdateUserPassword(const Context& ctx, std::string_view passwordHash, std::string_view username) const;

  // vm_state
  Status DeleteVMState(const Context& ctx, std::string_view id) const;
  Result<VMStateRow> GetVMState(const Context& ctx, std::string_view id) const;
  Result<std::vector<VMStateRow>> ListVMStates(const Context& ctx) const;
  Status UpsertVMState(const Context& ctx, const UpsertVMStateParams& p) const;

  // ---- metric_samples ----
  // Reserved for the metric sample queries (saving samples, history and
  // interface listing); they are added together with the metrics module.

  // Runs `fn(Conn&)` on the bound transaction, or on a borrowed connection.
  template <typename F>
  auto withConn(const Context& ctx, F&& fn) const -> decltype(fn(std::declval<Conn&>())) {
    if (tx_ != nullptr) return fn(*tx_);
    PooledConn c = KILN_TRY(pool_->acquire(ctx));
    return fn(*c);
  }

 private:
  Queries(std::shared_ptr<Pool> pool, Conn* tx) : pool_(std::move(pool)), tx_(tx) {}

  std::shared_ptr<Pool> pool_;
  Conn* tx_ = nullptr;
};

}  // namespace kiln::db
