/*
 * Checks how a SQLite database file is brought to the current schema and how it is opened. One
 * group of tests runs migrations up and down on a temporary file, then compares the tables,
 * columns, indexes and recorded versions read back through small SQL helpers. The other calls
 * Shared from threads, from forked processes and under a held lock file, to see that callers of
 * one path in a process get one pool and that a waiting caller stops when its context ends. InitDB
 * opens and migrates in one call, while Open leaves the schema alone, so tests that need an older
 * schema use Open and then MigrateUp with a target.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/db.h"
#include "storage/storage.h"
#include "support/testsupport.h"

namespace kiln::db {
namespace {

using namespace std::chrono_literals;

Context bg() { return Context::background(); }

// Returns the column names in declaration order, so comparing two lists also checks the order. A
// table that does not exist gives an empty list, not an error.
std::vector<std::string> columns(Conn& c, const std::string& table) {
  auto st = c.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
  EXPECT_TRUE(st) << st.error().message();
  std::vector<std::string> out;
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

// Names SQLite makes for itself, such as the automatic indexes behind UNIQUE constraints, are
// filtered out, so what is left was created by explicit statements.
std::set<std::string> objects(Conn& c, const std::string& type) {
  auto st = c.prepare("SELECT name FROM sqlite_schema WHERE type = ? AND name NOT LIKE 'sqlite_%'", type);
  EXPECT_TRUE(st) << st.error().message();
  std::set<std::string> out;
  while (*st->step()) out.insert(st->text(0));
  return out;
}

// Reads the first column of the first row. The helpers use EXPECT because an ASSERT returns
// without a value, which does not compile in a function that must return one.
std::int64_t scalar(Conn& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error().message();
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->int64(0);
}

// The versions expected after a full upgrade. A new migration has to be added here and to the
// literal counts of 10 in the tests below.
const std::vector<int> kAll = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

TEST(Migrations, BuiltInListIsComplete) {
  ASSERT_TRUE(CheckMigrations(Migrations()));
  EXPECT_EQ(LatestVersion(), 10);
  // The list is indexed from zero while versions start at one, so index 7 is version 8.
  EXPECT_EQ(Migrations()[7].name, "000008_backup_retention");
  // Versions 1 and 3 are each complete on their own, so the missing 2 is the only reason to refuse
  // the list.
  const Migration gap[] = {{1, "000001_a", "x", "y"}, {3, "000003_b", "x", "y"}};
  EXPECT_FALSE(CheckMigrations(gap));
  // The last field is the down script; an empty one is refused, since the migration could not be
  // undone.
  const Migration noDown[] = {{1, "000001_a", "x", ""}};
  EXPECT_FALSE(CheckMigrations(noDown));
}

TEST(Migrations, InitDBAppliesEachOnceAndBuildsTheSchema) {
  test::TempDir dir;
  const auto path = DBPath(dir.path());
  EXPECT_EQ(path, dir.join("web.db"));
  // The first round creates the schema. The next two reopen the same file and must find all ten
  // records and add none.
  for (int round = 0; round < 3; ++round) {
    auto db = InitDB(bg(), path);
    ASSERT_TRUE(db) << db.error().message();
    auto c = db->Conn(bg());
    ASSERT_TRUE(c);
    EXPECT_EQ(*AppliedVersions(**c), kAll);
    EXPECT_EQ(scalar(**c, "SELECT count(*) FROM kiln_schema_migrations"), 10);
    db->Close();
  }

  auto db = Open(path);
  ASSERT_TRUE(db);
  auto c = db->Conn(bg());
  ASSERT_TRUE(c);
  // Order matters: the four keep_ columns from keep_daily on come after last_run_at because a
  // later migration added them to an existing table.
  const std::map<std::string, std::vector<std::string>> want = {
      {"vm_state", {"id", "phase", "pid", "boot_time", "seen_at"}},
      {"users", {"id", "username", "password_hash", "role", "created_at"}},
      {"api_keys", {"id", "user_id", "name", "token_hash", "prefix", "created_at", "last_used_at", "revoked_at"}},
      {"backup_schedules",
       {"vm_id", "enabled", "interval_hours", "keep_last", "last_run_at", "keep_daily", "keep_weekly",
        "keep_monthly", "keep_yearly"}},
      {"user_ssh_keys", {"id", "user_id", "name", "public_key", "created_at"}},
      {"metric_samples",
       {"scope", "target", "ts", "cpu_percent", "memory_bytes", "memory_total", "rx_bytes", "tx_bytes",
        "rx_bytes_ps", "tx_bytes_ps", "cpu_basis", "counter_source"}},
      {"job_queue", {"id", "created", "updated", "queue", "body", "timeout", "received", "priority"}},
      {"jobs",
       {"id", "action", "target", "state", "private", "message_id", "created_at", "started_at", "finished_at",
        "error", "result"}},
      {"job_logs", {"id", "job_id", "message"}},
      {"job_events", {"id", "payload", "created_at"}},
      {"job_claims", {"key", "value", "expires_at"}},
      {"session_revocations", {"token_hash", "user_id", "expires_at", "revoked_at"}},
  };
  for (const auto& [table, cols] : want) EXPECT_EQ(columns(**c, table), cols) << table;

  const std::set<std::string> indexes = {
      "idx_api_keys_user", "idx_user_ssh_keys_user", "metric_samples_ts", "job_queue_priority_created_idx",
      "jobs_private_created", "jobs_state", "job_logs_job", "job_events_created", "session_revocations_expires"};
  // The whole set is compared, so an index that is added without being listed here fails as well
  // as one that is lost.
  EXPECT_EQ(objects(**c, "index"), indexes);
  EXPECT_EQ(objects(**c, "trigger"), std::set<std::string>{"job_queue_updated_timestamp"});
}

TEST(Migrations, ConnectionSettingsOnEveryPooledConnection) {
  test::TempDir dir;
  auto db = InitDB(bg(), dir.join("web.db"));
  ASSERT_TRUE(db);
  // Apart from the WAL mode, which is stored in the database file, these settings belong to a
  // connection and are lost with it. Each new connection must therefore set them again,
  // foreign_keys above all, since SQLite normally leaves it off.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PRAGMA busy_timeout", "10000"},     {"PRAGMA journal_mode", "wal"},
      {"PRAGMA wal_autocheckpoint", "1000"}, {"PRAGMA journal_size_limit", "8388608"},
      {"PRAGMA synchronous", "1"},          {"PRAGMA foreign_keys", "1"},
  };
  // Hold several at once so that each is a distinct connection.
  std::vector<PooledConn> held;
  for (int i = 0; i < 3; ++i) {
    auto c = db->Conn(bg());
    ASSERT_TRUE(c) << c.error().message();
    held.push_back(std::move(*c));
  }
  EXPECT_NE(held[0].get(), held[1].get());
  for (auto& c : held) {
    for (const auto& [pragma, value] : want) {
      auto st = c->prepare(pragma);
      ASSERT_TRUE(st);
      ASSERT_TRUE(*st->step());
      EXPECT_EQ(st->text(0), value) << pragma;
    }
  }
}

// SQLite gives the -wal and -shm files the database file's mode, and would
// create the database itself 0644 less the umask.
TEST(Shared, DatabaseFilesArePrivateWhateverTheUmask) {
  // With a umask of 0 nothing is masked from the mode a file is created with, so 0600 can only
  // come from the code that creates the files.
  test::ScopedUmask permissive(0);
  test::TempDir dir;
  const auto path = dir.join("web.db");
  auto db = Shared(bg(), path);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(db->Exec(bg(), "CREATE TABLE probe (x)"));  // a write through the log
  // The directory is listed while the handle is still open, because SQLite normally deletes the
  // -wal and -shm files when the last connection closes.
  std::map<std::string, int> modes;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    modes[e.path().filename().string()] = test::fileMode(e.path().string());
  }
  // The map must match exactly, so an unexpected extra file fails too. The lock file is expected
  // to stay behind after the opening is done.
  const std::map<std::string, int> want = {
      {"web.db", 0600}, {"web.db-wal", 0600}, {"web.db-shm", 0600}, {"web.db.init.lock", 0600}};
  // A failed comparison prints the modes in decimal, where 0600 shows as 384; the message adds the
  // octal form.
  EXPECT_EQ(modes, want) << "modes in octal: web.db " << std::oct << modes["web.db"];

  // A second connection of the pool (the file exists now) changes nothing.
  auto c1 = db->Conn(bg());
  auto c2 = db->Conn(bg());
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(test::fileMode(path), 0600);
}

TEST(Migrations, BackupRetentionMovesMaxAgeIntoKeepDaily) {
  test::TempDir dir;
  auto db = Open(dir.join("web.db"));
  ASSERT_TRUE(db);
  auto c = db->Conn(bg());
  ASSERT_TRUE(c);
  // Stops just before migration 8, so the rows below are written in the old shape that the
  // migration has to convert.
  ASSERT_TRUE(MigrateUp(**c, 7));
  EXPECT_EQ(*AppliedVersions(**c), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  struct Case {
    std::string vm;
    std::int64_t maxAge;
    std::int64_t keepDaily;
  };
  // A maximum age of 7 days must become seven daily backups, and 0 must stay 0 and not turn into
  // some default.
  const std::vector<Case> cases = {{"week", 7, 7}, {"none", 0, 0}, {"month", 30, 30}};
  for (const auto& tc : cases) {
    ASSERT_TRUE((*c)->exec("INSERT INTO backup_schedules (vm_id, enabled, max_age_days, last_run_at) "
                           "VALUES (?, 1, ?, 55)",
                           tc.vm, tc.maxAge));
  }
  // Without a target MigrateUp goes on to the latest version, here applying 8, 9 and 10 over the
  // rows just inserted.
  ASSERT_TRUE(MigrateUp(**c));
  auto cols = columns(**c, "backup_schedules");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "max_age_days"), 0);
  for (const auto& tc : cases) {
    auto got = db->GetBackupSchedule(bg(), tc.vm);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->second) << tc.vm;
    EXPECT_EQ(got->first.KeepDaily, tc.keepDaily) << tc.vm;
    EXPECT_EQ(got->first.KeepWeekly, 0);
    EXPECT_EQ(got->first.LastRunAt, 55);
    EXPECT_TRUE(got->first.Enabled);
    // The insert names no interval_hours, so 24 comes from the schema's default and must survive
    // the change of the table.
    EXPECT_EQ(got->first.IntervalHours, 24);
  }
}

TEST(Migrations, DownRunsInReverseAndRestoresOldShape) {
  test::TempDir dir;
  auto db = InitDB(bg(), dir.join("web.db"));
  ASSERT_TRUE(db);
  auto c = db->Conn(bg());
  ASSERT_TRUE(c);
  model::BackupSchedule s;
  s.VMID = "vm1";
  s.KeepDaily = 5;
  s.IntervalHours = 6;
  // The 5 in KeepDaily is followed through the downgrade and must reappear as max_age_days below.
  ASSERT_TRUE(db->SetBackupSchedule(bg(), s));

  // Down past 10: the session revocations go, and nothing else.
  ASSERT_TRUE(db->RevokeSession(bg(), "token", "alice", 1000, 500));
  const auto tablesBefore = objects(**c, "table");
  // The target is the version that stays applied: 9 undoes migration 10 alone.
  ASSERT_TRUE(MigrateDown(**c, 9));
  auto tablesAfter = objects(**c, "table");
  EXPECT_EQ(tablesAfter.count("session_revocations"), 0u);
  // Putting the one lost name back and comparing whole sets proves that no other table went with
  // it.
  tablesAfter.insert("session_revocations");
  EXPECT_EQ(tablesAfter, tablesBefore);
  EXPECT_EQ(objects(**c, "index").count("session_revocations_expires"), 0u);

  // Down past 8: the retention columns go and keep_daily returns as max_age_days.
  ASSERT_TRUE(MigrateDown(**c, 7));
  EXPECT_EQ(*AppliedVersions(**c), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(columns(**c, "backup_schedules"),
            (std::vector<std::string>{"vm_id", "enabled", "interval_hours", "keep_last", "last_run_at",
                                      "max_age_days"}));
  EXPECT_EQ(scalar(**c, "SELECT max_age_days FROM backup_schedules WHERE vm_id = 'vm1'"), 5);
  // The jobs table was still there at version 9, so undoing 9 and 8 must have removed it.
  EXPECT_EQ(objects(**c, "table").count("jobs"), 0u);

  // Each step down removes exactly its own tables.
  struct Case {
    int target;
    std::set<std::string> tables;
  };
  // The targets have to fall, as each case starts from the schema the one before left. At 0 only
  // the table that records the migrations remains.
  const std::vector<Case> cases = {
      {5, {"vm_state", "users", "api_keys", "backup_schedules", "user_ssh_keys", "kiln_schema_migrations"}},
      {3, {"vm_state", "users", "api_keys", "kiln_schema_migrations"}},
      {0, {"kiln_schema_migrations"}},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(MigrateDown(**c, tc.target)) << tc.target;
    EXPECT_EQ(objects(**c, "table"), tc.tables) << tc.target;
    // Versions run from 1 without gaps, so their number equals the target: at 3 the records are 1,
    // 2 and 3.
    EXPECT_EQ(AppliedVersions(**c)->size(), static_cast<size_t>(tc.target));
  }
  EXPECT_TRUE(objects(**c, "index").empty());
  EXPECT_TRUE(objects(**c, "trigger").empty());

  // And back up again from nothing.
  ASSERT_TRUE(MigrateUp(**c));
  EXPECT_EQ(*AppliedVersions(**c), kAll);
}

TEST(Migrations, FailedMigrationRollsBackAndIsNotRecorded) {
  test::TempDir dir;
  auto db = Open(dir.join("web.db"));
  ASSERT_TRUE(db);
  auto c = db->Conn(bg());
  ASSERT_TRUE(c);
  ASSERT_TRUE(MigrateUp(**c, 3));
  // A table in the way makes migration 4 (plain CREATE TABLE) fail.
  ASSERT_TRUE((*c)->execScript("CREATE TABLE backup_schedules (x INTEGER)"));
  auto st = MigrateUp(**c);
  ASSERT_FALSE(st);
  // The error has to name the migration that failed.
  EXPECT_NE(st.error().message().find("000004_backup_schedules"), std::string::npos) << st.error().message();
  EXPECT_EQ(*AppliedVersions(**c), (std::vector<int>{1, 2, 3}));
  // This table is absent at version 3 and present at version 5. Finding it here would mean that
  // the run had gone on past the failure or kept part of it.
  EXPECT_EQ(objects(**c, "table").count("user_ssh_keys"), 0u);
}

TEST(Migrations, InitDBReportsMigrationFailureAndClosesPool) {
  test::TempDir dir;
  const auto path = dir.join("web.db");
  {
    auto db = Open(path);
    ASSERT_TRUE(db);
    // The table is made by hand with no migration recorded, so InitDB starts from version 1 and
    // fails on reaching the migration that creates metric_samples.
    ASSERT_TRUE(db->Exec(bg(), "CREATE TABLE metric_samples (x INTEGER)"));
    db->Close();
  }
  auto db = InitDB(bg(), path);
  ASSERT_FALSE(db);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The prefix tells a failed migration from a failed open.
  EXPECT_EQ(db.error().message().rfind("migrate db: ", 0), 0u) << db.error().message();
}

TEST(Migrations, OpenFailureIsWrapped) {
  test::TempDir dir;
  test::writeText(dir.join("file"), "x");
  // The parent of this path is a regular file, so no database can be created below it.
  auto db = InitDB(bg(), dir.join("file") + "/web.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message().rfind("open db: ", 0), 0u) << db.error().message();
}

// Two processes open a brand-new database at the same moment; the init lock
// and the per-migration check leave exactly one record per migration.
TEST(Shared, ConcurrentFirstOpenFromTwoProcesses) {
  // Each round has a new directory, giving the race several chances to go wrong on a file that
  // does not exist yet.
  for (int round = 0; round < 3; ++round) {
    test::TempDir dir;
    const auto path = dir.join("web.db");
    // The pipe is a starting gate: reads on it return only when every copy of the write end is
    // closed, which lets both children go at nearly the same moment.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 2; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child inherited a copy of the write end. If it kept it, its own read would never see
        // end of file.
        close(gate[1]);
        char b;
        (void)!read(gate[0], &b, 1);  // wait for the parent to close the pipe
        auto db = Shared(Context::background(), path);
        // Leaves with _exit so that the child runs none of the parent's exit handlers or remaining
        // tests. Status 1 means the open failed, 2 that the count failed or was not zero.
        if (!db) _exit(1);
        auto n = db->CountUsers(Context::background());
        _exit(n && *n == 0 ? 0 : 2);
      }
      kids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Tells a normal exit from death by a signal, for which the exit status would mean nothing.
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    auto db = Open(path);
    ASSERT_TRUE(db);
    auto c = db->Conn(bg());
    ASSERT_TRUE(c);
    EXPECT_EQ(scalar(**c, "SELECT count(*) FROM kiln_schema_migrations"), 10);
    EXPECT_EQ(*AppliedVersions(**c), kAll);
  }
}

TEST(Shared, ConcurrentFirstCallsInOneProcessShareOneHandle) {
  test::TempDir dir;
  const auto path = dir.join("web.db");
  // The slots start as failures, so one that a thread never fills fails the checks below.
  std::vector<Result<DB>> got(4, fail("unset"));
  std::vector<std::thread> threads;
  // The index is captured by value and each thread writes only its own slot, so no lock is needed;
  // the results are read after the joins.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = Shared(bg(), path); });
  for (auto& t : threads) t.join();
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->pool().get(), got[0]->pool().get());
  }
  auto again = Shared(bg(), path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pool().get(), got[0]->pool().get());
  EXPECT_TRUE(std::filesystem::exists(path + ".init.lock"));
}

// Another process holds the init lock of one database for as long as it
// likes: opening another database meanwhile goes ahead at once, and a
// second caller of the held one gives up when its own context ends while
// the first keeps waiting.
TEST(Shared, AHeldOpenOfOneDatabaseBlocksNoOther) {
  test::TempDir dir;
  const auto held = dir.join("held.db");
  const auto free = dir.join("free.db");
  // The test holds the lock itself, in the role of the other process. It relies on the lock also
  // keeping out callers in this same process.
  auto initLock = storage::Lock(bg(), held + ".init.lock");
  ASSERT_TRUE(initLock);

  // The first caller of the held database waits for the init lock.
  auto [firstCtx, cancelFirst] = bg().withTimeout(60s);
  std::promise<Result<DB>> firstDone;
  std::future<Result<DB>> first = firstDone.get_future();
  // Destroying a thread that has not been joined ends the program, so the checks up to the join
  // use EXPECT, which does not return.
  std::thread opener([&, ctx = firstCtx] { firstDone.set_value(Shared(ctx, held)); });
  std::this_thread::sleep_for(100ms);  // it is waiting by now

  // Calls Shared on a thread of its own and waits for it at most 5 s. That is longer than either
  // deadline passed in, so running out means the context was ignored.
  auto within = [&](const std::string& path, std::chrono::milliseconds deadline) {
    auto [ctx, cancel] = bg().withTimeout(deadline);
    std::packaged_task<Result<DB>()> task([&path, ctx = ctx] { return Shared(ctx, path); });
    auto got = task.get_future();
    std::thread t(std::move(task));
    const bool returned = got.wait_for(5s) == std::future_status::ready;
    if (!returned) initLock->release();  // fail rather than hang
    t.join();
    cancel();
    EXPECT_TRUE(returned) << path << " was still opening 5 s later";
    return got.get();
  };

  // No assertion returns before the opener is joined.
  auto other = within(free, 2s);
  EXPECT_TRUE(other && other->Ping(bg())) << (other ? "" : other.error().message());

  auto second = within(held, 200ms);
  EXPECT_FALSE(second) << "opened while another process held the init lock";
  if (!second) {
    EXPECT_TRUE(second.error().is(&kDeadlineExceeded)) << second.error().message();
  }
  // A wait of zero seconds only polls; timeout here means the result is still pending.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first caller gave up too";

  // Once the other process is done, the first caller opens it for everyone.
  initLock->release();
  opener.join();
  // Cancelled only after the join, since ending the context earlier could make the first caller
  // give up.
  cancelFirst();
  Result<DB> opened = first.get();
  ASSERT_TRUE(opened) << opened.error().message();
  auto again = Shared(bg(), held);
  ASSERT_TRUE(again && other);
  EXPECT_EQ(again->pool().get(), opened->pool().get());
  // Pools are shared by path: both callers of the held file get one pool, and the other file has
  // its own.
  EXPECT_NE(again->pool().get(), other->pool().get());
}

// A caller that gives up while another opens the database does not stop
// the next caller from opening it: the opening is taken over.
TEST(Shared, AnAbandonedOpenIsTakenOver) {
  test::TempDir dir;
  const auto path = dir.join("web.db");
  auto initLock = storage::Lock(bg(), path + ".init.lock");
  ASSERT_TRUE(initLock);
  auto [ctx, cancel] = bg().withTimeout(200ms);
  auto gaveUp = Shared(ctx, path);
  cancel();
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(gaveUp.error().is(&kDeadlineExceeded)) << gaveUp.error().message();
  // The lock is freed only after the first caller has given up, so the opening is left for the
  // next call.
  initLock->release();
  // Bounded, so that an opening left marked as under way fails the test
  // instead of hanging it.
  auto [next, cancelNext] = bg().withTimeout(5s);
  auto db = Shared(next, path);
  cancelNext();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(db->Ping(bg()));
}

TEST(Shared, FailedFirstOpenIsRetried) {
  test::TempDir dir;
  const auto sub = dir.join("data");
  test::writeText(sub, "not a directory");
  const auto path = sub + "/web.db";
  // The failure must not be remembered for this path: once a real directory replaces the file, the
  // same path has to open.
  ASSERT_FALSE(Shared(bg(), path));
  std::filesystem::remove(sub);
  std::filesystem::create_directory(sub);
  auto db = Shared(bg(), path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(db->Ping(bg()));
}

}  // namespace
}  // namespace kiln::db
