// The typed queries over the accounts, session-revocation, backup-schedule
// and VM-state tables.
// A Queries object runs either on connections borrowed from a pool or, once
// rebound with WithTx, inside one open transaction.
#pragma once

#include <chrono>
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

struct RevokeSessionParams {
  std::string TokenHash;  // raw digest bytes
  std::string UserID;
  std::int64_t ExpiresAt = 0;
  std::int64_t RevokedAt = 0;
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

// ---- jobs: row records and parameters ----

struct JobRow {
  std::string ID;
  std::string Action;
  std::string Target;
  std::string State;
  std::int64_t CreatedAt = 0;  // Unix milliseconds
  std::optional<std::int64_t> StartedAt;
  std::optional<std::int64_t> FinishedAt;
  std::string Error;
  std::string Result;
  bool operator==(const JobRow&) const = default;
};

struct JobEventRow {
  std::int64_t ID = 0;
  std::string Payload;
  bool operator==(const JobEventRow&) const = default;
};

// A queue message as handed to a receiver.
struct QueueMessageRow {
  std::string ID;
  std::string Body;
  std::int64_t Received = 0;
  bool operator==(const QueueMessageRow&) const = default;
};

struct InsertJobParams {
  std::string ID;
  std::string Action;
  std::string Target;
  std::string State;
  std::int64_t Private = 0;
  std::string MessageID;
  std::int64_t CreatedAt = 0;
};

struct SaveJobParams {
  std::string State;
  std::optional<std::int64_t> StartedAt;
  std::optional<std::int64_t> FinishedAt;
  std::string Error;
  std::string Result;
  std::string ID;
};

class Tx;

// A time of the job queue's columns: UTC text with milliseconds
// ("2024-05-01T12:00:00.250Z"), the form SQLite's
// strftime('%Y-%m-%dT%H:%M:%fZ') writes, so that values compare as text.
std::string QueueTime(std::int64_t unixMillis);

// Queries of kind "one" fail with an error carrying kNoRows when nothing
// matches; "many" return an empty list.
class Queries {
 public:
  explicit Queries(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // The same queries, run inside `tx` (which must outlive the result).
  Queries WithTx(Tx& tx) const;

  // api_keys
  // 0 rows when the user holds `limit` active keys already.
  Result<std::int64_t> CreateAPIKey(const Context& ctx, const CreateAPIKeyParams& p, std::int64_t limit) const;
  Result<APIKeyRow> GetActiveAPIKeyByHash(const Context& ctx, std::string_view tokenHash) const;
  Result<std::vector<APIKeyRow>> ListAPIKeysByUser(const Context& ctx, std::string_view userID) const;
  Result<std::int64_t> RevokeAPIKey(const Context& ctx, std::optional<std::int64_t> revokedAt,
                                    std::string_view id, std::string_view userID) const;
  // Removes the user's revoked keys but the `keep` revoked last.
  Result<std::int64_t> PruneRevokedAPIKeys(const Context& ctx, std::string_view userID, std::int64_t keep) const;
  Status TouchAPIKey(const Context& ctx, std::optional<std::int64_t> lastUsedAt, std::string_view id) const;

  // backup_schedules
  Status DeleteBackupSchedule(const Context& ctx, std::string_view vmID) const;
  Result<BackupScheduleRow> GetBackupSchedule(const Context& ctx, std::string_view vmID) const;
  Result<std::vector<BackupScheduleRow>> ListBackupSchedules(const Context& ctx) const;
  Status MarkBackupScheduleRun(const Context& ctx, std::int64_t lastRunAt, std::string_view vmID) const;
  Status UpsertBackupSchedule(const Context& ctx, const UpsertBackupScheduleParams& p) const;

  // session_revocations
  // Records a revoked session; recording one again changes nothing.
  Status RevokeSession(const Context& ctx, const RevokeSessionParams& p) const;
  // Rows with this token digest (0 or 1).
  Result<std::int64_t> CountSessionRevocations(const Context& ctx, std::string_view tokenHash) const;
  // Deletes the rows of tokens that expired at or before `now`; returns how many.
  Result<std::int64_t> DeleteExpiredSessionRevocations(const Context& ctx, std::int64_t now) const;

  // user_ssh_keys
  // Inserts the key unless its user has `limit` keys or more already, in
  // one statement (so concurrent additions cannot pass the limit); returns
  // the rows inserted (0: the limit was reached).
  Result<std::int64_t> CreateUserSSHKey(const Context& ctx, const CreateUserSSHKeyParams& p, std::int64_t limit) const;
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

  // ---- jobs ----
  // The job service's statements over jobs, job_logs, job_events,
  // job_claims and its durable queue over job_queue. Times of these tables
  // are Unix milliseconds; queue times are UTC text (see job_queue).

  // jobs
  Status InsertJob(const Context& ctx, const InsertJobParams& p) const;
  // Rows changed (0 when the id is unknown).
  Result<std::int64_t> SaveJob(const Context& ctx, const SaveJobParams& p) const;
  Result<JobRow> GetJob(const Context& ctx, std::string_view id) const;
  // Deletes finished public jobs that are not among the `keep` newest
  // public jobs; returns the number deleted.
  Result<std::int64_t> TrimJobHistory(const Context& ctx, std::int64_t keep) const;
  // All public jobs, newest first (ties by id).
  Result<std::vector<JobRow>> ListPublicJobs(const Context& ctx) const;
  // Jobs among the `limit` newest public jobs, plus every pending or
  // running job (private ones too), newest first.
  Result<std::vector<JobRow>> ListRecentJobs(const Context& ctx, std::int64_t limit) const;
  // The same restricted to public jobs.
  Result<std::vector<JobRow>> ListRecentPublicJobs(const Context& ctx, std::int64_t limit) const;
  // Pending or running jobs created before `createdBefore` whose queue
  // message is gone or was received and is past its visibility timeout at
  // `now`: nobody can run or finish them any more.
  Result<std::vector<JobRow>> ListOrphanJobs(const Context& ctx, std::int64_t createdBefore,
                                             std::int64_t now) const;
  // Pending or running jobs whose message was received and is past its
  // visibility timeout at `now`: their receiver died (messages are
  // received once).
  Result<std::vector<JobRow>> ListAbandonedJobs(const Context& ctx, std::int64_t now) const;
  // Private jobs (and by cascade their log lines) created before the time.
  Result<std::int64_t> DeletePrivateJobsBefore(const Context& ctx, std::int64_t createdBefore) const;

  // job_logs
  Status InsertJobLog(const Context& ctx, std::string_view jobID, std::string_view message) const;
  // Messages in insertion order.
  Result<std::vector<std::string>> ListJobLogs(const Context& ctx, std::string_view jobID) const;

  // job_events
  // Returns the new event's id.
  Result<std::int64_t> InsertJobEvent(const Context& ctx, std::string_view payload, std::int64_t createdAt) const;
  // The largest event id, 0 when there is none.
  Result<std::int64_t> MaxJobEventID(const Context& ctx) const;
  // Events after `cursor`, ascending, at most `limit`.
  Result<std::vector<JobEventRow>> ListJobEventsAfter(const Context& ctx, std::int64_t cursor,
                                                      std::int64_t limit) const;
  Result<std::int64_t> DeleteJobEventsBefore(const Context& ctx, std::int64_t createdBefore) const;

  // job_claims (times in Unix milliseconds)
  // Inserts the claim, or takes over an existing one whose expiry is
  // before `now`; returns the rows written (1 when acquired).
  Result<std::int64_t> AcquireJobClaim(const Context& ctx, std::string_view key, std::string_view value,
                                       std::int64_t expiresAt, std::int64_t now) const;
  Status SetJobClaim(const Context& ctx, std::string_view key, std::string_view value,
                     std::int64_t expiresAt) const;
  // The value of a claim that has not expired at `now`.
  Result<std::string> GetJobClaimValue(const Context& ctx, std::string_view key, std::int64_t now) const;
  Result<std::int64_t> DeleteExpiredJobClaims(const Context& ctx, std::int64_t now) const;

  // job_queue (`now` in Unix milliseconds, stored as QueueTime text)
  // Adds a message created at `now` (priority 0, visible at once);
  // returns its id.
  Result<std::string> EnqueueMessage(const Context& ctx, std::string_view queue, std::string_view body,
                                     std::int64_t now) const;
  // Hands out the next message of `queue` that was never received and is
  // visible at `now` (highest priority, then oldest), marking it received
  // and invisible for `visibility`. kNoRows when there is none.
  Result<QueueMessageRow> ReceiveMessage(const Context& ctx, std::string_view queue,
                                         std::chrono::milliseconds visibility, std::int64_t now) const;
  // Moves the message's visibility deadline to `now` + `visibility`; rows
  // changed.
  Result<std::int64_t> ExtendMessage(const Context& ctx, std::string_view id, std::chrono::milliseconds visibility,
                                     std::int64_t now) const;
  Result<std::int64_t> DeleteMessage(const Context& ctx, std::string_view id) const;
  // Messages of `queue` received at least once whose visibility timeout
  // passed more than `age` before `now`.
  Result<std::int64_t> DeleteStaleMessages(const Context& ctx, std::string_view queue, std::chrono::milliseconds age,
                                           std::int64_t now) const;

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
