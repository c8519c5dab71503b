/*
 * Turns typed method calls into single SQL statements with bound parameters and turns result rows
 * back into structs. Each method passes a lambda to withConn, which supplies the connection; reads
 * then go through queryOne or queryMany, which step the statement and hand each row they take to a
 * scan function. Scan functions read columns by position, so a SELECT list and its scan function
 * have to change together, as do the placeholders and the argument order. Some writes return the
 * number of changed rows, which is how a caller learns that a condition in the SQL held the change
 * back. Queue messages keep their times as fixed-form UTC text, while the other tables use
 * integers.
 */
#include "db/queries.h"

#include "core/clock.h"

namespace kiln::db {

namespace {

// The count and the insert are one statement, so no other writer can slip in between them. With a
// limit of 5, a user with 4 active keys gets the row and one with 5 gets none, reported as 0
// changed rows rather than an error. Revoked keys do not count.
constexpr std::string_view kCreateAPIKey =
    "INSERT INTO api_keys (id, user_id, name, token_hash, prefix, created_at) SELECT ?, ?, ?, ?, ?, ? "
    "WHERE (SELECT count(*) FROM api_keys WHERE user_id = ? AND revoked_at IS NULL) < ?";
// A revoked key gives the same empty result as an unknown hash, so callers cannot tell the two
// apart.
constexpr std::string_view kGetActiveAPIKeyByHash =
    "SELECT id, user_id, name, prefix, created_at, last_used_at, revoked_at FROM api_keys "
    "WHERE token_hash = ? AND revoked_at IS NULL";
constexpr std::string_view kListAPIKeysByUser =
    "SELECT id, user_id, name, prefix, created_at, last_used_at, revoked_at FROM api_keys "
    "WHERE user_id = ? AND revoked_at IS NULL ORDER BY created_at DESC";
// The revoked_at test keeps the first revocation time: a second call changes 0 rows. Requiring
// user_id as well means a key belonging to another user is also a plain 0.
constexpr std::string_view kRevokeAPIKey =
    "UPDATE api_keys SET revoked_at = ? WHERE id = ? AND user_id = ? AND revoked_at IS NULL";
// Keeps the newest revoked keys of one user and leaves active ones alone. With revocation times
// 10, 20 and 30 and a limit of 2, the key revoked at 10 is deleted. The id breaks ties, so the
// choice is stable; a limit of 0 deletes every revoked key of that user.
constexpr std::string_view kPruneRevokedAPIKeys =
    "DELETE FROM api_keys WHERE user_id = ? AND revoked_at IS NOT NULL AND id NOT IN "
    "(SELECT id FROM api_keys WHERE user_id = ? AND revoked_at IS NOT NULL ORDER BY revoked_at DESC, id DESC LIMIT ?)";
constexpr std::string_view kTouchAPIKey = "UPDATE api_keys SET last_used_at = ? WHERE id = ?";

constexpr std::string_view kDeleteBackupSchedule = "DELETE FROM backup_schedules WHERE vm_id = ?";
// last_run_at comes before the keep_ columns other than keep_last here, unlike in the upsert
// below; scanSchedule depends on this order.
constexpr std::string_view kGetBackupSchedule =
    "SELECT vm_id, enabled, interval_hours, keep_last, last_run_at, keep_daily, keep_weekly, "
    "keep_monthly, keep_yearly FROM backup_schedules WHERE vm_id = ?";
constexpr std::string_view kListBackupSchedules =
    "SELECT vm_id, enabled, interval_hours, keep_last, last_run_at, keep_daily, keep_weekly, "
    "keep_monthly, keep_yearly FROM backup_schedules";
constexpr std::string_view kMarkBackupScheduleRun = "UPDATE backup_schedules SET last_run_at = ? WHERE vm_id = ?";
// last_run_at is missing from the DO UPDATE list on purpose to note: it is stored only when the
// row is new. Saving settings for a schedule whose last_run_at is 500 leaves 500 in place whatever
// value is passed, and kMarkBackupScheduleRun is the statement that moves it.
constexpr std::string_view kUpsertBackupSchedule =
    "INSERT INTO backup_schedules (vm_id, enabled, interval_hours, keep_last, keep_daily, keep_weekly, "
    "keep_monthly, keep_yearly, last_run_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (vm_id) DO UPDATE SET enabled = excluded.enabled, interval_hours = excluded.interval_hours, "
    "keep_last = excluded.keep_last, keep_daily = excluded.keep_daily, keep_weekly = excluded.keep_weekly, "
    "keep_monthly = excluded.keep_monthly, keep_yearly = excluded.keep_yearly";

// Ending the same session twice succeeds, and the first row keeps its times.
constexpr std::string_view kRevokeSession =
    "INSERT INTO session_revocations (token_hash, user_id, expires_at, revoked_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (token_hash) DO NOTHING";
constexpr std::string_view kCountSessionRevocations =
    "SELECT count(*) FROM session_revocations WHERE token_hash = ?";
// The bound is inclusive: a row expiring exactly at the given time is deleted.
constexpr std::string_view kDeleteExpiredSessionRevocations =
    "DELETE FROM session_revocations WHERE expires_at <= ?";

// Same single-statement limit as for API keys, but every row of the user counts because SSH keys
// are deleted outright rather than marked revoked.
constexpr std::string_view kCreateUserSSHKey =
    "INSERT INTO user_ssh_keys (id, user_id, name, public_key, created_at) SELECT ?, ?, ?, ?, ? "
    "WHERE (SELECT count(*) FROM user_ssh_keys WHERE user_id = ?) < ?";
// Both conditions must match, so an id owned by another user deletes nothing and returns 0.
constexpr std::string_view kDeleteUserSSHKey = "DELETE FROM user_ssh_keys WHERE id = ? AND user_id = ?";
constexpr std::string_view kListUserSSHKeysByUser =
    "SELECT id, user_id, name, public_key, created_at FROM user_ssh_keys WHERE user_id = ? "
    "ORDER BY created_at DESC";

constexpr std::string_view kCountUsers = "SELECT count(*) FROM users";
// username is UNIQUE in the schema, so a duplicate is a constraint error, not a silent no-op.
constexpr std::string_view kCreateUser =
    "INSERT INTO users (id, username, password_hash, role, created_at) VALUES (?, ?, ?, ?, ?)";
// Touches the users row alone. api_keys and user_ssh_keys declare no foreign key to users, so
// their rows stay.
constexpr std::string_view kDeleteUser = "DELETE FROM users WHERE username = ?";
constexpr std::string_view kGetUserByID =
    "SELECT id, username, password_hash, role, created_at FROM users WHERE id = ?";
constexpr std::string_view kGetUserByUsername =
    "SELECT id, username, password_hash, role, created_at FROM users WHERE username = ?";
constexpr std::string_view kListUsers =
    "SELECT id, username, password_hash, role, created_at FROM users ORDER BY username";
constexpr std::string_view kUpdateUserPassword = "UPDATE users SET password_hash = ? WHERE username = ?";

constexpr std::string_view kDeleteVMState = "DELETE FROM vm_state WHERE id = ?";
constexpr std::string_view kGetVMState = "SELECT id, phase, pid, boot_time, seen_at FROM vm_state WHERE id = ?";
constexpr std::string_view kListVMStates = "SELECT id, phase, pid, boot_time, seen_at FROM vm_state";
// Unlike the schedule upsert, this one overwrites every column but the key, so the caller must
// pass the complete state.
constexpr std::string_view kUpsertVMState =
    "INSERT INTO vm_state (id, phase, pid, boot_time, seen_at) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET phase = excluded.phase, pid = excluded.pid, "
    "boot_time = excluded.boot_time, seen_at = excluded.seen_at";

// Columns 5 and 6, last_used_at and revoked_at, are nullable and so are read as optionals. The
// token hash is not selected and never leaves the database through this row.
APIKeyRow scanAPIKey(const Stmt& s) {
  return {s.text(0), s.text(1), s.text(2), s.text(3), s.int64(4), s.optInt64(5), s.optInt64(6)};
}
// Index 4 is last_run_at and 5 to 8 are the daily, weekly, monthly and yearly counts. All of these
// are integers, so a mix-up in order would compile and go unnoticed.
BackupScheduleRow scanSchedule(const Stmt& s) {
  return {s.text(0),  s.int64(1), s.int64(2), s.int64(3), s.int64(4),
          s.int64(5), s.int64(6), s.int64(7), s.int64(8)};
}
UserSSHKeyRow scanSSHKey(const Stmt& s) { return {s.text(0), s.text(1), s.text(2), s.text(3), s.int64(4)}; }
// Index 2 is the password hash, so rows from ListUsers carry it as well as those from the
// single-user lookups.
UserRow scanUser(const Stmt& s) { return {s.text(0), s.text(1), s.text(2), s.text(3), s.int64(4)}; }
VMStateRow scanVMState(const Stmt& s) { return {s.text(0), s.text(1), s.int64(2), s.int64(3), s.int64(4)}; }

// Reads the first row and ignores any others; the result type follows from what scan returns. It
// also serves INSERT and UPDATE statements with RETURNING, because SQLite finishes all their
// changes in the first step, before it hands back a row.
template <typename Scan, typename... A>
auto queryOne(Conn& c, std::string_view sql, Scan scan, const A&... args)
    -> Result<decltype(scan(std::declval<const Stmt&>()))> {
  Stmt st = KILN_TRY(c.prepare(sql, args...));
  // An empty result becomes a failure carrying kNoRows, which lets callers tell "not found" from a
  // database error.
  if (!KILN_TRY(st.step())) return fail(kNoRows.name, &kNoRows);
  return scan(st);
}

// No match gives an empty vector, not kNoRows. An error part way through returns only the error,
// and the rows gathered so far are dropped.
template <typename Scan, typename... A>
auto queryMany(Conn& c, std::string_view sql, Scan scan, const A&... args)
    -> Result<std::vector<decltype(scan(std::declval<const Stmt&>()))>> {
  Stmt st = KILN_TRY(c.prepare(sql, args...));
  std::vector<decltype(scan(std::declval<const Stmt&>()))> out;
  while (KILN_TRY(st.step())) out.push_back(scan(st));
  return out;
}

}  // namespace

// The new object is given the address of the transaction's connection, so it may be used only
// while tx is alive. Calls that must commit or roll back together go through it.
Queries Queries::WithTx(Tx& tx) const { return Queries(pool_, &tx.conn()); }

// ---- api_keys ----

Result<std::int64_t> Queries::CreateAPIKey(const Context& ctx, const CreateAPIKeyParams& p, std::int64_t limit) const {
  return withConn(ctx, [&](Conn& c) {
    // UserID is bound twice, once as the inserted value and once for the count. The result is 1
    // when the key was stored and 0 when the limit was reached.
    return c.execRows(kCreateAPIKey, p.ID, p.UserID, p.Name, Blob{p.TokenHash}, p.Prefix, p.CreatedAt, p.UserID, limit);
  });
}

Result<APIKeyRow> Queries::GetActiveAPIKeyByHash(const Context& ctx, std::string_view tokenHash) const {
  // The hash has to be bound as a Blob, as it was on insert: SQLite never treats a text value and
  // a blob as equal, so a text binding would find nothing.
  return withConn(ctx, [&](Conn& c) { return queryOne(c, kGetActiveAPIKeyByHash, scanAPIKey, Blob{tokenHash}); });
}

Result<std::vector<APIKeyRow>> Queries::ListAPIKeysByUser(const Context& ctx, std::string_view userID) const {
  return withConn(ctx, [&](Conn& c) { return queryMany(c, kListAPIKeysByUser, scanAPIKey, userID); });
}

Result<std::int64_t> Queries::RevokeAPIKey(const Context& ctx, std::optional<std::int64_t> revokedAt,
                                           std::string_view id, std::string_view userID) const {
  return withConn(ctx, [&](Conn& c) { return c.execRows(kRevokeAPIKey, revokedAt, id, userID); });
}

Result<std::int64_t> Queries::PruneRevokedAPIKeys(const Context& ctx, std::string_view userID,
                                                  std::int64_t keep) const {
  // The first userID limits what is deleted and the second limits what is ranked; both must name
  // the same user.
  return withConn(ctx, [&](Conn& c) { return c.execRows(kPruneRevokedAPIKeys, userID, userID, keep); });
}

Status Queries::TouchAPIKey(const Context& ctx, std::optional<std::int64_t> lastUsedAt, std::string_view id) const {
  return withConn(ctx, [&](Conn& c) { return c.exec(kTouchAPIKey, lastUsedAt, id); });
}

// ---- backup_schedules ----

Status Queries::DeleteBackupSchedule(const Context& ctx, std::string_view vmID) const {
  return withConn(ctx, [&](Conn& c) { return c.exec(kDeleteBackupSchedule, vmID); });
}

Result<BackupScheduleRow> Queries::GetBackupSchedule(const Context& ctx, std::string_view vmID) const {
  return withConn(ctx, [&](Conn& c) { return queryOne(c, kGetBackupSchedule, scanSchedule, vmID); });
}

Result<std::vector<BackupScheduleRow>> Queries::ListBackupSchedules(const Context& ctx) const {
  return withConn(ctx, [&](Conn& c) { return queryMany(c, kListBackupSchedules, scanSchedule); });
}

Status Queries::MarkBackupScheduleRun(const Context& ctx, std::int64_t lastRunAt, std::string_view vmID) const {
  return withConn(ctx, [&](Conn& c) { return c.exec(kMarkBackupScheduleRun, lastRunAt, vmID); });
}

Status Queries::UpsertBackupSchedule(const Context& ctx, const UpsertBackupScheduleParams& p) const {
  return withConn(ctx, [&](Conn& c) {
    // Arguments follow the INSERT column list, with LastRunAt at the end, not the order in which
    // the SELECTs return the columns.
    return c.exec(kUpsertBackupSchedule, p.VmID, p.Enabled, p.IntervalHours, p.KeepLast, p.KeepDaily,
                  p.KeepWeekly, p.KeepMonthly, p.KeepYearly, p.LastRunAt);
  });
}

// ---- session_revocations ----

Status Queries::RevokeSession(const Context& ctx, const RevokeSessionParams& p) const {
  return withConn(ctx, [&](Conn& c) {
    return c.exec(kRevokeSession, Blob{p.TokenHash}, p.UserID, p.ExpiresAt, p.RevokedAt);
  });
}

Result<std::int64_t> Queries::CountSessionRevocations(const Context& ctx, std::string_view tokenHash) const {
  return withConn(ctx, [&](Conn& c) {
    // count(*) yields one row even when nothing matches, so kNoRows cannot arise. token_hash is
    // the primary key, which makes the answer 0 or 1.
    return queryOne(c, kCountSessionRevocations, [](const Stmt& s) { return s.int64(0); }, Blob{tokenHash});
  });
}

Result<std::int64_t> Queries::DeleteExpiredSessionRevocations(const Context& ctx, std::int64_t now) const {
  return withConn(ctx, [&](Conn& c) { return c.execRows(kDeleteExpiredSessionRevocations, now); });
}

// ---- user_ssh_keys ----

Result<std::int64_t> Queries::CreateUserSSHKey(const Context& ctx, const CreateUserSSHKeyParams& p,
                                               std::int64_t limit) const {
  return withConn(ctx, [&](Conn& c) {
    return c.execRows(kCreateUserSSHKey, p.ID, p.UserID, p.Name, p.PublicKey, p.CreatedAt, p.UserID, limit);
  });
}

Result<std::int64_t> Queries::DeleteUserSSHKey(const Context& ctx, std::string_view id,
                                               std::string_view userID) const {
  return withConn(ctx, [&](Conn& c) { return c.execRows(kDeleteUserSSHKey, id, userID); });
}

Result<std::vector<UserSSHKeyRow>> Queries::ListUserSSHKeysByUser(const Context& ctx,
                                                                  std::string_view userID) const {
  return withConn(ctx, [&](Conn& c) { return queryMany(c, kListUserSSHKeysByUser, scanSSHKey, userID); });
}

// ---- users ----

Result<std::int64_t> Queries::CountUsers(const Context& ctx) const {
  return withConn(ctx, [&](Conn& c) {
    // An empty table gives 0 here, not kNoRows.
    return queryOne(c, kCountUsers, [](const Stmt& s) { return s.int64(0); });
  });
}

Status Queries::CreateUser(const Context& ctx, const CreateUserParams& p) const {
  return withConn(ctx, [&](Conn& c) {
    return c.exec(kCreateUser, p.ID, p.Username, p.PasswordHash, p.Role, p.CreatedAt);
  });
}

Status Queries::DeleteUser(const Context& ctx, std::string_view username) const {
  return withConn(ctx, [&](Conn& c) { return c.exec(kDeleteUser, username); });
}

Result<UserRow> Queries::GetUserByID(const Context& ctx, std::string_view id) const {
  return withConn(ctx, [&](Conn& c) { return queryOne(c, kGetUserByID, scanUser, id); });
}

Result<UserRow> Queries::GetUserByUsername(const Context& ctx, std::string_view username) const {
  return withConn(ctx, [&](Conn& c) { return queryOne(c, kGetUserByUsername, scanUser, username); });
}

Result<std::vector<UserRow>> Queries::ListUsers(const Context& ctx) const {
  return withConn(ctx, [&](Conn& c) { return queryMany(c, kListUsers, scanUser); });
}

Status Queries::UpdateUserPassword(const Context& ctx, std::string_view passwordHash,
                                   std::string_view username) const {
  return withConn(ctx, [&](Conn& c) { return c.exec(kUpdateUserPassword, passwordHash, username); });
}

// ---- vm_state ----

Status Queries::DeleteVMState(const Context& ctx, std::string_view id) const {
  return withConn(ctx, [&](Conn& c) { return c.exec(kDeleteVMState, id); });
}

Result<VMStateRow> Queries::GetVMState(const Context& ctx, std::string_view id) const {
  return withConn(ctx, [&](Conn& c) { return queryOne(c, kGetVMState, scanVMState, id); });
}

Result<std::vector<VMStateRow>> Queries::ListVMStates(const Context& ctx) const {
  return withConn(ctx, [&](Conn& c) { return queryMany(c, kListVMStates, scanVMState); });
}

Status Queries::UpsertVMState(const Context& ctx, const UpsertVMStateParams& p) const {
  return withConn(ctx, [&](Conn& c) {
    return c.exec(kUpsertVMState, p.ID, p.Phase, p.Pid, p.BootTime, p.SeenAt);
  });
}

// ---- jobs ----

namespace {

// Must stay in step with scanJob. private and message_id are left out, so a JobRow does not tell
// whether the job is private or which message it belongs to.
constexpr std::string_view kJobColumns =
    "id, action, target, state, created_at, started_at, finished_at, error, result";

// started_at and finished_at start as NULL, and error and result take their column defaults.
constexpr std::string_view kInsertJob =
    "INSERT INTO jobs (id, action, target, state, private, message_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)";
// Replaces all five columns at once and does not look at the current state. A caller recording the
// finish must pass the start time again, or the stored one is overwritten.
constexpr std::string_view kSaveJob =
    "UPDATE jobs SET state = ?, started_at = ?, finished_at = ?, error = ?, result = ? WHERE id = ?";
// The subquery ranks all public jobs, so unfinished ones take up places although they are never
// deleted here. With a limit of 2, two running jobs newer than three finished ones cause all three
// finished ones to go. Log lines follow through ON DELETE CASCADE, which SQLite applies only on
// connections that have foreign keys switched on.
constexpr std::string_view kTrimJobHistory =
    "DELETE FROM jobs WHERE private = 0 AND state IN ('succeeded', 'failed') AND id NOT IN "
    "(SELECT id FROM jobs WHERE private = 0 ORDER BY created_at DESC, id LIMIT ?)";
// Age is the only test besides private: a job still pending or running is deleted too once it is
// old enough.
constexpr std::string_view kDeletePrivateJobsBefore = "DELETE FROM jobs WHERE private = 1 AND created_at < ?";

constexpr std::string_view kInsertJobLog = "INSERT INTO job_logs (job_id, message) VALUES (?, ?)";
constexpr std::string_view kListJobLogs = "SELECT message FROM job_logs WHERE job_id = ? ORDER BY id";

// The returned id serves as a position in the event stream. The column is AUTOINCREMENT, so ids
// are not reused after old events are deleted and a reader's saved position cannot match a newer
// event.
constexpr std::string_view kInsertJobEvent =
    "INSERT INTO job_events (payload, created_at) VALUES (?, ?) RETURNING id";
// max over an empty table is NULL; coalesce turns it into 0, a position from which
// kListJobEventsAfter reads everything added later.
constexpr std::string_view kMaxJobEventID = "SELECT coalesce(max(id), 0) FROM job_events";
constexpr std::string_view kListJobEventsAfter =
    "SELECT id, payload FROM job_events WHERE id > ? ORDER BY id LIMIT ?";
constexpr std::string_view kDeleteJobEventsBefore = "DELETE FROM job_events WHERE created_at < ?";

// Takes a claim that is free or has run out, in one statement so that two callers cannot both win.
// With expires_at 1000, a call at 1000 changes 0 rows and a call at 1001 takes it over. The stored
// value is not compared, so the present holder is refused as well while the claim runs.
constexpr std::string_view kAcquireJobClaim =
    "INSERT INTO job_claims (key, value, expires_at) VALUES (?, ?, ?) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at "
    "WHERE job_claims.expires_at < ?";
// Has no expiry test, so it replaces a live claim whoever holds it.
constexpr std::string_view kSetJobClaim =
    "INSERT INTO job_claims (key, value, expires_at) VALUES (?, ?, ?) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at";
// A claim is still valid at its exact expiry time, matching the strict "less than" used for
// takeover and cleanup.
constexpr std::string_view kGetJobClaimValue = "SELECT value FROM job_claims WHERE key = ? AND expires_at >= ?";
constexpr std::string_view kDeleteExpiredJobClaims = "DELETE FROM job_claims WHERE expires_at < ?";

// Queue times are UTC text in one fixed form (QueueTime), so they compare
// as text. "Now" is always the caller's, bound as a parameter: the
// database's own clock is never asked, so whoever holds the time (a test's
// manual clock too) decides what is due.
constexpr std::string_view kEnqueueMessage =
    "INSERT INTO job_queue (queue, body, created, updated, timeout) VALUES (?, ?, ?, ?, ?) RETURNING id";
// One statement, so two receivers can never take the same message. Equal
// creation times (same millisecond) fall back to insertion order.
constexpr std::string_view kReceiveMessage =
    "UPDATE job_queue SET received = received + 1, timeout = ? "
    "WHERE id = (SELECT id FROM job_queue WHERE queue = ? AND received = 0 AND timeout <= ? "
    "ORDER BY priority DESC, created, rowid LIMIT 1) "
    "RETURNING id, body, received";
// Finds the message by id alone; if it has been deleted, 0 rows change, which tells the receiver
// that its message is gone.
constexpr std::string_view kExtendMessage = "UPDATE job_queue SET timeout = ? WHERE id = ?";
constexpr std::string_view kDeleteMessage = "DELETE FROM job_queue WHERE id = ?";
// Messages that were never received are kept however old they are.
constexpr std::string_view kDeleteStaleMessages =
    "DELETE FROM job_queue WHERE queue = ? AND received > 0 AND timeout < ?";

// A job is orphaned when its message no longer exists, or was handed out
// and its receiver stopped extending the visibility timeout.
constexpr std::string_view kListOrphanJobsWhere =
    " FROM jobs WHERE state IN ('pending', 'running') AND created_at < ? AND NOT EXISTS "
    "(SELECT 1 FROM job_queue q WHERE q.id = jobs.message_id AND (q.received = 0 OR q.timeout > ?)) "
    "ORDER BY created_at, id";

// A job whose message was handed out and whose receiver stopped extending
// the visibility timeout can never run or finish.
constexpr std::string_view kListAbandonedJobsWhere =
    " FROM jobs WHERE state IN ('pending', 'running') AND EXISTS "
    "(SELECT 1 FROM job_queue q WHERE q.id = jobs.message_id AND q.received > 0 AND q.timeout <= ?) "
    "ORDER BY created_at, id";

JobRow scanJob(const Stmt& s) {
  return {s.text(0),      s.text(1),      s.text(2), s.text(3), s.int64(4),
          s.optInt64(5), s.optInt64(6), s.text(7), s.text(8)};
}

// The two parts are joined without a separator, so `rest` must begin with a space.
std::string jobSelect(std::string_view rest) { return fmt::format("SELECT {}{}", kJobColumns, rest); }

// The queue time `d` after the Unix millisecond `now`.
std::string queueTimeAfter(std::int64_t now, std::chrono::milliseconds d) { return QueueTime(now + d.count()); }

}  // namespace

// Zero padding and a fixed width make text order equal time order, as long as the year has four
// digits: "2024-09-30" sorts before "2024-10-01", while an unpadded 9 would sort after 10. The
// form matches the strftime defaults in the job_queue schema. Changing it would break comparisons
// with rows already stored.
std::string QueueTime(std::int64_t unixMillis) {
  auto [tm, ms] = calendarTime(unixMillis, false);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions. For 5 milliseconds after
  // the epoch the result is 1970-01-01T00:00:00.005Z.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

Status Queries::InsertJob(const Context& ctx, const InsertJobParams& p) const {
  return withConn(ctx, [&](Conn& c) {
    return c.exec(kInsertJob, p.ID, p.Action, p.Target, p.State, p.Private, p.MessageID, p.CreatedAt);
  });
}

Result<std::int64_t> Queries::SaveJob(const Context& ctx, const SaveJobParams& p) const {
  // Returns 0 when the job no longer exists, for example after its history was trimmed.
  return withConn(ctx, [&](Conn& c) {
    return c.execRows(kSaveJob, p.State, p.StartedAt, p.FinishedAt, p.Error, p.Result, p.ID);
  });
}

Result<JobRow> Queries::GetJob(const Context& ctx, std::string_view id) const {
  // The text is built on the first call and then shared; C++ makes the initialisation of a local
  // static thread-safe, and the string outlives each prepare that uses it.
  static const std::string sql = jobSelect(" FROM jobs WHERE id = ?");
  return withConn(ctx, [&](Conn& c) { return queryOne(c, sql, scanJob, id); });
}

Result<std::int64_t> Queries::TrimJobHistory(const Context& ctx, std::int64_t keep) const {
  return withConn(ctx, [&](Conn& c) { return c.execRows(kTrimJobHistory, keep); });
}

Result<std::vector<JobRow>> Queries::ListPublicJobs(const Context& ctx) const {
  static const std::string sql = jobSelect(" FROM jobs WHERE private = 0 ORDER BY created_at DESC, id");
  return withConn(ctx, [&](Conn& c) { return queryMany(c, sql, scanJob); });
}

Result<std::vector<JobRow>> Queries::ListRecentJobs(const Context& ctx, std::int64_t limit) const {
  // The limit covers public jobs only, and unfinished jobs are added on top. With a limit of 2 and
  // public jobs A, B and C from newest to oldest, where C is running, plus an older pending
  // private job D, the result is A, B, C, D.
  static const std::string sql = jobSelect(
      " FROM jobs WHERE state IN ('pending', 'running') OR id IN "
      "(SELECT id FROM jobs WHERE private = 0 ORDER BY created_at DESC, id LIMIT ?) "
      "ORDER BY created_at DESC, id");
  return withConn(ctx, [&](Conn& c) { return queryMany(c, sql, scanJob, limit); });
}

Result<std::vector<JobRow>> Queries::ListRecentPublicJobs(const Context& ctx, std::int64_t limit) const {
  // Same selection as ListRecentJobs, but the outer private = 0 also holds for unfinished jobs, so
  // the pending private job in that example would be left out.
  static const std::string sql = jobSelect(
      " FROM jobs WHERE private = 0 AND (state IN ('pending', 'running') OR id IN "
      "(SELECT id FROM jobs WHERE private = 0 ORDER BY created_at DESC, id LIMIT ?)) "
      "ORDER BY created_at DESC, id");
  return withConn(ctx, [&](Conn& c) { return queryMany(c, sql, scanJob, limit); });
}

Result<std::vector<JobRow>> Queries::ListOrphanJobs(const Context& ctx, std::int64_t createdBefore,
                                                    std::int64_t now) const {
  static const std::string sql = jobSelect(kListOrphanJobsWhere);
  // The two times go to different columns: created_at in jobs is an integer and is compared as
  // one, while the queue's timeout is text and needs QueueTime. Jobs created at or after
  // createdBefore are not listed even if their message is gone.
  return withConn(ctx, [&](Conn& c) { return queryMany(c, sql, scanJob, createdBefore, QueueTime(now)); });
}

Result<std::vector<JobRow>> Queries::ListAbandonedJobs(const Context& ctx, std::int64_t now) const {
  static const std::string sql = jobSelect(kListAbandonedJobsWhere);
  // The message row must still exist here, so a job whose message was deleted shows up in
  // ListOrphanJobs instead. A timeout equal to now already counts as lapsed.
  return withConn(ctx, [&](Conn& c) { return queryMany(c, sql, scanJob, QueueTime(now)); });
}

Result<std::int64_t> Queries::DeletePrivateJobsBefore(const Context& ctx, std::int64_t createdBefore) const {
  return withConn(ctx, [&](Conn& c) { return c.execRows(kDeletePrivateJobsBefore, createdBefore); });
}

Status Queries::InsertJobLog(const Context& ctx, std::string_view jobID, std::string_view message) const {
  return withConn(ctx, [&](Conn& c) { return c.exec(kInsertJobLog, jobID, message); });
}

Result<std::vector<std::string>> Queries::ListJobLogs(const Context& ctx, std::string_view jobID) const {
  return withConn(ctx, [&](Conn& c) {
    return queryMany(c, kListJobLogs, [](const Stmt& s) { return s.text(0); }, jobID);
  });
}

Result<std::int64_t> Queries::InsertJobEvent(const Context& ctx, std::string_view payload,
                                             std::int64_t createdAt) const {
  return withConn(ctx, [&](Conn& c) {
    return queryOne(c, kInsertJobEvent, [](const Stmt& s) { return s.int64(0); }, payload, createdAt);
  });
}

Result<std::int64_t> Queries::MaxJobEventID(const Context& ctx) const {
  return withConn(ctx, [&](Conn& c) {
    return queryOne(c, kMaxJobEventID, [](const Stmt& s) { return s.int64(0); });
  });
}

Result<std::vector<JobEventRow>> Queries::ListJobEventsAfter(const Context& ctx, std::int64_t cursor,
                                                             std::int64_t limit) const {
  return withConn(ctx, [&](Conn& c) {
    // A reader passes the last id it saw: cursor 40 returns events from 41 on, at most `limit` of
    // them. Fetching again with the last returned id continues without gaps or repeats.
    return queryMany(
        c, kListJobEventsAfter, [](const Stmt& s) { return JobEventRow{s.int64(0), s.text(1)}; }, cursor, limit);
  });
}

Result<std::int64_t> Queries::DeleteJobEventsBefore(const Context& ctx, std::int64_t createdBefore) const {
  return withConn(ctx, [&](Conn& c) { return c.execRows(kDeleteJobEventsBefore, createdBefore); });
}

Result<std::int64_t> Queries::AcquireJobClaim(const Context& ctx, std::string_view key, std::string_view value,
                                              std::int64_t expiresAt, std::int64_t now) const {
  // 1 means the caller now holds the claim, 0 that an unexpired one is in the way.
  return withConn(ctx, [&](Conn& c) { return c.execRows(kAcquireJobClaim, key, value, expiresAt, now); });
}

Status Queries::SetJobClaim(const Context& ctx, std::string_view key, std::string_view value,
                            std::int64_t expiresAt) const {
  return withConn(ctx, [&](Conn& c) { return c.exec(kSetJobClaim, key, value, expiresAt); });
}

Result<std::string> Queries::GetJobClaimValue(const Context& ctx, std::string_view key, std::int64_t now) const {
  return withConn(ctx, [&](Conn& c) {
    // An expired claim reads as kNoRows even if DeleteExpiredJobClaims has not removed it yet.
    return queryOne(c, kGetJobClaimValue, [](const Stmt& s) { return s.text(0); }, key, now);
  });
}

Result<std::int64_t> Queries::DeleteExpiredJobClaims(const Context& ctx, std::int64_t now) const {
  return withConn(ctx, [&](Conn& c) { return c.execRows(kDeleteExpiredJobClaims, now); });
}

Result<std::string> Queries::EnqueueMessage(const Context& ctx, std::string_view queue, std::string_view body,
                                            std::int64_t now) const {
  // One value fills created, updated and timeout. Since a message is due once its timeout is not
  // later than now, it can be received at once.
  const std::string at = QueueTime(now);
  return withConn(ctx, [&](Conn& c) {
    // job_queue is a STRICT table, so the body must be bound as a Blob; text would be rejected.
    // The id comes from the column default, "m_" followed by 32 hex digits, and is what the orphan
    // and abandoned queries match against a job's message_id.
    return queryOne(c, kEnqueueMessage, [](const Stmt& s) { return s.text(0); }, queue, Blob{body}, at, at, at);
  });
}

Result<QueueMessageRow> Queries::ReceiveMessage(const Context& ctx, std::string_view queue,
                                                std::chrono::milliseconds visibility, std::int64_t now) const {
  return withConn(ctx, [&](Conn& c) {
    // At 12:00:00.000 with a visibility of 30 seconds, the chosen message gets received 1 and
    // timeout 12:00:30.000. Only messages with received 0 qualify, so letting the timeout lapse
    // does not put a message back in line; ListAbandonedJobs and DeleteStaleMessages deal with it
    // instead. An empty queue gives kNoRows.
    return queryOne(
        c, kReceiveMessage, [](const Stmt& s) { return QueueMessageRow{s.text(0), s.blob(1), s.int64(2)}; },
        queueTimeAfter(now, visibility), queue, QueueTime(now));
  });
}

Result<std::int64_t> Queries::ExtendMessage(const Context& ctx, std::string_view id,
                                            std::chrono::milliseconds visibility, std::int64_t now) const {
  // The new timeout counts from now and is not added to the old one, so a short visibility can
  // also bring the timeout forward.
  return withConn(ctx, [&](Conn& c) { return c.execRows(kExtendMessage, queueTimeAfter(now, visibility), id); });
}

Result<std::int64_t> Queries::DeleteMessage(const Context& ctx, std::string_view id) const {
  // A job's final state should be saved before its message is deleted, because a pending or
  // running job without a message counts as orphaned.
  return withConn(ctx, [&](Conn& c) { return c.execRows(kDeleteMessage, id); });
}

Result<std::int64_t> Queries::DeleteStaleMessages(const Context& ctx, std::string_view queue,
                                                  std::chrono::milliseconds age, std::int64_t now) const {
  // Negating the age moves the cutoff into the past: at 12:00 with an age of one hour it is 11:00.
  // Age is therefore measured from the moment the timeout lapsed, not from creation, and a
  // receiver that keeps extending its message stays clear of it.
  return withConn(ctx, [&](Conn& c) { return c.execRows(kDeleteStaleMessages, queue, queueTimeAfter(now, -age)); });
}

}  // namespace kiln::db
