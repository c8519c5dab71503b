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
    auto msg = q().EnqueueMessage(bg(), "kiln", "body-" + id);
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

  test::TempDir dir_;
  std::optional<DB> db_;
};

TEST_F(JobQueriesTest, QueueHandsOutEachMessageOnceInOrder) {
  auto a = q().EnqueueMessage(bg(), "kiln", "first");
  auto b = q().EnqueueMessage(bg(), "kiln", "second");
  auto other = q().EnqueueMessage(bg(), "other", "elsewhere");
  ASSERT_TRUE(a && b && other);
  EXPECT_TRUE(a->starts_with("m_")) << *a;
  EXPECT_EQ(a->size(), 34u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(scalar("SELECT typeof(body) = 'blob' FROM job_queue LIMIT 1"), 1);

  // Same-millisecond messages still come out in insertion order.
  auto r1 = q().ReceiveMessage(bg(), "kiln", -1s);  // visible again at once
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->ID, *a);
  EXPECT_EQ(r1->Body, "first");
  EXPECT_EQ(r1->Received, 1);
  auto r2 = q().ReceiveMessage(bg(), "kiln", 30s);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->ID, *b);
  // A received message is never handed out again, even once visible.
  auto r3 = q().ReceiveMessage(bg(), "kiln", 30s);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().is(&kNoRows));

  // Priority goes first.
  const char* insert = "INSERT INTO job_queue (queue, body, priority) VALUES ('kiln', CAST(? AS BLOB), ?)";
  ASSERT_TRUE(db_->Exec(bg(), insert, "low", 0));
  ASSERT_TRUE(db_->Exec(bg(), insert, "high", 5));
  auto r4 = q().ReceiveMessage(bg(), "kiln", 30s);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->Body, "high");
  // A delayed message waits for its time.
  ASSERT_TRUE(db_->Exec(bg(), "DELETE FROM job_queue WHERE body = CAST('low' AS BLOB)"));
  ASSERT_TRUE(db_->Exec(bg(),
                        "INSERT INTO job_queue (queue, body, timeout) VALUES "
                        "('kiln', CAST('later' AS BLOB), strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 hour'))"));
  EXPECT_FALSE(q().ReceiveMessage(bg(), "kiln", 30s));

  // Extending moves the deadline forward; the trigger stamps `updated`.
  std::string before = [&] {
    auto c = db_->Conn(bg());
    auto st = (*c)->prepare("SELECT timeout FROM job_queue WHERE id = ?", *a);
    EXPECT_TRUE(*st->step());
    return st->text(0);
  }();
  auto ext = q().ExtendMessage(bg(), *a, 60s);
  ASSERT_TRUE(ext);
  EXPECT_EQ(*ext, 1);
  EXPECT_EQ(scalar(fmt::format("SELECT timeout > '{}' AND timeout > strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
                               "'+50 seconds') FROM job_queue WHERE id = '{}'",
                               before, *a)),
            1);
  EXPECT_EQ(*q().ExtendMessage(bg(), "m_missing", 60s), 0);

  // Stale: received and past its timeout by more than the age.
  ASSERT_TRUE(q().ExtendMessage(bg(), *a, -2h));
  auto stale = q().DeleteStaleMessages(bg(), "kiln", 1h);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM job_queue"), 4);  // b, high, later, other

  auto del = q().DeleteMessage(bg(), *b);
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 1);
  EXPECT_EQ(*q().DeleteMessage(bg(), *b), 0);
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

  // Record level, with lifetimes from the host clock.
  auto first = db_->AcquireJobClaim(bg(), "schedule:vm", "1", 60s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*db_->AcquireJobClaim(bg(), "schedule:vm", "1", 60s)) << "held by the first";
  EXPECT_TRUE(*db_->AcquireJobClaim(bg(), "lease", "1", -1ms));
  EXPECT_TRUE(*db_->AcquireJobClaim(bg(), "lease", "2", 30s)) << "the first one expired";
  ASSERT_TRUE(db_->SetJobClaim(bg(), "preview:vm", "job-1", 24h));
  EXPECT_EQ(*db_->JobClaimValue(bg(), "preview:vm"), "job-1");
  ASSERT_TRUE(db_->SetJobClaim(bg(), "preview:vm", "job-2", -1ms));
  auto none = db_->JobClaimValue(bg(), "preview:vm");
  ASSERT_TRUE(none) << "an expired claim is no error";
  EXPECT_EQ(*none, "");
  EXPECT_EQ(*db_->JobClaimValue(bg(), "absent"), "");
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

  ASSERT_TRUE(db_->Exec(bg(), "UPDATE job_queue SET received = 1, timeout = strftime('%Y-%m-%dT%H:%M:%fZ', "
                              "'now', '+30 seconds') WHERE id = ?", held));
  ASSERT_TRUE(db_->Exec(bg(), "UPDATE job_queue SET received = 1, timeout = strftime('%Y-%m-%dT%H:%M:%fZ', "
                              "'now', '-1 seconds') WHERE id = ?", expired));
  ASSERT_TRUE(q().DeleteMessage(bg(), lost));
  ASSERT_TRUE(q().DeleteMessage(bg(), done));
  ASSERT_TRUE(q().DeleteMessage(bg(), young));

  EXPECT_EQ(ids(q().ListOrphanJobs(bg(), 500)), (std::vector<std::string>{"expired", "lost"}));
  EXPECT_EQ(ids(q().ListOrphanJobs(bg(), 1000)), (std::vector<std::string>{"expired", "lost", "young"}));
}

}  // namespace
}  // namespace kiln::db
