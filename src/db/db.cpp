/*
 * Turns the typed queries into record-level operations and opens the database they run on. Reads
 * go through one of two helpers, which convert rows to model types and pass query errors on; many
 * writes turn the affected row count into a yes or no. API key and session tokens are hashed
 * before they reach a query, so lookups hash the token they are given in the same way. Opening
 * comes in layers: Open makes the pool, InitDB adds migrations, and Shared gives the process one
 * migrated handle for each path text.
 */
#include "db/db.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "core/path.h"
#include "core/uuid.h"
#include "storage/storage.h"

namespace kiln::db {

namespace {

// Missing rows become found = false; every other error passes through.
template <typename Row, typename Conv>
auto found(Result<Row> r, Conv conv) -> Result<std::pair<decltype(conv(*r)), bool>> {
  using Out = decltype(conv(*r));
  if (!r) {
    // Only "no rows" counts as an answer here; the record is then default-constructed, so callers
    // must look at the bool before using it.
    if (r.error().is(&kNoRows)) return std::pair<Out, bool>{Out{}, false};
    return fail(std::move(r).error());
  }
  return std::pair<Out, bool>{conv(*r), true};
}

// Converts a whole result list and keeps its order. An empty list gives an empty vector, not an
// error; front() appears only inside decltype, which never evaluates it.
template <typename Row, typename Conv>
auto convertAll(Result<std::vector<Row>> r, Conv conv) -> Result<std::vector<decltype(conv(r->front()))>> {
  if (!r) return fail(std::move(r).error());
  std::vector<decltype(conv(r->front()))> out;
  out.reserve(r->size());
  for (const auto& row : *r) out.push_back(conv(row));
  return out;
}

// Fields are matched by position, so the order here must follow the member order of model::APIKey.
// The token's hash is not passed on.
model::APIKey toAPIKey(const APIKeyRow& r) {
  return {r.ID, r.UserID, r.Name, r.Prefix, r.CreatedAt, r.LastUsedAt, r.RevokedAt};
}
model::BackupSchedule toSchedule(const BackupScheduleRow& r) {
  model::BackupSchedule s;
  s.VMID = r.VmID;
  // The flag is stored as a number: SetBackupSchedule writes 1 or 0, and any non-zero value reads
  // back as true.
  s.Enabled = r.Enabled != 0;
  s.IntervalHours = static_cast<int>(r.IntervalHours);
  s.KeepLast = static_cast<int>(r.KeepLast);
  s.KeepDaily = static_cast<int>(r.KeepDaily);
  s.KeepWeekly = static_cast<int>(r.KeepWeekly);
  s.KeepMonthly = static_cast<int>(r.KeepMonthly);
  s.KeepYearly = static_cast<int>(r.KeepYearly);
  s.LastRunAt = r.LastRunAt;
  return s;
}
model::SSHKey toSSHKey(const UserSSHKeyRow& r) { return {r.ID, r.UserID, r.Name, r.PublicKey, r.CreatedAt}; }
// The password hash is copied as well, so every user lookup and listing here returns it.
model::User toUser(const UserRow& r) { return {r.ID, r.Username, r.PasswordHash, r.Role, r.CreatedAt}; }
model::VMState toVMState(const VMStateRow& r) { return {r.ID, r.Phase, r.Pid, r.BootTime, r.SeenAt}; }

}  // namespace

std::string DBPath(std::string_view dataDir) { return joinPath(dataDir, kDBFileName); }

Result<Tx> DB::Begin(const Context& ctx) const {
  PooledConn c = KILN_TRY(pool_->acquire(ctx));
  // The connection moves into the transaction, so it stays in use as long as the transaction holds
  // it.
  return Tx::begin(std::move(c));
}

Status DB::Ping(const Context& ctx) const {
  PooledConn c = KILN_TRY(pool_->acquire(ctx));
  return c->execScript("SELECT 1");
}

// ---- api keys ----

Result<bool> DB::CreateAPIKey(const Context& ctx, const model::APIKey& key, std::string_view token,
                              std::int64_t limit) const {
  // The limit goes into the same query call as the new row, so there is no separate count
  // beforehand; zero affected rows means that nothing was stored.
  auto n = KILN_TRY(
      queries_.CreateAPIKey(ctx, {key.ID, key.UserID, key.Name, sha256(token), key.Prefix, key.CreatedAt}, limit));
  return n > 0;
}

Result<std::vector<model::APIKey>> DB::ListAPIKeysByUser(const Context& ctx, std::string_view userID) const {
  return convertAll(queries_.ListAPIKeysByUser(ctx, userID), toAPIKey);
}

Result<std::pair<model::APIKey, bool>> DB::GetAPIKeyByToken(const Context& ctx, std::string_view token) const {
  // A plain digest without a salt gives the same bytes for the same token each time, which is what
  // lets the key be found by its hash. The hashing must stay the same as in CreateAPIKey, or
  // existing keys would no longer match.
  return found(queries_.GetActiveAPIKeyByHash(ctx, sha256(token)), toAPIKey);
}

Result<bool> DB::RevokeAPIKey(const Context& ctx, std::string_view userID, std::string_view keyID, std::int64_t now,
                              std::int64_t keepRevoked) const {
  // The query takes the key id before the user id, the reverse of this method. Both are string
  // views, so a swap would still compile.
  auto n = KILN_TRY(queries_.RevokeAPIKey(ctx, now, keyID, userID));
  // Old revoked keys are pruned only after a key was really revoked; a call that matches nothing
  // leaves them alone.
  if (n > 0) KILN_TRY(queries_.PruneRevokedAPIKeys(ctx, userID, keepRevoked));
  return n > 0;
}

Status DB::TouchAPIKey(const Context& ctx, std::string_view keyID, std::int64_t now) const {
  return queries_.TouchAPIKey(ctx, now, keyID);
}

// ---- backup schedules ----

Status DB::SetBackupSchedule(const Context& ctx, const model::BackupSchedule& s) const {
  return queries_.UpsertBackupSchedule(
      ctx, {s.VMID, s.Enabled ? 1 : 0, s.IntervalHours, s.KeepLast, s.KeepDaily, s.KeepWeekly, s.KeepMonthly,
            s.KeepYearly, s.LastRunAt});
}

Result<std::pair<model::BackupSchedule, bool>> DB::GetBackupSchedule(const Context& ctx,
                                                                     std::string_view vmID) const {
  return found(queries_.GetBackupSchedule(ctx, vmID), toSchedule);
}

Result<std::vector<model::BackupSchedule>> DB::ListBackupSchedules(const Context& ctx) const {
  return convertAll(queries_.ListBackupSchedules(ctx), toSchedule);
}

Status DB::MarkBackupScheduleRun(const Context& ctx, std::string_view vmID, std::int64_t at) const {
  return queries_.MarkBackupScheduleRun(ctx, at, vmID);
}

Status DB::DeleteBackupSchedule(const Context& ctx, std::string_view vmID) const {
  return queries_.DeleteBackupSchedule(ctx, vmID);
}

// ---- session revocations ----

Status DB::RevokeSession(const Context& ctx, std::string_view token, std::string_view userID,
                         std::int64_t expiresAt, std::int64_t now) const {
  // The expiry is stored next to the digest so that PurgeSessionRevocations can later drop entries
  // whose token has run out anyway.
  return queries_.RevokeSession(ctx, {sha256(token), std::string(userID), expiresAt, now});
}

Result<bool> DB::IsSessionRevoked(const Context& ctx, std::string_view token) const {
  return KILN_TRY(queries_.CountSessionRevocations(ctx, sha256(token))) > 0;
}

Result<std::int64_t> DB::PurgeSessionRevocations(const Context& ctx, std::int64_t now) const {
  return queries_.DeleteExpiredSessionRevocations(ctx, now);
}

// ---- ssh keys ----

Result<bool> DB::CreateUserSSHKey(const Context& ctx, const model::SSHKey& k, std::int64_t limit) const {
  return KILN_TRY(queries_.CreateUserSSHKey(ctx, {k.ID, k.UserID, k.Name, k.PublicKey, k.CreatedAt}, limit)) > 0;
}

Result<std::vector<model::SSHKey>> DB::ListUserSSHKeys(const Context& ctx, std::string_view userID) const {
  return convertAll(queries_.ListUserSSHKeysByUser(ctx, userID), toSSHKey);
}

Result<bool> DB::DeleteUserSSHKey(const Context& ctx, std::string_view userID, std::string_view keyID) const {
  // Key id first, then user id, unlike this method's own parameters; zero deleted rows is reported
  // as false, not as an error.
  auto n = KILN_TRY(queries_.DeleteUserSSHKey(ctx, keyID, userID));
  return n > 0;
}

// ---- users ----

Status DB::CreateUser(const Context& ctx, const model::User& u) const {
  return queries_.CreateUser(ctx, {u.ID, u.Username, u.PasswordHash, u.Role, u.CreatedAt});
}

Result<std::pair<model::User, bool>> DB::GetUserByUsername(const Context& ctx, std::string_view username) const {
  return found(queries_.GetUserByUsername(ctx, username), toUser);
}

Result<std::pair<model::User, bool>> DB::GetUserByID(const Context& ctx, std::string_view id) const {
  return found(queries_.GetUserByID(ctx, id), toUser);
}

Result<std::vector<model::User>> DB::ListUsers(const Context& ctx) const {
  return convertAll(queries_.ListUsers(ctx), toUser);
}

Result<std::int64_t> DB::CountUsers(const Context& ctx) const { return queries_.CountUsers(ctx); }

Status DB::UpdateUserPassword(const Context& ctx, std::string_view username, std::string_view passwordHash) const {
  // The new hash comes before the username here, the other way round from this method's
  // parameters.
  return queries_.UpdateUserPassword(ctx, passwordHash, username);
}

Status DB::DeleteUser(const Context& ctx, std::string_view username) const {
  return queries_.DeleteUser(ctx, username);
}

// ---- vm state ----

Status DB::SetVMState(const Context& ctx, const model::VMState& s) const {
  return queries_.UpsertVMState(ctx, {s.ID, s.Phase, s.PID, s.BootTime, s.SeenAt});
}

Result<std::pair<model::VMState, bool>> DB::GetVMState(const Context& ctx, std::string_view id) const {
  return found(queries_.GetVMState(ctx, id), toVMState);
}

Result<std::map<std::string, model::VMState>> DB::ListVMStates(const Context& ctx) const {
  auto rows = KILN_TRY(queries_.ListVMStates(ctx));
  std::map<std::string, model::VMState> out;
  // The map is ordered by id; emplace keeps the first row if an id came up twice.
  for (const auto& r : rows) out.emplace(r.ID, toVMState(r));
  return out;
}

Status DB::DeleteVMState(const Context& ctx, std::string_view id) const { return queries_.DeleteVMState(ctx, id); }

// ---- jobs ----

Result<bool> DB::AcquireJobClaim(const Context& ctx, std::string_view key, std::string_view value,
                                 std::chrono::milliseconds lifetime, std::int64_t now) const {
  // The expiry is absolute, in milliseconds: with now = 1000000 and a lifetime of 30 s (30000 ms)
  // it is 1030000. The current time is passed too, so that the query can tell an expired claim
  // from a live one.
  auto n = KILN_TRY(queries_.AcquireJobClaim(ctx, key, value, now + lifetime.count(), now));
  return n == 1;
}

Status DB::SetJobClaim(const Context& ctx, std::string_view key, std::string_view value,
                       std::chrono::milliseconds lifetime, std::int64_t now) const {
  return queries_.SetJobClaim(ctx, key, value, now + lifetime.count());
}

Result<std::string> DB::JobClaimValue(const Context& ctx, std::string_view key, std::int64_t now) const {
  auto r = queries_.GetJobClaimValue(ctx, key, now);
  // No live claim reads as an empty string, so a claim stored with an empty value can't be told
  // apart from none. Other errors are returned as they are.
  if (!r && r.error().is(&kNoRows)) return std::string();
  return r;
}

// ---- opening ----

Result<DB> Open(const std::string& path) {
  auto pool = Pool::create(path);
  // Connect once now so that an unusable path fails here, not on first use.
  auto conn = pool->acquire(Context::background());
  if (!conn) return fail(std::move(conn).error());
  return DB(std::move(pool));
}

Result<DB> InitDB(const Context& ctx, const std::string& path) {
  DB db = KILN_TRY_WRAP(Open(path), "open db");
  // The steps sit in a lambda so that an early return from any of them reaches the single cleanup
  // below. The connection is local to it and is gone before the pool is closed.
  auto migrate = [&]() -> Status {
    KILN_TRY_WRAP(CheckMigrations(Migrations()), "open migrations");
    PooledConn c = KILN_TRY_WRAP(db.Conn(ctx), "create migration provider");
    KILN_TRY_WRAP(MigrateUp(*c), "migrate db");
    return {};
  };
  if (auto st = migrate(); !st) {
    db.Close();
    return fail(std::move(st).error());
  }
  return db;
}

namespace {

// The process's handle of one database file. Opening and migrating it
// happen outside every lock of the process but this entry's, so a slow
// first open of one database (waiting for another process's init lock, or
// migrating) never holds up the opening of another; callers of the same
// file wait for the first one, each only as long as its own context lasts.
struct SharedEntry {
  // Guards the two fields below; it is released while the file is being opened.
  std::mutex mu;
  // Signalled when an attempt ends, whether it succeeded or failed.
  std::condition_variable opened;
  bool opening = false;  // a caller is opening the file now
  std::optional<DB> db;  // set once opened; never reset
};

// The entries by path. The registry's mutex guards the map only and is
// never held while a database opens; entries are never removed, so no
// user's handle is ever dropped or replaced behind its back.
std::shared_ptr<SharedEntry> sharedEntry(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<SharedEntry>> entries;
  std::lock_guard lk(mu);
  // The key is the path text as given, so two spellings of one file get separate entries. A new
  // key starts with a null pointer, filled in on the next line.
  auto& entry = entries[path];
  if (!entry) entry = std::make_shared<SharedEntry>();
  return entry;
}

// The longest a waiter sleeps before it looks at its context again, since a cancelled context does
// not signal the condition variable.
constexpr auto kSharedWaitSlice = std::chrono::milliseconds(50);

// Opens and migrates `path` under the cross-process init lock.
Result<DB> openShared(const Context& ctx, const std::string& path) {
  // The lock file for "/data/web.db" is "/data/web.db.init.lock". The lock stays in scope until
  // InitDB has returned, so it covers both opening and migrating.
  storage::LockFile lock = KILN_TRY(storage::Lock(ctx, path + std::string(kInitLockSuffix)));
  return InitDB(ctx, path);
}

}  // namespace

Result<DB> Shared(const Context& ctx, const std::string& path) {
  std::shared_ptr<SharedEntry> entry = sharedEntry(path);
  std::unique_lock lk(entry->mu);
  // Waiting ends when a handle exists or when nobody is opening any more, as after a failed
  // attempt. An already open database is returned without checking the context.
  while (!entry->db && entry->opening) {
    KILN_TRY(ctx.check());
    entry->opened.wait_for(lk, std::min<Clock::duration>(kSharedWaitSlice, ctx.remaining(kSharedWaitSlice)));
  }
  // The copy shares its pool with every other holder, so callers must not Close() it.
  if (entry->db) return *entry->db;

  // This caller opens it; a failure is not remembered, the next caller
  // tries again.
  entry->opening = true;
  // The flag is set before the mutex is released, so later callers wait instead of opening too.
  // Holding the mutex while opening would block them on it, where they could not notice their
  // context ending.
  lk.unlock();
  Result<DB> db = openShared(ctx, path);
  lk.lock();
  entry->opening = false;
  if (db) entry->db = *db;
  // All waiters are woken: after a success each returns the handle; after a failure the first to
  // get the mutex becomes the next opener and the others wait again.
  entry->opened.notify_all();
  return db;
}

}  // namespace kiln::db
