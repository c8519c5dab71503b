/*
 * Runs the query layer, its transactions and its connection pool against real database files. The
 * DBTest fixture gives each test a freshly migrated file, and the tests write through the DB
 * methods, then read back through them or through plain SQL on a pooled connection. The lookups on
 * DB report a missing row as a successful result whose flag is false, while the same lookup
 * through queries() fails with kNoRows. Refusals follow a similar split: reaching a limit is a
 * successful false, but a broken constraint is an error.
 */
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "db/db.h"
#include "support/testsupport.h"

namespace kiln::db {
namespace {

Context bg() { return Context::background(); }

// The directory is declared before the database, and members are destroyed in reverse order, so
// the handle goes first.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If this fails, the fatal assertion makes the framework skip the test body, so db() is not
    // used while the optional is empty.
    auto r = InitDB(bg(), dir_.join("web.db"));
    ASSERT_TRUE(r) << r.error().message();
    db_.emplace(std::move(*r));
  }
  const DB& db() { return *db_; }

  test::TempDir dir_;
  std::optional<DB> db_;
};

TEST_F(DBTest, APIKeysRevocationAndLookup) {
  model::APIKey a{"k1", "alice", "laptop", "kiln_aaaaaaa", 100, std::nullopt, std::nullopt};
  model::APIKey b{"k2", "alice", "ci", "kiln_bbbbbbb", 200, std::nullopt, std::nullopt};
  model::APIKey c{"k3", "bob", "bob's", "kiln_ccccccc", 150, std::nullopt, std::nullopt};
  // Folds an error and a refusal into false. Checks that must tell the two apart call CreateAPIKey
  // directly.
  auto created = [&](const model::APIKey& k, const char* token, std::int64_t limit = 8) {
    auto r = db().CreateAPIKey(bg(), k, token, limit);
    return r && *r;
  };
  ASSERT_TRUE(created(a, "token-a"));
  ASSERT_TRUE(created(b, "token-b"));
  ASSERT_TRUE(created(c, "token-c"));
  // The same token twice collides on the digest's unique index.
  model::APIKey dup = a;
  dup.ID = "k4";
  // The ID is new and alice is far below the limit of 8, so only the repeated token can cause this
  // error.
  EXPECT_FALSE(db().CreateAPIKey(bg(), dup, "token-a", 8));
  // An account at its limit of active keys gets no more (and nothing is
  // stored); another account still does.
  model::APIKey third{"k5", "alice", "third", "kiln_ddddddd", 300, std::nullopt, std::nullopt};
  // Alice already has k1 and k2 active, which equals the limit of 2.
  auto refused = db().CreateAPIKey(bg(), third, "token-d", 2);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(db().GetAPIKeyByToken(bg(), "token-d")->second);

  // Only the digest is stored.
  auto conn = db().Conn(bg());
  ASSERT_TRUE(conn);
  // The typeof column shows that the raw digest bytes are stored, not their hexadecimal text.
  auto st = (*conn)->prepare("SELECT token_hash, typeof(token_hash) FROM api_keys WHERE id = 'k1'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->blob(0), sha256("token-a"));
  EXPECT_EQ(st->text(1), "blob");

  auto got = db().GetAPIKeyByToken(bg(), "token-a");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->second);
  EXPECT_EQ(got->first, a);
  auto none = db().GetAPIKeyByToken(bg(), "token-x");
  ASSERT_TRUE(none) << "no match is not an error";
  EXPECT_FALSE(none->second);

  auto list = db().ListAPIKeysByUser(bg(), "alice");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // k2 was created at 200 and k1 at 100, so k2 comes first.
  EXPECT_EQ((*list)[0].ID, "k2") << "newest first";
  EXPECT_EQ((*list)[1].ID, "k1");

  struct Case {
    std::string user, key;
    bool revoked;
  };
  // The order of the cases matters: the third expects false only because the second has just
  // revoked the key.
  const std::vector<Case> cases = {
      {"bob", "k1", false},    // another user's key
      {"alice", "k1", true},   // own key
      {"alice", "k1", false},  // already revoked
      {"alice", "nope", false},
  };
  for (const auto& tc : cases) {
    // The result says whether this call revoked a key, so a wrong owner, an unknown key and a
    // repeated call all give a successful false. The last argument limits how many revoked keys
    // are kept.
    auto r = db().RevokeAPIKey(bg(), tc.user, tc.key, 1700000000, 8);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, tc.revoked) << tc.user << "/" << tc.key;
  }
  auto after = db().GetAPIKeyByToken(bg(), "token-a");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->second) << "a revoked key must stop matching";
  auto raw = db().queries().GetActiveAPIKeyByHash(bg(), sha256("token-a"));
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().is(&kNoRows));
  list = db().ListAPIKeysByUser(bg(), "alice");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "k2");
  // Bob's key is untouched.
  auto bob = db().GetAPIKeyByToken(bg(), "token-c");
  ASSERT_TRUE(bob && bob->second);
  // A revoked key no longer counts against the limit; only the newest
  // revoked ones are kept.
  EXPECT_TRUE(created(third, "token-d", 2));
  // Each revocation keeps the two newest revoked keys. After r0 these are k1 and r0, after r1 they
  // are r0 and r1, and after r2 they are r1 and r2.
  for (int i = 0; i < 3; ++i) {
    model::APIKey k{"r" + std::to_string(i), "alice", "spent", "kiln_r" + std::to_string(i), 400 + i, std::nullopt,
                    std::nullopt};
    ASSERT_TRUE(created(k, ("token-r" + std::to_string(i)).c_str()));
    ASSERT_TRUE(db().RevokeAPIKey(bg(), "alice", k.ID, 1700000001 + i, 2).value());
  }
  // The statement on the first connection was stepped once and never finished, which keeps its
  // read transaction open, so later changes are not visible there.
  auto fresh = db().Conn(bg());  // `conn` still reads its earlier snapshot
  ASSERT_TRUE(fresh);
  // The inner query sorts the IDs before they are joined, and leaves out the active keys k2 and
  // k5.
  auto kept = (*fresh)->prepare(
      "SELECT group_concat(id) FROM (SELECT id FROM api_keys WHERE user_id = 'alice' AND revoked_at IS NOT NULL "
      "ORDER BY id)");
  ASSERT_TRUE(kept && *kept->step());
  EXPECT_EQ(kept->text(0), "r1,r2");
}

TEST_F(DBTest, TouchAPIKeySetsLastUsed) {
  model::APIKey a{"k1", "alice", "laptop", "kiln_aaaaaaa", 100, std::nullopt, std::nullopt};
  ASSERT_TRUE(db().CreateAPIKey(bg(), a, "token-a", 8));
  ASSERT_TRUE(db().TouchAPIKey(bg(), "k1", 1700000123));
  auto got = db().GetAPIKeyByToken(bg(), "token-a");
  ASSERT_TRUE(got && got->second);
  ASSERT_TRUE(got->first.LastUsedAt.has_value());
  EXPECT_EQ(*got->first.LastUsedAt, 1700000123);
  // Recording a use must not touch the neighbouring optional time.
  EXPECT_FALSE(got->first.RevokedAt.has_value());
}

TEST_F(DBTest, BackupScheduleUpsertKeepsLastRunAt) {
  model::BackupSchedule s{"vm1", true, 12, 3, 7, 4, 2, 1, 0};
  ASSERT_TRUE(db().SetBackupSchedule(bg(), s));
  ASSERT_TRUE(db().MarkBackupScheduleRun(bg(), "vm1", 1700000000));

  // A new definition, carrying a different last run time, replaces
  // everything but last_run_at.
  model::BackupSchedule changed{"vm1", false, 48, 1, 0, 0, 6, 5, 99};
  ASSERT_TRUE(db().SetBackupSchedule(bg(), changed));
  auto got = db().GetBackupSchedule(bg(), "vm1");
  ASSERT_TRUE(got && got->second);
  model::BackupSchedule want = changed;
  // The expected row is the new definition with the time set by MarkBackupScheduleRun put back in.
  want.LastRunAt = 1700000000;
  EXPECT_EQ(got->first, want);

  // The first insert stores the given last run time.
  model::BackupSchedule other{"vm2", true, 24, 0, 0, 0, 0, 0, 42};
  ASSERT_TRUE(db().SetBackupSchedule(bg(), other));
  auto all = db().ListBackupSchedules(bg());
  ASSERT_TRUE(all);
  std::map<std::string, model::BackupSchedule> byVM;
  // Keyed by VM so that the checks do not depend on the order of the list.
  for (const auto& x : *all) byVM[x.VMID] = x;
  EXPECT_EQ(byVM.size(), 2u);
  EXPECT_EQ(byVM["vm1"], want);
  EXPECT_EQ(byVM["vm2"], other);

  ASSERT_TRUE(db().DeleteBackupSchedule(bg(), "vm1"));
  auto gone = db().GetBackupSchedule(bg(), "vm1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->second);
}

TEST_F(DBTest, UsersCrud) {
  auto n = db().CountUsers(bg());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // Inserted in an order that is neither by name nor by ID. Sorting by ID or by creation time
  // would give adam, zoe, mia, so the check below can only pass when sorted by name.
  const std::vector<model::User> users = {
      {"u2", "zoe", "h2", "viewer", 20},
      {"u1", "adam", "h1", "admin", 10},
      {"u3", "mia", "h3", "admin", 30},
  };
  for (const auto& u : users) ASSERT_TRUE(db().CreateUser(bg(), u));
  // The ID u9 is unused, so the refusal comes from the repeated name.
  EXPECT_FALSE(db().CreateUser(bg(), {"u9", "zoe", "h", "admin", 1})) << "user names are unique";
  EXPECT_EQ(*db().CountUsers(bg()), 3);

  auto list = db().ListUsers(bg());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& u : *list) names.push_back(u.Username);
  EXPECT_EQ(names, (std::vector<std::string>{"adam", "mia", "zoe"}));

  auto byName = db().GetUserByUsername(bg(), "zoe");
  ASSERT_TRUE(byName && byName->second);
  EXPECT_EQ(byName->first, users[0]);
  auto byID = db().GetUserByID(bg(), "u1");
  ASSERT_TRUE(byID && byID->second);
  EXPECT_EQ(byID->first, users[1]);
  // Both lookups must succeed and clear the flag, so that callers can tell an absent user from a
  // failed query.
  for (auto missing : {db().GetUserByID(bg(), "nope"), db().GetUserByUsername(bg(), "nope")}) {
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->second);
  }
  auto raw = db().queries().GetUserByID(bg(), "nope");
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().is(&kNoRows));

  ASSERT_TRUE(db().UpdateUserPassword(bg(), "mia", "new-hash"));
  EXPECT_EQ(db().GetUserByUsername(bg(), "mia")->first.PasswordHash, "new-hash");
  // Another user's hash is checked as well, to catch an update that is not limited to one name.
  EXPECT_EQ(db().GetUserByUsername(bg(), "adam")->first.PasswordHash, "h1");

  ASSERT_TRUE(db().DeleteUser(bg(), "zoe"));
  EXPECT_FALSE(db().GetUserByUsername(bg(), "zoe")->second);
  EXPECT_EQ(*db().CountUsers(bg()), 2);
}

TEST_F(DBTest, SSHKeys) {
  const std::vector<model::SSHKey> keys = {
      {"s1", "alice", "old", "ssh-ed25519 AAAA1 a@x", 10},
      {"s2", "alice", "new", "ssh-ed25519 AAAA2 a@y", 20},
      {"s3", "bob", "bob", "ssh-ed25519 AAAA3 b@z", 15},
  };
  // The last argument is the number of keys an account may hold. The value tells whether the key
  // was stored.
  for (const auto& k : keys) ASSERT_TRUE(db().CreateUserSSHKey(bg(), k, 2).value());
  // Alice holds two keys, the limit: a third is not stored; Bob's count is
  // his own.
  EXPECT_FALSE(db().CreateUserSSHKey(bg(), {"s4", "alice", "third", "ssh-ed25519 AAAA4 a@z", 30}, 2).value());
  EXPECT_TRUE(db().CreateUserSSHKey(bg(), {"s5", "bob", "two", "ssh-ed25519 AAAA5 b@y", 30}, 2).value());
  // Removes bob's extra key again, so that the list checked at the end holds only s3.
  ASSERT_TRUE(db().DeleteUserSSHKey(bg(), "bob", "s5").value());
  auto list = db().ListUserSSHKeys(bg(), "alice");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<model::SSHKey>{keys[1], keys[0]}));

  struct Case {
    std::string user, key;
    bool deleted;
  };
  // The first case uses an existing key with the wrong owner, and the last repeats a deletion;
  // both must report that nothing was deleted.
  const std::vector<Case> cases = {{"bob", "s1", false}, {"alice", "s1", true}, {"alice", "s1", false}};
  for (const auto& tc : cases) {
    auto r = db().DeleteUserSSHKey(bg(), tc.user, tc.key);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, tc.deleted) << tc.user << "/" << tc.key;
  }
  EXPECT_EQ(*db().ListUserSSHKeys(bg(), "alice"), (std::vector<model::SSHKey>{keys[1]}));
  EXPECT_EQ(*db().ListUserSSHKeys(bg(), "bob"), (std::vector<model::SSHKey>{keys[2]}));
  EXPECT_TRUE(db().ListUserSSHKeys(bg(), "carol")->empty());
}

TEST_F(DBTest, SessionRevocationsAreDigestsUntilTheyExpire) {
  ASSERT_TRUE(db().RevokeSession(bg(), "token-a", "alice", 1000, 500));
  ASSERT_TRUE(db().RevokeSession(bg(), "token-b", "alice", 2000, 600));
  // Revoking a token again keeps the first record.
  ASSERT_TRUE(db().RevokeSession(bg(), "token-a", "alice", 9999, 700));
  // The first element is spelled out as a pair so that the type of the whole list can be deduced
  // from it.
  for (const auto& [token, revoked] : {std::pair{"token-a", true}, {"token-b", true}, {"token-c", false}}) {
    EXPECT_EQ(db().IsSessionRevoked(bg(), token).value(), revoked) << token;
  }

  {
    // Only the digest is stored.
    auto conn = db().Conn(bg());
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare("SELECT token_hash, user_id, expires_at, revoked_at FROM session_revocations "
                               "ORDER BY expires_at");
    // Sorting by expiry puts token-a first at 1000. Had the repeated call replaced it with 9999,
    // token-b would come first.
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->blob(0), sha256("token-a"));
    EXPECT_EQ(st->text(1), "alice");
    EXPECT_EQ(st->int64(2), 1000);
    EXPECT_EQ(st->int64(3), 500);
  }

  // A purge forgets the tokens expired by then, and only those.
  struct Case {
    std::int64_t now, purged;
    bool aRevoked, bRevoked;
  };
  // The limit is inclusive: at 999 nothing goes, and at 1000 the token expiring at 1000 does. The
  // cases build on each other, so 1500 finds nothing new and 2000 removes the last record.
  const Case cases[] = {{999, 0, true, true}, {1000, 1, false, true}, {1500, 0, false, true}, {2000, 1, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(db().PurgeSessionRevocations(bg(), c.now).value(), c.purged) << c.now;
    EXPECT_EQ(db().IsSessionRevoked(bg(), "token-a").value(), c.aRevoked) << c.now;
    EXPECT_EQ(db().IsSessionRevoked(bg(), "token-b").value(), c.bRevoked) << c.now;
  }
}

TEST_F(DBTest, VMStateUpsertAndList) {
  ASSERT_TRUE(db().SetVMState(bg(), {"a", "running", 123, 1000, 1005}));
  ASSERT_TRUE(db().SetVMState(bg(), {"b", "stopped", 0, 0, 1005}));
  // The second write for the same VM replaces the whole row, including resetting the process ID
  // and boot time to 0, and adds no second one.
  ASSERT_TRUE(db().SetVMState(bg(), {"a", "stopped", 0, 0, 1010}));
  auto a = db().GetVMState(bg(), "a");
  ASSERT_TRUE(a && a->second);
  EXPECT_EQ(a->first, (model::VMState{"a", "stopped", 0, 0, 1010}));
  auto all = db().ListVMStates(bg());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("b"), (model::VMState{"b", "stopped", 0, 0, 1005}));
  ASSERT_TRUE(db().DeleteVMState(bg(), "a"));
  EXPECT_FALSE(db().GetVMState(bg(), "a")->second);
  EXPECT_EQ(db().ListVMStates(bg())->size(), 1u);
}

TEST_F(DBTest, DeletingAJobRemovesItsLogs) {
  ASSERT_TRUE(db().Exec(bg(), "INSERT INTO jobs (id, action, target, state, created_at) VALUES (?, ?, ?, ?, ?)",
                        "j1", "vm.start", "vm1", "pending", std::int64_t{1}));
  ASSERT_TRUE(db().Exec(bg(), "INSERT INTO jobs (id, action, target, state, created_at) VALUES (?, ?, ?, ?, ?)",
                        "j2", "vm.stop", "vm1", "pending", std::int64_t{2}));
  for (const char* job : {"j1", "j1", "j2"}) {
    ASSERT_TRUE(db().Exec(bg(), "INSERT INTO job_logs (job_id, message) VALUES (?, ?)", job, "line"));
  }
  // Logs of a job that does not exist are refused.
  EXPECT_FALSE(db().Exec(bg(), "INSERT INTO job_logs (job_id, message) VALUES (?, ?)", "ghost", "x"));
  ASSERT_TRUE(db().Exec(bg(), "DELETE FROM jobs WHERE id = ?", "j1"));
  auto c = db().Conn(bg());
  ASSERT_TRUE(c);
  auto st = (*c)->prepare("SELECT job_id, count(*) FROM job_logs GROUP BY job_id");
  ASSERT_TRUE(st);
  std::map<std::string, std::int64_t> counts;
  while (*st->step()) counts[st->text(0)] = st->int64(1);
  // Both logs of j1 are gone and the single one of j2 is left, so the removal followed the job and
  // did not clear the table.
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"j2", 1}}));
}

TEST_F(DBTest, JobQueueDefaultsAndUpdateTrigger) {
  // Only the queue and the body are given; the ID, both times and the remaining columns checked
  // below come from the table's defaults.
  ASSERT_TRUE(db().Exec(bg(), "INSERT INTO job_queue (queue, body) VALUES (?, ?)", "kiln", Blob{"{}"}));
  auto c = db().Conn(bg());
  ASSERT_TRUE(c);
  auto st = (*c)->prepare("SELECT id, created, updated, timeout, received, priority FROM job_queue");
  ASSERT_TRUE(st && *st->step());
  // The values are copied into strings because the statement is replaced further down.
  const std::string id = st->text(0), created = st->text(1), updated = st->text(2);
  EXPECT_TRUE(std::regex_match(id, std::regex("m_[0-9a-f]{32}"))) << id;
  // Times in this form have a fixed width and run from year to millisecond, so comparing them as
  // text also compares them in time.
  const std::regex ts(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(created, ts)) << created;
  EXPECT_TRUE(std::regex_match(st->text(3), ts));
  EXPECT_EQ(st->int64(4), 0);
  EXPECT_EQ(st->int64(5), 0);
  // The statement was stepped once and is still in the middle of its read; replacing it gives that
  // up before the connection writes.
  st = Stmt();
  // Backdate, then update: the trigger sets a fresh `updated`.
  ASSERT_TRUE((*c)->exec("UPDATE job_queue SET updated = '2000-01-01T00:00:00.000Z' WHERE id = ?", id));
  auto after = (*c)->prepare("SELECT updated FROM job_queue WHERE id = ?", id);
  ASSERT_TRUE(after && *after->step());
  // Without the trigger the year 2000 would remain and compare as less. Equality is allowed
  // because both times may fall in the same millisecond.
  EXPECT_GE(after->text(0), updated);
  // STRICT: a text body is refused.
  EXPECT_FALSE((*c)->exec("INSERT INTO job_queue (queue, body, received) VALUES ('kiln', x'00', 'many')"));
}

TEST_F(DBTest, TransactionsCommitOrRollBack) {
  {
    // Each transaction has a scope of its own, because the next Begin needs the write lock and
    // would have to wait while an earlier one was open.
    auto tx = db().Begin(bg());
    ASSERT_TRUE(tx) << tx.error().message();
    // Statements join the transaction only through the object returned by WithTx.
    auto q = db().queries().WithTx(*tx);
    ASSERT_TRUE(q.CreateUser(bg(), {"u1", "kept", "h", "admin", 1}));
    EXPECT_EQ(*q.CountUsers(bg()), 1) << "visible inside the transaction";
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = db().Begin(bg());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db().queries().WithTx(*tx).CreateUser(bg(), {"u2", "dropped", "h", "admin", 1}));
    // No commit: leaving the scope rolls back.
  }
  {
    auto tx = db().Begin(bg());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db().queries().WithTx(*tx).CreateUser(bg(), {"u3", "undone", "h", "admin", 1}));
    ASSERT_TRUE(tx->rollback());
    // After a rollback the transaction is over, so a commit must fail instead of seeming to save
    // the row.
    EXPECT_FALSE(tx->commit());
  }
  auto list = db().ListUsers(bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Username, "kept");
}

TEST_F(DBTest, ImmediateTransactionTakesTheWriteLockAtBegin) {
  auto tx = db().Begin(bg());
  ASSERT_TRUE(tx);
  // A second connection cannot begin while the first holds the write lock;
  // keep its wait short by lowering its busy timeout.
  auto other = Conn::open(dir_.join("web.db"));
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->execScript("PRAGMA busy_timeout = 50"));
  // The transaction has written nothing yet, so this failure shows that Begin itself takes the
  // lock. The same statement succeeds after the commit.
  EXPECT_FALSE((*other)->execScript("BEGIN IMMEDIATE"));
  ASSERT_TRUE(tx->commit());
  ASSERT_TRUE((*other)->execScript("BEGIN IMMEDIATE"));
  ASSERT_TRUE((*other)->execScript("COMMIT"));
}

TEST_F(DBTest, PoolOpensAtMostEightConnections) {
  std::vector<PooledConn> held;
  for (int i = 0; i < 8; ++i) {
    auto c = db().Conn(bg());
    ASSERT_TRUE(c) << i;
    // Moving each connection into the vector keeps it checked out, so the pool cannot lend it
    // again.
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(db().pool()->openCount(), 8);
  // With all eight lent out the ninth request waits, and the deadline turns that wait into an
  // error.
  auto [ctx, cancel] = bg().withTimeout(std::chrono::milliseconds(150));
  auto ninth = db().Conn(ctx);
  cancel();
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(ninth.error().is(&kDeadlineExceeded)) << ninth.error().message();

  // A waiter gets the connection another task hands back.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.pop_back();
  });
  auto got = db().Conn(bg());
  giver.join();
  ASSERT_TRUE(got);
  // Still eight, so the waiter received the returned connection and no ninth was opened.
  EXPECT_EQ(db().pool()->openCount(), 8);
}

TEST(Pool, IdleConnectionsAreClosedAfterMaxIdleTime) {
  test::TempDir dir;
  // The last setting lets a connection sit idle for 20 ms; the 60 ms sleep below is well past
  // that.
  auto pool = Pool::create(dir.join("web.db"), {8, 8, std::chrono::milliseconds(20)});
  {
    auto a = pool->acquire(Context::background());
    auto b = pool->acquire(Context::background());
    ASSERT_TRUE(a && b);
  }
  EXPECT_EQ(pool->idleCount(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  auto c = pool->acquire(Context::background());
  ASSERT_TRUE(c);
  // Both idle connections have expired, so acquire closes them and opens a new one, leaving 0 idle
  // and 1 open. Reusing one without closing the other would leave 1 idle and 2 open.
  EXPECT_EQ(pool->idleCount(), 0);
  EXPECT_EQ(pool->openCount(), 1);
  pool->close();
  // A closed pool must refuse new requests with an error.
  EXPECT_FALSE(pool->acquire(Context::background()));
}

}  // namespace
}  // namespace kiln::db
