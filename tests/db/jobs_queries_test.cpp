// The job tables' queries on a real database file: the durable queue,
// job rows and their listings, logs, the change feed, claims and the
// orphan selection.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "support/testsupport.h"

namespace kiln::db {
namespace {

using namespace std::chrono_literals;

Context bg() { return Context::background(); }

// The callers' "now" (Unix ms) of these tests: the queries never read a
// clock of their own.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t at(std::chrono::milliseconds fromNow) { return kNow + fromNow.count(); }

class JobQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = InitDB(bg(), dir_.join("web.db"));
    ASSERT_TRUE(r) << r.error().message();
    db_.emplace(std::move(*r));
  }
  const Queries& q() { return db_->queries(); }

  // A job row with its own queue message.
  std::string addJob(const std::string& id, const std::string& state, std::int64_t createdAt, int priv = 0,
                     std::optional<std::int64_t> startedAt = std::nullopt) {
    auto msg = q().EnqueueMessage(bg(), "kiln", "body-" + id, kNow);
    EXPECT_TRUE(msg) << msg.error().message();
    EXPECT_TRUE(q().InsertJob(bg(), {id, "vm.start", "t-" + id, "pending", priv, *msg, createdAt}));
    if (state != "pending" || startedAt) {
      auto n = q().SaveJob(bg(), {state, startedAt, std::nullopt, "", "", id});
      EXPECT_TRUE(n && *n == 1);
    }
    return *msg;
  }

  std::vector<std::string> ids(const Result<std::vector<JobRow>>& rows) {
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.ID);
    }
    return out;
  }

  std::int64_t scalar(const std::string& sql) {
    auto c = db_->Conn(bg());
    EXPECT_TRUE(c);
    auto st = (*c)->prepare(sql);
    EXPECT_TRUE(st && *st->step()) << sql;
    return st->int64(0);
  }
  // The visibility deadline of a queue message.
  std::string timeout(const std::string& id) {
    auto c = db_->Conn(bg());
    EXPECT_TRUE(c);
    auto st = (*c)->prepare("SELECT timeout FROM job_queue WHERE id = ?", id);
    EXPECT_TRUE(st && *st->step()) << id;
    return st->text(0);
  }
  void setReceived(const std::string& id, std::int64_t deadline) {
    ASSERT_TRUE(
        db_->Exec(bg(), "UPDATE job_queue SET received = 1, timeout = ? WHERE id = ?", QueueTime(deadline), id));
  }

  test::TempDir dir_;
  std::optional<DB> db_;
};

TEST_F(JobQueriesTest, QueueHandsOutEachMessageOnceInOrder) {
  auto a = q().EnqueueMessage(bg(), "kiln", "first", kNow);
  auto b = q().EnqueueMessage(bg(), "kiln", "second", kNow);
  auto other = q().EnqueueMessage(bg(), "other", "elsewhere", kNow);
  ASSERT_TRUE(a && b && other);
  EXPECT_TRUE(a->starts_with("m_")) << *a;
  EXPECT_EQ(a->size(), 34u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(scalar("SELECT typeof(body) = 'blob' FROM job_queue LIMIT 1"), 1);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM job_queue WHERE created = '{0}' AND updated = '{0}' AND "
                               "timeout = '{0}'",
                               QueueTime(kNow))),
            3)
      << "the caller's now is stored";

  // Same-millisecond messages still come out in insertion order.
  auto r1 = q().ReceiveMessage(bg(), "kiln", -1s, kNow);  // visible again at once
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->ID, *a);
  EXPECT_EQ(r1->Body, "first");
  EXPECT_EQ(r1->Received, 1);
  auto r2 = q().ReceiveMessage(bg(), "kiln", 30s, kNow);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->ID, *b);
  // A received message is never handed out again, even once visible.
  auto r3 = q().ReceiveMessage(bg(), "kiln", 30s, kNow);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().is(&kNoRows));

  // Priority goes first.
  const char* insert =
      "INSERT INTO job_queue (queue, body, priority, created, timeout) VALUES ('kiln', CAST(? AS BLOB), ?, ?, ?)";
  ASSERT_TRUE(db_->Exec(bg(), insert, "low", 0, QueueTime(kNow), QueueTime(kNow)));
  ASSERT_TRUE(db_->Exec(bg(), insert, "high", 5, QueueTime(kNow), QueueTime(kNow)));
  auto r4 = q().ReceiveMessage(bg(), "kiln", 30s, kNow);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->Body, "high");
  // A delayed message waits for its time.
  ASSERT_TRUE(db_->Exec(bg(), "DELETE FROM job_queue WHERE body = CAST('low' AS BLOB)"));
  ASSERT_TRUE(db_->Exec(bg(), "INSERT INTO job_queue (queue, body, timeout) VALUES ('kiln', CAST('later' AS BLOB), ?)",
                        QueueTime(at(1h))));
  EXPECT_FALSE(q().ReceiveMessage(bg(), "kiln", 30s, kNow));

  // Extending moves the deadline to the caller's now + the timeout.
  EXPECT_EQ(timeout(*a), QueueTime(at(-1s)));
  auto ext = q().ExtendMessage(bg(), *a, 60s, at(10s));
  ASSERT_TRUE(ext);
  EXPECT_EQ(*ext, 1);
  EXPECT_EQ(timeout(*a), QueueTime(at(70s)));
  EXPECT_EQ(*q().ExtendMessage(bg(), "m_missing", 60s, kNow), 0);

  // Stale: received and past its timeout by more than the age.
  ASSERT_TRUE(q().ExtendMessage(bg(), *a, -2h, kNow));
  auto stale = q().DeleteStaleMessages(bg(), "kiln", 1h, kNow);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM job_queue"), 4);  // b, high, later, other

  auto del = q().DeleteMessage(bg(), *b);
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 1);
  EXPECT_EQ(*q().DeleteMessage(bg(), *b), 0);
}

// Queue times are written by this code and by the schema's defaults
// (SQLite's strftime): both must give the same text, or stored times
// stop comparing correctly.
TEST_F(JobQueriesTest, QueueTimeIsTheTextSQLiteWrites) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {999, "1970-01-01T00:00:00.999Z"},
      {1'000, "1970-01-01T00:00:01.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {1'234'567'890'123, "2009-02-13T23:31:30.123Z"},
      {kNow, "2027-01-15T08:00:00.000Z"},
      {4'102'444'799'999, "2099-12-31T23:59:59.999Z"},
  };
  auto c = db_->Conn(bg());
  ASSERT_TRUE(c);
  for (const auto& [ms, want] : cases) {
    EXPECT_EQ(QueueTime(ms), want) << ms;
    // SQLite's own rendering of the same instant.
    auto st = (*c)->prepare("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', ?, 'unixepoch')", static_cast<double>(ms) / 1000.0);
    ASSERT_TRUE(st && *st->step()) << ms;
    EXPECT_EQ(QueueTime(ms), st->text(0)) << ms;
  }
}

// Whether a message is handed out depends on the now the caller passes,
// never on the host's clock (so the cases lie years from today).
TEST_F(JobQueriesTest, QueueVisibilityFollowsTheCallersNow) {
  const std::int64_t later = at(24h * 365 * 10);
  struct Case {
    std::string name;
    std::int64_t deadline;  // the message's timeout
    std::int64_t now;       // of the receiver
    bool handedOut;
  };
  const std::vector<Case> cases = {
      {"due exactly now", kNow, kNow, true},
      {"due a millisecond later", kNow + 1, kNow, false},
      {"due an hour ago", at(-1h), kNow, true},
      {"due in ten years, received then", later, later, true},
      {"due in ten years, received now", later, kNow, false},
      {"receiver's clock far behind", kNow, 0, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    const std::string queue = fmt::format("q{}", i);
    auto id = q().EnqueueMessage(bg(), queue, "body", kNow);
    ASSERT_TRUE(id);
    ASSERT_TRUE(db_->Exec(bg(), "UPDATE job_queue SET timeout = ? WHERE id = ?", QueueTime(tc.deadline), *id));
    auto got = q().ReceiveMessage(bg(), queue, 30s, tc.now);
    ASSERT_EQ(static_cast<bool>(got), tc.handedOut) << (got ? "" : got.error().message());
    if (tc.handedOut) {
      EXPECT_EQ(got->ID, *id);
      EXPECT_EQ(timeout(*id), QueueTime(tc.now + 30'000)) << "invisible for the timeout from the receiver's now";
    } else {
      EXPECT_TRUE(got.error().is(&kNoRows));
      EXPECT_EQ(timeout(*id), QueueTime(tc.deadline)) << "untouched";
    }
  }

  // Stale messages: received, and their deadline more than the age before
  // the caller's now.
  const std::string queue = "stale";
  auto id = q().EnqueueMessage(bg(), queue, "body", kNow);
  ASSERT_TRUE(id);
  setReceived(*id, kNow);
  EXPECT_EQ(*q().DeleteStaleMessages(bg(), queue, 1h, at(1h)), 0) << "exactly the age is not more";
  EXPECT_EQ(*q().DeleteStaleMessages(bg(), queue, 1h, at(1h + 1ms)), 1);
}

TEST_F(JobQueriesTest, JobRowsListsAndHistory) {
  addJob("old-done", "succeeded", 1000);
  addJob("mid-failed", "failed", 2000);
  addJob("new-done", "succeeded", 3000);
  addJob("old-pending", "pending", 500);
  addJob("running", "running", 2500, 0, 2600);
  addJob("shot-active", "pending", 4000, 1);
  addJob("shot-done", "succeeded", 4500, 1);

  auto got = q().GetJob(bg(), "running");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Action, "vm.start");
  EXPECT_EQ(got->Target, "t-running");
  EXPECT_EQ(got->State, "running");
  EXPECT_EQ(got->CreatedAt, 2500);
  EXPECT_EQ(got->StartedAt, 2600);
  EXPECT_FALSE(got->FinishedAt);
  auto missing = q().GetJob(bg(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(&kNoRows));
  EXPECT_EQ(*q().SaveJob(bg(), {"failed", 1, 2, "e", "r", "nope"}), 0);

  auto saved = q().SaveJob(bg(), {"failed", 2600, 2700, "boom", "t-running", "running"});
  ASSERT_TRUE(saved);
  auto after = q().GetJob(bg(), "running");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (JobRow{"running", "vm.start", "t-running", "failed", 2500, 2600, 2700, "boom", "t-running"}));
  ASSERT_TRUE(q().SaveJob(bg(), {"running", 2600, std::nullopt, "", "", "running"}));

  EXPECT_EQ(ids(q().ListPublicJobs(bg())),
            (std::vector<std::string>{"new-done", "running", "mid-failed", "old-done", "old-pending"}));
  // Limit 2: the two newest public jobs plus every active one.
  EXPECT_EQ(ids(q().ListRecentJobs(bg(), 2)),
            (std::vector<std::string>{"shot-active", "new-done", "running", "old-pending"}));
  EXPECT_EQ(ids(q().ListRecentPublicJobs(bg(), 2)),
            (std::vector<std::string>{"new-done", "running", "old-pending"}));

  // Keep 2: finished public jobs beyond the two newest go; active and
  // private ones stay whatever their age.
  auto trimmed = q().TrimJobHistory(bg(), 2);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(*trimmed, 2);
  EXPECT_EQ(ids(q().ListPublicJobs(bg())), (std::vector<std::string>{"new-done", "running", "old-pending"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE private = 1"), 2);

  // Private jobs go by age, with their log lines.
  ASSERT_TRUE(q().InsertJobLog(bg(), "shot-active", "one"));
  ASSERT_TRUE(q().InsertJobLog(bg(), "shot-done", "two"));
  ASSERT_TRUE(q().InsertJobLog(bg(), "new-done", "kept"));
  auto gone = q().DeletePrivateJobsBefore(bg(), 4200);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM job_logs WHERE job_id = 'shot-active'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM job_logs"), 2);
}

TEST_F(JobQueriesTest, LogsKeepInsertionOrder) {
  addJob("j", "running", 1);
  addJob("k", "running", 2);
  const std::vector<std::string> lines = {"zeta", "alpha", "mid", "alpha"};
  for (const auto& l : lines) {
    ASSERT_TRUE(q().InsertJobLog(bg(), "j", l));
    ASSERT_TRUE(q().InsertJobLog(bg(), "k", "other " + l));
  }
  auto got = q().ListJobLogs(bg(), "j");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, lines);
  auto none = q().ListJobLogs(bg(), "nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A log line needs its job.
  EXPECT_FALSE(q().InsertJobLog(bg(), "nope", "x"));
}

TEST_F(JobQueriesTest, EventFeedCursor) {
  auto empty = q().MaxJobEventID(bg());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  std::vector<std::int64_t> idsSeen;
  for (int i = 0; i < 5; ++i) {
    auto id = q().InsertJobEvent(bg(), fmt::format("{{\"n\":{}}}", i), 1000 * i);
    ASSERT_TRUE(id);
    if (!idsSeen.empty()) {
      EXPECT_GT(*id, idsSeen.back());
    }
    idsSeen.push_back(*id);
  }
  EXPECT_EQ(*q().MaxJobEventID(bg()), idsSeen.back());
  auto page = q().ListJobEventsAfter(bg(), idsSeen[1], 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0], (JobEventRow{idsSeen[2], "{\"n\":2}"}));
  EXPECT_EQ((*page)[1].ID, idsSeen[3]);
  EXPECT_TRUE(q().ListJobEventsAfter(bg(), idsSeen.back(), 500)->empty());

  auto purged = q().DeleteJobEventsBefore(bg(), 2000);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 2);
  EXPECT_EQ(q().ListJobEventsAfter(bg(), 0, 500)->front().ID, idsSeen[2]);
}

TEST_F(JobQueriesTest, Claims) {
  // Raw query: acquisition only over an absent or expired claim.
  struct Step {
    std::string value;
    std::int64_t expires, now;
    std::int64_t written;
  };
  const std::vector<Step> steps = {
      {"a", 2000, 1000, 1},  // absent
      {"b", 3000, 1500, 0},  // held until 2000
      {"c", 3000, 2000, 0},  // expiring exactly now is still held
      {"d", 4000, 2001, 1},  // expired
  };
  for (const auto& s : steps) {
    auto n = q().AcquireJobClaim(bg(), "k", s.value, s.expires, s.now);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, s.written) << s.value;
  }
  EXPECT_EQ(*q().GetJobClaimValue(bg(), "k", 4000), "d");
  auto expired = q().GetJobClaimValue(bg(), "k", 4001);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is(&kNoRows));
  ASSERT_TRUE(q().SetJobClaim(bg(), "k", "e", 100));  // overwrite regardless
  EXPECT_EQ(*q().GetJobClaimValue(bg(), "k", 50), "e");
  ASSERT_TRUE(q().SetJobClaim(bg(), "live", "x", 10000));
  EXPECT_EQ(*q().DeleteExpiredJobClaims(bg(), 5000), 1);

  // Record level, with lifetimes counted from the caller's now.
  auto first = db_->AcquireJobClaim(bg(), "schedule:vm", "1", 60s, kNow);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*db_->AcquireJobClaim(bg(), "schedule:vm", "1", 60s, at(60s))) << "held by the first";
  EXPECT_TRUE(*db_->AcquireJobClaim(bg(), "schedule:vm", "2", 60s, at(60s + 1ms))) << "expired";
  EXPECT_TRUE(*db_->AcquireJobClaim(bg(), "lease", "1", -1ms, kNow));
  EXPECT_TRUE(*db_->AcquireJobClaim(bg(), "lease", "2", 30s, kNow)) << "the first one expired";
  ASSERT_TRUE(db_->SetJobClaim(bg(), "preview:vm", "job-1", 24h, kNow));
  EXPECT_EQ(*db_->JobClaimValue(bg(), "preview:vm", at(24h)), "job-1");
  EXPECT_EQ(*db_->JobClaimValue(bg(), "preview:vm", at(24h + 1ms)), "") << "expired";
  ASSERT_TRUE(db_->SetJobClaim(bg(), "preview:vm", "job-2", -1ms, kNow));
  auto none = db_->JobClaimValue(bg(), "preview:vm", kNow);
  ASSERT_TRUE(none) << "an expired claim is no error";
  EXPECT_EQ(*none, "");
  EXPECT_EQ(*db_->JobClaimValue(bg(), "absent", kNow), "");
}

TEST_F(JobQueriesTest, OrphanSelection) {
  // queued: message never received -> someone will run it.
  addJob("queued", "pending", 100);
  // held: received and inside its visibility timeout -> someone runs it.
  std::string held = addJob("held", "running", 100, 0, 150);
  // expired: received, timeout passed -> its receiver is gone.
  std::string expired = addJob("expired", "running", 100, 0, 150);
  // lost: message gone.
  std::string lost = addJob("lost", "pending", 100);
  // finished jobs are never orphans.
  std::string done = addJob("done", "succeeded", 100);
  // too young for the cut-off.
  std::string young = addJob("young", "pending", 900);

  setReceived(held, at(30s));
  setReceived(expired, at(-1s));
  ASSERT_TRUE(q().DeleteMessage(bg(), lost));
  ASSERT_TRUE(q().DeleteMessage(bg(), done));
  ASSERT_TRUE(q().DeleteMessage(bg(), young));

  EXPECT_EQ(ids(q().ListOrphanJobs(bg(), 500, kNow)), (std::vector<std::string>{"expired", "lost"}));
  EXPECT_EQ(ids(q().ListOrphanJobs(bg(), 1000, kNow)), (std::vector<std::string>{"expired", "lost", "young"}));
  // Abandoned: received, and the deadline passed (the lost one was never
  // received as far as anyone can tell).
  EXPECT_EQ(ids(q().ListAbandonedJobs(bg(), kNow)), (std::vector<std::string>{"expired"}));
  // Once the held one's deadline has passed, its receiver is gone too.
  EXPECT_EQ(ids(q().ListOrphanJobs(bg(), 500, at(30s - 1ms))), (std::vector<std::string>{"expired", "lost"}));
  EXPECT_EQ(ids(q().ListAbandonedJobs(bg(), at(30s - 1ms))), (std::vector<std::string>{"expired"}));
  EXPECT_EQ(ids(q().ListOrphanJobs(bg(), 500, at(30s))), (std::vector<std::string>{"expired", "held", "lost"}));
  EXPECT_EQ(ids(q().ListAbandonedJobs(bg(), at(30s))), (std::vector<std::string>{"expired", "held"}));
}

}  // namespace
}  // namespace kiln::db
