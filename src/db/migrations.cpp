/*
 * Holds the schema as an array of numbered pairs of SQL scripts and moves a SQLite database up or
 * down between versions. Both runners first make sure the bookkeeping table exists, then walk the
 * array forwards or backwards and give each step its own transaction. Inside that transaction they
 * look up the version, run the script and add or remove the version's row, so schema and record
 * change together. When a step fails, the steps before it stay committed and the failed one is
 * rolled back, so a later run carries on from there.
 */
#include "db/migrations.h"

#include <ctime>

namespace kiln::db {

namespace {

// ---- 000001_initial ----
constexpr std::string_view kUp1 = R"sql(
CREATE TABLE IF NOT EXISTS vm_state (
  id        TEXT PRIMARY KEY,
  phase     TEXT NOT NULL DEFAULT 'stopped',
  pid       INTEGER NOT NULL DEFAULT 0,
  boot_time INTEGER NOT NULL DEFAULT 0,
  seen_at   INTEGER NOT NULL DEFAULT 0
);
)sql";
constexpr std::string_view kDown1 = R"sql(
DROP TABLE IF EXISTS vm_state;
)sql";

// ---- 000002_users ----
constexpr std::string_view kUp2 = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id            TEXT PRIMARY KEY,
  username      TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  role          TEXT NOT NULL DEFAULT 'admin',
  created_at    INTEGER NOT NULL DEFAULT 0
);
)sql";
constexpr std::string_view kDown2 = R"sql(
DROP TABLE IF EXISTS users;
)sql";

// ---- 000003_api_keys ----
constexpr std::string_view kUp3 = R"sql(
CREATE TABLE IF NOT EXISTS api_keys (
  id           TEXT PRIMARY KEY,
  user_id      TEXT NOT NULL,
  name         TEXT NOT NULL,
  token_hash   BLOB NOT NULL UNIQUE,
  prefix       TEXT NOT NULL,
  created_at   INTEGER NOT NULL DEFAULT 0,
  last_used_at INTEGER,
  revoked_at   INTEGER
);
CREATE INDEX IF NOT EXISTS idx_api_keys_user ON api_keys (user_id);
)sql";
constexpr std::string_view kDown3 = R"sql(
DROP INDEX IF EXISTS idx_api_keys_user;
DROP TABLE IF EXISTS api_keys;
)sql";

// ---- 000004_backup_schedules ----
constexpr std::string_view kUp4 = R"sql(
CREATE TABLE backup_schedules (
  vm_id          TEXT PRIMARY KEY,
  enabled        INTEGER NOT NULL DEFAULT 0,
  interval_hours INTEGER NOT NULL DEFAULT 24,
  keep_last      INTEGER NOT NULL DEFAULT 0,
  max_age_days   INTEGER NOT NULL DEFAULT 0,
  last_run_at    INTEGER NOT NULL DEFAULT 0
);
)sql";
constexpr std::string_view kDown4 = R"sql(
DROP TABLE IF EXISTS backup_schedules;
)sql";

// ---- 000005_user_ssh_keys ----
constexpr std::string_view kUp5 = R"sql(
CREATE TABLE IF NOT EXISTS user_ssh_keys (
  id         TEXT PRIMARY KEY,
  user_id    TEXT NOT NULL,
  name       TEXT NOT NULL,
  public_key TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_user_ssh_keys_user ON user_ssh_keys (user_id);
)sql";
constexpr std::string_view kDown5 = R"sql(
DROP INDEX IF EXISTS idx_user_ssh_keys_user;
DROP TABLE IF EXISTS user_ssh_keys;
)sql";

// ---- 000006_metrics ----
constexpr std::string_view kUp6 = R"sql(
CREATE TABLE metric_samples (
  scope        TEXT NOT NULL,
  target       TEXT NOT NULL,
  ts           INTEGER NOT NULL,
  cpu_percent  REAL,
  memory_bytes INTEGER NOT NULL,
  memory_total INTEGER NOT NULL,
  rx_bytes     INTEGER NOT NULL,
  tx_bytes     INTEGER NOT NULL,
  rx_bytes_ps  REAL,
  tx_bytes_ps  REAL,
  PRIMARY KEY (scope, target, ts)
);
CREATE INDEX metric_samples_ts ON metric_samples (ts);
)sql";
// SQLite drops a table's indexes along with the table, so the DROP INDEX here states the order
// explicitly rather than being needed for the table to go.
constexpr std::string_view kDown6 = R"sql(
DROP INDEX IF EXISTS metric_samples_ts;
DROP TABLE IF EXISTS metric_samples;
)sql";

// ---- 000007_metric_sources ----
constexpr std::string_view kUp7 = R"sql(
ALTER TABLE metric_samples ADD COLUMN cpu_basis TEXT NOT NULL DEFAULT 'allocated';
ALTER TABLE metric_samples ADD COLUMN counter_source TEXT NOT NULL DEFAULT 'route';
)sql";
// Undoes the two ADD COLUMNs in reverse order. The stored values are lost: going down and up again
// gives every old row 'allocated' and 'route', the column defaults.
constexpr std::string_view kDown7 = R"sql(
ALTER TABLE metric_samples DROP COLUMN counter_source;
ALTER TABLE metric_samples DROP COLUMN cpu_basis;
)sql";

// ---- 000008_backup_retention ----
constexpr std::string_view kUp8 = R"sql(
ALTER TABLE backup_schedules ADD COLUMN keep_daily INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_schedules ADD COLUMN keep_weekly INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_schedules ADD COLUMN keep_monthly INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_schedules ADD COLUMN keep_yearly INTEGER NOT NULL DEFAULT 0;
UPDATE backup_schedules SET keep_daily = max_age_days WHERE max_age_days > 0;
ALTER TABLE backup_schedules DROP COLUMN max_age_days;
)sql";
// The UPDATE has to sit between adding max_age_days and dropping keep_daily, because it copies one
// into the other; the up script copies in the opposite direction under the same constraint. A
// schedule with max_age_days 14 goes up to keep_daily 14 and comes back down to 14, while the
// weekly, monthly and yearly counts have no older column to go to and are lost.
constexpr std::string_view kDown8 = R"sql(
ALTER TABLE backup_schedules ADD COLUMN max_age_days INTEGER NOT NULL DEFAULT 0;
UPDATE backup_schedules SET max_age_days = keep_daily WHERE keep_daily > 0;
ALTER TABLE backup_schedules DROP COLUMN keep_yearly;
ALTER TABLE backup_schedules DROP COLUMN keep_monthly;
ALTER TABLE backup_schedules DROP COLUMN keep_weekly;
ALTER TABLE backup_schedules DROP COLUMN keep_daily;
)sql";

// ---- 000009_jobs ----
constexpr std::string_view kUp9 = R"sql(
CREATE TABLE job_queue (
  id       TEXT PRIMARY KEY DEFAULT ('m_' || lower(hex(randomblob(16)))),
  created  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ')),
  updated  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ')),
  queue    TEXT NOT NULL,
  body     BLOB NOT NULL,
  timeout  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ')),
  received INTEGER NOT NULL DEFAULT 0,
  priority INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE TRIGGER job_queue_updated_timestamp AFTER UPDATE ON job_queue
BEGIN
  UPDATE job_queue SET updated = strftime('%Y-%m-%dT%H:%M:%fZ') WHERE id = old.id;
END;
CREATE INDEX job_queue_priority_created_idx ON job_queue (queue, priority DESC, created);

CREATE TABLE jobs (
  id          TEXT PRIMARY KEY,
  action      TEXT NOT NULL,
  target      TEXT NOT NULL,
  state       TEXT NOT NULL,
  private     INTEGER NOT NULL DEFAULT 0,
  message_id  TEXT NOT NULL DEFAULT '',
  created_at  INTEGER NOT NULL,
  started_at  INTEGER,
  finished_at INTEGER,
  error       TEXT NOT NULL DEFAULT '',
  result      TEXT NOT NULL DEFAULT ''
);
CREATE INDEX jobs_private_created ON jobs (private, created_at);
CREATE INDEX jobs_state ON jobs (state);

CREATE TABLE job_logs (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id  TEXT NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  message TEXT NOT NULL
);
CREATE INDEX job_logs_job ON job_logs (job_id, id);

CREATE TABLE job_events (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  payload    TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX job_events_created ON job_events (created_at);

CREATE TABLE job_claims (
  key        TEXT PRIMARY KEY,
  value      TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
)sql";
// job_logs refers to jobs, so the child table goes before its parent. Indexes and the job_queue
// trigger are not named because SQLite removes them with their tables.
constexpr std::string_view kDown9 = R"sql(
DROP TABLE IF EXISTS job_claims;
DROP TABLE IF EXISTS job_events;
DROP TABLE IF EXISTS job_logs;
DROP TABLE IF EXISTS jobs;
DROP TABLE IF EXISTS job_queue;
)sql";

// ---- 000010_session_revocations ----
// Session tokens ended before their expiry (a sign-out), by the SHA-256 of
// the token; a row is useless once the token has expired and is purged.
constexpr std::string_view kUp10 = R"sql(
CREATE TABLE session_revocations (
  token_hash BLOB PRIMARY KEY,
  user_id    TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked_at INTEGER NOT NULL
);
CREATE INDEX session_revocations_expires ON session_revocations (expires_at);
)sql";
constexpr std::string_view kDown10 = R"sql(
DROP INDEX IF EXISTS session_revocations_expires;
DROP TABLE IF EXISTS session_revocations;
)sql";

// Order matters: MigrateUp stops at the first version above its target, MigrateDown walks the same
// array from the end, and LatestVersion reads the last entry. A new step is appended with the next
// number.
constexpr Migration kMigrations[] = {
    {1, "000001_initial", kUp1, kDown1},
    {2, "000002_users", kUp2, kDown2},
    {3, "000003_api_keys", kUp3, kDown3},
    {4, "000004_backup_schedules", kUp4, kDown4},
    {5, "000005_user_ssh_keys", kUp5, kDown5},
    {6, "000006_metrics", kUp6, kDown6},
    {7, "000007_metric_sources", kUp7, kDown7},
    {8, "000008_backup_retention", kUp8, kDown8},
    {9, "000009_jobs", kUp9, kDown9},
    {10, "000010_session_revocations", kUp10, kDown10},
};

// IF NOT EXISTS lets every entry point run this again without harm. With version as the primary
// key, a second record for the same version is a constraint error, which rolls back the step that
// tried it.
constexpr std::string_view kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS kiln_schema_migrations (
  version    INTEGER PRIMARY KEY,
  name       TEXT NOT NULL,
  applied_at INTEGER NOT NULL
);
)sql";

// Runs `body` inside an IMMEDIATE transaction on `conn`, committing when it
// succeeds and rolling back otherwise.
template <typename F>
Status inTx(Conn& conn, F&& body) {
  // IMMEDIATE takes SQLite's write lock at once, so what isApplied reads inside the body cannot be
  // changed by another writer before the script runs. If BEGIN itself fails, the early return
  // skips ROLLBACK, as no transaction was opened here.
  KILN_TRY(conn.execScript("BEGIN IMMEDIATE"));
  auto st = body();
  // The commit's result replaces the body's, so a failed COMMIT also reaches the rollback below
  // and is reported to the caller.
  if (st) st = conn.execScript("COMMIT");
  // The result of ROLLBACK is dropped on purpose so that the caller gets the error that caused it.
  if (!st) (void)conn.execScript("ROLLBACK");
  return st;
}

// Whether a row came back is the answer, so the selected value 1 is not read. The bookkeeping
// table must already exist, or prepare fails; hence ensureTable comes first in both runners.
Result<bool> isApplied(Conn& conn, int version) {
  Stmt st = KILN_TRY(conn.prepare("SELECT 1 FROM kiln_schema_migrations WHERE version = ?", version));
  return st.step();
}

// Goes through inTx, so even AppliedVersions, which otherwise only reads, briefly needs the write
// lock.
Status ensureTable(Conn& conn) {
  return inTx(conn, [&] { return conn.execScript(kCreateTable); });
}

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

int LatestVersion() { return kMigrations[std::size(kMigrations) - 1].version; }

// Versions 1, 2, 4 fail at the third entry because 3 was expected, and a duplicate such as 1, 2, 2
// fails at the same place. An empty span passes. The two runners do not call this themselves.
Status CheckMigrations(std::span<const Migration> migrations) {
  int want = 1;
  for (const auto& m : migrations) {
    if (m.version != want) return failf("migration {}: expected version {}", m.name, want);
    if (m.up.empty() || m.down.empty()) return failf("migration {}: missing up or down section", m.name);
    ++want;
  }
  return {};
}

// On a new database a target of 3 applies 1, 2 and 3. A target below 1 applies nothing but still
// creates the bookkeeping table, and one above the last version applies them all.
Status MigrateUp(Conn& conn, int target) {
  KILN_TRY(ensureTable(conn));
  for (const auto& m : kMigrations) {
    if (m.version > target) break;
    auto st = inTx(conn, [&]() -> Status {
      // KILN_TRY returns from the lambda, not from MigrateUp, so an error here or in the script
      // still passes through inTx and is rolled back. An already recorded version commits an empty
      // transaction.
      if (KILN_TRY(isApplied(conn, m.version))) return {};
      KILN_TRY(conn.execScript(m.up));
      return conn.exec("INSERT INTO kiln_schema_migrations (version, name, applied_at) VALUES (?, ?, ?)",
                       m.version, m.name, static_cast<std::int64_t>(std::time(nullptr)));
    });
    if (!st) return fail(std::move(st).error().wrap(fmt::format("migration {}", m.name)));
  }
  return {};
}

// The target version itself stays: from version 10, a target of 7 undoes 10, 9 and 8, and a target
// of 0 undoes everything.
Status MigrateDown(Conn& conn, int target) {
  KILN_TRY(ensureTable(conn));
  for (auto it = std::rbegin(kMigrations); it != std::rend(kMigrations); ++it) {
    const Migration& m = *it;
    if (m.version <= target) break;
    auto st = inTx(conn, [&]() -> Status {
      // Unrecorded versions must be skipped, since some down scripts are not repeatable: the one
      // for version 7 fails when its columns are not there to drop.
      if (!KILN_TRY(isApplied(conn, m.version))) return {};
      KILN_TRY(conn.execScript(m.down));
      return conn.exec("DELETE FROM kiln_schema_migrations WHERE version = ?", m.version);
    });
    if (!st) return fail(std::move(st).error().wrap(fmt::format("migration {} down", m.name)));
  }
  return {};
}

// Creating the table first makes a new database yield an empty list instead of a missing-table
// error.
Result<std::vector<int>> AppliedVersions(Conn& conn) {
  KILN_TRY(ensureTable(conn));
  Stmt st = KILN_TRY(conn.prepare("SELECT version FROM kiln_schema_migrations ORDER BY version"));
  std::vector<int> out;
  while (KILN_TRY(st.step())) out.push_back(static_cast<int>(st.int64(0)));
  return out;
}

}  // namespace kiln::db
